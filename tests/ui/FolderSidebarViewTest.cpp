// The folder sidebar as a widget, offscreen: its rows, folders dropped as a file manager drops them, the folder
// picker and the intent that opens it; and a screenshot kept as a test artifact (also run under Xvfb).
#include "ui/FolderSidebarView.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QListView>
#include <QTimer>
#include <QGuiApplication>
#include <QMimeData>
#include <QSettings>
#include <QStandardPaths>

#include "ui/FolderSidebarFixture.h"
#include "ui/KavroControls.h"
#include "ui/TestApplication.h"

namespace quillet::ui {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<std::string>;
using rules::WorkspaceDestination;

// Adds a view and a scripted picker to the shared fixture. A test builds the view, acts on it
// through rows(), named actions or sent events, and then checks the titles, the stored list and
// the posts. The view is given the address of appModel and of other fixture members, so it must
// not outlive the test body.
class FolderSidebarViewTest : public FolderSidebarFixture {
 protected:
  void SetUp() override {
    testApplication();
    FolderSidebarFixture::SetUp();
  }
  std::unique_ptr<FolderSidebarView> makeView(FolderSidebarView::FolderPicker picker = {}) {
    if (!picker) picker = [this](QWidget*) {
      ++pickerRuns;
      return pickerResult;
    };
    auto view = std::make_unique<FolderSidebarView>(
        FolderSidebarView::Inputs{&appModel, defaults, applications.get(), &center, home, std::move(picker)});
    view->resize(240, 420);
    view->show();
    // Lets the show and layout events run, so positions and sizes can be relied on by the caller.
    QApplication::processEvents();
    return view;
  }
  // The rows as shown: new rows are shown and replaced ones deleted from the event loop.
  static std::vector<QAbstractButton*> rows(FolderSidebarView& view) {
    QApplication::processEvents();
    // processEvents() alone does not delete objects given to deleteLater() at this loop level, so
    // their deletion is forced here. Replaced rows would otherwise still be found. It also means
    // that row pointers from an earlier call may be dead after this one.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    std::vector<QAbstractButton*> out;
    for (QAbstractButton* button : view.findChildren<QAbstractButton*>()) {
      const QString name = button->objectName();
      // isHidden() asks whether the button itself was hidden, so a button inside a hidden parent
      // is still counted.
      if (button->isHidden()) continue;
      // The "applyToRow" button is left out, which is why the expected titles below end with
      // "Applications".
      if (name == "folderRow" || name == "applicationsRow" || name == "addFoldersButton") out.push_back(button);
    }
    // findChildren() follows the object tree, so the buttons are sorted by y(); front(), back()
    // and the indexes used by the tests depend on this order.
    std::sort(out.begin(), out.end(), [](QAbstractButton* a, QAbstractButton* b) { return a->y() < b->y(); });
    return out;
  }
  static std::vector<std::string> rowTitles(FolderSidebarView& view) {
    std::vector<std::string> titles;
    for (QAbstractButton* row : rows(view)) titles.push_back(row->accessibleName().toStdString());
    return titles;
  }
  // Sends a drag over the folder section and drops it there, as the window system does.
  static bool dropOnSection(FolderSidebarView& view, const QByteArray& uriList) {
    QWidget* section = view.findChild<QWidget*>("folderSection");
    // The events are sent to the view, not to the section, so the section's centre has to be
    // translated into the view's coordinates.
    const QPointF point = section->mapTo(&view, QPoint(section->width() / 2, section->height() / 2));
    QMimeData data;
    data.setData("text/uri-list", uriList);
    QDragEnterEvent enter(point.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&view, &enter);
    // A window system sends no drop after a refused enter, so the helper stops here and reports
    // false.
    if (!enter.isAccepted()) return false;
    EXPECT_TRUE(view.isDropTargeted());
    QDropEvent drop(point, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&view, &drop);
    // The highlight has to go with the drop itself, because no leave event follows it.
    EXPECT_FALSE(view.isDropTargeted());
    return drop.isAccepted();
  }

  // The view is handed the address of this model, and intents sent to it reach the view's picker.
  app::AppModel appModel;
  int pickerRuns = 0;
  FolderSidebarView::FolderPickerResult pickerResult;
};

TEST_F(FolderSidebarViewTest, FirstLaunchShowsHomeThenApplications) {
  auto view = makeView();
  EXPECT_EQ(rowTitles(*view), (Paths{"Home", "Applications"}));
  EXPECT_EQ(storedFavorites(), Paths{home});
  int chosen = 0, selections = 0;
  QObject::connect(view.get(), &FolderSidebarView::applicationsChosen, [&chosen] { ++chosen; });
  QObject::connect(view.get(), &FolderSidebarView::selectionChanged, [&selections] { ++selections; });
  // The last row is Applications, so this click should give one applicationsChosen and one
  // selectionChanged.
  rows(*view).back()->click();
  EXPECT_EQ(chosen, 1);
  ASSERT_EQ(selections, 1);
  EXPECT_EQ(view->selection(), WorkspaceDestination::location("COMBINED_APPLICATIONS"));
  // The window's own writes are not echoed back.
  view->setSelection(WorkspaceDestination::location(home));
  EXPECT_EQ(selections, 1);
  // The silent write must still repaint: the Home row reads as selected although no signal was
  // sent.
  EXPECT_EQ(rows(*view).front()->property("isSelected").toBool(), true);
}

TEST_F(FolderSidebarViewTest, TheApplyToRowAfterApplicationsChoosesTheFileKinds) {
  auto view = makeView();
  QApplication::processEvents();
  // Rows replaced while the view was being built are deleted first, so findChild() cannot return
  // one that is about to go.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  auto* applications = view->findChild<QAbstractButton*>("applicationsRow");
  auto* applyTo = view->findChild<QAbstractButton*>("applyToRow");
  ASSERT_NE(applications, nullptr);
  ASSERT_NE(applyTo, nullptr);
  EXPECT_EQ(applyTo->accessibleName(), QStringLiteral("Apply To"));
  // Directly below the Applications row, in the same column.
  EXPECT_GT(applyTo->y(), applications->y());
  EXPECT_EQ(applyTo->x(), applications->x());
  EXPECT_EQ(applyTo->width(), applications->width());
  EXPECT_FALSE(applyTo->property("isSelected").toBool());
  // Keeping every written value checks the number of signals along with the destination: a second
  // emission would make the vector longer.
  std::vector<WorkspaceDestination> written;
  QObject::connect(view.get(), &FolderSidebarView::selectionChanged,
                   [&written](const WorkspaceDestination& selection) { written.push_back(selection); });
  applyTo->click();
  EXPECT_EQ(written, std::vector<WorkspaceDestination>{WorkspaceDestination::appearance()});
  QApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  // The click may have rebuilt the rows, so the button is looked up again instead of using the
  // pointer from before.
  applyTo = view->findChild<QAbstractButton*>("applyToRow");
  ASSERT_NE(applyTo, nullptr);
  EXPECT_TRUE(applyTo->property("isSelected").toBool());
  // Back at a folder, the row no longer reads as chosen.
  view->setSelection(WorkspaceDestination::location(home));
  QApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(view->findChild<QAbstractButton*>("applyToRow")->property("isSelected").toBool());
}

TEST_F(FolderSidebarViewTest, AFolderDroppedFromAFileManagerIsAddedOnce) {
  const std::string dropped = folder("My Projects");
  auto view = makeView();
  std::vector<std::string> chosen;
  QObject::connect(view.get(), &FolderSidebarView::folderChosen,
                   [&chosen](const QString& path) { chosen.push_back(path.toStdString()); });
  // The separators are exempt from encoding, so only the names change: "My Projects" is sent as
  // "My%20Projects". The line ends in CRLF, as the uri-list format requires.
  const QByteArray uriList = "file://" + QUrl::toPercentEncoding(QString::fromStdString(dropped), "/") + "\r\n";
  EXPECT_TRUE(dropOnSection(*view, uriList));
  // The second drop is accepted as well, since acceptance depends on file URLs being offered. It
  // adds no row, posts nothing and chooses no folder, so the counts below stay at one.
  EXPECT_TRUE(dropOnSection(*view, uriList));
  EXPECT_EQ(rowTitles(*view), (Paths{"Home", "My Projects", "Applications"}));
  EXPECT_EQ(storedFavorites(), (Paths{home, dropped}));
  EXPECT_EQ(postedCount(kSidebarFoldersChangedNotification), 1u);
  EXPECT_EQ(chosen, Paths{dropped});
}

TEST_F(FolderSidebarViewTest, ACollapsedSectionTakesNoDrop) {
  auto view = makeView();
  view->findChild<SidebarSectionHeader*>("foldersHeader")->toggleButton()->click();
  QApplication::processEvents();
  EXPECT_FALSE(view->findChild<QWidget*>("folderSection")->isVisible());
  const QByteArray uriList = QByteArray("file://") + folder("x").c_str() + "\r\n";
  QMimeData data;
  data.setData("text/uri-list", uriList);
  // The enter event is built by hand because dropOnSection() aims at the section, which is hidden
  // here. The point is simply one inside the view.
  QDragEnterEvent enter(QPoint(100, 100), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(view.get(), &enter);
  EXPECT_FALSE(enter.isAccepted());
  EXPECT_EQ(storedFavorites(), Paths{home});
  // A second view on the same defaults starts collapsed, so the state was stored and not only kept
  // in the first view.
  EXPECT_FALSE(makeView()->model().isFoldersExpanded());
}

TEST_F(FolderSidebarViewTest, TheIntentOpensThePickerAndItsFoldersAreAdded) {
  auto view = makeView();
  pickerResult.paths = {folder("one"), folder("two")};
  // An unrelated intent goes first. If the view reacted to any intent, the picker would run twice
  // and the count of exactly one would fail.
  appModel.send(app::AppModelIntent::of(app::AppModelIntent::Kind::importIcon));
  appModel.send(app::AppModelIntent::of(app::AppModelIntent::Kind::addFolderToSidebar));
  // The test waits for the picker instead of expecting it to have run by the time send() returns.
  ASSERT_TRUE(waitUntil([&] { return pickerRuns > 0; }));
  EXPECT_EQ(pickerRuns, 1);
  EXPECT_EQ(rowTitles(*view), (Paths{"Home", "one", "two", "Applications"}));
  EXPECT_EQ(view->selection(), WorkspaceDestination::location(pickerResult.paths[1]));
  EXPECT_EQ(postedCount(kSidebarFoldersChangedNotification), 1u);
}

TEST_F(FolderSidebarViewTest, APickerFailureIsLoggedAndChangesNothing) {
  auto view = makeView();
  pickerResult.error = "The folder could not be opened.";
  view->findChild<QAction*>("addFoldersAction")->trigger();
  EXPECT_EQ(pickerRuns, 1);
  EXPECT_TRUE(logged(platform::LogLevel::error, "Folder selection failed: The folder could not be opened."));
  EXPECT_EQ(rowTitles(*view), (Paths{"Home", "Applications"}));
  EXPECT_TRUE(posted.empty());
}

TEST_F(FolderSidebarViewTest, RowMenusRemoveAFolderAndRefreshTheApplications) {
  const std::string projects = home + "/Projects";
  auto view = makeView();
  view->model().addFolders({projects});
  QApplication::processEvents();
  // Home is at index 0 and the added folder follows it. The pointer is good only until the list
  // changes and rows() is called again.
  QAbstractButton* projectsRow = rows(*view)[1];
  ASSERT_EQ(projectsRow->accessibleName().toStdString(), "Projects");
  QAction* remove = projectsRow->findChild<QAction*>("removeFromSidebarAction");
  ASSERT_NE(remove, nullptr);
  EXPECT_EQ(remove->text().toStdString(), "Remove from Sidebar");
  // The action belongs to the row it removes, so the row has to survive until the trigger has
  // returned. Afterwards neither projectsRow nor remove may be used.
  remove->trigger();
  QApplication::processEvents();
  EXPECT_EQ(rowTitles(*view), (Paths{"Home", "Applications"}));
  EXPECT_EQ(view->selection(), WorkspaceDestination::location(home));  // the removed folder was selected

  QAction* refresh = rows(*view).back()->findChild<QAction*>("refreshApplicationsAction");
  ASSERT_NE(refresh, nullptr);
  refresh->trigger();
  ASSERT_TRUE(waitUntil([&] { return postedCount(kApplicationsListDidReloadNotification) == 1; }));
  QApplication::processEvents();
  // The row is fetched anew after the refresh, and its action must be enabled again so that
  // another refresh can be asked for.
  EXPECT_TRUE(rows(*view).back()->findChild<QAction*>("refreshApplicationsAction")->isEnabled());
}

TEST_F(FolderSidebarViewTest, AnEmptyListShowsTheAddFoldersButton) {
  defaults->set(kSidebarFavoritePathsKey, platform::plist::Value(platform::plist::Array{}));
  auto view = makeView();
  // With no favourites the button takes the place of the folder rows, and Applications stays below
  // it.
  EXPECT_EQ(rowTitles(*view), (Paths{"Add Folders…", "Applications"}));
  pickerResult.paths = {home + "/Documents"};
  rows(*view).front()->click();
  // The picked folder replaces the button, and home does not come back: an emptied list is not
  // filled with the default.
  EXPECT_EQ(rowTitles(*view), (Paths{"Documents", "Applications"}));
}

TEST_F(FolderSidebarViewTest, ThePickerDialogTakesSeveralFolders) {
  // Qt's file dialog keeps its last folder in the user's "QtProject" settings: here they go to the test's folder,
  // not into the home of the user running the tests, and back to Qt's own place when the test ends.
  struct SettingsInTheTestsFolder {
    // QSettings::setPath() affects only settings objects created later, so the redirection must be
    // in place before the dialog is built. Both formats are redirected, so it does not matter
    // which one is in use.
    explicit SettingsInTheTestsFolder(const QString& folder) {
      for (const auto format : {QSettings::NativeFormat, QSettings::IniFormat}) {
        QSettings::setPath(format, QSettings::UserScope, folder);
      }
    }
    // As a destructor this also runs when an assertion leaves the test early. The view is declared
    // after this object and is therefore destroyed first, while the settings still point to the
    // test's folder.
    ~SettingsInTheTestsFolder() {
      const QString standard = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
      for (const auto format : {QSettings::NativeFormat, QSettings::IniFormat}) {
        QSettings::setPath(format, QSettings::UserScope, standard);
      }
    }
  } settings(QString::fromStdString((temp.path() / "qt-settings").string()));
  auto view = std::make_unique<FolderSidebarView>(
      FolderSidebarView::Inputs{&appModel, defaults, applications.get(), &center, home, {}});
  view->show();
  QApplication::processEvents();
  bool wasNonNative = false;
  // Triggering the action blocks in the dialog's own event loop, so the work on the dialog is
  // queued beforehand and runs from inside that loop.
  QTimer::singleShot(0, [&] {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    ASSERT_NE(dialog, nullptr);
    // The list view looked up below exists only in Qt's own dialog; a native one has no such child
    // widgets.
    wasNonNative = dialog->testOption(QFileDialog::DontUseNativeDialog);
    dialog->setDirectory(QString::fromStdString(home));
    auto* list = dialog->findChild<QListView*>("listView");
    ASSERT_NE(list, nullptr);
    // The folder mode lets the user pick one; the sidebar's dialog lets them pick several.
    EXPECT_EQ(list->selectionMode(), QAbstractItemView::ExtendedSelection);
    auto* model = qobject_cast<QFileSystemModel*>(list->model());
    ASSERT_NE(model, nullptr);
    // QFileSystemModel reads folders in the background, so the rows appear some time after
    // setDirectory(). Selecting before they are there could miss the folders.
    ASSERT_TRUE(waitUntil([&] { return model->rowCount(list->rootIndex()) >= 5; }));
    for (const char* name : {"Desktop", "Projects"}) {
      const QModelIndex index = model->index(QString::fromStdString(home + "/" + name));
      // Select without Clear adds to the selection, so Projects joins Desktop instead of replacing
      // it.
      list->selectionModel()->select(index, QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    // QFileDialog makes accept() protected while QDialog has it public. The call is virtual, so
    // the file dialog's version still runs and collects the selected folders.
    static_cast<QDialog*>(dialog)->accept();  // the dialog's own accept, through the public base
  });
  view->findChild<QAction*>("addFoldersAction")->trigger();
  // The flag starts as false, so this also proves that the queued code ran and found the dialog.
  EXPECT_TRUE(wasNonNative);
  EXPECT_EQ(storedFavorites(), (Paths{home, home + "/Desktop", home + "/Projects"}));
  EXPECT_EQ(postedCount(kSidebarFoldersChangedNotification), 1u);
}

TEST_F(FolderSidebarViewTest, ScreenshotIsKeptAsATestArtifact) {
  auto view = makeView();
  // The last folder is a second one named Desktop under another path, so two rows share a title
  // without being merged.
  view->model().addFolders({home + "/Desktop", home + "/Documents", home + "/Downloads", folder("srv/Desktop")});
  view->setSelection(WorkspaceDestination::location(home + "/Documents"));
  QApplication::processEvents();
  const QPixmap shot = view->grab();
  const fs::path artifacts = fs::path(QUILLET_BINARY_DIR) / "test-artifacts";
  fs::create_directories(artifacts);
  // The platform name is part of the file name, so an offscreen run and one under Xvfb do not
  // overwrite each other's picture.
  const fs::path file = artifacts / ("folder-sidebar-" + QGuiApplication::platformName().toStdString() + ".png");
  ASSERT_TRUE(shot.save(QString::fromStdString(file.string()), "PNG"));
  // The picture is read back from disk, so the checks below cover the stored file and not just the
  // pixmap in memory.
  const QImage saved(QString::fromStdString(file.string()));
  EXPECT_EQ(saved.size(), QSize(240, 420) * shot.devicePixelRatio());
  EXPECT_EQ(rowTitles(*view), (Paths{"Home", "Desktop", "Documents", "Downloads", "Desktop", "Applications"}));
  // The sidebar background, and the selected row's fill behind the Documents row.
  const double ratio = shot.devicePixelRatio();
  EXPECT_EQ(saved.pixelColor(2, saved.height() - 2).rgb(), QColor(0xF2, 0xF2, 0xF3).rgb());
  QAbstractButton* documents = rows(*view)[2];
  // A point 12 pixels from the right edge and 4 below the top should meet the row's fill and not
  // its symbol or title.
  const QPoint inside = documents->mapTo(view.get(), QPoint(documents->width() - 12, 4));
  // Widget positions are in logical pixels and the image is in device pixels, so both coordinates
  // are scaled: at a ratio of 2, x = 100 is read at 200.
  EXPECT_EQ(saved.pixelColor(int(inside.x() * ratio), int(inside.y() * ratio)).rgb(), QColor(0xFC, 0xE7, 0xF3).rgb());
}

}  // namespace
}  // namespace quillet::ui
