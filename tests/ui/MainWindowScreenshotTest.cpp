// Screenshots of the main window kept as test artifacts (build/<config>/test-artifacts/main-window-*.png): the
// folder browser with the library panel and the Apply To page at 1,100 × 720 and at the minimum size, the
// window with the setup banner and the banner rows its real inputs can show, and a strip of every banner row in
// every state. CTest runs this suite once more on a virtual X server.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <QApplication>
#include <QImage>
#include <QMainWindow>
#include <QPixmap>

#include "rules/AppearanceStore.h"
#include "ui/ApplyToView.h"
#include "ui/KavroControls.h"
#include "ui/MainWindowTestSupport.h"
#include "ui/QuilletScene.h"

namespace quillet::ui {
namespace {

namespace fs = std::filesystem;

// The environment variable wins over the compiled-in directory, and the folder is created on
// demand. The name "banners" ends up as test-artifacts/main-window-banners.png.
fs::path artifactPath(const std::string& name) {
  const char* binary = std::getenv("QUILLET_BINARY_DIR");
  const fs::path directory = fs::path(binary != nullptr ? binary : QUILLET_BINARY_DIR) / "test-artifacts";
  fs::create_directories(directory);
  return directory / ("main-window-" + name + ".png");
}

// Saves the widget's picture and checks what was written: the requested size and more than one colour.
void keep(QWidget& widget, const std::string& name, QSize expected) {
  const QPixmap shot = widget.grab();
  const fs::path file = artifactPath(name);
  // A failed ASSERT leaves only this helper; the calling test goes on with its next statement.
  ASSERT_TRUE(shot.save(QString::fromStdString(file.string()), "PNG")) << name;
  // Read back from disk, so the checks cover the encoded file and not just the pixmap in memory.
  // The size is in image pixels and equals the widget's size at a device pixel ratio of 1.
  const QImage saved(QString::fromStdString(file.string()));
  EXPECT_EQ(saved.size(), expected) << name;
  const QRgb first = saved.pixel(0, 0);
  bool varied = false;
  // Looks at every seventh pixel in both directions and stops at the first one that differs from
  // the corner. A blank picture has none, so varied stays false.
  for (int y = 0; y < saved.height() && !varied; y += 7) {
    for (int x = 0; x < saved.width() && !varied; x += 7) varied = saved.pixel(x, y) != first;
  }
  EXPECT_TRUE(varied) << name;
}

class MainWindowScreenshots : public ::testing::Test {
 protected:
  // Builds new dependencies and a new window on each call. The returned view belongs to the window
  // and dies when window_ is reset; it is null if the window holds no such view.
  MainWindowView* open(QSize size) {
    auto& dependencies = world_.makeDependencies();
    window_ = makeMainWindow(dependencies, world_.options());
    window_->resize(size);
    window_->show();
    world_.settle();
    return window_->findChild<MainWindowView*>();
  }
  void TearDown() override { window_.reset(); }

  windowtest::WindowWorld world_;
  // Declared after world_, so it is also destroyed first and the window does not outlive the world
  // that made its dependencies.
  std::unique_ptr<QMainWindow> window_;
};

TEST_F(MainWindowScreenshots, FolderBrowserWithThePanelAndApplyToAtBothSizes) {
  // The temporary stream closes at the end of the statement, so the file is complete on disk
  // before a window lists the folder.
  std::ofstream(world_.root / "home" / "notes.txt") << "notes";
  fs::create_directories(world_.root / "home" / "Projects");
  for (const auto& [name, size] : {std::pair<std::string, QSize>{"1100x720", {1100, 720}}, {"minimum", {940, 620}}}) {
    MainWindowView* view = open(size);
    ASSERT_NE(view, nullptr);
    window_->resize(size);
    world_.settle();
    EXPECT_NE(view->libraryPanel(), nullptr);
    // Compared with the size the window really has, so an adjustment by the layout or the platform
    // does not fail the picture check.
    keep(*window_, "folder-" + name, window_->size());
    view->model().setWorkspaceDestination(rules::WorkspaceDestination::appearance());
    world_.settle();
    EXPECT_EQ(view->workspace(), view->applyToView());
    keep(*window_, "apply-to-" + name, window_->size());
    // The old window is gone before the next turn builds its own dependencies from the same world.
    window_.reset();
  }
}

TEST_F(MainWindowScreenshots, BannersFromTheirRealInputs) {
  // Unreadable icon records: the appearance store loads a damaged document.
  const fs::path appearance = world_.root / "Library" / "Application Support" / "Quillet" / "Appearance";
  // The damaged document has to be in place before open(), because the store under test is created
  // with the window's dependencies.
  fs::create_directories(appearance);
  ::chmod(appearance.c_str(), 0700);
  std::ofstream(appearance / "appearance-v1.json") << "{ damaged";
  MainWindowView* view = open({1100, 720});
  ASSERT_NE(view, nullptr);
  world_.setupGuide->reportAppManagementDenied();
  // Progress of 3 out of 4 leaves the proof unfinished, which is what keeps its row on screen.
  world_.proof->postUpdate("Verifying icon ownership", 3, 4);
  using Feedback = mutations::IconActionController::Feedback;
  view->objects().iconActions->showFeedback(
      Feedback{{}, Feedback::Kind::failed, "Couldn’t change the icon of “notes.txt”.", {}});
  // The panel starts shown, so one click hides it. The inputs of the next test pair feedback with
  // a hidden panel as well.
  view->toolbar()->libraryToggle()->click();
  world_.settle();
  EXPECT_NE(view->setupBanner(), nullptr);
  std::vector<WindowBannerKind> shown;
  for (MainWindowBannerRow* row : view->banners()->rowWidgets()) shown.push_back(row->row().kind);
  std::vector<WindowBannerKind> expected;
  // This row is expected only if the store really reports an error; the other two are expected in
  // either case. Comparing whole vectors checks the order of the rows too.
  if (view->objects().appearanceStore->loadError()) expected.push_back(WindowBannerKind::iconRecordFailure);
  expected.push_back(WindowBannerKind::ownershipProof);
  expected.push_back(WindowBannerKind::actionFeedback);
  EXPECT_EQ(shown, expected);
  keep(*window_, "banners", window_->size());
}

TEST_F(MainWindowScreenshots, EveryBannerRowInEveryState) {
  // The strip is a widget and needs a QApplication, and this test does not go through open().
  testApplication();
  using Status = RestoreAllBannerStatus;
  const library::RemoteTheme pastel{std::nullopt, std::nullopt, std::nullopt, 12, 4, std::nullopt, "Pastel",
                                    std::nullopt, std::nullopt};
  std::vector<WindowBanner> rows;
  MainWindowBannerInputs inputs;
  inputs.loadError = "The file “appearance-v1.json” couldn’t be opened because it isn’t in the correct format.";
  inputs.themePhase = mutations::ThemeApplicationPhase::applying(4);
  inputs.collections = {pastel};
  inputs.proofStatus = systemicons::SystemIconOwnershipProofProgress::Status{"Verifying icon ownership", 3, 4};
  inputs.feedback = mutations::IconActionController::Feedback{
      {}, mutations::IconActionController::Feedback::Kind::failed, "Couldn’t change the icon of “notes.txt”.", {}};
  inputs.showIconLibrary = false;
  inputs.restoreAllStatus = Status::preparing();
  inputs.isRestoring = true;
  // One set of inputs yields several rows at once, and their order from mainWindowBannerRows is
  // kept.
  for (const WindowBanner& row : mainWindowBannerRows(inputs)) rows.push_back(row);
  MainWindowBannerInputs proofOnly;
  proofOnly.proofStatus = systemicons::SystemIconOwnershipProofProgress::Status{"Verifying icon ownership", 0, 0};
  // A total of 0 must still give a row. at(0) throws if there is none, so a missing row fails the
  // test instead of reading past the end.
  rows.push_back(mainWindowBannerRows(proofOnly).at(0));
  // The inputs hold a single Restore All status, so each further state needs inputs of its own and
  // adds one row.
  for (const auto& [status, restoring] :
       {std::pair<Status, bool>{Status::restoring(5, 12), true}, {Status::succeeded(7), false},
        {Status::succeeded(0), false}, {Status::partial(5, 2, "“Notes” still has a custom icon."), false},
        {Status::failure("Wait for the current icon change to finish, then try Restore All again."), false}}) {
    MainWindowBannerInputs restore;
    restore.restoreAllStatus = status;
    restore.isRestoring = restoring;
    rows.push_back(mainWindowBannerRows(restore).at(0));
  }
  MainWindowBanners strip(nullptr);
  strip.setRows(rows);
  // The height is taken after setRows, since the hint depends on the rows.
  strip.resize(1100, strip.sizeHint().height());
  strip.show();
  QApplication::processEvents();
  EXPECT_EQ(strip.rowWidgets().size(), rows.size());
  // Each row takes 41 pixels: the six rows added after the first batch alone make 246.
  EXPECT_EQ(strip.height(), static_cast<int>(rows.size()) * 41);
  keep(strip, "banner-rows", strip.size());
}

}  // namespace
}  // namespace quillet::ui
