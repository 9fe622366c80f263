// The Apply To page on the real program (see ProductWorld.h), driven through the window under the display as its
// user drives it (ProductWindow.h): a picture added to the icon library (File > "Add Icon…"), the Apply To page
// opened from the sidebar, a built-in kind's card selected and the library's picture clicked. The kind's store
// units then hold the picture, and nothing else changed; Restore All puts every unit back byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <QImage>

#include "product/ProductWindow.h"
#include "product/ProductWorld.h"

#if defined(QUILLET_HAS_PRODUCT_WORLD)

namespace quillet::product::testing {
namespace {

using std::chrono::minutes;

// The picture's colour: none of the window's own.
const QColor kPictureColour(23, 111, 201);

using ProductApplyTo = ProductOnDisplay;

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
  const auto holdsPicture = [&](const std::string& unit) { return steps.unitHoldsPicture(unit, kPictureColour); };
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
  ASSERT_NO_FATAL_FAILURE(steps.restoreAllToItsEnd("apply"));
  const ProductWorld::SystemSnapshot restored = world.systemSnapshot();
  EXPECT_TRUE(restored == baseline) << ProductWorld::difference(baseline, restored);
  EXPECT_FALSE(world.shownKindColour(notes).has_value());
}

}  // namespace
}  // namespace quillet::product::testing

#endif
