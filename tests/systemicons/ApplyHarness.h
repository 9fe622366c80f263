/*
 * Builds a SystemIconApplyServices out of lambdas that either call real service code or append a
 * line to a log, and drives it on dispatch queues owned by the harness. A test fills the harness
 * fields and scripts the helper replies, starts an apply with one of the run methods, then reads
 * the result from outcome() and the steps from events(). Helper calls go through
 * ScriptedHelperClient, which records them, takes the next scripted reply, updates its model of
 * the Finder layer and answers on its own queue. Harness and client each guard their records with
 * a mutex of their own. Scripts and fields belong in place before the apply starts, because the
 * queues read them while it runs.
 */
#pragma once
// The install steps of an application icon apply in a temporary world: a real override store, marker store and
// verified-install ledger, the real generation and FinderInfo checks on a real bundle, and a scripted helper
// client whose replies (success, error, repeated, held back) the test chooses per request kind. The other steps
// of the apply (preparation under the mask, retry, abandon, the entry for the replay) are recording stand-ins that
// end the apply the plain way, so each test sees exactly what the install steps decided.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Xattr.h"
#include "systemicons/helperclient/ApplicationIdentity.h"
#include "systemicons/apply/FinderPreMaskInstall.h"
#include "systemicons/apply/InstallCommit.h"
#include "systemicons/OverrideStoreSupport.h"
#include "systemicons/helperclient/PrivilegedHelperFailure.h"
#include "systemicons/helperclient/PrivilegedHelperOperations.h"
#include "systemicons/helperclient/SystemIconErrors.h"

namespace quillet::systemicons::testing {

using namespace std::chrono_literals;
using Kind = QuilletApplicationFinderLayerMutationKind;
using Policy = PrivilegedHelperRegistrationPolicy;

// The description is stored twice, as a field and in userInfo under the localized key, so readers
// of either find the same text. A value the caller passed under that key is overwritten.
inline platform::Error errorOf(const std::string& domain, std::int64_t code, const std::string& description,
                               nlohmann::json userInfo = nlohmann::json::object()) {
  platform::Error error;
  error.domain = domain;
  error.code = code;
  error.description = description;
  userInfo[platform::kLocalizedDescriptionKey] = description;
  error.userInfo = std::move(userInfo);
  return error;
}
inline platform::Error approvalError() { return privilegedHelperNSError(PrivilegedHelperFailure::approvalRequired()); }
inline platform::Error busyLockError() { return errorOf(kIconCacheStoreErrorDomain, 99, "The icon cache is busy."); }
// The failure kind travels in userInfo beside the code; errorOf adds the description to the same
// object, so both keys are present.
inline platform::Error missingEntriesError() {
  return errorOf(kIconCacheStoreErrorDomain, 19, "Entries went missing.",
                 {{kIconCacheFailureKindKey, "requestedEntriesMissing"}});
}
inline platform::Error priorGenerationError() {
  return errorOf(kIconCacheStoreErrorDomain, 30, "An older generation owns the entries.",
                 {{kIconCacheFailureKindKey, "priorGenerationBaselineConflict"}});
}
inline platform::Error plainHelperError() { return errorOf("orvex.Quillet.HelperTest", 5, "The helper said no."); }

// One scripted answer of the helper client.
struct HelperReply {
  // The default reply is a single success delivered at once, which is also what answer() uses when
  // nothing is scripted.
  HelperReply() = default;
  HelperReply(std::optional<platform::Error> error, int times = 1, bool held = false,
              std::vector<std::optional<platform::Error>> extra = {}, bool extraHeld = false)
      : error(std::move(error)), times(times), held(held), extra(std::move(extra)), extraHeld(extraHeld) {}
  // Left implicit so that a test can list plain errors where replies are expected. The explicit
  // optional selects the longer constructor; passing the bare error on would make this constructor
  // delegate to itself.
  HelperReply(platform::Error error) : HelperReply(std::optional<platform::Error>(std::move(error))) {}

  // Empty means success, and only this first answer decides whether the scripted Finder layer
  // changes; the answers in extra never touch it.
  std::optional<platform::Error> error;
  // With 0 the first answer is never delivered, though the beforeReply hook still runs and the
  // extra answers still follow.
  int times = 1;      // a transport that answers twice
  bool held = false;  // kept back until releaseHeld()
  // Further answers to the same request, delivered after the first ones; held back until releaseHeld() when
  // extraHeld is set (a late reply after the apply moved on).
  std::vector<std::optional<platform::Error>> extra;
  bool extraHeld = false;
};

// One recorded call. The detail is the application path for an install, the generation for
// restoreEntries and empty otherwise. Besides the names listed, what can be "fingerprint", or a
// mutation name with "-refused" appended.
struct HelperCall {
  std::string what;  // "mask", "abort", "restore", "install", "inspect", "restoreEntries"
  Policy policy = Policy::requireEnabled;
  std::string detail;
};

// One application's Finder layer as the scripted daemon keeps it: the committed and the pending generation, whether
// the pending mask was confirmed, and the kind of a mutation begun but not finished ("mask", "abort", "restore").
struct ScriptedFinderLayer {
  std::optional<std::string> committed;
  std::optional<std::string> pending;
  bool maskConfirmed = false;
  // While this holds a value, flushInstallGroupCommit() refuses the install whatever the other
  // fields say. The client only ever clears it, so a test that wants this state has to put it in
  // place itself.
  std::optional<std::string> unfinishedMutation;
};

// The scripted helper client: answers on a queue of its own, like the real client.
class ScriptedHelperClient final : public SystemIconApplyHelperClient {
 public:
  // The client for applications under the prefix (the harness's Applications folder); it is this object.
  std::shared_ptr<SystemIconApplyHelperClient> client(std::string prefix) {
    supportedPrefix = std::move(prefix);
    // Aliasing an empty shared_ptr gives a pointer that owns nothing, so releasing it never
    // deletes this object. The client therefore has to outlive everyone who holds the pointer.
    return std::shared_ptr<SystemIconApplyHelperClient>(std::shared_ptr<void>(), this);
  }

  std::string helperApplicationPath(const std::string& applicationURL) override {
    // rfind with position 0 can match only at the start, so this is a prefix test. An empty result
    // means the application is unsupported, which the mutation below turns into a refusal.
    return applicationURL.rfind(supportedPrefix, 0) == 0 ? applicationURL : std::string();
  }
  void performApplicationFinderLayerMutation(Kind kind, const std::string& applicationURL, const std::string& bundle,
                                             const std::string& generation, Policy policy,
                                             HelperCompletion completion) override {
    const std::string what = kind == Kind::mask ? "mask" : kind == Kind::abort ? "abort" : "restore";
    if (helperApplicationPath(applicationURL).empty()) {
      // A refusal is recorded under its own name, so callsOf("mask") does not count it. It uses up
      // no scripted reply and completes on the caller's thread, before this method returns.
      record({what + "-refused", policy, ""});
      completion(privilegedHelperNSError(PrivilegedHelperFailure::cannotUpdateApplication(kOutsideSupportedApplicationsFolder)));
      return;
    }
    // A mutation that succeeds was begun, applied by the application and confirmed, as the real client does.
    answer({what, policy, ""}, std::move(completion), [this, kind, bundle, generation] {
      // This body runs inside answer() with the mutex already held, so it must not call anything
      // that locks it again.
      auto found = finderLayers.find(bundle);
      if (kind == Kind::mask) {
        ScriptedFinderLayer& layer = finderLayers[bundle];
        // Only a layer that has this generation committed and nothing pending stays as it is. With
        // "A" committed, masking "A" changes nothing, while masking "B" leaves "A" committed and
        // makes "B" pending and confirmed. A layer just created has no committed generation, so it
        // always takes the pending one.
        if (layer.committed != generation || layer.pending) {
          layer.pending = generation;
          layer.maskConfirmed = true;
        }
        layer.unfinishedMutation.reset();
      } else if (found != finderLayers.end()) {
        // An abort falls back to the committed generation when there is one. An abort without one,
        // and every restore, removes the layer entirely; if the bundle has no layer, neither does
        // anything.
        if (kind == Kind::abort && found->second.committed) {
          found->second = ScriptedFinderLayer{found->second.committed, std::nullopt, false, std::nullopt};
        } else {
          finderLayers.erase(found);
        }
      }
    });
  }
  bool enqueueInstall(PrivilegedHelperInstallGroupCommit::Request request) override {
    // Queuing sends no answer; the completion waits for flushInstallGroupCommit(). The request is
    // kept twice: installs is the lasting history for the test, queuedInstalls is emptied by each
    // flush.
    std::lock_guard lock(mutex);
    installs.push_back(request);
    queuedInstalls.push_back(std::move(request));
    return true;
  }
  void flushInstallGroupCommit() override {
    std::vector<PrivilegedHelperInstallGroupCommit::Request> drained;
    {
      std::lock_guard lock(mutex);
      // The queue is swapped out under the lock and worked through outside it, because answer()
      // takes the same mutex for each request.
      drained.swap(queuedInstalls);
    }
    for (auto& request : drained) {
      // The daemon's prepare: while it holds the application's Finder layer, an install is taken only under the
      // mask confirmed for its generation, or over a committed layer with nothing pending (carried over to a newer
      // generation); anything else is refused before the cache is touched.
      bool refused = false;
      {
        std::lock_guard lock(mutex);
        // A bundle without a layer skips this check and is never refused here.
        if (auto found = finderLayers.find(request.bundleIdentifier); found != finderLayers.end()) {
          const ScriptedFinderLayer& layer = found->second;
          // An empty pending value equals no generation. With "B" pending and confirmed, an
          // install for "B" is taken and one for "C" is refused, even if "A" is committed, because
          // a pending generation also rules out the committed case.
          const bool confirmed = layer.pending == request.targetGenerationIdentifier && layer.maskConfirmed &&
                                 !layer.unfinishedMutation;
          const bool committedHeld = layer.committed && !layer.pending && !layer.unfinishedMutation;
          refused = !confirmed && !committedHeld;
        }
        // A refused install still appears as "install" among the calls, but the scripted reply
        // stays in its queue for the next install that gets through.
        if (refused) calls.push_back({"install", request.registrationPolicy, request.applicationPath});
      }
      if (refused) {
        replies.async([completion = request.completion] {
          completion(errorOf(kApplicationFinderLayerStoreErrorDomain, kFinderMaskNotConfirmedCode,
                             kFinderMaskNotConfirmedMessage));
        });
        continue;
      }
      answer({"install", request.registrationPolicy, request.applicationPath}, request.completion,
             [this, bundle = request.bundleIdentifier, generation = request.targetGenerationIdentifier] {
               // Success makes the target generation the committed one and clears the pending
               // state. An install for a bundle without a layer does not create one.
               if (auto found = finderLayers.find(bundle); found != finderLayers.end()) {
                 found->second = ScriptedFinderLayer{generation, std::nullopt, false, std::nullopt};
               }
             });
    }
  }
  void inspectTransaction(const std::string&, Policy policy,
                          std::function<void(std::optional<contract::QuilletIconCacheTransactionInspection>,
                                             std::optional<platform::Error>)>
                              completion) override {
    // Inspections bypass script() and beforeReply: the answer is whatever the inspection field
    // holds at the moment of the call, and an empty field is answered with an error.
    record({"inspect", policy, ""});
    std::optional<contract::QuilletIconCacheTransactionInspection> answer;
    {
      std::lock_guard lock(mutex);
      answer = inspection;
    }
    replies.async([completion, answer] {
      if (answer) {
        completion(answer, std::nullopt);
      } else {
        completion(std::nullopt, errorOf("orvex.Quillet.HelperTest", 9, "No inspection."));
      }
    });
  }
  void restoreCacheEntries(const std::string&, const std::string& generation, Policy policy,
                           HelperCompletion completion) override {
    // No state change is passed along, so restoring cache entries leaves finderLayers as it was.
    answer({"restoreEntries", policy, generation}, std::move(completion));
  }
  void verifiedHelperFingerprint(std::function<void(std::optional<std::string>)> completion) override {
    std::optional<std::string> answer;
    {
      std::lock_guard lock(mutex);
      answer = fingerprint;
      calls.push_back({"fingerprint", Policy::requireEnabled, ""});
    }
    replies.async([completion, answer] { completion(answer); });
  }

  // Replies are appended and used in order, one per call of that kind. With one busy error
  // scripted for "install", the first install fails and the second succeeds, because an exhausted
  // script means success.
  void script(const std::string& what, std::vector<HelperReply> answers) {
    std::lock_guard lock(mutex);
    for (auto& a : answers) scripted[what].push_back(std::move(a));
  }
  std::vector<std::string> callNames() {
    std::lock_guard lock(mutex);
    std::vector<std::string> names;
    for (const auto& call : calls) names.push_back(call.what);
    return names;
  }
  std::vector<HelperCall> callsOf(const std::string& what) {
    std::lock_guard lock(mutex);
    std::vector<HelperCall> found;
    for (const auto& call : calls) {
      if (call.what == what) found.push_back(call);
    }
    return found;
  }
  // Delivers the held replies (each as often as scripted), after everything else.
  void releaseHeld() {
    // The replies are taken out under the lock and run on the reply queue without it, since a
    // completion may call back into this client. The closing sync makes the method return only
    // after they have been delivered.
    std::vector<std::function<void()>> held;
    {
      std::lock_guard lock(mutex);
      held.swap(heldReplies);
    }
    for (auto& reply : held) replies.async(reply);
    replies.sync([] {});
  }
  void drain() { replies.sync([] {}); }

  std::mutex mutex;
  std::vector<HelperCall> calls;
  std::vector<PrivilegedHelperInstallGroupCommit::Request> installs;
  std::vector<PrivilegedHelperInstallGroupCommit::Request> queuedInstalls;
  std::optional<contract::QuilletIconCacheTransactionInspection> inspection;
  std::optional<std::string> fingerprint = std::string("v4:") + std::string(64, 'a');
  // Runs before the reply of that kind is delivered (e.g. to replace the application meanwhile).
  std::map<std::string, std::function<void()>> beforeReply;
  // The daemon's Finder-layer journal of each bundle identifier (under mutex), changed by the mutations and installs
  // that succeed; a test may put one in place first (an earlier apply's layer).
  std::map<std::string, ScriptedFinderLayer> finderLayers;

 private:
  // Takes the mutex itself, so it must not be called from code that already holds it.
  void record(HelperCall call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  // onSuccess runs under the lock when the scripted reply is a success (the daemon's state change).
  void answer(HelperCall call, HelperCompletion completion, const std::function<void()>& onSuccess = {}) {
    HelperReply reply;
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex);
      auto& queue = scripted[call.what];
      if (!queue.empty()) {
        reply = queue.front();
        queue.pop_front();
      }
      if (!reply.error && onSuccess) onSuccess();
      // The hook is looked up now but runs with the delivery, outside the lock, so it may use
      // client methods that lock. For a held reply that means it runs at releaseHeld().
      if (auto found = beforeReply.find(call.what); found != beforeReply.end()) hook = found->second;
      calls.push_back(call);
    }
    auto deliver = [completion, reply, hook] {
      // Runs once per request, however often the answer is repeated.
      if (hook) hook();
      for (int i = 0; i < reply.times; ++i) completion(reply.error);
      if (!reply.extraHeld) {
        for (const auto& later : reply.extra) completion(later);
      }
    };
    if (reply.extraHeld && !reply.extra.empty()) {
      std::lock_guard lock(mutex);
      heldReplies.push_back([completion, extra = reply.extra] {
        for (const auto& later : extra) completion(later);
      });
    }
    if (reply.held) {
      std::lock_guard lock(mutex);
      heldReplies.push_back(deliver);
      return;
    }
    replies.async(deliver);
  }

  std::string supportedPrefix;
  std::map<std::string, std::deque<HelperReply>> scripted;
  std::vector<std::function<void()>> heldReplies;
  // As the last member this queue is destroyed first, while the mutex and the maps its blocks use
  // still exist.
  platform::DispatchQueue replies{"test.helper-replies"};
};

// The world, the services and what the apply ended with.
class ApplyHarness : public OverrideStoreWorld {
 public:
  static constexpr const char* kBundle = "com.example.Editor";

  // The base class is complete before this list runs, so its folders and defaults can be used
  // here. The lambdas below capture this and read the fields when called, so a test can still
  // change image, replayResult or the epochs after construction.
  ApplyHarness()
      : markers(std::make_shared<SystemIconReapplyMarkerStore>(base() / "markers", defaults,
                                                               SystemIconReapplyMarkerStore::kSystemIconLegacyKeyPrefix,
                                                               SystemIconReapplyMarkerStore::kSystemIconMaximumMarkerBytes)),
        ledger(std::make_shared<SystemIconVerifiedInstallLedger>(defaults, SystemIconVerifiedInstallLedger::kDefaultKey)) {
    auto s = std::make_shared<SystemIconApplyServices>();
    s->systemIconQueue = &systemIcons;
    s->bridgeQueue = &bridge;
    // The base class keeps ownership of the store; the empty deleter stops this pointer from
    // freeing it a second time.
    s->overrideStore = std::shared_ptr<const SystemIconOverrideStore>(store.get(), [](const SystemIconOverrideStore*) {});
    s->reapplyMarkerStore = markers;
    s->verifiedInstallLedger = ledger;
    s->helper = helper.client(applications().string());
    s->targetGenerationIdentifier = [this](const std::string& applicationURL, const std::string& bundleIdentifier) {
      // Computed afresh on each call, so it follows replaceApplication(), unlike the generation
      // field.
      return SystemIconService::targetGenerationIdentifier(applicationURL, bundleIdentifier, home(), paths());
    };
    s->inspectFinderInfo = [](const std::string& applicationURL) {
      return finder::FinderIconMetadata::inspect(applicationURL);
    };
    s->loadOverridePNGData = [this](const std::string&) -> platform::Bytes {
      if (imageLoadError) throw platform::ErrorException(*imageLoadError);
      return image;
    };
    s->runOnMain = [this](std::function<void()> work) { mainQueue.async(std::move(work)); };
    s->endBundleOperation = [this](const std::string& bundleIdentifier) { note("end " + bundleIdentifier); };
    s->operationIndexEpoch = [this](const std::string&) { return operationEpoch; };
    s->currentIndexEpoch = [this] { return currentEpoch; };
    s->reportOutcome = [this](const std::optional<std::string>&, const std::optional<platform::Error>& result,
                              const std::shared_ptr<SystemIconBoolCompletion>& completion) {
      // Logged before completing, so the entry is already there when outcome() wakes up.
      note(result ? "outcome " + result->description : std::string("outcome success"));
      completion->complete(result);
    };
    s->enqueueDesktopRefresh = [this](std::vector<SystemIconRefreshTarget> targets,
                                      std::shared_ptr<SystemIconRefreshCompletion> completion) {
      note("refresh " + std::to_string(targets.size()));
      completion->finish();
    };
    approvalCoordinator = makeCoordinator();
    // The services get only a raw pointer, so the approvalCoordinator field has to keep the
    // coordinator alive.
    s->approval.coordinator = approvalCoordinator.get();
    s->approval.runOnMain = [this](std::function<void()> work) { mainQueue.async(std::move(work)); };
    s->approval.openHelperApprovalSettings = [this] { note("approval settings"); };
    s->applicationDisplayName = "Quillet";
    s->retryDelaySeconds = 0.01;

    s->applyApplicationIcon = [this](SystemIconApplyRequest request) {
      // The flags print as 0 or 1, for example "replay allows=1 recovery=0". The replay completes
      // directly with replayResult and does not pass through reportOutcome.
      note("replay allows=" + std::to_string(request.allowsPrivilegedHelperRegistration) +
           " recovery=" + std::to_string(request.approvalRecoveryAllowed));
      request.completion->complete(replayResult);
    };
    s->prepareReapplyCacheEntries = [this](const std::string&, const std::string&, const std::string&,
                                           const std::string& version, const platform::Bytes& data,
                                           std::function<void(CacheEntriesOrError)> completion) {
      note("prepare under mask " + version + " " + std::to_string(data.size()));
      // The hook runs before the error is read, so it can itself set maskedPreparationError and
      // fail this preparation.
      if (onMaskedPreparation) onMaskedPreparation();
      if (maskedPreparationError) return completion(*maskedPreparationError);
      completion(entries);
    };
    s->abandonFailedFinderPreparation = [this](FinderPreparationAbandon abandon,
                                               std::shared_ptr<const SystemIconApplyServices> owner) {
      note("abandon finder abortFailed=" + std::to_string(abandon.abortFailed) + " " + abandon.primaryError.description);
      // The bundle operation is ended before the outcome is delivered, so "end" comes before
      // anything the delivery logs.
      owner->endBundleOperation(abandon.bundleIdentifier);
      SystemIconService::deliverApplyOutcome(*owner, abandon.primaryError, abandon.completion);
    };
    s->validatePendingForRetry = [this](const InstallReplyContext&) -> std::optional<platform::Error> {
      note("validate for retry");
      return retryValidation;
    };
    s->retryApplicationInstall = [this](InstallReplyContext context) {
      note("retry same entries attempt=" + std::to_string(context.attemptNumber));
      SystemIconService::enqueueApplicationInstall(std::move(context));
    };
    s->regenerateApplicationEntries = [this](InstallReplyContext context) {
      note("regenerate attempt=" + std::to_string(context.attemptNumber));
      // No new entries are made here: the context goes back to the install with the ones it has,
      // by way of the system icon queue instead of on the calling thread.
      context.request.services->systemIconQueue->async(
          [context]() mutable { SystemIconService::enqueueApplicationInstall(std::move(context)); });
    };
    s->abandonFailedCachePreparation = [this](platform::Error error, InstallReplyContext context) {
      note("abandon cache " + error.description);
      // The staged override is discarded before the failure is reported, so whoever receives the
      // failure looks at a store where the discard has already been attempted.
      SystemIconService::discardPendingOverrideBestEffort(context.services(), context.request.bundleIdentifier,
                                                          context.stagingToken);
      SystemIconService::reportApplyFailure(context.request, error);
    };
    s->abandonAfterFinderLayerAbort = [this](platform::Error error, InstallReplyContext context) {
      note("abandon after abort " + error.description);
      // The result of the abort is ignored, so the original error is reported even if the abort
      // fails. The reply arrives on the helper's queue, hence the hop back to the system icon
      // queue.
      SystemIconService::abortFinderLayer(context.request, [context, error](std::optional<platform::Error>) {
        context.request.services->systemIconQueue->async(
            [context, error] { SystemIconService::reportApplyFailure(context.request, error); });
      });
    };
    s->resendApplicationInstall = [this](InstallReplyContext context, SystemIconCacheEntries fresh) {
      note("resend attempt=" + std::to_string(context.attemptNumber) +
           " mask=" + std::to_string(context.finderPreMaskApplied));
      // The fresh entries replace the old ones before the install is queued again; the rest of the
      // context, attempt number included, is kept.
      context.entries = std::move(fresh);
      SystemIconService::enqueueApplicationInstall(std::move(context));
    };
    services = s;
    generation = SystemIconService::targetGenerationIdentifier(editor.string(), kBundle, home(), paths());
  }

  ~ApplyHarness() {
    // Queued blocks capture this, while the mutex and the log are destroyed before the queues.
    // Draining in the destructor body lets those blocks run while every member and the base class
    // are still intact.
    systemIcons.sync([] {});
    helper.drain();
    mainQueue.sync([] {});
  }

  std::shared_ptr<SystemIconApprovalCoordinator> makeCoordinator() {
    SystemIconApprovalCoordinator::Environment environment;
    environment.stateProvider = [](const std::string&, std::function<void(PrivilegedHelperApprovalState)> reply) {
      reply(PrivilegedHelperApprovalState::ready);
    };
    environment.scheduler = [this](double seconds, std::function<void()> block) {
      // Delays shrink a hundredfold: one second becomes 10 ms. The cast truncates, so anything
      // below 0.1 seconds becomes 0 ms.
      mainQueue.asyncAfter(std::chrono::milliseconds(static_cast<long long>(seconds * 10)), std::move(block));
    };
    environment.runOnMain = [this](std::function<void()> work) { mainQueue.async(std::move(work)); };
    environment.cycleStateChanged = [](bool) {};
    return SystemIconApprovalCoordinator::make(std::move(environment));
  }

  SystemIconApplyStepRequest request(bool explicitApply = true, bool recovery = true) {
    SystemIconApplyStepRequest r;
    r.bundleIdentifier = kBundle;
    r.allowsPrivilegedHelperRegistration = explicitApply;
    r.completion = std::make_shared<SystemIconBoolCompletion>(
        [this](SystemIconBoolCompletion::Result result) {
          std::lock_guard lock(mutex);
          // The count tells a repeated completion from a single one; finalResult keeps only the
          // latest.
          ++completions;
          finalResult = std::move(result);
          changed.notify_all();
        },
        true, "Apply icon");
    r.imageURL = (base() / "icon.png").string();
    // This is the generation from construction. After replaceApplication() a new request still
    // expects the old one, which is how a test gets a mismatch.
    r.expectedTargetGenerationIdentifier = generation;
    r.applicationURL = editor.string();
    r.approvalRecoveryAllowed = recovery;
    r.operatingSystemVersion = "Version 14.0 (Build 23A344)";
    r.services = services;
    return r;
  }

  void runPrepared(SystemIconApplyStepRequest r) {
    systemIcons.async([r, this]() mutable {
      // The entries and the image are read when the block runs, not when runPrepared() is called.
      SystemIconService::continueAfterCacheEntryPreparation(PreparedCacheEntries{entries, image}, std::move(r));
    });
  }
  // Takes a result the test builds itself, so preparation outcomes other than the harness's own
  // entries and image can be fed in.
  void runResult(CacheEntryPreparationResult result, SystemIconApplyStepRequest r) {
    systemIcons.async([r, result = std::move(result)]() mutable {
      SystemIconService::continueAfterCacheEntryPreparation(std::move(result), std::move(r));
    });
  }
  // Starts on the caller's thread, unlike the two methods above, which hop to the system icon
  // queue first.
  void runPreMaskFirst(SystemIconApplyStepRequest r) { SystemIconService::beginFinderPreMaskedApply(std::move(r)); }

  // The completion's result (none: success), waited for with a bound; then every queue settles.
  std::optional<platform::Error> outcome() {
    {
      std::unique_lock lock(mutex);
      // The predicate also covers a completion that came before the wait began. On a timeout the
      // test is marked failed but goes on, with a placeholder error as the outcome.
      if (!changed.wait_for(lock, 30s, [&] { return completions > 0; })) {
        ADD_FAILURE() << "the apply never completed";
        return errorOf("test", 0, "no completion");
      }
    }
    // The lock has to be released by now: queued blocks call note(), which takes the same mutex,
    // and settling while holding it would deadlock.
    settle();
    std::lock_guard lock(mutex);
    return finalResult;
  }
  void settle() {
    // A drained queue can receive new work from one drained after it, so a single pass is not
    // enough; three rounds follow a chain that crosses the queues several times. Held helper
    // replies are not waited for.
    for (int i = 0; i < 3; ++i) {
      helper.drain();
      systemIcons.sync([] {});
      mainQueue.sync([] {});
    }
  }
  int completionCount() {
    std::lock_guard lock(mutex);
    return completions;
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex);
    return log;
  }
  int count(const std::string& prefix) {
    int n = 0;
    // Matches by prefix, so "refresh" counts both "refresh 1" and "refresh 2", and "abandon"
    // counts all three kinds of abandon.
    for (const auto& e : events()) n += e.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  std::size_t indexOf(const std::string& prefix) {
    const auto all = events();
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i].rfind(prefix, 0) == 0) return i;
    }
    // A missing event yields the log's size, which is greater than any real index. A check that
    // one event comes before another therefore also holds when the later one never happened, so
    // its presence needs a check of its own.
    return all.size();
  }

  static void setCustomIconFlag(const fs::path& bundle) {
    platform::Bytes info(32, 0);
    // The Finder flags are a big-endian 16-bit word at offset 8, and the custom icon flag 0x0400
    // puts 0x04 in its first byte. The whole attribute is written, so any other Finder information
    // on the bundle becomes zero.
    info[8] = 0x04;
    platform::xattr::set(bundle.string(), "com.apple.FinderInfo", info);
  }
  // A new version of the application: another generation from now on.
  void replaceApplication() { makeApplication(applications(), "Editor", kBundle, std::string("2"), std::string("2.0")); }

  std::optional<SystemIconOverridePending> pending() { return store->pendingOverride(kBundle); }
  std::optional<SystemIconOverrideRecord> record() {
    // Loads a snapshot on each call, so the result reflects the store at that moment; empty means
    // the bundle has no record.
    auto snapshot = store->loadSnapshot().first;
    auto found = snapshot.records.find(kBundle);
    if (found == snapshot.records.end()) return std::nullopt;
    return found->second;
  }

  void note(const std::string& event) {
    // Called from several queues, hence the lock; the caller must not hold the harness mutex.
    std::lock_guard lock(mutex);
    log.push_back(event);
  }

  platform::DispatchQueue systemIcons{"test.system-icons"};
  platform::DispatchQueue bridge{"test.system-icons.bridge"};
  platform::DispatchQueue mainQueue{"test.main"};
  // Declared before services, so it is destroyed after them; they hold a pointer to it that owns
  // nothing.
  ScriptedHelperClient helper;
  std::shared_ptr<SystemIconReapplyMarkerStore> markers;
  std::shared_ptr<SystemIconVerifiedInstallLedger> ledger;
  std::shared_ptr<SystemIconApprovalCoordinator> approvalCoordinator;
  std::shared_ptr<const SystemIconApplyServices> services;
  std::string generation;

  platform::Bytes image = pngBytes(16, 16);
  SystemIconCacheEntries entries{{"0A0B0C0D-1111-2222-3333-000000000001", platform::Bytes{1, 2, 3}}};
  std::optional<platform::Error> imageLoadError;
  std::optional<platform::Error> maskedPreparationError;
  std::function<void()> onMaskedPreparation;
  std::optional<platform::Error> retryValidation;
  std::optional<platform::Error> replayResult;
  // The two epochs start out equal; a test changes one of them to make the operation's index epoch
  // differ from the current one.
  std::optional<std::string> operationEpoch = std::string("7-100.5");
  std::optional<std::string> currentEpoch = std::string("7-100.5");

  std::mutex mutex;
  std::condition_variable changed;
  int completions = 0;
  std::optional<platform::Error> finalResult;
  std::vector<std::string> log;
};

}  // namespace quillet::systemicons::testing
