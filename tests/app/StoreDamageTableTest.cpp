// One table over the stores that keep a primary and a backup document: a damaged primary, with and without a
// valid backup, in every form a user or a hostile process can leave (over the limit, truncated, garbage, a FIFO,
// a directory, a symbolic link, an unknown schema). Whatever the store does, nothing is destroyed: the damaged
// object stays at its name or is kept under a second name, exactly once however often it is met, and an
// operation that cannot use it either serves the backup or fails with a message that says why.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "support/TempDir.h"
#include "categories/CategoryModel.h"
#include "categories/OverridePersistence.h"
#include "finder/FinderIconBackupLock.h"
#include "finder/FinderIconBackupStore.h"
#include "library/DurableFiles.h"
#include "legacy/RecoveryStore.h"
#include "library/LibraryPersistence.h"
#include "platform/Crypto.h"
#include "platform/UserDefaults.h"
#include "restoreall/IconRestoreAllPlan.h"
#include "restoreall/IconRestoreAllPlanStore.h"
#include "rules/AppearancePersistence.h"
#include "rules/RuleModel.h"
#include "systemicons/ReapplyMarkers.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeText(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string replacedOnce(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// One store as the table drives it.
struct StoreUnderTest {
  std::string label;
  std::string primaryName;
  std::string backupName;
  std::int64_t limit = 0;
  // The bytes of a valid document at the revision, and the same document at a schema this version does not know.
  std::function<std::string(std::uint64_t)> valid;
  std::function<std::string(std::uint64_t)> newerSchema;
  // Loads on the directory: the revision served, or it throws.
  std::function<std::uint64_t(const fs::path&)> load;
};

library::IconLibrarySnapshot librarySnapshot(std::uint64_t revision) {
  library::IconLibrarySnapshot snapshot;
  snapshot.revision = revision;
  snapshot.recentStringIDs = {"r" + std::to_string(revision)};
  return snapshot;
}

categories::OverrideMap categoryOverrides() {
  categories::Override value;
  value.contentType = "com.example.text";
  value.pngFilename = "com.example.text-0123456789abcdef01234567.png";
  value.helperIdentifier = categories::helperIdentifier(value.contentType);
  value.appliedAt = 1.0;
  value.osBuild = "Version 1 (Build A)";
  value.state = categories::Override::State::active;
  return {{value.contentType, value}};
}

restoreall::IconRestoreAllPlan restorePlan(std::uint64_t revision) {
  restoreall::IconRestoreAllPlan plan;
  plan.revision = revision;
  plan.operationID = *rules::UUID::parse("0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9");
  plan.createdAt = rules::Date{1765900000123.5};
  plan.directTargets = {{rules::RuleTargetIdentity::fileSystem(3, 44, 1700000000, 5, 0100000),
                         "/Users/kim/Documents/Report.pdf", restoreall::IconRestoreAllDirectTarget::Source::finderBackup}};
  return plan;
}

std::vector<StoreUnderTest> everyStore() {
  std::vector<StoreUnderTest> stores;
  {
    StoreUnderTest store;
    store.label = "icon library";
    store.primaryName = "library-v1.json";
    store.backupName = "library-v1.backup.json";
    store.limit = library::kMaximumSnapshotBytes;
    store.valid = [](std::uint64_t revision) {
      return platform::stringFromBytes(library::encodeSnapshot(librarySnapshot(revision)));
    };
    store.newerSchema = [valid = store.valid](std::uint64_t revision) {
      return replacedOnce(valid(revision), "\"schemaVersion\":5", "\"schemaVersion\":6");
    };
    store.load = [](const fs::path& directory) {
      platform::UserDefaults defaults("orvex.Quillet", directory.parent_path() / "Preferences");
      library::IconLibraryPersistence::Configuration configuration;
      configuration.directoryURL = directory;
      return library::IconLibraryPersistence::Store(configuration, defaults).load().snapshot.revision;
    };
    stores.push_back(std::move(store));
  }
  {
    StoreUnderTest store;
    store.label = "category overrides";
    store.primaryName = categories::kPrimaryFilename;
    store.backupName = categories::kBackupFilename;
    store.limit = categories::kMaximumSnapshotBytes;
    store.valid = [](std::uint64_t revision) {
      return platform::stringFromBytes(categories::OverridePersistence::encodeSnapshot(revision, categoryOverrides()));
    };
    store.newerSchema = [valid = store.valid](std::uint64_t revision) {
      return replacedOnce(valid(revision), "\"schemaVersion\":1", "\"schemaVersion\":2");
    };
    store.load = [](const fs::path& directory) {
      categories::OverridePersistence persistence(directory, nullptr, categories::kOverridesDefaultsKey,
                                                  finder::FinderIconBackupStore::defaultStateWriter, "orvex.Quillet");
      return persistence.load().revision;
    };
    stores.push_back(std::move(store));
  }
  {
    StoreUnderTest store;
    store.label = "Restore All plan";
    store.primaryName = restoreall::IconRestoreAllPlanStore::primaryFilename;
    store.backupName = restoreall::IconRestoreAllPlanStore::backupFilename;
    store.limit = restoreall::IconRestoreAllPlanStore::maximumPlanBytes;
    store.valid = [](std::uint64_t revision) { return restoreall::encodePlan(restorePlan(revision)); };
    store.newerSchema = [valid = store.valid](std::uint64_t revision) {
      return replacedOnce(valid(revision), "\"schemaVersion\":1", "\"schemaVersion\":2");
    };
    store.load = [](const fs::path& directory) -> std::uint64_t {
      const std::optional<restoreall::IconRestoreAllPlan> plan = restoreall::IconRestoreAllPlanStore(directory).loadPlan();
      if (!plan) throw std::runtime_error("no plan");
      return plan->revision;
    };
    stores.push_back(std::move(store));
  }
  return stores;
}

// The names beside the primary that hold a second name of it.
std::vector<std::string> keptNames(const fs::path& directory, const std::string& primaryName) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(primaryName + ".")) names.push_back(name);
  }
  return names;
}

TEST(StoreDamageTable, ADamagedPrimaryIsNeverDestroyedAndKeptAsideExactlyOnceWithOrWithoutABackup) {
  const testsupport::ScopedTempDir root("quillet-store-damage");
  struct Damage {
    const char* label;
    std::function<void(const StoreUnderTest&, const fs::path& primary, const fs::path& scratch)> make;
  };
  const std::vector<Damage> damages = {
      {"oversized",
       [](const StoreUnderTest& store, const fs::path& primary, const fs::path&) {
         writeText(primary, store.valid(9));
         ASSERT_EQ(::truncate(primary.c_str(), store.limit + 1), 0);  // sparse: past the limit without the bytes
       }},
      {"truncated",
       [](const StoreUnderTest& store, const fs::path& primary, const fs::path&) {
         const std::string whole = store.valid(9);
         writeText(primary, whole.substr(0, whole.size() / 2));
       }},
      {"garbage", [](const StoreUnderTest&, const fs::path& primary, const fs::path&) { writeText(primary, "\x01\xff garbage"); }},
      {"FIFO", [](const StoreUnderTest&, const fs::path& primary, const fs::path&) { ASSERT_EQ(::mkfifo(primary.c_str(), 0600), 0); }},
      {"directory", [](const StoreUnderTest&, const fs::path& primary, const fs::path&) { fs::create_directory(primary); }},
      {"symbolic link",
       [](const StoreUnderTest& store, const fs::path& primary, const fs::path& scratch) {
         writeText(scratch / "elsewhere.json", store.valid(9));
         fs::create_symlink(scratch / "elsewhere.json", primary);
       }},
      {"unknown schema",
       [](const StoreUnderTest& store, const fs::path& primary, const fs::path&) { writeText(primary, store.newerSchema(9)); }},
  };
  int round = 0;
  for (const StoreUnderTest& store : everyStore()) {
    for (const Damage& damage : damages) {
      for (const bool withBackup : {true, false}) {
        SCOPED_TRACE(store.label + ", " + damage.label + (withBackup ? ", valid backup" : ", no backup"));
        const fs::path world = root.path() / std::to_string(++round);
        const fs::path directory = world / "store";
        fs::create_directories(directory);
        fs::permissions(directory, fs::perms::owner_all);
        const fs::path primary = directory / store.primaryName;
        if (withBackup) writeText(directory / store.backupName, store.valid(3));
        damage.make(store, primary, world);
        struct stat damaged {};
        ASSERT_EQ(::lstat(primary.c_str(), &damaged), 0);
        const std::string linkTarget = S_ISLNK(damaged.st_mode) ? readText(world / "elsewhere.json") : "";

        // Met twice: served from the backup, or refused with a message.
        for (int attempt = 0; attempt < 2; ++attempt) {
          try {
            const std::uint64_t revision = store.load(directory);
            EXPECT_TRUE(withBackup) << "a load without a usable document served revision " << revision;
            EXPECT_EQ(revision, 3u);
          } catch (const std::exception& error) {
            EXPECT_FALSE(std::string(error.what()).empty());
          }
        }

        // Nothing destroyed: the object is at its name or under one second name.
        const std::vector<std::string> kept = keptNames(directory, store.primaryName);
        struct stat atName {};
        const bool stillThere = ::lstat(primary.c_str(), &atName) == 0 && atName.st_ino == damaged.st_ino;
        if (S_ISDIR(damaged.st_mode)) {
          EXPECT_TRUE(stillThere) << "a directory has no second name; it is left where it is";
          EXPECT_TRUE(kept.empty());
        } else {
          ASSERT_EQ(kept.size(), 1u) << "kept aside exactly once";
          struct stat second {};
          ASSERT_EQ(::lstat((directory / kept.front()).c_str(), &second), 0);
          EXPECT_EQ(second.st_ino, damaged.st_ino) << kept.front();
          EXPECT_EQ(second.st_mode, damaged.st_mode) << "the kept object is unchanged";
          if (!stillThere && withBackup) {
            EXPECT_EQ(readText(primary), store.valid(3)) << "repaired from the backup";
          }
        }
        if (S_ISLNK(damaged.st_mode)) {
          EXPECT_EQ(readText(world / "elsewhere.json"), linkTarget) << "not followed";
        }
        if (withBackup) {
          EXPECT_EQ(readText(directory / store.backupName), store.valid(3)) << "the backup is kept";
        }
      }
    }
  }
}


// One table over the stores whose writes go through a temporary sibling: what a write cut short by a kill left
// ("." + name + "." + UUID + ".tmp") is removed by the next successful write of the same store, and nothing else.
TEST(StoreDamageTable, TheNextSuccessfulWriteRemovesTheTemporariesAnInterruptedWriteLeft) {
  const testsupport::ScopedTempDir root("quillet-store-leftovers");
  struct Writer {
    const char* label;
    std::vector<std::string> names;
    std::function<void(const fs::path& directory)> write;
  };
  const std::string marked = "com.example.Editor";
  const std::vector<Writer> writers = {
      {"category overrides",
       {categories::kPrimaryFilename, categories::kBackupFilename},
       [](const fs::path& directory) {
         categories::OverridePersistence persistence(directory, nullptr, categories::kOverridesDefaultsKey,
                                                     finder::FinderIconBackupStore::defaultStateWriter, "orvex.Quillet");
         persistence.save(categoryOverrides(), persistence.load().revision);
       }},
      {"Restore All plan",
       {restoreall::IconRestoreAllPlanStore::primaryFilename, restoreall::IconRestoreAllPlanStore::backupFilename},
       [](const fs::path& directory) { restoreall::IconRestoreAllPlanStore(directory).savePlan(restorePlan(1), 0); }},
      {"appearance",
       {rules::AppearancePersistence::primaryFilename, rules::AppearancePersistence::backupFilename},
       [](const fs::path& directory) {
         rules::AppearancePersistence persistence(directory);
         persistence.save(rules::AppearanceSnapshot::empty(), persistence.load().revision);
       }},
      {"reapply marker",
       {systemicons::SystemIconReapplyMarkerStore::markerFilename(marked)},
       [&marked](const fs::path& directory) {
         systemicons::SystemIconReapplyMarkerStore(directory, nullptr, "marker.", 4096).writeMarker(marked, "15.0", 1);
       }},
      {"legacy clean-up manifest",
       {legacy::LegacyFinderItemCleanupRecoveryStore::manifestFilename},
       [](const fs::path& directory) {
         legacy::Manifest manifest;
         manifest.transactionID = platform::makeUUIDString();
         legacy::LegacyFinderItemCleanupRecoveryStore(directory.parent_path(), static_cast<std::uint32_t>(::geteuid()))
             .persistManifest(manifest, directory);
       }},
  };
  for (const Writer& writer : writers) {
    SCOPED_TRACE(writer.label);
    const fs::path directory = root.path() / writer.label;
    fs::create_directories(directory);
    fs::permissions(directory, fs::perms::owner_all);
    std::vector<fs::path> leftovers;
    for (const std::string& name : writer.names) {
      for (const char* uuid : {"0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9", "11111111-2222-4333-8444-555555555555"}) {
        leftovers.push_back(directory / ("." + name + "." + uuid + ".tmp"));
        writeText(leftovers.back(), "cut short");
      }
    }
    // Names that are no temporary of the store's files are not touched.
    const std::vector<fs::path> others = {directory / ".unrelated.json.0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9.tmp",
                                          directory / ("." + writer.names.front() + ".not-a-uuid.tmp")};
    for (const fs::path& other : others) writeText(other, "someone else's");
    writer.write(directory);
    for (const fs::path& leftover : leftovers) EXPECT_FALSE(fs::exists(fs::symlink_status(leftover))) << leftover;
    for (const fs::path& other : others) EXPECT_EQ(readText(other), "someone else's") << other;
    EXPECT_TRUE(fs::is_regular_file(directory / writer.names.front())) << "the write itself landed";
  }
}


// One table over the stores that take the shared bounded, repairing lock: a link or a directory at the lock name is
// moved aside unfollowed and the lock file made anew; a lock another holder keeps past the bound gives the
// retryable error naming the lock file.
TEST(StoreDamageTable, HostileLockFilesAreRepairedAndALockHeldPastTheBoundGivesTheRetryableError) {
  const testsupport::ScopedTempDir root("quillet-store-locks");
  struct Locked {
    const char* label;
    std::string lockName;
    std::function<void(const fs::path& directory, std::chrono::milliseconds bound)> take;
  };
  const std::vector<Locked> stores = {
      {"icon library", "library-v1.lock",
       [](const fs::path& directory, std::chrono::milliseconds bound) {
         platform::UserDefaults defaults("orvex.Quillet", directory.parent_path() / "Preferences");
         library::IconLibraryPersistence::Configuration configuration;
         configuration.directoryURL = directory;
         configuration.lockWaitBound = bound;
         library::IconLibraryPersistence::Store(configuration, defaults).load();
       }},
      {"category overrides", categories::kLockFilename,
       [](const fs::path& directory, std::chrono::milliseconds bound) {
         categories::OverridePersistence persistence(directory, nullptr, categories::kOverridesDefaultsKey,
                                                     finder::FinderIconBackupStore::defaultStateWriter, "orvex.Quillet");
         persistence.lockWaitBound = bound;
         persistence.load();
       }},
      {"Restore All plan", restoreall::IconRestoreAllPlanStore::lockFilename,
       [](const fs::path& directory, std::chrono::milliseconds bound) {
         restoreall::IconRestoreAllPlanStore(directory, bound).loadPlan();
       }},
      {"appearance", rules::AppearancePersistence::lockFilename,
       [](const fs::path& directory, std::chrono::milliseconds bound) {
         rules::AppearancePersistence::Options options;
         options.lockWaitBound = bound;
         rules::AppearancePersistence(directory, options).load();
       }},
      {"Finder icon backups", finder::FinderIconBackupStore::kLockFilename,
       [](const fs::path& directory, std::chrono::milliseconds bound) {
         finder::withFinderIconBackupLock(finder::FinderIconBackupStore(directory), [] {}, bound);
       }},
  };
  const std::chrono::milliseconds bound(200);
  for (const Locked& store : stores) {
    for (const char* form : {"symbolic link", "directory"}) {
      SCOPED_TRACE(std::string(store.label) + ", " + form);
      const fs::path world = root.path() / (std::string(store.label) + "-" + form);
      const fs::path directory = world / "store";
      fs::create_directories(directory);
      fs::permissions(directory, fs::perms::owner_all);
      const fs::path lock = directory / store.lockName;
      if (std::string(form) == "directory") {
        fs::create_directories(lock / "inside");
      } else {
        fs::create_symlink(world / "elsewhere", lock);
      }
      EXPECT_NO_THROW(store.take(directory, bound));
      EXPECT_FALSE(fs::exists(fs::symlink_status(world / "elsewhere"))) << "not followed";
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lock)));
      int movedAside = 0;
      for (const auto& entry : fs::directory_iterator(directory))
        if (entry.path().filename().string().starts_with(store.lockName + ".unsafe-")) ++movedAside;
      EXPECT_EQ(movedAside, 1);
    }
    SCOPED_TRACE(std::string(store.label) + ", held");
    const fs::path directory = root.path() / (std::string(store.label) + "-held") / "store";
    fs::create_directories(directory);
    fs::permissions(directory, fs::perms::owner_all);
    const fs::path lock = directory / store.lockName;
    // Another holder: an open file description of its own, as another process has.
    const int held = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    try {
      store.take(directory, bound);
      ADD_FAILURE() << "the store did not wait for the held lock";
    } catch (const library::LockWaitExpired& error) {
      EXPECT_EQ(error.path(), lock.string());
    } catch (const std::exception& error) {
      ADD_FAILURE() << "not the retryable error: " << error.what();
    }
    ::close(held);
    EXPECT_NO_THROW(store.take(directory, bound)) << "released, it is taken";
  }
}

}  // namespace
}  // namespace quillet
