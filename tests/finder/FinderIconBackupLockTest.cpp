/*
 * Checks the lock that guards the icon state folder, using real files. The first test probes the
 * lock file from another process while an operation runs, after it returns and after it throws.
 * The second plants a link at the lock's name before locking. The third moves the folder away
 * while the lock is held, to show that the holding thread keeps using the folder it opened while
 * other threads, and calls after the release, open the store's path again.
 */
#include "finder/FinderIconBackupLock.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "FinderTestSupport.h"
#include "platform/Crypto.h"
#include "platform/Error.h"

namespace quillet::finder {
namespace {

namespace fs = std::filesystem;

TEST(FinderIconBackupLockTest, ExcludesAnotherProcessUsingTheSameLockFile) {
  if (!testing::toolAvailable("flock")) GTEST_SKIP() << "flock(1) is not installed; the peer check is unavailable.";
  const fs::path root = fs::temp_directory_path() / ("quillet-lock-" + platform::makeUUIDString());
  const FinderIconBackupStore store(root / "FinderIconBackups");
  const std::string lockFile = (store.directoryURL / FinderIconBackupStore::kLockFilename).string();
  // With -n the tool fails at once instead of waiting, so a held lock shows as a failed command
  // and the test cannot hang on its own lock.
  const std::string probe = "flock -n " + testing::shellQuote(lockFile) + " true";

  bool ran = false;
  withFinderIconBackupLock(store, [&] {
    // Without this flag the check inside the operation could be skipped unnoticed if the operation
    // were not run.
    ran = true;
    EXPECT_FALSE(testing::runCommand(probe).has_value()) << "a peer must not get the lock while it is held";
  });
  EXPECT_TRUE(ran);
  EXPECT_TRUE(testing::runCommand(probe).has_value()) << "released after the operation";

  // The exception has to reach the caller with its type unchanged, and the lock must still be
  // released on the way out.
  EXPECT_THROW(withFinderIconBackupLock(store, [] { throw std::runtime_error("operation failed"); }), std::runtime_error);
  EXPECT_TRUE(testing::runCommand(probe).has_value()) << "released after a throwing operation";

  struct stat st {};
  ASSERT_EQ(::stat(store.directoryURL.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(lockFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  fs::remove_all(root);
}

TEST(FinderIconBackupLockTest, ALinkAtTheLockNameIsMovedAsideUnfollowedAndTheLockMadeAnew) {
  const fs::path root = fs::temp_directory_path() / ("quillet-lock-" + platform::makeUUIDString());
  const FinderIconBackupStore store(root / "FinderIconBackups");
  fs::create_directories(store.directoryURL);
  const fs::path lockFile = store.directoryURL / FinderIconBackupStore::kLockFilename;
  // The target does not exist, so opening the lock through the link with creation would make it;
  // its absence afterwards is the proof that the link was not followed.
  fs::create_symlink(root / "elsewhere", lockFile);
  bool ran = false;
  withFinderIconBackupLock(store, [&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_FALSE(fs::exists(root / "elsewhere")) << "the link was not followed";
  struct stat made {};
  // lstat looks at the entry itself, so a link left in place would not pass as a regular file.
  ASSERT_EQ(::lstat(lockFile.c_str(), &made), 0);
  EXPECT_TRUE(S_ISREG(made.st_mode));
  int movedAside = 0;
  for (const auto& entry : fs::directory_iterator(store.directoryURL)) {
    if (entry.path().filename().string().starts_with(std::string(FinderIconBackupStore::kLockFilename) + ".unsafe-")) {
      ++movedAside;
      EXPECT_TRUE(fs::is_symlink(entry.symlink_status()));
    }
  }
  EXPECT_EQ(movedAside, 1);
  fs::remove_all(root);
}


TEST(FinderIconBackupLockTest, StateFilesGoThroughTheFolderTheLockOpenedOnlyWhileItIsHeldByThisThread) {
  const fs::path root = fs::temp_directory_path() / ("quillet-lock-" + platform::makeUUIDString());
  struct Cleanup {
    fs::path root;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(root, ignored);
    }
  } cleanup{root};  // also when a failure ends the test early
  const FinderIconBackupStore store(root / "FinderIconBackups");
  const std::string path = "/Users/a/item";
  const std::string name = FinderIconBackupStore::stateFilename(path);
  FinderIconRestoreReceipt receipt;
  receipt.targetPath = path;
  receipt.identity = {1, 2, 3, 4, kFileTypeRegular};
  receipt.restoredHadCustomIcon = false;

  const fs::path moved = root / "moved";
  withFinderIconBackupLock(store, [&] {
    // The folder the lock opened moves away; the reads and writes of the holder stay with it.
    fs::rename(store.directoryURL, moved);
    store.writeState(FinderIconLoadedState{receipt}, name);
    const std::optional<FinderIconLoadedState> held = store.readState(name, path);
    ASSERT_TRUE(held.has_value());
    EXPECT_FALSE(held->isBackup());
    // Another thread holds no lock: it opens the folder at the store's path (made anew, empty).
    std::optional<FinderIconLoadedState> elsewhere = FinderIconLoadedState{receipt};
    std::thread([&] { elsewhere = store.readState(name, path); }).join();
    EXPECT_FALSE(elsewhere.has_value());
  });
  // The write made under the lock landed in the moved folder, and nothing appeared at the store's
  // path, although the other thread's read went there.
  EXPECT_TRUE(fs::exists(moved / name));
  EXPECT_FALSE(fs::exists(store.directoryURL / name));
  // Once the lock is released the store's path is opened again.
  EXPECT_FALSE(store.readState(name, path).has_value());
  store.writeState(FinderIconLoadedState{receipt}, name);
  EXPECT_TRUE(fs::exists(store.directoryURL / name));
}

}  // namespace
}  // namespace quillet::finder
