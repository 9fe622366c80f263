/*
 * Exercises setting, reading, listing and removing user extended attributes under Mac names, by
 * path and by descriptor, on a real file system. Most tests share a fixture that makes a fresh
 * directory with one file and skips where such attributes are not accepted. Failures are checked
 * by catching the thrown ErrorException and comparing its code and path. Two further checks look
 * from outside: getfattr and setfattr run as child processes, and replaced file calls record or
 * fail the writes. Those replacements report through two globals, which must be set before the
 * calls are installed and reset once they are taken out.
 */
#include "platform/Xattr.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <string>
#include <vector>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/Error.h"
#include "platform/FileSystemCalls.h"

namespace quillet::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::UnorderedElementsAre;

struct ToolResult {
  // Stays -1 when no pipe could be made, and is also -1 when a signal ended the program.
  int exitCode = -1;
  std::string output;
};

// Runs a program without a shell and collects its standard output.
ToolResult runTool(const std::vector<std::string>& argv) {
  int pipeFds[2];
  // Close-on-exec drops both original pipe ends at execvp, while the copy dup2 puts on standard
  // output lacks the flag and survives. The program therefore holds just that one write end, which
  // closes when it exits.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipeFds[1], STDOUT_FILENO);
    std::vector<char*> args;
    // execvp wants pointers to mutable characters. They point into argv's strings, which live
    // until the exec replaces the process.
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when execvp failed. _exit skips the exit handlers and stdio buffers copied from
    // the test process, which exit would run and flush a second time; 127 is the shell's code for
    // a command not found.
    _exit(127);
  }
  // The parent's own write end has to go first: while it stays open, read never reports end of
  // file and the loop below hangs.
  close(pipeFds[1]);
  ToolResult result;
  char buffer[4096];
  // The output is drained before waitpid because a program that fills the pipe blocks until
  // someone reads; waiting first could leave both sides stuck.
  ssize_t got;
  while ((got = read(pipeFds[0], buffer, sizeof buffer)) > 0) result.output.append(buffer, static_cast<std::size_t>(got));
  close(pipeFds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// "command -v" is built into the shell, so it cannot be run directly like the other programs and
// goes through sh.
bool toolAvailable(const std::string& name) { return runTool({"sh", "-c", "command -v " + name}).exitCode == 0; }

// Writes two lower-case digits per byte, high half first: 0xDE gives "de" and 0x00 gives "00", so
// leading zeros are kept.
std::string hex(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t byte : bytes) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0xF]);
  }
  return text;
}

class XattrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so it needs a mutable string, which
    // afterwards holds the real directory name.
    std::string pattern = (fs::path(::testing::TempDir()) / "xattr-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
    // GTEST_SKIP returns from SetUp and the test body does not run. TearDown still does, so
    // directory_ must be assigned before this point for the directory to be removed.
    if (!xattr::isSupported(directory_.string())) {
      GTEST_SKIP() << "The file system under " << directory_ << " does not accept user extended attributes.";
    }
    file_ = (directory_ / "item").string();
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the test body starts.
    std::ofstream(file_) << "content";
  }
  void TearDown() override { fs::remove_all(directory_); }

  // Runs the call and hands back the error it threw. A call that throws nothing is recorded as a
  // failure and yields a default Error, so the caller's checks still run; exceptions of other
  // types pass through to the test framework.
  template <class F>
  static Error errorOf(F&& call) {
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

TEST(XattrNames, MacNamesMapToTheUserNamespaceAndBack) {
  struct Case {
    std::string mac;
    std::string linuxForm;
  };
  const std::vector<Case> cases = {
      {"com.apple.FinderInfo", "user.com.apple.FinderInfo"},
      {"com.apple.ResourceFork", "user.com.apple.ResourceFork"},
      {"org.example.tag", "user.org.example.tag"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(xattr::linuxName(c.mac), c.linuxForm);
    EXPECT_EQ(xattr::macName(c.linuxForm), c.mac);
  }
  // A name that already has the prefix is not prefixed twice. In the other direction, names
  // outside "user." come back unchanged.
  EXPECT_EQ(xattr::linuxName("user.already"), "user.already");
  EXPECT_EQ(xattr::macName("security.selinux"), "security.selinux");
  EXPECT_EQ(xattr::macName("trusted.x"), "trusted.x");
}

// A root process must never read or change a security, trusted or system attribute for a name that came from
// outside; only the "user." namespace is ever mapped to.
TEST_F(XattrTest, NamesOfTheKernelsOwnNamespacesAreRefusedBeforeAnyCall) {
  const int fd = open(file_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (const std::string name : {"security.selinux", "security.capability", "trusted.overlay.opaque",
                                 "system.posix_acl_access"}) {
    EXPECT_THROW(xattr::linuxName(name), ErrorException) << name;
    // std::function gives the six lambdas one common type, so a single loop covers get, set and
    // remove by path and by descriptor.
    for (auto call : std::vector<std::function<void()>>{
             [&] { xattr::get(file_, name); }, [&] { xattr::get(fd, name); },
             [&] { xattr::set(file_, name, bytesFromString("x")); }, [&] { xattr::set(fd, name, bytesFromString("x")); },
             [&] { xattr::remove(file_, name); }, [&] { xattr::remove(fd, name); }}) {
      const Error error = errorOf(call);
      EXPECT_TRUE(isPosixError(error, EPERM)) << name << ": " << error.description;
    }
  }
  // Nothing was written: a root process could have set trusted.* here.
  char buffer[256];
  // llistxattr returns names separated by null bytes. Building the string from the returned size
  // keeps those bytes, so find looks past the first name.
  const ssize_t size = llistxattr(file_.c_str(), buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, size > 0 ? static_cast<std::size_t>(size) : 0).find("trusted."), std::string::npos);
  close(fd);
}

TEST_F(XattrTest, ValuesRoundTripByPathAndByDescriptor) {
  // Covers each byte value, including zero, so a value cut at a null byte or treated as text would
  // not compare equal. The counter is an int because an 8-bit one would wrap before reaching 256.
  Bytes allBytes;
  for (int i = 0; i < 256; ++i) allBytes.push_back(static_cast<std::uint8_t>(i));
  // ext4 keeps all attributes of an inode in one block, so "large" stays well below 4 KiB for two values.
  const Bytes large(1500, 0xA5);
  // Read-only is enough even for the writes below: Linux checks permission on the inode for
  // fsetxattr, not the mode the descriptor was opened with.
  const int fd = open(file_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The empty value must come back as a present value of length zero; a std::nullopt from get
  // would not equal it. In the last round both attributes hold 1500 bytes, 3000 together.
  for (const Bytes& value : {Bytes{}, allBytes, large}) {
    xattr::set(file_, xattr::kFinderInfo, value);
    EXPECT_EQ(xattr::get(file_, xattr::kFinderInfo), value);
    EXPECT_EQ(xattr::get(fd, xattr::kFinderInfo), value);
    xattr::set(fd, xattr::kResourceFork, value);
    EXPECT_EQ(xattr::get(file_, xattr::kResourceFork), value);
  }
  // The order of listed names is not fixed, so it is ignored. The matcher still rejects extra or
  // missing names, and it expects the Mac form without "user.".
  EXPECT_THAT(xattr::list(file_), UnorderedElementsAre(xattr::kFinderInfo, xattr::kResourceFork));
  EXPECT_THAT(xattr::list(fd), UnorderedElementsAre(xattr::kFinderInfo, xattr::kResourceFork));
  close(fd);
}

// A directory whose file system keeps user attribute values of `bytes` bytes: the test's own, else the memory file
// system's (most disk file systems keep a value within one block of the inode).
std::optional<fs::path> directoryTakingValuesOf(std::size_t bytes, const fs::path& own) {
  for (const fs::path& candidate : {own, fs::path("/dev/shm")}) {
    // With an error code, is_directory returns false for a missing candidate instead of throwing,
    // and the loop moves on.
    std::error_code error;
    if (!fs::is_directory(candidate, error)) continue;
    std::string scratch = (candidate / ".quillet-xattr-size-XXXXXX").string();
    const int fd = ::mkostemp(scratch.data(), O_CLOEXEC);
    if (fd < 0) continue;
    ::unlink(scratch.c_str());
    // The probe calls fsetxattr directly, so a refusal is a plain result and the choice of
    // directory does not depend on the code under test. The file was unlinked right after creation
    // and disappears when the descriptor closes.
    const Bytes value(bytes, 0x5A);
    const bool taken = ::fsetxattr(fd, "user.quillet.size-probe", value.data(), value.size(), 0) == 0;
    ::close(fd);
    if (taken) return candidate;
  }
  return std::nullopt;
}

TEST_F(XattrTest, ValuesOnEitherSideOfTheOneReadBufferComeBackWhole) {
  // A value read in one call into the reader's buffer, one exactly its size, and larger ones read after a size
  // query: each byte for byte, by path and by descriptor.
  constexpr std::size_t kLargest = 20000;
  const std::optional<fs::path> directory = directoryTakingValuesOf(kLargest, directory_);
  if (!directory) GTEST_SKIP() << "No file system here keeps attribute values of " << kLargest << " bytes.";
  // The chosen directory may be shared with other processes, as /dev/shm is, so the process id
  // keeps parallel runs apart.
  const fs::path scratch = *directory / ("quillet-xattr-sizes-" + std::to_string(::getpid()));
  fs::create_directories(scratch);
  // The fixture's TearDown removes only directory_, which does not cover /dev/shm. This destructor
  // also runs when an ASSERT leaves the test early.
  struct Removed {
    fs::path path;
    ~Removed() { fs::remove_all(path); }
  } removed{scratch};
  const std::string item = (scratch / "item").string();
  std::ofstream(item) << "content";
  const int fd = ::open(item.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The sizes sit just below, at and just above 4096, then well beyond it.
  for (const std::size_t size : {std::size_t{1}, std::size_t{4095}, std::size_t{4096}, std::size_t{4097}, std::size_t{8192},
                                 kLargest}) {
    SCOPED_TRACE(size);
    Bytes value(size);
    // The pattern repeats only after 256 bytes and its start depends on the size: 4095 starts at
    // 0xFF, 4096 at 0x00, 4097 at 0x01. Bytes shifted, or left over from the previous round, would
    // therefore show.
    for (std::size_t i = 0; i < size; ++i) value[i] = static_cast<std::uint8_t>(i * 7 + size);
    xattr::set(item, xattr::kResourceFork, value);
    EXPECT_EQ(xattr::get(item, xattr::kResourceFork), value);
    EXPECT_EQ(xattr::get(fd, xattr::kResourceFork), value);
  }
  ::close(fd);
}

// A short read takes a value of at most its limit in one call and tells a longer one (unread) from an absent one.
TEST_F(XattrTest, ShortReadsTakeValuesUpToTheirLimitAndTellLongerOnesFromAbsentOnes) {
  using Kind = xattr::ShortValue::Kind;
  const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct Case {
    std::optional<std::size_t> stored;  // none: absent
    std::size_t limit;
    Kind kind;
  };
  // With limit 32, stored sizes 31 and 32 are values and 33 is longer. Limit 0 still expects a
  // one-byte value to come back and reports two bytes as longer. To the kernel, a zero-sized
  // buffer is a question about the size, not a read.
  const Case cases[] = {
      {std::nullopt, 32, Kind::absent}, {std::size_t{0}, 32, Kind::value}, {std::size_t{31}, 32, Kind::value},
      {std::size_t{32}, 32, Kind::value}, {std::size_t{33}, 32, Kind::longer}, {std::size_t{3000}, 80, Kind::longer},
      {std::size_t{0}, 0, Kind::value}, {std::size_t{1}, 0, Kind::value}, {std::size_t{2}, 0, Kind::longer},
  };
  for (const Case& c : cases) {
    // 9999 appears in the trace only as the label for an absent attribute.
    SCOPED_TRACE(std::to_string(c.stored.value_or(9999)) + " within " + std::to_string(c.limit));
    // Clears what the previous case stored. Removing an absent attribute returns false rather than
    // throwing, so the first round passes too.
    xattr::remove(fd, xattr::kFinderInfo);
    Bytes value;
    if (c.stored) {
      for (std::size_t i = 0; i < *c.stored; ++i) value.push_back(static_cast<std::uint8_t>(i * 5 + 1));
      xattr::set(fd, xattr::kFinderInfo, value);
    }
    const xattr::ShortValue read = xattr::getShort(fd, xattr::kFinderInfo, c.limit);
    EXPECT_EQ(read.kind, c.kind);
    // An absent, a longer and an empty value all carry no bytes; kind alone tells them apart.
    EXPECT_EQ(read.bytes, c.kind == Kind::value ? value : Bytes{});
  }
  ::close(fd);
  // The descriptor was just closed. Opening anything before this call could reuse its number and
  // hide the EBADF.
  const Error error = errorOf([&] { xattr::getShort(fd, xattr::kFinderInfo, 32); });
  EXPECT_TRUE(isPosixError(error, EBADF));
}

TEST_F(XattrTest, AbsentAttributesReadAsNulloptAndRemoveReportsWhetherOneWasThere) {
  EXPECT_EQ(xattr::get(file_, xattr::kFinderInfo), std::nullopt);
  EXPECT_TRUE(xattr::list(file_).empty());
  EXPECT_FALSE(xattr::remove(file_, xattr::kFinderInfo));

  xattr::set(file_, xattr::kFinderInfo, bytesFromString("x"));
  EXPECT_TRUE(xattr::remove(file_, xattr::kFinderInfo));
  EXPECT_EQ(xattr::get(file_, xattr::kFinderInfo), std::nullopt);

  const int fd = open(file_.c_str(), O_RDONLY | O_CLOEXEC);
  xattr::set(fd, xattr::kFinderInfo, bytesFromString("y"));
  EXPECT_TRUE(xattr::remove(fd, xattr::kFinderInfo));
  EXPECT_FALSE(xattr::remove(fd, xattr::kFinderInfo));
  EXPECT_EQ(xattr::get(fd, xattr::kFinderInfo), std::nullopt);
  close(fd);
}

TEST_F(XattrTest, SetModesRefuseWhatTheyExclude) {
  // createOnly succeeds while the name is free. The second attempt must fail with EEXIST and leave
  // "1" in place.
  xattr::set(file_, "com.apple.a", bytesFromString("1"), xattr::SetMode::createOnly);
  Error error = errorOf([&] { xattr::set(file_, "com.apple.a", bytesFromString("2"), xattr::SetMode::createOnly); });
  EXPECT_TRUE(isPosixError(error, EEXIST));
  EXPECT_EQ(xattr::get(file_, "com.apple.a"), bytesFromString("1"));

  // ENODATA is Linux's code for a missing attribute. The failed replace must not create one
  // either.
  error = errorOf([&] { xattr::set(file_, "com.apple.b", bytesFromString("2"), xattr::SetMode::replaceOnly); });
  EXPECT_TRUE(isPosixError(error, ENODATA));
  EXPECT_EQ(xattr::get(file_, "com.apple.b"), std::nullopt);

  xattr::set(file_, "com.apple.a", bytesFromString("3"), xattr::SetMode::replaceOnly);
  EXPECT_EQ(xattr::get(file_, "com.apple.a"), bytesFromString("3"));
}

TEST_F(XattrTest, FailuresCarryThePosixFileErrorOfThePathOrDescriptor) {
  const std::string missing = (directory_ / "missing").string();
  // A missing item is an error, unlike a missing attribute on an existing item, which get reports
  // as std::nullopt and remove as false.
  const std::vector<std::function<void()>> pathCalls = {
      [&] { xattr::get(missing, xattr::kFinderInfo); },
      [&] { xattr::set(missing, xattr::kFinderInfo, bytesFromString("x")); },
      [&] { xattr::remove(missing, xattr::kFinderInfo); },
      [&] { xattr::list(missing); },
  };
  for (const auto& call : pathCalls) {
    const Error error = errorOf(call);
    EXPECT_TRUE(isPosixError(error, ENOENT));
    EXPECT_EQ(error.userInfo.value(kFilePathErrorKey, ""), missing);
    EXPECT_EQ(error.description, std::strerror(ENOENT));
  }
  const int closedFd = open(file_.c_str(), O_RDONLY | O_CLOEXEC);
  close(closedFd);
  const std::vector<std::function<void()>> descriptorCalls = {
      [&] { xattr::get(closedFd, xattr::kFinderInfo); },
      [&] { xattr::set(closedFd, xattr::kFinderInfo, bytesFromString("x")); },
      [&] { xattr::remove(closedFd, xattr::kFinderInfo); },
      [&] { xattr::list(closedFd); },
  };
  for (const auto& call : descriptorCalls) {
    const Error error = errorOf(call);
    EXPECT_TRUE(isPosixError(error, EBADF));
    // A descriptor has no path to report, so the path entry holds text such as "fd 7".
    EXPECT_EQ(error.userInfo.value(kFilePathErrorKey, ""), "fd " + std::to_string(closedFd));
  }
}

TEST_F(XattrTest, PathCallsDoNotFollowASymbolicLink) {
  const std::string link = (directory_ / "link").string();
  ASSERT_EQ(symlink(file_.c_str(), link.c_str()), 0);
  xattr::set(file_, xattr::kFinderInfo, bytesFromString("target"));

  // The target has the attribute but the link does not, so a call that followed the link would
  // return "target" here.
  EXPECT_EQ(xattr::get(link, xattr::kFinderInfo), std::nullopt);
  EXPECT_TRUE(xattr::list(link).empty());
  // Linux keeps user attributes off symbolic links, so writing through the link's own name fails.
  const Error error = errorOf([&] { xattr::set(link, xattr::kFinderInfo, bytesFromString("link")); });
  EXPECT_TRUE(isPosixError(error, EPERM)) << error.code;
  EXPECT_EQ(xattr::get(file_, xattr::kFinderInfo), bytesFromString("target"));
}

TEST_F(XattrTest, DirectoriesCarryAttributesToo) {
  // Parentheses matter: Bytes(32, 0) is 32 zero bytes, while braces would make a two-byte value of
  // 32 and 0.
  xattr::set(directory_.string(), xattr::kFinderInfo, Bytes(32, 0));
  EXPECT_EQ(xattr::get(directory_.string(), xattr::kFinderInfo), Bytes(32, 0));
}

// The attribute writes go through the replaceable file calls (what a fault-injection or power-cut test installs
// sees them): each form reaches its installed call, and a failing installed call is the thrown error, the item
// left unchanged.
std::vector<std::string>* seenAttributeCalls = nullptr;
bool failAttributeCalls = false;
// The call table takes plain function pointers, which cannot capture, so this and the three
// functions below share the globals above. Each records its name and attribute before deciding to
// fail, so failed calls are seen as well.
int seenFsetxattr(int fd, const char* name, const void* value, unsigned long size, int flags) {
  seenAttributeCalls->push_back(std::string("fsetxattr ") + name);
  // The comma expression sets errno and then returns -1, the way a failing system call reports.
  if (failAttributeCalls) return errno = EIO, -1;
  // Forwarding through the installed table instead would call this same function again.
  return filecalls::testing::systemFileSystemCalls().fsetxattr(fd, name, value, size, flags);
}
int seenLsetxattr(const char* path, const char* name, const void* value, unsigned long size, int flags) {
  seenAttributeCalls->push_back(std::string("lsetxattr ") + name);
  if (failAttributeCalls) return errno = EIO, -1;
  return filecalls::testing::systemFileSystemCalls().lsetxattr(path, name, value, size, flags);
}
int seenFremovexattr(int fd, const char* name) {
  seenAttributeCalls->push_back(std::string("fremovexattr ") + name);
  if (failAttributeCalls) return errno = EIO, -1;
  return filecalls::testing::systemFileSystemCalls().fremovexattr(fd, name);
}
int seenLremovexattr(const char* path, const char* name) {
  seenAttributeCalls->push_back(std::string("lremovexattr ") + name);
  if (failAttributeCalls) return errno = EIO, -1;
  return filecalls::testing::systemFileSystemCalls().lremovexattr(path, name);
}

TEST_F(XattrTest, WritesGoThroughTheReplaceableFileCallsAndTheirFailureIsTheError) {
  std::vector<std::string> seen;
  // Must be set before the fakes are installed, since they write through this pointer without
  // checking it.
  seenAttributeCalls = &seen;
  filecalls::testing::FileSystemCalls fakes;
  fakes.fsetxattr = &seenFsetxattr;
  fakes.lsetxattr = &seenLsetxattr;
  fakes.fremovexattr = &seenFremovexattr;
  fakes.lremovexattr = &seenLremovexattr;
  // Declared after seen, so it is destroyed first: the previous calls are back and the pointer is
  // cleared while the list still exists.
  struct Installed {  // the real calls come back even when a check fails
    filecalls::testing::FileSystemCalls previous;
    ~Installed() {
      filecalls::testing::setFileSystemCalls(previous);
      seenAttributeCalls = nullptr;
      failAttributeCalls = false;
    }
  } installed{filecalls::testing::setFileSystemCalls(fakes)};
  const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const Bytes value = {1, 2, 3};
  struct Case {
    const char* call;
    std::function<void()> write;
    std::optional<Bytes> after;  // the attribute after the write succeeded
  };
  // The order matters, as each case starts from what the last one left: set, remove, set, remove.
  // Both removals thus find an attribute, and a successful write always changes the state.
  const Case cases[] = {
      {"lsetxattr user.com.apple.FinderInfo", [&] { xattr::set(file_, xattr::kFinderInfo, value); }, value},
      {"lremovexattr user.com.apple.FinderInfo", [&] { xattr::remove(file_, xattr::kFinderInfo); }, std::nullopt},
      {"fsetxattr user.com.apple.FinderInfo", [&] { xattr::set(fd, xattr::kFinderInfo, value); }, value},
      {"fremovexattr user.com.apple.FinderInfo", [&] { xattr::remove(fd, xattr::kFinderInfo); }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    const std::optional<Bytes> before = xattr::get(file_, xattr::kFinderInfo);
    // The same write runs twice. First it fails with EIO, which must surface as the thrown code
    // after exactly one call, with the attribute as before; then it is let through and must
    // produce the expected state.
    failAttributeCalls = true;
    seen.clear();
    EXPECT_EQ(errorOf(c.write).code, EIO);
    EXPECT_EQ(seen, std::vector<std::string>{c.call});
    EXPECT_EQ(xattr::get(file_, xattr::kFinderInfo), before);
    failAttributeCalls = false;
    seen.clear();
    c.write();
    EXPECT_EQ(seen, std::vector<std::string>{c.call});
    EXPECT_EQ(xattr::get(file_, xattr::kFinderInfo), c.after);
  }
  ::close(fd);
}

// The directory does not exist, and the answer must be false rather than an exception.
TEST(XattrSupport, ADirectoryThatCannotTakeAProbeIsUnsupported) {
  EXPECT_FALSE(xattr::isSupported((fs::path(::testing::TempDir()) / "no-such-directory-for-xattr").string()));
}

TEST_F(XattrTest, GetfattrReadsWhatWeWroteAndSetfattrWritesWhatWeRead) {
  if (!toolAvailable("getfattr") || !toolAvailable("setfattr")) {
    GTEST_SKIP() << "getfattr/setfattr (package attr) are not installed.";
  }
  // Contains a null byte and bytes above 0x7F. runTool appends by length, so they survive the trip
  // through the pipe.
  const Bytes ours = {0x00, 0x01, 0x7F, 0x80, 0xFF, 'T', 'E', 'X', 'T'};
  xattr::set(file_, xattr::kFinderInfo, ours);
  const ToolResult read =
      runTool({"getfattr", "--absolute-names", "--only-values", "-e", "hex", "-n", "user.com.apple.FinderInfo", file_});
  ASSERT_EQ(read.exitCode, 0);
  // With --only-values getfattr prints the raw value; without it, the hex form below.
  EXPECT_EQ(Bytes(read.output.begin(), read.output.end()), ours);
  // The expected text ends in 0x00017f80ff54455854, the nine bytes above as hex.
  const ToolResult dump = runTool({"getfattr", "--absolute-names", "-e", "hex", "-n", "user.com.apple.FinderInfo", file_});
  ASSERT_EQ(dump.exitCode, 0);
  EXPECT_THAT(dump.output, ::testing::HasSubstr("user.com.apple.FinderInfo=0x" + hex(ours)));

  const Bytes theirs = {0xDE, 0xAD, 0x00, 0xBE, 0xEF};
  // setfattr decodes a value starting with 0x as hex, so 0xdead00beef is stored as five bytes,
  // including the zero in the middle.
  ASSERT_EQ(runTool({"setfattr", "-n", "user.com.apple.ResourceFork", "-v", "0x" + hex(theirs), file_}).exitCode, 0);
  EXPECT_EQ(xattr::get(file_, xattr::kResourceFork), theirs);
  EXPECT_THAT(xattr::list(file_), UnorderedElementsAre(xattr::kFinderInfo, xattr::kResourceFork));

  // A removal made by the outside tool must also read back as an absent attribute.
  ASSERT_EQ(runTool({"setfattr", "-x", "user.com.apple.ResourceFork", file_}).exitCode, 0);
  EXPECT_EQ(xattr::get(file_, xattr::kResourceFork), std::nullopt);
}

}  // namespace
}  // namespace quillet::platform
