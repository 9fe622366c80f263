// The install steps of an application icon apply against a scripted helper client: every reply the daemon can
// give at each step (success, busy lock, missing entries, prior-generation conflict, approval with and without
// recovery, failed abort, repeated and late replies), and what the apply then did to the pending override, the
// saved record, the ledger, the Finder layer requests and the completion.
#include <gtest/gtest.h>

#include <thread>

#include "platform/Logger.h"
#include "systemicons/ApplyHarness.h"

namespace quillet::systemicons::testing {
namespace {

// Setting the custom icon flag on a bundle needs extended attributes, so tests that flag one skip
// themselves when this says the file system under the harness's base folder has none.
bool hasFinderInfoSupport(const ApplyHarness& h) { return platform::xattr::isSupported(h.base().string()); }

// ---- The entries road (no Finder custom icon) ----

struct EntriesRoadCase {
  // Becomes the suffix of the test's name through the generator at the end of the suite, so it
  // must be unique among the rows and made of letters and digits.
  const char* name;
  bool approvalRecovery;
  // One element per install request, in the order the requests are sent: the second element
  // answers the retry.
  std::vector<HelperReply> installReplies;
  // What the check before a retry answers. Empty lets the retry go ahead; an error ends the apply
  // without sending a second install.
  std::optional<platform::Error> retryValidation;
  // Expected.
  bool succeeds;
  // Other events may lie between these. Only presence and relative order are checked, so a row
  // lists just the steps that tell its path from the others.
  std::vector<std::string> steps;  // events in order (prefixes), among the recorded ones
  bool pendingKept;                // the staged pending override is still there at the end
  bool committed;                  // the saved record is active
  // Counts each install request sent, retries included: a busy lock followed by success gives 2.
  int installs;
  int refreshes;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in failure messages
// instead of a dump of the struct's bytes.
void PrintTo(const EntriesRoadCase& c, std::ostream* os) { *os << c.name; }

class EntriesRoadTable : public ::testing::TestWithParam<EntriesRoadCase> {};

// Runs one row: the replies are scripted first, the apply starts behind the preparation step, and
// the recorded events, the store and the helper's calls are compared with the row.
TEST_P(EntriesRoadTable, RepliesToTheInstallDecideTheApply) {
  const auto& c = GetParam();
  ApplyHarness h;
  h.helper.script("install", c.installReplies);
  h.retryValidation = c.retryValidation;
  // The first argument marks an explicit apply, which is why the install calls below must carry
  // registerIfNeeded; the automatic apply further down passes false and gets requireEnabled.
  h.runPrepared(h.request(true, c.approvalRecovery));
  // The outcome is an optional error: empty means the apply succeeded.
  const auto result = h.outcome();
  EXPECT_EQ(!result.has_value(), c.succeeds) << (result ? result->description : "success");
  EXPECT_EQ(h.completionCount(), 1);
  EXPECT_EQ(h.count("end "), 1) << "the bundle operation ends exactly once";
  // Whoever receives the outcome may start another apply for the same bundle, so the operation
  // must already be over by then.
  EXPECT_LT(h.indexOf("end "), h.indexOf("outcome")) << "the operation ends before the outcome is delivered";
  std::size_t last = 0;
  for (const auto& step : c.steps) {
    const auto at = h.indexOf(step);
    // A step that was not recorded shows up as an index that is not below the number of events.
    EXPECT_LT(at, h.events().size()) << "missing step " << step;
    // Equality is allowed, so two expected prefixes may match the same event; only a step found
    // before its predecessor fails.
    EXPECT_GE(at, last) << "step out of order: " << step;
    last = at;
  }
  EXPECT_EQ(h.pending().has_value(), c.pendingKept);
  // A record in a state other than active counts as not committed, so a row expecting false
  // accepts either no record or an inactive one.
  EXPECT_EQ(h.record().has_value() && h.record()->state == SystemIconOverrideRecord::State::active, c.committed);
  EXPECT_EQ(static_cast<int>(h.helper.callsOf("install").size()), c.installs);
  EXPECT_EQ(h.count("refresh "), c.refreshes) << "only a committed or refreshed end refreshes the desktop";
  for (const auto& call : h.helper.callsOf("install")) {
    EXPECT_EQ(call.policy, Policy::registerIfNeeded) << "an explicit apply may register the daemon";
    EXPECT_EQ(call.detail, h.editor.string()) << "the helper application path travels with the install";
  }
  EXPECT_TRUE(h.helper.callsOf("mask").empty()) << "no Finder layer request on the entries road";
}

// An empty pair of braces is a plain success, and a number after the error is how often that reply
// is delivered. The rows show the rule for the pending override: a retryable error (busy lock,
// missing entries) gets one more attempt, and when that is refused or fails again the override is
// abandoned and gone; an approval error without recovery or any other helper error ends the apply
// at once and keeps it. For example, two busy replies give 2 installs, no refresh and no pending
// override.
INSTANTIATE_TEST_SUITE_P(
    Replies, EntriesRoadTable,
    ::testing::Values(
        EntriesRoadCase{"Success", true, {{}}, std::nullopt, true, {"end ", "refresh 1", "outcome success"}, false, true, 1, 1},
        EntriesRoadCase{"SuccessRepeatedByTheTransport", true,
                        {{std::nullopt, 2}},
                        std::nullopt,
                        true,
                        {"end ", "refresh 1", "outcome success"},
                        false,
                        true,
                        1,
                        1},
        EntriesRoadCase{"BusyLockThenSuccess", true,
                        {{busyLockError()}, {}},
                        std::nullopt,
                        true,
                        {"validate for retry", "retry same entries attempt=1", "outcome success"},
                        false,
                        true,
                        2, 1},
        EntriesRoadCase{"BusyLockTwiceIsAbandoned", true,
                        {{busyLockError()}, {busyLockError()}},
                        std::nullopt,
                        false,
                        {"retry same entries attempt=1", "abandon cache The icon cache is busy.", "outcome"},
                        false,
                        false,
                        2, 0},
        EntriesRoadCase{"MissingEntriesThenSuccess", true,
                        {{missingEntriesError()}, {}},
                        std::nullopt,
                        true,
                        {"validate for retry", "regenerate attempt=1", "outcome success"},
                        false,
                        true,
                        2, 1},
        EntriesRoadCase{"RetryRefusedByThePendingCheck", true,
                        {{busyLockError()}},
                        SystemIconService::makeError("The pending icon changed before its cache preparation retry."),
                        false,
                        {"validate for retry", "abandon cache The pending icon changed", "outcome"},
                        false,
                        false,
                        1, 0},
        EntriesRoadCase{"ApprovalWithoutRecoveryKeepsThePending", false,
                        {{approvalError()}},
                        std::nullopt,
                        false,
                        {"end ", "outcome"},
                        true,
                        false,
                        1, 0},
        EntriesRoadCase{"OtherHelperErrorKeepsThePendingWithoutRefresh", true,
                        {{plainHelperError()}},
                        std::nullopt,
                        false,
                        {"end ", "outcome The helper said no."},
                        true,
                        false,
                        1, 0}),
    [](const auto& info) { return std::string(info.param.name); });


// ---- The commit ----

TEST(InstallCommit, TheLedgerTrustsAnInstallOnlyWhenTheIndexEpochHeldFromLeaseToCommit) {
  // Runs the same successful install twice, once with the index epoch unchanged and once with a
  // different one. The apply succeeds both times; only the ledger entry differs.
  for (const bool epochHeld : {true, false}) {
    ApplyHarness h;
    // An entry from an earlier install is there beforehand, so the second case proves that an
    // epoch change removes the old entry, and not merely that no new one is written.
    h.ledger->record(SystemIconVerifiedInstallLedger::Entry{"old.png", std::string(64, 'd'), "1-1.1"},
                     ApplyHarness::kBundle);
    // The other case ends with 7-100.5 in the ledger, so 7-200.9 differs from the epoch the apply
    // started with.
    if (!epochHeld) h.currentEpoch = std::string("7-200.9");  // IconServices was reset meanwhile
    h.runPrepared(h.request());
    ASSERT_FALSE(h.outcome().has_value());
    ASSERT_TRUE(h.record().has_value());
    const auto entry = h.ledger->entry(ApplyHarness::kBundle);
    if (epochHeld) {
      ASSERT_TRUE(entry.has_value());
      // The entry must name the asset of the record just committed, not the old.png put in above.
      EXPECT_EQ(entry->assetFilename, h.record()->assetFilename);
      EXPECT_EQ(entry->targetGenerationIdentifier, h.generation);
      EXPECT_EQ(entry->iconServicesIndexEpoch, "7-100.5");
    } else {
      EXPECT_FALSE(entry.has_value()) << "an install across an IconServices reset is not trusted";
    }
  }
}

TEST(InstallCommit, AnApplicationReplacedWhileTheHelperWorkedCommitsNothingButStillRefreshes) {
  ApplyHarness h;
  // The hook runs after the install request has reached the helper and before its reply is
  // delivered, so the replacement can only be noticed by the check made at commit time.
  h.helper.beforeReply["install"] = [&h] { h.replaceApplication(); };
  h.runPrepared(h.request());
  const auto result = h.outcome();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->description,
            "The target application changed while its icon cache entries were being prepared. Quillet preserved the "
            "request for a safe retry.");
  EXPECT_EQ(result->domain, kSystemIconsErrorDomain);
  EXPECT_FALSE(h.record().has_value());
  EXPECT_TRUE(h.pending().has_value()) << "the pending override is kept for the reconciliation";
  // The install was already answered with success, so the cache may have changed and the desktop
  // is refreshed although nothing is committed. An application replaced before the install gets no
  // refresh.
  EXPECT_EQ(h.count("refresh "), 1);
  EXPECT_EQ(h.count("end "), 1);
}

TEST(InstallCommit, APendingOverrideReplacedMeanwhileIsLeftAloneAndTheApplyFails) {
  ApplyHarness h;
  // Filled inside the hook and read after the run, so it must outlive the apply.
  std::optional<SystemIconOverrideStagingToken> other;
  // Swaps the staged override for another one of the same bundle and generation while the helper
  // works. Only the token tells the two apart, so the commit has to compare tokens.
  h.helper.beforeReply["install"] = [&h, &other] {
    const auto staged = h.pending();
    // Discarding asks for the token of the staged override, so it is read from the store first.
    h.store->discardPendingOverride(ApplyHarness::kBundle, staged->token);
    other = h.store->stagePendingOverride(pngBytes(8, 8, 0x112233), ApplyHarness::kBundle, h.editor.string(),
                                          h.generation);
  };
  h.runPrepared(h.request());
  const auto result = h.outcome();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->description, kPendingChangedBeforeCommitMessage);
  ASSERT_TRUE(h.pending().has_value());
  // The newer override must survive: a failing apply may clean up only what it staged itself.
  EXPECT_EQ(h.pending()->token, *other);
  EXPECT_FALSE(h.record().has_value());
}

// With a batched disposition the apply hands its target to the batch and completes without waiting
// for a refresh; the batch refreshes its collected targets when it is closed.
TEST(InstallCommit, ARefreshBatchCompletesAtOnceAndCollectsExactlyOneTarget) {
  ApplyHarness h;
  std::vector<SystemIconRefreshTarget> refreshed;
  // The closure stands in for the desktop refresh: it keeps the targets it is given and finishes
  // at once, so closing the batch has nothing to wait for.
  auto batch = SystemIconRefreshBatch::make(
      [&refreshed](std::vector<SystemIconRefreshTarget> targets, std::shared_ptr<SystemIconRefreshCompletion> done) {
        refreshed = targets;
        done->finish();
      });
  auto r = h.request();
  r.refreshDisposition.kind = SystemIconRefreshDisposition::Kind::batched;
  r.refreshDisposition.batch = batch;
  h.runPrepared(r);
  EXPECT_FALSE(h.outcome().has_value());
  EXPECT_EQ(h.count("refresh "), 0) << "the batch's owner refreshes, not the coordinator";
  EXPECT_TRUE(refreshed.empty()) << "nothing is refreshed before the batch closes";
  batch->closeWithCompletion([] {});
  // Stops the test here when the count is wrong, since the next line reads the first element.
  ASSERT_EQ(refreshed.size(), 1u);
  EXPECT_EQ(refreshed[0].bundleIdentifier, ApplyHarness::kBundle);
}

TEST(InstallSteps, AnApplicationReplacedBeforeTheInstallIsNeverSentAndItsPendingIsDiscarded) {
  ApplyHarness h;
  // Built before the replacement, so the request describes the application that is about to
  // disappear.
  auto r = h.request();
  h.replaceApplication();
  h.runPrepared(r);
  const auto result = h.outcome();
  ASSERT_TRUE(result.has_value());
  EXPECT_NE(result->description.find("preserved the request for a safe retry."), std::string::npos);
  EXPECT_TRUE(h.helper.callsOf("install").empty());
  // Nothing reached the helper, so there is nothing to reconcile later and the override is
  // dropped. In the commit test above, where the install had been sent, it is kept.
  EXPECT_FALSE(h.pending().has_value());
  EXPECT_EQ(h.count("refresh "), 0);
}

// The scripted daemon keeps the application's Finder layer as the real one does. A committed layer (an earlier
// apply masked and committed it; the bundle's own flag is cleared since) takes another install without a mask,
// once or as often as the user applies; a mask begun and not confirmed refuses it before the cache is touched, and
// the apply then fails with that refusal and keeps its pending override for the launch pass.
TEST(InstallSteps, AHeldFinderLayerTakesAnUnmaskedInstallOnlyWhenCommitted) {
  {
    ApplyHarness h;
    // The first value is the committed generation, the one read back after the loop. With no mask
    // in progress the scripted daemon accepts an install that was not preceded by a mask.
    h.helper.finderLayers[ApplyHarness::kBundle] = ScriptedFinderLayer{h.generation, std::nullopt, false, std::nullopt};
    // Three applies on one harness, so its call and completion counts add up: after the round with
    // apply = 1, two installs and two completions are expected.
    for (int apply = 0; apply < 3; ++apply) {
      h.runPrepared(h.request());
      // An earlier round has already left an outcome, so each round waits for its own completion.
      // The limit turns a completion that never comes into a failed assertion instead of a hang.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (h.completionCount() < apply + 1 && std::chrono::steady_clock::now() < deadline) h.settle();
      ASSERT_EQ(h.completionCount(), apply + 1);
      const auto result = h.outcome();
      // GoogleTest evaluates the streamed message only when the expectation fails, so the error is
      // read only when there is one.
      EXPECT_FALSE(result.has_value()) << apply << ": " << result->description;
      EXPECT_EQ(static_cast<int>(h.helper.callsOf("install").size()), apply + 1);
      EXPECT_FALSE(h.pending().has_value());
      ASSERT_TRUE(h.record().has_value());
      EXPECT_EQ(h.record()->state, SystemIconOverrideRecord::State::active);
    }
    // Unmasked installs must leave the committed layer as it was, or the next apply would be
    // refused.
    EXPECT_EQ(h.helper.finderLayers[ApplyHarness::kBundle].committed, h.generation);
  }
  {
    ApplyHarness h;
    // The second value is a generation whose mask was begun, with the operation named last, and
    // nothing is committed. This is the state that makes the daemon refuse the install.
    h.helper.finderLayers[ApplyHarness::kBundle] =
        ScriptedFinderLayer{std::nullopt, h.generation, false, std::string("mask")};
    h.runPrepared(h.request());
    const auto result = h.outcome();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->domain, kApplicationFinderLayerStoreErrorDomain);
    EXPECT_EQ(result->code, kFinderMaskNotConfirmedCode);
    EXPECT_EQ(result->description, kFinderMaskNotConfirmedMessage);
    // The request is sent once and the refusal comes from the daemon; it is not one of the errors
    // that are retried.
    EXPECT_EQ(h.helper.callsOf("install").size(), 1u);
    EXPECT_TRUE(h.pending().has_value()) << "kept for the launch pass";
    EXPECT_FALSE(h.record().has_value());
    EXPECT_EQ(h.count("refresh "), 0);
  }
}

TEST(InstallSteps, AnAutomaticApplyInstallsWithoutRegisteringTheDaemon) {
  ApplyHarness h;
  // Neither argument is set: the apply is not an explicit one and may not ask for approval.
  h.runPrepared(h.request(false, false));
  EXPECT_FALSE(h.outcome().has_value());
  ASSERT_EQ(h.helper.callsOf("install").size(), 1u);
  EXPECT_EQ(h.helper.callsOf("install")[0].policy, Policy::requireEnabled);
}

// ---- The Finder pre-mask ----

struct PreMaskCase {
  const char* name;
  bool approvalRecovery;
  std::vector<HelperReply> maskReplies;
  // Answers to the request that takes the mask back. Rows that never get that far leave it empty.
  std::vector<HelperReply> abortReplies;
  // Makes the rendering under the mask fail. It matters only after a successful mask, because the
  // preparation starts after that reply.
  std::optional<platform::Error> maskedPreparationError;
  bool replaceUnderTheMask;
  // Expected.
  std::vector<std::string> helperCalls;
  // A part of the expected description is enough, since some failures join two messages or carry a
  // longer text.
  std::string outcomeContains;  // empty: success
  bool pendingKept;
  bool committed;
};
void PrintTo(const PreMaskCase& c, std::ostream* os) { *os << c.name; }

// The key in the error's user info says that the helper has already undone its Finder write. The
// apply then sends no abort, while the same failure without the key is followed by one.
platform::Error rollbackConfirmedError() {
  return errorOf("orvex.Quillet.ApplicationFinderLayerMutation", 4, "The ticket could not be applied.",
                 {{kFinderLayerRollbackConfirmedKey, true}});
}

class PreMaskTable : public ::testing::TestWithParam<PreMaskCase> {};

// Runs the road that masks before it renders. The exact list of helper calls is compared, so a
// missing abort fails a row as surely as a superfluous one.
TEST_P(PreMaskTable, EveryFailureWhileTheMaskMayBeOnIsRolledBackOrSaysSo) {
  const auto& c = GetParam();
  ApplyHarness h;
  h.helper.script("mask", c.maskReplies);
  h.helper.script("abort", c.abortReplies);
  h.maskedPreparationError = c.maskedPreparationError;
  // The replacement happens while the mask is on, after the mask succeeded and before the install
  // would be sent.
  if (c.replaceUnderTheMask) h.onMaskedPreparation = [&h] { h.replaceApplication(); };
  h.runPreMaskFirst(h.request(true, c.approvalRecovery));
  // Taken before the held replies are released, so the outcome is the one the apply reached
  // without them.
  const auto result = h.outcome();
  // Delivers the late replies now and lets their effects run out, so the counts below would show a
  // second completion, a second end or an extra abort caused by them.
  h.helper.releaseHeld();
  h.settle();
  if (c.outcomeContains.empty()) {
    EXPECT_FALSE(result.has_value()) << result->description;
  } else {
    ASSERT_TRUE(result.has_value());
    EXPECT_NE(result->description.find(c.outcomeContains), std::string::npos) << result->description;
  }
  EXPECT_EQ(h.completionCount(), 1);
  EXPECT_EQ(h.count("end "), 1);
  EXPECT_EQ(h.helper.callNames(), c.helperCalls);
  // Not exactly one, because rows whose mask fails never prepare.
  EXPECT_LE(h.count("prepare under mask"), 1) << "one preparation under one mask";
  for (const auto& call : h.helper.callsOf("mask")) EXPECT_EQ(call.policy, Policy::registerIfNeeded);
  for (const auto& call : h.helper.callsOf("abort")) {
    // A rollback follows a mask request, so it must not bring up a new registration or approval on
    // its own.
    EXPECT_EQ(call.policy, Policy::requireEnabled) << "an abort never registers the daemon";
  }
  EXPECT_EQ(h.pending().has_value(), c.pendingKept);
  EXPECT_EQ(h.record().has_value(), c.committed);
}

// In a reply, the fourth value lists further replies to the same request, and true after it holds
// them until releaseHeld. After a failure the pending override follows the abort: confirmed, it is
// discarded; failed, it is kept and both errors are joined, as in "The helper said no.; The abort
// failed." A replaced application keeps its override even when the abort is confirmed.
INSTANTIATE_TEST_SUITE_P(
    Replies, PreMaskTable,
    ::testing::Values(
        PreMaskCase{"MaskPreparationInstall", true, {{}}, {}, std::nullopt, false, {"mask", "install"}, "", false, true},
        PreMaskCase{"MaskAnsweredTwice", true, {{std::nullopt, 2}}, {}, std::nullopt, false, {"mask", "install"}, "",
                    false, true},
        PreMaskCase{"LateMaskFailureAfterSuccess", true, {{std::nullopt, 1, false, {plainHelperError()}, true}}, {},
                    std::nullopt, false, {"mask", "install"}, "", false, true},
        PreMaskCase{"MaskNeedsApprovalWithoutRecovery", false, {{approvalError()}}, {}, std::nullopt, false, {"mask"},
                    "must be approved", false, false},
        PreMaskCase{"MaskFailedWithConfirmedRollback", true, {{rollbackConfirmedError()}}, {}, std::nullopt, false,
                    {"mask"}, "The ticket could not be applied.", false, false},
        PreMaskCase{"MaskFailedAbortConfirmed", true, {{plainHelperError()}}, {{}}, std::nullopt, false,
                    {"mask", "abort"}, "The helper said no.", false, false},
        PreMaskCase{"MaskFailedAbortAnsweredTwice", true, {{plainHelperError()}},
                    {{std::nullopt, 1, false, {plainHelperError()}}}, std::nullopt, false, {"mask", "abort"},
                    "The helper said no.", false, false},
        PreMaskCase{"MaskFailedAbortFailed", true, {{plainHelperError()}},
                    {{errorOf("orvex.Quillet.HelperTest", 6, "The abort failed.")}}, std::nullopt, false,
                    {"mask", "abort"},
                    "The icon preparation failed and the Finder layer rollback could not be confirmed: The helper said "
                    "no.; The abort failed.",
                    true, false},
        PreMaskCase{"PreparationFailedAbortConfirmed", true, {{}}, {{}},
                    errorOf("orvex.Quillet.IconServices", 3, "The render failed."), false, {"mask", "abort"},
                    "The render failed.", false, false},
        PreMaskCase{"ApplicationReplacedUnderTheMask", true, {{}}, {{}}, std::nullopt, true, {"mask", "abort"},
                    "preserved the request for a safe retry.", true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FinderPreMask, AnApplicationReplacedUnderTheMaskIsAbortedAndHandedToTheAbandon) {
  ApplyHarness h;
  h.onMaskedPreparation = [&h] { h.replaceApplication(); };
  // The abort fails on top of the replacement, so two errors exist and the abandon has to receive
  // both facts.
  h.helper.script("abort", {{errorOf("orvex.Quillet.HelperTest", 6, "The abort failed.")}});
  h.runPreMaskFirst(h.request());
  ASSERT_TRUE(h.outcome().has_value());
  // One event carries both: abortFailed=1 for the rollback, then the replacement as the reason
  // rather than the abort's own error.
  EXPECT_EQ(h.count("abandon finder abortFailed=1 The target application changed"), 1);
  EXPECT_TRUE(h.helper.callsOf("install").empty());
}

TEST(FinderPreMask, AnApplicationOutsideTheApplicationsFoldersIsRefusedBeforeAnythingIsStaged) {
  // Both roads into the mask: the pre-mask-first road and a rendering refused with code 6 for a flagged bundle.
  for (const bool candidateRoad : {false, true}) {
    ApplyHarness h;
    if (!hasFinderInfoSupport(h)) GTEST_SKIP() << "no extended attributes on the test file system";
    // The same bundle identifier in a folder outside the supported ones, so the location is the
    // only reason for the refusal.
    const auto elsewhere = h.makeApplication(h.base() / "Elsewhere", "Editor", ApplyHarness::kBundle);
    // Needed for the candidate road, which goes on to a mask only for a flagged bundle; without
    // the flag it would return the rendering's error and never reach the folder check.
    h.setCustomIconFlag(elsewhere);
    auto r = h.request();
    r.applicationURL = elsewhere.string();
    if (candidateRoad) {
      h.runResult(FinderPreMaskCandidate{h.image, errorOf("orvex.Quillet.IconServices", 6, "Owned by the custom icon.")},
                  r);
    } else {
      h.runPreMaskFirst(r);
    }
    const auto result = h.outcome();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->domain, kPrivilegedHelperErrorDomain);
    EXPECT_EQ(result->code, 7);
    EXPECT_NE(result->description.find(kOutsideSupportedApplicationsFolder), std::string::npos);
    EXPECT_TRUE(h.helper.callNames().empty()) << "neither a mask nor an abort is attempted";
    // The folder check has to come before staging: an override staged first would stay behind, as
    // no mask or abort can run for this location.
    EXPECT_FALSE(h.pending().has_value()) << "no pending override is left behind that no abort could settle";
    EXPECT_EQ(h.count("end "), 1);
  }
}

TEST(FinderPreMask, ARenderingRefusedForTheCustomIconMasksOnlyAFlaggedBundle) {
  struct Case {
    bool flagged;
    const char* domain;
    bool masks;
  };
  // The first row meets both conditions; the second lacks only the flag, the third only the
  // domain. The code is 6 in all three, so each condition is shown to be necessary.
  for (const Case c : {Case{true, "orvex.Quillet.IconServices", true}, Case{false, "orvex.Quillet.IconServices", false},
                       Case{true, "orvex.Quillet.Other", false}}) {
    ApplyHarness h;
    if (!hasFinderInfoSupport(h)) GTEST_SKIP() << "no extended attributes on the test file system";
    if (c.flagged) h.setCustomIconFlag(h.editor);
    const auto collision = errorOf(c.domain, 6, "Owned by the custom icon.");
    h.runResult(FinderPreMaskCandidate{h.image, collision}, h.request());
    const auto result = h.outcome();
    if (c.masks) {
      EXPECT_FALSE(result.has_value());
      // The collision is not reported when a mask can solve it: the apply masks, renders again and
      // installs.
      EXPECT_EQ(h.helper.callNames(), (std::vector<std::string>{"mask", "install"}));
      EXPECT_EQ(h.count("prepare under mask Version 14.0 (Build 23A344) " + std::to_string(h.image.size())), 1)
          << "the masked preparation renders the candidate's bytes for the request's system version";
    } else {
      ASSERT_TRUE(result.has_value());
      // The whole error is compared, so domain, code and text must arrive unchanged.
      EXPECT_EQ(*result, collision);
      EXPECT_TRUE(h.helper.callNames().empty());
      EXPECT_FALSE(h.pending().has_value()) << "nothing is staged";
    }
  }
}

TEST(FinderPreMask, AnImageThatCannotBeLoadedStagesNothing) {
  ApplyHarness h;
  // The image is loaded before the mask is requested and before the override is staged, so this
  // failure leaves nothing to roll back.
  h.imageLoadError = SystemIconService::makeError("The selected icon image could not be loaded.");
  h.runPreMaskFirst(h.request());
  const auto result = h.outcome();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->description, "The selected icon image could not be loaded.");
  EXPECT_TRUE(h.helper.callNames().empty());
  EXPECT_FALSE(h.pending().has_value());
}

TEST(FinderPreMask, OtherPreparationFailuresAreReportedAsTheyCame) {
  ApplyHarness h;
  const auto failure = errorOf("orvex.Quillet.IconServices", 2, "The bridge is unavailable.");
  // Handed in as a plain error and not as a pre-mask candidate, so no mask is considered although
  // the domain is the one used for collisions.
  h.runResult(failure, h.request());
  const auto result = h.outcome();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, failure);
  EXPECT_FALSE(h.pending().has_value());
  EXPECT_TRUE(h.helper.callNames().empty());
}

// ---- The approval hand-off ----

void approveInSettings(ApplyHarness& h) {
  // The coordinator is driven on the main queue, and sync returns only after all three notes are
  // taken, so the caller can go straight on to the outcome.
  h.mainQueue.sync([&h] {
    // The order matters: the wait begins, the application loses focus to System Settings, then
    // becomes active again, which stands for the user's return after approving.
    h.approvalCoordinator->beginWaitingForResign();
    h.approvalCoordinator->noteApplicationDidResignActive();
    h.approvalCoordinator->noteApplicationDidBecomeActive();
  });
}

TEST(ApprovalHandOff, AnApprovalErrorEndsTheOperationWaitsAndReplaysOnceWithoutFurtherRecovery) {
  for (const bool replaySucceeds : {true, false}) {
    ApplyHarness h;
    h.helper.script("install", {{approvalError()}});
    // The replay itself fails with an approval error, which shows that a second one does not open
    // the settings step again.
    if (!replaySucceeds) h.replayResult = approvalError();
    h.runPrepared(h.request(true, true));
    // Wait for the settings step, then the user approves.
    const auto deadline = std::chrono::steady_clock::now() + 120s;  // generous, not a count
    // The settings step is reached asynchronously, so the test polls for it; approving earlier
    // would send the notes before anything waits for them.
    while (h.count("approval settings") == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(h.count("approval settings"), 1);
    EXPECT_EQ(h.completionCount(), 0) << "the apply waits for the approval";
    // The operation's end is recorded before the approval arrives, so another operation on the
    // bundle is not blocked for as long as the user takes.
    EXPECT_EQ(h.count("end "), 1) << "no lease is held while the user is in System Settings";
    approveInSettings(h);
    const auto result = h.outcome();
    // The replay may still register the daemon but runs without approval recovery, which limits
    // the hand-off to one round.
    EXPECT_EQ(h.count("replay allows=1 recovery=0"), 1);
    if (replaySucceeds) {
      EXPECT_FALSE(result.has_value());
    } else {
      ASSERT_TRUE(result.has_value());
      // The replay's approval error is not passed on; the caller gets this general message in the
      // application's own domain.
      EXPECT_EQ(result->description, "Apply icon did not complete.");
      EXPECT_EQ(result->domain, kSystemIconsErrorDomain);
    }
    EXPECT_TRUE(h.pending().has_value()) << "the pending override waits for the replay's reconciliation";
  }
}

TEST(ApprovalHandOff, WithoutAVerifiedFingerprintTheApplyDoesNotComplete) {
  ApplyHarness h;
  // The hand-off needs a verified fingerprint before it opens the settings, so the apply ends here
  // instead of waiting for an approval.
  h.helper.fingerprint.reset();
  h.helper.script("mask", {{approvalError()}});
  h.runPreMaskFirst(h.request(true, true));
  const auto result = h.outcome();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->description, "Apply icon did not complete.");
  EXPECT_EQ(h.count("approval settings"), 0);
  EXPECT_EQ(h.count("replay"), 0);
  EXPECT_FALSE(h.pending().has_value()) << "the mask's approval error means the mask never applied";
}

// ---- The previous generation ----

contract::QuilletIconCacheTransactionInspection inspectionOf(contract::QuilletIconCacheTransactionState state,
                                                             std::optional<std::string> generation) {
  contract::QuilletIconCacheTransactionInspection inspection;
  inspection.state = state;
  inspection.targetGenerationIdentifier = std::move(generation);
  return inspection;
}

TEST(PreviousGeneration, AnOlderGenerationsTransactionIsRestoredAndTheInstallSentAgain) {
  ApplyHarness h;
  // Differs from the harness's generation, which is what makes the transaction an older one.
  const std::string older(64, 'b');
  h.helper.inspection = inspectionOf(contract::QuilletIconCacheTransactionState::manifested, older);
  // The first install is refused because of the older transaction; the second reply answers the
  // install sent again after the restore.
  h.helper.script("install", {{priorGenerationError()}, {}});
  h.runPrepared(h.request());
  EXPECT_FALSE(h.outcome().has_value());
  ASSERT_EQ(h.helper.callsOf("restoreEntries").size(), 1u);
  // The restore must name the generation found by the inspection, not the current one, or it would
  // address the wrong transaction.
  EXPECT_EQ(h.helper.callsOf("restoreEntries")[0].detail, older);
  EXPECT_EQ(h.helper.callsOf("restoreEntries")[0].policy, Policy::requireEnabled);
  EXPECT_EQ(h.helper.callsOf("inspect")[0].policy, Policy::requireEnabled);
  // The resend is counted as attempt 1 and stays unmasked, like the install it repeats.
  EXPECT_EQ(h.count("resend attempt=1 mask=0"), 1);
  EXPECT_TRUE(h.record().has_value());
}

TEST(PreviousGeneration, WithoutAnOlderGenerationToRestoreTheHelpersErrorIsFinalAndRefreshed) {
  using State = contract::QuilletIconCacheTransactionState;
  enum class Generation { same, older, none };
  struct Case {
    std::optional<State> state;  // none: the inspection failed
    Generation generation;
  };
  // Each row rules out the restore in its own way: the transaction belongs to the current
  // generation, its state is legacy, it names no generation, or the inspection failed. In the last
  // row the generation is not used.
  for (const Case c : {Case{State::manifested, Generation::same}, Case{State::legacy, Generation::older},
                       Case{State::manifestedPreSafetyPolicy, Generation::none}, Case{std::nullopt, Generation::older}}) {
    ApplyHarness h;
    // Without a value the scripted helper fails the inspection.
    if (c.state) {
      h.helper.inspection = inspectionOf(*c.state, c.generation == Generation::same    ? std::optional(h.generation)
                                                   : c.generation == Generation::older ? std::optional(std::string(64, 'b'))
                                                                                       : std::nullopt);
    }
    h.helper.script("install", {{priorGenerationError()}});
    h.runPrepared(h.request());
    const auto result = h.outcome();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, priorGenerationError());
    EXPECT_TRUE(h.helper.callsOf("restoreEntries").empty());
    // Unlike another helper error on the entries road, which refreshes nothing, this conflict ends
    // with one refresh.
    EXPECT_EQ(h.count("refresh "), 1);
  }
}

TEST(PreviousGeneration, AFailedRestoreIsLoggedAndTheHelpersErrorReported) {
  ApplyHarness h;
  auto sink = std::make_shared<platform::CapturingLogSink>();
  // The sink is shared by the whole process, so the previous one is kept to be put back.
  auto previous = platform::Logger::setSink(sink);
  h.helper.inspection =
      inspectionOf(contract::QuilletIconCacheTransactionState::manifested, std::string(64, 'b'));
  h.helper.script("install", {{priorGenerationError()}});
  h.helper.script("restoreEntries", {{plainHelperError()}});
  h.runPrepared(h.request());
  const auto result = h.outcome();
  // Put back before the assertions, because a failing ASSERT leaves the test and would leave later
  // tests with the capturing sink.
  platform::Logger::setSink(previous);
  ASSERT_TRUE(result.has_value());
  // The failed restore appears only in the log; the caller gets the error that refused the
  // install.
  EXPECT_EQ(*result, priorGenerationError());
  EXPECT_TRUE(sink->contains(
      "Could not restore the previous generation's icon transaction for com.example.Editor: The helper said no."));
}

TEST(PreviousGeneration, AFlaggedBundleOrAMaskedInstallNeverTakesThePreviousGenerationPath) {
  ApplyHarness h;
  if (!hasFinderInfoSupport(h)) GTEST_SKIP() << "no extended attributes on the test file system";
  h.setCustomIconFlag(h.editor);
  // The inspection would allow a restore, as in the first test of this group, so only the custom
  // icon flag keeps the apply from asking for it.
  h.helper.inspection =
      inspectionOf(contract::QuilletIconCacheTransactionState::manifested, std::string(64, 'b'));
  h.helper.script("install", {{priorGenerationError()}});
  h.runPrepared(h.request());
  ASSERT_TRUE(h.outcome().has_value());
  EXPECT_TRUE(h.helper.callsOf("inspect").empty());
  ApplyHarness masked;
  masked.helper.inspection = h.helper.inspection;
  masked.helper.script("install", {{priorGenerationError()}});
  // The second harness has no flag but installs under a mask, which alone must also keep the apply
  // from inspecting.
  masked.runPreMaskFirst(masked.request());
  ASSERT_TRUE(masked.outcome().has_value());
  EXPECT_TRUE(masked.helper.callsOf("inspect").empty());
}

}  // namespace
}  // namespace quillet::systemicons::testing
