// The setup banner and its polls with scripted dependencies, and the App Management probe on real bundles.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>

#include "platform/Xattr.h"
#include "support/TempDir.h"
#include "systemicons/helperclient/SetupGuide.h"

namespace quillet::systemicons {
namespace {

namespace fs = std::filesystem;
using Reason = SetupGuidePolicy::BannerReason;
using Outcome = AppManagementAuthorizationProbe::Outcome;

// The scripted dependencies read these members each time they are called, so a test can change the
// status or the probe outcome halfway and the next poll tick sees it. Delays are recorded instead
// of waited for, so minutes of polling run at once.
class SetupGuideTest : public ::testing::Test {
 protected:
  // The lambdas capture the fixture by pointer, so the controller must not call them once the
  // fixture is gone; each test holds its controller in a local that ends first.
  std::shared_ptr<SetupGuideController> make() {
    SetupGuideController::Dependencies d;
    d.installedForPrivilegedOperations = [this] { return installed; };
    d.helperStatus = [this] { return status; };
    d.openLoginItemsSettings = [this] { ++loginItemsOpened; };
    d.openAppManagementSettings = [this] { ++appManagementOpened; };
    d.probeAppManagement = [this] {
      ++probes;
      return outcome;
    };
    d.schedule = [this](double delay, std::function<void()> callback) {
      // The delays stay as a history of every request, while the callback queue shrinks as ticks
      // run.
      delays.push_back(delay);
      scheduled.push_back(std::move(callback));
    };
    return SetupGuideController::make(std::move(d));
  }
  // Runs the scheduled callbacks (and what they schedule) until none is left or the limit is reached.
  int runScheduled(int limit = 1000) {
    int ran = 0;
    // A poll tick can schedule its successor, so without the limit an endless chain would hang the
    // test.
    while (!scheduled.empty() && ran < limit) {
      // The callback leaves the queue before it runs, so afterwards the queue holds only what is
      // still to come, including anything the callback added.
      auto next = std::move(scheduled.front());
      scheduled.pop_front();
      next();
      ++ran;
    }
    return ran;
  }

  bool installed = true;
  // Approval is outstanding by default, and it outranks App Management, so tests of the App
  // Management chain first set the status to enabled.
  SetupGuideHelperStatus status = SetupGuideHelperStatus::requiresApproval;
  Outcome outcome = Outcome::denied();
  int loginItemsOpened = 0;
  int appManagementOpened = 0;
  int probes = 0;
  std::vector<double> delays;
  std::deque<std::function<void()>> scheduled;
};

TEST_F(SetupGuideTest, NoBannerOutsideTheInstallLocationWhateverTheFlags) {
  installed = false;
  auto guide = make();
  guide->markHelperApprovalPending();
  guide->reportAppManagementDenied();
  EXPECT_FALSE(guide->bannerReason());
  EXPECT_EQ(loginItemsOpened, 0);
  EXPECT_EQ(appManagementOpened, 0);
}

TEST_F(SetupGuideTest, ApprovalTakesPrecedenceAndAppManagementFollowsOnceTheDaemonIsEnabled) {
  auto guide = make();
  std::vector<std::optional<Reason>> seen;
  guide->setBannerObserver([&](std::optional<Reason> reason) { seen.push_back(reason); });
  guide->markHelperApprovalPending();
  EXPECT_EQ(guide->bannerReason(), Reason::helperApproval);
  EXPECT_EQ(loginItemsOpened, 1);
  ASSERT_EQ(delays, std::vector<double>{1.0});
  // Denied while the approval banner shows: nothing opens, no probe starts, the flag stays.
  guide->reportAppManagementDenied();
  EXPECT_EQ(guide->bannerReason(), Reason::helperApproval);
  EXPECT_EQ(appManagementOpened, 0);
  EXPECT_EQ(scheduled.size(), 1u);
  // The approval poll sees the daemon enabled: the pending flag clears and App Management shows.
  status = SetupGuideHelperStatus::enabled;
  // One tick ran and queued no other: the approval poll ends once the daemon is enabled, and the
  // App Management banner that follows starts no probe chain by itself.
  EXPECT_EQ(runScheduled(), 1);
  EXPECT_FALSE(guide->helperApprovalPending());
  EXPECT_EQ(guide->bannerReason(), Reason::appManagement);
  EXPECT_EQ(probes, 0);
  // Two entries mean the observer hears changes only: nothing on registration, and nothing for the
  // refusal reported while the approval banner stayed up.
  EXPECT_EQ(seen, (std::vector<std::optional<Reason>>{Reason::helperApproval, Reason::appManagement}));
}

TEST_F(SetupGuideTest, ANewerPressSupersedesTheOlderChain) {
  status = SetupGuideHelperStatus::enabled;
  auto guide = make();
  guide->reportAppManagementDenied();
  EXPECT_EQ(appManagementOpened, 1);
  guide->performBannerAction();
  EXPECT_EQ(appManagementOpened, 2);
  // The second press does not remove the first chain's tick; both are queued, and the stale one
  // has to recognise itself when it runs.
  ASSERT_EQ(scheduled.size(), 2u);
  auto first = std::move(scheduled.front());
  scheduled.pop_front();
  first();  // the older chain stops at its tick
  EXPECT_EQ(probes, 0);
  EXPECT_EQ(scheduled.size(), 1u);
  // Calling the front element in place is sound because push_back on a deque keeps references to
  // its elements valid while the tick schedules the next one.
  scheduled.front()();
  EXPECT_EQ(probes, 1);
}

TEST_F(SetupGuideTest, AChainOfRefusalsProbesExactly150TimesAndLeavesTheBanner) {
  status = SetupGuideHelperStatus::enabled;
  auto guide = make();
  guide->reportAppManagementDenied();
  runScheduled();
  // The run limit of 1000 is well above 150, so the chain ended by itself. At 2 seconds before
  // each probe, that is 300 seconds of polling.
  EXPECT_EQ(probes, 150);
  EXPECT_TRUE(scheduled.empty());
  EXPECT_EQ(guide->bannerReason(), Reason::appManagement);
  for (std::size_t i = 0; i < delays.size(); ++i) EXPECT_EQ(delays[i], 2.0);
}

TEST_F(SetupGuideTest, OnlyAnAuthorizedProbeClearsTheRefusal) {
  status = SetupGuideHelperStatus::enabled;
  auto guide = make();
  guide->reportAppManagementDenied();
  // No application to probe proves nothing: the refusal stands and the chain goes on.
  outcome = Outcome::noTarget();
  runScheduled(3);
  EXPECT_TRUE(guide->appManagementDenied());
  EXPECT_EQ(guide->bannerReason(), Reason::appManagement);
  outcome = Outcome::failed("Couldn\u2019t write the probe attribute: No space left on device.");
  // A limit of one runs a single tick with this outcome, leaving the chain alive for the
  // authorized probe below.
  runScheduled(1);
  EXPECT_TRUE(guide->appManagementDenied());
  outcome = Outcome::authorized();
  runScheduled();
  EXPECT_FALSE(guide->appManagementDenied());
  EXPECT_FALSE(guide->bannerReason());
  EXPECT_TRUE(scheduled.empty());
}

TEST_F(SetupGuideTest, TheApprovalPollRunsUntilTheDaemonIsEnabled) {
  auto guide = make();
  guide->markHelperApprovalPending();
  runScheduled(5);
  EXPECT_EQ(guide->bannerReason(), Reason::helperApproval);
  EXPECT_EQ(scheduled.size(), 1u);
  guide->performBannerAction();  // a new generation ends the old chain
  EXPECT_EQ(loginItemsOpened, 2);
  status = SetupGuideHelperStatus::enabled;
  // Two ticks are queued here: the superseded one does nothing, and the new one sees the enabled
  // status and ends its chain.
  runScheduled();
  EXPECT_FALSE(guide->bannerReason());
  EXPECT_TRUE(scheduled.empty());
}

// ---- The probe on real bundles ----

TEST(AppManagementProbe, ProbesTheFirstOtherWritableBundleAndCleansUp) {
  testsupport::ScopedTempDir dir;
  const auto apps = dir.path() / "Applications";
  fs::create_directories(apps / "Quillet.app");
  // The only bundle present is the one passed as the second argument, which is never a candidate,
  // so there is no target.
  EXPECT_EQ(AppManagementAuthorizationProbe::run(apps, apps / "Quillet.app"), Outcome::noTarget());
  fs::create_directories(apps / "notes.APP");  // the extension's letter case matters
  fs::create_directories(apps / ".Hidden.app");
  EXPECT_EQ(AppManagementAuthorizationProbe::run(apps, apps / "Quillet.app"), Outcome::noTarget());
  fs::create_directories(apps / "Editor 10.app");
  fs::create_directories(apps / "Editor 9.app");
  EXPECT_EQ(AppManagementAuthorizationProbe::run(apps, apps / "Quillet.app"), Outcome::authorized());
  // Both bundles are checked, so an attribute left behind shows up whichever of the two was
  // probed.
  EXPECT_TRUE(platform::xattr::list((apps / "Editor 9.app").string()).empty());
  EXPECT_TRUE(platform::xattr::list((apps / "Editor 10.app").string()).empty());
}

TEST(AppManagementProbe, ALinkedCandidateFailsToOpen) {
  testsupport::ScopedTempDir dir;
  const auto apps = dir.path() / "Applications";
  fs::create_directories(dir.path() / "Elsewhere" / "Linked.app");
  fs::create_directories(apps);
  // The link's target exists and is a directory, so the failure comes from the candidate being a
  // link, not from a dangling path.
  fs::create_directory_symlink(dir.path() / "Elsewhere" / "Linked.app", apps / "Linked.app");
  EXPECT_EQ(AppManagementAuthorizationProbe::run(apps, apps / "Quillet.app"),
            Outcome::failed("Couldn\u2019t open Linked.app."));
}

TEST(AppManagementProbe, AnImmutableBundleIsDenied) {
  testsupport::ScopedTempDir dir;
  const auto app = dir.path() / "Locked.app";
  fs::create_directories(app);
  // An immutable directory refuses the attribute with EPERM even to root.
  if (std::system(("chattr +i '" + app.string() + "' 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "this file system has no immutable flag (chattr +i failed)";
  }
  // The outcome is kept and compared only after the flag is cleared, since the temporary directory
  // cannot be deleted while the bundle is immutable.
  const auto outcome = AppManagementAuthorizationProbe::probe(app);
  std::system(("chattr -i '" + app.string() + "'").c_str());
  EXPECT_EQ(outcome, Outcome::denied());
}

}  // namespace
}  // namespace quillet::systemicons
