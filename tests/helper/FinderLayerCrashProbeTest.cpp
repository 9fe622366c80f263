// The real-process sweep of the Finder-layer journal: this test program, started again as a driver, publishes
// a state file, a receipt and a second state file and removes a third, and is killed (SIGKILL) at
// every call of each durable syscall in turn (tests/tools/crashprobe.sh). A new process then checks that every
// state file is whole (old or new), that the inventory is not blocked by what the crash left behind, and that
// the next mutation runs.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "helper/finderlayer/ApplicationFinderLayerStore.h"
#include "helper/finderlayer/FinderLayerJournal.h"
#include "platform/PropertyList.h"
#include "support/KillAndCutSweep.h"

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

std::string plantedTemporaryName() {
  return "." + finderLayerRecordFileName("a.app") + ".00000000-0000-4000-8000-000000000000.tmp";
}

// setup-existing: a journal with a.app (old generation) and c.app; setup-fresh: no journal at all.
// mutate: one frame that publishes a.app (new), a receipt for a.app, b.app, and removes c.app.
// verify: what a crash may leave is recognised; the next inventory and mutation succeed.
int runDriver(const std::string& mode, const fs::path& root) {
  try {
    const auto store = driverStore(root);
    if (mode == "setup-planted" || mode == "setup-planted-temporary") {
      // The existing journal with a directory at the lock's name and one at a temporary name, each holding a
      // file that tells it apart: the repair moves each aside, as the very directory, before the journal goes on.
      // (Only the one at the temporary name with "-temporary".)
      if (const int status = runDriver("setup-existing", root); status != 0) return status;
      const fs::path journal = root / "Support" / kFinderLayerProductDirectoryName / kFinderLayerJournalDirectoryName;
      if (mode == "setup-planted") {
        fs::remove(journal / kFinderLayerLockName);
        fs::create_directory(journal / kFinderLayerLockName);
        std::ofstream(journal / kFinderLayerLockName / "planted") << "lock";
      }
      const fs::path temporary = journal / plantedTemporaryName();
      fs::create_directory(temporary);
      std::ofstream(temporary / "planted") << "temporary";
      return 0;
    }
    if (mode == "inventory") {
      store.inventory();
      return 0;
    }
    if (mode == "verify-planted" || mode == "verify-planted-temporary") {
      if (const int status = runDriver("verify", root); status != 0) return status;
      // Each planted directory is found exactly once, at its own name or at a second name beside it.
      const fs::path journal = root / "Support" / kFinderLayerProductDirectoryName / kFinderLayerJournalDirectoryName;
      std::vector<std::string> markers{"temporary"};
      if (mode == "verify-planted") markers.push_back("lock");
      for (const std::string& marker : markers) {
        int found = 0;
        for (const auto& child : fs::directory_iterator(journal)) {
          std::ifstream in(child.path() / "planted");
          std::string text;
          if (fs::is_directory(fs::symlink_status(child.path())) && std::getline(in, text) && text == marker) ++found;
        }
        if (found != 1) {
          std::cout << "the planted " << marker << " directory was found " << found << " times\n";
          return 1;
        }
      }
      return 0;
    }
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

// The ticket protocol: the application Tool.app carries a custom icon; setup begins a mask and writes it as the
// application would; the killed step confirms it, begins an abort, writes and confirms that. Recovery is what
// the application does next: the same sequence again, which must end with no journal and the original
// FinderInfo whatever point the crash hit.
const char* kTicketBundle = "alpha.beta.Tool";

platform::Bytes originalFinderInfo() {
  platform::Bytes info(32, 0x11);
  info[8] = 0x84;
  return info;
}

// As the application's mutation executor does: the FinderInfo is set through the bundle's descriptor and synced
// before the change is confirmed (an attribute is durable only once its item is fsynced).
void writeFinderInfo(const fs::path& app, const platform::Bytes& value) {
  const int fd = ::open(app.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open failed");
  const bool written = ::fsetxattr(fd, "user.com.apple.FinderInfo", value.data(), value.size(), 0) == 0 && ::fsync(fd) == 0;
  ::close(fd);
  if (!written) throw std::runtime_error("fsetxattr or fsync failed");
}

// begin kind; when there is a ticket, write it and confirm.
void carryOut(const ApplicationFinderLayerStore& store, const fs::path& app, ApplicationFinderLayerMutationKind kind) {
  auto ticket = store.beginMutation(app.string(), kTicketBundle, kNew, kind);
  if (!ticket) return;
  writeFinderInfo(app, ticket->desiredFinderInfo);
  store.confirmMutation(*ticket);
}

int runTicketDriver(const std::string& mode, const fs::path& root) {
  const auto store = driverStore(root);
  const fs::path app = root / "Apps" / "Tool.app";
  if (mode == "ticket-setup") {
    fs::remove_all(root);
    fs::create_directories(root / "Support");
    fs::create_directories(app / "Contents");
    ::chmod(root.c_str(), 0755);
    platform::plist::Dictionary info;
    info["CFBundleIdentifier"] = kTicketBundle;
    const auto bytes = platform::plist::serialize(info);
    FILE* file = std::fopen((app / "Contents/Info.plist").c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
    writeFinderInfo(app, originalFinderInfo());
    auto ticket = store.beginMutation(app.string(), kTicketBundle, kNew, ApplicationFinderLayerMutationKind::mask);
    writeFinderInfo(app, ticket->desiredFinderInfo);
    const auto encoded = encodeFinderMutationReceipt(*ticket);
    file = std::fopen((root / "ticket").c_str(), "wb");
    std::fwrite(encoded.data(), 1, encoded.size(), file);
    std::fclose(file);
    return 0;
  }
  if (mode == "ticket-run") {
    FILE* file = std::fopen((root / "ticket").c_str(), "rb");
    platform::Bytes encoded(8192);
    encoded.resize(std::fread(encoded.data(), 1, encoded.size(), file));
    std::fclose(file);
    store.confirmMutation(decodeFinderMutationReceipt(encoded));
    carryOut(store, app, ApplicationFinderLayerMutationKind::abort);
    return 0;
  }
  if (mode == "ticket-recover") {
    store.inventory();
    carryOut(store, app, ApplicationFinderLayerMutationKind::mask);
    carryOut(store, app, ApplicationFinderLayerMutationKind::abort);
    if (!store.inventory().empty()) {
      std::cout << "the journal survived the recovery\n";
      return 1;
    }
    platform::Bytes now(32);
    if (::getxattr(app.c_str(), "user.com.apple.FinderInfo", now.data(), now.size()) != 32 || now != originalFinderInfo()) {
      std::cout << "the original FinderInfo did not come back\n";
      return 1;
    }
    return 0;
  }
  return 2;
}

// The same program doubles as the driver: with QUILLET_FINDER_LAYER_DRIVER set it runs one step and exits
// before any test starts.
const int kDriverRan = [] {
  const char* mode = std::getenv("QUILLET_FINDER_LAYER_DRIVER");
  const char* root = std::getenv("QUILLET_FINDER_LAYER_ROOT");
  if (mode == nullptr || root == nullptr) return 0;
  // A step may run under another umask (octal), as a daemon started with one would.
  if (const char* mask = std::getenv("QUILLET_FINDER_LAYER_UMASK")) ::umask(static_cast<mode_t>(std::strtoul(mask, nullptr, 8)));
  int status = 0;
  try {
    status = std::string(mode).rfind("ticket-", 0) == 0 ? runTicketDriver(mode, root) : runDriver(mode, root);
  } catch (const std::exception& failure) {
    std::cout << mode << ": " << failure.what() << "\n";
    status = 1;
  }
  std::cout.flush();
  std::_Exit(status);
}();

std::string shellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// `actionUmask`: the umask of the action's process (octal), none: the test's own.
void sweep(const std::string& setupMode, const std::string& actionMode = "mutate",
           const std::string& verifyMode = "verify", int minimumPoints = 20, const std::string& actionUmask = "") {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string script = std::string(QUILLET_SOURCE_DIR) + "/tests/tools/crashprobe.sh";
  const std::string root = "/dev/shm/quillet-finder-crashprobe-" + std::to_string(::getpid());
  auto step = [&](const std::string& mode) {
    return "QUILLET_FINDER_LAYER_ROOT=" + shellQuote(root) + " QUILLET_FINDER_LAYER_DRIVER=" + mode + " " +
           shellQuote(self);
  };
  // Every point is also a power cut of the driver's tree (the store and the applications it knows by their
  // inode numbers, which the cut keeps), and so is the end of the action.
  const std::string command = "CRASHPROBE_POWER_CUT=" + shellQuote(root) + " bash " + shellQuote(script) + " " +
                              shellQuote(step(setupMode)) + " " +
                              shellQuote((actionUmask.empty() ? "" : "QUILLET_FINDER_LAYER_UMASK=" + actionUmask + " ") +
                                         step(actionMode)) +
                              " " + shellQuote(step(verifyMode)) +
                              " write,fsync,renameat,renameat2,unlinkat,fchown,fchmod,mkdirat,fsetxattr 2>&1";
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
  EXPECT_GT(std::stoi(output.substr(summary + 14)), minimumPoints) << "the sweep reached the durable calls: " << output;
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

// The first use by a process whose umask takes the owner's write bit from what it creates: its folders are made
// with less than their modes and given them afterwards. Killed or cut off between the two, the next use (under an
// ordinary umask) still finds a journal it can use.
TEST(FinderLayerCrashProbe, KilledFirstUseUnderARestrictiveUmaskAtEveryDurableCallLeavesAUsableJournal) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  sweep("setup-fresh", "mutate", "verify", 20, "0277");
}

// An inspection finds a directory at a temporary name and moves it aside: it removes nothing, so no removal syncs
// the journal folder after the move. Killed or cut off at any durable call, and at its end, the directory is found
// exactly once and nothing blocks the journal.
TEST(FinderLayerCrashProbe, KilledInspectionThatSetsAPlantedEntryAsideAtEveryDurableCallLosesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  sweep("setup-planted-temporary", "inventory", "verify-planted-temporary", 1);
}

// What the driver's tree holds, path by path (relative): the kind, the length of a file, the owner, group and mode.
// A publication's temporary file is left out: it is not a record until its rename.
std::map<std::string, std::string> journalTree(const fs::path& root) {
  std::map<std::string, std::string> items;
  for (const auto& entry : fs::recursive_directory_iterator(root / "Support")) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".tmp")) continue;
    struct stat status {};
    if (::lstat(entry.path().c_str(), &status) != 0) continue;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    items[fs::relative(entry.path(), root).string()] =
        (S_ISDIR(status.st_mode) ? std::string("folder") : "file " + std::to_string(status.st_size)) + " " +
        std::to_string(status.st_uid) + ":" + std::to_string(status.st_gid) + " " + mode;
  }
  return items;
}

// The first use under an umask that takes the owner's write bit from everything it creates, stopped at each of
// its writes (each begins a publication) and folder creations (each after the folder above is done): the journal's
// folders and its lock were made with less than their modes
// and then given them, and only each item's own sync keeps what it was given. The kill and the power cut come from
// one run (crashpoint both): whatever the kill's tree holds, with its owner and mode, the cut's copy holds too.
TEST(FinderLayerCrashProbe, EveryItemOfAFirstUseMadeBeforeAWriteOrAFolderSurvivesAPowerCutThereWithItsMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const fs::path root = "/dev/shm/quillet-finder-first-use-" + std::to_string(::getpid());
  auto step = [&](const std::string& mode) {
    return "QUILLET_FINDER_LAYER_ROOT=" + shellQuote(root.string()) + " QUILLET_FINDER_LAYER_DRIVER=" + mode + " " +
           shellQuote(self);
  };
  testsupport::runKillAndCutSweep({std::string(QUILLET_BINARY_DIR) + "/tests/tools/crashpoint", step("setup-fresh"),
                                   "bash -c " + shellQuote("umask 0277 && " + step("mutate")), root,
                                   {{"write", 3}, {"mkdirat", 2}}, journalTree});
}

TEST(FinderLayerCrashProbe, KilledRepairOfPlantedEntriesAtEveryDurableCallLosesNothingAndBlocksNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  sweep("setup-planted", "mutate", "verify-planted");
}

TEST(FinderLayerCrashProbe, KilledTicketConfirmationsAtEveryDurableCallAreRecoveredByRepeatingTheProtocol) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  sweep("ticket-setup", "ticket-run", "ticket-recover");
}

}  // namespace
}  // namespace quillet::helper::test
