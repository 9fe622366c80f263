// The kill-at-every-point sweep of a whole Restore All run on a real process: the driver runs Restore All over the
// real plan store and two items whose original icons are put back with atomic replaces, and is killed at each
// write, fsync, rename and unlink; a later run must then finish, leave no plan file and no item without its
// original icon.
#include <gtest/gtest.h>

#include <string>

#include "PlanTestSupport.h"
#include "support/ShellCommand.h"

namespace quillet::restoreall {
namespace {

using testing::shellQuote;

TEST(RestoreAllCrash, EveryPointOfARunIsFinishedByTheNextRunWithNoOriginalIconLost) {
  testsupport::ScopedTempDir root("restoreall-run-crash");
  const std::string driver = shellQuote(std::string(QUILLET_RESTOREALL_DRIVER_DIR) + "/RestoreAllCrashDriver");
  const std::string folder = shellQuote((root.path() / "world").string());
  const std::string probe = shellQuote(std::string(QUILLET_SOURCE_DIR) + "/tests/tools/crashprobe.sh");
  const auto call = [&](const char* mode) { return shellQuote(driver + " " + mode + " " + folder); };
  // The world is the one folder the driver's setup writes: it is prepared once and copied for every point.
  const auto [status, output] = testsupport::runShellCommand("CRASHPROBE_WORLD=" + folder + " bash " + probe + " " +
                                                             call("setup") + " " + call("run") + " " + call("verify") +
                                                             " write,fsync,rename,unlink 2>&1");
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("crash points: "), std::string::npos) << output;
  EXPECT_EQ(output.find("crash points: 0,"), std::string::npos) << "the sweep met no durable call: " << output;
}

}  // namespace
}  // namespace quillet::restoreall
