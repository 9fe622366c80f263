// The launch work against the real QuilletHelper over the XPC stand-in, under a temporary platform root (as root):
// the launch driver is the signed application's executable and runs the apply, the launch pass and the restore
// with the process's helper client, registry, markers and ledger. An application updated after its icon was
// applied and an IconServices index reset are reapplied at the next launch, and a pass over a verified install
// changes nothing; a safety record whose rendering IconServices refuses (code 6) is quarantined; a disabled daemon
// makes the pass do nothing; start-up registers the daemon once per build through the service-management stand-in.
#include <gtest/gtest.h>

#include <algorithm>

#include "systemicons/helperclient/PrivilegedHelperManager.h"
#include "systemicons/RealDaemonWorld.h"

#if defined(QUILLET_HAS_REAL_DAEMON_WORLD) && defined(QUILLET_LAUNCH_DRIVER)

namespace quillet::systemicons::testing {
namespace {

class LaunchRealDaemonTest : public RealDaemonFixture {
 protected:
  LaunchRealDaemonTest() : RealDaemonFixture(QUILLET_LAUNCH_DRIVER, 2) {}

  std::string apply(int a) const {
    return "apply|" + bundleIdentifier(a) + "|" + applicationPath(a).string() + "|" + requestDirectory(a).string() +
           "|" + image.string();
  }
  std::string registration(int a) const {
    return "register|" + bundleIdentifier(a) + "|" + applicationPath(a).string() + "|" + requestDirectory(a).string();
  }
  std::string restore(int a) const { return "restore|" + bundleIdentifier(a) + "|" + applicationPath(a).string(); }
  static std::string state(int a) { return "state|" + bundleIdentifier(a); }
  static std::string inspect(int a) { return "inspect|" + bundleIdentifier(a); }

  static bool has(const std::vector<std::string>& lines, const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
  }
  static int countPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
    return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                          [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
  }
  static std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    return text;
  }
  void applied(int a) {
    const auto lines = driverLines({apply(a), state(a)});
    ASSERT_TRUE(has(lines, apply(a) + " ok")) << joined(lines) << daemonLog();
    ASSERT_TRUE(has(lines, state(a) + " ok active ledger")) << joined(lines);
  }
  // What IconServices does when it serves the application anew (after an update or an index reset): the live
  // units go back to the application's own icon, here of the given tint.
  void servesOwnIconAgain(int a, std::uint8_t tint) const {
    for (int i = 0; i < 2; ++i) writeLiveUnit(unitUUID(a, i), slotUnit(i, tint, static_cast<std::uint8_t>(i + 1)));
  }
  // Application 0 given an icon, replaced by a new version (IconServices serves its own icon, the next launch
  // reapplies the saved one), then removed and its old version installed again as a bundle of its own, whose units
  // IconServices leaves as they are: the launch cannot move the icon on, and the daemon keeps the original at the
  // generation before. ownIcon_ is what IconServices served for the new version.
  void updateRemoveAndReinstallTheOldVersion() {
    applied(0);
    const fs::path plist = applicationPath(0) / "Contents" / "Info.plist";
    writeText(plist, infoPlistXML(bundleIdentifier(0), std::string("7"), std::string("7.0")));
    servesOwnIconAgain(0, 1);
    ownIcon_ = storeUnits();
    auto lines = driverLines({registration(0), "launch", state(0)});
    ASSERT_TRUE(has(lines, state(0) + " ok active ledger")) << joined(lines) << daemonLog();
    ASSERT_NE(storeUnits(), ownIcon_) << "the saved icon replaced the new version's own";
    fs::remove_all(applicationPath(0));
    writeText(plist, infoPlistXML(bundleIdentifier(0), std::string("1"), std::string("1.0")));
    lines = driverLines({registration(0), "launch", inspect(0)});
    ASSERT_EQ(countPrefix(lines, "nslog Quillet could not reapply " + bundleIdentifier(0) +
                                     ": The new application generation already contains the requested icon bytes."),
              1)
        << joined(lines) << daemonLog();
    ASSERT_TRUE(has(lines, inspect(0) + " ok manifested 2")) << joined(lines);
  }
  // With the restore driver in place: the record is gone, the daemon holds nothing for the application, its units
  // are its own again, and Restore All has nothing left to do.
  void expectRestoredAndEnded() {
    EXPECT_EQ(driverLines({state(0), inspect(0), "inventory", "restore-all|1"}),
              (std::vector<std::string>{state(0) + " ok none", inspect(0) + " ok restored 0", "inventory ok",
                                        "restore-all|1 ok restored  failed "}))
        << daemonLog();
    EXPECT_EQ(storeUnits(), ownIcon_) << "the units are the application's own again";
  }
  std::map<std::string, platform::Bytes> ownIcon_;

  fs::path indexFile() const {
    return platform::Paths(root, root / "user").perUserCacheDirectory(::geteuid()) / "com.apple.iconservices" /
           "store.index";
  }
};

TEST_F(LaunchRealDaemonTest, ApplicationUpdatedAfterItsIconWasAppliedIsReappliedAtNextLaunch) {
  applied(0);
  // The application is updated: a new build, so a new generation.
  writeText(applicationPath(0) / "Contents" / "Info.plist",
            infoPlistXML(bundleIdentifier(0), std::string("7"), std::string("7.0")));
  servesOwnIconAgain(0, 1);
  const auto ownIcon = storeUnits();
  const auto lines = driverLines({registration(0), "launch", state(0), inspect(0)});
  EXPECT_EQ(countPrefix(lines, "call inspect requireEnabled"), 1) << joined(lines);
  EXPECT_EQ(countPrefix(lines, "call install requireEnabled"), 1) << joined(lines) << daemonLog();
  EXPECT_EQ(countPrefix(lines, "call install registerIfNeeded"), 0);
  EXPECT_TRUE(has(lines, "refresh 1")) << joined(lines);
  EXPECT_TRUE(has(lines, "refresh folder icons"));
  EXPECT_TRUE(has(lines, "launch ok"));
  EXPECT_TRUE(has(lines, state(0) + " ok active ledger")) << joined(lines);
  EXPECT_TRUE(has(lines, inspect(0) + " ok manifested 2")) << joined(lines);
  EXPECT_NE(storeUnits(), ownIcon) << "the saved icon replaced the updated application's own";
}

// An application given an icon, replaced by a new version (whose own icon IconServices serves, and the next launch
// reapplies the saved one), then removed and its old version installed again, a bundle of its own: IconServices
// keeps serving the units it has, so the launch cannot move the icon on to this generation and the daemon keeps the
// original icon in the transaction of the version before. Restore All, and the next launch after a Restore All cut
// short after its preparation, put that original back and end: the record is gone, the daemon holds nothing for
// the application (Restore All's retirement of what is left finds nothing), the units are the application's own,
// and a second Restore All has nothing to do.
TEST_F(LaunchRealDaemonTest, RestoreAllAfterAnUpdateARemovalAndAReinstallOfTheOldVersionRestoresAndEnds) {
  ASSERT_NO_FATAL_FAILURE(updateRemoveAndReinstallTheOldVersion());
  use(QUILLET_RESTORE_DRIVER);
  EXPECT_EQ(driverLines({"restore-all|1"}),
            std::vector<std::string>{"restore-all|1 ok restored " + bundleIdentifier(0) + " failed "})
      << daemonLog();
  expectRestoredAndEnded();
}

TEST_F(LaunchRealDaemonTest, ARestoreAllCutShortAfterAnUpdateARemovalAndAReinstallIsFinishedAtTheNextLaunch) {
  ASSERT_NO_FATAL_FAILURE(updateRemoveAndReinstallTheOldVersion());
  use(QUILLET_RESTORE_DRIVER);
  ASSERT_EQ(driverLines({"prepare", state(0)}),
            (std::vector<std::string>{"prepare ok " + bundleIdentifier(0), state(0) + " ok pendingRestore"}));
  use(QUILLET_LAUNCH_DRIVER);
  const auto lines = driverLines({registration(0), "launch"});
  EXPECT_TRUE(has(lines, "launch ok")) << joined(lines);
  EXPECT_EQ(countPrefix(lines, "nslog"), 0) << joined(lines) << daemonLog();
  use(QUILLET_RESTORE_DRIVER);
  expectRestoredAndEnded();
}

TEST_F(LaunchRealDaemonTest, IconServicesIndexResetIsReappliedAndASecondPassChangesNothing) {
  const auto original = storeUnits();
  applied(0);
  const auto installed = storeUnits();
  // IconServices was reset: a new index file (a new epoch), and the application's own icon served again.
  fs::remove(indexFile());
  RealDaemonWorld::writeFile(indexFile(), platform::Bytes{2, 3});
  servesOwnIconAgain(0, 1);
  ASSERT_EQ(storeUnits(), original);
  // One process runs two passes (a new driver process would lay out IconServices, and so its index, anew).
  const auto lines = driverLines({registration(0), "launch", state(0), "launch", state(0)});
  const auto second = std::find(lines.begin(), lines.end(), "launch ok");
  ASSERT_NE(second, lines.end()) << joined(lines);
  const std::vector<std::string> first(lines.begin(), second + 1), later(second + 1, lines.end());
  EXPECT_EQ(countPrefix(first, "call install requireEnabled"), 1) << joined(lines) << daemonLog();
  EXPECT_TRUE(has(first, "refresh 1")) << joined(lines);
  EXPECT_TRUE(has(first, state(0) + " ok active ledger") || has(later, state(0) + " ok active ledger")) << joined(lines);
  EXPECT_EQ(storeUnits(), installed) << "the saved icon is back";
  // The second pass finds the verified install and changes nothing.
  EXPECT_EQ(countPrefix(later, "call "), 1) << "only the inspection: " << joined(lines);
  EXPECT_EQ(countPrefix(later, "refresh"), 0) << joined(lines);
  EXPECT_TRUE(has(later, state(0) + " ok active ledger")) << joined(lines);
}

// A Finder-flagged application whose apply was killed right after the daemon's install under the mask: the daemon
// has committed its Finder layer, the bundle's flag is cleared and the override is still pending. One launch pass
// installs over the committed layer and commits the override; a second pass changes nothing; the restore gives back
// the original units and FinderInfo.
TEST_F(LaunchRealDaemonTest, FlaggedApplicationKilledAfterItsMaskedInstallIsSettledInOnePass) {
  const auto app = applicationPath(0);
  ASSERT_EQ(setFinderInfo(app, kFlaggedFinderInfo), 0);
  const std::string flagged = finderInfo(app);
  const auto original = storeUnits();
  const auto killed = client({"stable-epoch", apply(0) + "|stop-after-install"});
  ASSERT_NE(killed.out.find("killed after install"), std::string::npos) << killed.out << killed.err << daemonLog();
  auto lines = driverLines({"stable-epoch", state(0)});
  ASSERT_TRUE(has(lines, state(0) + " ok none pending")) << joined(lines);
  const auto installed = storeUnits();
  ASSERT_NE(installed, original);

  lines = driverLines({"stable-epoch", registration(0), "launch", state(0), "launch", state(0), inspect(0)});
  const auto second = std::find(lines.begin(), lines.end(), "launch ok");
  ASSERT_NE(second, lines.end()) << joined(lines);
  const std::vector<std::string> first(lines.begin(), second + 1), later(second + 1, lines.end());
  EXPECT_EQ(countPrefix(first, "call install requireEnabled"), 1) << joined(lines) << daemonLog();
  EXPECT_EQ(countPrefix(first, "nslog"), 0) << joined(lines);
  EXPECT_TRUE(has(first, "refresh 1")) << joined(lines);
  EXPECT_TRUE(has(later, state(0) + " ok active ledger")) << "settled by the first pass: " << joined(lines);
  EXPECT_EQ(countPrefix(later, "call install"), 0) << joined(lines);
  EXPECT_EQ(countPrefix(later, "call mask"), 0) << joined(lines);
  EXPECT_EQ(countPrefix(later, "refresh"), 0) << "the second pass changes nothing: " << joined(lines);
  EXPECT_TRUE(has(later, inspect(0) + " ok manifested 2")) << joined(lines);
  EXPECT_EQ(storeUnits(), installed);

  lines = driverLines({"stable-epoch", registration(0), restore(0), state(0)});
  EXPECT_TRUE(has(lines, restore(0) + " ok")) << joined(lines) << daemonLog();
  EXPECT_EQ(countPrefix(lines, state(0) + " ok none"), 1) << "no record, no pending work: " << joined(lines);
  EXPECT_EQ(countPrefix(lines, state(0) + " ok none pending"), 0) << joined(lines);
  EXPECT_EQ(storeUnits(), original);
  EXPECT_EQ(finderInfo(app), flagged);
}

// The committed record of a Finder-flagged application after its IconServices index epoch changed (the daemon's
// transaction is intact, but the verified install no longer counts): the daemon's committed Finder layer takes the
// reinstall without a new mask in one pass, and a second pass changes nothing.
TEST_F(LaunchRealDaemonTest, FlaggedApplicationIsReappliedAfterAnIndexEpochChangeInOnePass) {
  const auto app = applicationPath(0);
  ASSERT_EQ(setFinderInfo(app, kFlaggedFinderInfo), 0);
  const std::string flagged = finderInfo(app);
  const auto original = storeUnits();
  applied(0);
  const auto installed = storeUnits();
  fs::remove(indexFile());
  RealDaemonWorld::writeFile(indexFile(), platform::Bytes{2, 3});
  auto lines = driverLines({registration(0), "launch", state(0), "launch", state(0)});
  const auto second = std::find(lines.begin(), lines.end(), "launch ok");
  ASSERT_NE(second, lines.end()) << joined(lines);
  const std::vector<std::string> first(lines.begin(), second + 1), later(second + 1, lines.end());
  EXPECT_EQ(countPrefix(first, "call "), 2) << "the inspection and the install: " << joined(lines);
  EXPECT_EQ(countPrefix(first, "call install requireEnabled"), 1) << joined(lines) << daemonLog();
  EXPECT_EQ(countPrefix(first, "nslog"), 0) << joined(lines);
  EXPECT_TRUE(has(first, "refresh 1")) << joined(lines);
  EXPECT_EQ(storeUnits(), installed) << "the saved icon is back";
  EXPECT_EQ(countPrefix(later, "call "), 1) << "only the inspection: " << joined(lines);
  EXPECT_EQ(countPrefix(later, "refresh"), 0) << joined(lines);
  EXPECT_TRUE(has(later, state(0) + " ok active ledger")) << joined(lines);

  lines = driverLines({registration(0), restore(0)});
  EXPECT_TRUE(has(lines, restore(0) + " ok")) << joined(lines) << daemonLog();
  EXPECT_EQ(storeUnits(), original);
  EXPECT_EQ(finderInfo(app), flagged);
}

TEST_F(LaunchRealDaemonTest, SafetyRecordRefusedByIconServicesIsQuarantinedAndLeftAlone) {
  const auto original = storeUnits();
  applied(0);
  auto lines = driverLines({restore(0), state(0), inspect(0)});
  ASSERT_TRUE(has(lines, restore(0) + " ok")) << joined(lines) << daemonLog();
  ASSERT_TRUE(has(lines, inspect(0) + " ok restored 0")) << joined(lines);
  ASSERT_EQ(storeUnits(), original);

  const std::string seed = "seed-safety|" + bundleIdentifier(0) + "|" + applicationPath(0).string() + "|" + image.string();
  lines = driverLines({seed, registration(0), "collide|" + requestDirectory(0).string(), "launch", state(0)});
  EXPECT_EQ(countPrefix(lines, "call install"), 0) << joined(lines);
  EXPECT_EQ(countPrefix(lines, state(0) + " ok safetyRestored"), 1) << joined(lines) << daemonLog();
  EXPECT_TRUE(has(lines, "refresh 1")) << joined(lines);
  EXPECT_EQ(storeUnits(), original);

  lines = driverLines({registration(0), "launch", state(0)});
  EXPECT_EQ(countPrefix(lines, "call "), 0) << "a quarantined record is skipped: " << joined(lines);
  EXPECT_EQ(countPrefix(lines, state(0) + " ok safetyRestored"), 1) << joined(lines);
}

TEST_F(LaunchRealDaemonTest, DisabledHelperMakesThePassDoNothing) {
  // Nothing has registered the daemon in this world.
  const std::string seed = "seed-safety|" + bundleIdentifier(1) + "|" + applicationPath(1).string() + "|" + image.string();
  const auto lines = driverLines({seed, "launch", state(1)});
  EXPECT_EQ(countPrefix(lines, "call "), 0) << joined(lines);
  EXPECT_EQ(countPrefix(lines, "refresh"), 0) << joined(lines);
  EXPECT_TRUE(has(lines, "launch ok"));
  EXPECT_TRUE(has(lines, state(1) + " ok pendingSafetyRestore")) << joined(lines);
}

TEST_F(LaunchRealDaemonTest, StartUpRegistersTheDaemonOncePerBuild) {
  auto lines = driverLines({"prepare-helper"});
  const std::string enabled = std::to_string(static_cast<int>(SetupGuideHelperStatus::enabled));
  const std::string notRegistered = std::to_string(static_cast<int>(SetupGuideHelperStatus::notRegistered));
  ASSERT_TRUE(has(lines, "prepare-helper ok " + enabled)) << joined(lines) << daemonLog();
  // The daemon is unregistered again (as after a failed registration): the same build does not ask twice.
  tearDown();
  lines = driverLines({"prepare-helper"});
  EXPECT_TRUE(has(lines, "prepare-helper ok " + notRegistered)) << joined(lines);
}

}  // namespace
}  // namespace quillet::systemicons::testing

#endif
