// The render probe end to end: the built application, installed into a prepared laboratory below a temporary
// system root, is the child of a fresh render probe, run as a laboratory user whose id passes the bound (made
// with useradd, entered with setpriv) who owns the console. It renders the icon the system shows for the
// target: with no IconServices units served and no icon file in the bundle the generic icon, then the Finder
// custom icon put on it. Outside the laboratory's conditions (here: a
// user who does not own the console) the child prints its failure report and the parent reports status 70.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <cstdlib>

#include "maintenance/RuntimeLabSupport.h"
#include "maintenance/SystemIconRuntimeRender.h"
#include "platform/qt/Workspace.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"

namespace quillet::maintenance {
namespace {

namespace R = QuilletSystemIconRuntime;
namespace fs = std::filesystem;
using testing::output;
using testing::quote;

platform::Bytes pngOf(const QImage& image) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return platform::Bytes(bytes.begin(), bytes.end());
}

TEST(SystemIconRuntimeProbeProcessTest, TheInstalledApplicationRendersTheTargetForAFreshProbe) {
  ASSERT_EQ(::geteuid(), 0u) << "the laboratory is root-owned and the child runs as another user; CI runs as root";
  ASSERT_EQ(::system("command -v setpriv useradd >/dev/null 2>&1"), 0) << "setpriv and useradd are needed";
  testsupport::ScopedAccounts accounts;
  const testing::LabUser user = testing::laboratoryUser(accounts);
  ASSERT_GE(user.uid, 501u);
  testsupport::ScopedTempDir dir("runtime-probe-process");
  ::chmod(dir.path().c_str(), 0755);
  const fs::path root = dir.path() / "system";
  const fs::path target = testing::layLaboratory(root);
  fs::create_directories(root / "Applications");
  ASSERT_EQ(::system(("cp -a " + quote(std::string(QUILLET_BINARY_DIR) + "/Quillet.app") + " " +
                      quote((root / "Applications").string()) + "/")
                         .c_str()),
            0);
  const fs::path library = dir.path() / "Library";
  const fs::path home = dir.path() / "home";
  const fs::path console = dir.path() / "console";
  for (const fs::path& owned : {library, home}) {
    fs::create_directories(owned);
    ASSERT_EQ(::chown(owned.c_str(), user.uid, user.gid), 0);
  }
  ASSERT_TRUE(testing::writeOwnedFile(console, "", 0600, user.uid, user.gid));
  const fs::path wrapper = dir.path() / "as-lab-user.sh";
  ASSERT_TRUE(testing::writeOwnedFile(
      wrapper,
      "#!/bin/sh\nexec setpriv --reuid=" + std::to_string(user.uid) + " --regid=" + std::to_string(user.gid) +
          " --clear-groups " + quote((root / "Applications/Quillet.app/Contents/MacOS/Quillet").string()) + " \"$@\"\n",
      0755));
  ::quillet::testsupport::ScopedEnvironment variables;
  variables.set("QUILLET_PLATFORM_ROOT", root.string());
  variables.set("QUILLET_USER_LIBRARY", library.string());
  variables.set("HOME", home.string());
  variables.set("QUILLET_RUNTIME_TOKEN", testing::kLabToken);
  variables.set("QUILLET_HW_MODEL", "VirtualMac2,1");
  variables.set("QUILLET_CONSOLE_DEVICE", console.string());
  variables.set("DISPLAY", ":0");
  variables.set("QT_QPA_PLATFORM", "offscreen");
  R::ProbeOptions options;
  options.executable = wrapper;
  options.temporaryDirectory = dir.path();

  // The default icon of the bundle.
  const R::RenderedImage plain = R::freshRenderProbe(options);
  EXPECT_EQ(plain,
            R::renderIconImage(platform::Workspace::defaultIcon(platform::Workspace::DefaultIconKind::folder, 512)));

  // A Finder custom icon on the bundle shows instead.
  QImage picture(64, 64, QImage::Format_RGBA8888);
  picture.fill(QColor(12, 200, 90));
  platform::Workspace workspace(platform::Paths(root, library));
  ASSERT_TRUE(workspace.setIconPNG(pngOf(picture), target.string()));
  // Set by root, the folder's picture file is private to root; the laboratory user must be able to read it.
  for (const auto& entry : fs::directory_iterator(target)) ::chmod(entry.path().c_str(), 0755);
  const R::RenderedImage custom = R::freshRenderProbe(options);
  EXPECT_EQ(custom.colorSignature, (std::vector<std::int64_t>{12, 200, 90, 12, 200, 90, 12, 200, 90, 12, 200, 90}));
  EXPECT_NE(custom.rgbaSHA256, plain.rgbaSHA256);

  // The console belongs to someone else: the child refuses and the parent sees its status.
  ASSERT_EQ(::chown(console.c_str(), 0, 0), 0);
  try {
    R::freshRenderProbe(options);
    ADD_FAILURE() << "the probe passed without the console";
  } catch (const platform::ErrorException& error) {
    EXPECT_EQ(error.error().description, "A fresh icon render probe failed with status 70.");
  }
  // Its report, read directly, names the console check's group.
  const std::string report = output(quote(wrapper.string()) + " --runtime-icon-render-probe");
  EXPECT_NE(report.find("requires the production Quillet app at \\/Applications and the canonical"), std::string::npos)
      << report;
  EXPECT_NE(report.find("\"runtimeTokenIdentifier\":\"" + std::string(testing::kLabToken) + "\""), std::string::npos);
}

}  // namespace
}  // namespace quillet::maintenance
