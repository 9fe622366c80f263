// Catalog icons applied from their tiles over the real library and catalog store (offscreen): a download is
// installed into the library and applied to the target captured at the click even after the target changed; a
// failed download shows the connection message; a library copy whose bytes the catalog no longer names is not
// reused — the new asset is downloaded, installed and applied.
#include "platform/Crypto.h"
#include "ui/LibrarySectionFixture.h"
#include "ui/LibraryTiles.h"
#include "ui/ThemePages.h"

namespace quillet::ui {
namespace {

using pagetest::visible;

using pagetest::itemTarget;

library::RemoteIcon catalogIcon(std::int64_t id, std::string url, std::optional<std::string> digest = std::nullopt) {
  library::RemoteIcon icon;
  icon.id = id;
  icon.themeId = 5;
  icon.name = "Catalog " + std::to_string(id);
  icon.downloadUrl = std::move(url);
  icon.thumbnailUrl = "/thumbs/" + std::to_string(id);
  icon.assetSHA256 = std::move(digest);
  return icon;
}

class RemoteInstallTile : public pagetest::LibraryPanelPages {
 protected:
  // The catalog page of theme 5 with the given icons, its first tile clicked.
  void clickFirstTile(const std::vector<library::RemoteIcon>& icons) {
    catalog_->icons[5] = icons;
    marketplace_->loadIcons(5, true);
    drain();
    std::unique_ptr<QWidget> page(makeCollectionPage(pageContext(), 5));
    auto tiles = visible<IconTileShell>(page.get());
    ASSERT_FALSE(tiles.empty());
    tiles[0]->applyButton()->click();
  }
};

TEST_F(RemoteInstallTile, DownloadIsInstalledAndAppliedToTheTargetOfTheClick) {
  catalog_->themes = {pagetest::remoteTheme(5, "Aurora")};
  loadCatalog();
  IconSelectorModel& model = makeModel(itemTarget("/tmp/clicked"));
  const platform::Bytes bytes = pagetest::pngBytes(QColor(200, 80, 80));
  catalog_->files["/icons/1.png"] = bytes;

  // The download completes on the main queue: change the target before it runs.
  clickFirstTile({catalogIcon(1, "/icons/1.png", platform::sha256Hex(bytes))});
  EXPECT_EQ(model.state().installingRemoteIconIDs, (std::set<std::int64_t>{1}));
  EXPECT_TRUE(model.isLibraryBusy());
  model.setInputs({itemTarget("/tmp/later"), "Select an item", model.onChooseIcon()});
  drain();
  EXPECT_TRUE(model.state().installingRemoteIconIDs.empty());
  ASSERT_EQ(chosen.size(), 1u);
  EXPECT_EQ(chosen[0].second, itemTarget("/tmp/clicked"));
  EXPECT_EQ(chosen[0].first.originalDownloadURL.value_or(""), "/icons/1.png");
  EXPECT_EQ(storage().readManagedImageData(chosen[0].first), bytes);
}

TEST_F(RemoteInstallTile, FailedDownloadShowsTheConnectionMessage) {
  catalog_->themes = {pagetest::remoteTheme(5, "Aurora")};
  loadCatalog();
  IconSelectorModel& model = makeModel(itemTarget("/tmp/a"));
  clickFirstTile({catalogIcon(2, "/icons/missing.png")});
  drain();
  EXPECT_TRUE(chosen.empty());
  EXPECT_TRUE(model.state().installingRemoteIconIDs.empty());
  const auto& feedback = normal().iconActions->feedback();
  ASSERT_TRUE(feedback.has_value());
  EXPECT_EQ(feedback->kind, mutations::IconActionController::Feedback::Kind::failed);
  EXPECT_EQ(feedback->message, "Couldn\u2019t download \u201CCatalog 2\u201D. Check your connection and try again.");
}

TEST_F(RemoteInstallTile, CopyHoldingOtherBytesThanTheCatalogNamesIsNotReused) {
  catalog_->themes = {pagetest::remoteTheme(5, "Aurora")};
  loadCatalog();
  makeModel(itemTarget("/tmp/a"));
  const platform::Bytes first = pagetest::pngBytes(QColor(30, 120, 200));
  const platform::Bytes second = pagetest::pngBytes(QColor(250, 200, 40));
  catalog_->files["/icons/7.png"] = first;
  clickFirstTile({catalogIcon(7, "/icons/7.png")});
  drain();
  ASSERT_EQ(chosen.size(), 1u);
  ASSERT_EQ(catalog_->downloads, 1);

  // Same address, no digest: the validated copy is applied at once.
  clickFirstTile({catalogIcon(7, "/icons/7.png")});
  drain();
  ASSERT_EQ(chosen.size(), 2u);
  EXPECT_EQ(catalog_->downloads, 1);
  EXPECT_EQ(chosen[1].first.id, chosen[0].first.id);

  // The catalog now names other bytes: download them, install and apply those.
  catalog_->files["/icons/7.png"] = second;
  clickFirstTile({catalogIcon(7, "/icons/7.png", platform::sha256Hex(second))});
  drain();
  ASSERT_EQ(chosen.size(), 3u);
  EXPECT_EQ(catalog_->downloads, 2);
  EXPECT_EQ(storage().readManagedImageData(chosen[2].first), second);

  // And the digest that matches the copy now is applied without a download.
  clickFirstTile({catalogIcon(7, "/icons/7.png", platform::sha256Hex(second))});
  drain();
  ASSERT_EQ(chosen.size(), 4u);
  EXPECT_EQ(catalog_->downloads, 2);
  EXPECT_EQ(storage().readManagedImageData(chosen[3].first), second);
}

}  // namespace
}  // namespace quillet::ui
