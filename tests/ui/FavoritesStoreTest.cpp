// FavoritesStore's load and save rules over a real defaults file, and the window notifications' user info.
#include "ui/model/FavoritesStore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/Logger.h"
#include "platform/NotificationCenter.h"
#include "platform/PropertyList.h"
#include "platform/UserDefaults.h"
#include "support/ShellCommand.h"
#include "support/TempDir.h"
#include "ui/model/WindowNotifications.h"

namespace quillet::ui {
namespace {

namespace plist = platform::plist;
using Paths = std::vector<std::string>;

// Checks how a list of folder paths is loaded from and saved to a real defaults file, and how
// window notifications carry paths as file URLs. In the fixture a temporary folder holds the
// defaults, the defaults object is opened on that folder, and the store works through that object.
// Tests write through the store or the defaults object, then open a second defaults object on the
// same folder to see what reached the file. The notification tests need no fixture: they read
// made-up user info or post to a center of their own.
class FavoritesStoreTest : public ::testing::Test {
 protected:
  // Each call builds a new instance over the same folder, so a test can compare the file with what
  // the first instance holds in memory.
  std::shared_ptr<platform::UserDefaults> openDefaults() {
    return std::make_shared<platform::UserDefaults>("orvex.Quillet", temp.path() / "Preferences");
  }
  // Declared first because the two members below are initialised from it in this order. It is also
  // destroyed last, so the folder outlives the objects that use it.
  testsupport::ScopedTempDir temp{"quillet-favorites"};
  std::shared_ptr<platform::UserDefaults> defaults = openDefaults();
  FavoritesStore store{defaults};
};

TEST_F(FavoritesStoreTest, LoadFollowsWhatTheDefaultsHold) {
  const Paths home{"/home/ada"};
  struct Case {
    const char* what;
    std::optional<plist::Value> stored;
    Paths loaded;
    std::optional<plist::Value> storedAfter;  // nothing: the key stays absent
  };
  const plist::Array homeArray{plist::Value("/home/ada")};
  const std::vector<Case> cases = {
      {"no value writes the default", std::nullopt, home, plist::Value(homeArray)},
      {"an empty array stays empty", plist::Value(plist::Array{}), {}, plist::Value(plist::Array{})},
      {"a string is treated as no value", plist::Value("/srv/projects"), home, plist::Value(homeArray)},
      {"an array holding a number is treated as no value",
       plist::Value(plist::Array{plist::Value("/srv"), plist::Value(std::int64_t{4})}), home, plist::Value(homeArray)},
      {"paths come back unchecked and unchanged",
       plist::Value(plist::Array{plist::Value("/srv/projects/"), plist::Value("/no/such/folder"), plist::Value("/srv"),
                                 plist::Value("/srv")}),
       {"/srv/projects/", "/no/such/folder", "/srv", "/srv"},
       std::nullopt},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.what);
    if (entry.stored) {
      defaults->set(kSidebarFavoritePathsKey, *entry.stored);
    } else {
      // All cases share one defaults object, so absence has to be made explicitly instead of
      // relying on the order of the table.
      defaults->remove(kSidebarFavoritePathsKey);
    }
    EXPECT_EQ(store.load(home), entry.loaded);
    // What a second process reads from the file, not just this instance's cache.
    const std::optional<plist::Value> after = openDefaults()->object(kSidebarFavoritePathsKey);
    // Without a storedAfter the value stored before must still be there: in the last case the load
    // leaves the four paths as they were, duplicate included.
    EXPECT_EQ(after, entry.storedAfter ? entry.storedAfter : entry.stored);
  }
}

TEST_F(FavoritesStoreTest, SaveThenLoadKeepsOrderAndDuplicates) {
  const Paths saved{"/srv/b", "/srv/a", "/srv/b", "/srv/with space/é"};
  ASSERT_TRUE(store.save(saved));
  EXPECT_EQ(FavoritesStore(openDefaults()).load({"/home/ada"}), saved);
  // An empty list is a saved choice, not a missing value, so the load after it must not fall back
  // to /home/ada.
  ASSERT_TRUE(store.save({}));
  EXPECT_EQ(FavoritesStore(openDefaults()).load({"/home/ada"}), Paths{});
}

TEST_F(FavoritesStoreTest, TheStoredValueIsAPlainArrayOfPathsForOtherTools) {
  ASSERT_TRUE(store.save({"/srv/b", "/srv/a"}));
  const std::string file = defaults->filePath().string();
  // The temporary directory's name holds no quote (mkdtemp's letters and digits).
  const auto [status, output] = testsupport::runShellCommand("plistutil -i '" + file + "' -f xml");
  ASSERT_EQ(status, 0) << output;
  EXPECT_NE(output.find("<key>sidebarFavoritePaths</key>\n\t<array>\n\t\t<string>/srv/b</string>\n\t\t"
                            "<string>/srv/a</string>\n\t</array>"),
            std::string::npos)
      << output;
}

TEST_F(FavoritesStoreTest, AFailedWriteIsLoggedAndReportedNotThrown) {
  auto sink = std::make_shared<platform::CapturingLogSink>();
  // The sink is shared by the whole process, so the previous one is kept and put back before the
  // checks on the records.
  auto previous = platform::Logger::setSink(sink);
  // A file where the defaults' folder must be: the write cannot make its file there (an entry at the file's own
  // name would be kept aside and the write would go on).
  const std::filesystem::path folder = defaults->filePath().parent_path();
  std::filesystem::remove_all(folder);
  std::ofstream(folder) << "not a folder";
  ASSERT_TRUE(std::filesystem::is_regular_file(folder));
  // The result is false and no exception leaves save, which would otherwise end the test here.
  EXPECT_FALSE(store.save({"/srv/a"}));
  platform::Logger::setSink(previous);
  bool logged = false;
  for (const platform::LogRecord& record : sink->records())
    logged = logged || (record.level == platform::LogLevel::error &&
                        record.message.starts_with("Could not save the sidebar folders: "));
  EXPECT_TRUE(logged);
}

TEST(WindowNotifications, ChangedItemsAreReadOnlyFromAUsableList) {
  struct Case {
    const char* what;
    nlohmann::json userInfo;
    std::optional<Paths> paths;
  };
  const std::vector<Case> cases = {
      {"no user info", nlohmann::json(), std::nullopt},
      {"no entry", nlohmann::json{{"other", 1}}, std::nullopt},
      {"not a list", nlohmann::json{{"changedItems", "file:///srv/a"}}, std::nullopt},
      {"a list with a number", nlohmann::json{{"changedItems", {"file:///srv/a", 3}}}, std::nullopt},
      {"a list with a plain path", nlohmann::json{{"changedItems", {"/srv/a"}}}, std::nullopt},
      {"an empty list", nlohmann::json{{"changedItems", nlohmann::json::array()}}, Paths{}},
      {"file URLs, escapes decoded", nlohmann::json{{"changedItems", {"file:///srv/a%20b/c", "file://localhost/d"}}},
       Paths{"/srv/a b/c", "/d"}},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.what);
    // The comparison tells an empty list from no usable list: the first gives an engaged optional
    // holding no paths, the second gives nullopt.
    EXPECT_EQ(changedItemPaths(entry.userInfo), entry.paths);
  }
}

TEST(WindowNotifications, PostersUseTheirNamesAndUserInfo) {
  platform::NotificationCenter center;
  std::vector<std::pair<std::string, nlohmann::json>> posted;
  // One observer per name, both appending to the same vector, so the entries stand in the order of
  // the posts. A post under another name would not be recorded and the size check would fail.
  for (const char* name : {"SidebarFoldersChanged", "ApplicationsListDidReload"})
    center.addObserver(name, [&posted, name](const nlohmann::json& info) { posted.emplace_back(name, info); });
  postSidebarFoldersChanged(center, {"/srv/a b", "/home/ada"});
  postApplicationsListDidReload(center);
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].second, (nlohmann::json{{"folders", {"file:///srv/a%20b", "file:///home/ada"}}}));
  // Reading the posted info back gives the paths that went in: the space in "/srv/a b" travels as
  // %20 and is decoded again.
  EXPECT_EQ(sidebarFolderPaths(posted[0].second), (Paths{"/srv/a b", "/home/ada"}));
  EXPECT_TRUE(posted[1].second.is_null());
}

}  // namespace
}  // namespace quillet::ui
