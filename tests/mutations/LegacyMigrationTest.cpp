// The move of the legacy direct-change lists into manual overrides with "legacy-" image snapshots: what is
// migrated, dropped or kept pending, the migration version, and a kill at every durable step.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>

#include <QColor>
#include <QImage>

#include "RemovalTestSupport.h"
#include "library/DurableFiles.h"
#include "mutations/LegacyOverrideMigration.h"
#include "platform/qt/Workspace.h"

namespace quillet::mutations::testing {
namespace {

// Equal seeds give equal pixels, which the shared-file test relies on. Seeds 1 to 6 differ from
// each other: 1 gives (40, 90, 199) and 3 gives (120, 90, 197). The fill is needed because a new
// QImage starts with undefined contents.
QImage solidImage(int seed) {
  QImage image(32, 32, QImage::Format_ARGB32);
  image.fill(QColor(seed * 40 % 256, 90, 200 - seed));
  return image;
}

// Turns the text that readFile returns into the byte type used for icon data, so a file can be
// compared with a snapshot or hashed without conversion.
platform::Bytes readBytes(const fs::path& file) {
  const std::string text = readFile(file);
  return platform::Bytes(text.begin(), text.end());
}

// Pins the naming rule using three arbitrary bytes, since the name depends on the digest and not
// on a valid image. "legacy-", 20 hex digits and ".png" make 31 characters. The reference must
// also recognise such a name as legacy when given the full digest.
TEST(LegacyAssetNaming, NameIsTheFirstTwentyDigitsOfTheDigest) {
  const std::string digest = library::sha256HexString(platform::Bytes{'p', 'n', 'g'});
  ASSERT_EQ(digest.size(), 64u);
  EXPECT_EQ(legacyAssetFilename(digest), "legacy-" + digest.substr(0, 20) + ".png");
  EXPECT_TRUE(RuleIconReference::managedAsset(legacyAssetFilename(digest), digest).isLegacyManagedAsset());
}

class LegacyMigrationTest : public ItemActionFixture {
 protected:
  // The base fixture goes first because the paths below are built on its dir. Attribute support is
  // probed inside items, the folder where the tests put their icons.
  void SetUp() override {
    ItemActionFixture::SetUp();
    items = dir->path() / "items";
    fs::create_directories(items);
    xattrs = supportsUserXattrs(items);
    workspace = std::make_shared<platform::Workspace>(dir->path() / "side-store");
  }
  // Puts the default icon check and the default snapshot provider into the fixture's dependencies,
  // so a migration works on real files. The provider is wrapped to count its calls and to refuse
  // chosen paths.
  IconActionController& makeMigratingController() {
    IconActionController::Dependencies deps = dependencies();
    deps.legacyTargetHasCustomIcon = IconActionController::defaultLegacyTargetHasCustomIcon();
    IconActionController::LegacyIconDataProvider real = IconActionController::defaultLegacyIconDataProvider(workspace);
    // The default provider is captured by value and so outlives this function. The fixture is
    // captured by pointer, so the controller must not take snapshots after the fixture is gone.
    deps.legacyIconDataProvider = [this, real](const std::filesystem::path& item) {
      // Counted before the refusal, so a refused attempt also shows in the total.
      ++snapshotsTaken;
      if (noSnapshotFor.contains(item.string())) return std::optional<platform::Bytes>();
      return real(item);
    };
    return makeController(std::move(deps));
  }
  // Uses EXPECT because ASSERT can't be used in a function that returns a value. If the icon
  // cannot be set, the test is marked failed but carries on with the folder.
  fs::path folderWithIcon(const std::string& name, int seed) {
    const fs::path folder = items / name;
    fs::create_directories(folder);
    EXPECT_TRUE(workspace->setIcon(solidImage(seed), folder.string()));
    return folder;
  }
  // Opens its own UserDefaults over the preferences folder instead of asking the fixture's
  // instance, so the answer does not come from that object's memory. No stored version gives
  // nullopt.
  std::optional<std::int64_t> storedVersion() const {
    platform::UserDefaults reader("orvex.Quillet.tests", dir->path() / "Preferences");
    return reader.integer(kLegacyManualOverridesMigrationVersionKey);
  }
  // A missing assets folder counts as no files. The names are sorted because directory iteration
  // has no fixed order.
  std::vector<fs::path> assetFiles() const {
    std::vector<fs::path> out;
    if (fs::exists(assetsFolder()))
      for (const auto& entry : fs::directory_iterator(assetsFolder())) out.push_back(entry.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  // The override made for a folder: its identity, path and the asset of the folder's icon, which must exist.
  void expectMigrated(const ItemIconOverride& stored, const fs::path& folder) {
    const RuleTarget target = targetOf(folder);
    EXPECT_EQ(stored.targetIdentity, target.identity);
    EXPECT_EQ(stored.pathHint.str(), target.url);
    const auto* asset = std::get_if<RuleIconReference::ManagedAsset>(&stored.icon.value);
    // Protects the dereferences below. A failed ASSERT leaves this helper but not the test that
    // called it.
    ASSERT_TRUE(asset);
    // The expected image is read back from the folder itself, so digest, file name and file
    // content are all checked against the icon rather than against what the override claims.
    const platform::Bytes png = *workspace->customIcon(folder.string()).png;
    const std::string digest = library::sha256HexString(png);
    EXPECT_EQ(asset->sha256.str(), digest);
    EXPECT_EQ(asset->filename.str(), "legacy-" + digest.substr(0, 20) + ".png");
    EXPECT_EQ(readBytes(assetsFolder() / asset->filename.str()), png);
  }

  fs::path items;
  bool xattrs = false;
  std::shared_ptr<platform::Workspace> workspace;
  // Full paths, matched as exact strings, for which the wrapped provider returns no image.
  std::set<std::string> noSnapshotFor;
  int snapshotsTaken = 0;
};

// A macro and not a function, because GTEST_SKIP returns from the function it stands in. It has to
// be used directly in the test body.
#define REQUIRE_XATTRS() \
  if (!xattrs) GTEST_SKIP() << "no user extended attributes on " << items

TEST_F(LegacyMigrationTest, FolderStillCarryingItsIconBecomesAnOverrideWithALegacyAsset) {
  REQUIRE_XATTRS();
  const fs::path folder = folderWithIcon("Projects", 1);
  makeSharedStore();
  makeMigratingController();
  setList(kModifiedFoldersKey, {folder.string()});

  controller->migrateLegacyManualOverrides();

  const std::vector<ItemIconOverride> overrides = storedOverrides();
  ASSERT_EQ(overrides.size(), 1u);
  expectMigrated(overrides[0], folder);
  // The migrated override arrives in the store as an undoable edit, under this label.
  EXPECT_EQ(sharedStore->undoLabel(), std::optional<std::string>("Change Icon"));
  // The key must read as absent, not as an empty list.
  EXPECT_EQ(storedList(kModifiedFoldersKey), std::nullopt);
  EXPECT_EQ(storedVersion(), 2);
  struct stat info {};
  ASSERT_EQ(::stat(assetsFolder().c_str(), &info), 0);
  // The mask removes the file type and keeps the permission, setuid, setgid and sticky bits, so
  // the comparison is exact: the owner has access, group and others have none.
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  const auto* asset = std::get_if<RuleIconReference::ManagedAsset>(&overrides[0].icon.value);
  ASSERT_EQ(::stat((assetsFolder() / asset->filename.str()).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_TRUE(logs->records().empty());
}

// Each entry stands for a separate reason to drop: empty path, missing item, symbolic link, no
// custom icon, or an item the store already knows. Dropping must still empty the lists and finish
// the migration.
TEST_F(LegacyMigrationTest, EntriesThatNeedNothingAreDroppedWithoutWritingOrLogging) {
  REQUIRE_XATTRS();
  const fs::path plain = items / "Plain";
  fs::create_directories(plain);
  const fs::path link = items / "Link";
  // The link's target does carry an icon, so this entry cannot be dropped merely for lack of one.
  fs::create_directory_symlink(folderWithIcon("Target", 2), link);
  const fs::path byPath = folderWithIcon("KnownByPath", 3);
  const fs::path byLedgerPath = folderWithIcon("KnownByLedgerPath", 4);
  const fs::path byIdentity = folderWithIcon("KnownByIdentity", 5);
  const fs::path renamedApp = items / "Gone.app";
  const RuleTarget ledgerTarget = targetOf(byLedgerPath);
  seed([&](AppearanceSnapshot& s) {
    s.itemOverrides = {overrideOf(byPath)};
    ItemIconOverride moved = overrideOf(byIdentity);
    // The hint points elsewhere while the identity stays, so this folder can be recognised by
    // identity but not by path.
    moved.pathHint = "/somewhere/else/KnownByIdentity";
    s.itemOverrides.push_back(moved);
    AppliedTargetRecord record;
    record.targetIdentity = ledgerTarget.identity;
    record.pathHint = ledgerTarget.url;
    record.targetKind = ledgerTarget.kind;
    record.source = ResolvedRuleSource{ResolvedRuleSource::ItemOverride{}};
    record.icon = RuleIconReference::libraryIcon("x");
    // The record is a failed one without an override beside it, which shows that a ledger entry is
    // enough for the folder to count as known, whatever its outcome.
    record.status = AppliedTargetStatus::failed("x");
    s.appliedLedger = {record};
  });
  makeSharedStore();
  makeMigratingController();
  const auto overridesBefore = storedOverrides();
  // Taken after seeding and loading, so that saves made by the preparation do not count against
  // the migration.
  const int savesBefore = persistence->saves;
  setList(kModifiedFoldersKey, {"", (items / "missing").string(), link.string(), plain.string(), byPath.string(),
                                byLedgerPath.string(), byIdentity.string()});
  setList(kModifiedAppsKey, {renamedApp.string()});

  controller->migrateLegacyManualOverrides();

  EXPECT_EQ(storedList(kModifiedFoldersKey), std::nullopt);
  EXPECT_EQ(storedList(kModifiedAppsKey), std::nullopt);
  EXPECT_EQ(storedVersion(), 2);
  EXPECT_EQ(storedOverrides(), overridesBefore);
  EXPECT_EQ(persistence->saves, savesBefore);
  // The entries are sorted out before the provider is asked, so no image is read for them.
  EXPECT_EQ(snapshotsTaken, 0);
  EXPECT_TRUE(assetFiles().empty());
  EXPECT_TRUE(logs->records().empty());
}

TEST_F(LegacyMigrationTest, EntriesThatCannotMigrateNowStayPendingWithTheirReason) {
  REQUIRE_XATTRS();
  // A plain folder with an icon, later listed among the applications. The icon is there, but the
  // kind does not fit the list.
  const fs::path folderAsApp = folderWithIcon("NotAnApp", 1);
  const fs::path noIdentifier = makeBundle(items, "NoIdentifier.app", R"({"CFBundleName":"No Identifier"})");
  const fs::path badFinderInfo = items / "BadFinderInfo";
  fs::create_directories(badFinderInfo);
  // Finder info is a 32-byte record, so five bytes cannot be read as one. This makes the icon
  // check fail with an error, which must not be mistaken for "no icon".
  ASSERT_EQ(::setxattr(badFinderInfo.c_str(), "user.com.apple.FinderInfo", "short", 5, 0), 0);
  const fs::path noSnapshot = folderWithIcon("NoSnapshot", 2);
  const fs::path good = folderWithIcon("Good", 3);
  noSnapshotFor.insert(noSnapshot.string());
  makeSharedStore();
  makeMigratingController();
  // An older stored version does not stop the migration, and it must stay at 1 while entries are
  // pending.
  defaults->set(kLegacyManualOverridesMigrationVersionKey, platform::plist::Value(std::int64_t{1}));
  setList(kModifiedFoldersKey, {badFinderInfo.string(), noSnapshot.string(), good.string()});
  setList(kModifiedAppsKey, {folderAsApp.string(), noIdentifier.string()});

  controller->migrateLegacyManualOverrides();

  // Only the migrated folder leaves its list. The entries that remain keep their order.
  EXPECT_EQ(storedList(kModifiedFoldersKey), (std::vector<std::string>{badFinderInfo.string(), noSnapshot.string()}));
  EXPECT_EQ(storedList(kModifiedAppsKey), (std::vector<std::string>{folderAsApp.string(), noIdentifier.string()}));
  EXPECT_EQ(storedVersion(), 1) << "pending entries keep the migration open";
  ASSERT_EQ(storedOverrides().size(), 1u);
  expectMigrated(storedOverrides()[0], good);
  EXPECT_TRUE(logged("Legacy application path no longer resolves as an application; it remains pending: <private>"));
  EXPECT_TRUE(logged("Could not snapshot legacy manual icon for <private>; it remains pending"));
  // Four entries stay pending. Two have messages of their own, checked above, and the other two
  // share this prefix followed by the error, hence the count of 2. The paths appear as <private>
  // in all of them.
  std::size_t migrationFailures = 0;
  for (const auto& record : logs->records()) {
    EXPECT_EQ(record.category, "icons");
    EXPECT_EQ(record.level, platform::LogLevel::error);
    if (record.message.starts_with("Could not migrate manual icon for <private>; it remains pending: ")) ++migrationFailures;
  }
  EXPECT_EQ(migrationFailures, 2u) << "the unreadable FinderInfo and the bundle without an identifier";

  // The next window appearance tries again; once they resolve, the migration completes.
  ASSERT_EQ(::removexattr(badFinderInfo.c_str(), "user.com.apple.FinderInfo"), 0);
  // The four entries resolve in different ways. NoSnapshot can now be migrated, BadFinderInfo
  // turns out to have no icon and is dropped, and the two application paths are dropped because
  // they no longer exist. With Good from the first run that makes two overrides.
  noSnapshotFor.clear();
  fs::remove_all(folderAsApp);
  fs::remove_all(noIdentifier);
  controller->migrateLegacyManualOverrides();
  EXPECT_EQ(storedList(kModifiedFoldersKey), std::nullopt);
  EXPECT_EQ(storedList(kModifiedAppsKey), std::nullopt);
  EXPECT_EQ(storedOverrides().size(), 2u);
  EXPECT_EQ(storedVersion(), 2);
}

TEST_F(LegacyMigrationTest, RepeatedPathMigratesOnceAndEqualImagesShareOneFile) {
  REQUIRE_XATTRS();
  // The same seed for both folders gives identical images, hence the same digest and the same
  // asset name.
  const fs::path a = folderWithIcon("A", 6);
  const fs::path b = folderWithIcon("B", 6);
  makeSharedStore();
  makeMigratingController();
  setList(kModifiedFoldersKey, {a.string(), b.string(), a.string()});

  controller->migrateLegacyManualOverrides();

  // Three entries but two snapshots: the second mention of A is not read again.
  EXPECT_EQ(snapshotsTaken, 2);
  const std::vector<ItemIconOverride> overrides = storedOverrides();
  ASSERT_EQ(overrides.size(), 2u);
  EXPECT_EQ(overrides[0].icon, overrides[1].icon);
  EXPECT_EQ(assetFiles().size(), 1u);
  EXPECT_EQ(storedList(kModifiedFoldersKey), std::nullopt);
}

TEST_F(LegacyMigrationTest, DoneVersionOrMissingStoreLeavesEverythingAsItIs) {
  REQUIRE_XATTRS();
  const fs::path folder = folderWithIcon("Folder", 1);
  setList(kModifiedFoldersKey, {folder.string()});

  makeMigratingController();  // no appearance store yet
  controller->migrateLegacyManualOverrides();
  EXPECT_EQ(storedList(kModifiedFoldersKey), (std::vector<std::string>{folder.string()}));
  EXPECT_EQ(storedVersion(), std::nullopt);

  defaults->set(kLegacyManualOverridesMigrationVersionKey, platform::plist::Value(std::int64_t{2}));
  makeSharedStore();
  // The controller was made before the store existed, so the store has to be handed over. With it
  // in place, the stored version is what holds the migration back.
  controller->setAppearanceStore(sharedStore);
  controller->migrateLegacyManualOverrides();
  // This folder has an icon and would otherwise be migrated. At version 2 even a filled list is
  // left alone.
  EXPECT_EQ(storedList(kModifiedFoldersKey), (std::vector<std::string>{folder.string()}));
  EXPECT_TRUE(storedOverrides().empty());
  EXPECT_EQ(snapshotsTaken, 0);
}

TEST_F(LegacyMigrationTest, FailedSavesAndAnUnusableAssetsFolderKeepThePathPending) {
  REQUIRE_XATTRS();
  const fs::path folder = folderWithIcon("Folder", 1);
  makeSharedStore();
  makeMigratingController();
  setList(kModifiedFoldersKey, {folder.string()});

  // The assets folder cannot be made: a file stands at its place.
  writeFile(assetsFolder(), "not a folder");
  controller->migrateLegacyManualOverrides();
  EXPECT_EQ(storedList(kModifiedFoldersKey), (std::vector<std::string>{folder.string()}));
  EXPECT_TRUE(logged("Could not migrate manual icon for <private>; it remains pending: "));
  // Clears the way so that the next run can create the folder and get as far as saving the
  // override.
  fs::remove(assetsFolder());

  // The override cannot be saved: the image written stays and is written again next time.
  logs->clear();
  // Selects the very next save by its number: after 4 saves, the fifth fails.
  persistence->failingSaves = {persistence->saves + 1};
  controller->migrateLegacyManualOverrides();
  EXPECT_EQ(storedList(kModifiedFoldersKey), (std::vector<std::string>{folder.string()}));
  EXPECT_TRUE(logged("Could not migrate manual icon for <private>; it remains pending: "));
  // The image is written before the override is saved, so a failed save can leave an unused file
  // but not an override without its image.
  EXPECT_EQ(assetFiles().size(), 1u);
  EXPECT_TRUE(storedOverrides().empty());
  EXPECT_EQ(storedVersion(), std::nullopt);

  // The failing save number has been used up, so this run goes through. It finds the image already
  // in place and must still end with complete content.
  controller->migrateLegacyManualOverrides();
  ASSERT_EQ(storedOverrides().size(), 1u);
  expectMigrated(storedOverrides()[0], folder);
  EXPECT_EQ(storedVersion(), 2);
}

// ---- kill at every durable step ----
//
// The sweep runs this test program as its driver: QUILLET_LEGACY_MIGRATION_DRIVER=<mode>:<folder> makes the
// program do one step of the scenario instead of its tests. setup: a folder whose custom icon is recorded in
// "modifiedFolders", an empty appearance state. action: one migration. verify: whatever was interrupted, the
// folder is either still pending or has its override with a complete image; and the next migration then
// completes.

struct DriverWorld {
  // Each mode runs in its own process and builds this anew, so state passes between the modes
  // through the files under base. The classifier's home and application folders also lie there,
  // which keeps the machine's own out of the scenario.
  explicit DriverWorld(const fs::path& base)
      : base(base),
        folder(base / "items" / "Folder"),
        workspace(std::make_shared<platform::Workspace>(base / "side-store")),
        defaults(std::make_shared<platform::UserDefaults>("orvex.Quillet.tests", base / "Preferences")) {
    classifier = std::make_shared<IconTargetClassifier>();
    classifier->homeDirectory = (base / "home").string();
    classifier->installedApplicationSearchRoots = {(base / "Applications").string()};
  }
  fs::path assets() const { return base / "Support" / "Appearance" / "Assets"; }

  // Runs one migration over a store loaded from disk.
  void migrate() {
    AppearanceStore::Options options;
    options.ownershipSearchRoots = std::vector<std::string>{(base / "Applications").string()};
    options.classifier = classifier;
    options.logSubsystem = "orvex.Quillet";
    options.mainExecutor = &main;
    auto persistence = std::make_shared<AppearancePersistence>(base / "Support" / "Appearance");
    auto scanner = std::make_shared<LocalIconTargetScanner>();
    auto store = std::make_shared<AppearanceStore>(persistence, scanner, nullptr, std::move(options));
    IconActionController::Dependencies deps;
    deps.defaults = defaults;
    deps.legacyAssetDirectory = assets();
    deps.legacyTargetHasCustomIcon = IconActionController::defaultLegacyTargetHasCustomIcon();
    deps.legacyIconDataProvider = IconActionController::defaultLegacyIconDataProvider(workspace);
    // Gives the controller a separate copy of the classifier on each call, while the store shares
    // the original.
    deps.makeClassifier = [c = classifier] { return *c; };
    deps.allowNewApprovalCycles = [] {};
    // Kept in a member because the dependencies take a bare pointer to it, which must stay valid
    // while the controller works.
    coordinator = IconMutationCoordinator::make(main);
    deps.coordinator = coordinator.get();
    deps.mainExecutor = &main;
    deps.notificationCenter = &notifications;
    deps.logSubsystem = "orvex.Quillet";
    auto controller = IconActionController::make(std::move(deps));
    // Has to come before the migration, which does nothing without a store.
    controller->setAppearanceStore(store);
    controller->migrateLegacyManualOverrides();
    // Runs what was queued on the manual executor while the store and the controller still exist.
    main.runPending();
  }

  // Empty when the state is sound; otherwise what is wrong.
  std::string check(bool mustBeDone) {
    // Loads with new objects, so the verdict rests on what reached the disk and not on what
    // migrate left in memory.
    const AppearanceSnapshot snapshot = AppearancePersistence(base / "Support" / "Appearance").load();
    platform::UserDefaults reader("orvex.Quillet.tests", base / "Preferences");
    const auto list = reader.array(kModifiedFoldersKey);
    // An absent list and an empty one both count as not pending.
    const bool pending = list && !list->empty();
    const RuleTarget target = classifier->classify(folder.string(), {}, true);
    const ItemIconOverride* found = nullptr;
    for (const ItemIconOverride& o : snapshot.itemOverrides)
      if (o.targetIdentity == target.identity) found = &o;
    // Being pending and having an override at once is allowed: a kill between saving the override
    // and shortening the list leaves just that. Having neither means the icon was lost.
    if (!pending && !found) return "the folder left the list without an override";
    if (found) {
      const auto* asset = std::get_if<RuleIconReference::ManagedAsset>(&found->icon.value);
      if (!asset) return "the override is not a managed asset";
      const fs::path file = assets() / asset->filename.str();
      if (!fs::exists(file)) return "the override names a missing image";
      // Hashing the file shows an image that was cut short, which the existence test above would
      // let through.
      if (library::sha256HexString(readBytes(file)) != asset->sha256.str()) return "the image is incomplete";
    }
    if (mustBeDone) {
      if (pending) return "the folder is still pending after a full migration";
      if (!found) return "no override after a full migration";
      // A version that was never stored also compares unequal to 2 and is reported here.
      if (reader.integer(kLegacyManualOverridesMigrationVersionKey) != 2) return "the version was not stored";
    }
    return {};
  }

  fs::path base;
  fs::path folder;
  std::shared_ptr<platform::Workspace> workspace;
  std::shared_ptr<platform::UserDefaults> defaults;
  std::shared_ptr<IconTargetClassifier> classifier;
  // Declared before the coordinator that is made over it, and so destroyed after it.
  platform::ManualMainExecutor main;
  platform::NotificationCenter notifications;
  std::shared_ptr<IconMutationCoordinator> coordinator;
};

// Exit codes: 0 for success, 1 when verify finds a problem, 2 for an unknown mode or an exception,
// 3 when setup cannot set the icon.
int runMigrationDriver(const std::string& mode, const fs::path& base) {
  try {
    if (mode == "setup") {
      // Starts from nothing, so leftovers of an earlier run cannot affect the next one. Everything
      // under base is deleted, so it must be a folder made for this purpose.
      fs::remove_all(base);
      fs::create_directories(base / "items" / "Folder");
      fs::create_directories(base / "home");
      fs::create_directories(base / "Applications");
      DriverWorld world(base);
      if (!world.workspace->setIcon(solidImage(3), world.folder.string())) return 3;
      platform::plist::Array list{platform::plist::Value(world.folder.string())};
      world.defaults->set(kModifiedFoldersKey, platform::plist::Value(std::move(list)));
      return 0;
    }
    DriverWorld world(base);
    if (mode == "action") {
      world.migrate();
      return 0;
    }
    if (mode == "verify") {
      // The interrupted state is judged before migrating again, because the second migration could
      // repair the damage and hide it.
      std::string problem = world.check(false);
      if (problem.empty()) {
        world.migrate();
        problem = world.check(true);
      }
      if (!problem.empty()) std::fprintf(stderr, "%s\n", problem.c_str());
      return problem.empty() ? 0 : 1;
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "driver failed: %s\n", error.what());
  }
  return 2;
}

// GoogleTest sets up its environments before the first test, so a driver request is handled and
// the process ended before any test starts. Without the variable, SetUp returns and the tests run
// as usual.
class MigrationDriverEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* request = std::getenv("QUILLET_LEGACY_MIGRATION_DRIVER");
    if (!request) return;
    const std::string text(request);
    // Splits at the first colon, so the folder may contain others: "verify:/tmp/a:b" gives the
    // mode "verify" and the folder "/tmp/a:b".
    const std::size_t colon = text.find(':');
    // Ends the process at once, without destructors or exit handlers, and hands the result over as
    // the exit code. A request without a colon gives 2.
    std::_Exit(colon == std::string::npos ? 2 : runMigrationDriver(text.substr(0, colon), text.substr(colon + 1)));
  }
};
// Registered while globals are initialised, before main runs. GoogleTest takes ownership of the
// object, and the variable exists just to make the call happen.
[[maybe_unused]] ::testing::Environment* const migrationDriver =
    ::testing::AddGlobalTestEnvironment(new MigrationDriverEnvironment);

TEST(LegacyMigrationCrash, KillAtEveryDurableStepLosesNothingAndTheNextRunCompletes) {
  TemporaryDirectory scratch;
  if (!supportsUserXattrs(scratch.path())) GTEST_SKIP() << "no user extended attributes on " << scratch.path();
  // The world is a subfolder of the scratch folder because setup deletes and recreates the path it
  // is given. The last argument names the system calls to be treated as durable steps.
  const auto [status, output] = runDriverSweep("QUILLET_LEGACY_MIGRATION_DRIVER",
                                               (fs::path(scratch.path()) / "world").string(),
                                               "write,fsync,rename,renameat,renameat2,unlink");
  EXPECT_EQ(status, 0) << output;
  // A zero status alone would also fit a sweep that tested nothing. The summary must therefore be
  // present and its count must not be 0: "crash points: 12," passes, "crash points: 0," fails.
  EXPECT_NE(output.find("crash points: "), std::string::npos) << output;
  EXPECT_EQ(output.find("crash points: 0,"), std::string::npos) << "the sweep found no durable step: " << output;
}

}  // namespace
}  // namespace quillet::mutations::testing
