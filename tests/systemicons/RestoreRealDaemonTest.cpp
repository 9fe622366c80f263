// Apply and restore against the real QuilletHelper over the XPC stand-in, under a temporary platform root (as
// root). The apply is the install steps' own driver; the application bundle is then updated to the restore
// driver (re-signed), which runs the restore service with the process's helper client, registry and markers.
// The restore gives back the store units byte for byte and the bundle's FinderInfo as getfattr(1) reads it, and
// the registry forgets the application; a legacy transaction meets the daemon's refusal and is finished through
// the saved icon; Restore All goes on past an application that cannot be restored.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <sstream>

#include "systemicons/RealDaemonWorld.h"

#if defined(QUILLET_HAS_REAL_DAEMON_WORLD) && defined(QUILLET_APPLY_DRIVER) && defined(QUILLET_RESTORE_DRIVER)

namespace quillet::systemicons::testing {
namespace {

const std::string kFlagged = RealDaemonWorld::kFlaggedFinderInfo;

class RestoreRealDaemonTest : public RealDaemonFixture {
 protected:
  RestoreRealDaemonTest() : RealDaemonFixture(QUILLET_APPLY_DRIVER, 2) {}

  // Applies the icon with the apply driver, then makes the restore driver the application's executable.
  void apply(const std::vector<int>& applications) {
    std::vector<std::string> commands;
    for (int a : applications) commands.push_back(applyCommand(a));
    const auto result = client(commands);
    ASSERT_EQ(result.status, 0) << result.out << result.err << daemonLog();
    std::size_t applied = 0;
    for (std::size_t at = 0; (at = result.out.find("apply ok\n", at)) != std::string::npos; at += 9) ++applied;
    ASSERT_EQ(applied, applications.size()) << result.out << daemonLog();
    use(QUILLET_RESTORE_DRIVER);
  }

  std::vector<std::string> restoreDriver(const std::vector<std::string>& commands) { return driverLines(commands); }
  std::string finderInfo(int a) const { return RealDaemonWorld::finderInfo(applicationPath(a)); }
  std::string restore(int a, bool explicitly = true) const {
    return "restore|" + bundleIdentifier(a) + "|" + applicationPath(a).string() + "|" + (explicitly ? "1" : "0");
  }
  static std::string state(int a) { return "state|" + bundleIdentifier(a); }
  static std::string inspect(int a) { return "inspect|" + bundleIdentifier(a); }
  fs::path transactionManifest(int a) const { return transactionDirectory(bundleIdentifier(a)) / ".transaction-v1.json"; }
};

TEST_F(RestoreRealDaemonTest, ApplyThenRestoreGivesBackUnitsAndFinderInfoAndForgetsTheApplication) {
  ASSERT_EQ(setFinderInfo(applicationPath(0), kFlagged), 0);
  const auto originalUnits = storeUnits();
  const std::string originalFinderInfo = finderInfo(0);
  ASSERT_NE(originalFinderInfo.find(kFlagged), std::string::npos) << originalFinderInfo;
  apply({0});
  ASSERT_NE(storeUnits(), originalUnits) << "the apply installed its units";
  ASSERT_NE(finderInfo(0), originalFinderInfo) << "the apply masked the Finder layer";

  const auto lines = restoreDriver({state(0), restore(0), state(0), inspect(0)});
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], state(0) + " ok active");
  EXPECT_EQ(lines[1], restore(0) + " ok") << daemonLog();
  EXPECT_EQ(lines[2], state(0) + " ok none") << "record, pending override and marker are gone";
  EXPECT_EQ(lines[3], inspect(0) + " ok restored 0");
  EXPECT_EQ(storeUnits(), originalUnits);
  EXPECT_EQ(finderInfo(0), originalFinderInfo);
}

TEST_F(RestoreRealDaemonTest, ApplicationUpdatedWhileRestoringKeepsItsRecordPendingRestore) {
  apply({0});
  const std::string changing = "restore-changing|" + bundleIdentifier(0) + "|" + applicationPath(0).string();
  const auto lines = restoreDriver({changing, state(0)});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], changing + " error orvex.Quillet.SystemIcons 1 The target application changed while its icon "
                                 "cache entries were being prepared. Quillet preserved the request for a safe retry.");
  EXPECT_EQ(lines[1], state(0) + " ok pendingRestore");
}

TEST_F(RestoreRealDaemonTest, LegacyTransactionMeetsTheRefusalAndIsFinishedThroughTheSavedIcon) {
  const auto originalUnits = storeUnits();
  apply({0});
  // The transaction as an earlier daemon left it: without the manifest of what it installed.
  ASSERT_TRUE(fs::remove(transactionManifest(0))) << daemonLog();
  auto lines = restoreDriver({inspect(0)});
  ASSERT_EQ(lines, (std::vector<std::string>{inspect(0) + " ok legacy 2"}));

  // The saved icon "renders" bytes that are not the live ones: the daemon refuses (94) and nothing changes.
  const fs::path wrong = workspace.root() / "wrong";
  fs::create_directories(wrong);
  for (int i = 0; i < 2; ++i) writeFile(wrong / (unitUUID(0, i) + ".isdata"), unit(0x55, static_cast<std::uint8_t>(i)));
  lines = restoreDriver({"render-from|" + wrong.string(), restore(0), state(0)});
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].rfind(restore(0) + " error orvex.Quillet.IconCacheStore 94 ", 0), 0u) << lines[1] << daemonLog();
  EXPECT_EQ(lines[2], state(0) + " ok pendingRestore");

  // It renders what the apply installed: the daemon restores the originals.
  lines = restoreDriver({"render-from|" + requestDirectory(0).string(), restore(0, false), state(0), inspect(0)});
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], restore(0, false) + " ok") << daemonLog();
  EXPECT_EQ(lines[2], state(0) + " ok none");
  EXPECT_EQ(storeUnits(), originalUnits);
}

TEST_F(RestoreRealDaemonTest, RestoreAllGoesOnPastAnApplicationThatCannotBeRestoredAndReportsIt) {
  const auto originalUnits = storeUnits();
  apply({0, 1});
  // The first application is replaced by an update whose own icon IconServices serves: its transaction belongs to
  // another generation, and its entries are no longer the bytes the daemon installed, so the originals it keeps
  // must not be put over them.
  writeText(applicationPath(0) / "Contents" / "Info.plist",
            infoPlistXML(bundleIdentifier(0), std::string("7"), std::string("7.0")));
  for (int i = 0; i < 2; ++i) writeLiveUnit(unitUUID(0, i), slotUnit(i, 9, static_cast<std::uint8_t>(i + 1)));
  const auto served = storeUnits();
  const auto lines = restoreDriver({"restore-all|1", state(0), state(1)});
  ASSERT_EQ(lines.size(), 3u);
  const std::string prefix = "restore-all|1 ok restored " + bundleIdentifier(1) + " failed " + bundleIdentifier(0) + "=";
  EXPECT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0] << daemonLog();
  EXPECT_EQ(lines[1], state(0) + " ok pendingRestore");
  EXPECT_EQ(lines[2], state(1) + " ok none");
  for (int i = 0; i < 2; ++i) {
    const std::string name = unitUUID(1, i) + ".isdata";
    EXPECT_EQ(storeUnits().at(name), originalUnits.at(name));
    const std::string updated = unitUUID(0, i) + ".isdata";
    EXPECT_EQ(storeUnits().at(updated), served.at(updated)) << "the updated application's own icon was kept";
  }
}

}  // namespace
}  // namespace quillet::systemicons::testing

#endif
