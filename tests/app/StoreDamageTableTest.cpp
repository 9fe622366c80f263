// One table over the stores that read a durable document of their own, with or without a backup copy (the
// application's stores, the user defaults, the IconServices state, the legacy clean-up manifest): a damaged
// primary, with and without a valid backup, in every form a user or a hostile process can leave (over the limit,
// truncated, garbage, a FIFO, a directory, a symbolic link, an unknown schema where the store has a schema).
// Whatever the store does, nothing is destroyed: the damaged object stays at its name or is kept under a second
// name, exactly once however often it is met, and an operation that cannot use it either serves the backup,
// writes a new document over it once it was kept, or fails with a message that says why.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include "support/LockCases.h"
#include "support/PlantedEntries.h"
#include "support/TempDir.h"
#include "categories/CategoryModel.h"
#include "categories/OverridePersistence.h"
#include "finder/FinderIconBackupLock.h"
#include "finder/FinderIconBackupStore.h"
#include "library/DurableFiles.h"
#include "legacy/RecoveryStore.h"
#include "library/LibraryPersistence.h"
#include "platform/Crypto.h"
#include "platform/Error.h"
#include "platform/Json.h"
#include "platform/Logger.h"
#include "platform/PropertyList.h"
#include "platform/UserDefaults.h"
#include "platform/iconservices/SimulatedIconServicesState.h"
#include "restoreall/IconRestoreAllPlan.h"
#include "restoreall/IconRestoreAllPlanStore.h"
#include "restoreall/PlanRemovalJournal.h"
#include "rules/AppearancePersistence.h"
#include "rulemodel/RuleModel.h"
#include "legacy/MigrationRecords.h"
#include "legacy/RecoveryStore.h"
#include "finder/FinderIconRecords.h"
#include "systemicons/helperclient/ApplicationIdentity.h"
#include "systemicons/OverrideStoreSupport.h"
#include "systemicons/support/ReapplyMarkers.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;

// Read in one piece: the oversized documents are tens of MiB (sparse).
std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::string text(static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
  in.seekg(0);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return text;
}

void writeText(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A character device at the name that reads as empty and takes every write (the numbers of /dev/null), or a FIFO
// where this process may not make devices.
void plantDevice(const fs::path& name) {
  if (::mknod(name.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0) return;
  ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0);
}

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
  std::string backupName;  // empty: the store keeps no second copy
  std::int64_t limit = 0;
  // The bytes of a valid document at the revision, and the same document at a schema this version does not know
  // (none for a store whose documents have no schema).
  std::function<std::string(std::uint64_t)> valid;
  std::function<std::string(std::uint64_t)> newerSchema;
  // Meets the stored document on the directory: the revision served, nothing when the operation served no
  // stored document (it wrote a new one), or it throws.
  std::function<std::optional<std::uint64_t>(const fs::path&)> load;
  // Optional: makes the store's world and returns its directory (default: "<world>/store", mode 0700, empty).
  std::function<fs::path(const fs::path& world)> open;
  // Optional: the store's own checks of a refusal (the damage's label and the name it was kept under, if any).
  std::function<void(const std::exception&, const std::string& damage, const std::optional<std::string>& kept)> refused;
  // Optional: the store's own checks once the damaged primary was met (with or without a valid backup).
  std::function<void(const fs::path& directory, const std::string& damage, bool withBackup)> afterwards;
  // The store writes a new primary over an unusable one (after keeping it aside) instead of refusing.
  bool replacesUnusablePrimary = false;
  // The store names every unusable primary with this one reason (its kept names predate the reasons of the
  // damage); empty: the reason of the damage.
  std::string soleReason;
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

// The system-icon override store in a world of its own with one committed icon: its asset must outlive every
// load; the backup and the user-defaults mirror are the other copies (the mirror is dropped: the table's backup
// is the one other copy).
struct CommittedOverrideWorld {
  systemicons::testing::OverrideStoreWorld world;
  std::string asset;
  systemicons::SystemIconOverrideSnapshot committed;

  CommittedOverrideWorld() {
    const std::string identifier = "com.example.Editor";
    const std::string tgi = systemicons::SystemIconService::targetGenerationIdentifier(world.editor.string(), identifier,
                                                                                     world.home(), world.paths());
    const auto token = world.store->stagePendingOverride(systemicons::testing::pngBytes(16, 16), identifier,
                                                         world.editor.string(), tgi);
    EXPECT_TRUE(world.store->commitOverride(identifier, token));
    for (const auto& entry : fs::directory_iterator(world.directory())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("system-icon-") && name.ends_with(".png")) asset = name;
    }
    EXPECT_FALSE(asset.empty());
    committed = world.store->loadSnapshot().first;
    fs::remove(world.store->backupURL);
    world.defaults->remove(world.store->snapshotDefaultsKey);
  }
};

StoreUnderTest systemIconOverrideStore() {
  using Store = systemicons::SystemIconOverrideStore;
  using StoreError = systemicons::SystemIconOverrideStoreError;
  auto current = std::make_shared<std::unique_ptr<CommittedOverrideWorld>>();
  StoreUnderTest store;
  store.label = "system-icon overrides";
  store.primaryName = "manifest-v1.json";
  store.backupName = "manifest-v1.backup.json";
  store.limit = systemicons::kMaximumOverrideSnapshotBytes;
  // The committed document at the revision: serving it keeps the committed icon's asset.
  store.valid = [current](std::uint64_t revision) {
    systemicons::SystemIconOverrideSnapshot snapshot = (*current)->committed;
    snapshot.revision = revision;
    return Store::encodeSnapshot(snapshot);
  };
  store.newerSchema = [valid = store.valid](std::uint64_t revision) {
    const std::string current = std::to_string(systemicons::kCurrentOverrideSchemaVersion);
    return replacedOnce(valid(revision), "\"schemaVersion\":" + current,
                        "\"schemaVersion\":" + std::to_string(systemicons::kCurrentOverrideSchemaVersion + 1));
  };
  store.open = [current](const fs::path&) {
    *current = std::make_unique<CommittedOverrideWorld>();
    return (*current)->world.directory();
  };
  store.load = [current](const fs::path&) -> std::optional<std::uint64_t> {
    return (*current)->world.store->loadSnapshot().first.revision;
  };
  store.refused = [current](const std::exception& thrown, const std::string& damage, const std::optional<std::string>& kept) {
    const auto* error = dynamic_cast<const StoreError*>(&thrown);
    ASSERT_NE(error, nullptr) << thrown.what();
    const std::string message = error->what();
    EXPECT_EQ(error->kind(), damage == "oversized"        ? StoreError::Kind::snapshotTooLarge
                             : damage == "unknown schema" ? StoreError::Kind::unsupportedSchema
                                                          : StoreError::Kind::damagedSnapshot);
    if (kept && damage != "directory" && error->kind() == StoreError::Kind::damagedSnapshot) {
      EXPECT_NE(message.find(*kept), std::string::npos) << message;
    }
    // Another operation is refused the same way.
    EXPECT_EQ(systemicons::testing::storeErrorKind([&] { (*current)->world.store->removeOverride("com.example.Editor"); }),
              error->kind());
  };
  store.afterwards = [current](const fs::path& directory, const std::string& damage, bool withBackup) {
    std::vector<std::string> assets;
    for (const auto& entry : fs::directory_iterator(directory)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("system-icon-") && name.ends_with(".png")) assets.push_back(name);
    }
    EXPECT_EQ(assets, std::vector<std::string>{(*current)->asset}) << "no saved icon is deleted";
    if (!withBackup) {
      EXPECT_FALSE((*current)->world.defaults->data((*current)->world.store->snapshotDefaultsKey)) << "no mirror made up";
    }
    // (A newer schema is refused: nothing is repaired.)
    if (withBackup && damage != "directory" && damage != "unknown schema") {
      EXPECT_EQ(readText(directory / "manifest-v1.json"), readText(directory / "manifest-v1.backup.json"))
          << "the primary is repaired from the backup once its damaged object was kept";
    }
  };
  return store;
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
    store.load = [](const fs::path& directory) -> std::optional<std::uint64_t> {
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
    store.load = [](const fs::path& directory) -> std::optional<std::uint64_t> {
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
    store.load = [](const fs::path& directory) -> std::optional<std::uint64_t> {
      const std::optional<restoreall::IconRestoreAllPlan> plan = restoreall::IconRestoreAllPlanStore(directory).loadPlan();
      if (!plan) throw std::runtime_error("no plan");
      return plan->revision;
    };
    stores.push_back(std::move(store));
  }
  {
    StoreUnderTest store;
    store.label = "appearance";
    store.primaryName = rules::AppearancePersistence::primaryFilename;
    store.backupName = rules::AppearancePersistence::backupFilename;
    store.limit = rules::AppearancePersistence::maximumSnapshotBytes;
    store.valid = [](std::uint64_t revision) {
      rules::AppearanceSnapshot snapshot = rules::AppearanceSnapshot::empty();
      snapshot.revision = revision;
      return rules::encodeAppearanceSnapshot(snapshot);
    };
    store.newerSchema = [valid = store.valid](std::uint64_t revision) {
      const std::string current = std::to_string(rules::kCurrentAppearanceSchemaVersion);
      return replacedOnce(valid(revision), "\"schemaVersion\":" + current,
                          "\"schemaVersion\":" + std::to_string(rules::kCurrentAppearanceSchemaVersion + 1));
    };
    store.load = [](const fs::path& directory) -> std::optional<std::uint64_t> {
      return rules::AppearancePersistence(directory).load().revision;
    };
    stores.push_back(std::move(store));
  }
  stores.push_back(systemIconOverrideStore());
  {
    StoreUnderTest store;
    const std::string identifier = "com.example.Editor";
    store.label = "reapply marker";
    store.primaryName = systemicons::SystemIconReapplyMarkerStore::markerFilename(identifier);
    store.limit = 4096;
    store.valid = [identifier](std::uint64_t attempts) {
      return "{\"bundleIdentifier\":\"" + identifier + "\",\"interruptedAttempts\":" + std::to_string(attempts) +
             ",\"operatingSystemVersion\":\"15.0\",\"schemaVersion\":1}";
    };
    store.newerSchema = [valid = store.valid](std::uint64_t attempts) {
      return replacedOnce(valid(attempts), "\"schemaVersion\":1", "\"schemaVersion\":2");
    };
    // The interrupted attempt is recorded over an unreadable marker, which is kept aside first.
    store.load = [identifier](const fs::path& directory) -> std::optional<std::uint64_t> {
      systemicons::SystemIconReapplyMarkerStore(directory, nullptr, "marker.", 4096).recordInterruptedAttempt(identifier, "15.0");
      return std::nullopt;
    };
    store.replacesUnusablePrimary = true;
    stores.push_back(std::move(store));
  }
  {
    StoreUnderTest store;
    const std::string target = "/Users/kim/Documents/Report.pdf";
    store.label = "Finder icon backup record";
    store.primaryName = finder::FinderIconBackupStore::stateFilename(target);
    store.limit = finder::FinderIconBackupStore::kMaximumRecordBytes;
    store.valid = [target](std::uint64_t) {
      finder::FinderIconBackupRecord record;
      record.targetPath = target;
      record.identity = {5, 6, 7, 8, finder::kFileTypeRegular};
      return platform::json::encode(finder::coding::encode(finder::FinderIconLoadedState{record}));
    };
    store.newerSchema = [valid = store.valid](std::uint64_t revision) {
      return replacedOnce(valid(revision), "\"schemaVersion\":2", "\"schemaVersion\":3");
    };
    store.load = [target](const fs::path& directory) -> std::optional<std::uint64_t> {
      const finder::FinderIconBackupStore backups(directory);
      finder::withFinderIconBackupLock(backups, [&] {
        if (!backups.readState(finder::FinderIconBackupStore::stateFilename(target), target)) throw std::runtime_error("no record");
      });
      return 0;
    };
    store.refused = [](const std::exception& error, const std::string& damage, const std::optional<std::string>&) {
      // Still refused: the record may be the only copy of the original icon.
      if (damage == "unknown schema") {
        EXPECT_NE(std::string(error.what()).find("(schema 3)"), std::string::npos) << error.what();
      }
    };
    stores.push_back(std::move(store));
  }
  {
    StoreUnderTest store;
    const std::string fileName = legacy::recoveryManifestFileName("/Applications/Editor.app", 3, 44);
    store.label = "legacy recovery record";
    store.primaryName = fileName;
    store.limit = legacy::kMaximumRecoveryManifestBytes;
    store.valid = [](std::uint64_t) {
      legacy::RecoveryManifest manifest;
      manifest.applicationPath = "/Applications/Editor.app";
      manifest.bundleIdentifier = "com.example.Editor";
      manifest.originalFinderInfo = platform::Bytes(32, 0);
      manifest.originalFinderInfo[8] = 0x04;
      manifest.maskedFinderInfo = platform::Bytes(32, 0);
      return legacy::encodeRecoveryManifest(manifest);
    };
    store.newerSchema = [valid = store.valid](std::uint64_t revision) {
      return replacedOnce(valid(revision), "\"schemaVersion\" : 1", "\"schemaVersion\" : 2");
    };
    store.load = [fileName](const fs::path& directory) -> std::optional<std::uint64_t> {
      if (!legacy::AtomicRecoveryStore(directory, static_cast<std::uint32_t>(::geteuid())).loadManifest(fileName))
        throw std::runtime_error("no record");
      return 0;
    };
    stores.push_back(std::move(store));
  }
  {
    StoreUnderTest store;
    store.label = "user defaults";
    store.primaryName = "orvex.Quillet.plist";
    store.limit = static_cast<std::int64_t>(platform::kMaximumDomainFileBytes);
    store.valid = [](std::uint64_t revision) {
      const platform::plist::Value root(
          platform::plist::Dictionary{{"revision", static_cast<std::int64_t>(revision)}});
      return platform::stringFromBytes(platform::plist::serialize(root, platform::plist::Format::binary));
    };
    // The next change writes a file of just the change over an unreadable one, once it was kept aside.
    store.load = [](const fs::path& directory) -> std::optional<std::uint64_t> {
      platform::UserDefaults("orvex.Quillet", directory).set("changed", true);
      return std::nullopt;
    };
    store.refused = [](const std::exception& thrown, const std::string& damage, const std::optional<std::string>&) {
      ADD_FAILURE() << "the change was refused over a " << damage << ": " << thrown.what();
    };
    store.afterwards = [](const fs::path& directory, const std::string&, bool) {
      const platform::UserDefaults defaults("orvex.Quillet", directory);
      EXPECT_EQ(defaults.dictionaryRepresentation(), (platform::plist::Dictionary{{"changed", true}}));
    };
    store.replacesUnusablePrimary = true;
    store.soleReason = "unreadable";
    stores.push_back(std::move(store));
  }
  {
    namespace sim = platform::iconservices;
    StoreUnderTest store;
    store.label = "IconServices state";
    store.primaryName = sim::kStateFileName;
    store.limit = static_cast<std::int64_t>(sim::kMaximumStateBytes);
    store.valid = [](std::uint64_t revision) {
      sim::ServiceState state = sim::ServiceState::fresh();
      state.sequence = revision;
      return sim::encodeState(state);
    };
    store.newerSchema = [valid = store.valid](std::uint64_t revision) {
      return replacedOnce(valid(revision), sim::kStateFormat, "quillet.simulated-iconservices.v2");
    };
    // A writer rebuilds an unusable state, once whatever stood at its name was kept aside.
    store.load = [](const fs::path& directory) -> std::optional<std::uint64_t> {
      sim::StateFile(directory).update([](sim::ServiceState&) { return true; }, [] { return sim::ServiceState::fresh(); });
      return std::nullopt;
    };
    store.afterwards = [](const fs::path& directory, const std::string&, bool) {
      const sim::StateFile::Reading reading = sim::StateFile(directory).read();
      EXPECT_EQ(reading.status, sim::StateFile::Status::loaded) << reading.problem;
    };
    store.replacesUnusablePrimary = true;
    store.soleReason = "damaged";
    stores.push_back(std::move(store));
  }
  {
    StoreUnderTest store;
    const std::string transaction = "0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9";
    const auto manifest = [transaction] {
      legacy::Manifest value;
      value.transactionID = transaction;
      value.createdAt = rules::Date{1765900000000.0};
      value.state = legacy::TransactionState::filesystemCleared;
      return value;
    };
    store.label = "legacy clean-up manifest";
    store.primaryName = legacy::LegacyFinderItemCleanupRecoveryStore::manifestFilename;
    store.limit = legacy::kMaximumManifestBytes;
    store.valid = [manifest](std::uint64_t) { return legacy::encodeRecoveryJSON(legacy::toJSON(manifest())); };
    store.newerSchema = [valid = store.valid](std::uint64_t revision) {
      return replacedOnce(valid(revision), "\"schemaVersion\" : 1", "\"schemaVersion\" : 2");
    };
    store.open = [](const fs::path& world) {
      const fs::path directory = world / "recovery" / "legacy-finder-items-0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9";
      fs::create_directories(directory);
      fs::permissions(directory, fs::perms::owner_all, fs::perm_options::replace);
      return directory;
    };
    // The next state of the transaction is written over what cannot be read as its earlier manifest, once that
    // was kept aside.
    store.load = [manifest](const fs::path& directory) -> std::optional<std::uint64_t> {
      legacy::Manifest next = manifest();
      next.state = legacy::TransactionState::completed;
      legacy::LegacyFinderItemCleanupRecoveryStore(directory.parent_path(), static_cast<std::uint32_t>(::geteuid()))
          .persistManifest(next, directory);
      return std::nullopt;
    };
    store.refused = [](const std::exception& thrown, const std::string& damage, const std::optional<std::string>&) {
      ADD_FAILURE() << "the next state was refused over a " << damage << ": " << thrown.what();
    };
    store.afterwards = [transaction](const fs::path& directory, const std::string&, bool) {
      const legacy::Manifest written = legacy::manifestFromJSON(platform::json::parse(readText(directory / "manifest.json")));
      EXPECT_EQ(written.transactionID, transaction);
      EXPECT_EQ(written.state, legacy::TransactionState::completed);
    };
    store.replacesUnusablePrimary = true;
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
    // The reasons the second name may give ("<name>.<why>-<UTC time>").
    std::set<std::string> why;
  };
  const std::vector<Damage> damages = {
      {"oversized",
       [](const StoreUnderTest& store, const fs::path& primary, const fs::path&) {
         writeText(primary, store.valid(9));
         ASSERT_EQ(::truncate(primary.c_str(), store.limit + 1), 0);  // sparse: past the limit without the bytes
       },
       {"too-large"}},
      {"truncated",
       [](const StoreUnderTest& store, const fs::path& primary, const fs::path&) {
         const std::string whole = store.valid(9);
         writeText(primary, whole.substr(0, whole.size() / 2));
       },
       {"damaged"}},
      {"empty", [](const StoreUnderTest&, const fs::path& primary, const fs::path&) { writeText(primary, ""); }, {"damaged"}},
      {"garbage", [](const StoreUnderTest&, const fs::path& primary, const fs::path&) { writeText(primary, "\x01\xff garbage"); },
       {"damaged"}},
      {"FIFO", [](const StoreUnderTest&, const fs::path& primary, const fs::path&) { ASSERT_EQ(::mkfifo(primary.c_str(), 0600), 0); },
       {"unreadable"}},
      // A character device that reads as empty, as /dev/null does (root only can make one; elsewhere the row
      // plants a FIFO again).
      {"device",
       [](const StoreUnderTest&, const fs::path& primary, const fs::path&) { plantDevice(primary); },
       {"unreadable"}},
      {"directory",
       [](const StoreUnderTest&, const fs::path& primary, const fs::path&) {
         fs::create_directory(primary);
         writeText(primary / "inside", "kept");
       },
       {"unreadable", "damaged"}},
      {"symbolic link",
       [](const StoreUnderTest& store, const fs::path& primary, const fs::path& scratch) {
         // Even a link to a valid document is not followed.
         writeText(scratch / "elsewhere.json", store.valid(9));
         fs::create_symlink(scratch / "elsewhere.json", primary);
       },
       {"unreadable"}},
      {"unknown schema",
       [](const StoreUnderTest& store, const fs::path& primary, const fs::path&) { writeText(primary, store.newerSchema(9)); },
       {"newer-schema", "damaged"}},
  };
  int round = 0;
  for (const StoreUnderTest& store : everyStore()) {
    for (const Damage& damage : damages) {
      if (std::string(damage.label) == "unknown schema" && !store.newerSchema) continue;
      for (const bool withBackup : {true, false}) {
        if (withBackup && store.backupName.empty()) continue;
        SCOPED_TRACE(store.label + ", " + damage.label + (withBackup ? ", valid backup" : ", no backup"));
        const fs::path world = root.path() / std::to_string(++round);
        fs::path directory = world / "store";
        fs::create_directories(world);
        if (store.open) {
          directory = store.open(world);
        } else {
          fs::create_directories(directory);
          fs::permissions(directory, fs::perms::owner_all);
        }
        const fs::path primary = directory / store.primaryName;
        fs::remove(primary);
        if (withBackup) writeText(directory / store.backupName, store.valid(3));
        damage.make(store, primary, world);
        struct stat damaged {};
        ASSERT_EQ(::lstat(primary.c_str(), &damaged), 0);
        // A store file as the stores write them: the user's only.
        if (S_ISREG(damaged.st_mode)) {
          ASSERT_EQ(::chmod(primary.c_str(), 0600), 0);
        }
        ASSERT_EQ(::lstat(primary.c_str(), &damaged), 0);
        const std::string damagedBytes = S_ISREG(damaged.st_mode) ? readText(primary) : "";
        const std::string linkTarget = S_ISLNK(damaged.st_mode) ? readText(world / "elsewhere.json") : "";

        // Met twice: served from the backup, or refused with a message. A directory never held a document: once
        // it is moved aside, the store goes on from the backup (without one it may start with no document or
        // refuse as for any other missing copy).
        const bool directoryDamage = S_ISDIR(damaged.st_mode);
        std::vector<std::string> refusals;
        for (int attempt = 0; attempt < 2; ++attempt) {
          try {
            const std::optional<std::uint64_t> revision = store.load(directory);
            if (revision && !(directoryDamage && !withBackup)) {
              EXPECT_TRUE(withBackup) << "a load without a usable document served revision " << *revision;
              EXPECT_EQ(*revision, 3u);
            } else if (!revision) {
              EXPECT_TRUE(store.replacesUnusablePrimary) << "nothing served and nothing refused";
            }
          } catch (const std::exception& error) {
            refusals.push_back(error.what());
            EXPECT_FALSE(refusals.back().empty());
            if (directoryDamage && withBackup && attempt > 0) {
              ADD_FAILURE() << "still blocked after the directory was moved aside: " << error.what();
            }
            if (store.refused) {
              const std::vector<std::string> kept = keptNames(directory, store.primaryName);
              store.refused(error, damage.label, kept.empty() ? std::nullopt : std::optional<std::string>(kept.front()));
            }
          }
        }
        if (!withBackup && !store.replacesUnusablePrimary && !directoryDamage) {
          EXPECT_EQ(refusals.size(), 2u) << "refused every time";
        }

        // Nothing destroyed: the object is at its name or under one second name.
        const std::vector<std::string> kept = keptNames(directory, store.primaryName);
        struct stat atName {};
        const bool stillThere = ::lstat(primary.c_str(), &atName) == 0 && atName.st_ino == damaged.st_ino;
        if (!withBackup && !store.replacesUnusablePrimary && !directoryDamage) {
          EXPECT_TRUE(stillThere) << "with no other copy, nothing replaces the damaged primary";
          if (!store.backupName.empty()) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(directory / store.backupName))) << "no backup made up";
          }
          if (S_ISREG(damaged.st_mode)) {
            EXPECT_EQ(readText(primary), damagedBytes) << "untouched";
          }
        }
        {
          ASSERT_EQ(kept.size(), 1u) << "kept aside exactly once";
          // "<name>.<why>-YYYYMMDDTHHMMSSZ"
          const std::string rest = kept.front().substr(store.primaryName.size() + 1);
          const auto dash = rest.rfind('-');
          ASSERT_NE(dash, std::string::npos) << kept.front();
          if (store.soleReason.empty()) {
            EXPECT_EQ(damage.why.count(rest.substr(0, dash)), 1u) << kept.front();
          } else {
            EXPECT_EQ(rest.substr(0, dash), store.soleReason) << kept.front();
          }
          const std::string stamp = rest.substr(dash + 1);
          EXPECT_EQ(stamp.size(), 16u) << kept.front();
          EXPECT_EQ(stamp[8], 'T') << kept.front();
          EXPECT_EQ(stamp.back(), 'Z') << kept.front();
          struct stat second {};
          ASSERT_EQ(::lstat((directory / kept.front()).c_str(), &second), 0);
          EXPECT_EQ(second.st_ino, damaged.st_ino) << kept.front();
          EXPECT_EQ(second.st_mode, damaged.st_mode) << "the kept object is unchanged";
          if (S_ISDIR(damaged.st_mode)) {
            EXPECT_FALSE(stillThere) << "the directory was moved aside for the new document";
            EXPECT_EQ(readText(directory / kept.front() / "inside"), "kept");
          }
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
        if (store.afterwards) store.afterwards(directory, damage.label, withBackup);
      }
    }
  }
}

// One table over the stores that keep a second copy: whatever unusable entry stands at the backup's name (a
// directory, a FIFO, a socket, a symbolic link, a second link of another file) never blocks the store: the load
// serves the primary, the entry is kept aside exactly once (the very object, its bytes or contents unchanged) and
// a later save succeeds and writes a backup of its own at the name.
TEST(StoreDamageTable, AnUnusableEntryAtTheBackupNameIsKeptAsideAndTheNextSaveSucceeds) {
  const testsupport::ScopedTempDir root("quillet-store-backup-entries");
  struct Saver {
    const char* label;
    std::string primaryName;
    std::string backupName;
    std::string primary;  // a valid document at revision 3
    std::function<void(const fs::path& directory)> save;
    // A symbolic link at either name makes every operation of the store fail, the link unfollowed.
    bool refusesLinks = false;
  };
  const std::vector<Saver> savers = {
      {"icon library", "library-v1.json", "library-v1.backup.json",
       platform::stringFromBytes(library::encodeSnapshot(librarySnapshot(3))),
       [](const fs::path& directory) {
         platform::UserDefaults defaults("orvex.Quillet", directory.parent_path() / "Preferences");
         library::IconLibraryPersistence::Configuration configuration;
         configuration.directoryURL = directory;
         library::IconLibraryPersistence::Store store(configuration, defaults);
         store.save(librarySnapshot(store.load().snapshot.revision + 1));
       }},
      {"category overrides", categories::kPrimaryFilename, categories::kBackupFilename,
       platform::stringFromBytes(categories::OverridePersistence::encodeSnapshot(3, categoryOverrides())),
       [](const fs::path& directory) {
         categories::OverridePersistence persistence(directory, nullptr, categories::kOverridesDefaultsKey,
                                                     finder::FinderIconBackupStore::defaultStateWriter, "orvex.Quillet");
         persistence.save(categoryOverrides(), persistence.load().revision);
       }},
      {"Restore All plan", restoreall::IconRestoreAllPlanStore::primaryFilename,
       restoreall::IconRestoreAllPlanStore::backupFilename, restoreall::encodePlan(restorePlan(3)),
       [](const fs::path& directory) {
         const restoreall::IconRestoreAllPlanStore store(directory);
         // A new plan after the last one was cleared: both files are written.
         const std::optional<restoreall::IconRestoreAllPlan> plan = store.loadPlan();
         ASSERT_TRUE(plan);
         store.clearPlan(plan->revision);
         store.savePlan(restorePlan(1), 0);
       },
       true},
      {"appearance", rules::AppearancePersistence::primaryFilename, rules::AppearancePersistence::backupFilename,
       [] {
         rules::AppearanceSnapshot snapshot = rules::AppearanceSnapshot::empty();
         snapshot.revision = 3;
         return rules::encodeAppearanceSnapshot(snapshot);
       }(),
       [](const fs::path& directory) {
         rules::AppearancePersistence persistence(directory);
         persistence.save(rules::AppearanceSnapshot::empty(), persistence.load().revision);
       }},
  };
  struct Entry {
    const char* kind;
    std::function<void(const fs::path& name, const fs::path& world)> plant;
  };
  const std::vector<Entry> entries = {
      {"directory",
       [](const fs::path& name, const fs::path&) {
         fs::create_directory(name);
         writeText(name / "inside", "kept");
       }},
      {"FIFO", [](const fs::path& name, const fs::path&) { ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0); }},
      {"device", [](const fs::path& name, const fs::path&) { plantDevice(name); }},
      {"socket",
       [](const fs::path& name, const fs::path&) {
         const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
         ASSERT_GE(socket, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         ASSERT_LT(name.string().size(), sizeof address.sun_path);
         std::snprintf(address.sun_path, sizeof address.sun_path, "%s", name.c_str());
         EXPECT_EQ(::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
         ::close(socket);
       }},
      {"symbolic link",
       [](const fs::path& name, const fs::path& world) {
         writeText(world / "elsewhere", "not the backup");
         fs::create_symlink(world / "elsewhere", name);
       }},
      {"second link of another file",
       [](const fs::path& name, const fs::path& world) {
         writeText(world / "other-file", "someone else's bytes");
         fs::create_hard_link(world / "other-file", name);
       }},
  };
  int round = 0;
  for (const Saver& saver : savers) {
    for (const Entry& entry : entries) {
      SCOPED_TRACE(std::string(saver.label) + ", " + entry.kind + " at the backup's name");
      const fs::path world = root.path() / ("b" + std::to_string(++round));
      const fs::path directory = world / "store";
      fs::create_directories(directory);
      fs::permissions(directory, fs::perms::owner_all, fs::perm_options::replace);
      writeText(directory / saver.primaryName, saver.primary);
      ASSERT_EQ(::chmod((directory / saver.primaryName).c_str(), 0600), 0);
      const fs::path backup = directory / saver.backupName;
      entry.plant(backup, world);
      struct stat planted {};
      ASSERT_EQ(::lstat(backup.c_str(), &planted), 0);

      if (saver.refusesLinks && S_ISLNK(planted.st_mode)) {
        for (int attempt = 0; attempt < 2; ++attempt) {
          try {
            saver.save(directory);
            ADD_FAILURE() << "the link was not refused";
          } catch (const platform::ErrorException& error) {
            EXPECT_TRUE(platform::isPosixError(error.error(), ELOOP)) << error.what();
          }
        }
        EXPECT_TRUE(fs::is_symlink(backup));
        EXPECT_EQ(readText(world / "elsewhere"), "not the backup") << "not followed";
        continue;
      }
      EXPECT_NO_THROW(saver.save(directory)) << "the save is not blocked by the entry";
      EXPECT_NO_THROW(saver.save(directory)) << "nor the one after it";

      const std::vector<std::string> kept = keptNames(directory, saver.backupName);
      const bool otherLink = std::string(entry.kind) == "second link of another file";
      if (otherLink && kept.empty()) {
        // A store that never needed the backup's bytes replaced the name; the object lives on at its other name.
        EXPECT_EQ(readText(world / "other-file"), "someone else's bytes");
      } else {
        ASSERT_EQ(kept.size(), 1u) << "kept aside exactly once";
      }
      for (const std::string& name : kept) {
      struct stat second {};
      ASSERT_EQ(::lstat((directory / name).c_str(), &second), 0);
      EXPECT_EQ(second.st_ino, planted.st_ino) << "the planted object itself: " << name;
      EXPECT_EQ(second.st_mode, planted.st_mode) << "unchanged";
      if (S_ISDIR(planted.st_mode)) {
        EXPECT_EQ(readText(directory / name / "inside"), "kept");
      }
      if (otherLink) {
        EXPECT_EQ(readText(world / "other-file"), "someone else's bytes") << "the other file's bytes are kept";
        EXPECT_EQ(readText(directory / name), "someone else's bytes");
      }
      }
      if (std::string(entry.kind) == "symbolic link") {
        EXPECT_EQ(readText(world / "elsewhere"), "not the backup") << "not followed";
      }
      struct stat made {};
      ASSERT_EQ(::lstat(backup.c_str(), &made), 0);
      EXPECT_TRUE(S_ISREG(made.st_mode)) << "the save wrote a backup of its own";
      EXPECT_EQ(made.st_nlink, 1u);
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(directory / saver.primaryName)));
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
    // Optional: makes the store's world and returns its directory (default: a new empty directory).
    std::function<fs::path(const fs::path& scratch)> open = {};
  };
  auto overrides = std::make_shared<std::unique_ptr<systemicons::testing::OverrideStoreWorld>>();
  const std::string reportPath = "/Users/kim/Documents/Report.pdf";
  const std::string marked = "com.example.Editor";
  const std::vector<Writer> writers = {
      {"category overrides",
       {categories::kPrimaryFilename, categories::kBackupFilename},
       [](const fs::path& directory) {
         categories::OverridePersistence persistence(directory, nullptr, categories::kOverridesDefaultsKey,
                                                     finder::FinderIconBackupStore::defaultStateWriter, "orvex.Quillet");
         persistence.save(categoryOverrides(), persistence.load().revision);
       },
       nullptr},
      {"Restore All plan",
       {restoreall::IconRestoreAllPlanStore::primaryFilename, restoreall::IconRestoreAllPlanStore::backupFilename},
       [](const fs::path& directory) { restoreall::IconRestoreAllPlanStore(directory).savePlan(restorePlan(1), 0); }},
      {"appearance",
       {rules::AppearancePersistence::primaryFilename, rules::AppearancePersistence::backupFilename},
       [](const fs::path& directory) {
         rules::AppearancePersistence persistence(directory);
         persistence.save(rules::AppearanceSnapshot::empty(), persistence.load().revision);
       },
       nullptr},
      {"reapply marker",
       {systemicons::SystemIconReapplyMarkerStore::markerFilename(marked)},
       [&marked](const fs::path& directory) {
         systemicons::SystemIconReapplyMarkerStore(directory, nullptr, "marker.", 4096).writeMarker(marked, "15.0", 1);
       },
       nullptr},
      {"legacy clean-up manifest",
       {legacy::LegacyFinderItemCleanupRecoveryStore::manifestFilename},
       [](const fs::path& directory) {
         legacy::Manifest manifest;
         manifest.transactionID = platform::makeUUIDString();
         legacy::LegacyFinderItemCleanupRecoveryStore(directory.parent_path(), static_cast<std::uint32_t>(::geteuid()))
             .persistManifest(manifest, directory);
       },
       nullptr},
      {"system-icon overrides",
       {"manifest-v1.json"},
       [overrides](const fs::path&) {
         systemicons::SystemIconOverrideStore& store = *(*overrides)->store;
         systemicons::SystemIconOverrideSnapshot snapshot = store.loadSnapshot().first;
         snapshot.revision += 1;
         store.withManifestLock([&] { store.saveSnapshot(snapshot); });
       },
       [overrides](const fs::path&) {
         *overrides = std::make_unique<systemicons::testing::OverrideStoreWorld>();
         (*overrides)->store->loadSnapshot();
         return (*overrides)->directory();
       }},
      {"Finder icon backup record",
       {finder::FinderIconBackupStore::stateFilename(reportPath)},
       [&reportPath](const fs::path& directory) {
         const finder::FinderIconBackupStore backups(directory);
         finder::FinderIconBackupRecord record;
         record.targetPath = reportPath;
         record.identity = {5, 6, 7, 8, finder::kFileTypeRegular};
         finder::withFinderIconBackupLock(backups, [&] {
           backups.writeState(finder::FinderIconLoadedState{record}, finder::FinderIconBackupStore::stateFilename(reportPath));
         });
       },
       nullptr},
  };
  for (const Writer& writer : writers) {
    SCOPED_TRACE(writer.label);
    fs::path directory = root.path() / writer.label;
    if (writer.open) {
      directory = writer.open(root.path());
    } else {
      fs::create_directories(directory);
      fs::permissions(directory, fs::perms::owner_all);
    }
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


// ---- What stands at a record's name when a store reads or removes the record ----

// Each kind of entry a user or a hostile process can leave at a record's name, with the cause the log names.
struct PlantedKind {
  const char* kind;
  const char* cause;
  // Plants the entry at `name`; `outside` is a file in another folder holding someone else's bytes.
  std::function<void(const fs::path& name, const fs::path& outside)> plant;
};

const std::vector<PlantedKind>& plantedKinds() {
  static const std::vector<PlantedKind> table = {
      {"directory", "a directory",
       [](const fs::path& name, const fs::path&) {
         fs::create_directory(name);
         writeText(name / "inside", "kept");
       }},
      {"FIFO", "a FIFO", [](const fs::path& name, const fs::path&) { ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0); }},
      {"socket", "a socket", [](const fs::path& name, const fs::path&) { testsupport::plantSocket(name); }},
      {"device", "a device", [](const fs::path& name, const fs::path&) { plantDevice(name); }},
      {"symbolic link", "a symbolic link",
       [](const fs::path& name, const fs::path& outside) { fs::create_symlink(outside, name); }},
      {"second link of another file", "",
       [](const fs::path& name, const fs::path& outside) { fs::create_hard_link(outside, name); }},
  };
  return table;
}

bool isSecondLink(const PlantedKind& kind) { return std::string(kind.kind) == "second link of another file"; }

// The names "<name>.unsafe-<YYYYMMDDTHHMMSSZ>" (or "…-<n>") beside the name.
std::vector<std::string> unsafeNames(const fs::path& directory, const std::string& name) {
  std::vector<std::string> found;
  for (const auto& child : fs::directory_iterator(directory)) {
    const std::string childName = child.path().filename().string();
    if (!childName.starts_with(name + ".unsafe-")) continue;
    const std::string stamp = childName.substr(name.size() + 8, 16);
    if (stamp.size() == 16 && stamp[8] == 'T' && stamp.back() == 'Z') found.push_back(childName);
  }
  return found;
}

struct CapturedStoresLog {
  std::shared_ptr<platform::CapturingLogSink> sink = std::make_shared<platform::CapturingLogSink>();
  std::shared_ptr<platform::LogSink> previous = platform::Logger::setSink(sink);
  ~CapturedStoresLog() { platform::Logger::setSink(previous); }
};

// The planted entry lies, unchanged and unfollowed, under exactly one "<name>.unsafe-<stamp>" beside its name (a
// planted folder with its contents), the name is free of it, nothing outside was written, and the log says the
// sentence naming the file, the cause and the second name; a second link of another file is a regular file that
// the store read or removed as its own (only that name goes, the other keeps its bytes).
void expectSetAsideOnce(const CapturedStoresLog& log, const fs::path& path, const PlantedKind& kind,
                        const struct stat& planted, const fs::path& outside) {
  const fs::path directory = path.parent_path();
  const std::vector<std::string> kept = unsafeNames(directory, path.filename().string());
  EXPECT_EQ(readText(outside), "someone else's bytes") << "nothing outside followed or written";
  if (isSecondLink(kind)) {
    EXPECT_TRUE(kept.empty()) << "a regular file is the store's own";
    return;
  }
  ASSERT_EQ(kept.size(), 1u) << "kept aside exactly once";
  struct stat second {};
  ASSERT_EQ(::lstat((directory / kept.front()).c_str(), &second), 0);
  EXPECT_EQ(second.st_ino, planted.st_ino) << "the planted entry itself";
  EXPECT_EQ(second.st_dev, planted.st_dev);
  EXPECT_EQ(second.st_mode, planted.st_mode) << "unchanged";
  if (S_ISDIR(planted.st_mode)) {
    EXPECT_EQ(readText(directory / kept.front() / "inside"), "kept");
  }
  struct stat atName {};
  EXPECT_FALSE(::lstat(path.c_str(), &atName) == 0 && atName.st_ino == planted.st_ino) << "no longer at the name";
  const std::string sentence = (fs::canonical(directory) / path.filename()).string() + " is " + kind.cause +
                               ", not a regular file; it was moved aside as " + kept.front();
  EXPECT_TRUE(log.sink->contains(sentence)) << "the log names the file and the cause: " << sentence;
}

// One table over the records that a store reads beside its document or removes by name: whatever is planted at the
// name never blocks the store nor is deleted; it is set aside once, as itself, and the store goes on.
TEST(StoreDamageTable, AnEntryAtARecordsNameIsSetAsideOnceAndTheStoreGoesOn) {
  const testsupport::ScopedTempDir root("quillet-store-records");
  struct Record {
    const char* label;
    std::string name;
    // Makes the store's files in `directory` (before the entry is planted).
    std::function<void(const fs::path& directory)> prepare;
    // The operation that meets the entry, then later ones that must succeed.
    std::function<void(const fs::path& directory)> meet;
    std::function<void(const fs::path& directory)> later;
  };
  const std::string marked = "com.example.Editor";
  const std::vector<Record> records = {
      {"Restore All plan journal", restoreall::planjournal::kFilename,
       [](const fs::path& directory) {
         writeText(directory / restoreall::IconRestoreAllPlanStore::primaryFilename, restoreall::encodePlan(restorePlan(3)));
         writeText(directory / restoreall::IconRestoreAllPlanStore::backupFilename, restoreall::encodePlan(restorePlan(3)));
       },
       [](const fs::path& directory) {
         // Read as if no journal were there: the plan of the primary.
         const std::optional<restoreall::IconRestoreAllPlan> plan = restoreall::IconRestoreAllPlanStore(directory).loadPlan();
         ASSERT_TRUE(plan);
         EXPECT_EQ(plan->revision, 3u);
       },
       [](const fs::path& directory) {
         const restoreall::IconRestoreAllPlanStore store(directory);
         restoreall::IconRestoreAllPlan plan = *store.loadPlan();
         store.removeDirectTarget(plan, 0);
         EXPECT_EQ(plan.revision, 4u);
         EXPECT_EQ(store.loadPlan()->directTargets.size(), 0u) << "the removal was journaled and reads back";
         store.clearPlan(plan.revision);
         EXPECT_FALSE(store.loadPlan());
         EXPECT_FALSE(fs::exists(fs::symlink_status(directory / restoreall::planjournal::kFilename)));
       }},
      {"reapply marker removal", systemicons::SystemIconReapplyMarkerStore::markerFilename(marked),
       [](const fs::path&) {},
       [marked](const fs::path& directory) {
         systemicons::SystemIconReapplyMarkerStore(directory, nullptr, "marker.", 4096).removeMarker(marked);
       },
       [marked](const fs::path& directory) {
         const systemicons::SystemIconReapplyMarkerStore markers(directory, nullptr, "marker.", 4096);
         markers.recordInterruptedAttempt(marked, "15.0");
         markers.recordInterruptedAttempt(marked, "15.0");
         EXPECT_EQ(markers.markedOperatingSystemVersion(marked), std::optional<std::string>("15.0"));
         markers.removeMarker(marked);
         EXPECT_FALSE(markers.markedOperatingSystemVersion(marked));
       }},
      {"a store's durable removal", "record.json",
       [](const fs::path&) {},
       [](const fs::path& directory) { library::removeFileDurably("record.json", directory); },
       [](const fs::path& directory) {
         {
           library::DirectoryDescriptor fd = library::openPrivateDirectory(directory);
           library::writeFileAtomically(platform::byteView(std::string("{}")), "record.json", fd.get());
         }
         library::removeFileDurably("record.json", directory);
         EXPECT_FALSE(fs::exists(fs::symlink_status(directory / "record.json")));
       }},
  };
  int round = 0;
  for (const Record& record : records) {
    for (const PlantedKind& kind : plantedKinds()) {
      SCOPED_TRACE(std::string(record.label) + ", " + kind.kind);
      const CapturedStoresLog log;
      const fs::path world = root.path() / ("r" + std::to_string(++round));
      const fs::path directory = world / "store";
      fs::create_directories(directory);
      fs::permissions(directory, fs::perms::owner_all, fs::perm_options::replace);
      const fs::path outside = world / "outside";
      writeText(outside, "someone else's bytes");
      record.prepare(directory);
      const fs::path path = directory / record.name;
      kind.plant(path, outside);
      struct stat planted {};
      ASSERT_EQ(::lstat(path.c_str(), &planted), 0);
      EXPECT_NO_THROW(record.meet(directory)) << "not blocked by the entry";
      expectSetAsideOnce(log, path, kind, planted, outside);
      EXPECT_NO_THROW(record.meet(directory)) << "nor the next time";
      EXPECT_NO_THROW(record.later(directory)) << "a later operation succeeds";
      if (!isSecondLink(kind)) {
        EXPECT_EQ(unsafeNames(directory, record.name).size(), 1u) << "never set aside twice";
      }
      EXPECT_EQ(readText(outside), "someone else's bytes");
    }
  }
}

// The stores that take the shared bounded, repairing lock and have no lock tests of their own, in the table of lock
// cases (support/LockCases.h): whatever stands at the lock name is moved aside unfollowed and the lock file made
// anew; a lock another holder keeps past the bound gives the retryable error naming the lock file. (The category
// overrides, the Restore All plan and the system-icon overrides run the same table in their own tests.)
std::vector<testsupport::LockedStore> lockedStores() {
  const auto store = [](std::string label, std::string lockName,
                        std::function<void(const fs::path& directory, std::chrono::milliseconds bound)> take) {
    testsupport::LockedStore locked;
    locked.label = std::move(label);
    locked.lockName = std::move(lockName);
    locked.open = [](const fs::path& world) {
      const fs::path directory = world / "store";
      fs::create_directories(directory);
      fs::permissions(directory, fs::perms::owner_all);
      return directory;
    };
    locked.operations = {{"take", std::move(take)}};
    return locked;
  };
  return {
      store("icon library", "library-v1.lock",
            [](const fs::path& directory, std::chrono::milliseconds bound) {
              platform::UserDefaults defaults("orvex.Quillet", directory.parent_path() / "Preferences");
              library::IconLibraryPersistence::Configuration configuration;
              configuration.directoryURL = directory;
              configuration.lockWaitBound = bound;
              library::IconLibraryPersistence::Store(configuration, defaults).load();
            }),
      store("appearance", rules::AppearancePersistence::lockFilename,
            [](const fs::path& directory, std::chrono::milliseconds bound) {
              rules::AppearancePersistence::Options options;
              options.lockWaitBound = bound;
              rules::AppearancePersistence(directory, options).load();
            }),
      store("Finder icon backups", finder::FinderIconBackupStore::kLockFilename,
            [](const fs::path& directory, std::chrono::milliseconds bound) {
              finder::withFinderIconBackupLock(finder::FinderIconBackupStore(directory), [] {}, bound);
            }),
  };
}

TEST(StoreDamageTable, HostileLockFilesAreRepaired) {
  const testsupport::ScopedTempDir root("quillet-store-locks");
  for (const testsupport::LockedStore& store : lockedStores()) {
    testsupport::checkHostileLockFiles(store, root.path());
  }
}

TEST(StoreDamageTable, AHeldLockIsNeverMovedWhateverStandsAtItsName) {
  const testsupport::ScopedTempDir root("quillet-store-locks");
  for (const testsupport::LockedStore& store : lockedStores()) {
    testsupport::checkHeldLockEntriesAreNeverMoved(store, root.path());
  }
}

TEST(StoreDamageTable, ALockHeldPastTheBoundGivesTheRetryableError) {
  const testsupport::ScopedTempDir root("quillet-store-locks");
  for (const testsupport::LockedStore& store : lockedStores()) {
    testsupport::checkLockHeldPastTheBound(store, root.path());
  }
}

}  // namespace
}  // namespace quillet
