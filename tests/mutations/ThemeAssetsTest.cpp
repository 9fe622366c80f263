// A theme's library icons in the rule model's terms: the applied theme made from a local theme, and the provenance
// check of the icons an applied theme names, over a real library on its own directories.
#include <gtest/gtest.h>

#include "library/IconStorageThemesFixture.h"
#include "mutations/ThemeAssets.h"
#include "platform/Crypto.h"

namespace quillet::mutations {
namespace {

using library::testsupport::IconStorageThemesTest;
using ThemeAssetsTest = IconStorageThemesTest;

// The same theme is committed twice, so the library holds it at its second version. Verification
// then has to succeed for exactly that version and manifest and fail once either one differs.
TEST_F(ThemeAssetsTest, CommittedCatalogAssetsVerifyOnlyForTheirThemeVersionAndManifest) {
  auto store = makeStore();
  ASSERT_TRUE(commit(*store, {asset("https://cdn/a.png", 1)}));
  auto committed = commit(*store, {asset("https://cdn/a.png", 1), asset("https://cdn/b.png", 2)});
  ASSERT_TRUE(committed);

  const std::string manifest(64, 'c');
  rules::ActiveIconTheme theme;
  theme.id = 4;
  // The explicit plus sign is deliberate: it must be read as the number 2. The loop below covers
  // the neighbours of that rule, such as a sign without digits, a decimal and a version not
  // committed.
  theme.version = "+2";
  theme.assignmentManifestSHA256 = manifest;
  for (const auto& result : *committed) {
    rules::ThemeAssignment assignment;
    // The digest is taken from the bytes the library really stores, so the assignments match and
    // only the changed field can cause a refusal.
    assignment.icon.value = rules::RuleIconReference::VerifiedThemeLibraryIcon{
        result.icon.stringId, platform::sha256Hex(*store->readManagedImageData(result.icon))};
    theme.assignments.push_back(assignment);
  }
  EXPECT_TRUE(verifyThemeAssetProvenance(*store, theme));
  for (const char* version : {"0", "-3", "", "+", "1.0", "3"}) {
    rules::ActiveIconTheme changed = theme;
    changed.version = version;
    EXPECT_FALSE(verifyThemeAssetProvenance(*store, changed)) << version;
  }
  // The same hex digits in upper case do not match, so the manifest digest is compared with regard
  // to case.
  rules::ActiveIconTheme upper = theme;
  upper.assignmentManifestSHA256 = std::string(64, 'C');
  EXPECT_FALSE(verifyThemeAssetProvenance(*store, upper));
  // A theme without assignments is refused, though no icon in it could fail the check.
  rules::ActiveIconTheme empty = theme;
  empty.assignments.clear();
  EXPECT_FALSE(verifyThemeAssetProvenance(*store, empty));
}

// Setting localThemeID makes the second import an update. Its B meets the existing B and D is new,
// so A, B, C and D give four assignments, not five, and the version becomes 2.
TEST_F(ThemeAssetsTest, AnUpdatedLocalThemeBecomesAVerifiedAppliedTheme) {
  auto store = makeStore();
  auto created = importTheme(*store, request({"com.a.A", "com.a.B", "com.a.C"}));
  ASSERT_TRUE(created.theme) << (created.error ? "error" : "");
  auto update = request({"com.a.B", "com.a.D"}, 10);
  update.localThemeID = created.theme->id;
  update.name = "Renamed";
  auto updated = importTheme(*store, update);
  ASSERT_TRUE(updated.theme);

  const rules::ActiveIconTheme active = localThemeAssets(*store, *updated.theme);
  ASSERT_EQ(active.assignments.size(), 4u);
  EXPECT_EQ(active.version, "2");
  EXPECT_TRUE(verifyThemeAssetProvenance(*store, active));
}

}  // namespace
}  // namespace quillet::mutations
