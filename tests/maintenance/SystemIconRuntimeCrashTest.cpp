// Kill-at-every-point test of the self-test's evidence writes on a real process. The driver (a disabled case
// of this program, run on its own) secures the evidence directory, takes the run lock and writes the state
// three times (prepared, armed, applying), a baseline image and a report, as a smoke run does before it
// touches anything. tests/tools/crashprobe.sh kills it (SIGKILL) at the N-th call of each durable syscall;
// after every kill each file is absent or whole (the state decodes and validates, the image has all its
// bytes), and the next run takes the lock, writes over any leftover and ends with the last phase. Every point is
// also a power cut of the scratch folder (what was not synced is gone), and so is the end of the run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "maintenance/RuntimeTestSupport.h"
#include "maintenance/ShellSupport.h"
#include "maintenance/SystemIconRuntimeStorage.h"
#include "support/TempDir.h"

namespace quillet::maintenance {
namespace {

namespace R = QuilletSystemIconRuntime;
using testing::output;
using testing::quote;

// Run only through the crash test (it needs QUILLET_RUNTIME_EVIDENCE_DRIVER_DIR).
TEST(SystemIconRuntimeCrashDriver, DISABLED_WritesTheEvidenceOfARunUpToApplying) {
  const char* directory = std::getenv("QUILLET_RUNTIME_EVIDENCE_DRIVER_DIR");
  ASSERT_NE(directory, nullptr);
  const R::Storage storage = R::Storage::under(directory);
  R::secureEvidenceDirectory(storage);
  R::RuntimeLock lock(storage.lockURL);
  for (R::Phase phase : {R::Phase::prepared, R::Phase::armed, R::Phase::applying}) {
    const R::State state = testing::validRuntimeState(phase);
    R::validateState(state);
    R::writeState(state, storage.stateURL, storage.directoryURL);
  }
  platform::Bytes image(100000);
  for (std::size_t k = 0; k < image.size(); ++k) image[k] = static_cast<std::uint8_t>(k % 251);
  R::writeImageEvidence(image, storage.baselineImageURL, storage.directoryURL);
  R::Report report;
  report.mode = "smoke";
  report.outcome = "success";
  R::writeReport(report, storage.reportURL, storage.directoryURL);
  // A state read back by a later run.
  EXPECT_EQ(R::loadState(storage).phase, R::Phase::applying);
}

TEST(SystemIconRuntimeCrashTest, EveryKillPointLeavesWholeEvidenceAndTheNextRunCompletes) {
  ASSERT_EQ(::system("command -v python3 >/dev/null 2>&1"), 0) << "python3 is needed";
  testsupport::ScopedTempDir dir("runtime-evidence-crash");
  const std::string source = QUILLET_SOURCE_DIR;
  const std::string self = output("readlink -f /proc/" + std::to_string(::getpid()) + "/exe");
  const std::string program = self.substr(0, self.find('\n'));
  const std::string support = dir.str() + "/support";
  const std::string check =
      "python3 " + quote(source + "/tests/maintenance/runtime/evidence_check.py") + " " + quote(support);
  const std::string action = "QUILLET_RUNTIME_EVIDENCE_DRIVER_DIR=" + quote(support) + " " + quote(program) +
                             " --gtest_also_run_disabled_tests --gtest_filter=SystemIconRuntimeCrashDriver.*";
  const std::string setup = "rm -rf " + quote(support);
  // After a kill: whatever exists is whole; then a full run must succeed and leave the final evidence.
  const std::string verify = check + " partial && " + action + " >/dev/null 2>&1 && " + check + " complete";
  const std::string result =
      output("CRASHPROBE_POWER_CUT=" + quote(dir.str()) + " bash " + quote(source + "/tests/tools/crashprobe.sh") + " " + quote(setup) + " " + quote(action) + " " +
             quote(verify) + " write,fsync,rename,fchmod,unlink 2>&1; echo \"exit=$?\"");
  EXPECT_NE(result.find("failed: 0\n"), std::string::npos) << result;
  EXPECT_NE(result.find("exit=0"), std::string::npos) << result;
  const auto at = result.find("crash points: ");
  ASSERT_NE(at, std::string::npos) << result;
  // Five publications of two fsyncs, a rename and a fchmod each, and their writes.
  EXPECT_GE(std::stoi(result.substr(at + 14)), 20) << result;
}

}  // namespace
}  // namespace quillet::maintenance
