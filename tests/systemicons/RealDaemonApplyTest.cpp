// The application's own icon apply (its entry, live services and rendering over the simulated IconServices)
// against the real QuilletHelper under a temporary platform root (as root): the rendered entries land in the
// IconServices store, the saved record is active, the verified install is in the ledger and the daemon holds the
// transaction; a bundle whose Finder custom-icon flag was set with setfattr(1) is masked by the daemon's ticket
// before anything else is asked of the daemon; a lease held by flock(1) refuses the apply before anything is
// written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "systemicons/RealDaemonWorld.h"
#include "systemicons/support/OverrideStore.h"
#include "systemicons/apply/SystemIconService.h"
#include "support/ShellCommand.h"
#include "support/FlockHolder.h"

#if defined(QUILLET_HAS_REAL_DAEMON_WORLD) && defined(QUILLET_APPLY_DRIVER)

namespace quillet::systemicons::testing {
namespace {

using testsupport::shellQuote;

class RealDaemonApplyTest : public RealDaemonFixture {
 protected:
  RealDaemonApplyTest() : RealDaemonFixture(QUILLET_APPLY_DRIVER, 1) {}
  void SetUp() override {
    RealDaemonFixture::SetUp();
    if (HasFatalFailure()) return;
    for (int i = 0; i < 2; ++i) {
      const auto uuid = unitUUID(0, i);
      originalLive[uuid] = readFile(store / (uuid + ".isdata"));
      placeholder[uuid] = readFile(requestDirectory(0) / (uuid + ".isdata"));
    }
  }

  // The entries the apply sent are rendered ones (neither the live units nor the directory's placeholders), and
  // the daemon wrote exactly them into the store.
  void expectRenderedEntriesInstalled() {
    for (const auto& [uuid, live] : originalLive) {
      const auto sent = readFile(requestDirectory(0) / (uuid + ".isdata"));
      EXPECT_NE(sent, placeholder.at(uuid)) << "the apply rendered the unit " << uuid;
      EXPECT_NE(sent, live) << uuid;
      EXPECT_EQ(sent.size(), live.size()) << "rendered at the live unit's geometry: " << uuid;
      EXPECT_EQ(readFile(store / (uuid + ".isdata")), sent) << "the daemon wrote the rendered unit " << uuid;
    }
  }

  std::map<std::string, platform::Bytes> originalLive, placeholder;
};

TEST_F(RealDaemonApplyTest, AnApplyLeavesTheUnitsInTheStoreTheRecordActiveAndTheLedgerEntry) {
  const auto result = client({applyCommand(0), "record:" + kBundle, "inspect:" + kBundle});
  EXPECT_EQ(result.status, 0) << result.out << result.err << daemonLog();
  const std::string out = result.out;
  EXPECT_EQ(out.substr(0, out.find("record ")), "call install registerIfNeeded\nrefresh 1\napply ok\n") << out;
  EXPECT_NE(out.find("record active "), std::string::npos) << out;
  EXPECT_NE(out.find("pending no\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("ledger none"), std::string::npos) << "the verified install is recorded: " << out;
  EXPECT_NE(out.find("inspect ok manifested 2\n"), std::string::npos) << out << daemonLog();
  expectRenderedEntriesInstalled();
}

TEST_F(RealDaemonApplyTest, AFlaggedBundleIsMaskedFirstAndEndsWithItsCustomIconFlagCleared) {
  const auto app = applicationPath(0);
  // The Finder custom-icon flag, set from outside with the real tool.
  ASSERT_EQ(setFinderInfo(app, kFlaggedFinderInfo), 0);
  const auto result = client({applyCommand(0), "record:" + kBundle, "inspect:" + kBundle});
  EXPECT_EQ(result.status, 0) << result.out << result.err << daemonLog();
  const std::string out = result.out;
  EXPECT_EQ(out.rfind("call mask registerIfNeeded\n", 0), 0u) << "the first daemon call is the mask: " << out;
  EXPECT_EQ(out.substr(0, out.find("record ")),
            "call mask registerIfNeeded\ncall install registerIfNeeded\nrefresh 1\napply ok\n")
      << out << daemonLog();
  EXPECT_NE(out.find("record active "), std::string::npos) << out;
  EXPECT_NE(out.find("inspect ok manifested 2\n"), std::string::npos) << out;
  expectRenderedEntriesInstalled();
  const std::string dump =
      commandOutput("getfattr -e hex -n user.com.apple.FinderInfo '" + app.string() + "' 2>/dev/null");
  // getfattr prints "user.com.apple.FinderInfo=0x" followed by 64 hexadecimal digits; byte 8 is digits 16 and 17.
  const auto at = dump.find("=0x");
  ASSERT_NE(at, std::string::npos) << dump;
  const std::string hex = dump.substr(at + 3);
  ASSERT_GE(hex.size(), 64u) << dump;
  const int byte8 = std::stoi(hex.substr(16, 2), nullptr, 16);
  EXPECT_EQ(byte8 & 0x04, 0) << "the mask stays on the bundle: Finder shows the installed icon, not its own";
}

// The daemon keeps the Finder layer it masked committed with the install; the bundle's own flag stays cleared, so
// every later apply takes the road without a mask and the daemon installs over its committed layer. Four applies in
// a row all succeed with one daemon transaction, and the restore gives back the original units and FinderInfo.
TEST_F(RealDaemonApplyTest, AFlaggedBundleCanBeAppliedAgainAndAgainAndRestoredToItsOwnIcon) {
  const auto app = applicationPath(0);
  ASSERT_EQ(setFinderInfo(app, kFlaggedFinderInfo), 0);
  const std::string flagged = finderInfo(app);
  ASSERT_FALSE(flagged.empty());
  const auto result = client({applyCommand(0), applyCommand(0), applyCommand(0), applyCommand(0), "record:" + kBundle,
                              "inspect:" + kBundle, "inventory"});
  EXPECT_EQ(result.status, 0) << result.out << result.err << daemonLog();
  const auto lines = splitLines(result.out);
  std::vector<std::string> applies, calls;
  for (const auto& l : lines) {
    if (l.rfind("apply ", 0) == 0) applies.push_back(l);
    if (l.rfind("call ", 0) == 0) calls.push_back(l);
  }
  EXPECT_EQ(applies, std::vector<std::string>(4, "apply ok")) << result.out << daemonLog();
  EXPECT_EQ(calls, (std::vector<std::string>{"call mask registerIfNeeded", "call install registerIfNeeded",
                                             "call install registerIfNeeded", "call install registerIfNeeded",
                                             "call install registerIfNeeded"}))
      << result.out;
  EXPECT_NE(result.out.find("record active "), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("pending no\n"), std::string::npos) << "no pending override left behind: " << result.out;
  EXPECT_NE(result.out.find("inspect ok manifested 2\n"), std::string::npos) << result.out;
  // One transaction of the application in the daemon's inventory, holding its Finder layer.
  const auto inventory = result.out.substr(result.out.find("inventory ok "));
  std::size_t transactions = 0;
  for (std::size_t at = inventory.find(kBundle + "="); at != std::string::npos; at = inventory.find(kBundle + "=", at + 1)) {
    ++transactions;
  }
  EXPECT_EQ(transactions, 1u) << inventory;
  EXPECT_NE(inventory.find(kBundle + "=manifested/"), std::string::npos) << inventory;
  EXPECT_NE(inventory.find("/" + app.string() + "/"), std::string::npos) << "the Finder layer is held: " << inventory;
  expectRenderedEntriesInstalled();
  EXPECT_NE(finderInfo(app), flagged) << "masked while the installed icon shows";

  const auto restored = client({"restore:" + kBundle + ":" + app.string(), "record:" + kBundle});
  EXPECT_EQ(restored.status, 0) << restored.out << restored.err << daemonLog();
  EXPECT_NE(restored.out.find("restore ok"), std::string::npos) << restored.out;
  EXPECT_NE(restored.out.find("record none"), std::string::npos) << restored.out;
  for (const auto& [uuid, live] : originalLive) EXPECT_EQ(readFile(store / (uuid + ".isdata")), live) << uuid;
  EXPECT_EQ(finderInfo(app), flagged) << "the application's own Finder icon is back";
}

// A FIFO, a device or a symbolic link given as the new image is refused at once with the load message, before any
// daemon request; the application's operation is released and the next apply goes through. The driver runs with
// a deadline, so that an apply blocked on the FIFO fails the test rather than hanging it.
TEST_F(RealDaemonApplyTest, AFifoADeviceOrALinkAsTheImageIsRefusedAtOnceAndTheNextApplyGoesThrough) {
  const auto fifo = workspace.root() / "fifo.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto link = workspace.root() / "link.png";
  fs::create_symlink(image, link);
  const auto withImage = [&](const fs::path& path) {
    std::string command = applyCommand(0);
    return command.replace(command.rfind(image.string()), image.string().size(), path.string());
  };
  std::vector<std::string> argv = {executable().string(), withImage(fifo), withImage("/dev/zero"), withImage(link),
                                   applyCommand(0), "record:" + kBundle};
  ensureServiceManager();
  const auto result = quillet::testing::runProgram(argv, environment(), std::chrono::seconds(120));
  // Whatever happened, nobody waits on the FIFO any more once the driver is gone.
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (writer >= 0) ::close(writer);
  const std::string refused =
      "apply error orvex.Quillet.SystemIcons 1 The selected icon image could not be loaded.\n";
  EXPECT_EQ(result.out.substr(0, result.out.find("call ")), refused + refused + refused)
      << "each refused before any daemon request: " << result.out << result.err;
  EXPECT_NE(result.out.find("call install registerIfNeeded\nrefresh 1\napply ok\nrecord active "), std::string::npos)
      << result.out << result.err << daemonLog();
}

TEST_F(RealDaemonApplyTest, ALeaseHeldByFlockRefusesTheApplyAndWritesNothing) {
  const auto overrides =
      SystemIconOverrideStore::defaultDirectoryURL(std::string("orvex.Quillet"), platform::Paths(root, root / "user"));
  fs::create_directories(overrides);
  const auto lock = overrides / (".operation-" + commandOutput("printf %s " + shellQuote(kBundle) +
                                                               " | sha256sum | cut -d' ' -f1").substr(0, 64) + ".lock");
  // Everything below the platform root but the simulated IconServices' own layout (registering the applications
  // rewrites their Info.plist with the same bytes, lays out the viewer and records them in its shared state) and
  // lock files.
  const auto files = [&] {
    return commandOutput("find " + shellQuote(root.string()) +
                         " -type f -printf '%P %s %T@\\n' | grep -v -E '^Applications/(Editor|Viewer)\\.app/|"
                         "com\\.apple\\.iconservices/store\\.index |com\\.apple\\.iconservices\\.state/|\\.lock ' | sort");
  };
  const auto before = files();
  const auto infoPlist = readFile(applicationPath(0) / "Contents" / "Info.plist");
  {
    testsupport::FlockHolder holder;
    ASSERT_TRUE(holder.take(lock.string()));
    const auto result = client({applyCommand(0), "record:" + kBundle});
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_EQ(result.out, "apply error orvex.Quillet.SystemIcons 1 " + std::string(kOperationInProgressMessage) +
                              "\nrecord none\npending no\nledger none\n")
        << "no daemon call, no record, no pending override, no ledger entry";
  }
  EXPECT_EQ(files(), before) << "nothing below the platform root was written";
  EXPECT_EQ(readFile(applicationPath(0) / "Contents" / "Info.plist"), infoPlist);
  for (const auto& [uuid, live] : originalLive) {
    EXPECT_EQ(readFile(store / (uuid + ".isdata")), live) << uuid;
    EXPECT_EQ(readFile(requestDirectory(0) / (uuid + ".isdata")), placeholder.at(uuid)) << "nothing was sent";
  }
}

}  // namespace
}  // namespace quillet::systemicons::testing

#endif
