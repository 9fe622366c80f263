// The Apply To page on the real program (see ProductWorld.h), driven through the window under the display as its
// user drives it (ProductWindow.h): a picture added to the icon library (File > "Add Icon…"), the Apply To page
// opened from the sidebar, a built-in kind's card selected and the library's picture clicked. The kind's store
// units then hold the picture, and nothing else changed; Restore All puts every unit back byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <QImage>

#include "iconservices/ApplicationIconLookup.h"
#include "product/ProductWindow.h"
#include "product/ProductWorld.h"

#if defined(QUILLET_HAS_PRODUCT_WORLD)

namespace quillet::product::testing {
namespace {

using std::chrono::minutes;

// The picture's colour: none of the window's own.
const QColor kPictureColour(23, 111, 201);

class ProductApplyTo : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = ProductWorld::missingPrerequisites(true);
    if (!missing.empty()) FAIL() << "cannot run the product tests: " << missing;
    ProductWorld::Options options;
    options.display = true;
    world.setUp(options);
  }
  void TearDown() override { world.tearDown(); }

  // Restore All through the File menu, to its end: the plan gone and the last banner its summary.
  void restoreAll(const std::string& name) {
    ASSERT_NO_FATAL_FAILURE(steps.chooseRestoreAll(name));
    const bool ended = waitUntil(
        [&] {
          const std::vector<std::string> banners = bannerLines(world.errors(name));
          return !world.restoreAllPlanPresent() && !banners.empty() &&
                 banners.back().find("Restored ") != std::string::npos;
        },
        minutes(6));
    const std::vector<std::string> banners = bannerLines(world.errors(name));
    EXPECT_TRUE(ended) << "plan present: " << world.restoreAllPlanPresent() << "; last banner: "
                       << (banners.empty() ? "(none)" : banners.back()) << world.diagnostics(name);
    for (const std::string& shown : banners) {
      EXPECT_EQ(shown.find("still need attention"), std::string::npos) << shown << world.diagnostics(name);
    }
  }

  ProductWorld world;
  WindowSteps steps{world};
};

TEST_F(ProductApplyTo, ABuiltInKindGetsALibraryIconThroughTheWindowAndRestoreAllPutsEveryUnitBack) {
  constexpr const char* kContentType = "public.plain-text";
  const std::vector<std::string> kindUnits = world.typeUnitFiles(kContentType);
  ASSERT_FALSE(kindUnits.empty()) << "the set-up cached no unit of " << kContentType;
  const fs::path picture = steps.userPicture("Blue Square.png", kPictureColour);
  const ProductWorld::SystemSnapshot baseline = world.systemSnapshot();

  world.launch("apply");
  ASSERT_NO_FATAL_FAILURE(steps.applyPictureToKind("apply", kContentType, picture, kPictureColour));

  // Every unit of the kind now holds the picture (each unit's pixels at its centre are the picture's colour);
  // no other unit changed and no application was touched.
  const std::set<std::string> kind(kindUnits.begin(), kindUnits.end());
  const auto holdsPicture = [&](const std::string& unit) {
    const std::string bytes = readText(world.store / unit);
    const QImage shown = iconservices::storeUnitPicture(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    if (shown.isNull()) return false;
    const QColor centre = shown.pixelColor(shown.width() / 2, shown.height() / 2);
    return std::abs(centre.red() - kPictureColour.red()) <= 3 &&
           std::abs(centre.green() - kPictureColour.green()) <= 3 &&
           std::abs(centre.blue() - kPictureColour.blue()) <= 3;
  };
  const bool applied = waitUntil([&] { return std::all_of(kind.begin(), kind.end(), holdsPicture); }, minutes(4),
                                 std::chrono::milliseconds(250));
  for (const std::string& unit : kind) EXPECT_TRUE(holdsPicture(unit)) << unit << world.diagnostics("apply");
  ASSERT_TRUE(applied) << world.diagnostics("apply");
  const ProductWorld::SystemSnapshot afterApply = world.systemSnapshot();
  for (const std::string& unit : ProductWorld::changedUnits(baseline, afterApply))
    EXPECT_TRUE(kind.contains(unit)) << unit << " changed, which is no unit of " << kContentType;
  EXPECT_TRUE(afterApply.applications == baseline.applications);
  // A text file shows the kind's new icon.
  const fs::path notes = world.userHome / "notes.txt";
  writeText(notes, "notes");
  const std::optional<QColor> shown = world.shownKindColour(notes);
  ASSERT_TRUE(shown.has_value()) << "a text file shows no icon of its kind";
  EXPECT_LE(std::abs(shown->red() - kPictureColour.red()) + std::abs(shown->green() - kPictureColour.green()) +
                std::abs(shown->blue() - kPictureColour.blue()),
            9)
      << shown->name().toStdString();

  // Restore All ends clean, and every unit is as it was before the first start: the file shows the generic icon.
  ASSERT_NO_FATAL_FAILURE(restoreAll("apply"));
  const ProductWorld::SystemSnapshot restored = world.systemSnapshot();
  EXPECT_TRUE(restored == baseline) << ProductWorld::difference(baseline, restored);
  EXPECT_FALSE(world.shownKindColour(notes).has_value());
}

}  // namespace
}  // namespace quillet::product::testing

#endif
