/*
 * Checks file identities against independent sources: the lstat call, the stat program and the
 * forms of the same query that take a descriptor. The fixture gives each of its tests a private
 * directory holding one small file, and tests add links or replacements beside it. Error checks go
 * through errorOf, which turns a thrown ErrorException into a value whose code and path can be
 * compared. Birth times depend on the file system, so the tests branch or skip when none is kept.
 */
#include "platform/FileIdentity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

#include "platform/Error.h"

namespace quillet::platform {
namespace {

namespace fs = std::filesystem;

// Runs a program without a shell; its standard output, or std::nullopt when it could not run or failed.
std::optional<std::string> runTool(const std::vector<std::string>& argv) {
  int pipeFds[2];
  // Close-on-exec removes both pipe descriptors from the started program. The copy that dup2 makes
  // as standard output does not inherit the flag and stays open.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipeFds[1], STDOUT_FILENO);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // _exit skips the exit handlers and stream buffers copied from the test process. The nonzero
    // status makes the parent return std::nullopt when the program could not be started.
    _exit(127);
  }
  // The parent must close its write end, or the read loop would never see the end of the output.
  close(pipeFds[1]);
  std::string output;
  char buffer[4096];
  ssize_t got;
  while ((got = read(pipeFds[0], buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<std::size_t>(got));
  close(pipeFds[0]);
  int status = 0;
  // Waiting comes after the output is read to its end. In the other order, a child with more
  // output than the pipe holds would block and never exit.
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return output;
}

class FileIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::path(::testing::TempDir()) / "identity-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real directory name
    // afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
    file_ = (directory_ / "file").string();
    std::ofstream(file_) << "twelve bytes";
  }
  void TearDown() override { fs::remove_all(directory_); }

  // Returns the error carried by the ErrorException that call throws. If nothing is thrown, the
  // test is marked as failed and a default Error is returned, so the checks that follow still run.
  static Error errorOf(const std::function<void()>& call) {
    try {
      call();
    } catch (const ErrorException& exception) {
      return exception.error();
    }
    ADD_FAILURE() << "no ErrorException was thrown";
    return {};
  }

  fs::path directory_;
  std::string file_;
};

TEST(DeviceNumber, CombinesMajorAndMinorAsLinuxDoes) {
  struct Case {
    unsigned int major, minor;
    std::uint64_t expected;
  };
  // Linux's encoding: minor low byte, major low 12 bits, minor high bits, major high bits.
  const Case cases[] = {
      {8, 1, 0x801},
      {0, 0, 0},
      {259, 0x12345, 0x12310345},
      {0x12345, 0xABCDEF, 0x1200ABCD345EFULL},
  };
  // For 259:0x12345, the low byte of the minor gives 0x45, the major 0x103 shifted by 8 gives
  // 0x10300, and the rest of the minor, 0x123, shifted by 20 gives 0x12300000. Together they make
  // 0x12310345. The last row also has major bits above the low 12, which land above bit 43 and
  // need a 64-bit result.
  for (const Case& c : cases) EXPECT_EQ(deviceNumber(c.major, c.minor), c.expected) << c.major << ":" << c.minor;
  // Whatever the split, the result is the number stat(2) reports for the same device.
  struct stat info {};
  ASSERT_EQ(stat("/", &info), 0);
  EXPECT_EQ(deviceNumber(major(info.st_dev), minor(info.st_dev)), info.st_dev);
}

TEST_F(FileIdentityTest, AgreesWithStatForFilesDirectoriesAndLinks) {
  const std::string link = (directory_ / "link").string();
  ASSERT_EQ(symlink("file", link.c_str()), 0);
  for (const std::string& path : {file_, directory_.string(), link}) {
    SCOPED_TRACE(path);
    const FileIdentity identity = identityAtPath(path);
    struct stat info {};
    // lstat describes the link itself, so the comparison also requires identityAtPath not to
    // follow a symbolic link in the last component.
    ASSERT_EQ(lstat(path.c_str(), &info), 0);
    EXPECT_EQ(identity.device, info.st_dev);
    EXPECT_EQ(identity.inode, info.st_ino);
    EXPECT_EQ(identity.mode, info.st_mode);
    EXPECT_EQ(identity.owner, info.st_uid);
    EXPECT_EQ(identity.group, info.st_gid);
    EXPECT_EQ(identity.linkCount, info.st_nlink);
    EXPECT_EQ(identity.size, info.st_size);
    EXPECT_EQ(identity.modificationTime, (Timespec64{info.st_mtim.tv_sec, info.st_mtim.tv_nsec}));
    EXPECT_EQ(identity.changeTime, (Timespec64{info.st_ctim.tv_sec, info.st_ctim.tv_nsec}));
  }
  EXPECT_TRUE(identityAtPath(file_).isRegularFile());
  EXPECT_TRUE(identityAtPath(directory_.string()).isDirectory());
  EXPECT_TRUE(identityAtPath(link).isSymbolicLink());
  EXPECT_NE(identityAtPath(link).inode, identityAtPath(file_).inode);
}

TEST_F(FileIdentityTest, AgreesWithTheStatProgram) {
  const std::string link = (directory_ / "link").string();
  ASSERT_EQ(symlink("file", link.c_str()), 0);
  for (const std::string& path : {file_, directory_.string(), link}) {
    SCOPED_TRACE(path);
    // The order of the format letters must match the order of the extractions below. The mode, %f,
    // is printed in hexadecimal, so the stream switches to hex for that one field and back to
    // decimal.
    const auto output = runTool({"stat", "-c", "%d %i %h %s %u %g %f %Y %Z %W", path});
    if (!output) GTEST_SKIP() << "stat(1) from coreutils did not run.";
    std::istringstream fields(*output);
    std::uint64_t device = 0, inode = 0, links = 0, modificationSeconds = 0, changeSeconds = 0;
    std::int64_t size = 0, birthSeconds = 0;
    unsigned owner = 0, group = 0, rawMode = 0;
    fields >> device >> inode >> links >> size >> owner >> group >> std::hex >> rawMode >> std::dec >>
        modificationSeconds >> changeSeconds >> birthSeconds;
    ASSERT_FALSE(fields.fail()) << *output;
    const FileIdentity identity = identityAtPath(path);
    EXPECT_EQ(identity.device, device);
    EXPECT_EQ(identity.inode, inode);
    EXPECT_EQ(identity.linkCount, links);
    EXPECT_EQ(identity.size, size);
    EXPECT_EQ(identity.owner, owner);
    EXPECT_EQ(identity.group, group);
    EXPECT_EQ(identity.mode, rawMode);
    // The program prints whole seconds for these fields, so the nanoseconds are left to the lstat
    // comparison.
    EXPECT_EQ(identity.modificationTime.seconds, static_cast<std::int64_t>(modificationSeconds));
    EXPECT_EQ(identity.changeTime.seconds, static_cast<std::int64_t>(changeSeconds));
    // stat prints 0 for %W when the file system keeps no birth time.
    EXPECT_EQ(identity.hasBirthTime, birthSeconds != 0);
    if (identity.hasBirthTime) {
      EXPECT_EQ(identity.birthTime.seconds, birthSeconds);
    }
  }
}

TEST_F(FileIdentityTest, DescriptorAndDirectoryRelativeFormsAgreeWithThePathForm) {
  const FileIdentity byPath = identityAtPath(file_);
  const int directoryFd = open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int fileFd = open(file_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(directoryFd, 0);
  ASSERT_GE(fileFd, 0);
  // The name is resolved against the open directory, not the working directory of the test
  // process.
  const FileIdentity relative = identityAt(directoryFd, "file");
  const FileIdentity byDescriptor = identityOfDescriptor(fileFd);
  for (const FileIdentity* other : {&relative, &byDescriptor}) {
    EXPECT_TRUE(byPath.sameObject(*other));
    EXPECT_EQ(byPath.mode, other->mode);
    EXPECT_EQ(byPath.size, other->size);
    EXPECT_EQ(byPath.changeTime, other->changeTime);
  }
  ASSERT_EQ(symlink("file", (directory_ / "link").c_str()), 0);
  // The directory-relative form must report the link itself too, just like the path form.
  EXPECT_TRUE(identityAt(directoryFd, "link").isSymbolicLink());
  close(fileFd);
  close(directoryFd);
}

TEST_F(FileIdentityTest, SameObjectFollowsTheInodeNotTheName) {
  const FileIdentity original = identityAtPath(file_);
  if (!original.hasBirthTime) {
    // Without a birth time the change time stands in for it, and both edits below change it.
    GTEST_SKIP() << "The file system under " << directory_ << " keeps no birth time.";
  }
  // Appending changes the size and the change time but keeps the inode, so sameObject must not
  // depend on either when a birth time is known.
  std::ofstream(file_, std::ios::app) << " more";  // rewritten in place
  EXPECT_TRUE(original.sameObject(identityAtPath(file_)));
  const std::string hardLink = (directory_ / "hard").string();
  // A second name for the same inode raises the link count to 2 and still has to count as the same
  // object.
  ASSERT_EQ(link(file_.c_str(), hardLink.c_str()), 0);
  const FileIdentity viaHardLink = identityAtPath(hardLink);
  EXPECT_EQ(viaHardLink.linkCount, 2u);
  EXPECT_TRUE(original.sameObject(viaHardLink));

  const std::string replacement = (directory_ / "replacement").string();
  std::ofstream(replacement) << "other";
  // The replacement existed beside the original before the rename, so the two have different inode
  // numbers. The name now leads to the new file, and the identity taken earlier must no longer
  // match it.
  ASSERT_EQ(rename(replacement.c_str(), file_.c_str()), 0);
  EXPECT_FALSE(original.sameObject(identityAtPath(file_)));

  // A birth time never equals the change-time stand-in of an identity without one.
  FileIdentity fallback = original;
  // Only the flag differs here, with the time values left equal, so sameObject has to compare the
  // flag as well as the times.
  fallback.hasBirthTime = false;
  EXPECT_FALSE(original.sameObject(fallback));
}

TEST_F(FileIdentityTest, BirthTimeIsReportedOrFallsBackToTheChangeTime) {
  const FileIdentity identity = identityAtPath(file_);
  if (identity.hasBirthTime) {
    // A file cannot have been created after its last status change, so the birth time is at most
    // the change time.
    EXPECT_LE(identity.birthTime, identity.changeTime);
    EXPECT_GT(identity.birthTime.seconds, 0);
  } else {
    EXPECT_EQ(identity.birthTime, identity.changeTime);
  }
  // procfs keeps no birth time, so the fallback always shows there.
  const FileIdentity proc = identityAtPath("/proc/self/stat");
  EXPECT_FALSE(proc.hasBirthTime);
  EXPECT_EQ(proc.birthTime, proc.changeTime);
}

TEST_F(FileIdentityTest, MissingItemsAndOtherFailures) {
  const std::string missing = (directory_ / "missing").string();
  // A missing item is an ordinary answer for this form and yields std::nullopt, whereas
  // identityAtPath throws ENOENT for the same path.
  EXPECT_EQ(identityAtPathIfPresent(missing), std::nullopt);
  ASSERT_TRUE(identityAtPathIfPresent(file_).has_value());
  EXPECT_EQ(identityAtPathIfPresent(file_)->inode, identityAtPath(file_).inode);

  Error error = errorOf([&] { identityAtPath(missing); });
  EXPECT_TRUE(isPosixError(error, ENOENT));
  EXPECT_EQ(error.userInfo.value(kFilePathErrorKey, ""), missing);

  // The path runs through a regular file, which gives ENOTDIR instead of ENOENT. Even the
  // IfPresent form must throw then, rather than report the item as absent.
  const std::string throughFile = file_ + "/child";
  error = errorOf([&] { identityAtPathIfPresent(throughFile); });
  EXPECT_TRUE(isPosixError(error, ENOTDIR));
  EXPECT_EQ(error.userInfo.value(kFilePathErrorKey, ""), throughFile);

  error = errorOf([&] { identityOfDescriptor(-1); });
  EXPECT_TRUE(isPosixError(error, EBADF));
  // A descriptor has no path to report, so the error carries "fd " and the number in the path
  // field.
  EXPECT_EQ(error.userInfo.value(kFilePathErrorKey, ""), "fd -1");

  const int directoryFd = open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  error = errorOf([&] { identityAt(directoryFd, "missing"); });
  EXPECT_TRUE(isPosixError(error, ENOENT));
  // The error repeats the name as it was passed in, relative to the directory descriptor, and not
  // a full path.
  EXPECT_EQ(error.userInfo.value(kFilePathErrorKey, ""), "missing");
  close(directoryFd);
}

}  // namespace
}  // namespace quillet::platform
