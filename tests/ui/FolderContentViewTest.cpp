// The folder browser on Qt's offscreen platform over real folders, a real item-action controller (its applier
// records instead of changing icons) and a real icon library: listing and the state views, the settings link,
// selection by click, Ctrl-click and rubber band, double click into a folder, drops as file managers send them
// (text/uri-list moved into a folder tile, refused onto an existing name with both files intact, refused on a
// file), library icon payloads applied (not while Restore All runs), foreign payloads ignored, the refresh
// notifications, stale listings, and screenshots of the grid and of each state view kept as test artifacts (the
// Xvfb run of the same tests keeps its own).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <QAbstractButton>
#include <QBuffer>
#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>

#include "app/AppModel.h"
#include "library/IconStorage.h"
#include "mutations/IconActionController.h"
#include "mutations/IconMutationCoordinator.h"
#include "platform/FileURL.h"
#include "platform/NotificationCenter.h"
#include "platform/Crypto.h"
#include "platform/UserDefaults.h"
#include "platform/qt/QtMainExecutor.h"
#include "ui/FolderContentView.h"
#include "ui/FolderItemTile.h"
#include "ui/TestApplication.h"
#include "ui/model/ImageProvider.h"
#include "ui/model/WindowNotifications.h"
#include "support/LibraryCompletions.h"

namespace quillet::ui {
namespace {

namespace fs = std::filesystem;

// The unnamed stream closes at the end of the statement, so the text is on disk before the next
// line runs. An existing file is overwritten, but parent folders are not created, so a test makes
// them first.
void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
// A file that cannot be opened reads as an empty string, so comparing the result with non-empty
// text also fails when the file is missing.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs the event loop until the condition holds; the limit only keeps a broken build from hanging.
bool waitUntil(const std::function<bool()>& condition) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The condition is tested before the clock, so one that already holds returns true without any
  // event being processed.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 10);
    // processEvents returns at once when the queue is empty; the short sleep keeps this loop from
    // spinning and leaves the processor to the threads it waits for.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A new QImage holds uninitialised pixels, so the fill is needed before use. Callers pass qRgb
// values, whose alpha is 255, which makes the square opaque.
QImage solid(QRgb colour) {
  QImage image(64, 64, QImage::Format_ARGB32);
  image.fill(colour);
  return image;
}

// SetUp builds the services over a fresh folder tree, but no view: a test calls open() with the
// folder and options it needs, drives the view through clicks, drops and the bindings, then checks
// the bindings, the recorded calls and the disk.
class FolderBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    // Qt needs the application object before any widget or pixmap is made, so this comes first.
    testApplication();
    std::string pattern = (fs::path(::testing::TempDir()) / "folder-browser-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X characters in the string's own buffer, which
    // is why pattern is mutable and is copied to root_ only afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    shown_ = root_ / "Shown";
    fs::create_directories(shown_ / "Dest");
    // A directory on disk whose name marks it as an application; the drop tests rely on it being
    // refused as a move target although it is a directory.
    fs::create_directories(shown_ / "Mail.app" / "Contents");
    write(shown_ / "notes.txt", "notes");
    // These two names tell the sort orders apart. By bytes, "Mail.app" would come before "file10";
    // by letters without case, "file10" would come before "File2", since 1 sorts below 2. The
    // listing test expects File2, file10, Mail.app, so case is ignored and digits compare as
    // numbers.
    write(shown_ / "File2", "2");
    write(shown_ / "file10", "10");
    // Must never turn up in a listing; the exact name list in the first listing test would catch
    // it.
    write(shown_ / ".hidden", "h");

    main_ = std::make_unique<platform::QtMainExecutor>();
    coordinator_ = mutations::IconMutationCoordinator::make(*main_);
    defaults_ = std::make_shared<platform::UserDefaults>("orvex.Quillet", root_ / "Preferences");
    libraryDefaults_ = std::make_shared<platform::UserDefaults>("orvex.Quillet.library", root_ / "Preferences");
    library::IconStorage::Options options;
    // The library, like the preferences, gets its directories below root_, so a run leaves the
    // user's own data alone and TearDown removes everything with one call.
    options.libraryDirectory = root_ / "Library";
    options.customIconsDirectory = root_ / "Custom";
    options.legacyAssetDirectories = std::vector<fs::path>{};
    options.startsBackgroundMaintenance = false;
    options.applicationSupportDirectory = root_ / "Support";
    options.homeDirectory = root_ / "Home";
    storage_ = std::make_shared<library::IconStorage>(options, *libraryDefaults_);
    mutations::IconActionController::Dependencies d;
    d.defaults = defaults_;
    d.legacyAssetDirectory = root_ / "Assets";
    // Reports success without touching the target, so applied_ gains one path for each application
    // that gets as far as the applier. An empty applied_ therefore proves that a drop was stopped
    // earlier.
    d.directIconApplier = [this](fs::path target, fs::path) -> QCoro::Task<bool> {
      applied_.push_back(target);
      co_return true;
    };
    d.directIconRemover = [](fs::path) -> QCoro::Task<bool> { co_return true; };
    d.allowNewApprovalCycles = [] {};
    // The controller gets plain pointers to the coordinator, the executor and the notification
    // centre, so these have to outlive it; TearDown releases actions_ while they still exist.
    d.coordinator = coordinator_.get();
    d.mainExecutor = main_.get();
    d.notificationCenter = &center_;
    d.logSubsystem = "orvex.Quillet";
    actions_ = mutations::IconActionController::make(d);
    appModel_ = std::make_shared<app::AppModel>();
    // Directories become blue squares and everything else pink ones, which makes them easy to tell
    // apart in the screenshots. Mail.app is a directory and so turns out blue. The requested size
    // is ignored.
    renderer_ = std::make_unique<FileIconRenderer>(
        [](const std::string& path, int) { return solid(fs::is_directory(path) ? qRgb(80, 120, 220) : qRgb(230, 90, 120)); },
        [] { return 1.0; }, main_.get());
  }

  void TearDown() override {
    // The view goes first because it was given plain pointers to the bindings, the renderer and
    // the notification centre.
    view_.reset();
    // The tiles' icon renders still on their way come back (and end) before the renderer and executor go.
    EXPECT_TRUE(waitUntil([this] { return renderer_->rendersInFlight() == 0; }));
    bindings_.reset();
    actions_.reset();
    storage_.reset();
    // With an error code, remove_all reports a failure instead of throwing, so a leftover file
    // cannot fail a test that has passed.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Builds the view on a history with one entry and returns once its first listing has been
  // applied, so a caller can ask for tiles straight away. The options are taken by value because
  // the gaps are filled in before they are moved into the view.
  FolderContentView& open(const fs::path& folder, FolderContentView::Options options = {}) {
    bindings_ = std::make_unique<FolderBrowserBindings>();
    bindings_->setNavigation({{folder.string()}, 0, folder.string()});
    // Only callbacks the test left unset are filled in. They read the fixture's members when
    // called, so a test can change restoring_ or commandHeld_ after the view is open. The
    // notification centre and the renderer below are replaced in any case.
    if (!options.isRestoringAllIcons) options.isRestoringAllIcons = [this] { return restoring_; };
    if (!options.openURL) options.openURL = [this](const std::string& url) { openedURLs_.push_back(url); };
    if (!options.isCommandHeld) options.isCommandHeld = [this] { return commandHeld_; };
    options.notificationCenter = &center_;
    options.iconRenderer = renderer_.get();
    view_ = std::make_unique<FolderContentView>(
        FolderContentView::Objects{storage_, actions_, appModel_, nullptr}, bindings_.get(), std::move(options));
    // A fixed size keeps the tile layout and the screenshots the same from run to run.
    view_->resize(640, 480);
    view_->show();
    EXPECT_TRUE(waitUntil([this] { return view_->loadState().hasLoadedOnce(); }));
    return *view_;
  }

  // Returns before the new folder has been listed, so callers wait for the expected shownState()
  // before checking anything else.
  void go(const fs::path& folder) {
    const int before = loads_;
    bindings_->setFolderPath(folder.string());
    (void)before;
  }

  // Names in display order after the search filter, so one comparison covers both the sorting and
  // the filtering.
  std::vector<std::string> shownNames() const {
    std::vector<std::string> names;
    for (const FolderItem& item : view_->loadState().filteredItems()) names.push_back(item.name());
    return names;
  }

  // Sends the press and release straight to the widget's centre. sendEvent delivers synchronously,
  // so the effect can be checked on the next line. The tests simulate a held Ctrl through
  // commandHeld_, which the view reads by its isCommandHeld option, not through the modifiers
  // here.
  static void click(QWidget* widget, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    const QPointF at(widget->width() / 2.0, widget->height() / 2.0);
    QMouseEvent press(QEvent::MouseButtonPress, at, widget->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, modifiers);
    QApplication::sendEvent(widget, &press);
    // The buttons argument is the state after the event: the left button is still down in the
    // press and no longer in the release.
    QMouseEvent release(QEvent::MouseButtonRelease, at, widget->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                        modifiers);
    QApplication::sendEvent(widget, &release);
  }

  // A drop as a file manager sends it: the URIs as text/uri-list, no source object in this process.
  static std::unique_ptr<QMimeData> uriList(const std::vector<fs::path>& paths) {
    auto data = std::make_unique<QMimeData>();
    QByteArray text;
    // The text/uri-list format ends each URI with CR LF, the last one included.
    for (const fs::path& path : paths) text += QByteArray::fromStdString(platform::fileURLString(path.string())) + "\r\n";
    data->setData("text/uri-list", text);
    return data;
  }

  // Sends the enter alone, with no leave or drop after it, so the hover it causes stays and can be
  // checked afterwards.
  static bool dragEnterAccepted(QWidget* tile, const QMimeData* data) {
    QDragEnterEvent enter(QPoint(20, 20), Qt::MoveAction | Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    // QWidget::event is protected while QObject::event is public; the cast makes the call compile,
    // and virtual dispatch still reaches the tile's own handler.
    static_cast<QObject*>(tile)->event(&enter);
    return enter.isAccepted();
  }

  // A whole drop as the platform delivers it to the tile: the drag enters, then drops. The events go to the tile's
  // own handler (the application's drag manager would route them by its own current drag, which a test has not).
  static bool drop(QWidget* tile, const QMimeData* data) {
    QDragEnterEvent enter(QPoint(20, 20), Qt::MoveAction | Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    static_cast<QObject*>(tile)->event(&enter);
    // A target that refuses the enter gets no drop, so a refusal ends the sequence here.
    if (!enter.isAccepted()) return false;
    QDropEvent event(QPointF(20, 20), Qt::MoveAction | Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    static_cast<QObject*>(tile)->event(&event);
    // Acceptance only says that the tile took the drop. A file move ends later with
    // dropMoveFinished and may still fail, and an icon payload that is then ignored is accepted
    // too.
    return event.isAccepted();
  }

  // Stores a real icon in the library, so that a payload carrying its stringId can be resolved on
  // drop.
  library::Icon libraryIcon() {
    library::Icon icon;
    icon.id = platform::makeUUIDString();
    icon.stringId = platform::makeUUIDString();
    icon.name = "pink";
    icon.localImageURLString = "file://" + (root_ / "Custom" / "pink.png").string();
    QByteArray png;
    QBuffer buffer(&png);
    // The buffer is still closed here; QImage::save opens it for writing itself and the PNG bytes
    // land in png.
    solid(qRgb(255, 79, 139)).save(&buffer, "PNG");
    const platform::Bytes bytes(png.begin(), png.end());
    const std::optional<library::Icon> kept = quillet::testsupport::persistIconNow(*storage_, icon, bytes);
    EXPECT_TRUE(kept.has_value());
    // The icon as the library returned it is preferred. The fallback only avoids reading an empty
    // optional after the expectation above has already failed the test.
    return kept.value_or(icon);
  }

  void saveScreenshot(const std::string& name) {
    // Lets pending layout and state changes take effect before the picture is taken.
    QApplication::processEvents();
    const QPixmap shot = view_->grab();
    const fs::path artifacts = fs::path(QUILLET_BINARY_DIR) / "test-artifacts";
    fs::create_directories(artifacts);
    // The platform name keeps runs on different Qt platforms from overwriting each other; the
    // empty state on the offscreen platform is saved as folder-content-empty-offscreen.png.
    const fs::path file =
        artifacts / ("folder-content-" + name + "-" + QGuiApplication::platformName().toStdString() + ".png");
    ASSERT_TRUE(shot.save(QString::fromStdString(file.string()), "PNG"));
    // The checks read the file back instead of using the pixmap in memory, so they cover the
    // artifact that is really kept.
    const QImage saved(QString::fromStdString(file.string()));
    ASSERT_FALSE(saved.isNull());
    // The workspace colour fills the bottom-left corner.
    EXPECT_EQ(saved.pixelColor(2, saved.height() - 2).rgb(), QColor(0xFB, 0xFB, 0xFC).rgb()) << name;
  }

  fs::path root_;
  fs::path shown_;
  // Members are destroyed in reverse order, so the notification centre and the executor, declared
  // before the objects that point to them, outlive those objects.
  platform::NotificationCenter center_;
  std::unique_ptr<platform::QtMainExecutor> main_;
  std::shared_ptr<mutations::IconMutationCoordinator> coordinator_;
  std::shared_ptr<platform::UserDefaults> defaults_;
  std::shared_ptr<platform::UserDefaults> libraryDefaults_;
  std::shared_ptr<library::IconStorage> storage_;
  std::shared_ptr<mutations::IconActionController> actions_;
  std::shared_ptr<app::AppModel> appModel_;
  std::unique_ptr<FileIconRenderer> renderer_;
  std::unique_ptr<FolderBrowserBindings> bindings_;
  std::unique_ptr<FolderContentView> view_;
  // Targets handed to the recording applier, in call order.
  std::vector<fs::path> applied_;
  // Links the view asked to open; recording them keeps the settings button from launching
  // anything.
  std::vector<std::string> openedURLs_;
  bool restoring_ = false;
  bool commandHeld_ = false;
  int loads_ = 0;
};

// ---- listing and states ----

TEST_F(FolderBrowser, ListsTheFolderInFinderOrderAndShowsEachState) {
  FolderContentView& view = open(shown_);
  EXPECT_EQ(shownNames(), (std::vector<std::string>{"Dest", "File2", "file10", "Mail.app", "notes.txt"}));
  EXPECT_EQ(view.shownState(), FolderShownState::grid);
  ASSERT_NE(view.tileFor((shown_ / "notes.txt").string()), nullptr);
  // Icons are rendered asynchronously, so a tile exists before its icon does.
  EXPECT_TRUE(waitUntil([&] { return view.tileFor((shown_ / "notes.txt").string())->hasFetchedIcon(); }));

  // The filter works on the items already loaded, so the state changes inside the call and no wait
  // is needed. The message repeats the search text with its case unchanged.
  view.setSearchText("ZZ");
  EXPECT_EQ(view.shownState(), FolderShownState::noMatches);
  EXPECT_EQ(view.stateView()->messageLabel()->text().toStdString(), "Nothing here matches “ZZ”.");
  view.setSearchText("");

  // This path was never created, which gives the missing state and not the unreadable one; there
  // is no permission to grant, so the button stays hidden.
  go(root_ / "gone");
  ASSERT_TRUE(waitUntil([&] { return view.shownState() == FolderShownState::missing; }));
  EXPECT_EQ(view.stateView()->titleLabel()->text().toStdString(), "This folder is no longer available");
  EXPECT_FALSE(view.stateView()->button()->isVisible());

  go(shown_ / "notes.txt");  // not a folder: unreadable
  ASSERT_TRUE(waitUntil([&] { return view.shownState() == FolderShownState::unreadable; }));
  EXPECT_EQ(view.stateView()->titleLabel()->text().toStdString(), "Quillet can’t read this folder");
  ASSERT_TRUE(view.stateView()->button()->isVisible());
  EXPECT_EQ(view.stateView()->button()->text().toStdString(), "Open Privacy & Security");
  click(view.stateView()->button());
  EXPECT_EQ(openedURLs_, std::vector<std::string>{"x-apple.systempreferences:com.apple.preference.security?Privacy_FilesAndFolders"});

  // SetUp leaves Dest without entries, so it stands for a folder that lists well but has nothing
  // to show.
  go(shown_ / "Dest");
  ASSERT_TRUE(waitUntil([&] { return view.shownState() == FolderShownState::empty; }));
  EXPECT_EQ(view.stateView()->titleLabel()->text().toStdString(), "This folder is empty");
}

// The listing of /slow is held back until /fast is on screen, then let go, so its result arrives
// after the user has moved on. It must not replace the newer one or leave the view loading.
TEST_F(FolderBrowser, OnlyTheLastFolderChosenIsShownWhenAnEarlierListingEndsLate) {
  std::mutex lock;
  std::condition_variable released;
  bool release = false;
  std::atomic<int> slowDone{0};
  FolderContentView::Options options;
  options.listFolder = [&](const std::string& path) {
    if (path == "/slow") {
      std::unique_lock guard(lock);
      // Blocks the thread that runs the listing, so this test depends on listFolder running off
      // the GUI thread. The predicate covers a wake-up without cause and a release that came
      // first; the time limit bounds the wait if the test gives up early.
      released.wait_for(guard, std::chrono::seconds(20), [&] { return release; });
      FolderLoadOutcome outcome;
      // A path no other listing returns, so it would be noticed if the late result were applied.
      outcome.contents = {{"/slow/late", false}};
      slowDone = 1;
      return outcome;
    }
    FolderLoadOutcome outcome;
    outcome.contents = {{path + "/item", false}};
    return outcome;
  };
  // Without a delay the spinner would be due at once, so the grid seen during the load shows that
  // the old tiles hold it back, not a timer.
  options.spinnerDelay = std::chrono::milliseconds(0);
  FolderContentView& view = open("/first", options);
  bindings_->setSelectedItems({"/first/item"});
  bindings_->setFolderPath("/slow");
  EXPECT_TRUE(bindings_->selectedItems().empty());  // a new folder empties the selection
  // The spinner shows while the first listing of the folder runs and nothing of it is on screen... except the
  // previous folder's tiles, which stay until the new listing is applied.
  ASSERT_TRUE(waitUntil([&] { return view.loadState().isLoading(); }));
  EXPECT_EQ(view.shownState(), FolderShownState::grid);
  bindings_->setFolderPath("/fast");
  // The name alone is not enough: /first and /fast both list an entry called "item", so the full
  // path decides which folder is shown.
  ASSERT_TRUE(waitUntil([&] { return shownNames() == std::vector<std::string>{"item"} &&
                                     view.loadState().items().front().path == "/fast/item"; }));
  {
    // The flag changes under the mutex, so the waiting thread cannot miss the notification between
    // testing the flag and going to sleep.
    std::lock_guard guard(lock);
    release = true;
  }
  released.notify_all();
  ASSERT_TRUE(waitUntil([&] { return slowDone == 1; }));
  // slowDone is set just before the listing returns, so the outcome may still be on its way to the
  // GUI thread; these turns give it the chance to arrive and be dropped.
  for (int i = 0; i < 20; ++i) QApplication::processEvents();
  EXPECT_EQ(view.loadState().items().front().path, "/fast/item");
  EXPECT_FALSE(view.loadState().isLoading());
}

// ---- selection and navigation ----

TEST_F(FolderBrowser, ClicksCtrlClicksRubberBandAndFilterKeepTheSelectionInStep) {
  FolderContentView& view = open(shown_);
  const std::string notes = (shown_ / "notes.txt").string();
  const std::string file2 = (shown_ / "File2").string();
  click(view.tileFor(notes));
  EXPECT_EQ(bindings_->selectedItems(), std::set<std::string>{notes});
  EXPECT_TRUE(view.tileFor(notes)->inputs().isSelected);
  // From here a click toggles one item and leaves the others: the first adds File2 to notes.txt,
  // the second takes notes.txt out again.
  commandHeld_ = true;
  click(view.tileFor(file2));
  EXPECT_EQ(bindings_->selectedItems(), (std::set<std::string>{notes, file2}));
  click(view.tileFor(notes));
  EXPECT_EQ(bindings_->selectedItems(), std::set<std::string>{file2});
  commandHeld_ = false;

  // A band over the centres of the first two tiles replaces the selection, Ctrl or not.
  const QRectF first = view.itemFrames().at((shown_ / "Dest").string());
  const QRectF second = view.itemFrames().at(file2);
  commandHeld_ = true;
  view.rubberBandChanged(first.topLeft() + QPointF(40, 40), second.center() + QPointF(2, 2));
  EXPECT_TRUE(view.isRubberBandVisible());
  EXPECT_EQ(bindings_->selectedItems(), (std::set<std::string>{(shown_ / "Dest").string(), file2}));
  // Ending a real band only hides it; the two items it covered stay selected.
  view.rubberBandEnded();
  EXPECT_FALSE(view.isRubberBandVisible());
  EXPECT_EQ(bindings_->selectedItems().size(), 2u);
  // A tiny band counts as a click on the background.
  view.rubberBandChanged(QPointF(1, 1), QPointF(4, 3));
  view.rubberBandEnded();
  EXPECT_TRUE(bindings_->selectedItems().empty());

  // commandHeld_ is still true, but the selection is empty, so toggling the tile selects it.
  click(view.tileFor(notes));
  // "notes.txt" does not contain "file", so the selected tile is filtered out.
  view.setSearchText("file");
  EXPECT_TRUE(bindings_->selectedItems().empty());  // the hidden item left the selection
  view.setSearchText("");
  click(view.tileFor(notes));
  // The event goes to the grid widget itself, so no tile receives it even if one lies at the
  // grid's centre. The selection is cleared although Ctrl still counts as held.
  click(view.gridView());  // the background
  EXPECT_TRUE(bindings_->selectedItems().empty());
}

TEST_F(FolderBrowser, DoubleClickingAFolderEntersItAfterTheEventAndFilesStayPut) {
  FolderContentView& view = open(shown_);
  // Puts the shown folder in the middle of the history, with /y as a forward entry, so that
  // entering a folder has something to cut off.
  bindings_->setNavigation({{"/x", shown_.string(), "/y"}, 1, shown_.string()});
  QApplication::processEvents();
  ASSERT_TRUE(waitUntil([&] { return view.loadState().hasLoadedOnce() && !view.loadState().items().empty(); }));
  // The second field says that the item is not a folder, so the double tap must not navigate.
  view.handleDoubleTap({(shown_ / "notes.txt").string(), false});
  QApplication::processEvents();
  EXPECT_EQ(bindings_->folderPath(), shown_.string());
  FolderItemTile* dest = view.tileFor((shown_ / "Dest").string());
  ASSERT_NE(dest, nullptr);
  QMouseEvent twice(QEvent::MouseButtonDblClick, QPointF(50, 50), dest->mapToGlobal(QPointF(50, 50)), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(dest, &twice);
  EXPECT_EQ(bindings_->folderPath(), shown_.string());  // deferred to the next turn
  ASSERT_TRUE(waitUntil([&] { return bindings_->folderPath() == (shown_ / "Dest").string(); }));
  // Entering Dest from index 1 drops everything after it and appends the new folder: /x, Shown, /y
  // becomes /x, Shown, Dest, with the index at 2.
  EXPECT_EQ(bindings_->navigationStack(), (std::vector<std::string>{"/x", shown_.string(), (shown_ / "Dest").string()}));
  EXPECT_EQ(bindings_->currentIndex(), 2);
  ASSERT_TRUE(waitUntil([&] { return view.shownState() == FolderShownState::empty; }));
}

TEST_F(FolderBrowser, DraggingATileCarriesOnlyItsOwnFileURL) {
  FolderContentView& view = open(shown_);
  const std::string notes = (shown_ / "notes.txt").string();
  const std::string file2 = (shown_ / "File2").string();
  bindings_->setSelectedItems({notes, file2});
  // Calls the tile's drag callback directly, since a real drag would start a loop of its own.
  // Dragging a selected tile keeps the selection of two, yet the payload names just the tile under
  // the pointer.
  std::unique_ptr<QMimeData> carried = view.tileFor(notes)->inputs().onDragStart();
  EXPECT_EQ(bindings_->selectedItems(), (std::set<std::string>{notes, file2}));
  ASSERT_EQ(carried->urls().size(), 1);
  EXPECT_EQ(carried->urls().front().toLocalFile().toStdString(), notes);
  // file10 was not selected, so dragging it makes it the whole selection.
  carried = view.tileFor((shown_ / "file10").string())->inputs().onDragStart();
  EXPECT_EQ(bindings_->selectedItems(), std::set<std::string>{(shown_ / "file10").string()});
}

// ---- drops ----

TEST_F(FolderBrowser, AFileManagersUriListIsMovedIntoTheFolderTileFirstItemOnly) {
  FolderContentView& view = open(shown_);
  fs::create_directories(root_ / "Desk");
  write(root_ / "Desk" / "first.txt", "first");
  write(root_ / "Desk" / "second.txt", "second");
  // A counter and not a flag, so the checks can ask for exactly one finished move although two
  // files were offered.
  int finished = 0;
  bool succeeded = false;
  QObject::connect(&view, &FolderContentView::dropMoveFinished, [&](bool ok) {
    ++finished;
    succeeded = ok;
  });
  FolderItemTile* dest = view.tileFor((shown_ / "Dest").string());
  auto data = uriList({root_ / "Desk" / "first.txt", root_ / "Desk" / "second.txt"});
  EXPECT_TRUE(dragEnterAccepted(dest, data.get()));
  EXPECT_EQ(view.hoveredItem(), (shown_ / "Dest").string());
  EXPECT_TRUE(dest->look().background.has_value());  // the drop-target look
  // drop() sends an enter of its own before the drop, so the hover set above is entered again and
  // must be gone once the drop is done.
  EXPECT_TRUE(drop(dest, data.get()));
  EXPECT_EQ(view.hoveredItem(), std::nullopt);
  // The move runs after the drop event has returned; the disk is not settled before this signal.
  ASSERT_TRUE(waitUntil([&] { return finished == 1; }));
  EXPECT_TRUE(succeeded);
  EXPECT_EQ(read(shown_ / "Dest" / "first.txt"), "first");
  // The source must be gone as well, which tells a move from a copy.
  EXPECT_FALSE(fs::exists(root_ / "Desk" / "first.txt"));
  EXPECT_EQ(read(root_ / "Desk" / "second.txt"), "second");  // further files are ignored
  // A successful move asks for one new listing of the shown folder; the refused move in the next
  // test leaves this at 0.
  EXPECT_EQ(view.folderLoadRevision(), 1);
}

TEST_F(FolderBrowser, AMoveOntoAnExistingNameIsRefusedWithBothFilesIntact) {
  FolderContentView& view = open(shown_);
  fs::create_directories(root_ / "Desk");
  write(root_ / "Desk" / "notes.txt", "incoming");
  write(shown_ / "Dest" / "notes.txt", "already here");
  int finished = 0;
  QObject::connect(&view, &FolderContentView::dropMoveFinished, [&](bool) { ++finished; });
  auto data = uriList({root_ / "Desk" / "notes.txt"});
  // The tile accepts the drop because a folder is a valid target; the name clash only comes out
  // when the move is tried, and is reported through the controller's feedback.
  EXPECT_TRUE(drop(view.tileFor((shown_ / "Dest").string()), data.get()));
  ASSERT_TRUE(waitUntil([&] { return finished == 1; }));
  ASSERT_TRUE(actions_->feedback().has_value());
  EXPECT_EQ(actions_->feedback()->kind, mutations::IconActionController::Feedback::Kind::failed);
  EXPECT_EQ(actions_->feedback()->message, "“notes.txt” already exists in “Dest”.");
  EXPECT_EQ(read(root_ / "Desk" / "notes.txt"), "incoming");
  EXPECT_EQ(read(shown_ / "Dest" / "notes.txt"), "already here");
  EXPECT_EQ(view.folderLoadRevision(), 0);  // not listed again after a failure
}

TEST_F(FolderBrowser, FilesAreRefusedOnFilesAndApplicationBundles) {
  FolderContentView& view = open(shown_);
  write(root_ / "loose.txt", "loose");
  auto data = uriList({root_ / "loose.txt"});
  EXPECT_FALSE(dragEnterAccepted(view.tileFor((shown_ / "notes.txt").string()), data.get()));
  // On disk the bundle is a directory, so a check for directories alone would let the file be
  // moved inside it.
  EXPECT_FALSE(dragEnterAccepted(view.tileFor((shown_ / "Mail.app").string()), data.get()));
  EXPECT_FALSE(drop(view.tileFor((shown_ / "Mail.app").string()), data.get()));
  // Gives a move that was started in spite of the refusal time to show before the file is looked
  // for.
  for (int i = 0; i < 10; ++i) QApplication::processEvents();
  EXPECT_TRUE(fs::exists(root_ / "loose.txt"));
}

TEST_F(FolderBrowser, ALibraryIconDroppedOnATileIsAppliedUnlessRestoreAllRuns) {
  const library::Icon icon = libraryIcon();
  FolderContentView& view = open(shown_);
  const FolderItem app{(shown_ / "Mail.app").string(), true};
  std::unique_ptr<QMimeData> data = IconDragPayload::local(icon.stringId).itemProvider();
  QObject source;  // the drag's source object in this process
  EXPECT_TRUE(dragEnterAccepted(view.tileFor(app.path), data.get()));  // icons go on any tile

  // While Restore All runs the drop still counts as handled, but nothing reaches the applier and
  // the controller does not become busy.
  restoring_ = true;
  // performDrop is called directly because it takes the source object as an argument; a drop event
  // built by hand belongs to no running drag and so has no source.
  EXPECT_TRUE(view.performDrop(app, data.get(), &source));
  for (int i = 0; i < 10; ++i) QApplication::processEvents();
  EXPECT_TRUE(applied_.empty());
  EXPECT_FALSE(actions_->isBusy());

  restoring_ = false;
  EXPECT_TRUE(view.performDrop(app, data.get(), &source));
  // Waits for the controller to go idle too, so no icon action is still running when TearDown
  // takes the objects apart.
  ASSERT_TRUE(waitUntil([&] { return !applied_.empty() && !actions_->isBusy(); }));
  EXPECT_EQ(applied_, std::vector<fs::path>{shown_ / "Mail.app"});
}

TEST_F(FolderBrowser, ForeignAndUnknownPayloadsAreIgnored) {
  const library::Icon icon = libraryIcon();
  FolderContentView& view = open(shown_);
  FolderItemTile* notes = view.tileFor((shown_ / "notes.txt").string());
  // Bytes another process sealed (or forged) under the icon type.
  auto forged = std::make_unique<QMimeData>();
  forged->setData(IconDragPayload::kMimeType, R"({"payload":"e30=","authenticationCode":"AAAA"})");
  // The drop is accepted as an event since the type is the icon type; what matters is the end of
  // the test, where nothing has been applied.
  EXPECT_TRUE(drop(notes, forged.get()));
  // A sealed envelope that arrives without a source in this process (another program re-sent it).
  std::unique_ptr<QMimeData> sealed = IconDragPayload::local(icon.stringId).itemProvider();
  // This payload is sealed properly and names an icon that exists, so the missing source object is
  // the one thing that stops it.
  EXPECT_TRUE(drop(notes, sealed.get()));
  // A library icon that no longer exists.
  std::unique_ptr<QMimeData> unknown = IconDragPayload::local(platform::makeUUIDString()).itemProvider();
  QObject source;
  // Here the seal and the source are both good, so the lookup of the random stringId is what
  // fails.
  EXPECT_TRUE(view.performDrop({(shown_ / "notes.txt").string(), false}, unknown.get(), &source));
  for (int i = 0; i < 20; ++i) QApplication::processEvents();
  EXPECT_TRUE(applied_.empty());
  // Rejected payloads stay silent: the user sees no error message for them.
  EXPECT_FALSE(actions_->feedback().has_value());
}

// ---- notifications ----

TEST_F(FolderBrowser, RefreshNotificationsRebuildOnlyTilesOfTheFolderShown) {
  FolderContentView& view = open(shown_);
  // Kept to compare identity: the same pointer after a notification means that the tile was not
  // rebuilt.
  FolderItemTile* before = view.tileFor((shown_ / "notes.txt").string());
  center_.post(kRefreshFolderIconsNotification,
               {{kChangedItemsUserInfoKey, {platform::fileURLString((root_ / "elsewhere.txt").string())}}});
  // Checked without turning the event loop, so the view has to react inside post() itself.
  EXPECT_EQ(view.refreshGeneration(), 0u);
  EXPECT_EQ(view.tileFor((shown_ / "notes.txt").string()), before);
  // Only File2 is named, but the whole grid is rebuilt, which is why the tile of notes.txt loses
  // its icon below.
  center_.post(kRefreshFolderIconsNotification,
               {{kChangedItemsUserInfoKey, {platform::fileURLString((shown_ / "File2").string())}}});
  EXPECT_EQ(view.refreshGeneration(), 1u);
  EXPECT_FALSE(view.tileFor((shown_ / "notes.txt").string())->hasFetchedIcon());  // a new tile fetches again
  EXPECT_TRUE(waitUntil([&] { return view.tileFor((shown_ / "notes.txt").string())->hasFetchedIcon(); }));
  // Without a list of changed items the view cannot rule itself out, so it refreshes.
  center_.post(kRefreshFolderIconsNotification);
  EXPECT_EQ(view.refreshGeneration(), 2u);

  // A reload of the applications list concerns the combined view alone; an ordinary folder is not
  // listed again.
  postApplicationsListDidReload(center_);
  EXPECT_EQ(view.folderLoadRevision(), 0);
}

TEST_F(FolderBrowser, TheCombinedApplicationsViewIsListedAgainOnReload) {
  // Counted in the listing callback and read by the test, which may be on different threads, hence
  // the atomic.
  std::atomic<int> listings{0};
  FolderContentView::Options options;
  // This key stands in for a path: opening it asks the callback given to loadContents for the
  // applications instead of reading a directory.
  options.combinedAppsKey = "COMBINED_APPLICATIONS";
  options.listFolder = [&](const std::string& path) {
    ++listings;
    return loadContents(path, "COMBINED_APPLICATIONS",
                        [n = listings.load()] {
                          std::vector<std::string> apps{"/Applications/Zed.app", "/Applications/Alpha.app"};
                          if (n > 1) apps.push_back("/Applications/New.app");
                          return apps;
                        },
                        nullptr);
  };
  FolderContentView& view = open("COMBINED_APPLICATIONS", options);
  EXPECT_EQ(shownNames(), (std::vector<std::string>{"Zed.app", "Alpha.app"}));  // the manager's order
  postApplicationsListDidReload(center_);
  ASSERT_TRUE(waitUntil([&] { return shownNames().size() == 3; }));
  EXPECT_EQ(view.folderLoadRevision(), 1);
  // One listing for opening and one for the reload, so a single notification does not list twice.
  EXPECT_EQ(listings.load(), 2);
  center_.post(kRefreshFolderIconsNotification,
               {{kChangedItemsUserInfoKey, {platform::fileURLString("/Users/me/Documents/a.txt")}}});
  EXPECT_EQ(view.refreshGeneration(), 0u);
  // Other.app is not among the listed items and lies in another folder, yet it causes a refresh,
  // while the document above did not.
  center_.post(kRefreshFolderIconsNotification,
               {{kChangedItemsUserInfoKey, {platform::fileURLString("/Volumes/Apps/Other.app")}}});
  EXPECT_EQ(view.refreshGeneration(), 1u);
}

// ---- screenshots ----

TEST_F(FolderBrowser, ScreenshotsOfTheGridAndOfEachStateAreKept) {
  FolderContentView& view = open(shown_);
  // Waits for each tile's icon, so the picture does not depend on how fast the renders finish.
  ASSERT_TRUE(waitUntil([&] {
    for (const auto& [path, tile] : view.tiles())
      if (!tile->hasFetchedIcon()) return false;
    return true;
  }));
  // Selects a file and a folder, so the picture shows the selected look on both kinds of icon.
  bindings_->setSelectedItems({(shown_ / "notes.txt").string(), (shown_ / "Dest").string()});
  view.setSearchText("");
  saveScreenshot("grid-selection");
  view.setSearchText("no such thing");
  saveScreenshot("no-matches");
  view.setSearchText("");
  go(shown_ / "Dest");
  // Each state after a change of folder is awaited before its picture; otherwise the previous
  // folder could still be on screen.
  ASSERT_TRUE(waitUntil([&] { return view.shownState() == FolderShownState::empty; }));
  saveScreenshot("empty");
  go(root_ / "gone");
  ASSERT_TRUE(waitUntil([&] { return view.shownState() == FolderShownState::missing; }));
  saveScreenshot("missing");
  go(shown_ / "notes.txt");
  ASSERT_TRUE(waitUntil([&] { return view.shownState() == FolderShownState::unreadable; }));
  saveScreenshot("unreadable");
}

}  // namespace
}  // namespace quillet::ui
