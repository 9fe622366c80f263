// The real-process sweep: quillet-iconcache-driver installs two entries and is killed (SIGKILL) at
// every call of each durable syscall in turn; a new process then checks that every original is live or backed
// up, restores, installs again and restores again (tests/tools/crashprobe.sh). The same for a generation rollover
// and for a disjoint retirement.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <sys/wait.h>
#include <unistd.h>

#include "HelperTestSupport.h"
#include "support/KillAndCutSweep.h"

namespace quillet::helper::test {
namespace {

std::string shellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

const std::string& driverPath() {
  static const std::string driver = std::string(QUILLET_BINARY_DIR) + "/tools/quillet-iconcache-driver";
  return driver;
}

// Runs crashprobe.sh with these shell commands for setup, action and verify; returns its output and exit status.
std::pair<std::string, int> probeCommands(const std::string& setup, const std::string& action,
                                          const std::string& verify, const std::string& root) {
  const std::string script = std::string(QUILLET_SOURCE_DIR) + "/tests/tools/crashprobe.sh";
  // Every point is also a power cut of the engine's tree, and so is the end of the action.
  const std::string command = "CRASHPROBE_POWER_CUT=" + shellQuote(root) + " bash " + shellQuote(script) + " " +
                              shellQuote(setup) + " " + shellQuote(action) + " " + shellQuote(verify) +
                              " write,fsync,renameat,renameat2,unlinkat,fchown,fchmod,mkdirat 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {"popen failed", -1};
  std::string output;
  std::array<char, 4096> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) output += buffer.data();
  const int status = ::pclose(pipe);
  std::error_code error;
  std::filesystem::remove_all(root, error);
  return {output, status};
}

// Runs crashprobe.sh with the driver's setup, action and verify commands; returns its output and exit status.
std::pair<std::string, int> probe(const std::string& setup, const std::string& action, const std::string& verify,
                                  const std::string& root, const std::string& count) {
  EXPECT_TRUE(std::filesystem::exists(driverPath())) << driverPath();
  const std::string d = shellQuote(driverPath()) + " ";
  const std::string r = " " + shellQuote(root) + " " + count;
  return probeCommands(d + setup + r, d + action + r, d + verify + r, root);
}

void expectSweepPassed(const std::pair<std::string, int>& result, int minimumPoints) {
  const auto& [output, status] = result;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  const auto summary = output.rfind("crash points: ");
  ASSERT_NE(summary, std::string::npos) << output;
  EXPECT_GT(std::stoi(output.substr(summary + 14)), minimumPoints) << "the sweep reached the durable calls: " << output;
  EXPECT_NE(output.find("failed: 0"), std::string::npos) << output;
}

TEST(IconCacheCrashProbe, KilledInstallAtEveryDurableCallLeavesOriginalsAndARestorableTransaction) {
  QUILLET_REQUIRE_ROOT();
  const std::string root = "/dev/shm/quillet-crashprobe-" + std::to_string(::getpid());
  expectSweepPassed(probe("setup", "install", "recover", root, "2"), 40);
}

// A rollover install killed at any durable call (planning, restore of the leaving entries, receipt, tombstone,
// clean-up, republication): a restarted daemon finds every original live or backed up, settles the rollover by a
// restore, and the same rollover install completes afterwards.
TEST(IconCacheCrashProbe, KilledRolloverAtEveryDurableCallIsSettledByTheNextOperation) {
  QUILLET_REQUIRE_ROOT();
  const std::string root = "/dev/shm/quillet-crashprobe-rollover-" + std::to_string(::getpid());
  expectSweepPassed(probe("rollover-setup", "rollover", "rollover-recover", root, "2"), 60);
}

// What the record tree under "Application Support" holds, path by path (relative): "folder", or "file <length>".
// A publication's temporary file is left out: it is not a record until its rename.
std::map<std::string, std::string> recordTree(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> items;
  const fs::path top = root / "Library/Application Support";
  if (!fs::exists(top)) return items;
  for (const auto& entry : fs::recursive_directory_iterator(top)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".kavro-") && name.ends_with(".tmp")) continue;
    const fs::file_status status = entry.symlink_status();
    items[fs::relative(entry.path(), top).string()] =
        fs::is_directory(status) ? std::string("folder")
                                 : fs::is_regular_file(status) ? "file " + std::to_string(entry.file_size()) : "other";
  }
  return items;
}

// A rollover install stopped at each of its writes and removals: every write begins a publication and every removal
// comes after one, so every record the daemon had published by then (a staged baseline, the journal, the receipt,
// the tombstone, a new backup, the manifest) must survive a power cut at that point as it stood. The kill and the cut come from one run (crashpoint both):
// whatever the kill's tree holds, the cut's copy holds too, at the same length; only a removal may be undone.
TEST(IconCacheCrashProbe, EveryRolloverRecordPublishedBeforeAWriteOrARemovalSurvivesAPowerCutThere) {
  QUILLET_REQUIRE_ROOT();
  const std::string root = "/dev/shm/quillet-crashprobe-published-" + std::to_string(::getpid());
  const std::string d = shellQuote(driverPath()) + " ";
  const std::string r = " " + shellQuote(root) + " 2";
  testsupport::runKillAndCutSweep({std::string(QUILLET_BINARY_DIR) + "/tests/tools/crashpoint",
                                   d + "rollover-setup" + r, d + "rollover" + r, root,
                                   {{"write", 11}, {"unlinkat", 3}}, recordTree});
}

// A restore killed at any durable call (its journal, the writes of the originals, the receipt, the clean-up): a
// restarted daemon's restore completes it, and every entry holds its original.
TEST(IconCacheCrashProbe, KilledRestoreAtEveryDurableCallIsCompletedByTheNextRestore) {
  QUILLET_REQUIRE_ROOT();
  const std::string root = "/dev/shm/quillet-crashprobe-restore-" + std::to_string(::getpid());
  expectSweepPassed(probe("restore-setup", "restore", "restore", root, "2"), 15);
}

// A retirement killed, or cut off by a power cut, at any durable call (the archive manifest's publication, the
// archive root's creation, the move, the syncs): the live store is untouched, the transaction is still active,
// archived or (a power cut between the syncs of the two roots) both, and repeating the same retirement completes
// it. Legacy and obsolete variants.
TEST(IconCacheCrashProbe, KilledRetirementAtEveryDurableCallIsCompletedByRepeatingIt) {
  QUILLET_REQUIRE_ROOT();
  for (const char* setup : {"retire-setup", "obsolete-setup"}) {
    SCOPED_TRACE(setup);
    const std::string root = "/dev/shm/quillet-crashprobe-retire-" + std::to_string(::getpid());
    expectSweepPassed(probe(setup, "retire", "retire-recover", root, "2"), 10);
  }
}

// A retirement that stops right after sealing its archive manifest (any failure before the move ends it there;
// here the engine's interruption hook): nothing after the manifest's publication syncs the transaction folder, so
// the power cut when the retirement has ended finds the pending manifest durable only through that publication's
// own folder sync. Killed or cut off at any durable call, the live store is untouched, the transaction is still
// active, and repeating the retirement completes it. Legacy and obsolete variants.
TEST(IconCacheCrashProbe, RetirementStoppedAfterSealingItsManifestLeavesTheManifestDurable) {
  QUILLET_REQUIRE_ROOT();
  for (const char* setup : {"retire-setup", "obsolete-setup"}) {
    SCOPED_TRACE(setup);
    const std::string root = "/dev/shm/quillet-crashprobe-sealed-" + std::to_string(::getpid());
    expectSweepPassed(probe(setup, "retire-interrupted", "retire-recover", root, "2"), 5);
  }
}

// A directory planted at the global lock's name (holding a file that tells it apart) is moved aside by the next
// operation, which makes the lock anew. Killed or cut off at any durable call of that repair and of the restore
// after it, the next restore completes, and the planted directory is found exactly once, at the lock's name or at
// a second name beside it.
TEST(IconCacheCrashProbe, KilledRepairOfAPlantedLockAtEveryDurableCallLosesNothingAndBlocksNothing) {
  QUILLET_REQUIRE_ROOT();
  const std::string root = "/dev/shm/quillet-crashprobe-lock-" + std::to_string(::getpid());
  const std::string d = shellQuote(driverPath()) + " ";
  const std::string r = " " + shellQuote(root) + " 2";
  const std::string lock = shellQuote(root + "/Library/Application Support/Quillet/.icon-cache-global.lock");
  const std::string setup = d + "restore-setup" + r + " && rm " + lock + " && mkdir " + lock + " && echo planted > " +
                            lock + "/planted";
  const std::string verify = d + "restore" + r + " && [ -f " + lock + " ] && [ ! -L " + lock + " ] && [ \"$(grep -lx planted " +
                             lock + "*/planted 2>/dev/null | wc -l)\" = 1 ]";
  expectSweepPassed(probeCommands(setup, d + "restore" + r, verify, root), 15);
}

}  // namespace
}  // namespace quillet::helper::test
