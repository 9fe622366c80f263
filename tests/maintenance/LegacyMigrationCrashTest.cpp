// Kill-at-every-point test of the application custom-icon migration on a real process: the program's
// "--clean-legacy-finder-icons" mode clears two flagged bundles, and is killed (SIGKILL) at the
// N-th call of one durable syscall, for every N of each syscall in turn (tests/tools/crashprobe.sh). After each
// kill every bundle holds its original FinderInfo, or the cleared one with a whole, private manifest that records
// the original; the next run ends with status 0 and completes both, and a further run finds them completed
// (tests/maintenance/crash/migration_case.py). A run over an application that is not there is swept too: it makes
// the recovery folder for its report's copy alone.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>
#include <unistd.h>

#include "maintenance/ShellSupport.h"
#include "support/TempDir.h"

namespace quillet::maintenance {
namespace {

using testing::output;
using testing::quote;

// One sweep of the program's clean-up over the named applications (below the scratch root's Applications folder).
void sweepMigration(const std::vector<std::string>& targets, int minimumPoints) {
  ASSERT_EQ(::system("command -v python3 setfattr >/dev/null 2>&1"), 0)
      << "python3 and attr are needed (scripts/install-deps installs them)";
  testsupport::ScopedTempDir dir("migration-crash");
  const std::string source = QUILLET_SOURCE_DIR;
  const std::string program = std::string(QUILLET_BINARY_DIR) + "/Quillet.app/Contents/MacOS/Quillet";
  const std::string scratch = dir.str() + "/case";
  const std::string script = "python3 " + quote(source + "/tests/maintenance/crash/migration_case.py");
  const std::string setup = script + " setup " + quote(scratch);
  const std::string applications = scratch + "/root/Applications";
  std::string action = "HOME=" + quote(scratch + "/home") + " QUILLET_PLATFORM_ROOT=" + quote(scratch + "/root") +
                       " QUILLET_USER_LIBRARY=" + quote(scratch + "/Library") + " QT_QPA_PLATFORM=offscreen " +
                       quote(program) + " --clean-legacy-finder-icons";
  for (const std::string& target : targets) action += " --legacy-finder-cleanup-target " + quote(applications + "/" + target);
  const std::string verify = script + " verify " + quote(scratch);
  const std::string syscalls = "write,fsync,rename,renameat,fchmod,fsetxattr,unlinkat";
  // Every point is also a power cut of the scratch folder, and so is the end of the run.
  const std::string result = output("QUILLET_PROGRAM=" + quote(program) + " CRASHPROBE_POWER_CUT=" + quote(dir.str()) + " bash " +
                                    quote(source + "/tests/tools/crashprobe.sh") + " " + quote(setup) + " " +
                                    quote(action) + " " + quote(verify) + " " + syscalls + " 2>&1; echo \"exit=$?\"");
  EXPECT_NE(result.find("failed: 0\n"), std::string::npos) << result;
  EXPECT_NE(result.find("exit=0"), std::string::npos) << result;
  const auto at = result.find("crash points: ");
  ASSERT_NE(at, std::string::npos) << result;
  EXPECT_GE(std::stoi(result.substr(at + 14)), minimumPoints) << result;
}

TEST(LegacyMigrationCrashTest, EveryKillPointLosesNoFinderInfoAndTheNextRunCompletes) {
  // Both manifests' two publications (write, fchmod, fsync, rename, directory fsync) and both FinderInfo writes.
  sweepMigration({"One.app", "Two.app"}, 30);
}

// A run with nothing to clear (its one target is not there) makes the recovery folder and its parents for the
// report's copy alone: each folder is synced into its parent before the copy is synced into it.
TEST(LegacyMigrationCrashTest, TheReportOfARunWithNothingToClearIsDurableInTheFoldersItMade) {
  // The report's write, fchmod, fsync and rename, and the folders' syncs.
  sweepMigration({"Three.app"}, 8);
}

}  // namespace
}  // namespace quillet::maintenance
