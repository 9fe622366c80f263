// The restore of one application's icon against a scripted daemon: refusals before the lease, the registry
// marked pending restore before the daemon is asked, the two generation checks, the finishing step (record
// removed before the marker, refresh target, the one case that names the application in the report) and the
// approval hand-off with its single replay.
#include <gtest/gtest.h>

#include <thread>

#include "systemicons/RestoreTestSupport.h"

namespace quillet::systemicons {
namespace {

using namespace testing;
using State = SystemIconOverrideRecord::State;

// Compared as exact text both for a change found before the daemon is asked and for one found
// after it answered, so a new wording in the service has to be made here too.
const std::string kChangedMessage =
    "The target application changed while its icon cache entries were being prepared. Quillet preserved the request "
    "for a safe retry.";

// A RestoreResult holds the error of a failed restore and is empty on success, which becomes the
// text "success". Comparing texts makes a mismatch readable, but domain and code are not compared;
// tests that need those compare the result itself.
std::string messageOf(const RestoreResult& result) { return result ? result->description : std::string("success"); }

// GoogleTest builds a new fixture, and with it a new world, for each TEST_F. Rounds of a loop
// inside one test share the world, so such loops reset the counters and lists they check.
class ApplicationIconRestoreTest : public ::testing::Test {
 protected:
  RestoreWorld world;
};

// The daemon's inspection and its restore of cache entries at another generation, as a restore whose backup
// belongs to an earlier generation of the application asks for them: the inspection (an error when unset) and
// the answer to the restore are the test's; every request is recorded.
class EarlierGenerationHelper final : public SystemIconApplyHelperClient {
 public:
  // The world is held by reference for its daemon queue, so it has to outlive this client and the
  // blocks the client queues.
  explicit EarlierGenerationHelper(RestoreWorld& world) : world_(world) {}
  std::string helperApplicationPath(const std::string& applicationURL) override { return applicationURL; }
  // The completion is still called, with an error, after the failure is recorded: a restore that
  // came here by mistake then ends instead of leaving the test waiting for its deadline.
  void performApplicationFinderLayerMutation(QuilletApplicationFinderLayerMutationKind, const std::string&,
                                             const std::string&, const std::string&, PrivilegedHelperRegistrationPolicy,
                                             std::function<void(std::optional<platform::Error>)> completion) override {
    ADD_FAILURE() << "a restore changed the Finder layer through the apply's client";
    completion(errorOf("test", 1));
  }
  bool enqueueInstall(PrivilegedHelperInstallGroupCommit::Request) override {
    ADD_FAILURE() << "a restore installed";
    return false;
  }
  void flushInstallGroupCommit() override {}
  // The policy becomes part of the recorded text only when it is requireEnabled, so comparing the
  // calls also checks the policy: "inspect <bundle> requireEnabled" and "inspect <bundle>" differ.
  void inspectTransaction(const std::string& bundle, PrivilegedHelperRegistrationPolicy policy,
                          std::function<void(std::optional<contract::QuilletIconCacheTransactionInspection>,
                                             std::optional<platform::Error>)>
                              completion) override {
    calls.push_back("inspect " + bundle + (policy == PrivilegedHelperRegistrationPolicy::requireEnabled ? " requireEnabled" : ""));
    // Copied before the block is queued, so that the block depends neither on this object's
    // lifetime nor on a later change of the member.
    const auto answer = inspection;
    // The answer comes from the daemon queue and not from inside the call, so the restore has to
    // cope with a completion that arrives later on another queue.
    world_.daemonQueue.async([answer, completion] {
      if (answer) {
        completion(answer, std::nullopt);
      } else {
        completion(std::nullopt, errorOf("test", 2, "No inspection."));
      }
    });
  }
  // Bundle and generation are recorded; the policy is left unnamed and so is not checked by the
  // tests that compare the calls.
  void restoreCacheEntries(const std::string& bundle, const std::string& generation,
                           PrivilegedHelperRegistrationPolicy, std::function<void(std::optional<platform::Error>)> completion) override {
    calls.push_back("restoreEntries " + bundle + " " + generation);
    const auto answer = restoreAnswer;
    world_.daemonQueue.async([answer, completion] { completion(answer); });
  }
  void verifiedHelperFingerprint(std::function<void(std::optional<std::string>)> completion) override {
    completion(std::nullopt);
  }

  // Both answers are set before the restore starts. An empty inspection is answered as an error,
  // while an empty restoreAnswer means that the entries were restored.
  std::optional<contract::QuilletIconCacheTransactionInspection> inspection;
  std::optional<platform::Error> restoreAnswer;
  // Requests in the order they came. Tests compare the whole list, so an extra, missing or swapped
  // request fails.
  std::vector<std::string> calls;

 private:
  RestoreWorld& world_;
};

TEST_F(ApplicationIconRestoreTest, RestoredApplicationLosesRecordPendingOverrideAndMarkerAndIsRefreshed) {
  // The committed icon gives the record and the staged one a pending override, so the restore has
  // both to clear, along with the marker written below.
  world.commitIcon(0x112233);
  world.stageIcon(0x445566);  // a later apply that never finished: folded into the record before the daemon call
  world.writeMarker("Version 13.0 (Build 22A380)", 1);

  const auto outcome = world.restoreEditor(true);

  EXPECT_EQ(messageOf(outcome.result), "success");
  ASSERT_EQ(world.restores.size(), 1u);
  EXPECT_EQ(world.restores[0].bundleIdentifier, kEditorBundle);
  EXPECT_EQ(world.restores[0].targetGenerationIdentifier, world.generation());
  EXPECT_EQ(world.restores[0].applicationURL, world.editor.string());
  EXPECT_EQ(world.restores[0].policy, PrivilegedHelperRegistrationPolicy::registerIfNeeded);
  // These two values describe the registry at the moment the daemon was asked. The final snapshot
  // could not show that order, because by then the record is gone.
  EXPECT_EQ(world.recordStateAtDaemon, State::pendingRestore);
  EXPECT_FALSE(world.pendingAtDaemon);

  const auto snapshot = world.store->loadSnapshot().first;
  EXPECT_TRUE(snapshot.records.empty());
  EXPECT_TRUE(snapshot.pendingOverrides.empty());
  EXPECT_FALSE(world.markerExists());
  // Looks at the files themselves: a registry without records could still leave icon images behind
  // in its folder.
  for (const auto& entry : fs::directory_iterator(world.directory())) {
    EXPECT_NE(entry.path().extension(), ".png") << "an asset outlived its record: " << entry.path();
  }
  ASSERT_EQ(world.refreshes.size(), 1u);
  EXPECT_EQ(world.refreshes[0], (std::vector<SystemIconRefreshTarget>{{kEditorBundle, world.editor.string()}}));
  EXPECT_EQ(outcome.reportedURL, std::nullopt) << "a success names no application in the report";
  EXPECT_FALSE(world.leaseHeld(kEditorBundle));
  // Exactly one end: a missing release would block the next restore, and a second one could hide a
  // wrong path through the code.
  EXPECT_EQ(world.leaseEnds, 1);
}

// The argument false stands for a restore nobody asked for by hand. It asks for requireEnabled
// where the explicit one asks for registerIfNeeded.
TEST_F(ApplicationIconRestoreTest, AutomaticRestoreUsesRequireEnabledAndAnApplicationWithoutRecordsStillAsksTheDaemon) {
  const auto outcome = world.restoreEditor(false);
  EXPECT_EQ(messageOf(outcome.result), "success");
  ASSERT_EQ(world.restores.size(), 1u);
  EXPECT_EQ(world.restores[0].policy, PrivilegedHelperRegistrationPolicy::requireEnabled);
  // There was no record to mark as pending restore, and asking the daemon must not create one.
  EXPECT_EQ(world.recordStateAtDaemon, std::nullopt);
  EXPECT_TRUE(world.store->loadSnapshot().first.records.empty());
}

TEST_F(ApplicationIconRestoreTest, RefusalsBeforeTheDaemonLeaveEverythingAsItWas) {
  // Committed once for all rows: each refusal has to leave this record active, which the last
  // check of the loop confirms before the next row uses it.
  world.commitIcon();
  struct Case {
    const char* name;
    bool allows;
    std::string bundle;
    std::string url;
    std::function<void()> arrange;
    std::string message;
    // Shows how far the restore got. 0 means it was refused before it asked for the lease, 1 that
    // the refusal came after asking, as for the path that is no installed application.
    int leaseRequests;
  };
  // Only a path is formed here; the test puts no application there.
  const std::string elsewhere = (world.base() / "Elsewhere.app").string();
  const std::vector<Case> cases = {
      {"automatic during approval", false, kEditorBundle, world.editor.string(), [&] { world.approvalActive = true; },
       "A system icon approval is already in progress.", 0},
      {"empty bundle identifier", true, "", world.editor.string(), [] {}, "The target application has no bundle identifier.", 0},
      {"not an installed application", true, kEditorBundle, elsewhere, [] {}, kNotInstalledApplicationMessage, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset before arrange runs, because the first row turns approval on and the later rows have
    // to be refused for their own reasons.
    world.approvalActive = false;
    world.leaseRequests = 0;
    c.arrange();
    const auto outcome = world.restore(c.allows, c.bundle, c.url);
    EXPECT_EQ(messageOf(outcome.result), c.message);
    EXPECT_EQ(outcome.reportedURL, std::nullopt);
    EXPECT_EQ(world.leaseRequests, c.leaseRequests);
    EXPECT_FALSE(world.leaseHeld(c.bundle));
    EXPECT_TRUE(world.restores.empty());
    EXPECT_TRUE(world.refreshes.empty());
    EXPECT_EQ(world.recordState(kEditorBundle), State::active);
  }
  // The same state that refused the automatic restore in the first row. Run last, because this
  // restore succeeds and would take away the record the rows rely on.
  world.approvalActive = true;
  EXPECT_EQ(messageOf(world.restoreEditor(true).result), "success") << "an explicit restore goes on during approval";
}

TEST_F(ApplicationIconRestoreTest, IdentifierRejectedByTheRegistryIsRefusedAfterTheLeaseAndReleasesIt) {
  // A fixed generation for whatever it is asked about, so that computing one cannot refuse the
  // identifier first and the message checked below is the registry's.
  world.generationOf = [](const std::string&, const std::string&) {
    return std::string(64, 'a');
  };
  // Not empty, so it passes the check for a missing identifier; the leading dot is what makes it
  // invalid.
  const std::string bad = ".com.example.Editor";
  const auto outcome = world.restore(true, bad, world.editor.string());
  EXPECT_EQ(messageOf(outcome.result), "The system icon override has an invalid bundle identifier.");
  EXPECT_FALSE(world.leaseHeld(bad));
  EXPECT_EQ(world.leaseEnds, 1);
  EXPECT_TRUE(world.restores.empty());
}

TEST_F(ApplicationIconRestoreTest, SecondRestoreWhileTheFirstHoldsTheLeaseFailsAtOnceAndLeavesTheFirstAlone) {
  world.commitIcon();
  // The test holds this mutex while the scripted daemon waits for it, which keeps the first
  // restore inside its daemon call until hold.unlock().
  std::mutex gate;
  std::unique_lock hold(gate);
  std::atomic<bool> inDaemon{false};
  world.restoreAnswer = [&](const DaemonCall&) {
    inDaemon = true;
    world.main.post([] {});  // wakes the main thread's wait
    // Blocks the daemon's answer, not the main thread. The flag is set and the main thread woken
    // before this, or the test would wait for a signal that could not come.
    std::lock_guard wait(gate);
    return RestoreResult();
  };
  // Shared with the completion, so the place the result is written to lives as long as the
  // completion does.
  auto first = std::make_shared<std::optional<RestoreResult>>();
  auto completion = std::make_shared<SystemIconBoolCompletion>([first](RestoreResult r) { *first = r; }, false, "first");
  world.serviceQueue.async([&, completion] {
    SystemIconService::restoreApplicationIcon(world.environment, true, completion, kEditorBundle, world.editor.string(),
                                              true, SystemIconRefreshDisposition::immediate());
  });
  // The second restore is queued only after the first has reached the daemon, so which of them
  // holds the lease does not depend on timing.
  ASSERT_TRUE(world.main.runUntil([&] { return inDaemon.load(); }, 20s));
  // This process holds the bundle operation; the second restore is refused without waiting for the first.
  auto second = std::make_shared<std::optional<RestoreResult>>();
  auto secondCompletion =
      std::make_shared<SystemIconBoolCompletion>([second](RestoreResult r) { *second = r; }, false, "second");
  world.serviceQueue.async([&, secondCompletion] {
    SystemIconService::restoreApplicationIcon(world.environment, true, secondCompletion, kEditorBundle,
                                              world.editor.string(), true, SystemIconRefreshDisposition::immediate());
  });
  // The gate is still closed here. A second restore that waited for the first would run into the
  // deadline instead of reporting its refusal.
  ASSERT_TRUE(world.main.runUntil([second] { return second->has_value(); }, 20s));
  EXPECT_EQ(messageOf(**second), "An icon update for this application is already in progress.");
  // The refused restore must not release a lease it did not get: the first one still holds it and
  // has not reported yet.
  EXPECT_TRUE(world.leaseHeld(kEditorBundle));
  EXPECT_FALSE(first->has_value());
  hold.unlock();
  ASSERT_TRUE(world.main.runUntil([first] { return first->has_value(); }, 20s));
  world.settle();
  EXPECT_EQ(messageOf(**first), "success");
  EXPECT_EQ(world.restores.size(), 1u);
  EXPECT_FALSE(world.leaseHeld(kEditorBundle));
}

TEST_F(ApplicationIconRestoreTest, LockHeldByAnotherProcessRefusesTheRestore) {
  // The lease stays in a variable so that the lock is held until the test ends. It is taken in the
  // world's own folder, since a lock elsewhere would not meet the restore's.
  auto other = SystemIconOperationLease::acquire(kEditorBundle, world.directory());
  ASSERT_TRUE(other);  // an open file description of its own, as another process would hold
  const auto outcome = world.restoreEditor(true);
  EXPECT_EQ(messageOf(outcome.result), "An icon update for this application is already in progress.");
  EXPECT_TRUE(world.restores.empty());
}

TEST_F(ApplicationIconRestoreTest, ApplicationReplacedBetweenTheTwoChecksNeverReachesTheDaemonAndStaysPendingRestore) {
  world.commitIcon();
  int calls = 0;
  // Kept before the function is replaced; the replacement calls this copy, as calling
  // world.generationOf would call itself.
  const auto real = world.generationOf;
  // The change lands right after the first computation, before the record is marked and checked again.
  world.generationOf = [&, real](const std::string& url, const std::string& bundle) {
    // The order matters: the first call computes the old generation, then installs version 2 and
    // returns the old value. The second call computes the generation of version 2, the two differ,
    // and the restore stops before the daemon.
    std::string generation = real(url, bundle);
    if (++calls == 1) world.updateEditor("2");
    return generation;
  };
  const auto outcome = world.restoreEditor(true);
  EXPECT_EQ(messageOf(outcome.result), kChangedMessage);
  EXPECT_TRUE(world.restores.empty());
  // The record was marked before the second check and stays marked, so a later restore can take up
  // the request again.
  EXPECT_EQ(world.recordState(kEditorBundle), State::pendingRestore);
  EXPECT_TRUE(world.refreshes.empty());
  EXPECT_EQ(outcome.reportedURL, std::nullopt);
  EXPECT_FALSE(world.leaseHeld(kEditorBundle));
}

TEST_F(ApplicationIconRestoreTest, ApplicationChangedWhileTheDaemonRestoredKeepsTheRecordAndStillRefreshes) {
  world.commitIcon();
  // The update happens inside the daemon's answer, after both earlier checks have passed, so only
  // a check after the answer can notice it.
  world.restoreAnswer = [&](const DaemonCall&) {
    world.updateEditor("3");
    return RestoreResult();
  };
  const auto immediate = world.restoreEditor(true);
  EXPECT_EQ(messageOf(immediate.result), kChangedMessage);
  EXPECT_EQ(world.recordState(kEditorBundle), State::pendingRestore);
  ASSERT_EQ(world.refreshes.size(), 1u);
  EXPECT_EQ(immediate.reportedURL, world.editor.string()) << "the one case that names the application";

  // Batched: the target goes into the batch and the report names nothing.
  std::vector<std::vector<SystemIconRefreshTarget>> batched;
  // The batch's action only notes the targets it is given and finishes at once, so the test sees
  // what would have been refreshed without a real refresh.
  auto batch = SystemIconRefreshBatch::make(
      [&](std::vector<SystemIconRefreshTarget> targets, std::shared_ptr<SystemIconRefreshCompletion> completion) {
        batched.push_back(targets);
        completion->finish();
      });
  // Another version is needed because the first half left the application at 3; installing 3 again
  // might not count as a change.
  world.restoreAnswer = [&](const DaemonCall&) {
    world.updateEditor("4");
    return RestoreResult();
  };
  const auto inBatch = world.restore(true, kEditorBundle, world.editor.string(), true,
                                     SystemIconRefreshDisposition{SystemIconRefreshDisposition::Kind::batched, batch});
  EXPECT_EQ(messageOf(inBatch.result), kChangedMessage);
  EXPECT_EQ(inBatch.reportedURL, std::nullopt);
  // The one refresh counted here is that of the immediate restore above.
  EXPECT_EQ(world.refreshes.size(), 1u) << "a batched restore does not refresh on its own";
  // Closing the batch hands over the collected targets, so what it gathered is checked after this
  // call.
  batch->closeWithCompletion([] {});
  ASSERT_EQ(batched.size(), 1u);
  EXPECT_EQ(batched[0], (std::vector<SystemIconRefreshTarget>{{kEditorBundle, world.editor.string()}}));
}

TEST_F(ApplicationIconRestoreTest, ImmediateOutcomeWaitsForTheDesktopRefresh) {
  world.commitIcon();
  world.holdRefreshes = true;
  auto box = std::make_shared<std::optional<RestoreResult>>();
  auto completion = std::make_shared<SystemIconBoolCompletion>([box](RestoreResult r) { *box = r; }, false, "Restore");
  world.serviceQueue.async([&, completion] {
    SystemIconService::restoreApplicationIcon(world.environment, true, completion, kEditorBundle, world.editor.string(),
                                              true, SystemIconRefreshDisposition::immediate());
  });
  // The refresh is held; the restore's own report would be the next thing the main thread receives.
  ASSERT_TRUE(world.main.runUntil(
      [&] {
        // An empty block run with sync lets the work queued on the service queue before it finish,
        // so the list is not read while that work is still due.
        world.serviceQueue.sync([] {});
        // The held refreshes are read under the world's mutex, as other queues may be adding to
        // them.
        std::lock_guard lock(world.mutex);
        return !world.heldRefreshes.empty();
      },
      20s));
  // Gives a report sent too early the chance to arrive; without this the next check could pass
  // merely because it looked too soon.
  world.settle();
  EXPECT_FALSE(box->has_value()) << "reported before the refresh ran";
  world.heldRefreshes[0]->finish();
  ASSERT_TRUE(world.main.runUntil([box] { return box->has_value(); }, 20s));
  EXPECT_EQ(messageOf(**box), "success");
}

TEST_F(ApplicationIconRestoreTest, DaemonFailuresOtherThanApprovalKeepTheRecordWithoutRefresh) {
  // Approval is recognised by domain and code together. The second failure has the helper's domain
  // with code 9 instead of 1, the third has code 1 in another domain, and neither may start an
  // approval cycle.
  const std::vector<platform::Error> failures = {
      errorOf(kIconCacheStoreErrorDomain, 99, "The icon cache is busy."),
      errorOf(kPrivilegedHelperErrorDomain, 9, "Restart required."),
      errorOf("orvex.Quillet.Other", 1, "Approval in another domain."),
  };
  // Committed once: the second and third rounds start from the pending restore the round before
  // left, so they also show that a failed restore can be asked for again.
  world.commitIcon();
  for (const auto& failure : failures) {
    SCOPED_TRACE(failure.description);
    world.refreshes.clear();
    world.restoreAnswer = [failure](const DaemonCall&) { return RestoreResult(failure); };
    const auto outcome = world.restoreEditor(true);
    EXPECT_EQ(outcome.result, RestoreResult(failure));
    EXPECT_TRUE(world.refreshes.empty());
    EXPECT_EQ(outcome.reportedURL, std::nullopt);
    EXPECT_EQ(world.recordState(kEditorBundle), State::pendingRestore);
    EXPECT_FALSE(world.leaseHeld(kEditorBundle));
  }
  // Checked after the loop, and the list is not cleared in between, so it covers the three
  // failures together.
  EXPECT_TRUE(world.submissions.empty());
}

TEST_F(ApplicationIconRestoreTest, ABackupOfAnEarlierGenerationIsRestoredThereAndTheRestoreAskedOnceMore) {
  using TransactionState = contract::QuilletIconCacheTransactionState;
  const platform::Error otherGeneration = errorOf(
      kIconCacheStoreErrorDomain, 90,
      "The original-icon backup belongs to a different application generation. Quillet preserved it instead of "
      "restoring stale bytes.");
  // A made-up generation that has to differ from the editor's current one; the rows choose between
  // the two.
  const std::string earlier(64, 'e');
  // Computed once, which is enough because this test does not update the application.
  const std::string current = world.generationOf(world.editor.string(), kEditorBundle);
  auto inspectionAt = [](TransactionState state, std::optional<std::string> generation) {
    contract::QuilletIconCacheTransactionInspection inspection;
    inspection.state = state;
    inspection.entryUUIDs = {"0A0B0C0D-0000-0000-0000-000000000001"};
    inspection.targetGenerationIdentifier = std::move(generation);
    return inspection;
  };
  struct Case {
    const char* what;
    std::optional<contract::QuilletIconCacheTransactionInspection> inspection;
    std::optional<platform::Error> entriesAnswer;
    // The daemon's answers to the restores with the application, in turn (success past the end).
    std::vector<RestoreResult> restoreAnswers;
    // The exact requests to the helper, in order. An empty list means the daemon's error did not
    // even lead to an inspection.
    std::vector<std::string> helperCalls;
    std::size_t restores;
    RestoreResult result;
  };
  const std::string entriesAtEarlier = "restoreEntries " + kEditorBundle + " " + earlier;
  // The inspection is expected with requireEnabled although the restore is an explicit one, so
  // looking at the backup does not ask for a registration.
  const std::string inspect = "inspect " + kEditorBundle + " requireEnabled";
  // In the first row, restore 1 is refused, the inspection names the earlier generation, the
  // entries are restored there and restore 2, past the end of the answers, succeeds: two restores,
  // no error. In the third row restore 2 is refused again, and that refusal is the result with no
  // third attempt.
  const std::vector<Case> cases = {
      {"a manifested transaction of an earlier generation", inspectionAt(TransactionState::manifested, earlier),
       std::nullopt, {otherGeneration}, {inspect, entriesAtEarlier}, 2, std::nullopt},
      {"one made before the safety policy", inspectionAt(TransactionState::manifestedPreSafetyPolicy, earlier),
       std::nullopt, {otherGeneration}, {inspect, entriesAtEarlier}, 2, std::nullopt},
      {"the same refusal again after that restore", inspectionAt(TransactionState::manifested, earlier),
       std::nullopt, {otherGeneration, otherGeneration}, {inspect, entriesAtEarlier}, 2, otherGeneration},
      {"the restore at the earlier generation fails", inspectionAt(TransactionState::manifested, earlier),
       errorOf(kIconCacheStoreErrorDomain, 99, "The icon cache is busy."), {otherGeneration}, {inspect, entriesAtEarlier}, 1, errorOf(kIconCacheStoreErrorDomain, 99, "The icon cache is busy.")},
      {"a transaction at the current generation", inspectionAt(TransactionState::manifested, current),
       std::nullopt, {otherGeneration}, {inspect}, 1, otherGeneration},
      {"an obsolete transaction (another macOS build)", inspectionAt(TransactionState::obsoleteManifested, earlier),
       std::nullopt, {otherGeneration}, {inspect}, 1, otherGeneration},
      {"a transaction without a generation", inspectionAt(TransactionState::manifested, std::nullopt), std::nullopt,
       {otherGeneration}, {inspect}, 1, otherGeneration},
      {"no inspection", std::nullopt, std::nullopt, {otherGeneration}, {inspect}, 1, otherGeneration},
      {"another code of the icon-cache store", inspectionAt(TransactionState::manifested, earlier), std::nullopt,
       {errorOf(kIconCacheStoreErrorDomain, 85, "Incomplete.")}, {}, 1, errorOf(kIconCacheStoreErrorDomain, 85, "Incomplete.")},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.what);
    // Each round needs an active record: the round before either removed it (success) or left it
    // pending restore (failure).
    world.commitIcon();
    world.restores.clear();
    // A new helper for each row starts with an empty list of calls, so requests of the row before
    // cannot count.
    auto helper = std::make_shared<EarlierGenerationHelper>(world);
    helper->inspection = item.inspection;
    helper->restoreAnswer = item.entriesAnswer;
    world.environment.helper = helper;
    auto answers = std::make_shared<std::vector<RestoreResult>>(item.restoreAnswers);
    auto turn = std::make_shared<std::size_t>(0);
    world.restoreAnswer = [answers, turn](const DaemonCall&) {
      // With one scripted answer, turn 0 gives that answer and turn 1 an empty result, which is
      // success.
      const std::size_t at = (*turn)++;
      return at < answers->size() ? (*answers)[at] : RestoreResult();
    };
    const auto outcome = world.restoreEditor(true);
    EXPECT_EQ(messageOf(outcome.result), messageOf(item.result));
    EXPECT_EQ(helper->calls, item.helperCalls);
    ASSERT_EQ(world.restores.size(), item.restores);
    for (const auto& call : world.restores) {
      EXPECT_EQ(call.targetGenerationIdentifier, current) << "the restore is always of the application as it is";
      EXPECT_EQ(call.applicationURL, world.editor.string());
    }
    // The registry has to agree with the result: a failure keeps the request for a later try, a
    // success leaves no record.
    if (item.result) {
      EXPECT_EQ(world.recordState(kEditorBundle), State::pendingRestore);
    } else {
      EXPECT_EQ(world.recordState(kEditorBundle), std::nullopt);
    }
    EXPECT_FALSE(world.leaseHeld(kEditorBundle));
  }
}

TEST_F(ApplicationIconRestoreTest, ApprovalRequiredHandsOverOnceAndTheReplayDecidesTheOutcome) {
  world.commitIcon();
  // The helper's domain with code 1 is the error that starts the approval cycle; the other error
  // is an ordinary failure.
  const platform::Error approval = errorOf(kPrivilegedHelperErrorDomain, 1, "Approve the helper.");
  const platform::Error later = errorOf(kIconCacheStoreErrorDomain, 99, "busy");
  struct Case {
    const char* name;
    std::vector<RestoreResult> replies;  // the first attempt, then the replay
    // False when the approval ends without a grant: the retry is then not called, and the first
    // error has to be reported.
    bool replayRuns;
    RestoreResult expected;
  };
  const std::vector<Case> cases = {
      {"replay succeeds", {approval, std::nullopt}, true, std::nullopt},
      {"replay fails otherwise", {approval, later}, true, later},
      {"replay needs approval again: no second cycle", {approval, approval}, true, approval},
      {"approval never granted", {approval}, false, approval},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world.commitIcon();
    world.submissions.clear();
    world.restores.clear();
    world.settingsOpened = 0;
    auto replies = std::make_shared<std::vector<RestoreResult>>(c.replies);
    world.restoreAnswer = [replies](const DaemonCall&) {
      RestoreResult next = replies->front();
      // The last reply is kept and given again, so front() stays valid. With {approval, later} the
      // first attempt gets approval, and the replay and whatever might follow get later.
      if (replies->size() > 1) replies->erase(replies->begin());
      return next;
    };
    auto box = std::make_shared<std::optional<RestoreResult>>();
    // Counts the reports, since the stored result alone would not show that a second one overwrote
    // the first.
    auto calls = std::make_shared<int>(0);
    auto completion = std::make_shared<SystemIconBoolCompletion>(
        [box, calls](RestoreResult r) {
          *box = r;
          ++*calls;
        },
        true, "Restore Editor");
    world.serviceQueue.async([&, completion] {
      SystemIconService::restoreApplicationIcon(world.environment, true, completion, kEditorBundle,
                                                world.editor.string(), true, SystemIconRefreshDisposition::immediate());
    });
    // Waits for the submission and not for a result: the restore reports nothing until the
    // approval cycle ends.
    ASSERT_TRUE(world.main.runUntil([&] { return !world.submissions.empty(); }, 20s));
    EXPECT_FALSE(box->has_value());
    EXPECT_FALSE(world.leaseHeld(kEditorBundle)) << "the lease is released before the approval cycle";
    EXPECT_EQ(world.settingsOpened, 1);
    // A copy, so that a further submission, which would be an error caught below, cannot move it
    // while it is in use.
    const ApprovalSubmission submission = world.submissions[0];
    EXPECT_EQ(submission.key, "application:" + kEditorBundle);
    EXPECT_EQ(submission.token, *world.fingerprint);
    if (c.replayRuns) {
      auto answered = std::make_shared<std::optional<bool>>();
      // The test plays the part of the approval cycle: it runs the retry itself and later passes
      // the answer to the submission's completion.
      submission.retry([answered](bool success) { *answered = success; });
      ASSERT_TRUE(world.main.runUntil([answered] { return answered->has_value(); }, 20s));
      // The retry answers with a plain bool, true exactly when the row expects no error.
      EXPECT_EQ(**answered, !c.expected.has_value());
      ASSERT_EQ(world.restores.size(), 2u);
      EXPECT_EQ(world.restores[1].policy, PrivilegedHelperRegistrationPolicy::registerIfNeeded);
      submission.completion(**answered);
    } else {
      submission.completion(false);
    }
    world.settle();
    EXPECT_EQ(world.submissions.size(), 1u) << "only one approval cycle per restore";
    ASSERT_TRUE(box->has_value());
    // The completion above received only true or false, so the full error has to be remembered
    // from the replay. In the second row it is the busy error and not the approval error of the
    // first attempt.
    EXPECT_EQ(**box, c.expected);
    EXPECT_EQ(*calls, 1);
  }
}

TEST_F(ApplicationIconRestoreTest, ApprovalRequiredWithoutHandOverOrWithoutFingerprintEndsAsFailure) {
  const platform::Error approval = errorOf(kPrivilegedHelperErrorDomain, 1, "Approve the helper.");
  // The same answer to each attempt, so a restore that wrongly entered the cycle could not end in
  // success by chance.
  world.restoreAnswer = [approval](const DaemonCall&) { return RestoreResult(approval); };
  // The replay itself (handlesHelperApproval false) reports the error like any other.
  const auto replay = world.restore(true, kEditorBundle, world.editor.string(), false);
  EXPECT_EQ(replay.result, RestoreResult(approval));
  // An automatic restore never enters the approval cycle.
  const auto automatic = world.restore(false, kEditorBundle, world.editor.string(), true);
  EXPECT_EQ(automatic.result, RestoreResult(approval));
  EXPECT_TRUE(world.submissions.empty());
  // No verified fingerprint: the first error, without a cycle.
  world.fingerprint.reset();
  const auto noToken = world.restoreEditor(true);
  EXPECT_EQ(noToken.result, RestoreResult(approval));
  EXPECT_TRUE(world.submissions.empty());
  // Covers the three restores of this test, as the counter is not reset between them.
  EXPECT_EQ(world.settingsOpened, 0);
}

TEST_F(ApplicationIconRestoreTest, LegacyRefusalIsReplacedByTheAutomaticLegacyRestore) {
  // The colour is given so that the image rendered for the legacy restore can be traced back to
  // this committed icon.
  world.commitIcon(0x123456);
  // Code 91 of the icon-cache store, next to the 90 that means another generation, leads to a
  // different way out: a restore that is given the expected image.
  world.restoreAnswer = [](const DaemonCall&) { return RestoreResult(errorOf(kIconCacheStoreErrorDomain, 91, "legacy")); };
  const auto outcome = world.restoreEditor(false);
  EXPECT_EQ(messageOf(outcome.result), "success");
  ASSERT_EQ(world.expectedRestores.size(), 1u);
  EXPECT_EQ(world.expectedRestores[0].targetGenerationIdentifier, world.generation());
  // The replacing request keeps the policy of the automatic restore it stands in for.
  EXPECT_EQ(world.expectedRestores[0].policy, PrivilegedHelperRegistrationPolicy::requireEnabled);
  // The expected bytes come from a 32 by 32 image in the colour committed above, so a picture from
  // any other source would not match. at(0) throws if nothing was rendered, which fails the test.
  EXPECT_EQ(world.renderedImages.at(0), pngBytes(32, 32, 0x123456));
  // The legacy way ends like an ordinary success, with the record removed, although the first
  // request was refused.
  EXPECT_EQ(world.recordState(kEditorBundle), std::nullopt);
}

}  // namespace
}  // namespace quillet::systemicons
