// The application road of the appearance applier over a scripted system-icon service: the attempt sequence
// with its retries and the one legacy recovery, the restore, the applications applied ahead and when their
// results are taken over, and the drain at the end of the outermost batch.
#include <gtest/gtest.h>

#include "ApplierTestSupport.h"
#include "platform/Logger.h"
#include "systemicons/support/IndexEpoch.h"

namespace quillet::rules::testing {
namespace {

using Kind = Applier::ApplyError::Kind;

// Gives the text the tests expect from describe for a mapped error; errors passed on unchanged are
// compared as domain and code, such as "orvex.Quillet.SystemIcons:1".
std::string applyErrorText(Kind kind) { return "ApplyError:" + Applier::ApplyError::description(kind); }

// One row scripts what the service answers and states what the applier must have done with it. The
// length of expectedFlags is also the expected number of attempts, and "ok" in expectedError
// stands for an apply that threw nothing.
struct AttemptCase {
  const char* name;
  bool batchAllowsRegistration;
  bool helperEnabled;
  std::vector<Result> attempts;     // outcome of each attempt, in order
  std::vector<Result> recoveries;   // outcome of each recovery
  std::vector<bool> expectedFlags;  // registration flag of each attempt made
  std::size_t expectedRecoveries;
  std::string expectedError;
};

class ApplicationAttemptTest : public ApplierFixture, public ::testing::WithParamInterface<AttemptCase> {};

// Queues the scripted outcomes, runs one apply inside a batch, and checks the error, the
// registration flag of each attempt, the recoveries and what the closing batch announces.
TEST_P(ApplicationAttemptTest, MakesTheBoundedAttemptsAndThrowsTheMappedError) {
  const AttemptCase& c = GetParam();
  helperEnabled = c.helperEnabled;
  for (const Result& r : c.attempts) system.applyOutcomes.push_back(r);
  for (const Result& r : c.recoveries) system.recoveryOutcomes.push_back(r);
  auto sink = std::make_shared<platform::CapturingLogSink>();
  // The log sink is shared by the whole process, so it is swapped only around the apply and put
  // back before the first assertion; a failing ASSERT, which returns early, can't leave the
  // capturing sink behind.
  auto previous = platform::Logger::setSink(sink);
  applier().beginReconciliationBatch(c.batchAllowsRegistration);
  const RuleTarget target = application("com.example.app");
  auto out = finish(applier().apply(asset(), target));
  platform::Logger::setSink(previous);
  // A Result that holds a value is an error. Without a failed recovery the text searched for is
  // just the message's beginning, so the check then proves that no such message was logged for
  // this application at all.
  const bool recoveryFailed = !c.recoveries.empty() && c.recoveries.front().has_value();
  EXPECT_EQ(sink->contains("Could not safely recover the legacy icon transaction for com.example.app: " +
                           (recoveryFailed ? c.recoveries.front()->description : std::string())),
            recoveryFailed);
  EXPECT_EQ(describe(out->error), c.expectedError);
  // Comparing the whole list checks the number and order of attempts as well as their flags:
  // {false, true, true} means exactly three.
  EXPECT_EQ(system.flags(), c.expectedFlags);
  // Stops the test on a mismatch, since the lines below index the first recovery.
  ASSERT_EQ(system.recoveries.size(), c.expectedRecoveries);
  for (const auto& call : system.applies) EXPECT_TRUE(call.batched) << "inside a batch the refresh is batched";
  if (c.expectedRecoveries > 0) {
    EXPECT_EQ(system.recoveries[0].candidates.front(), system.applies[0].image) << "the applied image comes first";
    EXPECT_EQ(system.recoveries[0].application, target.url);
  }
  // A failed apply records nothing: the outermost close announces only what changed.
  finish(applier().endReconciliationBatch());
  // However many attempts it took, a success is announced once: the row with flags {false, true,
  // true} still gives one notification with one URL.
  if (c.expectedError == "ok") {
    ASSERT_EQ(notifications.size(), 1u);
    EXPECT_EQ(notifications[0], std::vector<std::string>{fileURL(target.url)});
  } else {
    EXPECT_TRUE(notifications.empty());
  }
}

// An empty Result means the scripted call succeeded.
const Result ok = std::nullopt;

// An updated-application error leads to one reapply with the flag true, only if the batch flag is
// false and the helper is enabled. Drift is retried once with the same flag, and a legacy cache
// error gets one recovery and then a fresh attempt with the batch flag. The last row joins them:
// updated (false), drift (true), legacy (true), recovery, drift (false), which makes four attempts
// and one recovery. A failed recovery surfaces the original apply error, unless the recovery
// failed with a privileged helper error, which replaces it.
INSTANTIATE_TEST_SUITE_P(
    Table, ApplicationAttemptTest,
    ::testing::Values(
        AttemptCase{"FirstAttemptSucceeds", false, true, {ok}, {}, {false}, 0, "ok"},
        AttemptCase{"UpdatedApplicationIsReappliedExplicitly", false, true, {updatedApplicationError(), ok}, {}, {false, true}, 0, "ok"},
        AttemptCase{"DriftAfterTheExplicitReapplyIsRetriedOnce", false, true,
                    {updatedApplicationError(), driftError(), ok}, {}, {false, true, true}, 0, "ok"},
        AttemptCase{"SecondDriftAfterTheExplicitReapplyIsFinal", false, true,
                    {updatedApplicationError(), driftError(), driftError()}, {}, {false, true, true}, 0,
                    std::string(iconservices::kIconServicesErrorDomain) + ":3"},
        AttemptCase{"NoExplicitReapplyWhenTheBatchAlreadyRegisters", true, true, {updatedApplicationError()}, {},
                    {true}, 0, "orvex.Quillet.SystemIcons:1"},
        AttemptCase{"NoExplicitReapplyWhenTheHelperIsNotEnabled", false, false, {updatedApplicationError()}, {},
                    {false}, 0, "orvex.Quillet.SystemIcons:1"},
        AttemptCase{"DriftIsRetriedWithTheBatchFlag", false, true, {driftError(), ok}, {}, {false, false}, 0, "ok"},
        AttemptCase{"DriftTwiceIsFinal", true, true, {driftError(), driftError()}, {}, {true, true}, 0,
                    std::string(iconservices::kIconServicesErrorDomain) + ":3"},
        AttemptCase{"PrivilegedHelperErrorIsPassedOnUnchanged", false, true, {privilegedHelperError(9)}, {}, {false}, 0,
                    "orvex.Quillet.PrivilegedHelper:9"},
        AttemptCase{"AppManagementNeedsAuthorization", false, true, {errorOf(kIconHelperErrorDomain, 7)}, {}, {false},
                    0, applyErrorText(Kind::appManagementAuthorizationRequired)},
        AttemptCase{"ProtectedCacheConflict", false, true, {errorOf(kIconServicesErrorDomainName, 6)}, {}, {false}, 0,
                    applyErrorText(Kind::protectedApplicationCacheConflict)},
        AttemptCase{"OtherErrorsAreThrownUnchanged", false, true, {errorOf("orvex.Quillet.IconManager", 1)}, {},
                    {false}, 0, "orvex.Quillet.IconManager:1"},
        AttemptCase{"LegacyTransactionRecoveredThenApplied", false, true, {legacyCacheError(), ok}, {ok},
                    {false, false}, 1, "ok"},
        AttemptCase{"FailedRecoveryThrowsTheApplyError", false, true, {legacyCacheError()},
                    {errorOf("orvex.Quillet.SystemIcons", 1)}, {false}, 1, "orvex.Quillet.IconCacheStore:85"},
        AttemptCase{"RecoveryFailingWithAHelperErrorThrowsThat", false, true, {legacyCacheError()},
                    {privilegedHelperError(4)}, {false}, 1, "orvex.Quillet.PrivilegedHelper:4"},
        AttemptCase{"SecondLegacyErrorGetsNoSecondRecovery", false, true, {legacyCacheError(), legacyCacheError()},
                    {ok}, {false, false}, 1, "orvex.Quillet.IconCacheStore:85"},
        AttemptCase{"AttemptAfterRecoveryIsMapped", false, true, {legacyCacheError(), errorOf(kIconHelperErrorDomain, 7)},
                    {ok}, {false, false}, 1, applyErrorText(Kind::appManagementAuthorizationRequired)},
        AttemptCase{"UpdatedThenLegacyMakesAtMostFourAttempts", false, true,
                    {updatedApplicationError(), driftError(), legacyCacheError(), driftError()}, {ok},
                    {false, true, true, false}, 1, std::string(iconservices::kIconServicesErrorDomain) + ":3"}),
    [](const ::testing::TestParamInfo<AttemptCase>& info) { return std::string(info.param.name); });

// No batch is open here, so a notification could go out directly; the missing asset must stop the
// apply before either the service or the announcement is reached.
TEST_F(ApplierFixture, UnresolvableImageFailsBeforeAnySystemWork) {
  auto out = finish(applier().apply(RuleIconReference::managedAsset("absent.png", ""), application("com.example.a")));
  EXPECT_EQ(describe(out->error), applyErrorText(Kind::missingManagedAsset));
  EXPECT_TRUE(system.applies.empty());
  EXPECT_TRUE(notifications.empty());
}

// Unlike a failed apply, a failed restore still counts its application as changed, so both URLs
// must appear when the batch closes.
TEST_F(ApplierFixture, FailedApplicationRestoreIsThrownAndStillAnnounced) {
  // Used in order by the two restores: the first error is passed on unchanged, the second is
  // mapped to the authorization error.
  system.restoreOutcomes = {errorOf("orvex.Quillet.SystemIcons", 1), errorOf(kIconHelperErrorDomain, 7)};
  applier().beginReconciliationBatch(false);
  auto first = finish(applier().restore(application("com.example.a")));
  EXPECT_EQ(describe(first->error), "orvex.Quillet.SystemIcons:1");
  auto second = finish(applier().restore(application("com.example.b")));
  EXPECT_EQ(describe(second->error), applyErrorText(Kind::appManagementAuthorizationRequired));
  finish(applier().endReconciliationBatch());
  ASSERT_EQ(notifications.size(), 1u);
  EXPECT_EQ(notifications[0], (std::vector<std::string>{fileURL("/Applications/com.example.a.app"),
                                                        fileURL("/Applications/com.example.b.app")}));
}

// ---- applications ahead ----

std::vector<UpcomingIconApplication> upcoming(ApplierFixture& f, std::initializer_list<const char*> bundles,
                                              const RuleIconReference& icon) {
  // Pairs each bundle with the same icon and keeps the given order, which decides who is started,
  // who is prewarmed and who is ignored.
  std::vector<UpcomingIconApplication> list;
  for (const char* bundle : bundles) list.push_back({icon, f.application(bundle)});
  return list;
}

// The list becomes a, a file, b, c, d, e. The file uses up no place, so a, b and c are started, d
// is prewarmed and e is left alone.
TEST_F(ApplierFixture, FiveUpcomingApplicationsStartThreePrewarmTheFourthAndIgnoreTheFifth) {
  const RuleIconReference icon = asset();
  applier().beginReconciliationBatch(false);
  std::vector<UpcomingIconApplication> list = upcoming(*this, {"a", "b", "c", "d", "e"}, icon);
  list.insert(list.begin() + 1, UpcomingIconApplication{icon, fileTarget(9, std::nullopt, "png")});
  applier().applyAhead(list);
  // The count and the prewarm are visible before the executor is pumped, while the applies
  // themselves reach the service only in the pump below.
  EXPECT_EQ(applier().applicationsAheadCount(), 3u);
  ASSERT_EQ(system.prewarms.size(), 1u);
  EXPECT_EQ(system.prewarms[0].first, "d");
  pump();
  EXPECT_EQ(system.appliedBundles(), (std::vector<std::string>{"a", "b", "c"})) << "the file in between is skipped";
  finish(applier().endReconciliationBatch());
}

// Covers two separate reasons for not starting anything: no open batch on the first applier, and
// the switch turned off on a second applier that does have one.
TEST_F(ApplierFixture, OutsideABatchOrWithApplyAheadOffOnlyTheFirstIsPrewarmed) {
  const RuleIconReference icon = asset();
  applier().applyAhead(upcoming(*this, {"a", "b"}, icon));
  EXPECT_EQ(applier().applicationsAheadCount(), 0u);
  configuration.isApplyAheadEnabled = false;
  // A separate applier is made from the changed configuration; its open batch leaves the switch as
  // the only reason for not starting c.
  auto off = Applier::make(configuration);
  off->beginReconciliationBatch(false);
  off->applyAhead(upcoming(*this, {"c", "d"}, icon));
  EXPECT_EQ(off->applicationsAheadCount(), 0u);
  pump();
  EXPECT_TRUE(system.applies.empty());
  // Each call prewarms its first application only, so b and d must be missing.
  EXPECT_EQ(system.prewarms, (std::vector<std::pair<std::string, std::string>>{
                                 {"a", "/Applications/a.app"}, {"c", "/Applications/c.app"}}));
  finish(off->endReconciliationBatch());
}

// The meanwhile step runs while the apply started ahead is still held. It can change the fixture,
// such as its epoch, or the icon and target that the later pass will ask for.
struct TakeOverCase {
  const char* name;
  std::function<void(ApplierFixture&, RuleIconReference& passIcon, RuleTarget& passTarget)> meanwhile;
  bool takenOver;
};

class TakeOverTest : public ApplierFixture, public ::testing::WithParamInterface<TakeOverCase> {};

// Starts an apply ahead, holds it in the service, changes one condition, and then lets the pass
// ask for the application. The number of applies shows the decision: one if the result was taken
// over, two if the pass had to apply again.
TEST_P(TakeOverTest, TakesTheResultOverOnlyWhenNothingChanged) {
  const RuleIconReference icon = asset();
  RuleIconReference passIcon = icon;
  RuleTarget passTarget = application("com.example.a");
  applier().beginReconciliationBatch(false);
  applier().applyAhead({{icon, passTarget}});
  // Set before the pump, because the started apply reaches the service only there.
  system.holdApplies = true;
  pump();
  ASSERT_EQ(system.applies.size(), 1u);
  EXPECT_TRUE(system.applies[0].batched);
  GetParam().meanwhile(*this, passIcon, passTarget);
  // Lifts the hold for later applies only. The first stays held until releaseAll, while a second
  // one made after a refused take-over can end by itself.
  system.holdApplies = false;
  // Uses start instead of finish, since the pass can't complete while the first apply is held.
  auto out = start(applier().apply(passIcon, passTarget));
  pump();
  EXPECT_FALSE(out->done) << "the pass waits for the apply started ahead";
  system.releaseAll();
  ASSERT_TRUE(main.runUntil([&] { return out->done; }, std::chrono::seconds(20)));
  EXPECT_EQ(describe(out->error), "ok");
  EXPECT_EQ(system.applies.size(), GetParam().takenOver ? 1u : 2u);
  // The entry is used up whether its result was taken over or refused.
  EXPECT_EQ(applier().applicationsAheadCount(), 0u);
  finish(applier().endReconciliationBatch());
  ASSERT_EQ(notifications.size(), 1u);
  // Even when the service was called twice, the application is announced once.
  EXPECT_EQ(notifications[0].size(), 1u);
}

// Each row after the first changes a single condition, and each change alone must refuse the
// result. An epoch that can't be read counts as a change too, as nothing then shows that the index
// stayed the same.
INSTANTIATE_TEST_SUITE_P(
    Table, TakeOverTest,
    ::testing::Values(
        TakeOverCase{"Unchanged", [](ApplierFixture&, RuleIconReference&, RuleTarget&) {}, true},
        TakeOverCase{"EpochChanged", [](ApplierFixture& f, RuleIconReference&, RuleTarget&) { f.epoch = "8-2.0"; },
                     false},
        TakeOverCase{"EpochUnavailable", [](ApplierFixture& f, RuleIconReference&, RuleTarget&) { f.epoch.reset(); },
                     false},
        TakeOverCase{"OtherIcon",
                     [](ApplierFixture& f, RuleIconReference& icon, RuleTarget&) { icon = f.asset("other.png"); }, false},
        TakeOverCase{"TargetChanged",
                     [](ApplierFixture&, RuleIconReference&, RuleTarget& target) {
                       // Path and bundle stay the same; the different generation fingerprint alone
                       // must make it another target.
                       target.applicationGenerationFingerprint = validFingerprint();
                     },
                     false}),
    [](const ::testing::TestParamInfo<TakeOverCase>& info) { return std::string(info.param.name); });

// Here the icon and target match and nothing changes between the end of the apply ahead and the
// pass, so only a comparison of the epochs around the apply itself can refuse the result.
TEST_F(ApplierFixture, EpochChangedWhileTheApplyAheadRanIsNotTakenOver) {
  // The epoch moves during the apply itself: before and after differ.
  system.duringApply = [this] { epoch = "9-" + std::to_string(system.applies.size()); };
  const RuleIconReference icon = asset();
  const RuleTarget target = application("com.example.a");
  applier().beginReconciliationBatch(false);
  applier().applyAhead({{icon, target}});
  pump();
  // Removed before the pass, so that its own apply no longer moves the epoch.
  system.duringApply = nullptr;
  auto out = finish(applier().apply(icon, target));
  EXPECT_EQ(describe(out->error), "ok");
  EXPECT_EQ(system.applies.size(), 2u);
  finish(applier().endReconciliationBatch());
}

// Checks the same refusal with the real epoch function over an index file on disk instead of the
// scripted epoch.
TEST_F(ApplierFixture, RewrittenStoreIndexRefusesTheTakeOver) {
  const std::filesystem::path caches = dir.path() / "Caches";
  const std::filesystem::path index = caches / "com.apple.iconservices" / "store.index";
  writeFile(index, "one");
  // Set before the first applier() call of this test. The path is captured by value, so the
  // function keeps its own copy.
  configuration.indexEpoch = [caches] { return systemicons::iconServicesIndexEpoch(caches); };
  const RuleIconReference icon = asset();
  const RuleTarget target = application("com.example.a");
  applier().beginReconciliationBatch(false);
  applier().applyAhead({{icon, target}});
  pump();
  ASSERT_EQ(system.applies.size(), 1u);
  // Read after the apply ahead has ended, so the difference checked below comes from the replaced
  // file alone.
  const std::optional<std::string> before = systemicons::iconServicesIndexEpoch(caches);
  ASSERT_TRUE(before.has_value());
  // IconServices is reset: a new index file under the same name (kept alive so the inode is not reused).
  std::filesystem::rename(index, caches / "old.index");
  writeFile(index, "two");
  // Guards the premise: if the new file gave the same epoch, the second apply expected below would
  // have no cause.
  ASSERT_NE(systemicons::iconServicesIndexEpoch(caches), before);
  auto out = finish(applier().apply(icon, target));
  EXPECT_EQ(describe(out->error), "ok");
  EXPECT_EQ(system.applies.size(), 2u);
  finish(applier().endReconciliationBatch());
}

// A failure is taken over like a success when icon, target and epochs are unchanged. The pass
// throws the mapped error without calling the service again, so the count stays at one.
TEST_F(ApplierFixture, FailedApplyAheadWithUnchangedEpochsIsThrownWithoutAnotherAttempt) {
  system.applyOutcomes = {errorOf(kIconHelperErrorDomain, 7)};
  const RuleIconReference icon = asset();
  const RuleTarget target = application("com.example.a");
  applier().beginReconciliationBatch(false);
  applier().applyAhead({{icon, target}});
  pump();
  auto out = finish(applier().apply(icon, target));
  EXPECT_EQ(describe(out->error), applyErrorText(Kind::appManagementAuthorizationRequired));
  EXPECT_EQ(system.applies.size(), 1u);
  finish(applier().endReconciliationBatch());
  // The failed apply changed nothing that needs announcing, also when it was started ahead.
  EXPECT_TRUE(notifications.empty());
}

// The second request ahead names another icon for the same application and is ignored, so
// first.png is still what gets applied. The pass then asks for second.png, can't use that result
// and applies again.
TEST_F(ApplierFixture, AnApplicationAlreadyAheadIsNotStartedAgainAndANewIconDiscardsIt) {
  const RuleIconReference first = asset("first.png");
  const RuleIconReference second = asset("second.png");
  const RuleTarget target = application("com.example.a");
  applier().beginReconciliationBatch(false);
  applier().applyAhead({{first, target}});
  applier().applyAhead({{second, target}});
  // Still one entry, checked before the pump, so the second request neither added nor queued
  // anything.
  EXPECT_EQ(applier().applicationsAheadCount(), 1u);
  pump();
  ASSERT_EQ(system.applies.size(), 1u);
  EXPECT_EQ(std::filesystem::path(system.applies[0].image).filename(), "first.png");
  auto out = finish(applier().apply(second, target));
  EXPECT_EQ(describe(out->error), "ok");
  ASSERT_EQ(system.applies.size(), 2u);
  EXPECT_EQ(std::filesystem::path(system.applies[1].image).filename(), "second.png");
  finish(applier().endReconciliationBatch());
}

// The restore must come after the apply that is already under way; otherwise that apply could end
// later and put the custom icon back over the restored one.
TEST_F(ApplierFixture, RestoreAwaitsAndDiscardsTheApplyAhead) {
  const RuleTarget target = application("com.example.a");
  applier().beginReconciliationBatch(false);
  applier().applyAhead({{asset(), target}});
  system.holdApplies = true;
  // Brings the apply into the service, where it stays held, so the restore meets a running apply
  // and not one still waiting to start.
  pump();
  auto out = start(applier().restore(target));
  pump();
  EXPECT_FALSE(out->done);
  EXPECT_TRUE(system.restores.empty()) << "the restore waits for the apply ahead to end";
  system.releaseAll();
  ASSERT_TRUE(main.runUntil([&] { return out->done; }, std::chrono::seconds(20)));
  EXPECT_EQ(system.restores, std::vector<std::string>{target.url});
  finish(applier().endReconciliationBatch());
}

// Checks the order at the close: the applies ahead end first, then the refresh batch closes once
// for everything in it.
TEST_F(ApplierFixture, OutermostCloseDrainsTheAppliesAheadBeforeTheRefreshAndAnnouncesEach) {
  const RuleIconReference icon = asset();
  applier().beginReconciliationBatch(false);
  // Finished before anything starts ahead, so this change is already recorded and waits for an
  // announcement.
  auto restored = finish(applier().restore(application("com.example.z")));
  applier().applyAhead(upcoming(*this, {"b", "a"}, icon));
  system.holdApplies = true;
  pump();
  // Both applies must really be held, or the checks that the close is waiting would prove nothing.
  ASSERT_EQ(system.held.size(), 2u);
  auto closing = start(applier().endReconciliationBatch());
  pump();
  EXPECT_FALSE(closing->done) << "the close waits for the applications ahead";
  EXPECT_TRUE(events.empty()) << "the refresh batch closes only after the drain";
  system.releaseAll();
  ASSERT_TRUE(main.runUntil([&] { return closing->done; }, std::chrono::seconds(20)));
  // One refresh covers the restore and both applies.
  EXPECT_EQ(events, std::vector<std::string>{"refresh"});
  // Each drained entry posts its own notification; the first also carries what changed earlier.
  ASSERT_EQ(notifications.size(), 2u);
  EXPECT_EQ(notifications[0], (std::vector<std::string>{fileURL("/Applications/b.app"),
                                                        fileURL("/Applications/com.example.z.app")}));
  // The second entry carries only itself, because the first notification has already taken the
  // earlier change with it.
  EXPECT_EQ(notifications[1], std::vector<std::string>{fileURL("/Applications/a.app")});
  EXPECT_EQ(applier().applicationsAheadCount(), 0u);
  EXPECT_FALSE(applier().hasSystemRefreshBatch());
}

// A started task may outlive its applier; it must then end without reaching the system-icon
// service.
TEST_F(ApplierFixture, ATaskAheadOfAGoneApplierYieldsApplyFailed) {
  applier().beginReconciliationBatch(false);
  applier().applyAhead({{asset(), application("com.example.a")}});
  // Dropped before the pump, while the task is queued but has not run. No batch close follows,
  // since there is no applier left to close it on.
  made.reset();
  pump();
  EXPECT_TRUE(system.applies.empty());
}

}  // namespace
}  // namespace quillet::rules::testing
