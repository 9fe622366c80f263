/*
 * Takes an icon apply on the system-icons queue from prepared cache entries, or from the image
 * alone, to the helper's install request. Both routes stage the image as a pending override first
 * and compare the application's generation with the expected one, before and after the longer
 * steps. When the entries collide with a custom icon, a Finder-layer mask is put on, the entries
 * are prepared under it, and a failure asks for the mask to be aborted. The staging token travels
 * with the request through every hop, so that a later step can discard exactly what this apply
 * staged. Failures end the bundle operation and are reported on the main thread, or lead to a
 * hand-off that waits for helper approval and replays the apply.
 */
#include "systemicons/apply/FinderPreMaskInstall.h"

#include <exception>
#include <utility>

#include "systemicons/apply/InstallCommit.h"
#include "systemicons/helperclient/PrivilegedHelperFailure.h"
#include "systemicons/helperclient/SystemIconErrors.h"

namespace quillet::systemicons {

namespace {

using Services = SystemIconApplyServices;
using Entries = SystemIconCacheEntries;
using PreMaskCompletion = SystemIconFinderPreMaskCompletion<Entries>;
using PreMaskOutcome = SystemIconFinderPreMaskOutcome<Entries>;

// Must be called from inside a catch block, because std::current_exception() is null when no
// exception is being handled.
platform::Error currentErrorObject() { return SystemIconService::errorObject(std::current_exception()); }

// Domain and code are compared together, because an error of another domain can carry the same
// number.
bool isApprovalRequiredError(const platform::Error& error) {
  return error.domain == kPrivilegedHelperErrorDomain &&
         error.code == static_cast<std::int64_t>(PrivilegedHelperFailure::Case::approvalRequired);
}

platform::Error invalidBundleIdentifierError() {
  return SystemIconService::errorObject(
      SystemIconOverrideStoreError(SystemIconOverrideStoreError::Kind::invalidBundleIdentifier));
}

// Steps 1.1 to 1.4: stage the pending override, remove the interrupted-preparation marker, verify the generation
// (discarding what was staged when it fails). The failure report has run when this answers none.
std::optional<SystemIconOverrideStagingToken> stageAndVerify(const SystemIconApplyStepRequest& request,
                                                             const platform::Bytes& imageData) {
  const Services& services = *request.services;
  SystemIconOverrideStagingToken token;
  try {
    token = services.overrideStore->stagePendingOverride(imageData, request.bundleIdentifier, request.applicationURL,
                                                         request.expectedTargetGenerationIdentifier);
  } catch (...) {
    // A throw from the staging yields no token, so there is nothing this apply could discard and
    // the failure is reported directly.
    SystemIconService::reportApplyFailure(request, currentErrorObject());
    return std::nullopt;
  }
  try {
    services.reapplyMarkerStore->removeMarker(request.bundleIdentifier);
  } catch (...) {
    // The marker only says that a preparation was interrupted; a stale one costs at most an automatic apply.
  }
  if (auto failure = SystemIconService::verifyTargetGeneration(services, request.applicationURL,
                                                               request.bundleIdentifier,
                                                               request.expectedTargetGenerationIdentifier)) {
    // The discard runs before the report, because the report ends the bundle operation and the
    // store should be settled while this apply still holds the application.
    SystemIconService::discardPendingOverrideBestEffort(services, request.bundleIdentifier, token);
    SystemIconService::reportApplyFailure(request, *failure);
    return std::nullopt;
  }
  return token;
}

// A Finder-layer mask can only be applied to a bundle in a supported Applications folder. Asking first keeps
// such an apply from staging a pending override that no mask or abort could ever settle.
bool refuseUnsupportedLocation(const SystemIconApplyStepRequest& request) {
  // An empty helper path is the sign of an unsupported location. True means that the failure is
  // already reported and the caller must just return.
  if (!request.services->helper->helperApplicationPath(request.applicationURL).empty()) return false;
  SystemIconService::reportApplyFailure(request, SystemIconService::unsupportedApplicationLocationError());
  return true;
}

// Step 6: the approval hand-off for an approval-required error of an explicit apply that may recover, else the
// failure report.
void handOffOrReport(const SystemIconApplyStepRequest& request, const platform::Error& error) {
  // All three conditions are needed. A replayed apply, for example, arrives with
  // approvalRecoveryAllowed false, so a second approval-required error falls through to the
  // failure report instead of starting another approval round.
  if (request.allowsPrivilegedHelperRegistration && request.approvalRecoveryAllowed && isApprovalRequiredError(error)) {
    SystemIconService::handOffForHelperApproval(request);
    return;
  }
  SystemIconService::reportApplyFailure(request, error);
}

// Step 4: the mask, the preparation under it, and the abort when either fails.
void startFinderPreMask(const SystemIconOverrideStagingToken& token, const platform::Bytes& imageData,
                        const SystemIconApplyStepRequest& request) {
  // The helper call is asynchronous, so the callbacks below hold their own copies of the token,
  // the image and the request. None of them may refer to this function's parameters.
  const auto services = request.services;
  // The outcome can arrive on a helper or bridge thread, so it is moved to the system-icons queue
  // before the override store is touched again.
  auto completion = std::make_shared<PreMaskCompletion>([token, imageData, request](PreMaskOutcome outcome) {
    // deliverFinderPreMaskOutcome
    request.services->systemIconQueue->async([outcome = std::move(outcome), token, imageData, request]() mutable {
      SystemIconService::continueAfterFinderPreMask(std::move(outcome), token, imageData, request);
    });
  });
  // Handed over as a step and not run here: handleHelperReply gets it together with
  // finderPreMaskNeedsRollback, which judges whether an error calls for a rollback.
  PreMaskRollbackStep abort = [request](std::function<void(std::optional<platform::Error>)> reply) {
    SystemIconService::abortFinderLayer(request, std::move(reply));
  };
  // The mask yields no value of its own, hence the monostate argument. The entries come from this
  // second stage, which runs on the bridge queue and answers with either the entries or an error.
  std::function<void(std::monostate, std::function<void(PreMaskReply<Entries>)>)> maskedOperation =
      [request, imageData](std::monostate, std::function<void(PreMaskReply<Entries>)> reply) {
        // prepareEntriesUnderFinderPreMask
        request.services->bridgeQueue->async([request, imageData, reply = std::move(reply)] {
          const Services& services = *request.services;
          // The callback holds reply by reference, and reply belongs to this queued block. The
          // callback therefore has to run before the block ends; a preparation that answered later
          // would need its own copy.
          services.prepareReapplyCacheEntries(
              request.applicationURL, request.bundleIdentifier, request.expectedTargetGenerationIdentifier,
              request.operatingSystemVersion, imageData, [&reply](CacheEntriesOrError result) {
                if (auto* entries = std::get_if<Entries>(&result)) {
                  reply(PreMaskReply<Entries>(std::move(*entries)));
                } else {
                  reply(PreMaskReply<Entries>(std::get<platform::Error>(std::move(result))));
                }
              });
        });
      };
  // One gate belongs to one mask request. The reply callback captures it by shared pointer, so a
  // repeated reply to the same request meets the same gate and not a fresh one.
  auto gate = std::make_shared<SystemIconFinderPreMaskReplyGate>();
  services->helper->performApplicationFinderLayerMutation(
      QuilletApplicationFinderLayerMutationKind::mask, request.applicationURL, request.bundleIdentifier,
      request.expectedTargetGenerationIdentifier, request.registrationPolicy(),
      [gate, maskedOperation, completion, abort](std::optional<platform::Error> error) {
        // Turns the helper's convention, where no error means success, into the value-or-error
        // form that handleHelperReply takes.
        PreMaskReply<std::monostate> reply =
            error ? PreMaskReply<std::monostate>(std::move(*error)) : PreMaskReply<std::monostate>(std::monostate{});
        PreMaskCompletion::handleHelperReply<std::monostate>(std::move(reply), gate, maskedOperation, completion, abort,
                                                             SystemIconService::finderPreMaskNeedsRollback);
      });
}

}  // namespace

// Used for the mask and the install. The abort and the restore of an older generation pass
// requireEnabled themselves, so undoing work never asks for a registration, even in an explicit
// apply.
PrivilegedHelperRegistrationPolicy SystemIconApplyStepRequest::registrationPolicy() const {
  return allowsPrivilegedHelperRegistration ? PrivilegedHelperRegistrationPolicy::registerIfNeeded
                                            : PrivilegedHelperRegistrationPolicy::requireEnabled;
}

// Null for every disposition other than batched, so callers have to test the result before using
// it.
std::shared_ptr<SystemIconRefreshBatch> SystemIconApplyStepRequest::refreshBatch() const {
  if (refreshDisposition.kind != SystemIconRefreshDisposition::Kind::batched) return nullptr;
  return refreshDisposition.batch;
}

// Consumes the hand-over: the strings, image and completion are moved out of it. The generation
// and the system version are taken from the hand-over itself; the generation field inside the
// request is not read here.
SystemIconApplyStepRequest SystemIconApplyStepRequest::from(SystemIconApplyHandOver handOver,
                                                            std::shared_ptr<const SystemIconApplyServices> services) {
  SystemIconApplyStepRequest step;
  SystemIconApplyRequest& request = handOver.request;
  step.bundleIdentifier = std::move(request.bundleIdentifier);
  step.allowsPrivilegedHelperRegistration = request.allowsPrivilegedHelperRegistration;
  step.completion = std::move(request.completion);
  step.imageURL = std::move(request.imageURL);
  step.imageData = std::move(request.imageData);
  step.expectedTargetGenerationIdentifier = std::move(handOver.targetGenerationIdentifier);
  step.applicationURL = std::move(request.applicationURL);
  step.refreshDisposition = std::move(request.refreshDisposition);
  step.approvalRecoveryAllowed = request.approvalRecoveryAllowed;
  step.operatingSystemVersion = std::move(handOver.operatingSystemVersion);
  step.services = std::move(services);
  return step;
}

// The way back from a step to an apply entry request, used for the replay after approval. It
// copies, so the step stays usable, and it shares the same completion object. The step's expected
// generation goes into the request, which ties a replay to the generation this apply worked with.
// The system version and the services have no place in the entry request and are left out.
SystemIconApplyRequest SystemIconApplyStepRequest::entryRequest() const {
  SystemIconApplyRequest request;
  request.bundleIdentifier = bundleIdentifier;
  request.allowsPrivilegedHelperRegistration = allowsPrivilegedHelperRegistration;
  request.completion = completion;
  request.imageURL = imageURL;
  request.imageData = imageData;
  request.expectedTargetGenerationIdentifier = expectedTargetGenerationIdentifier;
  request.applicationURL = applicationURL;
  request.refreshDisposition = refreshDisposition;
  request.approvalRecoveryAllowed = approvalRecoveryAllowed;
  return request;
}

namespace {

// Production form of the helper role. It holds no state and forwards to the shared
// PrivilegedHelperManager, turning path strings into filesystem paths where the manager wants
// them.
class LiveApplyHelperClient final : public SystemIconApplyHelperClient {
 public:
  std::string helperApplicationPath(const std::string& applicationURL) override {
    return PrivilegedHelperManager::shared().helperApplicationPath(std::filesystem::path(applicationURL));
  }
  void performApplicationFinderLayerMutation(QuilletApplicationFinderLayerMutationKind kind,
                                             const std::string& applicationURL, const std::string& bundleIdentifier,
                                             const std::string& targetGenerationIdentifier,
                                             PrivilegedHelperRegistrationPolicy policy,
                                             HelperCompletion completion) override {
    PrivilegedHelperManager::shared().performApplicationFinderLayerMutation(
        kind, std::filesystem::path(applicationURL), bundleIdentifier, targetGenerationIdentifier, policy,
        std::move(completion));
  }
  bool enqueueInstall(PrivilegedHelperInstallGroupCommit::Request request) override {
    return PrivilegedHelperManager::shared().installGroupCommit().enqueue(std::move(request));
  }
  void flushInstallGroupCommit() override { PrivilegedHelperManager::shared().flushInstallGroupCommit(); }
  void inspectTransaction(const std::string& bundleIdentifier, PrivilegedHelperRegistrationPolicy policy,
                          std::function<void(std::optional<contract::QuilletIconCacheTransactionInspection>,
                                             std::optional<platform::Error>)>
                              completion) override {
    PrivilegedHelperManager::shared().inspectTransaction(bundleIdentifier, policy, std::move(completion));
  }
  void restoreCacheEntries(const std::string& bundleIdentifier, const std::string& targetGenerationIdentifier,
                           PrivilegedHelperRegistrationPolicy policy, HelperCompletion completion) override {
    // The manager's entries-only restore is used, so this role method is no replacement for the
    // Finder-layer abort.
    PrivilegedHelperManager::shared().restoreIconCacheEntriesOnly(bundleIdentifier, targetGenerationIdentifier, policy,
                                                                  std::move(completion));
  }
  void verifiedHelperFingerprint(std::function<void(std::optional<std::string>)> completion) override {
    PrivilegedHelperManager::shared().verifiedHelperFingerprint(std::move(completion));
  }
};

}  // namespace

SystemIconApplyHelperClient& liveApplyHelperClient() { return keptForever<LiveApplyHelperClient>(); }

namespace SystemIconService {

platform::Error targetApplicationChangedError(const std::string& applicationDisplayName) {
  return makeError(std::string(kTargetApplicationChangedPrefix) + applicationDisplayName +
                   kTargetApplicationChangedSuffix);
}

// No value means that the generations match. A failure to read the current generation counts as a
// failure too, so an application that cannot be examined is never taken for unchanged. The
// comparison is exact: expected "g1" against current "g2" yields the changed-application error.
// The answer holds for the moment of the call, which is why callers repeat it after each longer
// step.
std::optional<platform::Error> verifyTargetGeneration(const SystemIconApplyServices& services,
                                                      const std::string& applicationURL,
                                                      const std::string& bundleIdentifier,
                                                      const std::string& expectedTargetGenerationIdentifier) {
  std::string current;
  try {
    current = services.targetGenerationIdentifier(applicationURL, bundleIdentifier);
  } catch (...) {
    return currentErrorObject();
  }
  if (current != expectedTargetGenerationIdentifier) {
    return targetApplicationChangedError(services.applicationDisplayName);
  }
  return std::nullopt;
}

platform::Error unsupportedApplicationLocationError() {
  return privilegedHelperNSError(PrivilegedHelperFailure::cannotUpdateApplication(kOutsideSupportedApplicationsFolder));
}

void deliverApplyOutcome(const SystemIconApplyServices& services, std::optional<platform::Error> outcome,
                         std::shared_ptr<SystemIconBoolCompletion> completion) {
  // The report function is copied into the closure, so the main-thread call needs nothing from the
  // services object, which may be gone by then.
  services.runOnMain([report = services.reportOutcome, outcome = std::move(outcome), completion = std::move(completion)] {
    report(std::nullopt, outcome, completion);
  });
}

// The common end of a failed apply. It must run once per apply, and the caller must return right
// after it: a second call could end an operation that a later apply of the same application has
// begun. The operation is ended here, before the report is queued for the main thread.
void reportApplyFailure(const SystemIconApplyStepRequest& request, platform::Error error) {
  request.services->endBundleOperation(request.bundleIdentifier);
  deliverApplyOutcome(*request.services, std::move(error), request.completion);
}

// For paths that already have an error to report: an invalid identifier, a throw and a refused
// discard all stay silent, so they cannot replace that error. continueAfterFinderPreMask checks
// the discard's answer instead, because there it changes what is reported.
void discardPendingOverrideBestEffort(const SystemIconApplyServices& services, const std::string& bundleIdentifier,
                                      const SystemIconOverrideStagingToken& token) {
  if (!SystemIconOverrideStore::isValidBundleIdentifier(bundleIdentifier)) return;
  try {
    services.overrideStore->discardPendingOverride(bundleIdentifier, token);
  } catch (...) {
    // Best effort: the pending reconciliation settles what stays.
  }
}

// Takes one of three routes by the kind of result: prepared entries go straight to the install, a
// candidate for the mask is examined further, and an error is reported.
void continueAfterCacheEntryPreparation(CacheEntryPreparationResult result, SystemIconApplyStepRequest request) {
  if (auto* prepared = std::get_if<PreparedCacheEntries>(&result)) {
    auto token = stageAndVerify(request, prepared->imageData);
    // No token means that stageAndVerify has already ended the operation and reported; a further
    // report here would be the second.
    if (!token) return;
    // The second check, immediately before the install request is built.
    if (auto failure = verifyTargetGeneration(*request.services, request.applicationURL, request.bundleIdentifier,
                                              request.expectedTargetGenerationIdentifier)) {
      discardPendingOverrideBestEffort(*request.services, request.bundleIdentifier, *token);
      reportApplyFailure(request, *failure);
      return;
    }
    // The first attempt without a mask. The image and token go along so that the handler of the
    // install reply can still settle the staged override.
    InstallReplyContext context;
    context.attemptNumber = 0;
    context.finderPreMaskApplied = false;
    context.imageData = std::move(prepared->imageData);
    context.stagingToken = *token;
    context.entries = std::move(prepared->entries);
    context.request = std::move(request);
    enqueueApplicationInstall(std::move(context));
    return;
  }
  if (auto* candidate = std::get_if<FinderPreMaskCandidate>(&result)) {
    finder::FinderInspection inspection;
    try {
      inspection = request.services->inspectFinderInfo(request.applicationURL);
    } catch (...) {
      reportApplyFailure(request, currentErrorObject());
      return;
    }
    // The mask is a remedy for a collision with a custom icon. When the inspection does not
    // support that reading, the original collision error is reported, since it is the one that
    // stopped the preparation.
    if (!shouldRetryAfterBridgeError(candidate->collisionError, inspection.hasCustomIcon)) {
      reportApplyFailure(request, candidate->collisionError);
      return;
    }
    // Has to come before the staging: at this point nothing is in the store and the refusal needs
    // no cleanup.
    if (refuseUnsupportedLocation(request)) return;
    auto token = stageAndVerify(request, candidate->persistenceData);
    if (!token) return;
    startFinderPreMask(*token, candidate->persistenceData, request);
    return;
  }
  reportApplyFailure(request, std::get<platform::Error>(std::move(result)));
}

// Entry for an apply that goes to the mask without trying a plain preparation first. The path is
// main thread for loading the image, then the system-icons queue for staging, then the helper for
// the mask.
void beginFinderPreMaskedApply(SystemIconApplyStepRequest request) {
  // Copied first because moving the request into the closure empties request.services, and the
  // services are still needed for the call itself.
  const auto services = request.services;
  services->runOnMain([request = std::move(request)]() mutable { loadImageForFinderPreMaskedApply(std::move(request)); });
}

void loadImageForFinderPreMaskedApply(SystemIconApplyStepRequest request) {
  std::variant<platform::Bytes, platform::Error> imageData;
  // Bytes already in the request win over the image URL, so the file is not read again and a
  // change to it in the meantime has no effect.
  if (request.imageData) {
    imageData = *request.imageData;
  } else {
    try {
      imageData = request.services->loadOverridePNGData(request.imageURL);
    } catch (...) {
      // A load failure is carried along as a value and not reported here, so that ending the
      // operation stays on the system-icons queue like the other failure paths.
      imageData = currentErrorObject();
    }
  }
  const auto services = request.services;
  services->systemIconQueue->async([imageData = std::move(imageData), request = std::move(request)]() mutable {
    stageAndPreMaskApplication(std::move(imageData), std::move(request));
  });
}

void stageAndPreMaskApplication(std::variant<platform::Bytes, platform::Error> imageData,
                                SystemIconApplyStepRequest request) {
  if (auto* error = std::get_if<platform::Error>(&imageData)) {
    reportApplyFailure(request, *error);
    return;
  }
  // Repeated here because this route does not pass through continueAfterCacheEntryPreparation,
  // where the same check stands.
  if (refuseUnsupportedLocation(request)) return;
  const platform::Bytes& bytes = std::get<platform::Bytes>(imageData);
  auto token = stageAndVerify(request, bytes);
  if (!token) return;
  startFinderPreMask(*token, bytes, request);
}

// Three endings are possible: the entries are ready and go to the install, the mask or preparation
// failed and the rollback is confirmed, or it failed and the rollback is not confirmed. The
// pending override may be discarded here only in the second case, since it is the record a
// recovery needs while a mask may still be on.
void continueAfterFinderPreMask(SystemIconFinderPreMaskOutcome<SystemIconCacheEntries> outcome,
                                SystemIconOverrideStagingToken stagingToken, platform::Bytes imageData,
                                SystemIconApplyStepRequest request) {
  const auto services = request.services;
  if (const auto* ready = outcome.readyValue()) {
    // Preparing under the mask takes time, so the generation is checked again before the entries
    // are sent to the helper.
    if (auto failure = verifyTargetGeneration(*services, request.applicationURL, request.bundleIdentifier,
                                              request.expectedTargetGenerationIdentifier)) {
      // The mask is on and the application changed: roll the mask back; the abandon decides about the override.
      abortFinderLayer(request, [services, failure = *failure, stagingToken,
                                 request](std::optional<platform::Error> abortError) {
        // deliverFinderPreMaskAbortReply
        services->systemIconQueue->async([services, failure, abortError, stagingToken, request] {
          // The abort's result is recorded next to the generation failure and does not replace it.
          // The completion is handed over as well, so this path neither reports nor ends the
          // bundle operation itself.
          FinderPreparationAbandon abandon;
          abandon.primaryError = failure;
          abandon.abortError = abortError;
          abandon.abortFailed = abortError.has_value();
          abandon.bundleIdentifier = request.bundleIdentifier;
          abandon.stagingToken = stagingToken;
          abandon.completion = request.completion;
          services->abandonFailedFinderPreparation(std::move(abandon), services);
        });
      });
      return;
    }
    InstallReplyContext context;
    context.attemptNumber = 0;
    // Tells the handler of the install reply that a Finder-layer mask is on, in contrast to the
    // plain route, which sets this to false.
    context.finderPreMaskApplied = true;
    context.imageData = std::move(imageData);
    context.stagingToken = stagingToken;
    // Copied and not moved, because the outcome hands out its value as const.
    context.entries = ready->value;
    context.request = std::move(request);
    enqueueApplicationInstall(std::move(context));
    return;
  }
  // Not null here: an outcome without a ready value holds a failure.
  const auto* failed = outcome.failure();
  if (!failed->rollbackConfirmed) {
    // The Finder layer may still be masked: the pending override stays for the pending recovery.
    handOffOrReport(request, failed->error);
    return;
  }
  platform::Error error = failed->error;
  if (!SystemIconOverrideStore::isValidBundleIdentifier(request.bundleIdentifier)) {
    error = invalidBundleIdentifierError();
  } else {
    try {
      // False means that the store no longer held this apply's pending override under the token.
      // That message then takes the place of the mask error, as does an exception from the store.
      if (!services->overrideStore->discardPendingOverride(request.bundleIdentifier, stagingToken)) {
        error = makeError(kPendingChangedBeforeFinderAbandonMessage);
      }
    } catch (...) {
      error = currentErrorObject();
    }
  }
  // The error judged here is the one left after the discard. An approval-required mask error leads
  // to the hand-off if the discard went through; if not, the discard's own error is what counts.
  handOffOrReport(request, error);
}

// Shared by the plain and the masked route. The fields of the install request are filled before
// the completion is set, because setting it moves the context away and leaves nothing to read.
void enqueueApplicationInstall(InstallReplyContext context) {
  const Services& services = context.services();
  PrivilegedHelperInstallGroupCommit::Request install;
  install.entries = context.entries;
  install.bundleIdentifier = context.request.bundleIdentifier;
  install.targetGenerationIdentifier = context.request.expectedTargetGenerationIdentifier;
  install.applicationPath = services.helper->helperApplicationPath(context.request.applicationURL);
  install.registrationPolicy = context.request.registrationPolicy();
  // The context travels with the request; only the first reply through the request's gate continues the apply,
  // so a repeated reply can never commit twice or end a later operation of the same application.
  auto gate = std::make_shared<PrivilegedHelperSingleReplyGate>();
  install.completion = [gate, context = std::move(context)](std::optional<platform::Error> reply) {
    if (!gate->consume()) return;
    // The captured context is const inside this callback, so the reply is written into a copy.
    InstallReplyContext delivered = context;
    delivered.reply = std::move(reply);
    deliverInstallReply(std::move(delivered));
  };
  if (services.helper->enqueueInstall(std::move(install))) services.helper->flushInstallGroupCommit();
}

// Brings the reply from the helper's thread to the system-icons queue. The queue pointer is read
// before the context is moved into the closure.
void deliverInstallReply(InstallReplyContext context) {
  platform::DispatchQueue* queue = context.services().systemIconQueue;
  queue->async([context = std::move(context)]() mutable { handleApplicationInstallReply(std::move(context)); });
}

// The completion runs on whatever thread the helper answers on; a caller that touches the store
// has to change queues itself, as continueAfterFinderPreMask does. The request's own generation is
// sent, so the abort refers to the mask this apply asked for.
void abortFinderLayer(const SystemIconApplyStepRequest& request, HelperCompletion completion) {
  request.services->helper->performApplicationFinderLayerMutation(
      QuilletApplicationFinderLayerMutationKind::abort, request.applicationURL, request.bundleIdentifier,
      request.expectedTargetGenerationIdentifier, PrivilegedHelperRegistrationPolicy::requireEnabled,
      std::move(completion));
}

// Answers true only after a confirmed restore. False covers both nothing to restore and a failed
// restore, so the caller cannot tell them apart. The continuation runs at once, on the caller's
// thread, when there is nothing to do, and otherwise on the thread of the helper's reply.
void restorePreviousGenerationBeforeReinstall(std::shared_ptr<const SystemIconApplyServices> services,
                                              std::optional<contract::QuilletIconCacheTransactionInspection> inspection,
                                              std::optional<platform::Error> inspectionError,
                                              const std::string& bundleIdentifier,
                                              const std::string& targetGenerationIdentifier,
                                              std::function<void(bool restored)> continuation) {
  using State = contract::QuilletIconCacheTransactionState;
  // A restore needs a manifested transaction that names another generation. With a transaction for
  // "g1" and a target of "g2", "g1" is restored; with a target of "g1" the answer is false. The
  // order of the tests matters, since the later ones dereference what the earlier ones checked.
  if (inspectionError || !inspection ||
      (inspection->state != State::manifestedPreSafetyPolicy && inspection->state != State::manifested) ||
      !inspection->targetGenerationIdentifier || *inspection->targetGenerationIdentifier == targetGenerationIdentifier) {
    continuation(false);
    return;
  }
  services->iconsLog.notice("Restoring the previous generation's icon transaction for {} before reinstalling",
                            {platform::pub(bundleIdentifier)});
  services->helper->restoreCacheEntries(
      bundleIdentifier, *inspection->targetGenerationIdentifier, PrivilegedHelperRegistrationPolicy::requireEnabled,
      // finishPreviousGenerationRestore
      [services, bundleIdentifier, continuation = std::move(continuation)](std::optional<platform::Error> error) {
        if (error) {
          services->iconsLog.error("Could not restore the previous generation's icon transaction for {}: {}",
                                   {platform::pub(bundleIdentifier), platform::pub(error->description)});
          continuation(false);
          return;
        }
        continuation(true);
      });
}

void handOffForHelperApproval(const SystemIconApplyStepRequest& request) {
  const auto services = request.services;
  // Ended before the wait, because approval depends on the user and may take any length of time;
  // the application must not stay blocked meanwhile. The replay enters through the apply entry as
  // a new apply.
  services->endBundleOperation(request.bundleIdentifier);
  // One key per application: the identifier "org.sample" gives "application:org.sample".
  const std::string key = "application:" + request.bundleIdentifier;
  const auto completion = request.completion;
  // Passes on just success or failure, so the mask or install error that led here is not shown to
  // the caller.
  std::function<void(bool)> outcome = [completion](bool success) {
    if (completion) completion->complete(success);
  };
  SystemIconApprovalCoordinator::Retry retry = [request](std::function<void(bool)> callback) {
    replayApplyAfterApproval(request, std::move(callback));
  };
  services->helper->verifiedHelperFingerprint([services, key, outcome, retry](std::optional<std::string> fingerprint) {
    // requestHelperApproval, on the main thread.
    services->approval.runOnMain([services, key, outcome, retry, fingerprint] {
      // Without a fingerprint or a coordinator there is nothing to queue the retry under, so the
      // apply ends as failed at once and its completion does not hang.
      if (!fingerprint || !services->approval.coordinator) {
        outcome(false);
        return;
      }
      // The settings open only when the coordinator answers true to the new entry.
      if (services->approval.coordinator->enqueue(key, *fingerprint, retry, outcome) &&
          services->approval.openHelperApprovalSettings) {
        services->approval.openHelperApprovalSettings();
      }
    });
  });
}

// Builds a fresh apply whose result goes to the callback and not to the original completion, which
// handOffForHelperApproval finishes through its own outcome function. The original's error display
// and description carry over; without a completion they are false and empty.
void replayApplyAfterApproval(const SystemIconApplyStepRequest& request, std::function<void(bool)> callback) {
  SystemIconApplyRequest replay = request.entryRequest();
  const bool showsErrors = request.completion ? request.completion->showsErrors() : false;
  const std::string description = request.completion ? request.completion->operationDescription() : std::string();
  replay.completion = std::make_shared<SystemIconBoolCompletion>(
      [callback = std::move(callback)](SystemIconBoolCompletion::Result result) {
        // The result holds an error when the apply failed, so an empty result becomes true.
        if (callback) callback(!result.has_value());
      },
      showsErrors, description);
  replay.allowsPrivilegedHelperRegistration = true;
  // Limits the recovery to one round: if the replay also meets an approval-required error,
  // handOffOrReport reports it.
  replay.approvalRecoveryAllowed = false;
  const auto services = request.services;
  services->systemIconQueue->async(
      [services, replay = std::move(replay)]() mutable { services->applyApplicationIcon(std::move(replay)); });
}

}  // namespace SystemIconService

}  // namespace quillet::systemicons
