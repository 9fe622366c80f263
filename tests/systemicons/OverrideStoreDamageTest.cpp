// The override store around objects that hold no copy and a lock held by another process: a directory at the name
// of one copy does not block saves through the other, and the store's lock in the table of lock cases
// (support/LockCases.h): hostile lock files, a lock held past the bound. (Damaged copies and leftover temporaries
// are driven by the one table over every store, StoreDamageTableTest.)
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include <fstream>

#include "systemicons/helperclient/ApplicationIdentity.h"
#include "support/LockCases.h"
#include "support/TempDir.h"
#include "systemicons/OverrideStoreSupport.h"

namespace quillet::systemicons {
namespace {

using namespace testing;
using Store = SystemIconOverrideStore;
using StoreError = SystemIconOverrideStoreError;
using Source = SystemIconOverrideStore::Source;

const std::string kEditor = "com.example.Editor";

// The names in the directory that start with the prefix.
std::vector<std::string> namesStartingWith(const fs::path& directory, const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> managedAssets(const fs::path& directory) {
  std::vector<std::string> names;
  for (const std::string& name : namesStartingWith(directory, "system-icon-"))
    if (name.ends_with(".png")) names.push_back(name);
  return names;
}

// A world with one committed application icon: its asset, the primary, the backup and the defaults mirror.
struct CommittedWorld {
  OverrideStoreWorld world;
  std::string asset;

  CommittedWorld() {
    const std::string tgi =
        SystemIconService::targetGenerationIdentifier(world.editor.string(), kEditor, world.home(), world.paths());
    const auto token = world.store->stagePendingOverride(pngBytes(16, 16), kEditor, world.editor.string(), tgi);
    EXPECT_TRUE(world.store->commitOverride(kEditor, token));
    const auto assets = managedAssets(world.directory());
    EXPECT_EQ(assets.size(), 1u);
    if (!assets.empty()) asset = assets.front();
  }
  fs::path primary() const { return world.directory() / "manifest-v1.json"; }
  fs::path backup() const { return world.directory() / "manifest-v1.backup.json"; }
  // No other copy: the backup and the mirror are gone.
  void dropOtherCopies() {
    fs::remove(backup());
    world.defaults->remove("systemIconOverrideSnapshotV1");
  }
};

// A directory at either copy's name never held a copy: it is moved aside whole, once, and the store goes on
// from the other copy, writing both names anew.
TEST(OverrideStoreDamageTest, ADirectoryAtThePrimarysNameIsMovedAsideAndSavesGoOnFromTheBackup) {
  CommittedWorld committed;
  ASSERT_FALSE(committed.asset.empty());
  fs::remove(committed.primary());
  fs::create_directory(committed.primary());
  writeText(committed.primary() / "inside", "kept");

  auto [loaded, source] = committed.world.store->loadSnapshot();
  EXPECT_EQ(loaded.records.count(kEditor), 1u);
  const std::uint64_t revision = loaded.revision;

  committed.world.store->removeOverride(kEditor);
  EXPECT_TRUE(Store::decodeSnapshot(readBytes(committed.primary()))) << "the primary is written anew";
  const std::vector<std::string> moved = namesStartingWith(committed.world.directory(), "manifest-v1.json.");
  ASSERT_EQ(moved.size(), 1u) << "moved aside once";
  EXPECT_EQ(readText(committed.world.directory() / moved.front() / "inside"), "kept");
  const auto reloaded = committed.world.store->loadSnapshot().first;
  EXPECT_TRUE(reloaded.records.empty());
  EXPECT_GT(reloaded.revision, revision);
}

TEST(OverrideStoreDamageTest, ADirectoryAtTheBackupsNameIsMovedAsideAndSavesGoOnThroughThePrimary) {
  CommittedWorld committed;
  ASSERT_FALSE(committed.asset.empty());
  fs::remove(committed.backup());
  fs::create_directory(committed.backup());
  writeText(committed.backup() / "inside", "kept");

  auto [loaded, source] = committed.world.store->loadSnapshot();
  EXPECT_EQ(source, Source::primary);
  ASSERT_EQ(loaded.records.count(kEditor), 1u);
  committed.world.store->removeOverride(kEditor);
  const auto primary = Store::decodeSnapshot(readBytes(committed.primary()));
  ASSERT_TRUE(primary);
  EXPECT_GT(primary->revision, loaded.revision);
  EXPECT_TRUE(primary->records.empty());
  EXPECT_TRUE(committed.world.store->loadSnapshot().first.records.empty());
  // The next stage and commit go through as well; the directory was moved aside once, whole.
  const std::string tgi = SystemIconService::targetGenerationIdentifier(committed.world.editor.string(), kEditor,
                                                                        committed.world.home(), committed.world.paths());
  const auto token =
      committed.world.store->stagePendingOverride(pngBytes(16, 16), kEditor, committed.world.editor.string(), tgi);
  EXPECT_TRUE(committed.world.store->commitOverride(kEditor, token));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(committed.backup())));
  const std::vector<std::string> moved = namesStartingWith(committed.world.directory(), "manifest-v1.backup.json.");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(readText(committed.world.directory() / moved.front() / "inside"), "kept");
}

// The store's lock in the table of lock cases every store with a lock runs (the store in a folder of its own, with
// the defaults, home and places of a world): a lock held past the bound refuses the load with the retryable
// lockBusy error naming the lock; released, the same call goes through.
testsupport::LockedStore lockedOverrideStore() {
  testsupport::LockedStore store;
  store.label = "system-icon overrides";
  store.lockName = kOverrideLockFilename;
  store.open = [](const fs::path& world) {
    const fs::path directory = world / "store";
    fs::create_directories(directory);
    fs::permissions(directory, fs::perms::owner_all);
    return directory;
  };
  store.operations = {{"loadSnapshot", [](const fs::path& directory, std::chrono::milliseconds bound) {
                         const OverrideStoreWorld world;
                         Store::Configuration configuration{directory,    std::nullopt,  world.defaults, nullptr,
                                                            world.home(), world.paths(), bound};
                         Store(std::move(configuration)).loadSnapshot();
                       }}};
  store.refused = [](const std::exception& refusal, const fs::path& lock) {
    const auto* busy = dynamic_cast<const StoreError*>(&refusal);
    ASSERT_NE(busy, nullptr) << "not the store's error: " << refusal.what();
    EXPECT_EQ(busy->kind(), StoreError::Kind::lockBusy);
    EXPECT_NE(std::string(refusal.what()).find(lock.string()), std::string::npos) << refusal.what();
  };
  store.bound = std::chrono::milliseconds(300);
  return store;
}

TEST(OverrideStoreDamageTest, AHostileLockFileIsMovedAsideAndMadeAnew) {
  const testsupport::ScopedTempDir root("quillet-override-lock");
  testsupport::checkHostileLockFiles(lockedOverrideStore(), root.path());
}

TEST(OverrideStoreDamageTest, AHeldLockIsNeverMovedWhateverStandsAtItsName) {
  const testsupport::ScopedTempDir root("quillet-override-held-lock");
  testsupport::checkHeldLockEntriesAreNeverMoved(lockedOverrideStore(), root.path());
}

TEST(OverrideStoreDamageTest, ALockHeldPastTheBoundGivesTheRetryableErrorNamingTheLock) {
  if (commandOutput("command -v flock").empty()) GTEST_SKIP() << "flock(1) is not installed";
  const testsupport::ScopedTempDir root("quillet-override-lock");
  testsupport::checkLockHeldPastTheBound(lockedOverrideStore(), root.path());
}

}  // namespace
}  // namespace quillet::systemicons
