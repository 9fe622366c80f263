// Settling an older pending override before an apply runs again, in a temporary world with a real override
// registry, marker store and application bundle and a scripted daemon: the identity check, the clean-up of a
// confirmed rollback without any daemon request, the Finder abort when the marker names the running build (or
// is unreadable) at an unchanged generation, the inspection otherwise, the refusals that keep the registry file
// byte-identical, and the apply dispatched again with the verified bytes and generation.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "systemicons/helperclient/ApplicationPathText.h"
#include "systemicons/ApplyHarness.h"
#include "systemicons/ApplyRoleFakes.h"
#include "systemicons/apply/ExplicitPendingReconciliation.h"

namespace quillet::systemicons::testing {
namespace {

using SystemIconService::ExplicitPendingPreparationResult;

// The fake system reports this string, so a marker recorded with it belongs to the running build,
// while the tests use "Version 14.0 (Build 23A344)" for a marker left by another one.
const std::string kRunningBuild = "Version 15.1 (Build 24B83)";

// Maps the full path of each regular file below the directory to its raw bytes, so comparing two
// snapshots catches changed content as well as added or removed files. Empty folders and
// timestamps are not compared: a file rewritten with the same bytes counts as unchanged.
std::map<std::string, std::string> filesOf(const fs::path& directory) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(directory)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files[entry.path().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

// A new apply, noted in the harness's events with the size of its image bytes and its expected generation.
class NotedApplyRestart final : public ApplyRestart {
 public:
  explicit NotedApplyRestart(ApplyHarness& harness) : harness_(harness) {}
  void applyApplicationIcon(SystemIconApplyRequest request) override {
    harness_.note("apply again " + std::to_string(request.imageData ? request.imageData->size() : 0) + " " +
                  request.expectedTargetGenerationIdentifier.value_or("-"));
  }

 private:
  ApplyHarness& harness_;
};

// A failure report, noted in the harness's events with its description; the completion is left alone.
class NotedFailureReporting final : public ApplicationOutcomeReporting {
 public:
  explicit NotedFailureReporting(ApplyHarness& harness) : harness_(harness) {}
  void reportOutcome(const std::optional<std::string>&, const std::optional<platform::Error>& result,
                     const std::shared_ptr<SystemIconBoolCompletion>&) override {
    // A success is noted too, so an unexpected one would break the exact event lists the tests
    // compare.
    harness_.note(result ? "failure " + result->description : std::string("success"));
  }

 private:
  ApplyHarness& harness_;
};

// Wires the code under test to the harness's own services, while the restart and the failure
// report only write notes. The two note-takers and the reconciliation thus share one event log,
// which lets a test check the order of steps and also that nothing else happened.
class ExplicitPendingReconciliationTest : public ::testing::Test, public ApplyHarness {
 public:
  ExplicitPendingReconciliationTest() {
    auto recovery = std::make_shared<PendingRecoveryServices>();
    recovery->apply = services;
    auto e = std::make_shared<ExplicitPendingReconciliationEnvironment>();
    e->recovery = recovery;
    e->system = &system;
    e->paths = &liveApplicationPaths();
    e->restart = &restart;
    e->outcomes = &failures;
    environment = e;
  }

  // Asked anew at each call instead of being stored, so a preparation or an expectation refers to
  // the bundle as it is at that moment.
  std::string generation() { return services->targetGenerationIdentifier(editor.string(), kBundle); }
  // Stages the older image for the current generation and returns a copy of the registry entry.
  // The copy holds the token the store gave it, and a test may alter it without touching the
  // registry.
  SystemIconOverridePending stageOlder() {
    store->stagePendingOverride(older, kBundle, editor.string(), generation());
    return *pending();
  }
  // Names the image by URL only and sets neither image bytes nor an expected generation. If a
  // repeated apply carries them, they came from the preparation.
  SystemIconApplyRequest applyRequest() {
    SystemIconApplyRequest r;
    r.bundleIdentifier = kBundle;
    r.allowsPrivilegedHelperRegistration = true;
    r.applicationURL = editor.string();
    r.imageURL = "/tmp/requested.png";
    return r;
  }
  // A preparation that agrees with the staged override and the present bundle in every value.
  // Tests that need a refusal start from it and spoil a single field.
  ExplicitPendingReconciliationPreparation preparation() {
    return ExplicitPendingReconciliationPreparation{ExplicitPendingReconciliationPurpose::sameGenerationNewIntent, older,
                                                    requested, generation(), resolvedStandardizedPath(editor)};
  }
  // Takes the captured entry separately from the registry, because the code under test has to
  // compare the two. The settle() rounds come before any expectation, so that a step handing on
  // further work is finished when events and files are looked at.
  void run(std::optional<ExplicitPendingPreparationResult> prep, const SystemIconOverridePending& captured,
           SystemIconApplyRequest request) {
    SystemIconService::continueExplicitPendingReconciliation(environment, std::move(prep), captured,
                                                            std::move(request));
    for (int i = 0; i < 3; ++i) settle();
  }

  // The two images differ in colour and therefore in bytes; the conflict cases rely on this to
  // tell the verified image from the older one.
  platform::Bytes older = pngBytes(16, 16, 0x102030);
  platform::Bytes requested = pngBytes(16, 16, 0x405060);
  FakeSystemVersion system{kRunningBuild};
  NotedApplyRestart restart{*this};
  NotedFailureReporting failures{*this};
  // Points at the three members above, so it is declared last: members are destroyed in reverse
  // order, and the environment is released while those objects still exist.
  ExplicitPendingReconciliationEnvironmentPtr environment;
};

TEST_F(ExplicitPendingReconciliationTest, AnotherTokenRefusesAndChangesNothing) {
  SystemIconOverridePending captured = stageOlder();
  // Only the copy gets another token. The registry still holds the real one, as if the pending
  // entry had been replaced after it was captured.
  captured.token.rawValue = "00000000-0000-4000-8000-000000000000";
  const auto before = filesOf(directory());
  run(std::nullopt, captured, applyRequest());
  // The whole list is compared, which also shows that no apply ran again, and that the operation
  // ends before its failure is reported.
  EXPECT_EQ(events(), (std::vector<std::string>{"end " + std::string(kBundle),
                                                "failure " + std::string(kPreviousPendingChangedMessage)}));
  EXPECT_EQ(filesOf(directory()), before);
  EXPECT_TRUE(helper.callNames().empty());
}

TEST_F(ExplicitPendingReconciliationTest, ConfirmedRollbackIsCleanedUpWithoutTheDaemonThenTheApplyRunsAgain) {
  const SystemIconOverridePending captured = stageOlder();
  ASSERT_TRUE(store->confirmPendingFinderRollback(kBundle, captured.token, std::nullopt));
  // Gives the clean-up a marker to remove; without it the check for a missing marker would pass
  // even if nothing were cleaned up.
  markers->recordInterruptedAttempt(kBundle, kRunningBuild);
  run(std::nullopt, captured, applyRequest());
  EXPECT_FALSE(pending());
  EXPECT_FALSE(markers->markedOperatingSystemVersion(kBundle));
  EXPECT_TRUE(helper.callNames().empty());
  // No preparation was passed, so the request goes out again as it came, with no bytes and no
  // generation.
  EXPECT_EQ(events(), (std::vector<std::string>{"end " + std::string(kBundle), "apply again 0 -"}));
}

TEST_F(ExplicitPendingReconciliationTest, MarkerOfTheRunningBuildOrUnreadableTakesTheFinderAbort) {
  for (const std::string& marked : {kRunningBuild, std::string(SystemIconReapplyMarkerStore::kUnreadableMarkerPlaceholder)}) {
    SCOPED_TRACE(marked);
    // Staged again in each pass, since a successful settlement removes the override and its
    // marker.
    const SystemIconOverridePending captured = stageOlder();
    // Two attempts on one build make an interrupted preparation.
    markers->recordInterruptedAttempt(kBundle, kRunningBuild);
    markers->recordInterruptedAttempt(kBundle, kRunningBuild);
    if (marked != kRunningBuild) {
      // A marker file that cannot be decoded.
      for (const auto& entry : fs::directory_iterator(base() / "markers")) {
        // The temporary stream is closed at the end of this statement, so the damaged bytes are in
        // the file before the store reads it.
        std::ofstream(entry.path(), std::ios::trunc) << "\x01not a marker";
      }
      // Makes sure the damage is seen as an unreadable marker; if the store reported no marker,
      // the pass would test another case.
      ASSERT_EQ(markers->markedOperatingSystemVersion(kBundle), std::string(SystemIconReapplyMarkerStore::kUnreadableMarkerPlaceholder));
    }
    run(preparation(), captured, applyRequest());
    // The full list is compared: one abort and no inspection before it.
    EXPECT_EQ(helper.callNames(), std::vector<std::string>{"abort"});
    EXPECT_FALSE(pending());
    EXPECT_FALSE(markers->markedOperatingSystemVersion(kBundle));
    // The original request had neither value, so the size and the generation can only come from
    // the preparation.
    EXPECT_EQ(count("apply again " + std::to_string(requested.size()) + " " + generation()), 1);
    helper.calls.clear();
    log.clear();
  }
}

TEST_F(ExplicitPendingReconciliationTest, MarkerOfAnotherBuildOrNoMarkerAsksForTheInspection) {
  for (const bool withMarker : {true, false}) {
    SCOPED_TRACE(withMarker ? "marker of another build" : "no marker");
    const SystemIconOverridePending captured = stageOlder();
    if (withMarker) {
      markers->recordInterruptedAttempt(kBundle, "Version 14.0 (Build 23A344)");
      markers->recordInterruptedAttempt(kBundle, "Version 14.0 (Build 23A344)");
    }
    run(preparation(), captured, applyRequest());
    const auto calls = helper.callNames();
    // Stops here on an empty list, because front() below needs at least one element.
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), "inspect");
    EXPECT_EQ(std::count(calls.begin(), calls.end(), std::string("abort")), 0);
    // The test fixes only the first request and the absence of an abort, not how the settlement
    // ends. The clean-up therefore accepts both a remaining and an already removed override.
    if (auto left = pending()) store->discardPendingOverride(kBundle, left->token);
    markers->removeMarker(kBundle);
    helper.calls.clear();
    log.clear();
  }
}

TEST_F(ExplicitPendingReconciliationTest, RefusalsKeepTheOlderOverrideAndTheRegistryByteIdentical) {
  struct Case {
    const char* name;
    // A function rather than a finished value, because the preparation has to be built after the
    // override of its own pass is staged.
    std::function<std::optional<ExplicitPendingPreparationResult>(ExplicitPendingReconciliationTest&)> prep;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"preparation failed",
       [](auto&) { return ExplicitPendingPreparationResult(SystemIconService::makeError("asset mismatch")); },
       "asset mismatch"},
      {"preparation made for another generation",
       [](auto& t) {
         // Starting from a matching preparation leaves the changed field as the sole reason for
         // the refusal.
         auto p = t.preparation();
         p.currentGenerationIdentifier = std::string(64, 'e');
         return ExplicitPendingPreparationResult(p);
       },
       kApplicationChangedAfterPreparationMessage},
      {"preparation made for another path",
       [](auto& t) {
         auto p = t.preparation();
         p.applicationPath = "/Applications/Other.app";
         return ExplicitPendingPreparationResult(p);
       },
       kApplicationChangedAfterPreparationMessage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SystemIconOverridePending captured = stageOlder();
    markers->recordInterruptedAttempt(kBundle, kRunningBuild);
    // Taken after staging and marking, and from base(), which holds the markers folder too, so a
    // lost or rewritten marker would show up.
    const auto before = filesOf(base());
    run(c.prep(*this), captured, applyRequest());
    EXPECT_EQ(events(), (std::vector<std::string>{"end " + std::string(kBundle), "failure " + c.message}));
    EXPECT_EQ(filesOf(base()), before);
    EXPECT_TRUE(helper.callNames().empty());
    // Discarding by the captured token also proves that the entry still stands under that token
    // after the refusal.
    ASSERT_TRUE(store->discardPendingOverride(kBundle, captured.token));
    markers->removeMarker(kBundle);
    log.clear();
  }
}

TEST_F(ExplicitPendingReconciliationTest, AHandOverCarryingTheEntrysRefusalEndsTheOperationAndReportsItOnce) {
  // Either road: the entry's refusal is reported as it is, before any preparation or daemon request.
  for (const auto road : {SystemIconPendingReconciliationHandOver::Road::reconcile,
                          SystemIconPendingReconciliationHandOver::Road::prepareExplicitReconciliation}) {
    const SystemIconOverridePending captured = stageOlder();
    markers->recordInterruptedAttempt(kBundle, kRunningBuild);
    const auto before = filesOf(base());
    SystemIconPendingReconciliationHandOver handOver;
    handOver.road = road;
    handOver.capturedPendingOverride = captured;
    handOver.request = applyRequest();
    // The refusal travels inside the hand-over, next to a captured entry and request that are
    // otherwise usable, so the failure alone has to stop the operation.
    handOver.failure = SystemIconService::makeError(kPreviousPendingUnverifiedMessage);
    SystemIconService::reconcilePendingOverride(environment, std::move(handOver));
    // This test enters through reconcilePendingOverride instead of run(), so it has to settle the
    // queued work itself.
    for (int i = 0; i < 3; ++i) settle();
    EXPECT_EQ(events(), (std::vector<std::string>{"end " + std::string(kBundle),
                                                  "failure " + std::string(kPreviousPendingUnverifiedMessage)}));
    EXPECT_EQ(filesOf(base()), before) << "the older override and its marker stay";
    EXPECT_TRUE(helper.callNames().empty());
    ASSERT_TRUE(store->discardPendingOverride(kBundle, captured.token));
    markers->removeMarker(kBundle);
    log.clear();
  }
}

TEST_F(ExplicitPendingReconciliationTest, OlderOverrideOfAnotherGenerationWithoutPreparationIsKept) {
  const SystemIconOverridePending captured = stageOlder();
  // Replaced after staging, so the entry names the earlier generation. The snapshot below is taken
  // after the replacement, which therefore does not count as a change.
  replaceApplication();
  const auto before = filesOf(directory());
  run(std::nullopt, captured, applyRequest());
  EXPECT_EQ(events(), (std::vector<std::string>{"end " + std::string(kBundle),
                                                "failure " + std::string(kNoVerifiedReconciliationProofMessage)}));
  EXPECT_EQ(filesOf(directory()), before);
}

TEST_F(ExplicitPendingReconciliationTest, RequestContradictingTheVerifiedValuesStopsAfterTheSettlement) {
  struct Case {
    const char* name;
    // Left empty for the plain request, hence the check before the call: calling an empty
    // std::function throws.
    std::function<void(SystemIconApplyRequest&, ExplicitPendingReconciliationTest&)> change;
    bool conflicts;
  };
  const std::vector<Case> cases = {
      {"request names only the image", {}, false},
      {"request carries the verified bytes", [](auto& r, auto& t) { r.imageData = t.requested; }, false},
      {"request bytes differ", [](auto& r, auto& t) { r.imageData = t.older; }, true},
      {"request generation differs",
       [](auto& r, auto&) { r.expectedTargetGenerationIdentifier = std::string(64, 'f'); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SystemIconOverridePending captured = stageOlder();
    // A confirmed rollback can be settled without the daemon, so each case gets as far as the
    // comparison of the request with the verified values.
    ASSERT_TRUE(store->confirmPendingFinderRollback(kBundle, captured.token, std::nullopt));
    SystemIconApplyRequest request = applyRequest();
    if (c.change) c.change(request, *this);
    run(preparation(), captured, request);
    // Holds for the conflicting cases as well: the conflict stops the new apply but does not bring
    // the older override back.
    EXPECT_FALSE(pending()) << "the older override was settled first";
    if (c.conflicts) {
      EXPECT_EQ(events(), (std::vector<std::string>{"end " + std::string(kBundle),
                                                    "failure " + std::string(kVerifiedRequestConflictMessage)}));
    } else {
      // For a request with the image only and for one with matching bytes the result is the same,
      // since the verified values are filled in or already agree.
      EXPECT_EQ(events(), (std::vector<std::string>{"end " + std::string(kBundle),
                                                    "apply again " + std::to_string(requested.size()) + " " +
                                                        generation()}));
    }
    log.clear();
  }
}

}  // namespace
}  // namespace quillet::systemicons::testing
