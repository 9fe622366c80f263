#include <gtest/gtest.h>

#include <string>

#include "support/TempDir.h"
#include "support/ShellCommand.h"

namespace quillet::systemicons::testing {
namespace {

using testsupport::runShell;
using testsupport::shellQuote;
using testsupport::ShellResult;

// Sweeps every write, sync, rename and unlink of one driver command: after a kill at any of them the verify
// command must find nothing lost and nothing that blocks the next change; so must it after a power cut at each of
// them (the scratch folder as the machine would find it), and a cut when the command has ended loses nothing.
void sweep(const std::string& seed, const std::string& action, const std::string& verify) {
  testsupport::ScopedTempDir root("quillet-support-crash");
  const std::string driver = shellQuote(QUILLET_SUPPORT_DURABLE_DRIVER);
  const std::string dir = shellQuote(root.str() + "/state");
  const std::string setup = "rm -rf " + dir + " && mkdir " + dir + " && " + driver + " " + seed + " " + dir;
  const std::string probe = std::string(QUILLET_SOURCE_DIR) + "/tests/tools/crashprobe.sh";
  const ShellResult result =
      runShell("CRASHPROBE_POWER_CUT=" + shellQuote(root.str()) + " bash " + shellQuote(probe) + " " + shellQuote(setup) +
               " " + shellQuote(driver + " " + action + " " + dir) +
               " " + shellQuote(driver + " " + verify + " " + dir) +
               " write,fsync,rename,renameat,renameat2,unlink,unlinkat,mkdir,mkdirat 2>&1");
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_NE(result.output.find("crash points: "), std::string::npos) << result.output;
  EXPECT_EQ(result.output.find("crash points: 0,"), std::string::npos) << result.output;
}

TEST(SupportDurableCrash, RecordingAnAttemptKilledAnywhereKeepsTheOldOrTheNewCount) {
  sweep("marker-seed", "marker-record", "marker-verify");
}

TEST(SupportDurableCrash, RemovingAMarkerKilledAnywhereLeavesItWholeOrGone) {
  sweep("marker-seed", "marker-remove", "marker-verify");
}

TEST(SupportDurableCrash, MigratingALegacyMarkerKilledAnywhereStillReportsTheInterruptedBuild) {
  sweep("legacy-seed", "legacy-read", "legacy-verify");
}

TEST(SupportDurableCrash, LedgerChangesKilledAnywhereNeverCostOtherEntries) {
  sweep("ledger-seed", "ledger-record", "ledger-verify");
}

}  // namespace
}  // namespace quillet::systemicons::testing
