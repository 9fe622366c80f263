// The IconServices health reset killed at every rename and removal of the per-user cache directory: a reset that
// ran next always recovers, leaves no live index behind and at most its own moved-aside copy.
#include <gtest/gtest.h>

#include <string>

#include "support/TempDir.h"
#include "systemicons/support/IconServicesHealth.h"
#include "support/ShellCommand.h"

namespace quillet::systemicons::testing {
namespace {

using testsupport::runShell;
using testsupport::shellQuote;
using testsupport::ShellResult;

TEST(HealthResetCrash, AResetKilledAnywhereNeverBlocksTheNextOne) {
  testsupport::ScopedTempDir root("quillet-health-crash");
  const std::string driver = shellQuote(QUILLET_HEALTH_DRIVER);
  const std::string cache = shellQuote(root.str() + "/cache");
  // The live index with a few files and two copies left (and marked) by earlier resets, each with content to remove.
  const std::string setup = "rm -rf " + cache + " && mkdir -p " + cache + "/com.apple.iconservices/sub && " +
                            "for f in store.index a b sub/c; do echo x > " + cache + "/com.apple.iconservices/$f; done && " +
                            "for s in 1700000000 1700000600; do mkdir -p " + cache + "/com.apple.iconservices.stale-$s/d && " +
                            "echo y > " + cache + "/com.apple.iconservices.stale-$s/d/e && " +
                            "touch " + cache + "/com.apple.iconservices.stale-$s/" + kStaleIndexMarkName + "; done && " +
                            "echo keep > " + cache + "/com.apple.dock.iconcache";
  // The next reset: it recovers, no live index is left and at most one moved-aside copy; other files stay.
  const std::string verify = driver + " " + cache + " && test ! -e " + cache + "/com.apple.iconservices && " +
                             "test \"$(ls -d " + cache + "/com.apple.iconservices.stale-* 2>/dev/null | wc -l)\" -le 1 && " +
                             "test \"$(cat " + cache + "/com.apple.dock.iconcache)\" = keep";
  const std::string probe = std::string(QUILLET_SOURCE_DIR) + "/tests/tools/crashprobe.sh";
  // Every point is also a power cut of the scratch folder, and so is the end of the reset.
  const ShellResult result = runShell("CRASHPROBE_POWER_CUT=" + shellQuote(root.str()) + " bash " + shellQuote(probe) + " " + shellQuote(setup) + " " +
                                      shellQuote(driver + " " + cache) + " " + shellQuote(verify) +
                                      " rename,renameat,renameat2,unlink,unlinkat,rmdir 2>&1");
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_NE(result.output.find("crash points: "), std::string::npos) << result.output;
  EXPECT_EQ(result.output.find("crash points: 0,"), std::string::npos) << result.output;
}

}  // namespace
}  // namespace quillet::systemicons::testing
