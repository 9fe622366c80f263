// The real-process sweeps of the restore's durable steps (tests/tools/crashprobe.sh): the restore driver is
// killed (SIGKILL) at every write, fsync, rename and unlink of one application's restore and of a
// whole Restore All; the next run must recognise every state in between, lose no saved icon and finish. A kill
// right after Restore All's preparation leaves every saved application pending restore.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#ifdef QUILLET_RESTORE_CRASH_DRIVER

namespace {

std::string shellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

struct ProgramRun {
  int status = -1;
  std::string output;
};

ProgramRun run(const std::string& command) {
  ProgramRun result;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return result;
  std::array<char, 4096> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) result.output += buffer.data();
  result.status = ::pclose(pipe);
  return result;
}

class RestoreCrash : public ::testing::Test {
 protected:
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  std::string driver(const std::string& command) const {
    return shellQuote(QUILLET_RESTORE_CRASH_DRIVER) + " " + command + " " + shellQuote(root);
  }
  void sweep(const std::string& action, const std::string& verify, int minimumPoints) {
    const std::string script = std::string(QUILLET_SOURCE_DIR) + "/tests/tools/crashprobe.sh";
    // The set-up writes only below the root and nothing there depends on inode numbers: it runs once, and every
    // point starts from a copy of what it made.
    const ProgramRun result =
        run("CRASHPROBE_WORLD=" + shellQuote(root) + " bash " + shellQuote(script) + " " + shellQuote(driver("setup")) +
            " " + shellQuote(driver(action)) + " " + shellQuote(driver(verify)) +
            " write,fsync,rename,renameat,renameat2,unlink,unlinkat");
    EXPECT_TRUE(WIFEXITED(result.status) && WEXITSTATUS(result.status) == 0) << result.output;
    const auto summary = result.output.rfind("crash points: ");
    ASSERT_NE(summary, std::string::npos) << result.output;
    EXPECT_GT(std::stoi(result.output.substr(summary + 14)), minimumPoints) << result.output;
    EXPECT_NE(result.output.find("failed: 0"), std::string::npos) << result.output;
  }

  const std::string root = "/dev/shm/quillet-restore-crash-" + std::to_string(::getpid());
};

TEST_F(RestoreCrash, KilledRestoreAtEveryDurableCallLosesNoSavedIconAndTheNextRestoreFinishes) {
  sweep("restore", "verify", 10);
}

TEST_F(RestoreCrash, KilledRestoreAllAtEveryDurableCallIsAllOrNothingPreparedAndFinishesNextTime) {
  sweep("restore-all", "verify-all", 20);
}

TEST_F(RestoreCrash, KillRightAfterThePreparationLeavesEverySavedApplicationPendingRestore) {
  ASSERT_EQ(run(driver("setup")).status, 0);
  const ProgramRun killed = run(driver("prepare-kill"));
  ASSERT_TRUE(WIFEXITED(killed.status)) << killed.output;
  EXPECT_NE(WEXITSTATUS(killed.status), 0) << "the driver was to kill itself: " << killed.output;
  const ProgramRun check = run(driver("all-pending"));
  EXPECT_EQ(check.status, 0) << check.output;
  const ProgramRun next = run(driver("verify-all"));
  EXPECT_EQ(next.status, 0) << next.output;
}

}  // namespace

#endif
