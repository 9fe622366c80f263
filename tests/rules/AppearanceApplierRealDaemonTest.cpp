// The applier's application road against the real QuilletHelper: one reconciliation batch applies an icon to
// several fixture applications through the composition root's closures (icon manager, system-icon service,
// daemon), with and without the applications applied ahead; every application's live store units are replaced.
#include <gtest/gtest.h>

#include "systemicons/RealDaemonWorld.h"

#if defined(QUILLET_HAS_REAL_DAEMON_WORLD) && defined(QUILLET_APPLIER_DAEMON_DRIVER)

namespace quillet::rules {
namespace {

using World = systemicons::testing::RealDaemonFixture;

class AppearanceApplierRealDaemon : public World {
 protected:
  AppearanceApplierRealDaemon() : World(QUILLET_APPLIER_DAEMON_DRIVER, 3) {}

  std::string batch(const std::string& mode) {
    std::string items;
    for (int a = 0; a < 3; ++a) {
      items += (a ? "," : "") + bundleIdentifier(a) + "=" + applicationPath(a).string() + "=" +
               requestDirectory(a).string();
    }
    return "batch:" + mode + ":" + image.string() + ":" + (workspace.root() / "Appearance").string() + ":" + items;
  }
};

TEST_F(AppearanceApplierRealDaemon, ABatchReplacesEveryApplicationsLiveUnitsWithAndWithoutApplyAhead) {
  for (const char* mode : {"plain", "ahead"}) {
    SCOPED_TRACE(mode);
    const std::map<std::string, platform::Bytes> before = storeUnits();
    const std::vector<std::string> lines = driverLines({"preflight", batch(mode)});
    std::vector<std::string> expected = {"preflight ok"};
    for (int a = 0; a < 3; ++a) expected.push_back("apply ok " + bundleIdentifier(a));
    expected.push_back("batch ok");
    expected.push_back("attempts 3");
    EXPECT_EQ(lines, expected) << daemonLog();
    const std::map<std::string, platform::Bytes> after = storeUnits();
    for (int a = 0; a < 3; ++a) {
      for (int i = 0; i < 2; ++i) {
        const std::string unit = unitUUID(a, i) + ".isdata";
        ASSERT_TRUE(after.count(unit)) << unit;
        // The daemon installed what the apply sent (the request directory holds the entries it sent).
        EXPECT_EQ(after.at(unit), readFile(requestDirectory(a) / unit)) << unit;
        if (std::string(mode) == "plain") {
          EXPECT_NE(after.at(unit), before.at(unit)) << unit;
        }
      }
    }
  }
}

}  // namespace
}  // namespace quillet::rules

#endif
