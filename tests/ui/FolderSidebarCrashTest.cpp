// Kill-at-every-point sweep of a folder added in the sidebar and the rule-location sync that follows, on a real
// process: killed at the N-th write, fsync, rename or unlink, the favourites and the appearance document hold the
// old or the new state, and the next sync and add complete the change. Every point is also a power cut of the
// scratch folder, and so is the end of the add: all of it must be durable by then.
#include <gtest/gtest.h>

#include <string>

#include "support/ShellCommand.h"
#include "support/TempDir.h"

namespace {

TEST(FolderSidebarCrash, KilledAtEveryDurableCallOfAnAddTheNextRunCompletesIt) {
  const quillet::testsupport::ScopedTempDir root("quillet-sidebar-crash");
  const std::string driver = std::string(QUILLET_UI_SIDEBAR_DRIVER_DIR) + "/folder_sidebar_driver";
  const std::string directory = (root.path() / "world").string();
  const std::string setup = "rm -rf '" + directory + "' && '" + driver + "' '" + directory + "' prepare";
  const std::string action = "'" + driver + "' '" + directory + "' add";
  const std::string verify = "'" + driver + "' '" + directory + "' verify";
  const std::string probe = std::string(QUILLET_SOURCE_DIR) + "/tests/tools/crashprobe.sh";
  const auto [status, output] = quillet::testsupport::runShellCommand(
      "CRASHPROBE_POWER_CUT='" + root.path().string() + "' bash '" + probe + "' \"" + setup + "\" \"" + action + "\" \"" + verify +
      "\" write,fsync,rename,renameat,renameat2,unlink,unlinkat 2>&1");
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("failed: 0"), std::string::npos) << output;
  EXPECT_EQ(output.find("crash points: 0,"), std::string::npos) << "the sweep found no durable call: " << output;
}

}  // namespace
