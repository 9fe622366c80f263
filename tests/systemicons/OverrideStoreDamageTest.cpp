// The override store against damaged copies and hostile lock files: nothing the user saved is deleted or
// replaced unseen, damaged bytes are kept aside, lock files are repaired, and a held lock is waited for only so
// long.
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

struct stat linkStatus(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status;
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

struct DamagedPrimary {
  const char* name;
  std::function<void(const fs::path& primary, const fs::path& elsewhere)> damage;
  StoreError::Kind expected;
  const char* keptPrefix;  // nullptr: nothing can be kept (a directory)
};

const DamagedPrimary kDamagedPrimaries[] = {
    {"truncated",
     [](const fs::path& primary, const fs::path&) { fs::resize_file(primary, fs::file_size(primary) - 1); },
     StoreError::Kind::damagedSnapshot, "manifest-v1.json.damaged-"},
    {"empty", [](const fs::path& primary, const fs::path&) { fs::resize_file(primary, 0); },
     StoreError::Kind::damagedSnapshot, "manifest-v1.json.damaged-"},
    {"FIFO",
     [](const fs::path& primary, const fs::path&) {
       fs::remove(primary);
       ASSERT_EQ(::mkfifo(primary.c_str(), 0644), 0);
     },
     StoreError::Kind::damagedSnapshot, "manifest-v1.json.unreadable-"},
    {"directory",
     [](const fs::path& primary, const fs::path&) {
       fs::remove(primary);
       fs::create_directory(primary);
       writeText(primary / "inside", "kept");
     },
     StoreError::Kind::damagedSnapshot, nullptr},
    {"symbolic link",
     [](const fs::path& primary, const fs::path& elsewhere) {
       // Even a link to a valid document is not followed.
       fs::copy_file(primary, elsewhere);
       fs::remove(primary);
       fs::create_symlink(elsewhere, primary);
     },
     StoreError::Kind::damagedSnapshot, "manifest-v1.json.unreadable-"},
    {"oversized",
     [](const fs::path& primary, const fs::path&) { fs::resize_file(primary, 5 * 1024 * 1024); },
     StoreError::Kind::snapshotTooLarge, "manifest-v1.json.too-large-"},
};

TEST(OverrideStoreDamageTest, TheNextSaveRemovesTheTemporariesAnInterruptedWriteLeftAndNothingElse) {
  CommittedWorld committed;
  Store& store = *committed.world.store;
  const fs::path directory = committed.world.directory();
  std::vector<fs::path> leftovers;
  // Each managed file's write removes the leftovers of that file (a save writes the primary).
  for (const char* uuid : {"0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9", "11111111-2222-4333-8444-555555555555"})
    leftovers.push_back(directory / (std::string(".manifest-v1.json.") + uuid + ".tmp"));
  for (const fs::path& leftover : leftovers) std::ofstream(leftover) << "cut short";
  const fs::path other = directory / ".manifest-v1.json.unfinished.tmp";
  std::ofstream(other) << "someone else's";
  Store::Snapshot snapshot = store.loadSnapshot().first;
  snapshot.revision += 1;
  store.withManifestLock([&] { store.saveSnapshot(snapshot); });
  for (const fs::path& leftover : leftovers) EXPECT_FALSE(fs::exists(fs::symlink_status(leftover))) << leftover;
  EXPECT_TRUE(fs::exists(other));
  EXPECT_EQ(store.loadSnapshot().second, Source::primary);
}

TEST(OverrideStoreDamageTest, ADamagedPrimaryWithNoOtherCopyIsKeptAsideAndNothingIsDeletedOrReplaced) {
  for (const DamagedPrimary& c : kDamagedPrimaries) {
    SCOPED_TRACE(c.name);
    CommittedWorld committed;
    ASSERT_FALSE(committed.asset.empty());
    committed.dropOtherCopies();
    const fs::path elsewhere = committed.world.base() / "elsewhere.json";
    c.damage(committed.primary(), elsewhere);
    const struct stat damaged = linkStatus(committed.primary());
    std::string damagedBytes;
    if (S_ISREG(damaged.st_mode)) damagedBytes = readText(committed.primary());

    std::string message;
    try {
      committed.world.store->loadSnapshot();
      ADD_FAILURE() << "the load succeeded";
    } catch (const StoreError& error) {
      EXPECT_EQ(error.kind(), c.expected);
      message = error.what();
    }
    EXPECT_FALSE(message.empty());
    // A second operation fails the same way and keeps nothing twice.
    EXPECT_EQ(storeErrorKind([&] { committed.world.store->removeOverride(kEditor); }), c.expected);

    // The saved icon is still there; the damaged object is still at its name, untouched.
    EXPECT_EQ(managedAssets(committed.world.directory()), std::vector<std::string>{committed.asset});
    const struct stat after = linkStatus(committed.primary());
    EXPECT_EQ(after.st_ino, damaged.st_ino);
    EXPECT_EQ(after.st_mode & S_IFMT, damaged.st_mode & S_IFMT);
    if (S_ISREG(damaged.st_mode)) {
      EXPECT_EQ(readText(committed.primary()), damagedBytes);
    }
    EXPECT_FALSE(fs::exists(committed.backup()));
    EXPECT_FALSE(committed.world.defaults->data("systemIconOverrideSnapshotV1"));

    if (!c.keptPrefix) {
      EXPECT_TRUE(namesStartingWith(committed.world.directory(), "manifest-v1.json.").empty());
      EXPECT_NE(message.find("folder"), std::string::npos) << message;
      EXPECT_TRUE(fs::exists(committed.primary() / "inside"));
      continue;
    }
    const auto kept = namesStartingWith(committed.world.directory(), c.keptPrefix);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(namesStartingWith(committed.world.directory(), "manifest-v1.json.").size(), 1u);
    // "<name>.<why>-YYYYMMDDTHHMMSSZ"
    const std::string stamp = kept.front().substr(std::string(c.keptPrefix).size());
    EXPECT_EQ(stamp.size(), 16u) << kept.front();
    EXPECT_EQ(stamp.back(), 'Z');
    if (c.expected == StoreError::Kind::damagedSnapshot) {
      EXPECT_NE(message.find(kept.front()), std::string::npos) << message;
    }
    const fs::path keptPath = committed.world.directory() / kept.front();
    const struct stat keptStatus = linkStatus(keptPath);
    EXPECT_EQ(keptStatus.st_mode & S_IFMT, damaged.st_mode & S_IFMT);
    // The same object, nothing of it changed: a mode set on the second name would be the first name's too.
    EXPECT_EQ(keptStatus.st_ino, damaged.st_ino);
    EXPECT_EQ(keptStatus.st_mode, damaged.st_mode);
    if (S_ISREG(damaged.st_mode)) {
      EXPECT_EQ(readText(keptPath), damagedBytes);
    } else if (S_ISLNK(damaged.st_mode)) {
      EXPECT_EQ(fs::read_symlink(keptPath), elsewhere);
      EXPECT_EQ(readText(elsewhere), readText(committed.backup().parent_path() / kept.front()));
    }
  }
}

TEST(OverrideStoreDamageTest, ALoadThatFallsBackFromADamagedPrimaryDeletesNoAsset) {
  CommittedWorld committed;
  ASSERT_FALSE(committed.asset.empty());
  // An older copy that does not know the committed icon stands in.
  SystemIconOverrideSnapshot older;
  older.schemaVersion = 4;
  older.revision = 1;
  writeText(committed.backup(), Store::encodeSnapshot(older));
  committed.world.defaults->remove("systemIconOverrideSnapshotV1");
  const std::string full = readText(committed.primary());
  fs::resize_file(committed.primary(), fs::file_size(committed.primary()) / 2);
  const std::string half = readText(committed.primary());

  auto [snapshot, source] = committed.world.store->loadSnapshot();
  EXPECT_EQ(source, Source::backup);
  EXPECT_TRUE(snapshot.records.empty());
  EXPECT_EQ(managedAssets(committed.world.directory()), std::vector<std::string>{committed.asset});
  const auto kept = namesStartingWith(committed.world.directory(), "manifest-v1.json.damaged-");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(readText(committed.world.directory() / kept.front()), half);
  // The primary was repaired from the backup only after its bytes were kept.
  EXPECT_EQ(readText(committed.primary()), Store::encodeSnapshot(older));
}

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

struct HostileLock {
  const char* name;
  // Puts the hostile object at the lock's name; returns a path whose contents must stay untouched, if any.
  std::function<void(const fs::path& lock, const fs::path& elsewhere)> plant;
};

const HostileLock kHostileLocks[] = {
    {"FIFO", [](const fs::path& lock, const fs::path&) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
    {"symbolic link",
     [](const fs::path& lock, const fs::path& elsewhere) {
       writeText(elsewhere, "not a lock");
       fs::create_symlink(elsewhere, lock);
     }},
    {"hard link",
     [](const fs::path& lock, const fs::path&) {
       writeText(lock.parent_path() / "other-file", "");
       fs::create_hard_link(lock.parent_path() / "other-file", lock);
     }},
    {"directory", [](const fs::path& lock, const fs::path&) { fs::create_directory(lock); }},
    {"other owner",
     [](const fs::path& lock, const fs::path&) {
       writeText(lock, "");
       if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
       ASSERT_EQ(::chown(lock.c_str(), 4242, 4242), 0);
     }},
};

TEST(OverrideStoreDamageTest, AHostileLockFileIsMovedAsideAndMadeAnew) {
  for (const HostileLock& c : kHostileLocks) {
    SCOPED_TRACE(c.name);
    OverrideStoreWorld world;
    world.store->loadSnapshot();
    const fs::path lock = world.directory() / "manifest-v1.lock";
    fs::remove(lock);
    const fs::path elsewhere = world.base() / "elsewhere";
    c.plant(lock, elsewhere);
    if (::testing::Test::IsSkipped()) return;
    const struct stat planted = linkStatus(lock);

    EXPECT_NO_THROW(world.store->loadSnapshot());
    const struct stat made = linkStatus(lock);
    EXPECT_TRUE(S_ISREG(made.st_mode));
    EXPECT_EQ(made.st_nlink, 1u);
    EXPECT_EQ(made.st_uid, ::geteuid());
    EXPECT_EQ(made.st_mode & 07777, 0600u);
    const auto aside = namesStartingWith(world.directory(), "manifest-v1.lock.unsafe-");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(linkStatus(world.directory() / aside.front()).st_ino, planted.st_ino);
    if (fs::exists(elsewhere)) {
      EXPECT_EQ(readText(elsewhere), "not a lock");
    }
    // The new lock works across processes and is not repaired again.
    const std::string probe = "flock -n " + shellQuote(lock.string()) + " true && echo free || echo held";
    world.store->withManifestLock([&] { EXPECT_EQ(commandOutput(probe), "held"); });
    world.store->loadSnapshot();
    EXPECT_EQ(namesStartingWith(world.directory(), "manifest-v1.lock.unsafe-").size(), 1u);
  }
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
