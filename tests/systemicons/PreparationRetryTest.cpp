/*
 * Drives the handling of a failed icon cache install reply from end to end, over real override and
 * marker stores, with the helper, the bridge and the delays scripted. A test stages a pending
 * override, hands a context with an error reply to the service functions, and then waits on one
 * condition variable for the resent install or the final outcome. A busy reply leads to the same
 * entries being sent again, a missing-entries reply to a fresh rendering first, and a second
 * failure to abandoning. The recorded calls are shared with queue threads, so the tests settle the
 * queues before they take the lock and count.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/Dispatch.h"
#include "systemicons/helperclient/ApplicationFinderLayerMutationExecutor.h"
#include "systemicons/ApplyRoleFakes.h"
#include "systemicons/apply/FinderPreMaskInstall.h"
#include "systemicons/apply/InstallCommit.h"
#include "systemicons/OverrideStoreSupport.h"
#include "systemicons/apply/PreMaskReplyGate.h"
#include "systemicons/PreparationFakes.h"
#include "systemicons/apply/PreparationRetry.h"
#include "systemicons/helperclient/PrivilegedHelperFailure.h"
#include "systemicons/helperclient/SystemIconErrors.h"

namespace quillet::systemicons::testing {
namespace {

namespace fs = std::filesystem;
namespace Service = SystemIconService;
using Kind = QuilletApplicationFinderLayerMutationKind;

// The three values identify whose work a test sees: an install carrying kFirstUUID repeats the
// entries of the first attempt, one carrying kRenderedUUID came out of a new rendering by the
// scripted bridge.
constexpr const char* kBundle = "com.example.Editor";
constexpr const char* kFirstUUID = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F1";
constexpr const char* kRenderedUUID = "11111111-2222-4333-8444-555555555555";
// An upper bound only: the waits return as soon as their condition holds, so the length costs time
// just when a test is failing.
constexpr auto kWait = std::chrono::seconds(20);

// The failure kind enters userInfo only when one is given, so an error without it has no such key
// at all rather than an empty value.
platform::Error cacheStoreError(std::int64_t code, const std::optional<std::string>& failureKind,
                                const std::string& text) {
  platform::Error error;
  error.domain = kIconCacheStoreErrorDomain;
  error.code = code;
  error.description = text;
  error.userInfo = nlohmann::json::object({{platform::kLocalizedDescriptionKey, text}});
  if (failureKind) error.userInfo[kIconCacheFailureKindKey] = *failureKind;
  return error;
}

// Has a code but no failure kind. The tests use it for the path that resends the identical entries
// without rendering.
const platform::Error kBusy = cacheStoreError(99, std::nullopt, "The icon cache is busy.");
// Carries both code 19 and the failure kind, and takes the other path: materialise, wait, render,
// send.
const platform::Error kEntriesMissing =
    cacheStoreError(19, std::string("requestedEntriesMissing"), "IconServices removed the requested entries.");

// The apply's services over a real override store and marker store, a scripted helper client, test queues (a serial
// queue stands in for the main actor) and a manual scheduler that records each delay and runs the work at once.
class RetryWorld final : public StoreUnitRendering,
                         public IconMaterialisation,
                         public DelayedWork,
                         public SystemIconApplyHelperClient {
 public:
  // Everything is wired with raw pointers to this object, so the world must stay where it was
  // built and outlive all queued work; the destructor takes care of the second part.
  RetryWorld() : preparation(store.base() / "preparation") {
    auto built = std::make_shared<SystemIconApplyServices>();
    built->systemIconQueue = &serviceQueue;
    built->bridgeQueue = &bridgeQueue;
    // The empty deleter makes this a borrowed pointer: the store stays owned by the `store`
    // member, and dropping the services must not free it a second time.
    built->overrideStore = std::shared_ptr<const SystemIconOverrideStore>(store.store.get(), [](auto*) {});
    // The same marker store that the rendering writes through, so retry and preparation see one
    // set of marker files.
    built->reapplyMarkerStore = preparation.markers;
    built->verifiedInstallLedger = std::make_shared<const SystemIconVerifiedInstallLedger>(store.defaults, "ledger");
    // Aliases an empty shared_ptr, which gives a pointer to the world without ownership; the last
    // copy going away deletes nothing.
    built->helper = std::shared_ptr<SystemIconApplyHelperClient>(std::shared_ptr<void>(), this);
    // Reads currentGeneration at each call, so a case can replace the application after staging
    // simply by changing that field.
    built->targetGenerationIdentifier = [this](const std::string&, const std::string&) {
      std::lock_guard guard(lock);
      return currentGeneration;
    };
    built->inspectFinderInfo = [](const std::string&) { return finder::FinderInspection{}; };
    built->runOnMain = [this](std::function<void()> work) { mainQueue.async(std::move(work)); };
    built->endBundleOperation = [this](const std::string& bundleIdentifier) {
      std::lock_guard guard(lock);
      endedOperations.push_back(bundleIdentifier);
    };
    // Operation and current index epoch are the same text, so a comparison of the two finds no
    // change and cannot influence a case.
    built->operationIndexEpoch = [](const std::string&) { return std::optional<std::string>("1-2.3"); };
    built->currentIndexEpoch = [] { return std::optional<std::string>("1-2.3"); };
    // Hands the result to the completion unaltered, which lets the tests compare the outcome with
    // the exact error they expect.
    built->reportOutcome = [](const std::optional<std::string>&, const std::optional<platform::Error>& result,
                              const std::shared_ptr<SystemIconBoolCompletion>& completion) {
      completion->complete(result);
    };
    built->enqueueDesktopRefresh = [](std::vector<SystemIconRefreshTarget>,
                                      std::shared_ptr<SystemIconRefreshCompletion> completion) {
      completion->finish();
    };
    built->applicationDisplayName = "Quillet";

    // The world renders through its own preparation, records each materialisation and each delay, and runs the
    // delayed work at once.
    retry.rendering = this;
    retry.materialisation = this;
    retry.scheduler = this;
    // The live reader of pending images is kept, because the cases that edit or delete the staged
    // file need a real read from disk to fail.
    retry.pendingImages = PreparationRetryServices::live().pendingImages;
    retry.system = &system;

    // This and the callbacks after it lead back into the real service functions, so a failed reply
    // runs through validation, retry, resend and abandonment as one chain. The two that pass
    // `retry` use the member as it stands when they are called.
    built->validatePendingForRetry = [](const InstallReplyContext& context) {
      return Service::validatePendingForRetry(context);
    };
    built->retryApplicationInstall = [this](InstallReplyContext context) {
      Service::retryApplicationInstall(retry, std::move(context));
    };
    built->regenerateApplicationEntries = [this](InstallReplyContext context) {
      Service::regenerateApplicationEntries(retry, std::move(context));
    };
    built->abandonFailedCachePreparation = [](platform::Error error, InstallReplyContext context) {
      Service::abandonFailedCachePreparation(std::move(error), std::move(context));
    };
    built->abandonAfterFinderLayerAbort = [](platform::Error error, InstallReplyContext context) {
      Service::abandonAfterFinderLayerAbort(std::move(error), std::move(context));
    };
    built->resendApplicationInstall = [](InstallReplyContext context, SystemIconCacheEntries entries) {
      Service::resendApplicationInstall(std::move(context), std::move(entries));
    };
    // Published last, once every callback is set; stagedContext copies this pointer into each
    // request.
    services = built;
  }

  SystemIconCacheEntries renderApplicationStoreUnits(const platform::Bytes& png, const std::string& applicationURL,
                                                     const std::string& bundleIdentifier) override {
    // Runs the real rendering over the preparation's services, so the marker is written and
    // removed around the scripted bridge call.
    return Service::renderApplicationStoreUnits(preparation.services, png, applicationURL, bundleIdentifier);
  }
  void materializeApplicationIcon(const std::string& path) override {
    std::lock_guard guard(lock);
    materialised.push_back(path);
  }
  void scheduleAfter(platform::DispatchQueue& queue, double seconds, std::function<void()> work) override {
    {
      std::lock_guard guard(lock);
      delays.push_back(seconds);
    }
    // The delay is not waited for, but the work still goes through the given queue: it runs after
    // what is already queued there and not inside the caller.
    queue.async(std::move(work));
  }

  // A round drains the service, bridge and main queues in turn, and a later round catches work
  // that one of them posted back to an earlier one. A lock guard that a test declares after the
  // world is released before this runs; were it still held, queued work needing the lock would
  // block the drain for good.
  ~RetryWorld() {
    // Let queued work finish before the objects it reaches go away.
    for (int i = 0; i < 3; ++i) {
      serviceQueue.sync([] {});
      bridgeQueue.sync([] {});
      mainQueue.sync([] {});
    }
  }

  // Stages the apply's pending override and builds the context of its first install, failed with `reply`.
  InstallReplyContext stagedContext(std::optional<platform::Error> reply, bool masked) {
    // The token is kept in the world as well as in the context, so a test can discard this very
    // override or check that it is the one that survived.
    token = store.store->stagePendingOverride(png, kBundle, store.editor.string(), generation);
    InstallReplyContext context;
    context.reply = std::move(reply);
    context.finderPreMaskApplied = masked;
    context.request.bundleIdentifier = kBundle;
    context.request.allowsPrivilegedHelperRegistration = true;
    // Result and flag are set under one lock before the notification, so a waiter that sees
    // `completed` also sees the matching outcome.
    context.request.completion = std::make_shared<SystemIconBoolCompletion>(
        [this](SystemIconBoolCompletion::Result result) {
          std::lock_guard guard(lock);
          outcome = std::move(result);
          completed = true;
          changed.notify_all();
        },
        false, "Apply the icon");
    context.request.imageURL = "/Users/me/icon.png";
    context.request.imageData = png;
    // Equal to currentGeneration at the start, both being 64 times 'a', so the generation check
    // passes until a case changes one side.
    context.request.expectedTargetGenerationIdentifier = generation;
    context.request.applicationURL = store.editor.string();
    context.request.operatingSystemVersion = kOperatingSystemVersion;
    context.request.services = services;
    context.imageData = png;
    context.stagingToken = token;
    context.entries = entriesNamed(kFirstUUID);
    return context;
  }

  // The helper client: the path as scripted, aborts answered at once, installs kept for the test to answer.
  std::string helperApplicationPath(const std::string& url) override { return helperPath.value_or(url); }
  void performApplicationFinderLayerMutation(Kind kind, const std::string&, const std::string&,
                                             const std::string& generation, PrivilegedHelperRegistrationPolicy policy,
                                             HelperCompletion completion) override {
    // The answer is copied under the lock and delivered after it is released: the completion can
    // go on to end the operation or store the outcome, and both take the same non-recursive mutex.
    std::optional<platform::Error> answer;
    {
      std::lock_guard guard(lock);
      mutations.push_back({kind, policy, generation});
      answer = abortAnswer;
    }
    completion(answer);
  }
  bool enqueueInstall(PrivilegedHelperInstallGroupCommit::Request request) override {
    std::lock_guard guard(lock);
    // The request is accepted but left unanswered; its completion stays in the stored copy until
    // the test calls it, which lets the test look at the state while the retry is still open.
    installs.push_back(std::move(request));
    changed.notify_all();
    return true;
  }
  void flushInstallGroupCommit() override {
    std::lock_guard guard(lock);
    ++flushes;
  }
  void inspectTransaction(const std::string&, PrivilegedHelperRegistrationPolicy,
                          std::function<void(std::optional<contract::QuilletIconCacheTransactionInspection>,
                                             std::optional<platform::Error>)>) override {
    // Records a failure without stopping the test, and drops the callback. The same holds for the
    // two calls below, which have no place in a retry either.
    ADD_FAILURE() << "the retry inspected a transaction";
  }
  void restoreCacheEntries(const std::string&, const std::string&, PrivilegedHelperRegistrationPolicy,
                           HelperCompletion) override {
    ADD_FAILURE() << "the retry restored cache entries";
  }
  void verifiedHelperFingerprint(std::function<void(std::optional<std::string>)>) override {
    ADD_FAILURE() << "the retry asked for the helper's fingerprint";
  }

  // Waits for the apply's outcome (nullopt: success); a test failure when none arrives.
  std::optional<platform::Error> awaitOutcome() {
    std::unique_lock guard(lock);
    // A timeout also returns nullopt, just as success does; the expectation here is what tells the
    // two apart.
    EXPECT_TRUE(changed.wait_for(guard, kWait, [&] { return completed; })) << "no outcome";
    return outcome;
  }
  // Waits for the n-th install request and answers it.
  PrivilegedHelperInstallGroupCommit::Request awaitInstall(std::size_t n) {
    // Counts from 1, so awaitInstall(1) returns installs[0]. An apply that completes first ends
    // the wait early and yields an empty request, which the comparisons in the test then expose.
    // The test answers by calling the completion of the returned copy.
    std::unique_lock guard(lock);
    EXPECT_TRUE(changed.wait_for(guard, kWait, [&] { return installs.size() >= n || completed; }));
    if (installs.size() < n) return {};
    return installs[n - 1];
  }
  // Both waits above end when the apply completed; settle() lets every queue run dry.
  void settle() {
    // Must be called without holding `lock`, since the work being drained may need it.
    for (int i = 0; i < 3; ++i) {
      serviceQueue.sync([] {});
      bridgeQueue.sync([] {});
      mainQueue.sync([] {});
    }
  }

  std::optional<SystemIconOverridePending> pending() const { return store.store->pendingOverride(kBundle); }

  struct Mutation {
    Kind kind;
    PrivilegedHelperRegistrationPolicy policy;
    std::string generation;
  };

  // Declared before `preparation` because members are initialised in this order and the
  // preparation's directory is built from store.base(). It is also destroyed last, after the
  // services that borrow from it.
  OverrideStoreWorld store;
  PreparationWorld preparation;
  // Set during a case whose marker removal must fail.
  std::optional<PreparationWorld::FailingMarkerRemoval> failingMarkerRemoval;
  platform::DispatchQueue serviceQueue{"test.system-icons"};
  platform::DispatchQueue bridgeQueue{"test.system-icons.bridge"};
  platform::DispatchQueue mainQueue{"test.main"};
  std::shared_ptr<SystemIconApplyServices> services;
  // Reports the same version string that stagedContext puts into the request, so the two agree in
  // these tests.
  FakeSystemVersion system{kOperatingSystemVersion};
  PreparationRetryServices retry;

  platform::Bytes png = pngBytes(64, 64);
  // The generation the override is staged for and the request expects. Cases leave it alone and
  // change currentGeneration or the request instead.
  std::string generation = std::string(64, 'a');
  SystemIconOverrideStagingToken token;

  // Guards the records, the outcome and currentGeneration, which queue threads touch. Cases set
  // their scripted answers before they start the work.
  std::mutex lock;
  std::condition_variable changed;
  // What the application is said to be now; another letter plays an application replaced since
  // staging.
  std::string currentGeneration = std::string(64, 'a');
  // None makes helperApplicationPath return the URL it was given.
  std::optional<std::string> helperPath;
  // None means that the helper confirmed the abort.
  std::optional<platform::Error> abortAnswer;
  std::vector<Mutation> mutations;
  std::vector<PrivilegedHelperInstallGroupCommit::Request> installs;
  int flushes = 0;
  std::vector<std::string> endedOperations, materialised;
  std::vector<double> delays;
  // Needed next to `outcome`, whose nullopt alone could mean either success or not finished yet.
  bool completed = false;
  std::optional<platform::Error> outcome;
};

// ---- Class 1 ----

TEST(PreparationRetry, ABusyDaemonGetsTheIdenticalEntriesOnceMoreAndASecondBusyReplyAbandons) {
  // Each case gets a busy reply, one resend and a second busy reply; they differ only in whether a
  // Finder mask must be taken off and whether that works.
  struct Case {
    const char* name;
    bool masked;
    std::optional<platform::Error> abortAnswer;
  };
  const platform::Error abortFailure = platform::Error{"orvex.Quillet.PrivilegedHelper", 5, {}, "The helper is gone."};
  for (const Case& each : {Case{"no mask", false, std::nullopt}, Case{"masked, abort confirmed", true, std::nullopt},
                           Case{"masked, abort failed", true, abortFailure}}) {
    SCOPED_TRACE(each.name);
    RetryWorld world;
    world.abortAnswer = each.abortAnswer;
    Service::deliverInstallReply(world.stagedContext(kBusy, each.masked));
    const auto resent = world.awaitInstall(1);
    // The first UUID shows that nothing was rendered anew for the retry.
    EXPECT_EQ(resent.entries, entriesNamed(kFirstUUID));
    EXPECT_EQ(resent.bundleIdentifier, kBundle);
    EXPECT_EQ(resent.targetGenerationIdentifier, world.generation);
    {
      std::lock_guard guard(world.lock);
      EXPECT_TRUE(world.mutations.empty());  // nothing rolled back while the retry goes on
      EXPECT_TRUE(world.endedOperations.empty());
    }
    resent.completion(kBusy);
    const auto outcome = world.awaitOutcome();
    // Draining the queues before counting gives a wrongly sent further install the chance to be
    // recorded.
    world.settle();
    ASSERT_TRUE(outcome);
    std::lock_guard guard(world.lock);
    EXPECT_EQ(world.installs.size(), 1u);
    EXPECT_EQ(world.endedOperations, std::vector<std::string>{kBundle});
    // With no mask there is nothing to roll back: no abort goes out, the cache error comes back as
    // it was, and the pending override is dropped.
    if (!each.masked) {
      EXPECT_EQ(*outcome, kBusy);
      EXPECT_TRUE(world.mutations.empty());
      EXPECT_FALSE(world.pending());
      continue;
    }
    ASSERT_EQ(world.mutations.size(), 1u);
    EXPECT_EQ(world.mutations[0].kind, Kind::abort);
    // The abort demands an enabled helper even though the request itself allows registering one.
    EXPECT_EQ(world.mutations[0].policy, PrivilegedHelperRegistrationPolicy::requireEnabled);
    if (!each.abortAnswer) {
      EXPECT_EQ(*outcome, kBusy);
      EXPECT_FALSE(world.pending());
    } else {
      // The Finder layer may still be masked: the pending override survives and both failures are named.
      EXPECT_EQ(outcome->domain, kFinderPreMaskErrorDomain);
      // The text is a fixed opening, then the cache error, "; " and the abort error. The
      // underlying error is the cache one, with code 99, not the abort's 5.
      EXPECT_EQ(outcome->code, 3);
      EXPECT_EQ(outcome->description,
                "The cache preparation failed and the Finder layer rollback could not be confirmed: The icon cache is "
                "busy.; The helper is gone.");
      EXPECT_EQ(outcome->userInfo[platform::kUnderlyingErrorKey]["code"], 99);
      ASSERT_TRUE(world.pending());
      EXPECT_EQ(world.pending()->token, world.token);
    }
  }
}

// A resend answered without error must end like a first install that succeeded: the pending
// override is gone and the snapshot holds a record for the bundle.
TEST(PreparationRetry, TheRetriedInstallCommitsThePendingOverride) {
  RetryWorld world;
  Service::deliverInstallReply(world.stagedContext(kBusy, false));
  world.awaitInstall(1).completion(std::nullopt);
  EXPECT_EQ(world.awaitOutcome(), std::nullopt);
  world.settle();
  EXPECT_FALSE(world.pending());
  const auto snapshot = world.store.store->loadSnapshot().first;
  EXPECT_EQ(snapshot.records.count(kBundle), 1u);
}

// ---- Class 2 ----

TEST(PreparationRetry, MissingEntriesAreMaterialisedRenderedInsideAMarkerAndSentOnce) {
  // Only one bridge answer is scripted, so a second rendering would run into the bridge's error
  // for an exhausted script as well as raise the call count.
  RetryWorld world;
  world.preparation.bridge->answer(entriesNamed(kRenderedUUID));
  Service::deliverInstallReply(world.stagedContext(kEntriesMissing, false));
  const auto resent = world.awaitInstall(1);
  EXPECT_EQ(resent.entries, entriesNamed(kRenderedUUID));
  {
    std::lock_guard guard(world.lock);
    EXPECT_EQ(world.materialised, std::vector<std::string>{world.store.editor.string()});
    // The retry asked for a quarter of a second between materialising and rendering; the scheduler
    // noted the value and ran the work at once.
    EXPECT_EQ(world.delays, std::vector<double>{0.25});
  }
  const auto calls = world.preparation.bridge->calls();
  ASSERT_EQ(calls.size(), 1u);
  // The bridge read this marker while it was being called. Together with the check below that none
  // is left, it shows that rendering lay between writing and removing the marker.
  ASSERT_TRUE(calls[0].marker);
  EXPECT_EQ(calls[0].marker->operatingSystemVersion, kOperatingSystemVersion);
  EXPECT_EQ(calls[0].image.size(), QSize(64, 64));  // rendered from the verified bytes
  EXPECT_FALSE(world.preparation.marker(kBundle));
  // A second missing-entries reply is not retried again.
  resent.completion(kEntriesMissing);
  EXPECT_EQ(world.awaitOutcome(), kEntriesMissing);
  world.settle();
  EXPECT_EQ(world.preparation.bridge->calls().size(), 1u);
  EXPECT_FALSE(world.pending());
}

TEST(PreparationRetry, AFailedRetryPreparationAbandonsWithoutAnotherInstall) {
  struct Case {
    const char* name;
    std::function<void(RetryWorld&)> arrange;
    std::function<void(const platform::Error&, RetryWorld&)> check;
    bool pendingSurvives;
  };
  // Every case alters the world after staging and before the reply is delivered. The edited image
  // keeps its 64 by 64 size, so its content alone gives the change away.
  const std::vector<Case> cases = {
      {"staged image edited during the wait",
       [](RetryWorld& w) { writeBytes(w.pending()->imageURL, pngBytes(64, 64, 0xff0000)); },
       [](const platform::Error& e, RetryWorld&) {
         EXPECT_EQ(e, Service::makeError(kPendingAssetChangedBeforeRetryMessage));
       },
       false},
      {"staged image gone", [](RetryWorld& w) { fs::remove(w.pending()->imageURL); },
       [](const platform::Error& e, RetryWorld&) { EXPECT_TRUE(platform::isPosixError(e, ENOENT)) << e.description; },
       false},
      {"application replaced", [](RetryWorld& w) { w.currentGeneration = std::string(64, 'b'); },
       [](const platform::Error& e, RetryWorld&) {
         EXPECT_EQ(e.description,
                   "The target application changed while its icon cache entries were being prepared. Quillet preserved "
                   "the request for a safe retry.");
       },
       false},
      {"rendering fails",
       [](RetryWorld& w) { w.preparation.bridge->answer(bridgeError(3, "IconServices refused the image.")); },
       [](const platform::Error& e, RetryWorld&) { EXPECT_EQ(e, bridgeError(3, "IconServices refused the image.")); },
       false},
      {"marker not removable after a successful rendering",
       [](RetryWorld& w) {
         w.preparation.bridge->answer(entriesNamed(kRenderedUUID));
         // The failure is switched on from inside the bridge call, when the marker already exists,
         // so only its removal fails. The rendered entries must then not be sent, although
         // rendering itself succeeded.
         w.preparation.bridge->duringNextCall([&w] { w.failingMarkerRemoval.emplace(kBundle); });
       },
       [](const platform::Error& e, RetryWorld&) { EXPECT_TRUE(platform::isPosixError(e, EIO)) << e.description; },
       false},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    RetryWorld world;
    // Staging comes first because some arrangements reach for the pending override's image file.
    auto context = world.stagedContext(kEntriesMissing, false);
    each.arrange(world);
    Service::deliverInstallReply(std::move(context));
    const auto outcome = world.awaitOutcome();
    world.settle();
    ASSERT_TRUE(outcome);
    each.check(*outcome, world);
    std::lock_guard guard(world.lock);
    EXPECT_TRUE(world.installs.empty());
    // Exactly one entry: the operation is ended once on each failure path, neither left open nor
    // ended twice.
    EXPECT_EQ(world.endedOperations, std::vector<std::string>{kBundle});
    EXPECT_EQ(world.pending().has_value(), each.pendingSurvives);
  }
}

// ---- The pending override read back ----

TEST(PreparationRetry, APendingOverrideReplacedByAnotherWriterIsLeftAlone) {
  RetryWorld world;
  auto context = world.stagedContext(kBusy, false);
  // Same bundle and generation, but a new token: the token alone separates the other writer's
  // override from this apply's own.
  ASSERT_TRUE(world.store.store->discardPendingOverride(kBundle, world.token));
  const auto other =
      world.store.store->stagePendingOverride(pngBytes(32, 32), kBundle, world.store.editor.string(), world.generation);
  Service::deliverInstallReply(std::move(context));
  // The outcome is the changed pending override rather than kBusy, and the newer override stays
  // with its own token.
  EXPECT_EQ(world.awaitOutcome(), Service::makeError(kPendingChangedBeforeCacheAbandonMessage));
  world.settle();
  ASSERT_TRUE(world.pending());
  EXPECT_EQ(world.pending()->token, other);
  EXPECT_TRUE(world.installs.empty());
}

TEST(PreparationRetry, OnlyTheApplysOwnPendingOverrideForTheExpectedGenerationPasses) {
  struct Case {
    const char* name;
    std::function<void(RetryWorld&, InstallReplyContext&)> arrange;
    std::optional<std::string> expected;  // none: passes
  };
  // Four of the failing cases share one message, as the stored override no longer matches the
  // context. Replacing the application has its own text, since there the override still matches
  // and the generation on disk is what moved.
  const std::vector<Case> cases = {
      {"unchanged", [](RetryWorld&, InstallReplyContext&) {}, std::nullopt},
      {"gone", [](RetryWorld& w, InstallReplyContext&) { w.store.store->discardPendingOverride(kBundle, w.token); },
       std::string(kPendingChangedBeforeRetryMessage)},
      {"rollback confirmed",
       [](RetryWorld& w, InstallReplyContext&) {
         // A fatal assertion leaves only this lambda; the loop below still goes on to validate.
         ASSERT_TRUE(w.store.store->confirmPendingFinderRollback(kBundle, w.token, w.generation));
       },
       std::string(kPendingChangedBeforeRetryMessage)},
      {"another generation expected",
       [](RetryWorld&, InstallReplyContext& c) { c.request.expectedTargetGenerationIdentifier = std::string(64, 'c'); },
       std::string(kPendingChangedBeforeRetryMessage)},
      {"another token",
       [](RetryWorld&, InstallReplyContext& c) { c.stagingToken.rawValue = "00000000-0000-4000-8000-000000000000"; },
       std::string(kPendingChangedBeforeRetryMessage)},
      {"application replaced", [](RetryWorld& w, InstallReplyContext&) { w.currentGeneration = std::string(64, 'd'); },
       std::string("The target application changed while its icon cache entries were being prepared. Quillet "
                   "preserved the request for a safe retry.")},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    RetryWorld world;
    auto context = world.stagedContext(kBusy, false);
    each.arrange(world, context);
    const auto error = Service::validatePendingForRetry(context);
    // Checked first, so that `expected` is not dereferenced below for a case that should have
    // passed.
    ASSERT_EQ(error.has_value(), each.expected.has_value());
    if (error) {
      EXPECT_EQ(error->description, *each.expected);
    }
  }
}

// ---- Re-sending and abandoning ----

TEST(PreparationRetry, AnApplicationReplacedJustBeforeTheResendIsNeverSent) {
  for (bool masked : {false, true}) {
    SCOPED_TRACE(masked);
    RetryWorld world;
    auto context = world.stagedContext(kBusy, masked);
    context.attemptNumber = 1;
    // Changed after staging, so the override and request still agree and only the last look at the
    // application before sending can notice.
    world.currentGeneration = std::string(64, 'e');
    world.serviceQueue.async(
        [context]() mutable { Service::resendApplicationInstall(context, entriesNamed(kRenderedUUID)); });
    const auto outcome = world.awaitOutcome();
    world.settle();
    ASSERT_TRUE(outcome);
    EXPECT_NE(outcome->description.find("The target application changed"), std::string::npos);
    std::lock_guard guard(world.lock);
    EXPECT_TRUE(world.installs.empty());
    EXPECT_FALSE(world.pending());
    // A masked apply sends one abort. It is confirmed here, which is why the pending override is
    // gone in both rounds.
    EXPECT_EQ(world.mutations.size(), masked ? 1u : 0u);
    EXPECT_EQ(world.endedOperations.size(), 1u);
  }
}

// The outcome names the bad identifier instead of the busy error, and the override staged under
// kBundle stays because nothing was discarded on its behalf.
TEST(PreparationRetry, AnInvalidBundleIdentifierIsReportedAndNothingIsDiscarded) {
  RetryWorld world;
  auto context = world.stagedContext(kBusy, false);
  context.request.bundleIdentifier = ".invalid";
  world.serviceQueue.async([context]() mutable { Service::abandonFailedCachePreparation(kBusy, context); });
  const auto outcome = world.awaitOutcome();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->description, "The system icon override has an invalid bundle identifier.");
  EXPECT_TRUE(world.pending());
}

TEST(PreparationRetry, AnAbortOutsideTheApplicationsFoldersFailsAtOnceAndKeepsThePendingOverride) {
  RetryWorld world;
  world.abortAnswer = Service::unsupportedApplicationLocationError();
  auto context = world.stagedContext(kBusy, true);
  // Called with the missing-entries error while the context still holds the busy reply; the
  // description checked below must contain the error that was passed in.
  world.serviceQueue.async([context]() mutable { Service::abandonCachePreparation(kEntriesMissing, context); });
  const auto outcome = world.awaitOutcome();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->code, 3);
  EXPECT_NE(outcome->description.find(kEntriesMissing.description + "; "), std::string::npos);
  EXPECT_NE(outcome->description.find("The Finder icon target is outside a supported Applications folder."),
            std::string::npos);
  EXPECT_TRUE(world.pending());
}

// ---- Abandon after a Finder preparation whose application changed ----

TEST(FinderPreparationAbandon, ThePendingOverrideGoesOnlyWhenTheMaskIsKnownToBeOff) {
  const platform::Error primary = Service::makeError("The target application changed.");
  struct Case {
    const char* name;
    bool abortFailed;
    bool otherToken;
    std::string bundleIdentifier;
    std::function<void(const platform::Error&)> check;
    bool pendingSurvives;
  };
  const std::vector<Case> cases = {
      {"abort failed", true, false, kBundle,
       [](const platform::Error& e) {
         // The same domain as a failed rollback after a cache failure, but code 2 in place of 3,
         // and userInfo holds nothing except the description.
         EXPECT_EQ(e.domain, kFinderPreMaskErrorDomain);
         EXPECT_EQ(e.code, 2);
         EXPECT_EQ(e.userInfo, nlohmann::json::object({{platform::kLocalizedDescriptionKey, e.description}}));
         // rfind with position 0 looks only at the start, so a result of 0 means that the
         // description begins with this text.
         EXPECT_EQ(e.description.rfind("The application changed after Finder preparation, and rollback could not be "
                                       "confirmed: The target application changed.; ",
                                       0),
                   0u);
         EXPECT_NE(e.description.find("The Finder icon target is outside a supported Applications folder."),
                   std::string::npos);
       },
       true},
      {"abort confirmed", false, false, kBundle, [&](const platform::Error& e) { EXPECT_EQ(e, primary); }, false},
      {"abort confirmed, pending replaced", false, true, kBundle,
       [](const platform::Error& e) { EXPECT_EQ(e, Service::makeError(kPendingChangedBeforeFinderAbandonMessage)); },
       true},
      {"invalid identifier", false, false, "bad/identifier",
       [](const platform::Error& e) {
         EXPECT_EQ(e.description, "The system icon override has an invalid bundle identifier.");
       },
       true},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    RetryWorld world;
    auto context = world.stagedContext(std::nullopt, true);
    std::optional<SystemIconOverrideStagingToken> other;
    // Puts a different override in the place of the staged one while the abandon below still
    // carries the old token.
    if (each.otherToken) {
      world.store.store->discardPendingOverride(kBundle, world.token);
      other = world.store.store->stagePendingOverride(pngBytes(16, 16), kBundle, world.store.editor.string(),
                                                      world.generation);
    }
    // An abort error is passed in every case; the flag decides whether it counts, and the
    // confirmed cases must not mention it.
    FinderPreparationAbandon abandon{primary,          Service::unsupportedApplicationLocationError(),
                                     each.abortFailed, each.bundleIdentifier,
                                     world.token,      context.request.completion};
    world.serviceQueue.async([abandon, services = std::shared_ptr<const SystemIconApplyServices>(world.services)] {
      Service::abandonFailedFinderPreparation(abandon, services);
    });
    const auto outcome = world.awaitOutcome();
    world.settle();
    ASSERT_TRUE(outcome);
    each.check(*outcome);
    EXPECT_EQ(world.pending().has_value(), each.pendingSurvives);
    if (other) {
      EXPECT_EQ(world.pending()->token, *other);
    }
    std::lock_guard guard(world.lock);
    // The operation ends under the identifier it was given, even when that identifier is invalid.
    EXPECT_EQ(world.endedOperations, std::vector<std::string>{each.bundleIdentifier});
  }
}

}  // namespace
}  // namespace quillet::systemicons::testing
