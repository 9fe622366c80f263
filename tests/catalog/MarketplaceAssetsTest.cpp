// Installing catalog icons and preparing theme assets: a real icon library on temporary directories, the real
// client and the local HTTPS server.
#include <gtest/gtest.h>

#include <fstream>

#include "CatalogTestSupport.h"
#include "LibraryTestSupport.h"
#include "catalog/MarketplaceStore.h"
#include "library/IconStorage.h"
#include "platform/Crypto.h"

namespace quillet::catalog {
namespace {

using namespace testsupport;
using library::IconStorage;
using library::MarketplaceIconInstallPolicy;
using library::ThemeAssetProvenance;

// Each test drives a real store, client and icon storage against the shared server. servedIcon()
// registers a route and returns the matching RemoteIcon. prepare() or installOne() then hands that
// icon to the store and pumps executor_ until the answer is there. Tests judge the result together
// with requestsFor(), because the request count tells a reused copy from a fresh download.
class MarketplaceAssetsTest : public library::testsupport::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    // The server is one shared instance, so routes and logged requests of the previous test have
    // to go first; the tests compare exact request counts.
    server().clear();
    // Held by the fixture as well as handed to the store, so a test can warm the client's cache
    // directly and then install through the store.
    network_ = std::shared_ptr<NetworkService>(makeService(*executor_).release());
    // No retry delays and no automatic load: a theme-list request of the store's own would upset
    // the exact request counts below.
    store_ = std::make_unique<MarketplaceStore>(network_, std::vector<double>{}, false, nullptr, executor_.get());
    storage_ = makeStore();
  }
  void TearDown() override {
    server().release();
    // storage_ is not reset here. The store received it by reference, so it has to outlive
    // whatever settle() still lets finish.
    store_.reset();
    network_.reset();
    settle();
    LibraryTest::TearDown();
  }
  static CatalogServer& server() { return CatalogServer::shared(); }

  // A catalog icon served at /api/t/<name> with the image's digest (or the given one).
  RemoteIcon servedIcon(const std::string& name, const platform::Bytes& image, nlohmann::json extra = {},
                        std::optional<std::string> digest = std::nullopt) {
    // An omitted extra arrives as a null JSON value and is replaced by an empty object. Otherwise
    // it carries route options such as {"delay_ms", 300}.
    server().routeBytes("/api/t/" + name, image, "image/png", extra.is_null() ? nlohmann::json::object() : extra);
    RemoteIcon icon;
    // Between 0 and 99999 and the same for the same name within a run. Two names may share an id,
    // so the tests tell icons apart by URL and digest.
    icon.id = static_cast<std::int64_t>(std::hash<std::string>()(name) % 100000);
    icon.name = name;
    // Written without "/api": the client resolves it below its base path, so "/t/one.png" is
    // requested as "/api/t/one.png", the path routed above.
    icon.downloadUrl = "/t/" + name;
    icon.thumbnailUrl = "/icons/1/thumbnail";
    icon.themeId = 9;
    icon.assetSHA256 = digest ? *digest : platform::sha256Hex(image);
    return icon;
  }
  // Puts back the "/api" that downloadUrl leaves out, so the text equals the path the server
  // logged. An icon nobody asked for gives 0.
  std::size_t requestsFor(const RemoteIcon& icon) { return server().requestsTo("/api" + icon.downloadUrl).size(); }
  // Runs one batch to its end with the theme-asset policy. An omitted provenance means
  // provenance_, so two plain calls look for the same stored copies.
  std::optional<std::vector<PreparedThemeAsset>> prepare(const std::vector<RemoteIcon>& icons,
                                                         std::int64_t budget = MarketplaceStore::kThemeAssetBudget,
                                                         std::optional<ThemeAssetProvenance> provenance = {}) {
    const auto outcome = runToEnd(*executor_, store_->prepareThemeAssets(
                                                  icons, *storage_,
                                                  MarketplaceIconInstallPolicy::themeAsset(provenance.value_or(provenance_)),
                                                  budget));
    // Without this check a run that did not finish would look the same to the caller as a refused
    // batch, since both return nullopt.
    EXPECT_TRUE(outcome.done);
    // Two optionals are folded into one: the outer one says whether the task delivered a value,
    // the inner one whether the store prepared the batch.
    return outcome.value ? *outcome.value : std::nullopt;
  }
  std::vector<std::string> assetFiles() const {
    std::vector<std::string> names;
    // directory_iterator throws on a missing directory, and a test in which nothing was installed
    // may not have one.
    if (!std::filesystem::exists(assets())) return names;
    for (const auto& entry : std::filesystem::directory_iterator(assets())) {
      const std::string name = entry.path().filename();
      // Names starting with a dot are left out, so hidden entries do not count as committed
      // assets.
      if (name.front() != '.') names.push_back(name);
    }
    return names;
  }
  // synchronous is settled once, right after the store call returns; called and icon may still
  // change later, while the executor is pumped.
  struct InstallOutcome {
    bool called = false;
    bool synchronous = false;
    std::optional<library::Icon> icon;
  };
  InstallOutcome installOne(const RemoteIcon& icon, const MarketplaceIconInstallPolicy& policy) {
    // Shared with the callback because the wait below can give up after 60 seconds; a callback
    // running later than that must not write into a dead stack frame.
    auto outcome = std::make_shared<InstallOutcome>();
    store_->downloadAndInstall(icon, *storage_, false, policy, [outcome](std::optional<library::Icon> installed) {
      outcome->called = true;
      outcome->icon = std::move(installed);
    });
    // Has to be read before pumping: at this point called is true only if the callback ran inside
    // downloadAndInstall().
    outcome->synchronous = outcome->called;
    EXPECT_TRUE(pumpUntil(*executor_, [&] { return outcome->called; }, std::chrono::seconds(60)));
    return *outcome;
  }

  // The default origin for theme assets. Changing just the 3 to a 4 is enough to make the store
  // treat stored copies as belonging elsewhere.
  ThemeAssetProvenance provenance_{9, 3, std::string(64, 'e')};
  std::shared_ptr<NetworkService> network_;
  std::unique_ptr<MarketplaceStore> store_;
  std::unique_ptr<IconStorage> storage_;
};

TEST_F(MarketplaceAssetsTest, TrivialInputsAndRefusedPolicies) {
  const auto empty = prepare({});
  ASSERT_TRUE(empty);
  // An empty list succeeds with an empty result; it is not reported as a refusal, which would be
  // nullopt.
  EXPECT_TRUE(empty->empty());
  const RemoteIcon icon = servedIcon("one.png", makeImage(8, 8, 1));
  EXPECT_FALSE(prepare({icon}, 0));
  const auto reuse = runToEnd(*executor_, store_->prepareThemeAssets({icon}, *storage_,
                                                                      MarketplaceIconInstallPolicy::reuseValidatedAsset(),
                                                                      MarketplaceStore::kThemeAssetBudget));
  // The task itself completes, so the outer optional is set; the refusal of a policy that is not
  // for theme assets shows in the inner one.
  ASSERT_TRUE(reuse.value);
  EXPECT_FALSE(*reuse.value);
  EXPECT_EQ(requestsFor(icon), 0u);
}

// Just the last of four icons has a bad digest. A store that checked each icon right before its
// own transfer would already have requested the first three, so the empty log proves the check
// covers the whole batch up front.
TEST_F(MarketplaceAssetsTest, EveryDigestIsRequiredBeforeAnyDownload) {
  std::vector<RemoteIcon> icons;
  for (int i = 0; i < 4; ++i) icons.push_back(servedIcon("d" + std::to_string(i) + ".png", makeImage(8, 8, i + 1)));
  // The three bad forms are a missing digest, 64 characters in upper case, and lower case but one
  // character short. The accepted form is 64 lower-case hexadecimal digits.
  for (const std::optional<std::string>& bad :
       {std::optional<std::string>(), std::optional<std::string>(std::string(64, 'A')),
        std::optional<std::string>(std::string(63, 'a'))}) {
    icons.back().assetSHA256 = bad;
    EXPECT_FALSE(prepare(icons));
  }
  // The log covers all three rounds, so a single early request in one of them would show here.
  EXPECT_TRUE(server().log()["requests"].empty());
  EXPECT_TRUE(storage_->allIcons().empty());
}

TEST_F(MarketplaceAssetsTest, DownloadsStayWithinSixAndComeBackInInputOrder) {
  std::vector<RemoteIcon> icons;
  // The delays fall from 20 * 15 = 300 ms for the first icon to 15 ms for the last. The image
  // seeds 10 to 29 differ so that the digests can identify the position of each result.
  for (int i = 0; i < 20; ++i) {
    // Later icons answer sooner, so transfers finish roughly in reverse order.
    icons.push_back(servedIcon("w" + std::to_string(i) + ".png", makeImage(16, 16, i + 10),
                               {{"delay_ms", (20 - i) * 15}}));
  }
  const auto prepared = prepare(icons);
  ASSERT_TRUE(prepared);
  ASSERT_EQ(prepared->size(), 20u);
  for (std::size_t i = 0; i < icons.size(); ++i) {
    // Compared index by index: results gathered in order of completion would put the late icons
    // first and fail here.
    EXPECT_EQ((*prepared)[i].sha256, *icons[i].assetSHA256);
    EXPECT_EQ((*prepared)[i].icon.originalDownloadURL, icons[i].downloadUrl);
    EXPECT_EQ((*prepared)[i].createdByCurrentTransaction, std::optional<bool>(true));
    EXPECT_GT((*prepared)[i].byteCount, 0);
  }
  const auto log = server().log();
  EXPECT_LE(log["max_concurrent"].get<int>(), 6);
  // Guards the upper bound above, which a store downloading one icon at a time would also meet.
  EXPECT_GE(log["max_concurrent"].get<int>(), 2) << "the transfers did overlap";
  // One request per icon: none was fetched twice or retried.
  EXPECT_EQ(log["requests"].size(), 20u);
  EXPECT_LE(log["max_connections"].get<int>(), 6);
  EXPECT_EQ(storage_->allIcons().size(), 20u);
}

TEST_F(MarketplaceAssetsTest, OneBadDigestCommitsNothing) {
  CapturedLog log;
  std::vector<RemoteIcon> icons;
  for (int i = 0; i < 8; ++i) icons.push_back(servedIcon("b" + std::to_string(i) + ".png", makeImage(8, 8, i + 30)));
  // A well-formed digest of different bytes. It passes the check made before downloading and fails
  // once the image has arrived, when other icons of the batch may be complete already.
  icons[5].assetSHA256 = platform::sha256Hex(platform::bytesFromString("other bytes"));
  EXPECT_FALSE(prepare(icons));
  // The seven good icons are missing too: a batch is committed as a whole or not at all. The files
  // on disk are checked next, because a leftover file need not appear in the icon list.
  EXPECT_TRUE(storage_->allIcons().empty());
  EXPECT_TRUE(assetFiles().empty());
  // One line for the preparation; the downloads it cancelled may each add their own network error line.
  const auto lines = log.messages("network");
  const auto preparation = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("Failed to prepare theme assets: ");
  });
  EXPECT_EQ(preparation, 1);
  for (const auto& line : lines) {
    EXPECT_TRUE(line.starts_with("Failed to prepare theme assets: ") || line == "downloadIcon network error: cancelled")
        << line;
  }
}

TEST_F(MarketplaceAssetsTest, StoredCopiesAreReusedAndReplacedOnlyWhenAltered) {
  std::vector<RemoteIcon> icons;
  for (int i = 0; i < 3; ++i) icons.push_back(servedIcon("s" + std::to_string(i) + ".png", makeImage(8, 8, i + 50)));
  ASSERT_TRUE(prepare(icons));
  const auto again = prepare(icons);
  ASSERT_TRUE(again);
  // false means the copy was there before this call; the first preparation of the same icons would
  // have reported true.
  for (const auto& asset : *again) EXPECT_EQ(asset.createdByCurrentTransaction, std::optional<bool>(false));
  for (const auto& icon : icons) EXPECT_EQ(requestsFor(icon), 1u) << "an intact copy is not downloaded again";

  // Another valid image in place of the second copy: downloaded again and committed.
  const auto path = (*again)[1].icon.localImageURL()->path;
  // The replacement is a valid image as well, so checking that the file decodes is not enough; the
  // altered copy is found by comparing its digest.
  library::testsupport::writeFile(path, makeImage(8, 8, 99));
  const auto repaired = prepare(icons);
  ASSERT_TRUE(repaired);
  EXPECT_EQ(requestsFor(icons[1]), 2u);
  EXPECT_EQ(requestsFor(icons[0]), 1u);
  // Asks just that the origin is reported, without fixing whether a repaired copy counts as
  // created or as reused.
  EXPECT_TRUE((*repaired)[1].createdByCurrentTransaction.has_value());
  EXPECT_EQ((*repaired)[0].createdByCurrentTransaction, std::optional<bool>(false));
  // Reads the bytes back from storage, since the returned record alone would not show that the
  // altered file was replaced.
  EXPECT_EQ(platform::sha256Hex(*storage_->readManagedImageData((*repaired)[1].icon)), *icons[1].assetSHA256);

  // Another provenance does not reuse these copies.
  const auto otherTheme = prepare(icons, MarketplaceStore::kThemeAssetBudget, ThemeAssetProvenance{9, 4, std::string(64, 'e')});
  ASSERT_TRUE(otherTheme);
  // The copies were intact and the digests equal, yet icon 0 goes from one request to two:
  // provenance is part of what makes a copy reusable.
  EXPECT_EQ(requestsFor(icons[0]), 2u);
}

TEST_F(MarketplaceAssetsTest, TheBudgetRefusesOnlyWhatDoesNotFit) {
  const platform::Bytes image = makeImage(32, 32, 7);
  const RemoteIcon icon = servedIcon("budget.png", image);
  const auto size = static_cast<std::int64_t>(image.size());
  // The limit is inclusive: one byte below the image's size refuses it, exactly its size lets it
  // through.
  EXPECT_FALSE(prepare({icon}, size - 1));
  const auto fits = prepare({icon}, size);
  ASSERT_TRUE(fits);
  EXPECT_EQ((*fits)[0].byteCount, size);
  // Reused copies count as well.
  EXPECT_FALSE(prepare({icon}, size - 1));
}

TEST_F(MarketplaceAssetsTest, CancellingWhileDownloadingYieldsNothingSilently) {
  CapturedLog log;
  // The second route is set to stall, so the batch is still incomplete when the stop is requested,
  // whatever happens to the first icon.
  std::vector<RemoteIcon> icons = {servedIcon("c0.png", makeImage(8, 8, 60)),
                                   servedIcon("c1.png", makeImage(8, 8, 61), {{"stall_after", 10}})};
  std::stop_source stop;
  auto outcome = start(store_->prepareThemeAssets(icons, *storage_, MarketplaceIconInstallPolicy::themeAsset(provenance_),
                                                  MarketplaceStore::kThemeAssetBudget, stop.get_token()));
  // Waits until the server has seen the stalled request. Stopping earlier could end the batch
  // before that download began and test a different path.
  ASSERT_TRUE(pumpUntil(*executor_, [&] { return requestsFor(icons[1]) == 1; }));
  stop.request_stop();
  ASSERT_TRUE(pumpUntil(*executor_, [&] { return outcome->done; }));
  // Cancelling still ends the task normally with a value; that value is the empty inner optional.
  ASSERT_TRUE(outcome->value);
  EXPECT_FALSE(*outcome->value);
  const std::vector<std::string> lines = log.messages("network");
  EXPECT_TRUE(std::none_of(lines.begin(), lines.end(),
                           [](const std::string& line) { return line.starts_with("Failed to prepare"); }));
  // Lets remaining work run before looking at the storage, so that a commit arriving after the
  // cancellation would be noticed.
  settle();
  EXPECT_TRUE(storage_->allIcons().empty());
}

TEST_F(MarketplaceAssetsTest, MalformedDigestsInstallNothingAtOnce) {
  CapturedLog log;
  const platform::Bytes image = makeImage(8, 8, 70);
  RemoteIcon icon = servedIcon("single.png", image);
  // Stores a good copy first. The refusals below then cannot be explained by an empty library.
  ASSERT_TRUE(installOne(icon, MarketplaceIconInstallPolicy::reuseValidatedAsset()).icon);
  // One digest is a character short at 63, the other has the right length but upper-case letters.
  for (const std::string& digest : {platform::sha256Hex(image).substr(1), std::string(64, 'F')}) {
    icon.assetSHA256 = digest;
    const auto outcome = installOne(icon, MarketplaceIconInstallPolicy::reuseValidatedAsset());
    EXPECT_TRUE(outcome.synchronous);
    EXPECT_FALSE(outcome.icon) << "even with a stored copy of that reference";
  }
  EXPECT_EQ(requestsFor(icon), 1u);
  EXPECT_TRUE(log.messages("network").empty());
}

TEST_F(MarketplaceAssetsTest, StoredCopiesAnswerSynchronouslyAndStaleOnesAreDownloadedPastTheCache) {
  const platform::Bytes image = makeImage(8, 8, 80);
  RemoteIcon icon = servedIcon("stored.png", image);
  const auto first = installOne(icon, MarketplaceIconInstallPolicy::reuseValidatedAsset());
  ASSERT_TRUE(first.icon);
  EXPECT_FALSE(first.synchronous);

  // Without a digest there is nothing to compare the file with, so the stored copy is accepted for
  // its reference alone.
  RemoteIcon withoutDigest = icon;
  withoutDigest.assetSHA256.reset();
  const auto reused = installOne(withoutDigest, MarketplaceIconInstallPolicy::reuseValidatedAsset());
  EXPECT_TRUE(reused.synchronous);
  // The same id shows that the existing library entry was returned, not a second one for the same
  // image.
  EXPECT_EQ(reused.icon->id, first.icon->id);
  const auto verified = installOne(icon, MarketplaceIconInstallPolicy::reuseValidatedAsset());
  EXPECT_TRUE(verified.synchronous);
  EXPECT_EQ(requestsFor(icon), 1u);

  // The stored file now holds another valid image: the download bypasses the in-memory cache.
  library::testsupport::writeFile(first.icon->localImageURL()->path, makeImage(8, 8, 81));
  const auto replaced = installOne(icon, MarketplaceIconInstallPolicy::reuseValidatedAsset());
  EXPECT_FALSE(replaced.synchronous);
  ASSERT_TRUE(replaced.icon);
  EXPECT_EQ(requestsFor(icon), 2u);
  EXPECT_EQ(platform::sha256Hex(*storage_->readManagedImageData(*replaced.icon)), *icon.assetSHA256);
}

TEST_F(MarketplaceAssetsTest, CachedBytesAreStillCheckedAgainstTheDigest) {
  CapturedLog log;
  const platform::Bytes image = makeImage(8, 8, 90);
  RemoteIcon icon = servedIcon("cached.png", image);
  bool warmed = false;
  // Fetches through the client alone, which fills its in-memory cache and leaves the icon storage
  // empty.
  network_->downloadIcon(icon.downloadUrl, IconDownloadCachePolicy::useCache, [&](auto) { warmed = true; });
  ASSERT_TRUE(pumpUntil(*executor_, [&] { return warmed; }));
  ASSERT_EQ(requestsFor(icon), 1u);

  RemoteIcon wrong = icon;
  // Well formed but wrong, so the refusal comes from comparing the cached bytes and not from the
  // check on the digest's form.
  wrong.assetSHA256 = platform::sha256Hex(platform::bytesFromString("x"));
  EXPECT_FALSE(installOne(wrong, MarketplaceIconInstallPolicy::reuseValidatedAsset()).icon);
  EXPECT_EQ(log.count("network", "Rejected icon whose downloaded bytes did not match its SHA-256"), 1u);
  EXPECT_TRUE(storage_->allIcons().empty());
  // The rejection leaves the cached bytes in place: the same download URL with the right digest
  // installs without another request.
  EXPECT_TRUE(installOne(icon, MarketplaceIconInstallPolicy::reuseValidatedAsset()).icon);
  EXPECT_EQ(requestsFor(icon), 1u) << "both answers came from the in-memory cache";
}

TEST_F(MarketplaceAssetsTest, PreparingOneAssetFollowsThePolicy) {
  const platform::Bytes image = makeImage(8, 8, 95);
  const RemoteIcon icon = servedIcon("prepared.png", image);
  const auto reused = runToEnd(*executor_, store_->prepareThemeAsset(icon, *storage_,
                                                                      MarketplaceIconInstallPolicy::reuseValidatedAsset()));
  ASSERT_TRUE(reused.value && *reused.value);
  // Under this policy the result does not say who created the copy; true or false is reported for
  // theme assets.
  EXPECT_FALSE((*reused.value)->createdByCurrentTransaction.has_value());
  EXPECT_EQ((*reused.value)->sha256, platform::sha256Hex(image));
  EXPECT_EQ((*reused.value)->byteCount, static_cast<std::int64_t>(image.size()));

  const auto themed = runToEnd(*executor_, store_->prepareThemeAsset(
                                               icon, *storage_, MarketplaceIconInstallPolicy::themeAsset(provenance_)));
  ASSERT_TRUE(themed.value && *themed.value);
  // The same image is already stored from the call above, but without this provenance, so a copy
  // of its own is created for the theme.
  EXPECT_EQ((*themed.value)->createdByCurrentTransaction, std::optional<bool>(true));
  EXPECT_EQ((*themed.value)->icon.themeAssetProvenance, provenance_);
}

}  // namespace
}  // namespace quillet::catalog
