// The folder sidebar's rules without widgets: row symbols and titles, selection, the favourites as shown, adding,
// dropping and removing folders, the section state and the applications rescan.
#include "ui/model/FolderSidebarModel.h"

#include <gtest/gtest.h>

#include <thread>
#include <fstream>

#include <QMimeData>
#include <QUrl>

#include "ui/FolderSidebarFixture.h"
#include "ui/TestApplication.h"
#include "ui/model/SystemSymbols.h"

namespace quillet::ui {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<std::string>;
using rules::WorkspaceDestination;

// SidebarPlaces is filled by position: the home folder, the system Applications folder, the user's
// Applications folder, then the key that stands for both together. The key is no path, yet the
// rules take it wherever they take a path. Swapping two entries still compiles and shows up only
// as wrong titles or selections below.
const SidebarPlaces kPlaces{"/home/ada", "/sys/Applications", "/home/ada/Applications", "COMBINED_APPLICATIONS"};

TEST(FolderSidebarRows, SymbolsAndTitles) {
  struct Case {
    std::string path, symbol, title;
  };
  const std::vector<Case> cases = {
      {"/home/ada", "house.fill", "Home"},
      {"/home/ada/Desktop", "desktopcomputer", "Desktop"},
      {"/home/ada/Documents", "doc.text.fill", "Documents"},
      {"/home/ada/Downloads", "arrow.down.circle.fill", "Downloads"},
      // The symbol looks at the last component only, the title at the whole path.
      {"/srv/Desktop", "desktopcomputer", "Desktop"},
      {"/srv/old/Documents", "doc.text.fill", "Documents"},
      {"/home/ada/Desktop/Downloads", "arrow.down.circle.fill", "Downloads"},
      {"/home/ada/desktop", "folder.fill", "desktop"},
      {"/srv/Projects", "folder.fill", "Projects"},
      {"/", "folder.fill", "/"},
      {"/sys/Applications", "square.grid.2x2.fill", "Applications"},
      {"/home/ada/Applications", "square.grid.2x2.fill", "User Applications"},
      {"COMBINED_APPLICATIONS", "square.grid.2x2.fill", "Applications"},
      // Exact comparisons: a trailing separator is another path.
      {"/home/ada/", "folder.fill", "ada"},
  };
  // Both rules run over the same path, so a case fixes the symbol and the title together:
  // "/srv/Desktop" shares its symbol with the desktop in the home folder, while "/home/ada/" loses
  // the house and is titled "ada".
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.path);
    EXPECT_EQ(sidebarFolderSymbolName(kPlaces, entry.path), entry.symbol);
    EXPECT_EQ(sidebarFolderDisplayTitle(kPlaces, entry.path), entry.title);
    // A symbol name can match the table and still have no image behind it. Asking for the resource
    // makes a new name without one fail here.
    EXPECT_TRUE(systemSymbolResource(entry.symbol).has_value());
  }
}

// A folder row compares its own path with the selection, while the one Applications row answers
// for three values: both real folders and the combined key. The appearance destination carries no
// folder, so it must light up neither row.
TEST(FolderSidebarRows, SelectionOfFolderAndApplicationsRows) {
  struct Case {
    WorkspaceDestination selection;
    bool projectsSelected, applicationsSelected;
  };
  const std::vector<Case> cases = {
      {WorkspaceDestination::location("/srv/Projects"), true, false},
      {WorkspaceDestination::location("/srv/Projects/"), false, false},
      {WorkspaceDestination::location("COMBINED_APPLICATIONS"), false, true},
      {WorkspaceDestination::location("/sys/Applications"), false, true},
      {WorkspaceDestination::location("/home/ada/Applications"), false, true},
      {WorkspaceDestination::appearance(), false, false},
  };
  for (const Case& entry : cases) {
    EXPECT_EQ(isFolderRowSelected(entry.selection, "/srv/Projects"), entry.projectsSelected);
    EXPECT_EQ(isApplicationsRowSelected(kPlaces, entry.selection), entry.applicationsSelected);
  }
  // The filter drops the three Applications values and leaves the rest as they were, order and
  // repeats included: six entries go in and "/srv/a", "/srv/b", "/srv/a" come out. Removing
  // duplicates is not its job.
  EXPECT_EQ(visibleFavorites(kPlaces, {"/sys/Applications", "/srv/a", "COMBINED_APPLICATIONS", "/home/ada/Applications",
                                       "/srv/b", "/srv/a"}),
            (Paths{"/srv/a", "/srv/b", "/srv/a"}));
}

TEST(FolderSidebarRows, DroppedFileURLsAsFileManagersSendThem) {
  QMimeData data;
  // The list has a comment line, CRLF line ends and a web address between two file URLs. Only the
  // file URLs may come through, with their escapes decoded as UTF-8: %20 becomes a space and
  // %C3%A9 becomes é.
  data.setData("text/uri-list", "# from a file manager\r\nfile:///srv/with%20space\r\nhttps://example.com/x\r\n"
                                "file:///srv/%C3%A9t%C3%A9\r\n");
  EXPECT_EQ(droppedFilePaths(data), (Paths{"/srv/with space", "/srv/été"}));
  QMimeData text;
  // Text that looks like a path is still not a file URL, so it yields an empty list.
  text.setText("/srv/plain");
  EXPECT_EQ(droppedFilePaths(text), Paths{});
}

class FolderSidebarModelTest : public FolderSidebarFixture {
 protected:
  // This override replaces the fixture's SetUp, so it has to call it itself; without that call the
  // members used by makeModel() would not be prepared.
  void SetUp() override {
    testApplication();
    FolderSidebarFixture::SetUp();
  }
  // Each call builds a separate model over the fixture's shared stores. A second model therefore
  // sees what the first one saved, which is how the tests stand in for a later launch.
  std::unique_ptr<FolderSidebarModel> makeModel() { return std::make_unique<FolderSidebarModel>(dependencies()); }
  // Builds the drag data through Qt's own URL list, so names with spaces are escaped by Qt and not
  // by hand. The caller owns the result; dereferenced inside a call, it lives until that call's
  // full expression ends.
  std::unique_ptr<QMimeData> uriList(const Paths& folders) {
    auto data = std::make_unique<QMimeData>();
    QList<QUrl> urls;
    for (const std::string& path : folders) urls.push_back(QUrl::fromLocalFile(QString::fromStdString(path)));
    data->setUrls(urls);
    return data;
  }
};

TEST_F(FolderSidebarModelTest, FirstShowListsHomeAndStoresIt) {
  auto model = makeModel();
  model->reloadFavorites();
  EXPECT_EQ(model->favoriteItems(), Paths{home});
  EXPECT_EQ(model->visibleFavorites(), Paths{home});
  EXPECT_EQ(storedFavorites(), Paths{home});
  EXPECT_TRUE(posted.empty());  // loading is no change of the favourites
}

TEST_F(FolderSidebarModelTest, AStoredEmptyListStaysEmpty) {
  // An empty array and a missing key mean different things: without the key the model lists home
  // and stores it, as in the test above, while a stored empty array is the user's choice and must
  // not be filled again.
  defaults->set(kSidebarFavoritePathsKey, platform::plist::Value(platform::plist::Array{}));
  auto model = makeModel();
  model->reloadFavorites();
  EXPECT_TRUE(model->favoriteItems().empty());
  EXPECT_TRUE(defaults->array(kSidebarFavoritePathsKey)->empty());
}

TEST_F(FolderSidebarModelTest, AddingSkipsWhatIsListedMissingNotAFolderOrAnApplicationFolder) {
  const std::string projects = home + "/Projects";
  // The file really exists, so its case is refused for not being a folder and not for being
  // missing.
  std::ofstream(temp.path() / "file.txt") << "x";
  struct Case {
    const char* what;
    std::string path;
  };
  // The first two spellings differ from the stored home path as text and become equal only after
  // standardizing: "/Projects/../" steps back to home. Comparing raw strings would list home
  // twice.
  const std::vector<Case> cases = {
      {"the home folder with a redundant dot", home + "/./"},
      {"the home folder through a detour", home + "/Projects/../"},
      {"the system Applications folder", applications->systemApplicationsPath},
      {"the user's Applications folder", home + "/Applications"},
      {"the combined key", "COMBINED_APPLICATIONS"},
      {"a missing folder", home + "/Gone"},
      {"a file", (temp.path() / "file.txt").string()},
      {"a relative path", "Projects"},
  };
  auto model = makeModel();
  model->reloadFavorites();
  // Every path goes in alone, so a wrongly accepted one is reported under its own trace and cannot
  // hide in a total.
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.what);
    EXPECT_EQ(model->addFolders({entry.path}), 0u);
  }
  EXPECT_EQ(model->favoriteItems(), Paths{home});
  EXPECT_TRUE(posted.empty());
  EXPECT_EQ(model->selection(), WorkspaceDestination::location(home));
  // A folder given with a trailing separator is stored in standardized form and is then listed.
  EXPECT_EQ(model->addFolders({projects + "/"}), 1u);
  // The stored entry has no trailing separator, so the plain spelling now counts as already
  // listed.
  EXPECT_EQ(model->addFolders({projects}), 0u);
  EXPECT_EQ(storedFavorites(), (Paths{home, projects}));
}

TEST_F(FolderSidebarModelTest, PickingThreeFoldersSavesAndPostsOnceAndSelectsTheLast) {
  auto model = makeModel();
  model->reloadFavorites();
  int selections = 0;
  QObject::connect(model.get(), &FolderSidebarModel::selectionChanged, [&selections] { ++selections; });
  // Home sits in the middle on purpose: it is already listed, so three of the four paths are
  // added, and the expected list skips picked[2]. The folder after it must still be reached.
  const Paths picked{folder("one"), folder("two"), home, folder("three")};
  EXPECT_EQ(model->addFolders(picked), 3u);
  const Paths expected{home, picked[0], picked[1], picked[3]};
  EXPECT_EQ(model->favoriteItems(), expected);
  EXPECT_EQ(storedFavorites(), expected);
  // An assertion that stops the test, because the next line reads posted.front(), which needs at
  // least one entry.
  ASSERT_EQ(postedCount(kSidebarFoldersChangedNotification), 1u);
  // The notification carries the whole list after the change, not just the folders added, so a
  // receiver can replace its copy.
  EXPECT_EQ(sidebarFolderPaths(posted.front().second), expected);
  EXPECT_EQ(selections, 1);
  EXPECT_EQ(model->selection(), WorkspaceDestination::location(picked[3]));
}

TEST_F(FolderSidebarModelTest, DroppingThreeFoldersAddsThemOneByOne) {
  auto model = makeModel();
  model->reloadFavorites();
  const Paths dropped{folder("a"), folder("b"), folder("c")};
  EXPECT_TRUE(model->handleFolderDrop(*uriList(dropped)));
  // A drop handles its folders singly and posts for each one, unlike a picked batch, which posts
  // once. The last folder still ends up selected.
  EXPECT_EQ(postedCount(kSidebarFoldersChangedNotification), 3u);
  EXPECT_EQ(model->favoriteItems(), (Paths{home, dropped[0], dropped[1], dropped[2]}));
  EXPECT_EQ(model->selection(), WorkspaceDestination::location(dropped[2]));
  // The same folders again: accepted (file URLs were offered), nothing added.
  posted.clear();
  EXPECT_TRUE(model->handleFolderDrop(*uriList(dropped)));
  EXPECT_TRUE(posted.empty());
  EXPECT_EQ(model->favoriteItems().size(), 4u);
  QMimeData text;
  text.setText("not a file");
  EXPECT_FALSE(model->handleFolderDrop(text));
}

// One list is emptied step by step, so each removal starts from the state the previous one left:
// home, a, b with a selected.
TEST_F(FolderSidebarModelTest, RemovingMovesTheSelectionOnlyWhenTheRemovedFolderWasSelected) {
  const std::string a = folder("a"), b = folder("b");
  auto model = makeModel();
  model->reloadFavorites();
  model->addFolders({a, b});  // selects b
  // Adding has selected b. Moving the selection to a makes the first removal hit an unselected row
  // and the second a selected one.
  model->setSelection(WorkspaceDestination::location(a));
  posted.clear();

  model->removeFavorite(b);  // not selected: the selection stays
  EXPECT_EQ(model->selection(), WorkspaceDestination::location(a));
  EXPECT_EQ(postedCount(kSidebarFoldersChangedNotification), 1u);

  model->removeFavorite(a);  // selected: the first remaining favourite
  EXPECT_EQ(model->selection(), WorkspaceDestination::location(home));

  model->removeFavorite(home);  // the last one: the Applications row
  EXPECT_EQ(model->selection(), WorkspaceDestination::location("COMBINED_APPLICATIONS"));
  EXPECT_TRUE(model->favoriteItems().empty());
  EXPECT_TRUE(defaults->array(kSidebarFavoritePathsKey)->empty());
  // Posts were cleared before the first removal, so three means one for each removal, including
  // the one that emptied the list.
  EXPECT_EQ(postedCount(kSidebarFoldersChangedNotification), 3u);
  // The empty list stays empty on the next show.
  auto reopened = makeModel();
  reopened->reloadFavorites();
  EXPECT_TRUE(reopened->favoriteItems().empty());
}

TEST_F(FolderSidebarModelTest, RemovingTakesEveryEqualEntryAndKeepsTheOrder) {
  const std::string a = folder("a"), b = folder("b");
  // The list is written straight to the defaults because addFolders skips a folder that is already
  // listed and so could not produce the second a.
  defaults->set(kSidebarFavoritePathsKey,
                platform::plist::Value(platform::plist::Array{platform::plist::Value(a), platform::plist::Value(b),
                                                              platform::plist::Value(a), platform::plist::Value(home)}));
  auto model = makeModel();
  model->reloadFavorites();
  // The value is copied before the removal, since the element it comes from is gone afterwards.
  const std::string removed = model->favoriteItems().front();  // the argument is an element of the list itself
  // From a, b, a, home both a entries must go. If the removal compared against the element in
  // place while shifting the others, the front would turn into b after the first step, and the
  // second a would be kept.
  model->removeFavorite(model->favoriteItems().front());
  EXPECT_EQ(removed, a);
  EXPECT_EQ(model->favoriteItems(), (Paths{b, home}));
}

TEST_F(FolderSidebarModelTest, TheFolderSectionStateLastsAcrossLaunches) {
  auto model = makeModel();
  EXPECT_TRUE(model->isFoldersExpanded());
  model->toggleFoldersExpanded();
  EXPECT_FALSE(model->isFoldersExpanded());
  // A second defaults object on the same folder reads what was really written, not what the first
  // one holds in memory. Comparing with an optional also tells a stored false from a key that was
  // never set.
  EXPECT_EQ(platform::UserDefaults("orvex.Quillet", temp.path() / "Preferences").boolean(kSidebarFoldersExpandedKey),
            std::optional<bool>(false));
  EXPECT_FALSE(makeModel()->isFoldersExpanded());
}

TEST_F(FolderSidebarModelTest, RefreshTwiceRescansOnceThenPostsTheReload) {
  // This call fills the cache with an empty list. Without it, the application created below could
  // be found by a first scan, and the test would pass without any rescan.
  EXPECT_TRUE(applications->combinedApplications().empty());  // cached before the new application appears
  const fs::path bundle = fs::path(applications->systemApplicationsPath) / "Notes.app";
  fs::create_directories(bundle / "Contents");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, and the
  // property list is complete on disk before the refresh starts.
  std::ofstream(bundle / "Contents" / "Info.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
         "<string>com.example.notes</string><key>CFBundleName</key><string>Notes</string></dict></plist>\n";
  auto model = makeModel();
  model->selectApplications();
  model->refreshApplications();
  EXPECT_TRUE(model->isRefreshing());
  model->refreshApplications();  // ignored while the first runs
  // The refresh is still running when refreshApplications() returns, so the posts and the new list
  // can be checked only after the flag falls.
  ASSERT_TRUE(waitUntil([&] { return !model->isRefreshing(); }));
  EXPECT_EQ(postedCount(kApplicationsListDidReloadNotification), 1u);
  EXPECT_TRUE(posted.back().second.is_null());
  EXPECT_EQ(applications->combinedApplications(), Paths{bundle.string()});
  EXPECT_EQ(model->selection(), WorkspaceDestination::location("COMBINED_APPLICATIONS"));
  // Nothing further arrives from the ignored request.
  QCoreApplication::processEvents();
  EXPECT_EQ(postedCount(kApplicationsListDidReloadNotification), 1u);
}

TEST_F(FolderSidebarModelTest, ARescanEndingAfterTheSidebarIsGoneIsDropped) {
  std::function<void()> pendingDone;
  FolderSidebarModel::Dependencies held = dependencies();
  // In place of a scan, the dependency just keeps the completion callback. The test can then
  // decide that the rescan ends after the model is destroyed.
  held.rescanApplications = [&pendingDone](std::function<void()> done) { pendingDone = std::move(done); };
  auto model = std::make_unique<FolderSidebarModel>(std::move(held));
  model->refreshApplications();
  ASSERT_TRUE(pendingDone);
  model.reset();
  // The thread takes its own copy of the callback. Joining before events are processed makes sure
  // that whatever the callback queued is already waiting, so a late delivery would show up in the
  // count below.
  std::thread worker(pendingDone);  // the rescan ends on another thread, as on the global queue
  worker.join();
  QCoreApplication::processEvents();
  EXPECT_EQ(postedCount(kApplicationsListDidReloadNotification), 0u);
}

}  // namespace
}  // namespace quillet::ui
