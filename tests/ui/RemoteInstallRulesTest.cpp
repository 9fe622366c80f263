// Applying library and catalog icons from the grids with a fake catalog service: the target hint without a
// target, the busy panel, an existing library copy reused only while it holds the catalog's asset, a download
// that succeeds or fails (with the library's reason or the connection text), and the target captured at the
// click used after the panel's target changed. Also the Favorites page's filter of catalog icons.
#include <gtest/gtest.h>

#include <map>

#include "platform/Crypto.h"
#include "ui/model/LibraryGridRules.h"

namespace quillet::ui {
namespace {

using Context = mutations::IconApplicationContext;

// Targets are compared by value in these tests, so a target built afresh from the same paths must
// equal the one captured at a click.
Context items(std::initializer_list<const char*> paths) {
  Context::Items value;
  for (const char* p : paths) value.urls.insert(p);
  return Context{value};
}

// The id is moved in first and stringId is built from the field, not from the moved-from
// parameter: "A" gives "sid.A". Icons with different ids therefore differ in both.
library::Icon libraryIcon(std::string id, std::string name = "Icon") {
  library::Icon icon;
  icon.id = std::move(id);
  icon.stringId = "sid." + icon.id;
  icon.name = std::move(name);
  return icon;
}

// The theme is always 12, which the key "12:345" and the theme list of the Favorites test rely on.
// Leaving out the digest means the catalog names no particular bytes for the icon.
library::RemoteIcon remoteIcon(std::int64_t id, std::string url, std::optional<std::string> digest = std::nullopt) {
  library::RemoteIcon icon;
  icon.id = id;
  icon.themeId = 12;
  icon.name = "Remote " + std::to_string(id);
  icon.downloadUrl = std::move(url);
  icon.assetSHA256 = std::move(digest);
  return icon;
}

// Stands in for the panel: it decides nothing about icons itself and only records what the rules
// ask for, so a test can tell a flash, a busy refusal, an application and a message apart.
class RecordingHost final : public IconApplyHost {
 public:
  Context context;
  bool busy = false;
  int flashes = 0;
  int themeFeedbackClears = 0;
  std::set<std::int64_t> installing;
  // Each applied icon is kept with the target passed along with it, not with the host's current
  // context; the two differ once the target changes during a download.
  std::vector<std::pair<library::Icon, Context>> chosen;
  std::vector<mutations::IconActionController::Feedback> feedback;

  Context applicationContext() const override { return context; }
  // An id in the installing set makes the panel busy by itself, so a started download blocks the
  // next click without the test touching the busy flag. Removing the last id ends that state.
  bool isLibraryBusy() const override { return busy || !installing.empty(); }
  void flashTarget() override { ++flashes; }
  void clearThemeFeedback() override { ++themeFeedbackClears; }
  void insertInstallingRemoteIconID(std::int64_t id) override { installing.insert(id); }
  void removeInstallingRemoteIconID(std::int64_t id) override { installing.erase(id); }
  void chooseIcon(const library::Icon& icon, const Context& target) override { chosen.emplace_back(icon, target); }
  void showIconFeedback(const mutations::IconActionController::Feedback& value) override { feedback.push_back(value); }
};

// Nothing finishes by itself here. A download only stores its completion, and the test decides
// when it ends and whether it yields an icon or nullopt, which stands for failure.
class FakeCatalog final : public RemoteIconInstallService {
 public:
  std::map<std::string, library::Icon> existing;      // download URL → validated library copy
  std::map<std::string, std::string> managedDigests;  // icon id → digest of its bytes
  std::optional<std::string> unavailableReason;
  std::vector<library::RemoteIcon> downloads;
  // Filled together with downloads, so pending[i] belongs to downloads[i] as long as a test clears
  // both or neither. Entries stay after being called, so a second download is found at index 1.
  std::vector<std::function<void(std::optional<library::Icon>)>> pending;

  std::optional<library::Icon> validatedExistingDownload(const std::string& url) override {
    auto it = existing.find(url);
    if (it == existing.end()) return std::nullopt;
    return it->second;
  }
  // An icon without an entry gives nullopt, which is how the tests express a copy whose bytes
  // cannot be read.
  std::optional<std::string> managedImageSHA256(const library::Icon& icon) override {
    auto it = managedDigests.find(icon.id);
    if (it == managedDigests.end()) return std::nullopt;
    return it->second;
  }
  void downloadAndInstall(const library::RemoteIcon& icon,
                          std::function<void(std::optional<library::Icon>)> completion) override {
    downloads.push_back(icon);
    pending.push_back(std::move(completion));
  }
  // While this is nullopt a failed download is reported with the connection text; a value replaces
  // that text.
  std::optional<std::string> libraryUnavailableReason() override { return unavailableReason; }
};

struct RemoteInstall : ::testing::Test {
  // A real service lets go of a completion once it has called it. The fake keeps them for the test to call, and
  // each holds the service itself, so they are dropped here.
  ~RemoteInstall() override {
    // The service owns the stored completions and they own the service, a cycle that would keep
    // both alive after the test. The pointer is null after a test that has already let go of the
    // service.
    if (catalog) catalog->pending.clear();
  }

  // Shared ownership is needed because a remote application hands the host to a completion that
  // runs later. Applying a library icon ends within the call and takes a plain reference.
  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
  std::shared_ptr<FakeCatalog> catalog = std::make_shared<FakeCatalog>();
};

TEST_F(RemoteInstall, WithoutTargetFlashesAndWhileBusyDoesNothing) {
  // The host's context is still the default one, without a target. Each of the two calls flashes
  // once, giving 2, and must not clear the theme feedback, since nothing was applied.
  applyRemoteIcon(remoteIcon(1, "https://c.example/1.png"), host, catalog);
  applyLibraryIcon(libraryIcon("A"), *host);
  EXPECT_EQ(host->flashes, 2);
  EXPECT_EQ(host->themeFeedbackClears, 0);
  EXPECT_TRUE(catalog->downloads.empty());
  EXPECT_TRUE(host->chosen.empty());

  host->context = items({"/tmp/a"});
  // Now there is a target but the panel is busy. The flash count has to stay at 2: a busy panel
  // ignores the click silently instead of hinting at a missing target.
  host->busy = true;
  applyRemoteIcon(remoteIcon(1, "https://c.example/1.png"), host, catalog);
  applyLibraryIcon(libraryIcon("A"), *host);
  EXPECT_EQ(host->flashes, 2);
  EXPECT_EQ(host->themeFeedbackClears, 0);
  EXPECT_TRUE(catalog->downloads.empty());
  EXPECT_TRUE(host->chosen.empty());

  host->busy = false;
  applyLibraryIcon(libraryIcon("A"), *host);
  ASSERT_EQ(host->chosen.size(), 1u);
  EXPECT_EQ(host->chosen[0].first.id, "A");
  EXPECT_EQ(host->chosen[0].second, items({"/tmp/a"}));
  EXPECT_EQ(host->themeFeedbackClears, 1);
}

TEST_F(RemoteInstall, SuccessAppliesToTheTargetCapturedAtTheClick) {
  host->context = items({"/tmp/first"});
  applyRemoteIcon(remoteIcon(5, "https://c.example/5.png"), host, catalog);
  ASSERT_EQ(catalog->downloads.size(), 1u);
  // The id is marked and the theme feedback cleared at the click, before any result is known. The
  // mark is what makes the next click find a busy panel.
  EXPECT_EQ(host->installing, (std::set<std::int64_t>{5}));
  EXPECT_EQ(host->themeFeedbackClears, 1);

  // A second click while the first download runs does nothing: the panel is busy.
  applyRemoteIcon(remoteIcon(6, "https://c.example/6.png"), host, catalog);
  EXPECT_EQ(catalog->downloads.size(), 1u);

  host->context = Context{Context::Category{"public.folder", "Folders", std::nullopt}};  // the target changes
  // The completion must first end the busy state for id 5 and then use the items captured with it.
  // Reading the host's context now would give the category set just above.
  catalog->pending[0](libraryIcon("INSTALLED"));
  EXPECT_TRUE(host->installing.empty());
  ASSERT_EQ(host->chosen.size(), 1u);
  EXPECT_EQ(host->chosen[0].first.id, "INSTALLED");
  EXPECT_EQ(host->chosen[0].second, items({"/tmp/first"}));
  EXPECT_TRUE(host->feedback.empty());
}

TEST_F(RemoteInstall, FailureShowsTheConnectionTextOrTheLibrarysReason) {
  host->context = items({"/tmp/a"});
  auto icon = remoteIcon(5, "https://c.example/5.png");
  icon.name = "Blue";
  applyRemoteIcon(icon, host, catalog);
  catalog->pending[0](std::nullopt);
  EXPECT_TRUE(host->installing.empty());
  EXPECT_TRUE(host->chosen.empty());
  ASSERT_EQ(host->feedback.size(), 1u);
  EXPECT_EQ(host->feedback[0].kind, mutations::IconActionController::Feedback::Kind::failed);
  EXPECT_EQ(host->feedback[0].message,
            "Couldn\u2019t download \u201CBlue\u201D. Check your connection and try again.");
  EXPECT_TRUE(host->feedback[0].targets.empty());

  catalog->unavailableReason = "The icon library is locked by another copy of Quillet.";
  // This click gets through only because the first failure removed id 5 from the installing set.
  // Its completion is pending[1], as the called one is still at index 0.
  applyRemoteIcon(icon, host, catalog);
  catalog->pending[1](std::nullopt);
  ASSERT_EQ(host->feedback.size(), 2u);
  EXPECT_EQ(host->feedback[1].message, "The icon library is locked by another copy of Quillet.");
  // Two failures of the same icon need separate ids, so that the second message counts as new
  // feedback.
  EXPECT_NE(host->feedback[0].id, host->feedback[1].id);
}

TEST_F(RemoteInstall, ExistingCopyIsReusedOnlyWhileItHoldsTheCatalogsAsset) {
  host->context = items({"/tmp/a"});
  const std::string url = "https://c.example/7.png";
  // The two digests come from different bytes, {1, 2, 3} and {9}, so they cannot match by
  // accident.
  const std::string current = platform::sha256Hex(platform::Bytes{1, 2, 3});
  const std::string stale = platform::sha256Hex(platform::Bytes{9});
  catalog->existing[url] = libraryIcon("COPY");

  struct Case {
    const char* what;
    std::optional<std::string> catalogDigest;
    std::optional<std::string> copyDigest;
    bool reused;
  };
  const Case cases[] = {
      {"no catalog digest: the copy is applied", std::nullopt, stale, true},
      {"equal digest: the copy is applied", current, current, true},
      {"other bytes in the catalog: download anew", current, stale, false},
      {"copy unreadable: download anew", current, std::nullopt, false},
  };
  // One host serves all the cases, so each must leave the installing set empty. In the download
  // cases the completion called at the end removes id 7; otherwise the next case would be refused
  // as busy.
  for (const Case& c : cases) {
    host->chosen.clear();
    catalog->downloads.clear();
    catalog->pending.clear();
    catalog->managedDigests.clear();
    // Without a copy digest no entry is made, and the lookup then answers nullopt.
    if (c.copyDigest) catalog->managedDigests["COPY"] = *c.copyDigest;
    applyRemoteIcon(remoteIcon(7, url, c.catalogDigest), host, catalog);
    if (c.reused) {
      ASSERT_EQ(host->chosen.size(), 1u) << c.what;
      EXPECT_EQ(host->chosen[0].first.id, "COPY") << c.what;
      EXPECT_TRUE(catalog->downloads.empty()) << c.what;
      EXPECT_TRUE(host->installing.empty()) << c.what << ": no busy state";
    } else {
      EXPECT_TRUE(host->chosen.empty()) << c.what;
      ASSERT_EQ(catalog->downloads.size(), 1u) << c.what;
      EXPECT_EQ(host->installing.count(7), 1u) << c.what;
      catalog->pending[0](libraryIcon("FRESH"));
      ASSERT_EQ(host->chosen.size(), 1u) << c.what;
      EXPECT_EQ(host->chosen[0].first.id, "FRESH") << c.what;
    }
  }
}

TEST_F(RemoteInstall, CompletionKeepsHostAndServiceAlive) {
  host->context = items({"/tmp/a"});
  std::weak_ptr<RecordingHost> weakHost = host;
  applyRemoteIcon(remoteIcon(3, "https://c.example/3.png"), host, catalog);
  // The completion is moved out and the list cleared before the pointers are reset. From then on
  // only the objects held by this local variable can keep the host alive, which is what the weak
  // pointer checks.
  auto completion = std::move(catalog->pending[0]);
  catalog->pending.clear();
  host.reset();
  catalog.reset();
  ASSERT_FALSE(weakHost.expired());
  completion(libraryIcon("X"));
  // The lock works after the call because the local function object still exists and holds its
  // captures.
  auto alive = weakHost.lock();
  ASSERT_TRUE(alive);
  EXPECT_EQ(alive->chosen.size(), 1u);
}

TEST(FavoriteRemoteIcons, ShowsEachDownloadOnceAndSkipsFavouriteLibraryCopies) {
  // The order inside each list matters: the last copy decides. For a.png that is FAV, for b.png
  // NOTFAV, although both lists contain FAV.
  std::map<std::string, std::vector<library::Icon>> installed = {
      {"https://c.example/a.png", {libraryIcon("OLD"), libraryIcon("FAV")}},
      {"https://c.example/b.png", {libraryIcon("FAV"), libraryIcon("NOTFAV")}},
  };
  IconsMatchingDownload matching = [&](const std::string& url) {
    auto it = installed.find(url);
    return it == installed.end() ? std::vector<library::Icon>{} : it->second;
  };
  const std::vector<library::Icon> favoriteItems = {libraryIcon("FAV")};
  // Icons without an address cannot be told apart by download, so theme and id serve instead. The
  // first two both give 12:40 and count as one, since a blank address is treated as empty; 41 and
  // theme 13 give keys of their own.
  auto empty1 = remoteIcon(40, "");
  auto empty2 = remoteIcon(40, "  ");
  auto empty3 = remoteIcon(41, "");
  auto otherTheme = remoteIcon(40, "");
  otherTheme.themeId = 13;
  const std::vector<library::RemoteIcon> remote = {
      remoteIcon(1, "https://c.example/a.png"),    // last copy is a favourite library icon: skipped
      remoteIcon(2, "https://c.example/b.png"),    // last copy is not a favourite: shown
      remoteIcon(3, " https://c.example/b.png\n"), // same download ignoring white space: once
      remoteIcon(4, "https://c.example/c.png"),
      empty1, empty2, empty3, otherTheme,
  };
  std::vector<std::int64_t> ids;
  std::vector<std::int64_t> themes;
  for (const auto& icon : favoriteRemoteIcons(favoriteItems, remote, matching)) {
    ids.push_back(icon.id);
    themes.push_back(icon.themeId);
  }
  // Icon 1 is dropped for its favourite copy, 2 is shown, 3 repeats it, 4 has no copy. Of the four
  // without an address one repeat goes, leaving 40, 41 and the 40 of theme 13, in the input's
  // order.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{2, 4, 40, 41, 40}));
  EXPECT_EQ(themes, (std::vector<std::int64_t>{12, 12, 12, 12, 13}));
  EXPECT_EQ(favoriteRemoteIconKey(remoteIcon(345, "")), "12:345");

  EXPECT_EQ(remoteIconLibraryCopy(remoteIcon(1, "https://c.example/a.png"), matching)->id, "FAV");
  EXPECT_FALSE(remoteIconLibraryCopy(remoteIcon(1, "https://c.example/none.png"), matching));
}

}  // namespace
}  // namespace quillet::ui
