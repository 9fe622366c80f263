// Kill-at-every-point sweep of a category override save on a real process: the driver is killed at the N-th
// write, fsync and rename of a save; afterwards the state must load at the old or the new revision exactly as
// saved and accept the next save (nothing lost, nothing left that blocks). Every point is also a power cut of the
// scratch folder (what was not synced is gone), and so is the end of the save: all of it must be durable by then.
#include <gtest/gtest.h>

#include <string>

#include "support/ShellCommand.h"
#include "support/TempDir.h"

namespace {

TEST(CategoryStoreCrash, KilledAtEveryDurableCallOfASaveTheStateLoadsAndTakesTheNextSave) {
  const quillet::testsupport::ScopedTempDir root("quillet-category-crash");
  const std::string driver = std::string(QUILLET_CATEGORIES_DRIVER_DIR) + "/category_store_driver";
  const std::string directory = (root.path() / "CategoryIcons").string();
  const std::string setup = "rm -rf '" + directory + "' && '" + driver + "' '" + directory + "' prepare 2";
  const std::string action = "'" + driver + "' '" + directory + "' save 2";
  const std::string verify = "'" + driver + "' '" + directory + "' verify 2";
  const std::string probe = std::string(QUILLET_SOURCE_DIR) + "/tests/tools/crashprobe.sh";
  const auto [status, output] = quillet::testsupport::runShellCommand(
      "CRASHPROBE_POWER_CUT='" + root.path().string() + "' bash '" + probe + "' \"" + setup + "\" \"" + action + "\" \"" + verify + "\" write,fsync,rename,renameat,renameat2,unlink,unlinkat 2>&1");
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("failed: 0"), std::string::npos) << output;
  EXPECT_EQ(output.find("crash points: 0,"), std::string::npos) << "the sweep found no durable call: " << output;
}

}  // namespace
