// Kill-at-every-point test of the clean-up on a real process: quillet-legacy-cleanup cleans a flagged file and
// a flagged folder with its carrier and retires a legacy override (or the test's driver runs the clean-up with
// a removal that leaves the carrier, or that fails and so is rolled back), and is killed (SIGKILL) at the
// N-th call of one durable syscall, for every N of each syscall in turn (tests/tools/crashprobe.sh). After each
// kill, every item is as it was or the transaction holds its original state (checked with sha256sum); the
// verification puts everything back from the transaction, and the next run neither blocks nor fails
// (tests/legacy/crash/legacy_case.py).
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "LegacyTestSupport.h"
#include "platform/Xattr.h"

namespace quillet::legacy {
namespace {

using testing::runCommand;
using testing::shellQuote;

// One sweep: the run's program and its leading arguments, and the fewest points it must reach.
struct CleanupSweep {
  const char* name;
  std::string program;  // run with "<arguments> run ..."
  std::string arguments;
  int minimumPoints;
};

std::string driverProgram() { return QUILLET_LEGACY_CLEANUP_DRIVER; }

void sweep(const CleanupSweep& run) {
  SCOPED_TRACE(run.name);
  testsupport::ScopedTempDir dir("legacy-crash");
  if (!platform::xattr::isSupported(dir.str())) GTEST_SKIP() << "no user extended attributes under " << dir.str();
  if (!runCommand("command -v python3 && command -v sha256sum")) {
    GTEST_SKIP() << "python3 and sha256sum are needed (scripts/install-deps installs them).";
  }
  const std::string source = QUILLET_SOURCE_DIR;
  const std::string driver = std::string(QUILLET_BINARY_DIR) + "/tools/quillet-legacy-cleanup";
  const std::string python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  const std::string script = python + " " + shellQuote(source + "/tests/legacy/crash/legacy_case.py");
  const std::string scratch = dir.str() + "/case";
  const std::string setup = script + " setup " + shellQuote(scratch);
  const std::string action = "QUILLET_USER_LIBRARY=" + shellQuote(scratch + "/Library") + " " + shellQuote(run.program) +
                             run.arguments + " run --home " + shellQuote(scratch + "/home") + " --recovery " +
                             shellQuote(scratch + "/recovery") + " --store orvex.Quillet " + shellQuote(scratch + "/store") +
                             " --evidence modifiedFolders --target " + shellQuote(scratch + "/home/Desktop/file.txt") +
                             " --target " + shellQuote(scratch + "/home/Desktop/Folder");
  // The verification's next run is the workspace's clean-up.
  const std::string verify = script + " verify " + shellQuote(scratch);
  const std::string syscalls = "write,fsync,rename,renameat,unlinkat,fsetxattr,fremovexattr";
  // Every point is also a power cut of the scratch folder, and so is the end of the run.
  const std::string command = "QUILLET_LEGACY_CLEANUP=" + shellQuote(driver) + " CRASHPROBE_POWER_CUT=" +
                              shellQuote(dir.str()) + " bash " +
                              shellQuote(source + "/tests/tools/crashprobe.sh") + " " + shellQuote(setup) + " " +
                              shellQuote(action) + " " + shellQuote(verify) + " " + syscalls + " 2>&1; echo \"exit=$?\"";
  const std::optional<std::string> output = runCommand(command);
  ASSERT_TRUE(output.has_value());
  EXPECT_NE(output->find("failed: 0\n"), std::string::npos) << *output;
  EXPECT_NE(output->find("exit=0"), std::string::npos) << *output;
  const auto at = output->find("crash points: ");
  ASSERT_NE(at, std::string::npos) << *output;
  EXPECT_GE(std::stoi(output->substr(at + 14)), run.minimumPoints) << *output;
}

TEST(LegacyCleanupCrashTest, EveryKillPointLeavesEverythingRecoverable) {
  // At least every blob's write, fsync and rename, the Finder changes and the retirement were killed.
  sweep({"the workspace's removal", std::string(QUILLET_BINARY_DIR) + "/tools/quillet-legacy-cleanup", "", 40});
}

// A removal that leaves the folder's legacy carrier (the clean-up removes it and syncs the folder), and one that
// reports failure after it removed everything (the clean-up recreates the carrier, restores the attributes and
// syncs each): every point of either, and its end, is also a power cut.
TEST(LegacyCleanupCrashTest, EveryKillPointOfTheCarrierRemovalAndOfTheRollbackLeavesEverythingRecoverable) {
  sweep({"a removal that leaves the carrier", driverProgram(), " leaves-carrier", 40});
  sweep({"a removal that fails", driverProgram(), " fails", 30});
}

// A removal that fails, after which the folder's attributes cannot be put back: the folder's carrier is recreated
// and nothing after that syncs the folder but the carrier's own restoration. Every point of it, and its end, is also
// a power cut: the recreated carrier must be durable when the run has ended.
TEST(LegacyCleanupCrashTest, EveryKillPointOfARollbackThatCannotRestoreTheFolderAttributesLeavesEverythingRecoverable) {
  sweep({"a rollback refused the folder's attributes", driverProgram(), " fails-refusing-folder-attributes", 30});
}

}  // namespace
}  // namespace quillet::legacy
