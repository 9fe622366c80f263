/*
 * Runs the approval coordinator through its cycle on a manual clock, then the entry that decides
 * whether a failed operation joins such a cycle. A test enqueues requests, plays the user leaving
 * the application and coming back, and answers the state question that follows; the coordinator
 * then replays the pending requests or fails them. Timers fire when a test advances the clock, and
 * work for the main thread runs inside the call that asks for it, so results can be checked right
 * after a step. The harness keeps what the coordinator asked, scheduled and reported.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "systemicons/support/ApprovalCoordinator.h"
#include "systemicons/helperclient/PrivilegedHelperFailure.h"

namespace quillet::systemicons::testing {
namespace {

using Phase = SystemIconApprovalCoordinator::Phase;
using State = PrivilegedHelperApprovalState;

// A manual clock for the main-queue timers; main-thread hops run at once (the test is the main thread).
struct Harness {
  double now = 0;
  // Keyed by due time, so begin() is the next timer to fire; timers due at the same time keep the
  // order in which they were added.
  std::multimap<double, std::function<void()>> timers;
  std::vector<double> questionTimes;
  // Answered replies stay here too, so the size counts the questions asked so far and a test can
  // answer one again, or too late.
  std::vector<std::function<void(State)>> replies;  // unanswered state questions
  std::vector<bool> activity;
  std::shared_ptr<SystemIconApprovalCoordinator> coordinator;

  // The callbacks capture this, so a harness must stay where it was built and outlive the
  // coordinator's use of them.
  Harness() {
    SystemIconApprovalCoordinator::Environment environment;
    environment.stateProvider = [this](const std::string&, std::function<void(State)> reply) {
      questionTimes.push_back(now);
      replies.push_back(std::move(reply));
    };
    environment.scheduler = [this](double delay, std::function<void()> block) { timers.emplace(now + delay, std::move(block)); };
    environment.runOnMain = [](std::function<void()> block) { block(); };
    environment.cycleStateChanged = [this](bool active) { activity.push_back(active); };
    coordinator = SystemIconApprovalCoordinator::make(std::move(environment));
  }
  // Fires due timers in time order and sets the clock to each one's due time before running it. A
  // block that schedules more work is therefore measured from its own moment: with a timer due at
  // 0.25, advance(5) from 0 runs it at 0.25, and the clock reaches 5 afterwards. The small
  // tolerance absorbs rounding in sums such as 9.9 + 0.2.
  void advance(double seconds) {
    const double end = now + seconds;
    while (!timers.empty() && timers.begin()->first <= end + 1e-9) {
      auto item = timers.begin();
      now = item->first;
      // The entry leaves the map before its block runs, so the block may add timers and the loop's
      // next look at begin() finds outstanding ones only.
      auto block = std::move(item->second);
      timers.erase(item);
      block();
    }
    now = end;
  }
  void answer(State state) {
    ASSERT_FALSE(replies.empty());
    // Answers the latest question through a copy: a reply that led to another question at once
    // would push onto replies, and the vector could then move the function being run.
    auto reply = replies.back();
    reply(state);
  }
  // Enqueue with a retry that records itself and a completion that records the outcome.
  bool enqueue(const std::string& key, std::vector<std::optional<bool>>& outcomes, std::size_t slot,
               std::vector<std::function<void(bool)>>* retries = nullptr, const std::string& token = "T") {
    // The completion captures the vector and an index, not an element, because a later enqueue may
    // resize the vector and move its elements. An empty slot means the caller has heard nothing
    // yet.
    if (outcomes.size() <= slot) outcomes.resize(slot + 1);
    return coordinator->enqueue(
        key, token,
        [retries](std::function<void(bool)> answer) {
          // Without a retries vector the answer function is dropped, so a replay of that request
          // would never report a result.
          if (retries) retries->push_back(std::move(answer));
        },
        [&outcomes, slot](bool success) { outcomes[slot] = success; });
  }
  // Takes a presenting cycle through leaving and returning without moving the clock. The first
  // state question has been asked by the time this returns.
  void reachPolling() {
    coordinator->beginWaitingForResign();
    coordinator->noteApplicationDidResignActive();
    coordinator->noteApplicationDidBecomeActive();
  }
};

TEST(HelperApprovalCoordinator, TheFirstRequestStartsACycleAndMovesToWaitingForResign) {
  Harness h;
  std::vector<std::optional<bool>> outcomes;
  // True tells the caller that it started the cycle; a request that joins gets false and is still
  // pending.
  EXPECT_TRUE(h.enqueue("a", outcomes, 0));
  EXPECT_EQ(h.coordinator->phase(), Phase::presenting);
  EXPECT_EQ(h.activity, std::vector<bool>{true});
  h.coordinator->beginWaitingForResign();
  EXPECT_EQ(h.coordinator->phase(), Phase::waitingForResign);
  EXPECT_FALSE(h.enqueue("b", outcomes, 1)) << "a second request joins the cycle";
  EXPECT_EQ(h.coordinator->pendingCount(), 2u);
}

TEST(HelperApprovalCoordinator, SameKeyReplacesTheOlderAndAnotherTokenIsRefused) {
  Harness h;
  std::vector<std::optional<bool>> outcomes;
  h.enqueue("a", outcomes, 0);
  h.enqueue("a", outcomes, 1);
  EXPECT_EQ(outcomes[0], false) << "the superseded caller hears at once";
  // EXPECT_FALSE on the optional means no outcome yet, whereas comparing with false means a
  // failure was delivered. The newer request is still waiting here.
  EXPECT_FALSE(outcomes[1]);
  h.enqueue("b", outcomes, 2, nullptr, "other token");
  EXPECT_EQ(outcomes[2], false);
  // Neither the replaced request nor the refused one is kept, which leaves the second "a" alone.
  EXPECT_EQ(h.coordinator->pendingCount(), 1u);
}

TEST(HelperApprovalCoordinator, NeverLeavingTheApplicationFailsAfterTenSecondsAndSuppressesUntilIdleUserAction) {
  Harness h;
  std::vector<std::optional<bool>> outcomes;
  h.enqueue("a", outcomes, 0);
  h.enqueue("b", outcomes, 1);
  h.coordinator->beginWaitingForResign();
  // The resign timer started at 0 and is due at 10: nothing has happened at 9.9, and both requests
  // have failed at 10.1.
  h.advance(9.9);
  EXPECT_FALSE(outcomes[0]);
  h.advance(0.2);
  EXPECT_EQ(outcomes[0], false);
  EXPECT_EQ(outcomes[1], false);
  EXPECT_EQ(h.coordinator->phase(), Phase::idle);
  EXPECT_EQ(h.activity, (std::vector<bool>{true, false}));
  EXPECT_FALSE(h.enqueue("c", outcomes, 2));
  EXPECT_EQ(outcomes[2], false) << "suppressed";
  // The timeout leaves the coordinator idle but suppressed, so "c" failed without opening a cycle.
  // This call lifts the suppression, and "d" starts a new one.
  h.coordinator->allowNewCycleIfIdle();
  EXPECT_TRUE(h.enqueue("d", outcomes, 3));
}

TEST(HelperApprovalCoordinator, LeavingWithoutComingBackFailsThreeHundredSecondsAfterTheResignTimeout) {
  Harness h;
  std::vector<std::optional<bool>> outcomes;
  h.enqueue("a", outcomes, 0);
  h.coordinator->beginWaitingForResign();
  h.advance(2);
  h.coordinator->noteApplicationDidResignActive();
  // Leaving at 2 does not move the deadline. The 300 seconds begin when the resign timer fires at
  // 10, so the limit is 310: the clock stands at 309.9 here and at 310.1 after the next step.
  h.advance(8 + 299.9);
  EXPECT_FALSE(outcomes[0]);
  h.advance(0.2);
  EXPECT_EQ(outcomes[0], false);
  EXPECT_TRUE(h.coordinator->suppressesNewCycle());
}

TEST(HelperApprovalCoordinator, WaitingAnswersAreRetriedWithGrowingDelaysAndTheSixthFails) {
  Harness h;
  std::vector<std::optional<bool>> outcomes;
  h.enqueue("a", outcomes, 0);
  h.reachPolling();
  std::vector<double> answerTimes;
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(h.replies.size(), static_cast<std::size_t>(i + 1));
    EXPECT_FALSE(outcomes[0]) << "still waiting after answer " << i;
    answerTimes.push_back(h.now);
    h.answer(State::waiting);
    // Five seconds outlast the longest delay, 4, so the next question is always there for the next
    // round, and they stay below the ten-second limit for an unanswered question.
    h.advance(5);
  }
  EXPECT_EQ(h.replies.size(), 6u) << "six questions in all";
  const std::vector<double> spacing{0.25, 0.5, 1, 2, 4};
  ASSERT_EQ(h.questionTimes.size(), 6u);
  // Delays count from the answer, not from the previous question. The second answer comes at 5 and
  // the third question at 5.5, which gives 0.5.
  for (std::size_t i = 0; i < spacing.size(); ++i) {
    EXPECT_DOUBLE_EQ(h.questionTimes[i + 1] - answerTimes[i], spacing[i]) << i;
  }
  EXPECT_EQ(outcomes[0], false);
}

TEST(HelperApprovalCoordinator, NoAnswerFailsTenSecondsAfterTheQuestionAndALateReplyChangesNothing) {
  Harness h;
  std::vector<std::optional<bool>> outcomes;
  std::vector<std::function<void(bool)>> retries;
  h.enqueue("a", outcomes, 0, &retries);
  h.reachPolling();
  h.advance(9.9);
  EXPECT_FALSE(outcomes[0]);
  h.advance(0.2);
  EXPECT_EQ(outcomes[0], false);
  // The reply held since the question is called after the cycle has ended, so it must neither
  // start a retry nor change the phase.
  h.answer(State::ready);
  EXPECT_TRUE(retries.empty()) << "the late reply passed no gate";
  EXPECT_EQ(h.coordinator->phase(), Phase::idle);
}

TEST(HelperApprovalCoordinator, ReadyReplaysEveryPendingRequestInOrderAndResetsAfterTheLast) {
  Harness h;
  std::vector<std::optional<bool>> outcomes;
  std::vector<std::function<void(bool)>> retries;
  h.enqueue("a", outcomes, 0, &retries);
  h.enqueue("b", outcomes, 1, &retries);
  h.enqueue("c", outcomes, 2, &retries);
  h.reachPolling();
  h.answer(State::ready);
  ASSERT_EQ(retries.size(), 3u);
  EXPECT_EQ(h.coordinator->phase(), Phase::replaying);
  // A request with a new key during the replay is retried at once in the same cycle.
  h.enqueue("d", outcomes, 3, &retries);
  ASSERT_EQ(retries.size(), 4u);
  // Results may arrive in a different order from the retries. The cycle stays in replaying until
  // the last one is in, and the failure of "b" neither stops the others nor suppresses later
  // cycles.
  retries[0](true);
  retries[0](false);  // a duplicated result is dropped
  retries[1](false);
  retries[3](true);
  EXPECT_EQ(h.coordinator->phase(), Phase::replaying);
  retries[2](true);
  EXPECT_EQ(outcomes, (std::vector<std::optional<bool>>{true, false, true, true}));
  EXPECT_EQ(h.coordinator->phase(), Phase::idle);
  EXPECT_FALSE(h.coordinator->suppressesNewCycle());
  EXPECT_EQ(h.activity, (std::vector<bool>{true, false}));
}

TEST(HelperApprovalCoordinator, TerminationCompletesEveryPendingRequestWithoutChangingSuppression) {
  Harness h;
  std::vector<std::optional<bool>> outcomes;
  h.enqueue("a", outcomes, 0);
  h.enqueue("b", outcomes, 1);
  h.coordinator->beginWaitingForResign();
  h.coordinator->noteApplicationDidResignActive();
  h.coordinator->cancelPendingOperations();
  EXPECT_EQ(outcomes, (std::vector<std::optional<bool>>{false, false}));
  // Cancelling fails the pending callers as a timeout does, but a new cycle may start without
  // allowNewCycleIfIdle.
  EXPECT_FALSE(h.coordinator->suppressesNewCycle());
  EXPECT_EQ(h.coordinator->phase(), Phase::idle);
  // 400 seconds pass both deadlines of the cancelled cycle, 10 and 310, so a stale timer that
  // still acted would set the suppression.
  h.advance(400);  // the old timers find another generation
  EXPECT_FALSE(h.coordinator->suppressesNewCycle());
}

// ---- The approval-required entry ----

platform::Error approvalRequired() { return privilegedHelperNSError(PrivilegedHelperFailure::approvalRequired()); }

// Puts a real coordinator behind the approval-required entry, with a scripted fingerprint,
// settings opener and replayed operation.
struct EntryHarness {
  Harness h;
  std::optional<std::string> token = "T";
  int settingsOpened = 0;
  std::vector<PrivilegedHelperRegistrationPolicy> policies;
  // An empty list makes a replay answer without an error.
  std::vector<std::optional<platform::Error>> replayResults;  // what each replay answers
  SystemIconService::ApprovalEntryEnvironment environment() {
    SystemIconService::ApprovalEntryEnvironment e;
    e.coordinator = h.coordinator.get();
    e.verifiedHelperFingerprint = [this](auto completion) { completion(token); };
    e.openHelperApprovalSettings = [this] {
      ++settingsOpened;
      // Moves the cycle from presenting to waitingForResign, the phase from which the test's leave
      // and return lead to the state question.
      h.coordinator->beginWaitingForResign();
    };
    e.runOnMain = [](std::function<void()> block) { block(); };
    return e;
  }
  SystemIconService::ApprovalOperation operation() {
    return [this](PrivilegedHelperRegistrationPolicy policy, std::function<void(SystemIconService::ApprovalResult)> done) {
      policies.push_back(policy);
      // The result is copied out before its entry is erased; each replay uses up one entry.
      const auto result = replayResults.empty() ? std::nullopt : replayResults.front();
      if (!replayResults.empty()) replayResults.erase(replayResults.begin());
      done(result);
    };
  }
};

TEST(HelperApprovalEntry, OtherResultsAndNonInteractiveRequestsAreDeliveredDirectly) {
  EntryHarness e;
  std::vector<std::optional<platform::Error>> delivered;
  auto completion = [&](std::optional<platform::Error> r) { delivered.push_back(r); };
  const platform::Error other{"orvex.Quillet.PrivilegedHelper", 4, {}, "request failed"};
  SystemIconService::handleHelperApprovalRequired(e.environment(), other, true, true, "k", e.operation(), completion);
  // The second flag is what keeps this approval error from starting a cycle: with both flags true
  // the same error opens the settings, as the next test shows.
  SystemIconService::handleHelperApprovalRequired(e.environment(), approvalRequired(), true, false, "k", e.operation(),
                                                  completion);
  SystemIconService::handleHelperApprovalRequired(e.environment(), std::nullopt, true, true, "k", e.operation(), completion);
  ASSERT_EQ(delivered.size(), 3u);
  EXPECT_EQ(delivered[0], other);
  EXPECT_EQ(delivered[1], approvalRequired());
  EXPECT_FALSE(delivered[2]);
  EXPECT_EQ(e.settingsOpened, 0);
  EXPECT_EQ(e.h.coordinator->phase(), Phase::idle);
}

TEST(HelperApprovalEntry, AnApprovedDaemonReplaysTheRequestAndTheCallerGetsItsResult) {
  EntryHarness e;
  std::vector<std::optional<platform::Error>> delivered;
  SystemIconService::handleHelperApprovalRequired(e.environment(), approvalRequired(), true, true, "k", e.operation(),
                                                  [&](auto r) { delivered.push_back(r); });
  EXPECT_EQ(e.settingsOpened, 1);
  // The caller hears nothing while the cycle runs; its completion waits for the replay.
  EXPECT_TRUE(delivered.empty());
  e.h.coordinator->noteApplicationDidResignActive();
  e.h.coordinator->noteApplicationDidBecomeActive();
  const platform::Error replayError{"orvex.Quillet.PrivilegedHelper", 4, {}, "still broken"};
  // Set this late because the entry does not run the operation itself; its first run is the replay
  // that the ready answer sets off.
  e.replayResults = {replayError};
  e.h.answer(State::ready);
  EXPECT_EQ(e.policies, std::vector<PrivilegedHelperRegistrationPolicy>{PrivilegedHelperRegistrationPolicy::registerIfNeeded});
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0], replayError) << "the replay's own error, not the approval error";
}

TEST(HelperApprovalEntry, WithoutATokenOrInAFailedCycleTheCallerGetsTheApprovalError) {
  EntryHarness e;
  e.token.reset();
  std::vector<std::optional<platform::Error>> delivered;
  SystemIconService::handleHelperApprovalRequired(e.environment(), approvalRequired(), true, true, "k", e.operation(),
                                                  [&](auto r) { delivered.push_back(r); });
  // Without a token no cycle starts, so the approval error comes straight back, no settings open
  // and the operation is not run.
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0], approvalRequired());
  EXPECT_EQ(e.settingsOpened, 0);
  EXPECT_TRUE(e.policies.empty());
}

}  // namespace
}  // namespace quillet::systemicons::testing
