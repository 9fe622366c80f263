// The real-process sweeps (tests/tools/crashprobe.sh): the override store's driver stages and commits an icon over
// a committed one and is killed (SIGKILL) at every write, fsync, rename and unlink; the next run must
// find the record intact (old or new icon), settle what was left half done and commit again. And a load that
// meets a damaged primary is killed at every link, chmod, sync, write and rename of keeping it aside and
// repairing it: the next load still finds the record, and the damaged bytes are kept exactly once.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

namespace {

std::string shellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Runs the sweep of one driver action; the output of crashprobe.sh, and its exit status in `status`.
std::string sweep(const std::string& setup, const std::string& action, const std::string& verify,
                  const std::string& calls, int& status, const std::string& foldBytes = "") {
  const std::string driver = QUILLET_OVERRIDE_DRIVER;
  const std::string script = std::string(QUILLET_SOURCE_DIR) + "/tests/tools/crashprobe.sh";
  const std::string root = "/dev/shm/quillet-override-crash-" + std::to_string(::getpid());
  const std::string d = shellQuote(driver) + " ";
  const std::string r = " " + shellQuote(root) + (foldBytes.empty() ? "" : " " + foldBytes);
  // Every point is also a power cut of the driver's tree, and so is the end of the action.
  const std::string command = "CRASHPROBE_POWER_CUT=" + shellQuote(root) + " bash " + shellQuote(script) + " " +
                              shellQuote(d + setup + r) + " " +
                              shellQuote(d + action + r) + " " + shellQuote(d + verify + r) + " " + calls + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    status = -1;
    return "popen failed";
  }
  std::string output;
  std::array<char, 4096> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) output += buffer.data();
  status = ::pclose(pipe);
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return output;
}

TEST(OverrideStoreCrash, KilledWhileKeepingADamagedPrimaryAsideLosesNeitherItsBytesNorTheRecord) {
  int status = 0;
  const std::string output = sweep("setup-damaged", "load", "verify-damaged",
                                   "link,linkat,fchmod,fsync,write,rename,renameat,renameat2,unlink,unlinkat", status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  const auto summary = output.rfind("crash points: ");
  ASSERT_NE(summary, std::string::npos) << output;
  EXPECT_GT(std::stoi(output.substr(summary + 14)), 5) << "the sweep reached the durable calls: " << output;
  EXPECT_NE(output.find("failed: 0"), std::string::npos) << output;
}

// (Saved whole, as a store that does not record its changes does; the records have the sweep below.)
TEST(OverrideStoreCrash, KilledStageAndCommitAtEveryDurableCallLosesNothingAndBlocksNothing) {
  int status = 0;
  std::string output =
      sweep("setup", "commit", "verify", "write,fsync,rename,renameat,renameat2,unlink,unlinkat", status, "0");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  const auto summary = output.rfind("crash points: ");
  ASSERT_NE(summary, std::string::npos) << output;
  EXPECT_GT(std::stoi(output.substr(summary + 14)), 20) << "the sweep reached the durable calls: " << output;
  EXPECT_NE(output.find("failed: 0"), std::string::npos) << output;
}

}  // namespace

namespace {

// Stage + commit saved as records: appended and synced, replayed by the next load (the store's own bound, which
// a world this small does not reach), or folded into the manifest, its backup and the defaults mirror after
// every change. Killed after the record's write (at its fsync), after its sync, and at every write, fsync,
// rename and unlink of the fold.
TEST(OverrideStoreCrash, KilledWhileRecordingOrFoldingTheChangesLosesNothingAndBlocksNothing) {
  const struct {
    const char* label;
    const char* foldBytes;
    int minimumPoints;
  } modes[] = {
      {"records replayed, not folded", "", 8},
      {"records folded after every change", "1", 20},
  };
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode.label);
    int status = 0;
    const std::string output =
        sweep("setup", "commit", "verify", "write,fsync,rename,renameat,renameat2,unlink,unlinkat", status, mode.foldBytes);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    const auto summary = output.rfind("crash points: ");
    ASSERT_NE(summary, std::string::npos) << output;
    EXPECT_GT(std::stoi(output.substr(summary + 14)), mode.minimumPoints)
        << "the sweep reached the durable calls: " << output;
    EXPECT_NE(output.find("failed: 0"), std::string::npos) << output;
  }
}

}  // namespace
