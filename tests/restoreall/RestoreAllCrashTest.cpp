// The kill-at-every-point sweep of a whole Restore All run on a real process: the driver runs Restore All over the
// real plan store and two items whose original icons are put back with atomic replaces, and is killed at each
// write, fsync, rename and unlink, and at each append and fdatasync of the plan's removal journal; a later run
// must then finish, leave no plan file and no item without its original icon.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "PlanTestSupport.h"
#include "platform/Xattr.h"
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
                                                             " write,pwrite64,fsync,fdatasync,rename,unlink 2>&1");
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("crash points: "), std::string::npos) << output;
  EXPECT_EQ(output.find("crash points: 0,"), std::string::npos) << "the sweep met no durable call: " << output;
}

// The same sweep over real folders with Finder icons, restored through the real icon manager, workspace and
// backup store: a folder whose original had no custom icon (its restore clears the flag, then removes the
// "Icon\r" carrier Quillet made) and one with a carrier of its own. After every kill and a next run, both hold
// exactly their original FinderInfo and carrier, and nothing stray is left. Every point is also a power cut of the
// world (what was not synced is dropped: file bytes, folder entries, extended attributes such as the FinderInfo),
// and so is the end of the run, when everything it did must be durable. The backups name the folders' inode
// numbers, so the world is set up anew for every point rather than copied.
TEST(RestoreAllCrash, EveryPointOfARunOverFinderFoldersLeavesNoStrayCarrier) {
  if (!platform::xattr::isSupported(std::filesystem::temp_directory_path().string())) {
    GTEST_SKIP() << "the scratch file system has no user extended attributes";
  }
  testsupport::ScopedTempDir root("restoreall-folder-crash");
  const std::string driver = shellQuote(std::string(QUILLET_RESTOREALL_DRIVER_DIR) + "/RestoreAllFolderCrashDriver");
  const std::string folder = shellQuote((root.path() / "world").string());
  const std::string probe = shellQuote(std::string(QUILLET_SOURCE_DIR) + "/tests/tools/crashprobe.sh");
  const auto call = [&](const char* mode) { return shellQuote(driver + " " + mode + " " + folder); };
  const auto [status, output] = testsupport::runShellCommand(
      "CRASHPROBE_POWER_CUT=" + folder + " bash " + probe + " " + call("setup") + " " + call("run") + " " +
      call("verify") + " write,pwrite64,fsync,fdatasync,rename,renameat,unlink,unlinkat,fsetxattr,fremovexattr 2>&1");
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("crash points: "), std::string::npos) << output;
  EXPECT_EQ(output.find("crash points: 0,"), std::string::npos) << "the sweep met no durable call: " << output;
}

}  // namespace
}  // namespace quillet::restoreall
