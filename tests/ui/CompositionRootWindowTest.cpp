// The window as the application opens it: the composition root built by the application value from the process's
// places (a temporary home, user Library and platform root), and the window made from it by the same function
// the program's scene uses, with no option filled by hand. Its pictures are checked pixel by pixel: a library
// icon's tile and a local theme's preview show the icon's colours (not the placeholder), and an application
// bundle in the folder browser shows the icon file its Info.plist names (not the generic folder).
#include <gtest/gtest.h>

#include <stdlib.h>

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

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QMainWindow>
#include <QPainter>

#include "app/LaunchModes.h"
#include "app/QuilletApp.h"
#include "finder/IconManager.h"
#include "library/IconStorage.h"
#include "platform/qt/QtMainExecutor.h"
#include "rules/RuleModel.h"
#include "ui/FolderContentView.h"
#include "ui/FolderItemTile.h"
#include "ui/IconSelectorView.h"
#include "ui/LibraryTiles.h"
#include "ui/MainWindowView.h"
#include "ui/QuilletScene.h"
#include "ui/TestApplication.h"
#include "ui/ThemeViews.h"
#include "ui/model/ImageProvider.h"

namespace quillet::ui {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const QColor kLibraryGreen(24, 176, 72);
const QColor kThemeOrange(236, 128, 16);
const QColor kApplicationRed(214, 28, 52);

// Sets process environment variables for the life of the object and puts the earlier values back.
class ScopedEnvironment final {
 public:
  void set(const char* name, const std::string& value) {
    if (saved_.count(name) == 0) {
      const char* old = ::getenv(name);
      saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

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
bool waitFor(const std::function<bool()>& condition, std::chrono::seconds deadline = std::chrono::seconds(60)) {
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
    char pattern[] = "/tmp/quillet-root-window-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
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
    window_.reset();
    if (app_ && app_->dependencies().normal()) {
      // The library store's pass over its managed folder comes back before the folders go away.
      const library::IconStorage& storage = *app_->dependencies().normal()->iconStorage;
      waitFor([&] { return storage.maintenanceScansReceived() > 0; }, std::chrono::seconds(30));
    }
    app_.reset();
    QApplication::processEvents();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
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

  fs::path root_;
  fs::path home_;
  ScopedEnvironment environment_;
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

  // A library icon and a local theme, stored through the library's own imports while the window is open.
  const fs::path images = root_ / "images";
  writeBytes(images / "leaf.png", pngData(solid(64, kLibraryGreen)));
  ASSERT_TRUE(storage.importCustomIcon("Leaf", library::LibraryURL::file((images / "leaf.png").string())));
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

}  // namespace
}  // namespace quillet::ui
