// Opening the helper approval settings (coordinator phase, setup guide, Login Items, the poll chain) and the
// choice of alert for a failed operation, with scripted coordinator, guide and presenters.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "systemicons/support/ApprovalCoordinator.h"
#include "systemicons/support/HelperApprovalSettings.h"
#include "systemicons/helperclient/PrivilegedHelperFailure.h"
#include "systemicons/helperclient/SetupGuide.h"

namespace quillet::systemicons::testing {
namespace {

using Phase = SystemIconApprovalCoordinator::Phase;
using Reason = SetupGuidePolicy::BannerReason;

// Joins a real coordinator to a real setup guide. Their timers are recorded with their delays and
// never fire by themselves; a test runs a callback by hand to play the moment it falls due.
struct ApprovalWorld {
  // Coordinator timers and guide schedules, by delay.
  std::vector<std::pair<double, std::function<void()>>> coordinatorTimers;
  // A deque, so that a test can take the oldest scheduled tick from the front while newer ones
  // stay in order.
  std::deque<std::pair<double, std::function<void()>>> guideSchedules;
  std::vector<bool> activity;
  // Together with the status below this gives the helper approval banner. Setting it to false
  // removes the banner whatever the status.
  bool installed = true;
  SetupGuideHelperStatus status = SetupGuideHelperStatus::requiresApproval;
  bool appManagementDenied = false;
  int loginItemsOpened = 0;
  std::shared_ptr<SystemIconApprovalCoordinator> coordinator;
  std::shared_ptr<SetupGuideController> guide;

  ApprovalWorld() {
    SystemIconApprovalCoordinator::Environment environment;
    // Never answers, so a cycle in this world cannot get as far as a replay.
    environment.stateProvider = [](const std::string&, std::function<void(PrivilegedHelperApprovalState)>) {};
    environment.scheduler = [this](double delay, std::function<void()> block) {
      coordinatorTimers.emplace_back(delay, std::move(block));
    };
    environment.runOnMain = [](std::function<void()> block) { block(); };
    environment.cycleStateChanged = [this](bool active) { activity.push_back(active); };
    coordinator = SystemIconApprovalCoordinator::make(std::move(environment));

    SetupGuideController::Dependencies d;
    d.installedForPrivilegedOperations = [this] { return installed; };
    d.helperStatus = [this] { return status; };
    // Counts openings instead of showing anything, which lets a test tell one opening from two.
    d.openLoginItemsSettings = [this] { ++loginItemsOpened; };
    d.openAppManagementSettings = [] {};
    d.probeAppManagement = [] { return AppManagementAuthorizationProbe::Outcome::denied(); };
    d.schedule = [this](double delay, std::function<void()> callback) {
      guideSchedules.emplace_back(delay, std::move(callback));
    };
    guide = SetupGuideController::make(std::move(d));
  }

  // Leaves the coordinator in presenting with one pending request, whose retry and completion do
  // nothing because these tests look at phases and timers only.
  void startCycle() { coordinator->enqueue("application:com.example.Editor", "T", [](auto) {}, [](bool) {}); }
};

TEST(HelperApprovalSettings, APresentingCycleWaitsForResignWithItsTimerAndLoginItemsOpenWithOnePollChain) {
  ApprovalWorld world;
  world.startCycle();
  ASSERT_EQ(world.coordinator->phase(), Phase::presenting);
  SystemIconService::openHelperApprovalSettings(*world.coordinator, *world.guide);

  // Opening the settings is what takes a presenting cycle on to waiting for the user to leave, and
  // it starts the ten-second timer checked below.
  EXPECT_EQ(world.coordinator->phase(), Phase::waitingForResign);
  ASSERT_EQ(world.coordinatorTimers.size(), 1u);
  EXPECT_DOUBLE_EQ(world.coordinatorTimers[0].first, 10.0);
  EXPECT_TRUE(world.guide->helperApprovalPending());
  EXPECT_EQ(world.guide->bannerReason(), Reason::helperApproval);
  EXPECT_EQ(world.loginItemsOpened, 1);
  // Kept to compare with the number after the second opening: each opening raises it by one, which
  // is how a tick can tell that a newer chain has taken over.
  const auto generation = world.guide->helperPollGeneration();
  ASSERT_EQ(world.guideSchedules.size(), 1u);
  EXPECT_DOUBLE_EQ(world.guideSchedules[0].first, 1.0);

  // The resign timer of this cycle ends the cycle when the user never left the application.
  world.coordinatorTimers[0].second();
  EXPECT_EQ(world.coordinator->phase(), Phase::idle);
  // The suppression holds back new cycles but not the settings: the second opening below still
  // shows Login Items and starts polling, although the coordinator is idle.
  EXPECT_TRUE(world.coordinator->suppressesNewCycle());

  // A second opening starts a newer poll chain; the older one stops at its next tick.
  SystemIconService::openHelperApprovalSettings(*world.coordinator, *world.guide);
  EXPECT_EQ(world.guide->helperPollGeneration(), generation + 1);
  EXPECT_EQ(world.loginItemsOpened, 2);
  ASSERT_EQ(world.guideSchedules.size(), 2u);
  // Taken out before it runs, because a live chain would append its next tick to this deque. Two
  // ticks are scheduled and one is removed, so a count of 1 afterwards shows that the older chain
  // stopped; 2 would mean it went on.
  auto older = std::move(world.guideSchedules.front());
  world.guideSchedules.pop_front();
  older.second();
  EXPECT_EQ(world.guideSchedules.size(), 1u) << "the older chain scheduled nothing more";
}

TEST(HelperApprovalSettings, OutsideAPresentingCycleTheCoordinatorIsLeftAloneButApprovalIsStillMarked) {
  ApprovalWorld world;
  SystemIconService::openHelperApprovalSettings(*world.coordinator, *world.guide);
  EXPECT_EQ(world.coordinator->phase(), Phase::idle);
  // No resign timer either: the coordinator is moved on from presenting only, so an idle one gets
  // no deadline that could later suppress a cycle.
  EXPECT_TRUE(world.coordinatorTimers.empty());
  EXPECT_TRUE(world.guide->helperApprovalPending());
  EXPECT_EQ(world.loginItemsOpened, 1);
}

TEST(HelperApprovalSettings, WithoutTheApprovalBannerLoginItemsStayClosedAndNothingPolls) {
  ApprovalWorld world;
  // The coordinator and the pending mark do not depend on the banner, but opening Login Items and
  // polling do. The cycle therefore still moves to waitingForResign while nothing is opened or
  // scheduled.
  world.installed = false;  // no banner at all outside the install location
  world.startCycle();
  SystemIconService::openHelperApprovalSettings(*world.coordinator, *world.guide);
  EXPECT_EQ(world.coordinator->phase(), Phase::waitingForResign);
  EXPECT_TRUE(world.guide->helperApprovalPending());
  EXPECT_FALSE(world.guide->bannerReason());
  EXPECT_EQ(world.loginItemsOpened, 0);
  EXPECT_TRUE(world.guideSchedules.empty());
}

// ---- The failure presenter ----

struct PresentationRecord {
  // One name per callback, in the order of the calls, so comparing the whole vector also catches a
  // second presentation.
  std::vector<std::string> calls;
  // Filled by the two callbacks that carry text; the conflict and approval callbacks leave it
  // alone.
  std::vector<finder::AlertRequest> alerts;

  // The callbacks write into this record through this, so it must outlive the presentation it
  // hands out.
  OperationFailurePresentation presentation() {
    OperationFailurePresentation p;
    p.presentConflictingIconDaemonAlert = [this](const platform::Error&) { calls.push_back("conflicting"); };
    p.noteHelperApprovalPending = [this] { calls.push_back("approval"); };
    p.presentInformationalAlert = [this](const finder::AlertRequest& request) {
      calls.push_back("informational");
      alerts.push_back(request);
    };
    p.presentFailureAlert = [this](const std::string& message) {
      calls.push_back("failure");
      // The service passes just a message to this callback, so the title is filled in here by the
      // recorder.
      alerts.push_back(finder::AlertRequest{"Icon Application Failed", message, {"OK"}});
    };
    return p;
  }
};

platform::Error errorOf(const std::string& domain, std::int64_t code, const std::string& text) {
  platform::Error error;
  error.domain = domain;
  error.code = code;
  error.description = text;
  return error;
}

TEST(OperationFailureAlert, TheHelperClientsCodeChoosesTheAlertAndOtherDomainsGetTheGenericOne) {
  struct Case {
    const char* name;
    platform::Error error;
    std::string call;
  };
  // The codes 1, 9 and 10 have their special meaning in this domain alone. The cases repeat all
  // three under other domains, where they must end in the generic failure alert, and add code 7 as
  // a helper error without a presentation of its own.
  const std::string helper = kPrivilegedHelperErrorDomain;
  const std::vector<Case> cases = {
      {"conflicting icon daemons", errorOf(helper, 10, "Another tool rewrites the cache."), "conflicting"},
      {"approval required: no modal alert", errorOf(helper, 1, "Approve the helper."), "approval"},
      {"restart required", errorOf(helper, 9, "Restart to finish setup."), "informational"},
      {"another helper code", errorOf(helper, 7, "Quillet Helper cannot update this application: x"), "failure"},
      {"code 9 of another domain", errorOf("orvex.Quillet.SystemIcons", 9, "Other."), "failure"},
      {"code 10 of another domain", errorOf("orvex.Quillet.IconServices", 10, "Other."), "failure"},
      {"code 1 of another domain", errorOf("orvex.Quillet.SystemIcons", 1, "Other."), "failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record for each case, so the calls of one case cannot count towards the next.
    PresentationRecord record;
    SystemIconService::presentOperationFailure(record.presentation(), c.error);
    EXPECT_EQ(record.calls, std::vector<std::string>{c.call}) << "exactly one presentation";
  }
}

TEST(OperationFailureAlert, TheRestartAlertAndTheGenericAlertCarryTheErrorText) {
  PresentationRecord record;
  SystemIconService::presentOperationFailure(record.presentation(),
                                             errorOf(kPrivilegedHelperErrorDomain, 9, "Restart to finish setup."));
  SystemIconService::presentOperationFailure(record.presentation(),
                                             errorOf("orvex.Quillet.SystemIcons", 1, "The icon could not be applied."));
  ASSERT_EQ(record.alerts.size(), 2u);
  // This title comes from the service, because the informational callback receives a finished
  // request.
  EXPECT_EQ(record.alerts[0].messageText, "Restart Your Mac to Finish Setup");
  EXPECT_EQ(record.alerts[0].informativeText, "Restart to finish setup.");
  EXPECT_EQ(record.alerts[0].buttons, std::vector<std::string>{"OK"});
  // This title is the recorder's own; the title of the real generic alert is checked in the live
  // test below.
  EXPECT_EQ(record.alerts[1].messageText, "Icon Application Failed");
  EXPECT_EQ(record.alerts[1].informativeText, "The icon could not be applied.");
}

// The live presentation shows its alerts through the presenter that the user interface handed in.
class RecordingPresenter final : public finder::AlertPresenter {
 public:
  // Returns at once with 0, so no test waits for a dialog.
  int runModal(const finder::AlertRequest& request) override {
    requests.push_back(request);
    return 0;
  }
  std::vector<finder::AlertRequest> requests;
};

TEST(OperationFailureAlert, TheLiveAlertsGoThroughTheHandedInPresenter) {
  auto presenter = std::make_shared<RecordingPresenter>();
  // The presenter is shared by the whole service, not tied to one call, and stays in place until
  // it is replaced. The test keeps its own pointer so that it can read the requests after handing
  // it back.
  SystemIconService::setAlertPresenter(presenter);
  SystemIconService::presentOperationFailure(errorOf(kPrivilegedHelperErrorDomain, 9, "Restart needed."));
  SystemIconService::presentOperationFailure(errorOf("orvex.Quillet.SystemIcons", 1, "Failed."));
  SystemIconService::setAlertPresenter(nullptr);
  // With no presenter set, a failure is dropped without a crash, and the count below stays at 2.
  // Clearing it also keeps this recorder out of later tests.
  SystemIconService::presentOperationFailure(errorOf("orvex.Quillet.SystemIcons", 1, "Not shown."));
  ASSERT_EQ(presenter->requests.size(), 2u);
  EXPECT_EQ(presenter->requests[0].messageText, "Restart Your Mac to Finish Setup");
  EXPECT_EQ(presenter->requests[1].messageText, "Icon Application Failed");
  EXPECT_EQ(presenter->requests[1].informativeText, "Failed.");
}

}  // namespace
}  // namespace quillet::systemicons::testing
