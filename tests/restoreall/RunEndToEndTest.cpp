// One Restore All run end to end with the real stores on real files under a scratch folder: custom icons applied
// through the real icon manager (which keeps their originals in the real Finder icon backup store), the real
// appearance store over its real persistence, the real plan store and user defaults, the real classifier; only
// the privileged helper, the saved application icons and the category icons are fakes.
#include <QImage>

#include "ControllerTestSupport.h"
#include "finder/FakeSystemIconService.h"
#include "finder/FinderIconBackupLock.h"
#include "finder/FinderIconMetadata.h"
#include "finder/IconManager.h"
#include "platform/qt/Workspace.h"
#include "platform/Xattr.h"
#include "rules/AppearancePersistence.h"
#include "rules/AppearanceStore.h"
#include "rules/IconTargetClassifier.h"
#include "rules/LocalIconTargetScanner.h"

namespace quillet::restoreall::testing {
namespace {

// Checks a run by what it leaves on disk. SetUp builds an icon manager, a classifier and an
// appearance store around one scratch folder, and realDependencies then puts them in place of the
// fixture's fakes. A test first applies an icon through the manager, which leaves a backup in
// FinderIconBackups, and then lets the controller find and undo that work through its own store
// object on the same folder. Work that ends through callbacks needs the shared main executor to be
// pumped, so the tests wait with runUntil.
class NoAlerts final : public finder::AlertPresenter {
 public:
  // Answers at once with 0, so an alert raised by the manager cannot hold up the test waiting for
  // a click.
  int runModal(const finder::AlertRequest&) override { return 0; }
};

class RunEndToEndTest : public ControllerFixture {
 protected:
  void SetUp() override {
    ControllerFixture::SetUp();
    home = dir / "home";
    fs::create_directories(home / "Documents" / "Reports");
    std::ofstream(home / "Documents" / "Notes.txt") << "notes";
    QImage image(64, 64, QImage::Format_ARGB32);
    image.fill(qRgba(255, 79, 139, 255));
    // If the image cannot be saved, the assertion leaves SetUp here and GoogleTest skips the test
    // body, so no test goes on with a null iconManager.
    ASSERT_TRUE(image.save(QString::fromStdString((dir / "icon.png").string()), "PNG"));

    finder::IconManager::Dependencies managerDependencies;
    managerDependencies.workspace = std::make_shared<platform::Workspace>(dir / "side-store");
    managerDependencies.alerts = std::make_shared<NoAlerts>();
    managerDependencies.systemIcons = std::make_shared<finder::testing::FakeSystemIconService>();
    // Has to be the same folder that realDependencies gives to its FinderIconBackupStore; with two
    // different folders the run would not see the backups made by applyCustomIcon.
    managerDependencies.backupDirectory = dir / "FinderIconBackups";
    managerDependencies.mainBundlePath = (dir / "Quillet.app").string();
    managerDependencies.mainExecutor = main.get();
    // Gives an empty optional for every path, so the manager gets no bundle identifier from this
    // hook.
    managerDependencies.classifyApplicationBundle = [](const std::string&, const std::optional<std::string>&) {
      return std::optional<std::string>();
    };
    iconManager = finder::IconManager::make(managerDependencies);

    classifier = std::make_shared<rules::IconTargetClassifier>();
    classifier->homeDirectory = home.string();
    classifier->installedApplicationSearchRoots = {(dir / "Applications").string()};

    rules::AppearancePersistence::Options persistenceOptions;
    persistenceOptions.searchRoots = std::vector<std::string>{(dir / "Applications").string()};
    auto persistence = std::make_shared<rules::AppearancePersistence>(dir / "Appearance", persistenceOptions);
    auto scanner = std::make_shared<rules::LocalIconTargetScanner>();
    // The scanner gets its own copy of the classifier. The home directory and the search roots
    // must therefore be set before this line, as later changes to the shared classifier would not
    // reach the copy.
    scanner->classifier = *classifier;
    scanner->homeDirectory = classifier->homeDirectory;
    rules::AppearanceStore::Options options;
    options.ownershipSearchRoots = std::vector<std::string>{(dir / "Applications").string()};
    options.classifier = classifier;
    options.logSubsystem = "orvex.Quillet";
    options.mainExecutor = main.get();
    options.clock = clock;
    store = std::make_shared<rules::AppearanceStore>(persistence, scanner, nullptr, std::move(options));
    // Kept beside the store so that loadSavedAppearance can read the saved document itself,
    // through the same persistence object the store was built on.
    savedPersistence = persistence;
  }

  // Waits for the manager's callback by pumping the main executor for up to 20 seconds. The
  // optional tells "not answered yet" from "answered false"; a timeout is reported as a test
  // failure and also returns false.
  bool applyCustomIcon(const fs::path& item) {
    std::optional<bool> applied;
    iconManager->applyIcon((dir / "icon.png").string(), item.string(), false, [&](bool ok) { applied = ok; });
    EXPECT_TRUE(main->runUntil([&] { return applied.has_value(); }, std::chrono::seconds(20)));
    return applied.value_or(false);
  }
  // Looks at the metadata of the item itself and not at the manager's view of it, so the checks
  // before and after a run show what is really on the file.
  static bool hasCustomIcon(const fs::path& item) { return finder::FinderIconMetadata::inspect(item.string()).hasCustomIcon; }

  // Starts from the fixture's fakes and replaces only the members set here; the others stay fake.
  // The lambdas capture shared pointers by value, so the objects they call live as long as the
  // controller holds the lambdas.
  IconRestoreAllController::Dependencies realDependencies() {
    IconRestoreAllController::Dependencies d = dependencies();
    d.finderBackupStore = std::make_shared<finder::FinderIconBackupStore>(dir / "FinderIconBackups");
    // Kept so that a test can count the remaining backups after the run through the very store the
    // controller used.
    backupStore = d.finderBackupStore;
    d.classify = [c = classifier](const std::string& path) { return c->classify(path, {}, true); };
    d.restoreIcon = [m = iconManager](const std::string& path, const std::optional<std::string>& bundleIdentifier,
                                      finder::SystemIconRefreshDisposition disposition,
                                      IconRestoreAllController::HelperCompletion completion) {
      m->restoreIcon(path, false, true, bundleIdentifier, false, disposition.batch,
                     finder::IconManager::ResultCompletion(std::move(completion)));
    };
    d.invalidateCachedImages = [m = iconManager](const std::string& path) { m->invalidateCachedImages(path); };
    d.loadSavedAppearance = [p = savedPersistence] { return p->load(); };
    return d;
  }

  fs::path home;
  std::shared_ptr<finder::IconManager> iconManager;
  std::shared_ptr<rules::IconTargetClassifier> classifier;
  std::shared_ptr<rules::AppearanceStore> store;
  std::shared_ptr<rules::AppearancePersistence> savedPersistence;
};

TEST_F(RunEndToEndTest, CustomFinderIconsComeBackOffAndEveryStoreEndsEmpty) {
  if (!platform::xattr::isSupported(dir.string())) GTEST_SKIP() << "the scratch file system has no user extended attributes";
  const fs::path folder = home / "Documents" / "Reports";
  const fs::path file = home / "Documents" / "Notes.txt";
  ASSERT_TRUE(applyCustomIcon(folder));
  ASSERT_TRUE(applyCustomIcon(file));
  ASSERT_TRUE(hasCustomIcon(folder));
  ASSERT_TRUE(hasCustomIcon(file));
  // Only the folder is listed under the key, while both items have a backup. The expected
  // succeeded(2) thus shows two things: the file is found without the key, and the folder, known
  // from two places, is counted once.
  setStrings(kModifiedFoldersKey, {folder.string()});

  controller = IconRestoreAllController::make(realDependencies());
  EXPECT_TRUE(controller->hasRestorableWork(*appearancePort(store), *categories));  // the legacy path
  controller->beginRestoreAll(appearancePort(store), categories, false);
  ASSERT_TRUE(main->runUntil([&] { return !controller->isRestoring(); }, std::chrono::seconds(30)));

  ASSERT_TRUE(controller->status());
  EXPECT_EQ(*controller->status(), Status::succeeded(2)) << controller->status()->message;
  EXPECT_FALSE(hasCustomIcon(folder));
  EXPECT_FALSE(hasCustomIcon(file));
  EXPECT_FALSE(planStore->loadPlan().has_value());
  EXPECT_FALSE(controller->hasPendingPlan());
  EXPECT_FALSE(strings(kModifiedFoldersKey).has_value());
  // A start value that cannot pass: if the callback under the lock never ran, the comparison with
  // 0 below would fail.
  std::size_t backups = 99;
  finder::withFinderIconBackupLock(*backupStore, [&] { backups = backupStore->activeBackupCandidates().size(); });
  EXPECT_EQ(backups, 0u);
  // Both paths go out in a single post, not one post for each item.
  ASSERT_EQ(world.posted.size(), 1u);
  EXPECT_EQ(world.posted.front().size(), 2u);
}

// The backup belongs to the first file, but its path now leads to a different one. The run must
// neither restore onto the new file nor drop the backup's target, so it ends partial with the plan
// still on disk.
TEST_F(RunEndToEndTest, AnItemReplacedAtItsPathIsKeptForReviewAndTheRunStaysPending) {
  if (!platform::xattr::isSupported(dir.string())) GTEST_SKIP() << "the scratch file system has no user extended attributes";
  const fs::path file = home / "Documents" / "Notes.txt";
  ASSERT_TRUE(applyCustomIcon(file));
  // Another file now stands at the path (a new inode): its icon must not be touched.
  fs::remove(file);
  std::ofstream(file) << "someone else's notes";

  controller = IconRestoreAllController::make(realDependencies());
  controller->beginRestoreAll(appearancePort(store), categories, false);
  ASSERT_TRUE(main->runUntil([&] { return !controller->isRestoring(); }, std::chrono::seconds(30)));
  ASSERT_EQ(controller->status()->kind, Status::Kind::partial);
  EXPECT_EQ(controller->status()->message, "Notes.txt changed identity, so its saved icon was preserved for review.");
  const std::optional<IconRestoreAllPlan> plan = planStore->loadPlan();
  ASSERT_TRUE(plan);
  // The target stays in the plan, so the next run still knows about the item that could not be
  // matched.
  EXPECT_EQ(plan->directTargets.size(), 1u);
  EXPECT_TRUE(controller->hasPendingPlan());
}

}  // namespace
}  // namespace quillet::restoreall::testing
