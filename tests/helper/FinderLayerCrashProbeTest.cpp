// The real-process sweep of the Finder-layer journal: this test program, started again as a driver, publishes
// a state file, a receipt and a second state file and removes a third, and is killed (SIGKILL, by strace) at
// every call of each durable syscall in turn (tests/tools/crashprobe.sh). A new process then checks that every
// state file is whole (old or new), that the inventory is not blocked by what the crash left behind, and that
// the next mutation runs.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "helper/finderlayer/ApplicationFinderLayerStore.h"
#include "helper/finderlayer/FinderLayerJournal.h"

namespace quillet::helper::test {
namespace {
namespace fs = std::filesystem;

const std::string kOld(64, 'a');
const std::string kNew(64, 'b');

ApplicationFinderLayerRecord driverRecord(const std::string& bundle, const fs::path& root, const std::string& generation) {
  ApplicationFinderLayerRecord record;
  record.bundleIdentifier = bundle;
  record.applicationPath = (root / "Apps" / (bundle + ".app")).string();
  record.pendingGenerationIdentifier = generation;
  record.targetGenerationIdentifier = generation;
  record.originalFinderInfo = platform::Bytes(32, 0);
  record.originalFinderInfo[8] = 0x04;
  record.maskedFinderInfo = platform::Bytes(32, 0);
  return record;
}

ApplicationFinderLayerStore driverStore(const fs::path& root) {
  ApplicationFinderLayerStore store;
  store.applicationSupportPath = (root / "Support").string();
  store.additionalAllowedRootComponents = {absolutePathComponents((root / "Apps").string())};
  return store;
}

// setup-existing: a journal with a.app (old generation) and c.app; setup-fresh: no journal at all.
// mutate: one frame that publishes a.app (new), a receipt for a.app, b.app, and removes c.app.
// verify: what a crash may leave is recognised; the next inventory and mutation succeed.
int runDriver(const std::string& mode, const fs::path& root) {
  try {
    const auto store = driverStore(root);
    if (mode == "setup-existing" || mode == "setup-fresh") {
      fs::remove_all(root);
      fs::create_directories(root / "Support");
      fs::create_directories(root / "Apps");
      ::chmod(root.c_str(), 0755);
      if (mode == "setup-fresh") return 0;
      FinderLayerJournalFrame frame(store.applicationSupportPath, store.lockWaitBound);
      publishFinderLayerRecord(driverRecord("a.app", root, kOld), finderLayerRecordFileName("a.app"), frame.journalFd());
      publishFinderLayerRecord(driverRecord("c.app", root, kOld), finderLayerRecordFileName("c.app"), frame.journalFd());
      return 0;
    }
    if (mode == "mutate") {
      FinderLayerJournalFrame frame(store.applicationSupportPath, store.lockWaitBound);
      const auto record = driverRecord("a.app", root, kNew);
      publishFinderLayerRecord(record, finderLayerRecordFileName("a.app"), frame.journalFd());
      publishFinderMutationReceipt(
          makeMutationTicketPayload(record, {"mask", platform::Bytes(32, 7), kNew, record.originalFinderInfo,
                                             record.maskedFinderInfo}),
          frame.journalFd());
      publishFinderLayerRecord(driverRecord("b.app", root, kNew), finderLayerRecordFileName("b.app"), frame.journalFd());
      removeFinderLayerRecord(finderLayerRecordFileName("c.app"), frame.journalFd());
      return 0;
    }
    if (mode == "verify") {
      for (const auto& line : store.inventory()) {
        const std::string generation = line.pendingGenerationIdentifier.value_or("");
        if (generation != kOld && generation != kNew) {
          std::cout << "unexpected generation for " << line.operationIdentifier << "\n";
          return 1;
        }
      }
      {
        FinderLayerJournalFrame frame(store.applicationSupportPath, store.lockWaitBound);
        readFinderMutationReceipt("a.app", frame.journalFd());  // whole or absent, never torn
        for (const auto& name : listFinderLayerDirectory(frame.journalFd())) {
          if (isFinderLayerTemporaryName(name)) {
            std::cout << "temporary file survived the lock holder: " << name << "\n";
            return 1;
          }
        }
        publishFinderLayerRecord(driverRecord("d.app", root, kNew), finderLayerRecordFileName("d.app"), frame.journalFd());
      }
      if (store.inventory().empty()) {
        std::cout << "the next mutation was not recorded\n";
        return 1;
      }
      return 0;
    }
  } catch (const std::exception& failure) {
    std::cout << mode << ": " << failure.what() << "\n";
    return 1;
  }
  return 2;
}

// The same program doubles as the driver: with QUILLET_FINDER_LAYER_DRIVER set it runs one step and exits
// before any test starts.
const int kDriverRan = [] {
  const char* mode = std::getenv("QUILLET_FINDER_LAYER_DRIVER");
  const char* root = std::getenv("QUILLET_FINDER_LAYER_ROOT");
  if (mode == nullptr || root == nullptr) return 0;
  std::cout.flush();
  std::_Exit(runDriver(mode, root));
}();

std::string shellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

void sweep(const std::string& setupMode) {
  ASSERT_EQ(std::system("command -v strace >/dev/null"), 0) << "strace is required (scripts/install-deps)";
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string script = std::string(QUILLET_SOURCE_DIR) + "/tests/tools/crashprobe.sh";
  const std::string root = "/dev/shm/quillet-finder-crashprobe-" + std::to_string(::getpid());
  auto step = [&](const std::string& mode) {
    return "QUILLET_FINDER_LAYER_ROOT=" + shellQuote(root) + " QUILLET_FINDER_LAYER_DRIVER=" + mode + " " +
           shellQuote(self);
  };
  const std::string command = "bash " + shellQuote(script) + " " + shellQuote(step(setupMode)) + " " +
                              shellQuote(step("mutate")) + " " + shellQuote(step("verify")) +
                              " write,fsync,renameat,renameat2,unlinkat,fchown,fchmod,mkdirat 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  std::array<char, 4096> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) output += buffer.data();
  const int status = ::pclose(pipe);
  std::error_code error;
  fs::remove_all(root, error);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  const auto summary = output.rfind("crash points: ");
  ASSERT_NE(summary, std::string::npos) << output;
  EXPECT_GT(std::stoi(output.substr(summary + 14)), 20) << "the sweep reached the durable calls: " << output;
  EXPECT_NE(output.find("failed: 0"), std::string::npos) << output;
}

TEST(FinderLayerCrashProbe, KilledPublicationAtEveryDurableCallLeavesWholeStateAndNoBlockingLeftovers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  sweep("setup-existing");
}

TEST(FinderLayerCrashProbe, KilledFirstUseAtEveryDurableCallLeavesAUsableJournal) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  sweep("setup-fresh");
}

}  // namespace
}  // namespace quillet::helper::test
