// Scopes and their merging, follow-up requests, the circuit breaker, the report's identifiers and raw values,
// and the disabled applier.
#include <thread>

#include <gtest/gtest.h>

#include "platform/Dispatch.h"
#include "rules/AppearanceReconciliationFunctions.h"
#include "rules/AppearanceStore.h"
#include "rules/DisabledIconRuleApplier.h"
#include "AppearanceStoreTestSupport.h"

namespace quillet::rules {
namespace {

using namespace testing;
using Scope = AppearanceReconciliationScope;

// The first argument is the scope already waiting, if there is one, and the second is the new
// request. With nothing waiting the new scope is taken as it is, {"b"} and {"a"} join to
// {"a","b"}, and an all scope absorbs a list from either side.
TEST(ReconciliationScopes, MergeAsAbsentAllAndUnionRulesSay) {
  const Scope a = Scope::applications({"a"});
  const Scope b = Scope::applications({"b"});
  EXPECT_EQ(mergedScope(std::nullopt, a), a);
  EXPECT_EQ(mergedScope(b, a), Scope::applications({"a", "b"}));
  EXPECT_EQ(mergedScope(b, Scope::all()), Scope::all());
  EXPECT_EQ(mergedScope(Scope::all(), a), Scope::all());
  // Kind means only "all" or "a list of applications". The bundle identifiers play no part, so
  // {"a"} and {"b"} are of the same kind although they share no member.
  EXPECT_TRUE(a.isSameKind(b));
  EXPECT_FALSE(a.isSameKind(Scope::all()));
  EXPECT_TRUE(a.contains(RuleTargetIdentity::application("a")));
  EXPECT_FALSE(a.contains(RuleTargetIdentity::application("b")));
  // A list of applications cannot hold a file system identity, so a file is covered only by an all
  // scope.
  EXPECT_FALSE(a.contains(fsIdentity(1)));
  EXPECT_TRUE(Scope::all().contains(fsIdentity(1)));
}

TEST(ReconciliationScopes, FollowUpsOfTheRunningKindQueueAfterThePassOthersAfterTheSequence) {
  auto store = makeStore(std::make_shared<MemoryPersistence>());
  // Nothing runs: the request waits for the next sequence to end.
  store->requestFollowUpReconciliation(Scope::applications({"a"}));
  EXPECT_EQ(store->deferredReconciliationScope(), Scope::applications({"a"}));
  EXPECT_EQ(store->followUpReconciliationScope(), std::nullopt);

  // Starting a pass must not drop what was deferred earlier: the {"a"} requested while idle is
  // still there and joins {"b"} below.
  AppearanceStoreTestAccess::beginPass(*store, Scope::all());
  store->requestFollowUpReconciliation(Scope::applications({"b"}));  // another kind than the running all
  EXPECT_EQ(store->deferredReconciliationScope(), Scope::applications({"a", "b"}));
  store->requestFollowUpReconciliation(Scope::all());
  EXPECT_EQ(store->followUpReconciliationScope(), Scope::all());

  // The running kind is now a list while an all follow-up still waits. The two routes therefore
  // swap: {"c"} goes to the follow-up scope, and the all request goes to the deferred scope, where
  // it absorbs {"a","b"}.
  AppearanceStoreTestAccess::beginPass(*store, Scope::applications({"x"}));
  store->requestFollowUpReconciliation(Scope::applications({"c"}));
  EXPECT_EQ(store->followUpReconciliationScope(), Scope::all());  // anything merged into all stays all
  store->requestFollowUpReconciliation(Scope::all());
  EXPECT_EQ(store->deferredReconciliationScope(), Scope::all());
}

// Two calls with the same code build equal errors, which lets a test compare the breaker's stored
// failure with a freshly built one. The domain is a parameter because the breaker looks at it as
// well as at the code.
platform::Error helperError(std::int64_t code, const char* domain = kPrivilegedHelperErrorDomain) {
  return platform::Error{domain, code, nlohmann::json::object(), "helper " + std::to_string(code)};
}

TEST(CircuitBreaker, TripsOnceOnTrippingHelperCodesOfApplicationTargets) {
  for (std::int64_t code = 1; code <= 10; ++code) {
    // Each code needs its own breaker, since one that has tripped keeps its first failure and
    // would hide the result of later codes.
    PrivilegedHelperReconciliationCircuitBreaker breaker;
    // The parity of the code serves as the "during apply" flag, so both values get tried: code 2
    // is recorded with true and code 5 with false.
    breaker.record(helperError(code), appTarget("com.example.a"), code % 2 == 0);
    const bool trips = code != 7 && code != 10;
    EXPECT_EQ(breaker.failure().has_value(), trips) << code;
    EXPECT_EQ(circuitBreakerHelperErrorCodes().contains(code), trips) << code;
    // The transient codes 3, 4 and 6 also trip the breaker; being transient does not exempt a
    // code.
    EXPECT_EQ(transientHelperErrorCodes().contains(code), code == 3 || code == 4 || code == 6) << code;
    if (trips) {
      EXPECT_EQ(breaker.trippedDuringApply(), code % 2 == 0) << code;
    }
  }

  // Code 4 trips for an application, so each of these four records has one other reason to be
  // ignored: a file target, a folder target, a foreign error domain, and an exception that carries
  // no platform error.
  PrivilegedHelperReconciliationCircuitBreaker breaker;
  breaker.record(helperError(4), fileTarget(1, std::nullopt, "txt"), true);
  breaker.record(helperError(4), folderTarget(2, "docs"), true);
  breaker.record(helperError(4, "orvex.Quillet.IconHelper"), appTarget("com.example.a"), true);
  breaker.record(std::make_exception_ptr(std::runtime_error("plain")), appTarget("com.example.a"), true);
  EXPECT_FALSE(breaker.failure().has_value());

  // An error wrapped in an exception pointer counts like a bare one. The next record differs in
  // both code and flag, so overwriting would show up in both expectations that follow.
  breaker.record(std::make_exception_ptr(platform::ErrorException(helperError(2))), appTarget("com.example.a"), false);
  breaker.record(helperError(4), appTarget("com.example.b"), true);  // the first failure stays
  EXPECT_EQ(breaker.failure(), helperError(2));
  EXPECT_FALSE(breaker.trippedDuringApply());
}

TEST(ReportTypes, FailureIdentifiersJoinTheStableKeyAndTheOperation) {
  using Op = AppearanceReconciliationFailure::Operation;
  AppearanceReconciliationFailure failure{RuleTargetIdentity::application("com.example.notes"), "", Op::previousAttempt,
                                          "m", AppearanceReconciliationFailureReason::general, true};
  EXPECT_EQ(failure.id(), "app:com.example.notes:previousAttempt");
  failure.targetIdentity = RuleTargetIdentity::fileSystem(16777220, 12345, 1700000000, 250, 32768);
  failure.operation = Op::checkpoint;
  // The identifier is built from the current fields on each call, so changing the target and the
  // operation changes it. The message, the reason and the empty text passed second do not appear
  // in it.
  EXPECT_EQ(failure.id(), "fs:16777220:12345:1700000000:250:32768:checkpoint");
}

TEST(ReportTypes, RawValuesRoundTripAndUnknownTextsGiveNothing) {
  using Op = AppearanceReconciliationFailure::Operation;
  using Reason = AppearanceReconciliationFailureReason;
  for (Op op : {Op::resolve, Op::apply, Op::restore, Op::previousAttempt, Op::checkpoint})
    EXPECT_EQ(failureOperationFromRawValue(rawValue(op)), op);
  for (Reason r : {Reason::general, Reason::appManagementAuthorizationRequired, Reason::protectedApplicationCacheConflict,
                   Reason::systemRestartRequired})
    EXPECT_EQ(failureReasonFromRawValue(rawValue(r)), r);
  EXPECT_EQ(rawValue(Op::previousAttempt), "previousAttempt");
  EXPECT_EQ(rawValue(Reason::systemRestartRequired), "systemRestartRequired");
  // Matching is exact: a capital letter or a trailing space is enough to make a text unknown, and
  // the empty text has no default value.
  for (const char* text : {"", "Apply", "apply ", "unknown", "General"}) {
    EXPECT_EQ(failureOperationFromRawValue(text), std::nullopt) << text;
    EXPECT_EQ(failureReasonFromRawValue(text), std::nullopt) << text;
  }
}

TEST(ReportTypes, ReportsCompareAndHashOverAllFields) {
  AppearanceReconciliationReport a = AppearanceReconciliationReport::empty();
  AppearanceReconciliationReport b = a;
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<AppearanceReconciliationReport>{}(a), std::hash<AppearanceReconciliationReport>{}(b));
  b.unavailableApplicationBundleIdentifiers = {"com.example.a"};
  AppearanceReconciliationReport c = a;
  c.unchanged = 1;
  // Four values go in and three stay, because the second b is equal to the first. Equal reports
  // must hash alike for this to work; unequal ones need not differ in hash, so that is not
  // asserted.
  std::unordered_set<AppearanceReconciliationReport> set{a, b, c, b};
  EXPECT_EQ(set.size(), 3u);
}

// Runs a task to its end and keeps what it threw.
QCoro::Task<void> capture(QCoro::Task<void> task, std::string& error, bool& finished) {
  // The await sits inside the try so that a failure of the task ends up in the caller's string.
  // Both references are written when the task ends, possibly much later, so the caller's variables
  // must outlive it.
  try {
    co_await std::move(task);
  } catch (const std::exception& e) {
    error = e.what();
  }
  // Reached after success and after failure alike, so false can only mean that the task is still
  // suspended.
  finished = true;
}

TEST(DisabledApplier, AppliesAndRestoresFailOnTheMainActorAndTheRestDoesNothing) {
  platform::ManualMainExecutor main;
  DisabledIconRuleApplier applier(&main);
  applier.beginReconciliationBatch(true);
  applier.applyAhead({UpcomingIconApplication{RuleIconReference::libraryIcon("i"), appTarget("com.example.a")}});
  EXPECT_EQ(applier.iconServicesIndexEpoch(), std::nullopt);

  // Called on the main actor: the failure is there at once.
  std::string error;
  bool finished = false;
  auto applied = capture(applier.apply(RuleIconReference::libraryIcon("i"), fileTarget(1, std::nullopt, "txt")), error, finished);
  EXPECT_TRUE(finished);
  EXPECT_EQ(error, "Icon Rules are not connected to the icon application service.");
  EXPECT_EQ(reconciliationFailureReason(std::make_exception_ptr(DisabledIconRuleApplier::DisabledError())),
            AppearanceReconciliationFailureReason::general);

  // Called elsewhere: the work continues only when the main actor runs it.
  std::string restoreError;
  bool restoreFinished = false;
  // The task is created on another thread but must live on after that thread ends, hence the
  // optional outside the lambda. The join also orders the memory accesses, so the flag can be read
  // here without a lock.
  std::optional<QCoro::Task<void>> restored;
  std::thread([&] { restored.emplace(capture(applier.restore(appTarget("com.example.a")), restoreError, restoreFinished)); }).join();
  EXPECT_FALSE(restoreFinished);
  // Exactly one continuation was queued, and running it on this thread carries the restore to its
  // failure.
  EXPECT_EQ(main.runPending(), 1u);
  EXPECT_TRUE(restoreFinished);
  EXPECT_EQ(restoreError, "Icon Rules are not connected to the icon application service.");

  std::string endError;
  bool ended = false;
  auto end = capture(applier.endReconciliationBatch(), endError, ended);
  EXPECT_TRUE(ended);
  EXPECT_EQ(endError, "");
}

}  // namespace
}  // namespace quillet::rules
