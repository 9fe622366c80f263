// The window as the application opens it: the composition root built by the application value from the process's
// places (a temporary home, user Library and platform root), and the window made from it by the same function
// the program's scene uses, with no option filled by hand. Its pictures are checked pixel by pixel: a library
// icon's tile and a local theme's preview show the icon's colours (not the placeholder), and an application
// bundle in the folder browser shows the icon file its Info.plist names (not the generic folder). Another process
// holding a store's lock never holds the window back: it paints at once and says what it waits for.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QScreen>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QTest>
#include <QTimer>
#include <QBuffer>
#include <QImage>
#include <QMainWindow>
#include <QPainter>

#include "app/LaunchModes.h"
#include "app/QuilletApp.h"
#include "app/AppModel.h"
#include "app/QuilletStartupReconciliationCoordinator.h"
#include "categories/CategoryIconController.h"
#include "categories/OverridePersistence.h"
#include "rules/AppearancePersistence.h"
#include "ui/MainWindowBanners.h"
#include "finder/IconManager.h"
#include "library/IconStorage.h"
#include "library/StoreLockGate.h"
#include "rules/IconTargetClassifier.h"
#include "platform/qt/QtMainExecutor.h"
#include "rules/AppearanceStore.h"
#include "rulemodel/RuleModel.h"
#include "ui/FolderContentView.h"
#include "ui/FolderItemTile.h"
#include "ui/IconSelectorView.h"
#include "ui/LibraryPanelBanner.h"
#include "ui/LibrarySearchBar.h"
#include "ui/ApplyToView.h"
#include "ui/MainWindowToolbar.h"
#include "ui/KavroControls.h"
#include "ui/RestoreAllConfirmation.h"
#include "ui/FolderSidebarView.h"
#include "mutations/ThemeApplicationController.h"
#include "mutations/IconActionController.h"
#include "mutations/IconMutationCoordinator.h"
#include "restoreall/IconRestoreAllController.h"
#include "catalog/MarketplaceStore.h"
#include "ui/LibraryTiles.h"
#include "ui/MainWindowView.h"
#include "ui/QuilletScene.h"
#include "ui/TestApplication.h"
#include "ui/ThemeViews.h"
#include "ui/DesktopConventions.h"
#include "platform/UserDefaults.h"
#include "ui/model/KavroPalette.h"
#include "ui/model/ImageProvider.h"
#include "support/FlockHolder.h"
#include "support/LibraryCompletions.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"

namespace quillet::ui {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const QColor kLibraryGreen(24, 176, 72);
const QColor kThemeOrange(236, 128, 16);
const QColor kApplicationRed(214, 28, 52);

QImage solid(int side, QColor color) {
  QImage image(side, side, QImage::Format_ARGB32);
  image.fill(color);
  return image;
}

QByteArray pngData(const QImage& image) {
  QByteArray data;
  QBuffer buffer(&data);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return data;
}

void writeBytes(const fs::path& path, const QByteArray& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.constData(), bytes.size());
}

void appendBigEndian(QByteArray& bytes, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) bytes.append(static_cast<char>((value >> shift) & 0xFF));
}

// An icon file as application bundles carry it: one 128-pixel PNG element ("ic07") in an "icns" container.
QByteArray icnsData(const QImage& image) {
  const QByteArray png = pngData(image);
  QByteArray element("ic07");
  appendBigEndian(element, static_cast<std::uint32_t>(8 + png.size()));
  element.append(png);
  QByteArray file("icns");
  appendBigEndian(file, static_cast<std::uint32_t>(8 + element.size()));
  file.append(element);
  return file;
}

// How many pixels of the widget, as drawn now, are within a small distance of color.
int pixelsNear(QWidget& widget, QColor color) {
  const QImage shot = widget.grab().toImage().convertToFormat(QImage::Format_ARGB32);
  int count = 0;
  for (int y = 0; y < shot.height(); ++y) {
    for (int x = 0; x < shot.width(); ++x) {
      const QColor pixel = QColor::fromRgba(shot.pixel(x, y));
      if (std::abs(pixel.red() - color.red()) <= 12 && std::abs(pixel.green() - color.green()) <= 12 &&
          std::abs(pixel.blue() - color.blue()) <= 12 && pixel.alpha() >= 240) {
        ++count;
      }
    }
  }
  return count;
}

// Runs the event loop until condition holds or the deadline passes; answers the last result.
bool waitFor(const std::function<bool()>& condition, Clock::duration deadline = std::chrono::seconds(60)) {
  const Clock::time_point end = Clock::now() + deadline;
  while (!condition()) {
    if (Clock::now() >= end) return condition();
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

class CompositionRootWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    testApplication();
    // The executor a normal run installs before the composition root is read.
    platform::MainExecutor::setShared(std::make_shared<platform::QtMainExecutor>());
    root_ = scratch_.path();
    home_ = root_ / "home";
    fs::create_directories(home_ / "Documents");
    fs::create_directories(root_ / "Library");
    fs::create_directories(root_ / "system" / "Applications");
    // The places a started program reads; the test-run marker keeps the catalog off the network and the
    // window's start-up work (helper, reconciliation) out of this process, as under any test harness.
    environment_.set("HOME", home_.string());
    environment_.set("QUILLET_USER_LIBRARY", (root_ / "Library").string());
    environment_.set("QUILLET_PLATFORM_ROOT", (root_ / "system").string());
    environment_.set("XCTestBundlePath", (root_ / "tests.xctest").string());
  }

  void TearDown() override {
    closeApplication();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Runs the event loop until every store of the root has published what it read on its worker.
  static bool readStores(app::QuilletApp& app) {
    return waitFor([&] { return !app.dependencies().isReadingStores(); });
  }

  // Ends the window and the application as TearDown does, so that another can start over the same places.
  void closeApplication() {
    window_.reset();
    // File dialogs forget the application's defaults with it.
    useOpenPanelDefaults(nullptr, {});
    if (app_ && app_->dependencies().normal()) {
      // The library store's pass over its managed folder comes back before the folders go away.
      const library::IconStorage& storage = *app_->dependencies().normal()->iconStorage;
      waitFor([&] { return storage.maintenanceScansReceived() > 0; }, std::chrono::seconds(30));
    }
    app_.reset();
    QApplication::processEvents();
  }

  // The application value as the program's entry makes it, from this process's arguments and places.
  app::QuilletApp& startApplication() {
    platform::MainBundleInfo bundle;
    bundle.identifier = "orvex.Quillet";
    bundle.name = "Quillet";
    app_ = std::make_unique<app::QuilletApp>(app::QuilletApp::Context{
        {"Quillet"}, app::processEnvironment(), bundle, platform::Paths::fromEnvironment()});
    return *app_;
  }

  // Removed last, after the application and everything it started have ended.
  testsupport::ScopedTempDir scratch_{"quillet-root-window"};
  fs::path root_;
  fs::path home_;
  testsupport::ScopedEnvironment environment_;
  std::unique_ptr<app::QuilletApp> app_;
  std::unique_ptr<QMainWindow> window_;
};

TEST_F(CompositionRootWindow, ShowsLibraryImagesAndApplicationIconsWithNothingFilledByHand) {
  // An application with an icon file of its own, installed in the platform root's Applications folder.
  const fs::path application = root_ / "system" / "Applications" / "Sample.app";
  writeBytes(application / "Contents" / "Info.plist",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
             "<key>CFBundleIdentifier</key><string>com.example.sample</string>"
             "<key>CFBundleName</key><string>Sample</string>"
             "<key>CFBundleIconFile</key><string>AppIcon</string></dict></plist>\n");
  writeBytes(application / "Contents" / "Resources" / "AppIcon.icns", icnsData(solid(128, kApplicationRed)));

  // Started as the program's scene starts it: the window is made from the application value, which builds
  // the composition root on that first read.
  app::QuilletApp& app = startApplication();
  window_ = makeApplicationWindow(app);
  window_->show();
  auto* view = window_->findChild<MainWindowView*>();
  ASSERT_NE(view, nullptr);
  const auto& normal = app.dependencies().normal();
  ASSERT_TRUE(normal.has_value());
  library::IconStorage& storage = *normal->iconStorage;
  ASSERT_TRUE(readStores(app));

  // A library icon and a local theme, stored through the library's own imports while the window is open.
  const fs::path images = root_ / "images";
  writeBytes(images / "leaf.png", pngData(solid(64, kLibraryGreen)));
  ASSERT_TRUE(quillet::testsupport::importIconNow(storage, "Leaf", library::LibraryURL::file((images / "leaf.png").string())));
  library::LocalThemeImport theme;
  theme.name = "Sunset";
  for (int i = 0; i < 4; ++i) {
    const fs::path file = images / ("sunset-" + std::to_string(i) + ".png");
    writeBytes(file, pngData(solid(64, kThemeOrange)));
    theme.entries.push_back({"com.example.app" + std::to_string(i), "Entry " + std::to_string(i), file.string()});
  }
  bool themeStored = false;
  std::optional<std::int64_t> themeID;
  storage.importLocalTheme(theme, std::nullopt, {},
                           [&](std::optional<library::LocalIconTheme> stored, std::exception_ptr) {
                             if (stored) themeID = stored->id;
                             themeStored = true;
                           });
  ASSERT_TRUE(waitFor([&] { return themeStored; }));

  IconSelectorView* panel = view->libraryPanel();
  ASSERT_NE(panel, nullptr);
  const auto tileShows = [&](QColor color) {
    return [panel, color] {
      for (LocalIconTile* tile : panel->findChildren<LocalIconTile*>()) {
        // The artwork is 52 points square; the "photo" placeholder has none of these colours.
        if (tile->isVisible() && pixelsNear(*tile, color) >= 44 * 44) return true;
      }
      return false;
    };
  };

  // Searching for the theme: its card previews its icons in their own colours.
  panel->model().setSearchText("Sunset");
  EXPECT_TRUE(waitFor([&] {
    for (ThemePreview* preview : panel->findChildren<ThemePreview*>()) {
      if (preview->isVisible() && pixelsNear(*preview, kThemeOrange) >= 4 * 20 * 20) return true;
    }
    return false;
  })) << "the theme preview shows placeholders";
  panel->model().setSearchText("");

  // The theme's own page: its icons' tiles draw them.
  ASSERT_TRUE(themeID.has_value());
  panel->model().setRoute(LibraryRoute::localTheme(*themeID));
  EXPECT_TRUE(waitFor(tileShows(kThemeOrange))) << "the theme's icons show placeholders";

  // The Local page: the library icon's tile draws the icon, not the "photo" symbol.
  panel->model().setRoute(LibraryRoute::local());
  EXPECT_TRUE(waitFor(tileShows(kLibraryGreen))) << "the library tile shows a placeholder";

  // The Applications folder: the bundle is one tile named after its folder, drawn with its own icon file.
  const std::string applications = (root_ / "system" / "Applications").string();
  view->model().setWorkspaceDestination(rules::WorkspaceDestination::location(applications));
  FolderContentView* browser = view->folderBrowser();
  const auto applicationTileColoured = [&] {
    FolderItemTile* tile = browser->tileFor(application.string());
    return tile != nullptr && tile->isVisible() && pixelsNear(*tile, kApplicationRed) >= 56 * 56;
  };
  EXPECT_TRUE(waitFor(applicationTileColoured)) << "the application shows no icon of its own";
  if (FolderItemTile* tile = browser->tileFor(application.string())) {
    EXPECT_EQ(tile->accessibleName(), QStringLiteral("Sample.app"));
  }
}

TEST_F(CompositionRootWindow, ShowsTheRuleRootsAsWatchedOnceTheirTreesAreWalked) {
  // A tree under the home folder (the default favourite, so the one rule root) for the monitor to walk.
  for (int d = 0; d < 40; ++d) fs::create_directories(home_ / "Documents" / ("folder " + std::to_string(d)) / "inner");
  app::QuilletApp& app = startApplication();
  const auto& normal = app.dependencies().normal();
  ASSERT_TRUE(normal.has_value());
  rules::AppearanceStore& store = *normal->appearanceStore;
  ASSERT_TRUE(readStores(app));
  // An enabled rule that needs files: the window watches its roots. No file matches it, so nothing is applied.
  store.commit(std::nullopt, [](rules::AppearanceSnapshot& snapshot) {
    rules::IconRule rule;
    rule.id = *rules::UUID::parse("00000001-0000-0000-0000-000000000000");
    rule.matcher = rules::RuleMatcher::contentType("public.png");
    rule.icon = rules::RuleIconReference::libraryIcon("unused");
    snapshot.userRules = {rule};
  });

  // The window as a run outside a test harness opens it: its start-up work watches the roots.
  MainWindowView::Options options;
  options.isRunningUnitTests = false;
  window_ = makeMainWindow(app.dependencies(), std::move(options));
  auto* view = window_->findChild<MainWindowView*>();
  ASSERT_NE(view, nullptr);
  EXPECT_FALSE(view->areRuleRootsWatched());
  EXPECT_EQ(view->property(MainWindowView::kRuleRootsWatchedProperty), QVariant(false));

  window_->show();
  EXPECT_EQ(store.monitoredRootPaths(), std::vector<std::string>{home_.string()});
  ASSERT_TRUE(waitFor([&] { return view->areRuleRootsWatched(); })) << "the rule roots never show as watched";
  EXPECT_TRUE(view->state().areRuleRootsWatched);
  EXPECT_EQ(view->property(MainWindowView::kRuleRootsWatchedProperty), QVariant(true));

  // The reconciliation the window asked for at its start runs to its end (nothing to apply) before the
  // application goes away.
  EXPECT_TRUE(waitFor([&] { return store.lastReport().has_value() && !store.isReconciling(); }));

  // Gone from the screen, the window watches nothing and says so.
  window_->hide();
  EXPECT_TRUE(waitFor([&] { return !view->areRuleRootsWatched(); }));
  EXPECT_EQ(view->property(MainWindowView::kRuleRootsWatchedProperty), QVariant(false));
}

TEST_F(CompositionRootWindow, FillsOnlyTheInputsLeftEmptyFromTheRootsOwnPlaces) {
  app::QuilletApp& app = startApplication();
  const app::QuilletApplicationDependencies& dependencies = app.dependencies();
  const platform::Paths& paths = dependencies.environment().paths;
  EXPECT_EQ(paths.systemRoot(), root_ / "system");

  const MainWindowView::Options filled = windowOptions(dependencies);
  EXPECT_EQ(filled.isRunningUnitTests, std::optional<bool>(true));
  EXPECT_EQ(filled.homePath, home_.string());
  EXPECT_EQ(filled.folderBrowser.iconRenderer, &FileIconRenderer::forPaths(paths));
  EXPECT_NE(filled.folderBrowser.iconRenderer, &FileIconRenderer::forPaths(platform::Paths(root_ / "other", root_ / "Library")));
  EXPECT_NE(filled.libraryPanel.images.catalogImages.catalog, nullptr);
  ASSERT_TRUE(filled.libraryPanel.model.makeClassifier);
  EXPECT_EQ(filled.libraryPanel.model.makeClassifier().homeDirectory, home_.string());
  // The library image of a file is the icon manager's cached one, made at the size asked for.
  const fs::path file = root_ / "images" / "leaf.png";
  writeBytes(file, pngData(solid(64, kLibraryGreen)));
  ASSERT_TRUE(filled.libraryPanel.images.cachedImage);
  const QImage image = filled.libraryPanel.images.cachedImage(file.string(), 52);
  EXPECT_EQ(image.size(), QSize(52, 52));
  EXPECT_EQ(QColor(image.pixel(26, 26)), kLibraryGreen);
  EXPECT_TRUE(dependencies.iconManager()->hasCachedImage(file.string(), 52));

  // What a caller set stays as it is.
  MainWindowView::Options given;
  given.isRunningUnitTests = false;
  given.homePath = "/elsewhere";
  FileIconRenderer renderer([](const std::string&, int) { return QImage(); });
  given.folderBrowser.iconRenderer = &renderer;
  bool askedForImage = false;
  given.libraryPanel.images.cachedImage = [&](const std::string&, double) {
    askedForImage = true;
    return QImage();
  };
  const MainWindowView::Options kept = windowOptions(dependencies, given);
  EXPECT_EQ(kept.isRunningUnitTests, std::optional<bool>(false));
  EXPECT_EQ(kept.homePath, "/elsewhere");
  EXPECT_EQ(kept.folderBrowser.iconRenderer, &renderer);
  kept.libraryPanel.images.cachedImage(file.string(), 52);
  EXPECT_TRUE(askedForImage);
}

// What the window showed when anything of it was first painted.
class FirstPaintRecorder final : public QObject {
 public:
  FirstPaintRecorder(QWidget& window, std::function<void()> record) : window_(window), record_(std::move(record)) {
    qApp->installEventFilter(this);
  }
  ~FirstPaintRecorder() override { qApp->removeEventFilter(this); }
  bool painted() const { return painted_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (!painted_ && event->type() == QEvent::Paint && watched->isWidgetType() &&
        static_cast<QWidget*>(watched)->window() == &window_) {
      painted_ = true;
      record_();
    }
    return false;
  }

 private:
  QWidget& window_;
  std::function<void()> record_;
  bool painted_ = false;
};

// The text of the window's banner row of that kind, or nothing when it shows none.
std::optional<std::string> bannerText(MainWindowView& view, WindowBannerKind kind) {
  MainWindowBannerRow* row = view.banners()->rowWidget(kind);
  if (row == nullptr || !row->isVisibleTo(&view)) return std::nullopt;
  return row->textLabel()->text().toStdString();
}

TEST_F(CompositionRootWindow, PaintsAtOnceWhileAnotherProcessHoldsAStoreLockAndShowsTheLibraryWhenItLetsGo) {
  // A first run keeps an icon in the library; its stores make their folders and lock files.
  const fs::path images = root_ / "images";
  writeBytes(images / "leaf.png", pngData(solid(64, kLibraryGreen)));
  {
    app::QuilletApp& app = startApplication();
    ASSERT_TRUE(readStores(app));
    library::IconStorage& storage = *app.dependencies().normal()->iconStorage;
    ASSERT_TRUE(quillet::testsupport::importIconNow(storage, "Leaf", library::LibraryURL::file((images / "leaf.png").string())));
    closeApplication();
  }

  const std::optional<std::string> identifier = "orvex.Quillet";
  const platform::Paths paths = platform::Paths::fromEnvironment();
  const fs::path product = paths.userApplicationSupport() / "Quillet";
  const fs::path libraryLock = product / "IconLibrary" / "library-v1.lock";
  const fs::path appearanceLock =
      rules::AppearancePersistence::defaultDirectoryURL(identifier, paths) / "appearance-v1.lock";
  const fs::path categoryLock = product / "CategoryIcons" / "category-overrides-v1.lock";
  const fs::path planLock =
      app::QuilletStartupReconciliationCoordinator::restoreAllPlanDirectoryURL(identifier, paths) / "restore-all-v1.lock";
  // A store whose saved state the window waits for; the Restore All plan has no row of its own in the window.
  enum class Held { iconLibrary, appearance, categoryIcons, restoreAllPlan };
  struct HeldStore {
    Held store;
    fs::path lockFile;
    // How the window's waiting row names it; empty: the window says nothing of it.
    const char* named;
  };
  const HeldStore library{Held::iconLibrary, libraryLock, "the icon library"};
  const HeldStore appearance{Held::appearance, appearanceLock, "the icon records"};
  const HeldStore categories{Held::categoryIcons, categoryLock, "the category icons"};
  const HeldStore plan{Held::restoreAllPlan, planLock, ""};
  struct Row {
    const char* name;
    std::vector<HeldStore> held;
  };
  const std::vector<Row> rows = {
      {"icon library", {library}},
      {"appearance", {appearance}},
      {"category overrides", {categories}},
      {"Restore All plan", {plan}},
      {"every store at once", {library, appearance, categories, plan}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::unique_ptr<testsupport::FlockHolder>> holders;
    for (const HeldStore& held : row.held) {
      ASSERT_TRUE(fs::is_regular_file(held.lockFile)) << held.lockFile;
      holders.push_back(std::make_unique<testsupport::FlockHolder>());
      ASSERT_TRUE(holders.back()->take(held.lockFile.string()));
    }

    // Nothing on the way to the first paint waits for a held lock: the window is painted within a second of the
    // start (a wait on a held lock lasts its whole bound, ten seconds).
    const Clock::time_point started = Clock::now();
    app::QuilletApp& app = startApplication();
    window_ = makeApplicationWindow(app);
    auto* view = window_->findChild<MainWindowView*>();
    ASSERT_NE(view, nullptr);
    const app::QuilletApplicationDependencies::Normal& objects = *app.dependencies().normal();
    const auto isLoading = [&](Held store) {
      switch (store) {
        case Held::iconLibrary:
          return objects.iconStorage->isLoading();
        case Held::appearance:
          return objects.appearanceStore->isLoading();
        case Held::categoryIcons:
          return objects.categoryController->isLoading();
        case Held::restoreAllPlan:
          return objects.restoreAllController->isLoadingPlan();
      }
      return false;
    };
    // What the first paint showed, taken in that paint: every held store was still being read (so nothing
    // waited for it on the way to the screen) and the window said so.
    std::vector<bool> stillLoading(row.held.size(), false);
    bool planArmed = false;
    std::optional<std::string> waitText;
    bool failureShown = false;
    FirstPaintRecorder firstPaint(*window_, [&] {
      for (std::size_t i = 0; i < row.held.size(); ++i) stillLoading[i] = isLoading(row.held[i].store);
      planArmed = objects.restoreAllController->hasPendingPlan();
      waitText = bannerText(*view, WindowBannerKind::storeWait);
      failureShown = bannerText(*view, WindowBannerKind::libraryFailure) ||
                     bannerText(*view, WindowBannerKind::iconRecordFailure);
    });
    window_->show();
    const Clock::duration sinceStart = Clock::now() - started;
    ASSERT_TRUE(waitFor([&] { return firstPaint.painted(); }, std::chrono::seconds(1) - sinceStart))
        << "the window was not painted within a second of the start";
    EXPECT_FALSE(failureShown);
    for (std::size_t i = 0; i < row.held.size(); ++i) {
      const HeldStore& held = row.held[i];
      EXPECT_TRUE(stillLoading[i]) << held.lockFile << " was read before the first paint";
      if (held.store == Held::restoreAllPlan) {
        // Until the plan is known, Restore All stays armed, as for a plan that cannot be read.
        EXPECT_TRUE(planArmed);
        continue;
      }
      ASSERT_TRUE(waitText.has_value()) << "the window did not say what it waits for";
      EXPECT_EQ(waitText->rfind("Waiting for ", 0), 0u) << *waitText;
      EXPECT_NE(waitText->find(held.named), std::string::npos) << *waitText;
    }
    // Still held: the stores keep waiting and the window keeps saying so.
    QApplication::processEvents();
    for (const HeldStore& held : row.held) {
      EXPECT_TRUE(isLoading(held.store)) << held.lockFile;
      if (held.store != Held::restoreAllPlan) {
        EXPECT_TRUE(bannerText(*view, WindowBannerKind::storeWait).has_value());
      }
    }

    // The holders let go: every store publishes what it read, the waiting row goes, no plan is pending and the
    // library shows the icon of the first run.
    holders.clear();
    ASSERT_TRUE(readStores(app));
    EXPECT_FALSE(objects.restoreAllController->hasPendingPlan());
    EXPECT_TRUE(waitFor([&] { return !bannerText(*view, WindowBannerKind::storeWait); }));
    EXPECT_FALSE(objects.iconStorage->libraryLoadError().has_value());
    EXPECT_EQ(objects.iconStorage->allIcons().size(), 1u);
    IconSelectorView* panel = view->libraryPanel();
    ASSERT_NE(panel, nullptr);
    panel->model().setRoute(LibraryRoute::local());
    EXPECT_TRUE(waitFor([&] {
      for (LocalIconTile* tile : panel->findChildren<LocalIconTile*>()) {
        if (tile->isVisible() && pixelsNear(*tile, kLibraryGreen) >= 44 * 44) return true;
      }
      return false;
    })) << "the library icon never showed";
    closeApplication();
  }
}

// Counts the paints of one window's widgets.
class PaintCounter final : public QObject {
 public:
  explicit PaintCounter(QWidget& window) : window_(window) { qApp->installEventFilter(this); }
  ~PaintCounter() override { qApp->removeEventFilter(this); }
  int paints() const { return paints_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint && watched->isWidgetType() &&
        static_cast<QWidget*>(watched)->window() == &window_) {
      ++paints_;
    }
    return false;
  }

 private:
  QWidget& window_;
  int paints_ = 0;
};

// A change (or a read) on the main thread of the window's composition root while another process holds its store's
// lock: refused at once with the store-in-use message (not after the lock's bound, whose error says something
// else), nothing of the store changed, the window paints again while the holder still holds; once the holder has
// gone the same change is stored.
TEST_F(CompositionRootWindow, AChangeWhileAnotherProcessHoldsTheStoreLockIsRefusedAtOnceAndTheWindowGoesOn) {
  app::QuilletApp& app = startApplication();
  window_ = makeApplicationWindow(app);
  window_->show();
  auto* view = window_->findChild<MainWindowView*>();
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(readStores(app));
  const app::QuilletApplicationDependencies::Normal& objects = *app.dependencies().normal();
  rules::AppearanceStore& appearance = *objects.appearanceStore;
  categories::CategoryIconController& categories = *objects.categoryController;
  ASSERT_FALSE(appearance.loadError().has_value());
  const std::optional<std::string> identifier = "orvex.Quillet";
  const platform::Paths paths = platform::Paths::fromEnvironment();
  const fs::path appearanceLock = rules::AppearancePersistence::defaultDirectoryURL(identifier, paths) / "appearance-v1.lock";
  const fs::path categoryLock = paths.userApplicationSupport() / "Quillet" / "CategoryIcons" / "category-overrides-v1.lock";
  ASSERT_TRUE(fs::is_regular_file(appearanceLock));
  ASSERT_TRUE(fs::is_regular_file(categoryLock));

  const fs::path item = home_ / "Documents" / "notes.txt";
  writeBytes(item, QByteArray("notes"));
  const rules::RuleTarget target = rules::IconTargetClassifier::standard().classify(item.string(), {}, true);
  const auto setOverride = [&] {
    appearance.setItemOverride(rules::ItemIconOverride{target.identity, target.url,
                                                       rules::RuleIconReference::libraryIcon("leaf"),
                                                       rules::Date::now()});
  };
  struct Row {
    const char* store;
    fs::path lockFile;
    std::string message;
    std::function<void()> change;
    std::function<bool()> changed;
  };
  const rules::AppearanceSnapshot before = appearance.snapshot();
  const std::vector<Row> rows = {
      // An item override, as the window's icon actions record one.
      {"appearance", appearanceLock, library::StoreInUse(rules::kAppearanceStoreName).what(), setOverride,
       [&] {
         return appearance.snapshot().itemOverrides.size() == before.itemOverrides.size() + 1 &&
                rules::AppearancePersistence(appearanceLock.parent_path()).load().revision ==
                    appearance.snapshot().revision;
       }},
      // The controller's read of the saved overrides on the main thread (its changes need the system-icon service,
      // which this process does not reach).
      {"category overrides", categoryLock, library::StoreInUse(categories::kCategoryStoreName).what(),
       [&] { (void)categories.savedOverrideCount(); },
       [&] { return categories.savedOverrideCount() == categories.overrides().size(); }},
  };
  PaintCounter painted(*window_);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.store);
    const rules::AppearanceSnapshot snapshot = appearance.snapshot();
    const std::uint64_t categoryRevision = categories.overrideRevision();
    {
      testsupport::FlockHolder holder;
      ASSERT_TRUE(holder.take(row.lockFile.string()));
      try {
        row.change();
        ADD_FAILURE() << "the change went through while another process held the lock";
      } catch (const library::StoreInUse& error) {
        EXPECT_EQ(std::string(error.what()), row.message);
      }
      EXPECT_EQ(appearance.snapshot(), snapshot);
      EXPECT_EQ(categories.overrideRevision(), categoryRevision);
      // Still held: the window paints again.
      const int paints = painted.paints();
      view->update();
      EXPECT_TRUE(waitFor([&] { return painted.paints() > paints; })) << "the window did not paint again";
    }
    row.change();
    EXPECT_TRUE(row.changed());
  }
}

// A change of the icon library made on the window's main thread while another process holds the library's lock:
// the lists show it at once, the window paints again while the holder still holds (the save waits on the
// library's worker), and once the holder has gone the change is stored.
TEST_F(CompositionRootWindow, ALibraryChangeWhileAnotherProcessHoldsItsLockShowsAtOnceAndIsStoredOnceItIsFree) {
  app::QuilletApp& app = startApplication();
  window_ = makeApplicationWindow(app);
  window_->show();
  auto* view = window_->findChild<MainWindowView*>();
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(readStores(app));
  library::IconStorage& storage = *app.dependencies().normal()->iconStorage;
  ASSERT_TRUE(storage.isLibraryWritable());
  const fs::path library = platform::Paths::fromEnvironment().userApplicationSupport() / "Quillet" / "IconLibrary";
  const library::ThemeFavorite favorite{7, "Paper", 3, std::nullopt, {}};
  PaintCounter painted(*window_);
  {
    testsupport::FlockHolder holder;
    ASSERT_TRUE(holder.take((library / "library-v1.lock").string()));
    EXPECT_TRUE(storage.toggleThemeFavorite(favorite));
    EXPECT_TRUE(storage.isThemeFavorite(7)) << "shown at once";
    const int paints = painted.paints();
    view->update();
    EXPECT_TRUE(waitFor([&] { return painted.paints() > paints; })) << "the window did not paint again";
    EXPECT_EQ(storage.savesInProgress(), 1u) << "the save still waits for the lock";
  }
  ASSERT_TRUE(waitFor([&] { return storage.savesInProgress() == 0; }));
  EXPECT_TRUE(storage.isThemeFavorite(7));
  std::ifstream stored(library / "library-v1.json", std::ios::binary);
  const std::string document((std::istreambuf_iterator<char>(stored)), std::istreambuf_iterator<char>());
  EXPECT_NE(document.find("\"Paper\""), std::string::npos) << "the favourite is in the stored document";
}

// Held past the bound of its wait, the library's lock gives the library's retryable error in the window (the
// window went on meanwhile); Retry reads the library again once the holder has gone.
TEST_F(CompositionRootWindow, ALibraryLockHeldPastItsBoundShowsTheErrorAndRetryReadsTheLibrary) {
  const fs::path library = platform::Paths::fromEnvironment().userApplicationSupport() / "Quillet" / "IconLibrary";
  fs::create_directories(library);
  fs::permissions(library, fs::perms::owner_all, fs::perm_options::replace);
  const fs::path lock = library / "library-v1.lock";
  testsupport::FlockHolder holder;
  ASSERT_TRUE(holder.take(lock.string()));

  app::QuilletApp& app = startApplication();
  window_ = makeApplicationWindow(app);
  window_->show();
  auto* view = window_->findChild<MainWindowView*>();
  ASSERT_NE(view, nullptr);
  library::IconStorage& storage = *app.dependencies().normal()->iconStorage;
  ASSERT_TRUE(waitFor([&] { return !storage.isLoading(); }, std::chrono::seconds(120)));
  ASSERT_TRUE(storage.libraryLoadError().has_value());
  EXPECT_EQ(*storage.libraryLoadError(), library::LockWaitExpired(lock.string()).what());
  EXPECT_FALSE(storage.isLibraryWritable());
  ASSERT_TRUE(waitFor([&] { return bannerText(*view, WindowBannerKind::libraryFailure).has_value(); }));
  MainWindowBannerRow* row = view->banners()->rowWidget(WindowBannerKind::libraryFailure);
  EXPECT_EQ(row->secondaryLabel()->toolTip().toStdString(), *storage.libraryLoadError());
  QAbstractButton* retry = row->buttonFor(WindowBannerAction::reloadLibrary);
  ASSERT_NE(retry, nullptr);

  holder.release();
  retry->click();
  ASSERT_TRUE(waitFor([&] { return !storage.isLoading(); }));
  EXPECT_FALSE(storage.libraryLoadError().has_value());
  EXPECT_TRUE(storage.isLibraryWritable());
  EXPECT_TRUE(waitFor([&] { return !bannerText(*view, WindowBannerKind::libraryFailure); }));
}


// The window as the program opens it, at its first layout and at the minimum size, next to what the menu shows.
class WindowAsTheUserMeetsIt : public CompositionRootWindow {
 protected:
  MainWindowView* openWindow() {
    app::QuilletApp& app = startApplication();
    window_ = makeApplicationWindow(app);
    window_->show();
    view_ = window_->findChild<MainWindowView*>();
    if (!readStores(app)) ADD_FAILURE() << "the stores never published what they read";
    return view_;
  }

  // The File, Edit, View or Go menu's item of that title, as the menu bar holds it.
  QAction* menuItem(const QString& title) const {
    for (QAction* menu : window_->menuBar()->actions()) {
      if (menu->menu() == nullptr) continue;
      for (QAction* item : menu->menu()->actions()) {
        if (item->text() == title) return item;
      }
    }
    return nullptr;
  }

  // A click or a double click where a user makes it: through the window system, at the widget's place in its
  // window, so the toolkit finds the widget there and recognises a double click itself.
  static void click(QWidget& widget, std::optional<QPoint> at = std::nullopt) {
    QWidget* top = widget.window();
    QTest::mouseClick(top->windowHandle(), Qt::LeftButton, {}, widget.mapTo(top, at.value_or(widget.rect().center())));
  }
  static void doubleClick(QWidget& widget, std::optional<QPoint> at = std::nullopt) {
    QWidget* top = widget.window();
    QTest::mouseDClick(top->windowHandle(), Qt::LeftButton, {},
                       widget.mapTo(top, at.value_or(widget.rect().center())));
  }

  QAction* restoreAllItem() const { return menuItem(QStringLiteral("Restore All Original Icons…")); }
  bool toolbarOffersRestoreAll() const { return view_->toolbar()->restoreAllButton()->isEnabled(); }

  MainWindowView* view_ = nullptr;
};

// Every label of the widget tree, by its text.
std::vector<QString> labelTexts(const QWidget& root) {
  std::vector<QString> texts;
  for (const QLabel* label : root.findChildren<QLabel*>()) texts.push_back(label->text());
  return texts;
}

TEST_F(WindowAsTheUserMeetsIt, WindowStatesAreWhatAUserIsPromised) {
  MainWindowView* view = openWindow();
  ASSERT_NE(view, nullptr);
  IconSelectorView* panel = view->libraryPanel();
  ASSERT_NE(panel, nullptr);
  const app::QuilletApplicationDependencies::Normal& objects = *app_->dependencies().normal();

  struct State {
    const char* name;
    std::function<void()> arrange;
    std::function<void()> check;
  };
  const std::vector<State> states = {
      {"first layout: the sidebar at its ideal width, the panel at its own",
       [] {},
       [&] {
         const QList<int> sizes = view->splitter()->sizes();
         ASSERT_EQ(sizes.size(), 3);
         EXPECT_EQ(sizes[0], 160);
         EXPECT_EQ(sizes[2], 320);
       }},
      {"shortcut hints name this platform's modifier, as the menu's items do",
       [] {},
       [&] {
         QAction* search = menuItem(QStringLiteral("Search Icon Library"));
         ASSERT_NE(search, nullptr);
         const QString shortcut = search->shortcut().toString(QKeySequence::NativeText);
         EXPECT_EQ(shortcut, QStringLiteral("Ctrl+K"));
         const std::vector<QString> texts = labelTexts(*panel->searchField());
         EXPECT_NE(std::find(texts.begin(), texts.end(), shortcut), texts.end());
         for (const QString& text : labelTexts(*window_)) EXPECT_FALSE(text.contains(QChar(0x2318))) << text.toStdString();
       }},
      {"no changed icons: menu item and toolbar button both unavailable",
       [] {},
       [&] {
         ASSERT_NE(restoreAllItem(), nullptr);
         EXPECT_FALSE(toolbarOffersRestoreAll());
         EXPECT_FALSE(restoreAllItem()->isEnabled());
       }},
      {"a local theme's page: its Use Theme button inside the panel's margin, the panel's surface behind the icons",
       [&] {
         const fs::path image = root_ / "images" / "dot.png";
         writeBytes(image, pngData(solid(64, kThemeOrange)));
         library::LocalThemeImport theme;
         theme.name = "Dots";
         theme.entries.push_back({"com.example.dots", "Dots", image.string()});
         std::optional<std::int64_t> themeID;
         bool stored = false;
         objects.iconStorage->importLocalTheme(theme, std::nullopt, {},
                                               [&](std::optional<library::LocalIconTheme> made, std::exception_ptr) {
                                                 if (made) themeID = made->id;
                                                 stored = true;
                                               });
         ASSERT_TRUE(waitFor([&] { return stored; }));
         ASSERT_TRUE(themeID.has_value());
         panel->model().setRoute(LibraryRoute::localTheme(*themeID));
         waitFor([&] {
           ThemeDetailView* page = panel->findChild<ThemeDetailView*>();
           return page != nullptr && page->isVisible() && page->primaryButton() != nullptr;
         }, std::chrono::seconds(10));
         QApplication::processEvents();
       },
       [&] {
         ThemeDetailView* page = panel->findChild<ThemeDetailView*>();
         ASSERT_NE(page, nullptr);
         QAbstractButton* use = page->primaryButton();
         ASSERT_NE(use, nullptr);
         EXPECT_EQ(use->text(), QStringLiteral("Use Theme"));
         const QRect inPanel(use->mapTo(panel, QPoint(0, 0)), use->size());
         EXPECT_LE(inPanel.right() + 1, panel->width() - 8) << "the button reaches " << inPanel.right();
         EXPECT_EQ(page->width(), panel->width());
         // One icon fits: no scroll bar, and the panel's surface shows below the icon grid.
         QScrollArea* body = page->findChild<QScrollArea*>();
         ASSERT_NE(body, nullptr);
         EXPECT_FALSE(body->verticalScrollBar()->isVisible());
         const QImage shot = panel->grab(QRect(body->mapTo(panel, QPoint(0, 0)), body->size())).toImage();
         EXPECT_EQ(QColor(shot.pixel(shot.width() / 2, shot.height() - 4)).rgb(), KavroPalette::surface().rgb());
         panel->model().setRoute(LibraryRoute::local());
       }},
      {"a failed theme's banner fits inside its frame at the minimum window size",
       [&] {
         window_->resize(window_->minimumSizeHint());
         window_->resize(940, 620);
         library::RemoteTheme theme;  // no assignment manifest: the apply fails at once with its error
         theme.id = 41;
         theme.name = "Broken";
         theme.iconCount = 3;
         objects.themeActions->applyTheme(theme, catalog::MarketplaceStore::shared(), *objects.appearanceStore,
                                          *objects.iconStorage);
         waitFor([&] { return panel->banner()->isVisible(); }, std::chrono::seconds(10));
         QApplication::processEvents();
       },
       [&] {
         LibraryFeedbackBanner* banner = panel->banner();
         ASSERT_TRUE(banner->isVisible());
         EXPECT_EQ(view->size(), QSize(940, 620));
         // The banner lies inside the panel, its message inside the banner's rounded frame (12 points in from
         // the sides, 12 above the bottom), with room for every line the label draws.
         EXPECT_TRUE(panel->rect().contains(banner->geometry())) << banner->geometry().y() << "+" << banner->height();
         const QRect frame(12, 0, banner->width() - 24, banner->height() - 12);
         QLabel* message = banner->messageLabel();
         EXPECT_TRUE(frame.contains(message->geometry()));
         const int needed = message->wordWrap() ? message->heightForWidth(message->width()) : message->sizeHint().height();
         EXPECT_LE(needed, message->height()) << message->text().toStdString();
         EXPECT_FALSE(message->text().isEmpty());
       }},
  };
  for (const State& state : states) {
    SCOPED_TRACE(state.name);
    state.arrange();
    state.check();
  }
}


// One user input at a time, in order, each through the real widget a user would reach: mouse clicks and double
// clicks at on-screen positions, menu items, the modal dialogs they open.
TEST_F(WindowAsTheUserMeetsIt, InputEventsReachWhatTheyAimAt) {
  fs::create_directories(home_ / "Documents" / "Inner");
  writeBytes(home_ / "Documents" / "note.txt", "a note\n");
  const fs::path application = root_ / "system" / "Applications" / "Sample.app";
  writeBytes(application / "Contents" / "Info.plist",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
             "<key>CFBundleIdentifier</key><string>com.example.sample</string></dict></plist>\n");
  MainWindowView* view = openWindow();
  ASSERT_NE(view, nullptr);
  const app::QuilletApplicationDependencies::Normal& objects = *app_->dependencies().normal();
  const fs::path images = root_ / "images";
  writeBytes(images / "leaf.png", pngData(solid(64, kLibraryGreen)));
  ASSERT_TRUE(quillet::testsupport::importIconNow(*objects.iconStorage, "Leaf",
                                                  library::LibraryURL::file((images / "leaf.png").string())));
  IconSelectorView* panel = view->libraryPanel();
  ASSERT_NE(panel, nullptr);
  panel->model().setRoute(LibraryRoute::local());
  FolderContentView* browser = view->folderBrowser();
  const auto title = [&] { return view->toolbar()->titleLabel()->text(); };
  const auto tile = [&](const fs::path& path) { return browser->tileFor(path.string()); };
  const auto shownTile = [&](const fs::path& path) {
    return waitFor([&] { return tile(path) != nullptr && tile(path)->isVisible(); }, std::chrono::seconds(20));
  };
  const auto clickLibraryIcon = [&] {
    ASSERT_TRUE(waitFor([&] {
      for (LocalIconTile* icon : panel->findChildren<LocalIconTile*>()) {
        if (icon->isVisible() && icon->isEnabled()) return true;
      }
      return false;
    }));
    for (LocalIconTile* icon : panel->findChildren<LocalIconTile*>()) {
      if (icon->isVisible()) {
        click(*icon);
        return;
      }
    }
  };
  const auto settled = [&] {
    // The apply has ended: no item action runs and no lease is held.
    return !objects.iconActions->isBusy() &&
           mutations::IconMutationCoordinator::shared().ordinaryLeases().empty();
  };

  struct Input {
    const char* name;
    std::function<void()> perform;
    std::function<void()> check;
  };
  const std::vector<Input> inputs = {
      {"a double click on a folder tile opens the folder",
       [&] {
         ASSERT_TRUE(shownTile(home_ / "Documents"));
         // First a click that selects, then, with the window updated as it is between a user's clicks, a
         // double click at the same place.
         const QPoint at = tile(home_ / "Documents")->mapTo(window_.get(), QPoint(54, 40));
         click(*window_, at);
         QTest::qWait(50);
         doubleClick(*window_, at);
         waitFor([&] { return title() == QStringLiteral("Documents"); }, std::chrono::seconds(10));
       },
       [&] {
         EXPECT_EQ(title(), QStringLiteral("Documents"));
         EXPECT_TRUE(shownTile(home_ / "Documents" / "note.txt"));
       }},
      {"a double click on the tile's name opens the folder too",
       [&] {
         ASSERT_TRUE(shownTile(home_ / "Documents" / "Inner"));
         QLabel* name = tile(home_ / "Documents" / "Inner")->nameLabel();
         doubleClick(*name, name->rect().center());
         waitFor([&] { return title() == QStringLiteral("Inner"); }, std::chrono::seconds(10));
       },
       [&] {
         EXPECT_EQ(title(), QStringLiteral("Inner"));
         click(*view->toolbar()->backButton());
         EXPECT_TRUE(waitFor([&] { return title() == QStringLiteral("Documents"); }, std::chrono::seconds(10)));
       }},
      {"a click on the empty page below the grid clears the selection",
       [&] {
         ASSERT_TRUE(shownTile(home_ / "Documents" / "note.txt"));
         click(*tile(home_ / "Documents" / "note.txt"), QPoint(54, 40));
         ASSERT_EQ(view->state().selectedItems.size(), 1U);
         QWidget* page = browser->findChild<QScrollArea*>()->viewport();
         click(*page, QPoint(page->width() / 2, page->height() - 20));
       },
       [&] { EXPECT_TRUE(view->state().selectedItems.empty()); }},
      {"choosing a library icon for a file: toolbar and menu both offer Restore All",
       [&] {
         click(*tile(home_ / "Documents" / "note.txt"), QPoint(54, 40));
         clickLibraryIcon();
         waitFor([&] { return toolbarOffersRestoreAll() && settled(); }, std::chrono::seconds(30));
         QApplication::processEvents();
       },
       [&] {
         EXPECT_TRUE(toolbarOffersRestoreAll());
         EXPECT_EQ(restoreAllItem()->isEnabled(), toolbarOffersRestoreAll());
       }},
      {"a failed apply to an application leaves Restore All offered where it was",
       [&] {
         view->model().setWorkspaceDestination(
             rules::WorkspaceDestination::location((root_ / "system" / "Applications").string()));
         ASSERT_TRUE(shownTile(application));
         click(*tile(application), QPoint(54, 40));
         // The failure's alert is answered as a user answers it.
         QTimer answer;
         answer.setInterval(20);
         QObject::connect(&answer, &QTimer::timeout, [] {
           if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) box->reject();
         });
         answer.start();
         clickLibraryIcon();
         waitFor([&] { return objects.iconActions->feedback().has_value() && settled(); }, std::chrono::seconds(60));
         waitFor([&] { return toolbarOffersRestoreAll(); }, std::chrono::seconds(5));
       },
       [&] {
         ASSERT_TRUE(objects.iconActions->feedback().has_value());
         EXPECT_TRUE(toolbarOffersRestoreAll());
         EXPECT_TRUE(restoreAllItem()->isEnabled());
       }},
      {"the menu's Restore All asks first, Cancel on the left of Restore All",
       [&] { restoreAllItem()->trigger(); },
       [&] {
         RestoreAllConfirmation* confirmation = view->restoreAllConfirmation();
         ASSERT_TRUE(waitFor([&] { return confirmation->messageBox() && confirmation->messageBox()->isVisible(); },
                             std::chrono::seconds(10)));
         const QList<QAbstractButton*> listed = confirmation->messageBox()->buttons();
         std::vector<QAbstractButton*> buttons(listed.begin(), listed.end());
         std::sort(buttons.begin(), buttons.end(), [](QAbstractButton* a, QAbstractButton* b) {
           return a->mapToGlobal(QPoint(0, 0)).x() < b->mapToGlobal(QPoint(0, 0)).x();
         });
         std::vector<QString> onScreen;
         for (QAbstractButton* button : buttons) {
           if (button->isVisible()) onScreen.push_back(button->text());
         }
         EXPECT_EQ(onScreen, (std::vector<QString>{QStringLiteral("Cancel"), QStringLiteral("Restore All")}));
         click(*confirmation->cancelButton());
         EXPECT_TRUE(waitFor([&] { return confirmation->messageBox() == nullptr; }, std::chrono::seconds(10)));
       }},
      {"the Apply To row after Applications shows the file kinds; Back returns to the folder",
       [&] {
         QAbstractButton* row = view->sidebar()->findChild<QAbstractButton*>(QStringLiteral("applyToRow"));
         ASSERT_NE(row, nullptr);
         click(*row);
       },
       [&] {
         EXPECT_EQ(title(), QStringLiteral("Apply To"));
         EXPECT_EQ(view->workspace(), static_cast<QWidget*>(view->applyToView()));
         click(*view->toolbar()->backButton());
         EXPECT_EQ(title(), QStringLiteral("Applications"));
       }},
  };
  for (const Input& input : inputs) {
    SCOPED_TRACE(input.name);
    input.perform();
    input.check();
  }
}


// What lies on disk reaches the window as the user moves around it: a file copied into the home folder while the
// window shows the applications appears when the user comes back to the home folder, and an application removed
// from the Applications folder and one installed there are shown after the Applications row's Refresh. The
// applications manager is the process's one, made over the first test's places: this case runs in a process of its
// own (tests/ctest-costs.txt).
TEST_F(WindowAsTheUserMeetsIt, FoldersAndApplicationsAreListedAgainAsTheUserComesBack) {
  const fs::path applications = root_ / "system" / "Applications";
  const auto installApplication = [&](const std::string& name, const std::string& identifier) {
    writeBytes(applications / (name + ".app") / "Contents" / "Info.plist",
               QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>") +
                   QByteArray::fromStdString("<key>CFBundleIdentifier</key><string>" + identifier +
                                         "</string></dict></plist>\n"));
  };
  installApplication("Old", "com.example.old");
  MainWindowView* view = openWindow();
  ASSERT_NE(view, nullptr);
  FolderContentView* browser = view->folderBrowser();
  const auto shown = [&](const fs::path& path) {
    FolderItemTile* tile = browser->tileFor(path.string());
    return tile != nullptr && tile->isVisible();
  };
  const auto row = [&](const char* name, const std::optional<QString>& path = std::nullopt) -> QAbstractButton* {
    for (QAbstractButton* button : view->sidebar()->findChildren<QAbstractButton*>(QString::fromLatin1(name))) {
      if (!path || button->property("path").toString() == *path) return button;
    }
    return nullptr;
  };
  ASSERT_TRUE(waitFor([&] { return shown(home_ / "Documents"); }));

  // To the applications, a file copied into the home folder meanwhile, and back through the Home row.
  ASSERT_NE(row("applicationsRow"), nullptr);
  click(*row("applicationsRow"));
  ASSERT_TRUE(waitFor([&] { return shown(applications / "Old.app"); }));
  writeBytes(home_ / "copied.txt", "copied in\n");
  QAbstractButton* home = row("folderRow", QString::fromStdString(home_.string()));
  ASSERT_NE(home, nullptr);
  click(*home);
  EXPECT_TRUE(waitFor([&] { return shown(home_ / "copied.txt"); })) << "the copied file does not show";
  // The same through the history: to the applications, another file copied in, and Back.
  click(*row("applicationsRow"));
  ASSERT_TRUE(waitFor([&] { return shown(applications / "Old.app"); }));
  writeBytes(home_ / "copied again.txt", "copied in\n");
  click(*view->toolbar()->backButton());
  EXPECT_TRUE(waitFor([&] { return shown(home_ / "copied again.txt"); })) << "Back does not list the folder again";

  // Back to the applications: one removed, one installed, then the row's Refresh.
  click(*row("applicationsRow"));
  ASSERT_TRUE(waitFor([&] { return shown(applications / "Old.app"); }));
  fs::remove_all(applications / "Old.app");
  installApplication("New", "com.example.new");
  QAction* refresh = row("applicationsRow")->findChild<QAction*>(QStringLiteral("refreshApplicationsAction"));
  ASSERT_NE(refresh, nullptr);
  ASSERT_TRUE(row("applicationsRow")->actions().contains(refresh)) << "the row's menu does not offer Refresh";
  refresh->trigger();
  EXPECT_TRUE(waitFor([&] { return shown(applications / "New.app") && browser->tileFor((applications / "Old.app").string()) == nullptr; }))
      << "the rescan does not show what is installed";
}


// The window's size and place and the folder of the last file dialog outlast the application, kept as the
// platform keeps them: in the application's defaults under "NSWindow Frame main-AppWindow-1" and
// "NSNavLastRootDirectory".
TEST_F(WindowAsTheUserMeetsIt, TheWindowFrameAndTheDialogFolderSurviveARestart) {
  const fs::path pictures = home_ / "Pictures";
  fs::create_directories(pictures);
  writeBytes(pictures / "icon.png", pngData(solid(16, kLibraryGreen)));
  ASSERT_NE(openWindow(), nullptr);
  EXPECT_EQ(window_->size(), QSize(1100, 720));
  EXPECT_EQ(fileDialogDirectory().toStdString(), home_.string());
  window_->resize(1000, 700);
  rememberFileDialogDirectory(QString::fromStdString((pictures / "icon.png").string()));
  const auto stored = [&] {
    platform::UserDefaults defaults("orvex.Quillet", root_ / "Library" / "Preferences");
    const std::optional<std::string> frame = defaults.string("NSWindow Frame main-AppWindow-1");
    const std::optional<std::string> folder = defaults.string("NSNavLastRootDirectory");
    return frame && frame->find(" 1000 700 ") != std::string::npos && folder == std::string("~/Pictures");
  };
  EXPECT_TRUE(waitFor(stored)) << "the frame or the folder is not in the defaults";
  closeApplication();

  ASSERT_NE(openWindow(), nullptr);
  EXPECT_EQ(window_->size(), QSize(1000, 700));
  EXPECT_EQ(fileDialogDirectory().toStdString(), pictures.string());
}

// A frame stored while the window lay on a screen that is no longer there (right of the one there is now) comes
// back on the screen there is, inside its available area, and never below the window's minimum size.
TEST_F(WindowAsTheUserMeetsIt, AFrameStoredOnAScreenNoLongerThereComesBackOnTheScreenThereIs) {
  {
    platform::UserDefaults defaults("orvex.Quillet", root_ / "Library" / "Preferences");
    defaults.set("NSWindow Frame main-AppWindow-1", platform::plist::Value(std::string("5000 300 1000 700 4000 0 2560 1440 ")));
  }
  ASSERT_NE(openWindow(), nullptr);
  const QRect area = window_->screen()->availableGeometry();
  const QRect shown = window_->geometry();
  const QSize minimum = window_->minimumSizeHint().expandedTo(window_->minimumSize());
  EXPECT_TRUE(area.contains(shown.topLeft())) << shown.x() << "," << shown.y() << " outside the screen's area";
  EXPECT_LE(shown.width(), std::max(area.width(), minimum.width()));
  EXPECT_LE(shown.height(), std::max(area.height(), minimum.height()));
  EXPECT_GE(shown.width(), minimum.width());
  EXPECT_GE(shown.height(), minimum.height());
}

}  // namespace
}  // namespace quillet::ui
