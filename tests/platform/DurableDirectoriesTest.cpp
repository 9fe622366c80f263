// Directories made durably: every directory created is followed by the sync of its parent (through the
// replaceable calls), existing components are left alone, and a failing mkdir or sync is an error, never success.
#include "platform/DurableDirectories.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "platform/FileSystemCalls.h"
#include "support/TempDir.h"

namespace quillet::platform {
namespace {

namespace fs = std::filesystem;

// The calls seen, as "mkdir <path>" and "fsync <path of the descriptor>", relative to the test's folder.
struct DirectoryCalls {
  fs::path root;
  std::vector<std::string> calls;
  int failFsyncAt = -1;  // the index of the fsync that fails with EIO (-1: none)
  // Calls seen so far, which is also the zero-based index of the next fsync.
  int fsyncs = 0;
};
// The replaceable calls are plain function pointers and cannot carry state, so the hooks reach the
// current log through this pointer. It is null unless an InstalledDirectoryCalls is alive.
DirectoryCalls* directoryCalls = nullptr;

// The root itself comes out as ".", which is why the expected lists contain "fsync .".
std::string relativeToRoot(const fs::path& path) { return fs::relative(path, directoryCalls->root).generic_string(); }

int directoryCallsMkdir(const char* path, unsigned int mode) {
  const int result = filecalls::testing::systemFileSystemCalls().mkdir(path, mode);
  // Only successful calls are logged, so a mkdir that fails on an existing directory leaves no
  // entry. Nothing else runs after a failure, which keeps errno intact for the caller.
  if (result == 0) directoryCalls->calls.push_back("mkdir " + relativeToRoot(path));
  return result;
}

int directoryCallsFsync(int fd) {
  // The link under /proc/self/fd gives the path behind the descriptor. It is logged before the
  // failure is decided, so a failing sync appears in the list too.
  directoryCalls->calls.push_back("fsync " + relativeToRoot(fs::read_symlink("/proc/self/fd/" + std::to_string(fd))));
  // The index is compared before it is incremented: with failFsyncAt = 1 the call with index 0
  // goes through and the next one fails. The default of -1 matches none.
  if (directoryCalls->fsyncs++ == directoryCalls->failFsyncAt) {
    errno = EIO;
    return -1;
  }
  return filecalls::testing::systemFileSystemCalls().fsync(fd);
}

class InstalledDirectoryCalls final {
 public:
  explicit InstalledDirectoryCalls(DirectoryCalls& state) {
    // Set before the hooks are installed, since they dereference it on their first call. The
    // destructor works in the reverse order for the same reason.
    directoryCalls = &state;
    filecalls::testing::FileSystemCalls calls;
    calls.mkdir = &directoryCallsMkdir;
    calls.fsync = &directoryCallsFsync;
    previous_ = filecalls::testing::setFileSystemCalls(calls);
  }
  ~InstalledDirectoryCalls() {
    filecalls::testing::setFileSystemCalls(previous_);
    directoryCalls = nullptr;
  }
  // A copy would restore the previous calls and clear the log pointer while the original still
  // relied on them.
  InstalledDirectoryCalls(const InstalledDirectoryCalls&) = delete;
  InstalledDirectoryCalls& operator=(const InstalledDirectoryCalls&) = delete;

 private:
  filecalls::testing::FileSystemCalls previous_;
};

struct Case {
  const char* name;
  std::vector<std::string> existing;  // directories made before the call, relative to the test's folder
  const char* target;
  // The expected return value: true if this call made the last component, false if it was already
  // there.
  bool createdLast;
  std::vector<std::string> calls;
};

TEST(DurableDirectories, EveryCreatedDirectoryIsFollowedByItsParentsSyncAndNothingElseIsTouched) {
  const std::vector<Case> cases = {
      {"all missing", {}, "a/b/c", true, {"mkdir a", "fsync .", "mkdir a/b", "fsync a", "mkdir a/b/c", "fsync a/b"}},
      {"the first exists", {"a"}, "a/b/c", true, {"mkdir a/b", "fsync a", "mkdir a/b/c", "fsync a/b"}},
      {"only the last missing", {"a/b"}, "a/b/c/", true, {"mkdir a/b/c", "fsync a/b"}},
      {"all exist", {"a/b/c"}, "a/b/c", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testsupport::ScopedTempDir dir("quillet-durable-directories");
    for (const std::string& existing : c.existing) fs::create_directories(dir.path() / existing);
    DirectoryCalls state{dir.path(), {}};
    bool createdLast = false;
    {
      // The hooks stay in place just for the call under test, so the setup and the checks around
      // it are not logged.
      const InstalledDirectoryCalls installed(state);
      createdLast = createDirectoriesDurably(dir.path() / c.target, 0700);
    }
    EXPECT_EQ(createdLast, c.createdLast);
    EXPECT_EQ(state.calls, c.calls);
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / "a/b/c").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mode is checked only where the call created something. In the "all exist" case the
    // directory came from create_directories, which did not ask for 0700.
    if (!c.calls.empty()) {
      EXPECT_EQ(st.st_mode & 0077, 0u) << "a created directory has the mode asked for";
    }
  }
}

TEST(DurableDirectories, AFailingSyncOrMkdirIsAnErrorNamingThePath) {
  const testsupport::ScopedTempDir dir("quillet-durable-directories");
  {
    DirectoryCalls state{dir.path(), {}};
    // Index 0 is the sync of the root after "a" is made, and index 1 is the sync of "a". The error
    // must therefore name "a", the directory that could not be synced, and "a/b/c" must not be
    // made afterwards.
    state.failFsyncAt = 1;  // the sync after "a/b" is made
    const InstalledDirectoryCalls installed(state);
    try {
      createDirectoriesDurably(dir.path() / "a/b/c", 0700);
      ADD_FAILURE() << "a failed sync was reported as success";
    } catch (const ErrorException& error) {
      EXPECT_TRUE(isPosixError(error.error(), EIO)) << error.what();
      EXPECT_EQ(error.error().userInfo.value(kFilePathErrorKey, std::string()), (dir.path() / "a").string());
    }
    EXPECT_EQ(state.calls, (std::vector<std::string>{"mkdir a", "fsync .", "mkdir a/b", "fsync a"}));
  }
  std::ofstream(dir.path() / "file") << "not a directory";
  DirectoryCalls state{dir.path(), {}};
  const InstalledDirectoryCalls installed(state);
  // A regular file stands where a directory is needed. The call must throw, and the empty log
  // shows that nothing was created or synced on the way.
  EXPECT_THROW(createDirectoriesDurably(dir.path() / "file/x", 0700), ErrorException);
  EXPECT_TRUE(state.calls.empty());
}

}  // namespace
}  // namespace quillet::platform
