// The override store around objects that hold no copy and a lock held by another process: a directory at the name
// of one copy does not block saves through the other, and a held lock is waited for only so long. (Damaged copies,
// leftover temporaries and hostile lock files are driven by the one table over every store, StoreDamageTableTest.)
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include <fstream>

#include "systemicons/ApplicationIdentity.h"
#include "systemicons/OverrideStoreSupport.h"
#include "systemicons/SupportShell.h"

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

TEST(OverrideStoreDamageTest, ADirectoryAtThePrimarysNameDoesNotBlockSavesThroughTheBackup) {
  CommittedWorld committed;
  ASSERT_FALSE(committed.asset.empty());
  fs::remove(committed.primary());
  fs::create_directory(committed.primary());

  auto [loaded, source] = committed.world.store->loadSnapshot();
  EXPECT_EQ(loaded.records.count(kEditor), 1u);
  const std::uint64_t revision = loaded.revision;

  committed.world.store->removeOverride(kEditor);
  EXPECT_TRUE(fs::is_directory(committed.primary()));
  const auto fromBackup = Store::decodeSnapshot(readBytes(committed.backup()));
  ASSERT_TRUE(fromBackup);
  EXPECT_GT(fromBackup->revision, revision);
  EXPECT_TRUE(fromBackup->records.empty());
  const auto reloaded = committed.world.store->loadSnapshot().first;
  EXPECT_TRUE(reloaded.records.empty());
  EXPECT_GE(reloaded.revision, fromBackup->revision);
}

TEST(OverrideStoreDamageTest, ADirectoryAtTheBackupsNameDoesNotBlockSavesThroughThePrimary) {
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
  EXPECT_EQ(readText(committed.backup() / "inside"), "kept");
  EXPECT_TRUE(committed.world.store->loadSnapshot().first.records.empty());
  // The next stage and commit go through as well, and the directory is left as it is.
  const std::string tgi = SystemIconService::targetGenerationIdentifier(committed.world.editor.string(), kEditor,
                                                                        committed.world.home(), committed.world.paths());
  const auto token =
      committed.world.store->stagePendingOverride(pngBytes(16, 16), kEditor, committed.world.editor.string(), tgi);
  EXPECT_TRUE(committed.world.store->commitOverride(kEditor, token));
  EXPECT_TRUE(fs::is_directory(committed.backup()));
  EXPECT_TRUE(namesStartingWith(committed.world.directory(), "manifest-v1.backup.json.").empty());
}

// flock(1) holding a file until its standard input closes; started once it reports the lock taken.
class FlockHolder {
 public:
  explicit FlockHolder(const fs::path& lock) {
    int toChild[2], fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(toChild[0], 0);
      ::dup2(fromChild[1], 1);
      ::execlp("flock", "flock", "-x", lock.c_str(), "sh", "-c", "echo held; read line", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    input_ = toChild[1];
    output_ = fromChild[0];
  }
  // Waits for the holder's word that it has the lock.
  bool waitUntilHeld() {
    std::string line;
    char c;
    while (::read(output_, &c, 1) == 1 && c != '\n') line += c;
    return line == "held";
  }
  ~FlockHolder() {
    if (input_ >= 0) ::close(input_);
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (output_ >= 0) ::close(output_);
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
};

TEST(OverrideStoreDamageTest, ALockHeldPastTheBoundGivesTheRetryableErrorNamingTheLock) {
  if (commandOutput("command -v flock").empty()) GTEST_SKIP() << "flock(1) is not installed";
  OverrideStoreWorld world;
  world.store->loadSnapshot();
  const fs::path lock = world.directory() / "manifest-v1.lock";
  SystemIconOverrideStore::Configuration configuration{world.directory(), std::nullopt, world.defaults, nullptr,
                                                       world.home(), world.paths(), std::chrono::milliseconds(300)};
  const SystemIconOverrideStore bounded(std::move(configuration));
  {
    FlockHolder holder(lock);
    ASSERT_TRUE(holder.waitUntilHeld());
    try {
      bounded.loadSnapshot();
      ADD_FAILURE() << "the load did not wait for the lock";
    } catch (const StoreError& error) {
      EXPECT_EQ(error.kind(), StoreError::Kind::lockBusy);
      EXPECT_NE(std::string(error.what()).find(lock.string()), std::string::npos) << error.what();
    }
  }
  // Released: the same call goes through.
  EXPECT_NO_THROW(bounded.loadSnapshot());
}

}  // namespace
}  // namespace quillet::systemicons
