/*
 * Retires an icon-cache transaction that blocks a pending override, then settles that override.
 * Work starts on the bridge queue, where the pending image is verified and the requested image
 * rendered, and moves to the system-icons queue, where the store and generation checks run before
 * one request goes to the helper. The two finish functions take the outcome: the obsolete one
 * turns a refusal into an error, while the legacy one first tries a candidate restore. Roles held
 * in the environment carry out the outside work, and the live classes bind them to the running
 * process. Request data is shared read-only between the steps.
 */
#include "systemicons/apply/TransactionRetirement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "iconservices/KavroIconServicesBridge.h"
#include "platform/FileURL.h"
#include "platform/MainBundle.h"
#include "platform/Paths.h"
#include "platform/SystemIdentity.h"
#include "systemicons/helperclient/ApplicationIdentity.h"
#include "systemicons/apply/CacheEntryPreparation.h"
#include "systemicons/apply/FinderPreMaskInstall.h"
#include "systemicons/apply/LegacyCacheRecovery.h"
#include "systemicons/support/LiveStoreUnitReader.h"
#include "systemicons/apply/PendingResolution.h"
#include "systemicons/helperclient/PrivilegedHelperManager.h"
#include "systemicons/support/ReapplyMarkers.h"
#include "systemicons/helperclient/SystemIconErrors.h"
#include "systemicons/apply/SystemIconService.h"

namespace quillet::systemicons {

namespace {

using State = contract::QuilletIconCacheTransactionState;
using Environment = std::shared_ptr<const TransactionRetirementEnvironment>;
using Entries = TransactionRetirementEnvironment::Entries;
using SystemIconService::errorObject;
using SystemIconService::makeError;
using SystemIconService::targetApplicationChangedError;

// Closes the descriptor on each way out of the scope, including the throws in
// readPendingRetirementImage; -1 stands for nothing opened.
struct FdOwner {
  int fd = -1;
  ~FdOwner() {
    if (fd >= 0) ::close(fd);
  }
};

// What the bridge-queue step hands to the system-icons queue.
struct RenderedCandidate {
  std::optional<Entries> renderedEntries;  // none: not a retirement candidate
  // Stays empty together with renderedEntries when the candidate test fails; otherwise it holds
  // the transaction's own entries in sorted order.
  std::vector<std::string> expectedEntryUUIDs;
  std::optional<std::string> storeDirectoryPath;
};

// Used when the bridge step fails: the error is posted rather than delivered in place, because the
// completion is promised on the system-icons queue.
void complete(const Environment& env, const TransactionRetirementCompletion& completion,
              std::optional<TransactionRetirementOutcome> outcome, std::optional<platform::Error> error) {
  env->serviceQueue->async([completion, outcome, error = std::move(error)] { completion(outcome, error); });
}

// The bridge-queue step: verification of the pending image, rendering between the marker's write and removal,
// and the candidate test.
RenderedCandidate prepareCandidate(const TransactionRetirementEnvironment& env,
                                   const TransactionRetirementRequest& request) {
  const SystemIconOverridePending& pending = request.pendingOverride;
  // The file is read even when the request brings verified bytes, since the image now on disk must
  // still be the staged one.
  const platform::Bytes read = env.images->readPendingImage(pending.imageURL);
  // Without verified bytes this is the read data itself, so the equality test below holds
  // trivially and the digest and length carry the check.
  const platform::Bytes& expectedPending = request.verifiedPendingData ? *request.verifiedPendingData : read;
  // The sign test stands before the cast, which would turn -1 into 18446744073709551615. A file of
  // 16777216 bytes still passes the size bound; one byte more is refused.
  const bool acceptable = SystemIconService::dataMatchesDigest(read, pending.assetSHA256, pending.assetByteCount) &&
                          pending.assetByteCount >= 0 &&
                          expectedPending.size() == static_cast<std::uint64_t>(pending.assetByteCount) &&
                          expectedPending == read && read.size() <= kMaximumRetirementImageBytes;
  if (!acceptable) throw platform::ErrorException(makeError(kPendingIconUnavailableForRetirementMessage));
  // Rendering uses the requested image, which may differ from the pending one. Falling back to the
  // pending bytes repeats a bound already met, so the size test below matters for separately
  // supplied data.
  const platform::Bytes& requested = request.verifiedRequestedData ? *request.verifiedRequestedData : read;
  if (requested.size() > kMaximumRetirementImageBytes) {
    throw platform::ErrorException(makeError(kPendingIconUnavailableForRetirementMessage));
  }

  // The marker is written before rendering starts, so if the process dies while rendering, the
  // marker is left behind as the trace of an unfinished attempt. Verification comes earlier, so a
  // refused image writes no marker.
  env.markers->beginPreparation(request.bundleIdentifier, request.operatingSystemVersion);
  std::optional<Entries> rendered;
  // The rendering error is held back instead of leaving at once, so that the marker is removed
  // after a failed rendering as well as after a successful one.
  std::exception_ptr renderingError;
  try {
    rendered = env.renderer->renderApplicationStoreUnits(requested, pending.applicationURL, request.bundleIdentifier);
  } catch (...) {
    renderingError = std::current_exception();
  }
  env.markers->removeMarker(request.bundleIdentifier);  // its failure wins over a rendering error
  if (renderingError) std::rethrow_exception(renderingError);

  RenderedCandidate candidate;
  std::set<std::string> renderedUUIDs;
  // The candidate test compares identifiers, not contents. With a transaction holding A and B, a
  // rendering of C and D is disjoint, while one of B and C overlaps and leaves the candidate
  // empty, which later becomes notRetired rather than an error.
  for (const auto& [uuid, unit] : *rendered) renderedUUIDs.insert(uuid);
  if (!SystemIconService::isDisjointRetirementCandidate(request.inspection.state, request.inspection.entryUUIDs,
                                                        renderedUUIDs)) {
    return candidate;
  }
  candidate.renderedEntries = std::move(rendered);
  candidate.expectedEntryUUIDs = request.inspection.entryUUIDs;
  // The copy is sorted, not the inspection, so the shared-entry proof and the helper request both
  // receive the same fixed order whatever order the inspection reported.
  std::sort(candidate.expectedEntryUUIDs.begin(), candidate.expectedEntryUUIDs.end());
  // Looked up while still on the bridge queue and carried along; the later step needs it just for
  // reading the live units of a legacy transaction.
  candidate.storeDirectoryPath = env.store->storeDirectoryPath();
  return candidate;
}

// The generation proof, before the request and after the reply: none when the application is unchanged.
std::optional<platform::Error> generationChanged(const TransactionRetirementEnvironment& env,
                                                 const TransactionRetirementRequest& request) {
  try {
    const std::string generation =
        env.generations->generationIdentifier(request.pendingOverride.applicationURL, request.bundleIdentifier);
    if (generation != request.currentTargetGenerationIdentifier) {
      return targetApplicationChangedError(env.applicationDisplayName);
    }
  } catch (const std::exception& error) {
    // A generation that cannot be read counts as a failed proof. Callers stop exactly as they do
    // on a mismatch, but pass on the reading error instead of the changed-application one.
    return errorObject(error);
  }
  return std::nullopt;
}

// The system-icons queue step after the bridge's result.
void decideRetirement(const Environment& env, const std::shared_ptr<const TransactionRetirementRequest>& request,
                      RenderedCandidate candidate, const TransactionRetirementCompletion& completion) {
  // The checks from here on run from local state to outside proofs, and each one ends the
  // retirement through its own completion call and return. Keep that pairing when adding a check,
  // or the completion would run twice or not at all.
  if (!candidate.renderedEntries) {
    completion(TransactionRetirementOutcome::notRetired, std::nullopt);
    return;
  }
  const State state = request->inspection.state;
  if (state != State::legacy && state != State::obsoleteManifested) {
    completion(TransactionRetirementOutcome::notRetired, std::nullopt);
    return;
  }
  // Filled for a legacy transaction alone; an obsolete manifested one is sent the rendered entries
  // and leaves this map empty.
  Entries liveUnits;
  if (state == State::legacy) {
    try {
      liveUnits = env->store->readLiveUnits(*candidate.renderedEntries, candidate.storeDirectoryPath);
    } catch (const SystemIconLiveStoreUnitReader::Failure&) {
      // A failure the live reader itself reports means the units could not be established, which
      // is notRetired, so finishLegacyRetirement can still try the candidate restore. Other
      // exceptions are reported as errors and end the whole resolution without that fallback.
      completion(TransactionRetirementOutcome::notRetired, std::nullopt);
      return;
    } catch (const std::exception& error) {
      completion(std::nullopt, errorObject(error));
      return;
    }
  }
  platform::Error proofError;
  const std::optional<std::vector<std::string>> shared =
      env->store->protectedSharedUUIDs(candidate.expectedEntryUUIDs, &proofError);
  // A missing list means the proof could not be made and is treated like a found conflict. Only a
  // present, empty list lets the retirement go on; a list with a single UUID stops it.
  if (!shared || !shared->empty()) {
    completion(TransactionRetirementOutcome::notRetired, std::nullopt);
    return;
  }
  // Placed last before the request because rendering and the store checks take time, during which
  // the application may have been updated. Moving it earlier would widen the gap between the proof
  // and the request.
  if (auto changed = generationChanged(*env, *request)) {
    completion(std::nullopt, std::move(changed));
    return;
  }
  // The helper may answer on another thread, so the reply hops to the service queue before
  // touching the completion. The captured pointers keep the environment and the request alive
  // until then.
  auto onReply = [env, request, completion](std::optional<platform::Error> error) {
    env->serviceQueue->async([env, request, completion, error = std::move(error)] {
      if (error) {
        completion(std::nullopt, error);
        return;
      }
      // The application can also change while the helper works. The caller then gets an error even
      // though the helper reported success, and the pending override is not settled against a
      // generation that is no longer current.
      if (auto changed = generationChanged(*env, *request)) {
        completion(std::nullopt, std::move(changed));
        return;
      }
      completion(TransactionRetirementOutcome::retired, std::nullopt);
    });
  };
  // A legacy transaction has no generation identity to send, so its request carries the units read
  // from the live store instead.
  if (state == State::legacy) {
    env->helper->retireLegacy(request->bundleIdentifier, candidate.expectedEntryUUIDs, liveUnits, std::move(onReply));
    return;
  }
  // An obsolete manifested transaction is named to the helper by its own recorded generation, not
  // the current one. If the inspection lacks it, the helper is not contacted and onReply is
  // dropped unused.
  if (!request->inspection.targetGenerationIdentifier) {
    completion(std::nullopt, makeError(kObsoleteWithoutGenerationMessage));
    return;
  }
  env->helper->retireObsolete(request->bundleIdentifier, candidate.expectedEntryUUIDs,
                              *request->inspection.targetGenerationIdentifier, *candidate.renderedEntries,
                              std::move(onReply));
}

}  // namespace

namespace {

class LiveRetirementImageReading final : public RetirementImageReading {
 public:
  platform::Bytes readPendingImage(const std::string& imageURL) override {
    return SystemIconService::readPendingRetirementImage(imageURL);
  }
};

// The service's reapply marker store.
class LivePreparationMarkers final : public PreparationMarkers {
 public:
  // The marker is recorded as an interrupted attempt from the outset: removing it later is what
  // says that the attempt came to an end.
  void beginPreparation(const std::string& bundleIdentifier, const std::string& operatingSystemVersion) override {
    SystemIconService::reapplyMarkerStore().recordInterruptedAttempt(bundleIdentifier, operatingSystemVersion);
  }
  void removeMarker(const std::string& bundleIdentifier) override {
    SystemIconService::reapplyMarkerStore().removeMarker(bundleIdentifier);
  }
};

// The bridge's store directory and protected-type proof, and a live reader over the process's platform.
class LiveIconStoreChecks final : public IconStoreChecks {
 public:
  std::optional<std::string> storeDirectoryPath() override {
    return iconservices::KavroIconServicesBridge::iconServicesStoreDirectoryPath();
  }
  Entries readLiveUnits(const Entries& expected, const std::optional<std::string>& storeDirectoryPath) override {
    // Built anew for each call, so the paths and system identity come from the environment and
    // settings as they are at that moment.
    const SystemIconLiveStoreUnitReader reader(
        platform::Paths::fromEnvironment(),
        platform::ConfiguredSystemIdentity::fromSettings(platform::Paths::systemRootFromEnvironment()));
    return reader.readUnits(expected, storeDirectoryPath);
  }
  std::optional<std::vector<std::string>> protectedSharedUUIDs(const std::vector<std::string>& uuids,
                                                               platform::Error* error) override {
    return iconservices::KavroIconServicesBridge::protectedFileTypeStoreUnitUUIDsSharedWithUUIDs(nlohmann::json(uuids),
                                                                                                  error);
  }
};

// The process's helper client.
class LiveHelperRetirementRequests final : public HelperRetirementRequests {
 public:
  void retireLegacy(const std::string& bundleIdentifier, const std::vector<std::string>& expected,
                    const Entries& currentEntries,
                    std::function<void(std::optional<platform::Error>)> completion) override {
    PrivilegedHelperManager::shared().retireDisjointLegacyTransaction(
        bundleIdentifier, expected, currentEntries, PrivilegedHelperRegistrationPolicy::requireEnabled,
        std::move(completion));
  }
  void retireObsolete(const std::string& bundleIdentifier, const std::vector<std::string>& expected,
                      const std::string& generation, const Entries& renderedEntries,
                      std::function<void(std::optional<platform::Error>)> completion) override {
    PrivilegedHelperManager::shared().retireDisjointObsoleteManifestedTransactionAuthenticatingLiveStoredEntries(
        bundleIdentifier, expected, generation, renderedEntries, PrivilegedHelperRegistrationPolicy::requireEnabled,
        std::move(completion));
  }
};

// The abort through the pending recovery pipeline of its services; the legacy candidates of the process.
class LivePendingSettlement final : public PendingSettlement {
 public:
  explicit LivePendingSettlement(PendingRecoveryServicesPtr services) : services_(std::move(services)) {}

  // Translates the settlement into one run of the recovery pipeline. The reapply marker is removed
  // along with the override, and the outcome reaches the caller through the pipeline's completion.
  void settleWithFinderAbort(const SystemIconOverridePending& pendingOverride, const std::string& bundleIdentifier,
                             const PendingAbortSettlement& settlement,
                             std::function<void(std::optional<platform::Error>)> completion) override {
    PendingRecoverySettings settings;
    settings.bundleIdentifier = bundleIdentifier;
    settings.pending = pendingOverride;
    settings.operation =
        PendingRecoveryOperation{PendingRecoveryOperation::Kind::finderAbort, settlement.abortGeneration};
    settings.retryOnApplicationReplaced = settlement.retryAllowed;
    settings.successSteps = PendingRecoverySettings::SuccessSteps::confirmAndDiscard;
    // Empty when the pending override already carried a generation, in which case there is no new
    // generation to record on confirmation.
    settings.recordedGeneration = settlement.confirmGeneration;
    settings.removesReapplyMarker = true;
    SystemIconService::startPendingRecovery(services_, std::move(settings), std::move(completion));
  }
  void legacyCandidateRestore(const std::string& imageURL,
                              const contract::QuilletIconCacheTransactionInspection& inspection,
                              const std::string& applicationURL, const std::string& bundleIdentifier,
                              const std::string& generation, const std::string& operatingSystemVersion,
                              std::function<void(std::optional<platform::Error>)> completion) override {
    // The list holds the pending image as its sole candidate, so there is no other image to turn
    // to if this one cannot be restored.
    SystemIconService::tryLegacyRecoveryCandidates({SystemIconLegacyRecoveryCandidate{imageURL, false}}, 0, inspection,
                                                   applicationURL, bundleIdentifier, generation,
                                                   operatingSystemVersion, false, std::move(completion));
  }

 private:
  const PendingRecoveryServicesPtr services_;
};

}  // namespace

std::shared_ptr<RetirementImageReading> liveRetirementImageReading() {
  return sharedLiveRole<RetirementImageReading>(keptForever<LiveRetirementImageReading>());
}
std::shared_ptr<PreparationMarkers> livePreparationMarkers() {
  return sharedLiveRole<PreparationMarkers>(keptForever<LivePreparationMarkers>());
}
std::shared_ptr<IconStoreChecks> liveIconStoreChecks() {
  return sharedLiveRole<IconStoreChecks>(keptForever<LiveIconStoreChecks>());
}
std::shared_ptr<HelperRetirementRequests> liveHelperRetirementRequests() {
  return sharedLiveRole<HelperRetirementRequests>(keptForever<LiveHelperRetirementRequests>());
}
// Made afresh for each services pointer, since this role holds state, unlike the live roles above,
// which have no members.
std::shared_ptr<PendingSettlement> pendingSettlementOf(PendingRecoveryServicesPtr services) {
  return std::make_shared<LivePendingSettlement>(std::move(services));
}

// The parts that do not depend on the services are built once, on the first call, and copied for
// later ones. The shared base keeps a null settlement, so it must not be handed out itself.
std::shared_ptr<const TransactionRetirementEnvironment> TransactionRetirementEnvironment::live(
    PendingRecoveryServicesPtr services) {
  static const std::shared_ptr<const TransactionRetirementEnvironment> base = [] {
    auto env = std::make_shared<TransactionRetirementEnvironment>();
    env->images = liveRetirementImageReading();
    env->markers = livePreparationMarkers();
    env->renderer = sharedLiveRole(liveStoreUnitRendering());
    env->store = liveIconStoreChecks();
    env->generations = sharedLiveRole(liveTargetGenerations());
    env->helper = liveHelperRetirementRequests();
    env->applicationDisplayName = platform::MainBundle::displayName();
    // Both queues are plain pointers that the environment does not own; they must outlive each
    // environment and the work posted through it.
    env->serviceQueue = &SystemIconService::systemIconQueue();
    env->bridgeQueue = &SystemIconService::bridgeQueue();
    return std::shared_ptr<const TransactionRetirementEnvironment>(std::move(env));
  }();
  auto env = std::make_shared<TransactionRetirementEnvironment>(*base);
  env->settlement = pendingSettlementOf(std::move(services));
  return env;
}

namespace SystemIconService {

void retireObsoleteTransaction(Environment environment, TransactionRetirementRequest request,
                               TransactionRetirementCompletion completion) {
  // One immutable copy serves both queue steps and the helper reply, so image data of up to 16 MiB
  // apiece is not copied again at each hop.
  auto shared = std::make_shared<const TransactionRetirementRequest>(std::move(request));
  Environment env = std::move(environment);
  env->bridgeQueue->async([env, shared, completion = std::move(completion)] {
    RenderedCandidate candidate;
    try {
      candidate = prepareCandidate(*env, *shared);
    } catch (const std::exception& error) {
      complete(env, completion, std::nullopt, errorObject(error));
      return;
    }
    // The lambda is mutable so that the candidate, with its rendered entries, can be moved on into
    // the decision instead of copied.
    env->serviceQueue->async([env, shared, completion, candidate = std::move(candidate)]() mutable {
      decideRetirement(env, shared, std::move(candidate), completion);
    });
  });
}

// Turns the retirement's outcome into the settlement of the pending override. An error is passed
// on as it is, and the override stays pending unless the transaction was really retired.
void finishObsoleteRetirement(Environment environment, std::optional<TransactionRetirementOutcome> outcome,
                              std::optional<platform::Error> error, SystemIconOverridePending pendingOverride,
                              std::string bundleIdentifier, std::string currentTargetGenerationIdentifier,
                              bool pendingGenerationDiffers, PendingSettlementCompletion completion) {
  if (error) {
    completion(std::move(error));
    return;
  }
  // An outcome that is absent compares unequal to retired as well, so it ends here with the same
  // message as notRetired.
  if (outcome != TransactionRetirementOutcome::retired) {
    completion(makeError(kObsoleteTransactionNotRetiredMessage));
    return;
  }
  PendingAbortSettlement settlement;
  // The abort runs at the generation the override was staged for. If that is G1 and the current
  // one is G2, the abort uses G1, one retry is allowed and no generation is recorded. If the
  // override has none, the abort uses G2 and G2 is recorded on confirmation.
  settlement.abortGeneration = pendingOverride.targetGenerationIdentifier.value_or(currentTargetGenerationIdentifier);
  settlement.retryAllowed = pendingGenerationDiffers;
  if (!pendingOverride.targetGenerationIdentifier) settlement.confirmGeneration = settlement.abortGeneration;
  environment->settlement->settleWithFinderAbort(pendingOverride, bundleIdentifier, settlement, std::move(completion));
}

void finishLegacyRetirement(Environment environment, std::optional<TransactionRetirementOutcome> outcome,
                            std::optional<platform::Error> error, SystemIconOverridePending pendingOverride,
                            std::string bundleIdentifier, std::string currentTargetGenerationIdentifier,
                            contract::QuilletIconCacheTransactionInspection inspection,
                            std::string operatingSystemVersion, PendingSettlementCompletion completion) {
  if (error) {
    completion(std::move(error));
    return;
  }
  // Shared by the direct path and the one after the restore. It captures copies because the
  // restore may finish after this function has returned.
  auto settle = [environment, pendingOverride, bundleIdentifier, currentTargetGenerationIdentifier, completion] {
    PendingAbortSettlement settlement;
    // The override has no generation of its own here, so the current one serves both for the abort
    // and as the value to record. It cannot differ from itself, hence no retry.
    settlement.abortGeneration = currentTargetGenerationIdentifier;
    settlement.retryAllowed = false;
    settlement.confirmGeneration = currentTargetGenerationIdentifier;
    environment->settlement->settleWithFinderAbort(pendingOverride, bundleIdentifier, settlement, completion);
  };
  if (outcome == TransactionRetirementOutcome::retired) {
    settle();
    return;
  }
  // Here notRetired is not the end, unlike in the obsolete case: the legacy backup path is tried
  // with the pending image, and the override is settled only once that restore succeeds.
  environment->settlement->legacyCandidateRestore(
      pendingOverride.imageURL, inspection, pendingOverride.applicationURL, bundleIdentifier,
      currentTargetGenerationIdentifier, operatingSystemVersion,
      [settle, completion](std::optional<platform::Error> restoreError) {
        if (restoreError) {
          // After a failed restore the override is left pending, since discarding it would lose
          // the record of an unfinished change.
          completion(std::move(restoreError));
          return;
        }
        settle();
      });
}

// Joins the two halves: it builds the retirement request, runs it, and hands the outcome to the
// continuation. Both halves complete on the system-icons queue, so no further hop is needed.
void retireForPendingResolution(Environment environment, PendingRetirementRequest request,
                                PendingRecoveryCompletion completion) {
  TransactionRetirementRequest retirement;
  retirement.pendingOverride = request.pending;
  retirement.verifiedPendingData = request.verifiedPendingData;
  retirement.verifiedRequestedData = request.verifiedRequestedData;
  retirement.bundleIdentifier = request.bundleIdentifier;
  retirement.operatingSystemVersion = request.operatingSystemVersion;
  retirement.inspection = request.inspection;
  retirement.currentTargetGenerationIdentifier = request.currentGenerationIdentifier;
  // The request is moved from here, so the field copies above must come first. What is kept
  // supplies the continuation with values the retirement request does not carry, such as the
  // finish kind and whether the generations differ.
  auto shared = std::make_shared<const PendingRetirementRequest>(std::move(request));
  retireObsoleteTransaction(
      environment, std::move(retirement),
      [environment, shared, completion](std::optional<TransactionRetirementOutcome> outcome,
                                        std::optional<platform::Error> error) {
        const PendingRetirementRequest& r = *shared;
        // The continuation follows the caller's choice, not the inspection's state; the caller
        // must keep the two in agreement.
        if (r.finish == PendingRetirementRequest::Finish::obsolete) {
          finishObsoleteRetirement(environment, outcome, std::move(error), r.pending, r.bundleIdentifier,
                                   r.currentGenerationIdentifier, r.pendingGenerationDiffersFromCurrent, completion);
        } else {
          finishLegacyRetirement(environment, outcome, std::move(error), r.pending, r.bundleIdentifier,
                                 r.currentGenerationIdentifier, r.inspection, r.operatingSystemVersion, completion);
        }
      });
}

platform::Bytes readPendingRetirementImage(const std::string& imageURL) {
  // Text that does not convert from a file URL is taken as a path in its own right, so both forms
  // are accepted.
  const std::string path = platform::filePathFromURLText(imageURL).value_or(imageURL);
  // A relative path is reported as not found, so the result does not depend on the process's
  // working directory.
  if (path.empty() || path.front() != '/') platform::throwPosixFileError(path, ENOENT);
  FdOwner file;
  do {
    // O_NONBLOCK keeps the open from hanging on a named pipe, which the type test below then
    // refuses. O_NOFOLLOW makes the open fail if the last path component is a symbolic link.
    file.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  } while (file.fd < 0 && errno == EINTR);
  if (file.fd < 0) platform::throwPosixFileError(path, errno);
  struct stat status {};
  // Asked of the open descriptor, not the path, so the type and size belong to the very file that
  // is read, even if the path is replaced meanwhile.
  if (::fstat(file.fd, &status) != 0) platform::throwPosixFileError(path, errno);
  if (!S_ISREG(status.st_mode)) platform::throwPosixFileError(path, EINVAL);
  // The bound is tested before the buffer is allocated, so the reported size cannot lead to a
  // larger allocation than the bound plus one byte.
  if (status.st_size < 0 || static_cast<std::uint64_t>(status.st_size) > kMaximumRetirementImageBytes) {
    throw platform::ErrorException(makeError(kPendingIconUnavailableForRetirementMessage));
  }
  // One byte more than the bound is asked for so that a file grown since fstat is refused, not cut.
  platform::Bytes bytes(static_cast<std::size_t>(status.st_size) + 1);
  std::size_t filled = 0;
  // Reads may return less than asked for, so they add up. For a 100-byte file the buffer is 101:
  // reads of 60 and 40 are followed by 0, which ends the loop at 100. If the file has grown, the
  // count reaches 101 and is refused.
  while (filled < bytes.size()) {
    const ssize_t count = ::read(file.fd, bytes.data() + filled, bytes.size() - filled);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) platform::throwPosixFileError(path, errno);
    if (count == 0) break;
    filled += static_cast<std::size_t>(count);
  }
  if (filled > static_cast<std::size_t>(status.st_size)) {
    throw platform::ErrorException(makeError(kPendingIconUnavailableForRetirementMessage));
  }
  // Drops the spare byte. A file that shrank after fstat comes back shorter without an error here;
  // prepareCandidate then compares its length and digest with the staged ones.
  bytes.resize(filled);
  return bytes;
}

}  // namespace SystemIconService

}  // namespace quillet::systemicons
