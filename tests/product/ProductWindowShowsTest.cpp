// What the window of the real program shows as the user moves around it (see ProductWorld.h; driven as its user
// drives it, ProductWindow.h), in one run:
//
//  - a text file shown in the home folder takes its kind's new icon once a library picture was applied to the kind
//    through the Apply To page, and the original icon again after Restore All, without the folder being left;
//  - a file copied into the home folder while the window shows the applications is listed when the user comes back
//    to the home folder;
//  - the installed bundle's own icon is the one the system shows for it, and the window carries it.
//
// The text files' tiles are found on the screen by the picture's colour, in the window's middle column (the folder
// browser, between the sidebar and the icon panel).
#include <gtest/gtest.h>

#include <unistd.h>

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
constexpr const char* kContentType = "public.plain-text";

class ProductWindowShows : public ProductOnDisplay {
 protected:
  // A file of the user's in its home folder.
  void userFile(const std::string& name, const std::string& text) const {
    const fs::path file = world.home / name;
    writeText(file, text);
    ASSERT_EQ(::chown(file.c_str(), world.user.uid, world.user.gid), 0) << file;
  }

  // The folder browser's part of the window on the screen: right of the sidebar (160 points at the window's
  // default width), left of the icon panel (320 points), below the toolbar.
  QRect folderBrowser(const std::string& window) const {
    const QRect frame = steps.windowRect(window);
    return QRect(QPoint(frame.left() + 170, frame.top() + 60), QPoint(frame.right() - 330, frame.bottom() - 10));
  }

  // The tiles showing the picture in the folder browser.
  std::size_t tilesWithPicture(const std::string& window) const {
    return WindowSteps::areasOf(
               steps.screen(), folderBrowser(window),
               [](QRgb pixel) { return WindowSteps::near(pixel, kPictureColour, 6); }, 400)
        .size();
  }

  // Waits until the folder browser shows the picture on count tiles.
  bool waitForTilesWithPicture(const std::string& window, std::size_t count) const {
    return waitUntil([&] { return tilesWithPicture(window) == count; }, minutes(2), std::chrono::milliseconds(250));
  }

  // The screen as it is now, kept beside the logs for a look after a failure; its path.
  std::string keepScreen(const std::string& name) const {
    const fs::path file = world.logs / (name + ".png");
    steps.screen().save(QString::fromStdString(file.string()), "PNG");
    return "\nthe screen: " + file.string() + " (QUILLET_PRODUCT_KEEP=1 keeps it)";
  }
};

TEST_F(ProductWindowShows, ShownFilesTakeTheirKindsIconAFolderIsListedAgainOnReturnAndTheBundleHasAnIconOfItsOwn) {
  const std::vector<std::string> kindUnits = world.typeUnitFiles(kContentType);
  ASSERT_FALSE(kindUnits.empty()) << "the set-up cached no unit of " << kContentType;
  // The picture lies outside the home folder, whose listing shows only the text files then.
  const fs::path picture = world.userHome / "Blue Square.png";
  fs::rename(steps.userPicture("Blue Square.png", kPictureColour), picture);
  ASSERT_NO_FATAL_FAILURE(userFile("before.txt", "there from the start\n"));

  world.launch("window");
  const std::string window = world.waitForWindowOfRun("window", "Quillet");
  ASSERT_FALSE(window.empty()) << "no Quillet window" << world.threadsOf("window") << world.diagnostics("window");

  // The bundle's icon is found as any application's is, and the window carries an icon.
  const std::string bundleIcon = world.shownIcon(world.bundle);
  EXPECT_EQ(bundleIcon.rfind("bundleIcon ", 0), 0u) << bundleIcon;
  EXPECT_EQ(world.shownIcon(world.bundle), bundleIcon);
  EXPECT_TRUE(waitUntil(
      [&] {
        return shell("DISPLAY=" + world.displayName + " xprop -id " + window + " _NET_WM_ICON").output.find(" = ") !=
               std::string::npos;
      },
      minutes(1)))
      << "the window has no icon";

  // The window opens at the home folder (the sidebar's first row, above Applications and Apply To): the text
  // file's tile shows its kind's icon, not yet the picture.
  constexpr std::size_t kApplications = 1, kHome = 2;
  ASSERT_TRUE(waitUntil([&] { return steps.sidebarRows(window).size() == 3 && steps.sidebarRowSelected(steps.sidebarRows(window).front()); }, minutes(2)))
      << "the sidebar does not show Home selected above Applications and Apply To" << keepScreen("start");
  EXPECT_EQ(tilesWithPicture(window), 0u) << keepScreen("start");

  // The picture given to the kind through the Apply To page reaches the system: every unit of the kind holds it.
  ASSERT_NO_FATAL_FAILURE(steps.applyPictureToKind("window", kContentType, picture, kPictureColour));
  const auto applied = [&] {
    return std::all_of(kindUnits.begin(), kindUnits.end(),
                       [&](const std::string& unit) { return steps.unitHoldsPicture(unit, kPictureColour); });
  };
  ASSERT_TRUE(waitUntil(applied, minutes(4), std::chrono::milliseconds(250))) << world.diagnostics("window");

  // Back at the home folder, which the window did not leave meanwhile: the file's tile shows the picture.
  ASSERT_TRUE(steps.goToSidebarRow(window, kHome)) << keepScreen("home");
  EXPECT_TRUE(waitForTilesWithPicture(window, 1))
      << "the shown file keeps its old icon: " << tilesWithPicture(window) << " tiles show the picture"
      << keepScreen("applied") << world.diagnostics("window");

  // To the applications; a file copied into the home folder meanwhile is listed on the way back.
  ASSERT_TRUE(steps.goToSidebarRow(window, kApplications)) << keepScreen("to applications");
  ASSERT_TRUE(waitForTilesWithPicture(window, 0)) << "the applications are not shown" << keepScreen("applications");
  ASSERT_NO_FATAL_FAILURE(userFile("copied.txt", "copied in while the window showed the applications\n"));
  ASSERT_TRUE(steps.goToSidebarRow(window, kHome)) << keepScreen("back home");
  EXPECT_TRUE(waitForTilesWithPicture(window, 2))
      << "the copied file is not listed: " << tilesWithPicture(window) << " tiles show the picture"
      << keepScreen("copied") << world.diagnostics("window");

  // Restore All, with the home folder shown: its files show their kind's original icon again.
  ASSERT_NO_FATAL_FAILURE(steps.restoreAllToItsEnd("window"));
  EXPECT_TRUE(waitForTilesWithPicture(window, 0))
      << "the shown files keep the picture after Restore All: " << tilesWithPicture(window) << " tiles show it"
      << keepScreen("restored") << world.diagnostics("window");
}

}  // namespace
}  // namespace quillet::product::testing

#endif
