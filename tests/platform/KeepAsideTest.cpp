// The stores' one keep-aside: every kind of object at a store file's name, a directory left or moved aside, a
// taken second name, an object met twice, and the replaceable calls through which the link, the rename and the
// directory sync go.
#include "platform/KeepAside.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "platform/FileSystemCalls.h"
#include "platform/UniqueFd.h"
#include "support/TempDir.h"

namespace quillet::platform {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so comparing with the expected text fails
// the check instead of throwing.
std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeText(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The directory's order is unspecified, so callers only count the names. A prefix with its final
// dot, such as "state.json.", leaves out "state.json" itself and matches just the second names
// made from it.
std::vector<std::string> namesStartingWith(const fs::path& directory, const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) names.push_back(name);
  }
  return names;
}

// Builds the same UTC stamp that a second name carries, so a test can occupy such names
// beforehand. A time of 0 gives "19700101T000000Z": 16 characters, which fit the 32-byte buffer
// with the terminator.
std::string stampAt(std::time_t when) {
  std::tm utc{};
  ::gmtime_r(&when, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  return stamp;
}

// Installs fakes for the test's duration; the real calls come back even when a check fails.
class InstalledCalls final {
 public:
  // The setter returns the table it replaces, so installing and remembering the old table is one
  // step, and nested installations unwind in reverse order.
  explicit InstalledCalls(const filecalls::testing::FileSystemCalls& calls)
      : previous_(filecalls::testing::setFileSystemCalls(calls)) {}
  ~InstalledCalls() { filecalls::testing::setFileSystemCalls(previous_); }
  // A copy would put the previous table back a second time, possibly over one installed in
  // between.
  InstalledCalls(const InstalledCalls&) = delete;
  InstalledCalls& operator=(const InstalledCalls&) = delete;

 private:
  filecalls::testing::FileSystemCalls previous_;
};

// The call table holds plain function pointers, which cannot capture, so the fakes reach the
// test's log through this global. They use it without a null check: it must point to a living
// vector for as long as they are installed.
std::vector<std::string>* seenCalls = nullptr;
// Logs the call, then passes it on so that the link really appears on disk. It goes through the
// system table because the installed one would lead straight back to this function.
int seenLinkat(int a, const char* b, int c, const char* d, int e) {
  seenCalls->push_back("linkat");
  return filecalls::testing::systemFileSystemCalls().linkat(a, b, c, d, e);
}
int seenRenameat2(int a, const char* b, int c, const char* d, unsigned int e) {
  // The flags are compared as a whole, so a rename with no flag, or with additional ones, is
  // logged as plain "renameat2" and does not match the expected list.
  seenCalls->push_back(e == RENAME_NOREPLACE ? "renameat2 noreplace" : "renameat2");
  return filecalls::testing::systemFileSystemCalls().renameat2(a, b, c, d, e);
}
int seenFsync(int fd) {
  seenCalls->push_back("fsync");
  return filecalls::testing::systemFileSystemCalls().fsync(fd);
}
// Fails the way linkat(2) does, with -1 and errno set, and touches nothing on disk.
int failingLinkat(int, const char*, int, const char*, int) {
  errno = EIO;
  return -1;
}

// Each row makes one object at "state.json", records its inode and mode, keeps it aside with
// logging calls installed, then compares the result, the call log and the directory with the row.
// Calling a second time shows that the operation can be repeated.
TEST(SharedKeepAside, EveryObjectAtTheNameIsKeptOnceUnchangedAndUnfollowedAndADirectoryIsLeftOrMoved) {
  const testsupport::ScopedTempDir root("quillet-keep-aside");
  struct Case {
    const char* label;
    std::function<void(const fs::path& name, const fs::path& scratch)> make;
    // Passed on only when a reason is given; rows with an empty why use the two-argument call,
    // which takes neither.
    DirectoryAtName directories;
    // The reason given; empty: the one read from the object.
    std::string why;
    std::string expectedWhy;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"regular file", [](const fs::path& name, const fs::path&) { writeText(name, "{torn"); }, DirectoryAtName::leave,
       "", "damaged", true},
      {"regular file with a reason", [](const fs::path& name, const fs::path&) { writeText(name, "{torn"); },
       DirectoryAtName::leave, "too-large", "too-large", true},
      {"FIFO", [](const fs::path& name, const fs::path&) { ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0); },
       DirectoryAtName::leave, "", "unreadable", true},
      {"socket",
       [](const fs::path& name, const fs::path&) {
         // bind() creates the socket's file at the name, and that file stays after the descriptor
         // closes at the end of this lambda.
         const UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM, 0));
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         // Strictly less leaves room for the terminator. A longer path would be cut by snprintf
         // and the socket bound at some other name. A failed ASSERT leaves only this lambda; the
         // lstat check in the loop then ends the test.
         ASSERT_LT(name.string().size(), sizeof address.sun_path);
         std::snprintf(address.sun_path, sizeof address.sun_path, "%s", name.c_str());
         ASSERT_EQ(::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
       },
       DirectoryAtName::moveAside, "", "unreadable", true},
      {"symbolic link",
       [](const fs::path& name, const fs::path& scratch) {
         // The target lies in scratch, outside the store directory, so its text can be checked
         // separately from the link.
         writeText(scratch / "target", "valid elsewhere");
         fs::create_symlink(scratch / "target", name);
       },
       DirectoryAtName::moveAside, "unreadable", "unreadable", true},
      {"directory left",
       [](const fs::path& name, const fs::path&) {
         fs::create_directory(name);
         writeText(name / "inside", "kept");
       },
       DirectoryAtName::leave, "damaged", "", false},
      {"directory moved",
       [](const fs::path& name, const fs::path&) {
         fs::create_directory(name);
         writeText(name / "inside", "kept");
       },
       DirectoryAtName::moveAside, "damaged", "damaged", true},
  };
  int round = 0;
  for (const Case& row : cases) {
    SCOPED_TRACE(row.label);
    // Every row gets its own numbered directory, so second names made within the same second by
    // different rows cannot collide, and the name counts below cover one row only.
    const fs::path scratch = root.path() / std::to_string(++round);
    const fs::path directory = scratch / "store";
    fs::create_directories(directory);
    const fs::path name = directory / "state.json";
    row.make(name, scratch);
    struct stat before {};
    // lstat describes a symbolic link itself, not its target, and does not open the object, so a
    // FIFO cannot block here.
    ASSERT_EQ(::lstat(name.c_str(), &before), 0);
    const UniqueFd folder(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(folder.get(), 0);

    std::vector<std::string> calls;
    seenCalls = &calls;
    std::optional<std::string> kept;
    {
      filecalls::testing::FileSystemCalls seen;
      seen.linkat = &seenLinkat;
      seen.renameat2 = &seenRenameat2;
      seen.fsync = &seenFsync;
      const InstalledCalls installed(seen);
      // The inner block puts the previous calls back before seenCalls is cleared. In the other
      // order a fake could still run and write through a null pointer.
      kept = row.why.empty() ? keepDamagedFileAside("state.json", folder.get())
                             : keepDamagedFileAside("state.json", folder.get(), row.why, row.directories);
    }
    seenCalls = nullptr;
    const bool directoryObject = S_ISDIR(before.st_mode);
    // A directory that is left gives no name, and the empty log shows that not even a directory
    // sync was made.
    if (!row.kept) {
      EXPECT_FALSE(kept);
      EXPECT_TRUE(calls.empty()) << "nothing changed";
      EXPECT_EQ(readText(name / "inside"), "kept");
      EXPECT_EQ(namesStartingWith(directory, "state.json.").size(), 0u);
      continue;
    }
    ASSERT_TRUE(kept);
    // One call gives the second name and one sync follows it; a sync made first would not cover
    // the new directory entry. Directories need the rename because they cannot be hard-linked, and
    // its no-replace flag gives the refusal of a taken name that linkat has by itself.
    EXPECT_EQ(calls, (std::vector<std::string>{directoryObject ? "renameat2 noreplace" : "linkat", "fsync"}));
    // "<name>.<why>-YYYYMMDDTHHMMSSZ"
    const std::string prefix = "state.json." + row.expectedWhy + "-";
    // Must hold before the substr below, which throws when the name is shorter than the prefix.
    ASSERT_TRUE(kept->starts_with(prefix)) << *kept;
    const std::string stamp = kept->substr(prefix.size());
    // Eight date digits, 'T', six time digits and 'Z' make 16, so 'T' is at index 8. The exact
    // length also rules out a numeric suffix, and it must hold before the indexing below.
    ASSERT_EQ(stamp.size(), 16u) << *kept;
    EXPECT_EQ(stamp[8], 'T');
    EXPECT_EQ(stamp.back(), 'Z');
    struct stat aside {};
    ASSERT_EQ(::lstat((directory / *kept).c_str(), &aside), 0);
    // An equal inode number shows that the object was linked or renamed; a copy would have its
    // own.
    EXPECT_EQ(aside.st_ino, before.st_ino) << "the object itself";
    EXPECT_EQ(aside.st_mode, before.st_mode) << "unchanged";
    if (S_ISLNK(before.st_mode)) {
      EXPECT_EQ(readText(scratch / "target"), "valid elsewhere") << "not followed";
    }
    if (directoryObject) {
      // symlink_status does not follow links, so even a dangling link left at the name would count
      // as existing.
      EXPECT_FALSE(fs::exists(fs::symlink_status(name))) << "the name is free for the rebuilt file";
      EXPECT_EQ(readText(directory / *kept / "inside"), "kept");
    } else {
      struct stat atName {};
      ASSERT_EQ(::lstat(name.c_str(), &atName), 0);
      EXPECT_EQ(atName.st_ino, before.st_ino) << "the first name keeps the object until something replaces it";
    }
    // Met again, it is not kept twice (a moved directory is no longer there to be met).
    EXPECT_EQ(row.why.empty() ? keepDamagedFileAside("state.json", folder.get())
                              : keepDamagedFileAside("state.json", folder.get(), row.why, row.directories),
              directoryObject ? std::nullopt : kept);
    // The repeated call must return the first call's name even if the clock has moved on
    // meanwhile; a second link under a newer stamp would raise this count to 2.
    EXPECT_EQ(namesStartingWith(directory, "state.json.").size(), 1u);
  }
}

TEST(SharedKeepAside, ATakenSecondNameGetsASuffixAndIsNeverReplaced) {
  const testsupport::ScopedTempDir root("quillet-keep-aside-taken");
  // Files go through linkat and directories through renameat2, so each route has to show that it
  // leaves a taken name alone.
  for (const bool directoryObject : {false, true}) {
    SCOPED_TRACE(directoryObject ? "directory" : "regular file");
    const fs::path directory = root.path() / (directoryObject ? "directory" : "file");
    fs::create_directories(directory);
    const fs::path name = directory / "doc.json";
    if (directoryObject) {
      fs::create_directory(name);
    } else {
      writeText(name, "{torn");
    }
    // The second names of this second and the next ones are taken, by a file and by an empty directory (which a
    // plain rename of a directory would replace).
    const std::time_t now = std::time(nullptr);
    std::vector<fs::path> taken;
    // Three stamps are taken, from now to now + 2, so the call still meets an occupied name if the
    // clock ticks between reading the time and keeping the object.
    for (std::time_t when = now; when <= now + 2; ++when) {
      taken.push_back(directory / ("doc.json.damaged-" + stampAt(when)));
      if (directoryObject) {
        fs::create_directory(taken.back());
      } else {
        writeText(taken.back(), "someone else's");
      }
    }
    const UniqueFd folder(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(folder.get(), 0);
    const std::optional<std::string> kept =
        keepDamagedFileAside("doc.json", folder.get(), "damaged", DirectoryAtName::moveAside);
    ASSERT_TRUE(kept);
    // A stamp ends in 'Z', so "-2" can only be the suffix added for the taken name.
    EXPECT_TRUE(kept->ends_with("-2")) << *kept;
    for (const fs::path& other : taken) {
      if (directoryObject) {
        EXPECT_TRUE(fs::is_directory(other)) << other;
        EXPECT_TRUE(fs::is_empty(other)) << other;
      } else {
        // The kept file holds "{torn", so a replaced occupant would show in its text.
        EXPECT_EQ(readText(other), "someone else's") << other;
      }
    }
  }
}

TEST(SharedKeepAside, AFailedLinkThrowsAFileErrorAndKeepsNothingAndAnUnsafeNameIsRefused) {
  const testsupport::ScopedTempDir root("quillet-keep-aside-failed");
  writeText(root.path() / "doc.json", "{torn");
  const UniqueFd folder(::open(root.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(folder.get(), 0);
  {
    filecalls::testing::FileSystemCalls failing;
    failing.linkat = &failingLinkat;
    const InstalledCalls installed(failing);
    try {
      // The exception is caught by hand because its code and path are inspected, which
      // EXPECT_THROW would not allow.
      keepDamagedFileAside("doc.json", folder.get(), "damaged");
      ADD_FAILURE() << "a failed link kept something";
    } catch (const ErrorException& error) {
      EXPECT_TRUE(isPosixError(error.error(), EIO));
      // The call was given only a descriptor and a bare name, yet the error must carry the full
      // path.
      EXPECT_EQ(error.error().userInfo.value(kFilePathErrorKey, ""), (root.path() / "doc.json").string());
    }
  }
  EXPECT_TRUE(namesStartingWith(root.path(), "doc.json.").empty());
  // An absent name gives nullopt, as checked further down, so EINVAL here means that the name
  // itself was refused.
  for (const std::string& unsafe : {std::string("../doc.json"), std::string("a:b"), std::string("")}) {
    SCOPED_TRACE(unsafe);
    try {
      keepDamagedFileAside(unsafe, folder.get(), "damaged");
      ADD_FAILURE() << "an unsafe name was used";
    } catch (const ErrorException& error) {
      EXPECT_TRUE(isPosixError(error.error(), EINVAL));
    }
  }
  // The reason becomes part of the second name, where a slash would turn it into a path.
  EXPECT_THROW(keepDamagedFileAside("doc.json", folder.get(), "bad/reason"), ErrorException);
  EXPECT_EQ(keepDamagedFileAside("absent.json", folder.get(), "damaged"), std::nullopt);
  EXPECT_TRUE(namesStartingWith(root.path(), "doc.json.").empty());
}

}  // namespace
}  // namespace quillet::platform
