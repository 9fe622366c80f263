#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/TempDir.h"

namespace quillet::iconservices::test {
namespace {

std::string run(const std::string& command, int* status) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) {
    *status = -1;
    return output;
  }
  char buffer[4096];
  std::size_t count;
  while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, count);
  *status = ::pclose(pipe);
  return output;
}

// The snapshot file is replaced by a synced temporary file renamed over it: a process killed at any write,
// sync, rename or mode change leaves the old or the new snapshot complete, and the next write succeeds; so does a
// power cut there (what was not synced is gone), and a cut after the write loses nothing of it.
TEST(SnapshotPersistenceCrash, AKillAtEveryDurableStepLeavesAWholeSnapshotAndBlocksNothing) {
  testsupport::ScopedTempDir root("quillet-snapshot-crash");
  const std::string folder = root.str() + "/Application Support/orvex.Quillet";
  const std::string driver = QUILLET_SNAPSHOT_DRIVER;
  const std::string probe = std::string(QUILLET_SOURCE_DIR) + "/tests/tools/crashprobe.sh";
  const std::string setup = "rm -rf '" + folder + "' && '" + driver + "' seed '" + folder + "'";
  const std::string action = "'" + driver + "' persist '" + folder + "'";
  const std::string verify = "'" + driver + "' verify '" + folder + "'";
  int status = 0;
  const std::string output = run("CRASHPROBE_POWER_CUT='" + root.str() + "' bash '" + probe + "' \"" + setup + "\" \"" + action + "\" \"" + verify +
                                     "\" write,fchmod,fsync,rename 2>&1",
                                 &status);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("crash points: "), std::string::npos) << output;
  EXPECT_EQ(output.find("crash points: 0,"), std::string::npos) << output;
}

}  // namespace
}  // namespace quillet::iconservices::test
