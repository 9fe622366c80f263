/*
 * Recovers an application's icon cache transaction through the privileged daemon. After the
 * installation check and the lease, the daemon's inspection picks the road: a manifested
 * transaction is restored directly from the application, while a legacy one needs its original
 * image found among the saved and downloaded icons. That search takes one candidate at a time:
 * read on the service queue, rendered on the bridge queue, sent to the daemon, and followed by the
 * next one when the entries do not match. The state of the search sits in a shared constant Walk,
 * so the queue hops need no lock. Once the lease is held, each exit goes through finish, which
 * releases it before completing.
 */
#include "systemicons/apply/LegacyCacheRecovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/BoundedFile.h"
#include "platform/FileURL.h"
#include "platform/MainBundle.h"
#include "platform/Paths.h"
#include "systemicons/helperclient/ApplicationIdentity.h"
#include "systemicons/apply/FinderPreMaskInstall.h"
#include "systemicons/support/GuardedBridgeCalls.h"
#include "systemicons/support/OperationLease.h"
#include "systemicons/helperclient/PrivilegedHelperManager.h"
#include "systemicons/helperclient/SystemIconErrors.h"

namespace quillet::systemicons {

namespace {

using State = contract::QuilletIconCacheTransactionState;
using Environment = std::shared_ptr<const LegacyRecoveryEnvironment>;

platform::Error changedApplicationError() {
  return SystemIconService::targetApplicationChangedError(platform::MainBundle::displayName());
}

// Ends the walk: the lease goes first, so that the completion may start another operation on the application.
void finish(const Environment& env, const std::string& bundleIdentifier, bool releasesLease,
            const LegacyRecoveryCompletion& completion, std::optional<platform::Error> result) {
  // False leaves the lease with whoever started the walk; the completion then runs while the
  // operation is still open.
  if (releasesLease) env->endBundleOperation(bundleIdentifier);
  completion(std::move(result));
}

// Everything the candidate walk carries from one candidate to the next.
struct Walk {
  // Each pending closure holds a shared pointer to the walk, which keeps the environment and its
  // queues' addresses reachable until the last reply has been handled.
  Environment env;
  std::vector<SystemIconLegacyRecoveryCandidate> candidates;
  // Its store unit slots tell the render which entries the daemon expects.
  contract::QuilletIconCacheTransactionInspection inspection;
  std::string applicationURL;
  std::string bundleIdentifier;
  // The generation the walk was started with. It is compared with the application's current one
  // before each restore request.
  std::string targetGenerationIdentifier;
  std::string operatingSystemVersion;
  bool releasesLease = false;
  LegacyRecoveryCompletion completion;
};

// Declared ahead because the steps form a cycle: step posts render, handleRendered sends the
// entries, handleRestoreReply calls step with the next index. Each round passes through a queue,
// so a long candidate list does not deepen the stack.
void step(std::shared_ptr<const Walk> walk, std::size_t index);

// The daemon's answer to one candidate's expected entries, on the system-icons queue.
void handleRestoreReply(const std::shared_ptr<const Walk>& walk, std::size_t index,
                        const std::optional<platform::Error>& error) {
  // Three answers: no error ends the walk with success, the not-reproduced code of the store's
  // domain moves on, and any other error ends the walk. With three candidates, a different failure
  // at index 0 leaves 1 and 2 untried, because it says nothing about whether the image was the
  // right one.
  if (!error) {
    finish(walk->env, walk->bundleIdentifier, walk->releasesLease, walk->completion, std::nullopt);
  } else if (error->domain == kIconCacheStoreErrorDomain && error->code == kLegacyEntriesNotReproducedCode) {
    step(walk, index + 1);
  } else {
    finish(walk->env, walk->bundleIdentifier, walk->releasesLease, walk->completion, error);
  }
}

// One candidate's rendered entries (or why there are none), back on the system-icons queue.
void handleRendered(const std::shared_ptr<const Walk>& walk, std::size_t index,
                    std::optional<LegacyRecoveryEnvironment::Entries> entries) {
  // No entries means that the marker could not be written, the render failed or the marker could
  // not be removed. None of these stops the walk; if it happens to all candidates, the final error
  // is the no-match message.
  if (!entries) {
    step(walk, index + 1);
    return;
  }
  const auto& env = walk->env;
  std::optional<platform::Error> generationError;
  try {
    // Rendering took time on another queue, so the application is checked again just before the
    // daemon is asked to change anything. A changed generation, or a failure to compute it, ends
    // the whole walk rather than skipping the candidate, since the later ones would face the same
    // application.
    if (env->targetGenerationIdentifier(walk->applicationURL, walk->bundleIdentifier) !=
        walk->targetGenerationIdentifier) {
      generationError = changedApplicationError();
    }
  } catch (const std::exception& error) {
    generationError = SystemIconService::errorObject(error);
  }
  if (generationError) {
    finish(env, walk->bundleIdentifier, walk->releasesLease, walk->completion, generationError);
    return;
  }
  env->restoreWithExpectedEntries(walk->bundleIdentifier, walk->targetGenerationIdentifier, *entries,
                                  PrivilegedHelperRegistrationPolicy::requireEnabled,
                                  [walk, index](std::optional<platform::Error> error) {
                                    // The reply arrives on a queue of the helper client and is
                                    // moved back before the walk goes on. The index travels by
                                    // value and the walk by shared pointer, so nothing here
                                    // depends on the frame that sent the request.
                                    walk->env->serviceQueue->async(
                                        [walk, index, error = std::move(error)] { handleRestoreReply(walk, index, error); });
                                  });
}

// Renders one candidate on the bridge queue, under the durable preparation marker.
std::optional<LegacyRecoveryEnvironment::Entries> render(const Walk& walk, const SystemIconLegacyRecoveryCandidate& candidate,
                                                         const platform::Bytes& bytes) {
  const auto& env = walk.env;
  try {
    // The marker has to be in place before the bridge is called: if the process dies during the
    // render, the marker is what remains to show it. Without a marker nothing is rendered.
    env->beginPreparation(walk.bundleIdentifier, walk.operatingSystemVersion);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::optional<LegacyRecoveryEnvironment::Entries> entries;
  try {
    entries = env->authorizeLegacyRestoreSlots(bytes, walk.bundleIdentifier, walk.inspection.storeUnitSlots,
                                               candidate.normalizesSourceImage);
  } catch (const std::exception&) {
    // Does not return here, because the marker must still be removed after a render that failed in
    // the ordinary way.
    entries.reset();
  }
  try {
    // When the marker cannot be removed, even well-rendered entries are dropped and the candidate
    // counts as unusable.
    env->removeMarker(walk.bundleIdentifier);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return entries;
}

void step(std::shared_ptr<const Walk> walk, std::size_t index) {
  // The loop passes over unreadable images and returns as soon as one has been posted; from there
  // the replies drive the walk. With three candidates and the first unreadable, index 1 is posted.
  // If it does not match, step is called with 2, and if that image is unreadable too, the loop
  // ends at 3 and falls through to the no-match error.
  for (; index < walk->candidates.size(); ++index) {
    const SystemIconLegacyRecoveryCandidate& candidate = walk->candidates[index];
    std::optional<platform::Bytes> bytes = SystemIconService::readLegacyCandidateImage(candidate.imageURL);
    if (!bytes) continue;
    // The image bytes move into the closure, while the candidate is looked up again by index,
    // because the reference above belongs to this call.
    walk->env->bridgeQueue->async([walk, index, bytes = std::move(*bytes)] {
      auto entries = render(*walk, walk->candidates[index], bytes);
      walk->env->serviceQueue->async(
          [walk, index, entries = std::move(entries)]() mutable { handleRendered(walk, index, std::move(entries)); });
    });
    return;
  }
  finish(walk->env, walk->bundleIdentifier, walk->releasesLease, walk->completion,
         SystemIconService::makeError(kNoCandidateMatchedMessage));
}

// The inspection's answer, on the system-icons queue with the lease held.
void handleInspection(const Environment& env, const std::string& bundleIdentifier, const std::string& applicationURL,
                      const std::string& targetGenerationIdentifier,
                      std::vector<SystemIconLegacyRecoveryCandidate> candidates,
                      std::optional<contract::QuilletIconCacheTransactionInspection> inspection,
                      std::optional<platform::Error> error, const LegacyRecoveryCompletion& completion) {
  // An error takes precedence over an inspection that came with it. An answer with neither counts
  // as nothing to recover. The lease is held throughout this function, hence the constant true
  // passed to finish.
  if (error || !inspection) {
    finish(env, bundleIdentifier, true, completion,
           error ? *error : SystemIconService::makeError(kNoRecoverableTransactionMessage));
    return;
  }
  switch (inspection->state) {
    // In these states there is nothing left to restore, so the answer is an error even for a
    // transaction that has already been restored.
    case State::none:
    case State::restored:
    case State::obsoleteManifested:
      finish(env, bundleIdentifier, true, completion, SystemIconService::makeError(kNoRecoverableTransactionMessage));
      return;
    case State::manifestedPreSafetyPolicy:
    case State::manifested: {
      // The restore request has to name a generation, and the current one is no substitute, so a
      // manifested transaction without its own generation is refused.
      if (!inspection->targetGenerationIdentifier) {
        finish(env, bundleIdentifier, true, completion, SystemIconService::makeError(kNoRecoverableTransactionMessage));
        return;
      }
      // The daemon's generation, not the application's current one: the transaction may be of an earlier one.
      env->restoreWithApplication(bundleIdentifier, *inspection->targetGenerationIdentifier, applicationURL,
                                  PrivilegedHelperRegistrationPolicy::requireEnabled,
                                  [env, bundleIdentifier, completion](std::optional<platform::Error> result) {
                                    // The lease is kept until the daemon has answered and is
                                    // released back on the service queue.
                                    env->serviceQueue->async([env, bundleIdentifier, completion, result] {
                                      finish(env, bundleIdentifier, true, completion, result);
                                    });
                                  });
      return;
    }
    case State::legacy:
      // Checked only now because the manifested states above need no candidate image: an empty
      // list fails a legacy transaction but not the others.
      if (candidates.empty()) {
        finish(env, bundleIdentifier, true, completion, SystemIconService::makeError(kNoPreservedIconMessage));
        return;
      }
      // Unlike the manifested road, this one passes the application's current generation, which
      // the walk then keeps comparing. The walk takes over the lease and releases it when it ends.
      SystemIconService::tryLegacyRecoveryCandidates(env, std::move(candidates), 0, std::move(*inspection),
                                                     applicationURL, bundleIdentifier, targetGenerationIdentifier,
                                                     env->operatingSystemVersion(), true, completion);
      return;
  }
}

}  // namespace

std::shared_ptr<const LegacyRecoveryEnvironment> LegacyRecoveryEnvironment::live() {
  // Built once, on first use; the language makes this initialisation safe against concurrent first
  // calls. The closures reach the shared services when they are called, not when the environment
  // is built.
  static const std::shared_ptr<const LegacyRecoveryEnvironment> environment = [] {
    auto env = std::make_shared<LegacyRecoveryEnvironment>();
    env->validateInstallation = [] { PrivilegedHelperManager::shared().validateInstallation(); };
    env->savedOverrideImageURL = [](const std::string& bundleIdentifier) -> std::optional<std::string> {
      auto url = SystemIconService::overrideStore().savedOverrideImageURL(bundleIdentifier);
      if (!url) return std::nullopt;
      return url->string();
    };
    env->acquireOperationLease = [](const std::string& bundleIdentifier) {
      return SystemIconService::acquireOperationLease(bundleIdentifier);
    };
    env->endBundleOperation = [](const std::string& bundleIdentifier) {
      SystemIconService::endBundleOperation(bundleIdentifier);
    };
    env->targetGenerationIdentifier = [](const std::string& applicationURL, const std::string& bundleIdentifier) {
      return SystemIconService::targetGenerationIdentifier(applicationURL, bundleIdentifier,
                                                           platform::Paths::home().string());
    };
    env->inspectTransaction = [](const std::string& bundleIdentifier, PrivilegedHelperRegistrationPolicy policy,
                                 InspectionCompletion completion) {
      PrivilegedHelperManager::shared().inspectTransaction(bundleIdentifier, policy, std::move(completion));
    };
    env->restoreWithApplication = [](const std::string& bundleIdentifier, const std::string& generation,
                                     const std::string& applicationURL, PrivilegedHelperRegistrationPolicy policy,
                                     Completion completion) {
      // Text that yields no file path is handed on as the path itself.
      auto path = platform::filePathFromURLText(applicationURL);
      PrivilegedHelperManager::shared().restore(bundleIdentifier, generation,
                                                std::optional<std::filesystem::path>(path ? *path : applicationURL),
                                                policy, std::move(completion));
    };
    env->restoreWithExpectedEntries = [](const std::string& bundleIdentifier, const std::string& generation,
                                         const Entries& entries, PrivilegedHelperRegistrationPolicy policy,
                                         Completion completion) {
      PrivilegedHelperManager::shared().restore(bundleIdentifier, generation, entries, policy, std::move(completion));
    };
    env->beginPreparation = [](const std::string& bundleIdentifier, const std::string& version) {
      // The attempt is recorded as interrupted before it starts, so an interruption needs no
      // further write; a render that comes to its end removes the marker again.
      SystemIconService::reapplyMarkerStore().recordInterruptedAttempt(bundleIdentifier, version);
    };
    env->removeMarker = [](const std::string& bundleIdentifier) {
      SystemIconService::reapplyMarkerStore().removeMarker(bundleIdentifier);
    };
    env->authorizeLegacyRestoreSlots = [](platform::ByteView image, const std::string& bundleIdentifier,
                                          const std::vector<contract::QuilletIconCacheStoreUnitSlot>& storeUnitSlots,
                                          bool normalizes) {
      // Created at the first render and then kept for the later ones.
      static const BridgeCalls bridge = BridgeCalls::live();
      return SystemIconService::authorizeLegacyRestoreSlots(bridge, image, bundleIdentifier, storeUnitSlots, normalizes);
    };
    env->operatingSystemVersion = [] { return SystemIconService::operatingSystemVersionString(); };
    // Only the addresses are stored, so both queues must live as long as this environment, which
    // lasts until the process ends.
    env->serviceQueue = &SystemIconService::systemIconQueue();
    env->bridgeQueue = &SystemIconService::bridgeQueue();
    return std::shared_ptr<const LegacyRecoveryEnvironment>(std::move(env));
  }();
  return environment;
}

namespace SystemIconService {

// Answers nothing for text that gives no path, an empty path or a relative one, so a name like
// icon.png is never resolved against the working directory. The empty test has to precede front(),
// which is undefined on an empty string. The size limit is passed to the reader, and a file it
// does not deliver makes step skip the candidate.
std::optional<platform::Bytes> readLegacyCandidateImage(const std::string& imageURL) {
  const std::optional<std::string> path = platform::filePathFromURLText(imageURL);
  if (!path || path->empty() || path->front() != '/') return std::nullopt;
  return platform::readBoundedRegularFile(*path, static_cast<std::size_t>(kMaximumLegacyCandidateBytes));
}

// Starts the walk at the given index. Images are read on the calling thread, and when none from
// that index on can be read, or the index is already past the end, the completion runs before this
// function returns. With releasesLease true the caller gives up its lease to the walk and must not
// end the operation itself.
void tryLegacyRecoveryCandidates(std::shared_ptr<const LegacyRecoveryEnvironment> environment,
                                 std::vector<SystemIconLegacyRecoveryCandidate> candidates, std::size_t index,
                                 contract::QuilletIconCacheTransactionInspection inspection, std::string applicationURL,
                                 std::string bundleIdentifier, std::string targetGenerationIdentifier,
                                 std::string operatingSystemVersion, bool releasesLease,
                                 LegacyRecoveryCompletion completion) {
  auto walk = std::make_shared<Walk>();
  walk->env = std::move(environment);
  walk->candidates = std::move(candidates);
  walk->inspection = std::move(inspection);
  walk->applicationURL = std::move(applicationURL);
  walk->bundleIdentifier = std::move(bundleIdentifier);
  walk->targetGenerationIdentifier = std::move(targetGenerationIdentifier);
  walk->operatingSystemVersion = std::move(operatingSystemVersion);
  walk->releasesLease = releasesLease;
  walk->completion = std::move(completion);
  // The walk is filled while this function is its sole owner and is constant from here on; that is
  // what allows both queues to read it without a lock.
  step(std::shared_ptr<const Walk>(std::move(walk)), index);
}

void tryLegacyRecoveryCandidates(std::vector<SystemIconLegacyRecoveryCandidate> candidates, std::size_t index,
                                 contract::QuilletIconCacheTransactionInspection inspection, std::string applicationURL,
                                 std::string bundleIdentifier, std::string targetGenerationIdentifier,
                                 std::string operatingSystemVersion, bool releasesLease,
                                 LegacyRecoveryCompletion completion) {
  tryLegacyRecoveryCandidates(LegacyRecoveryEnvironment::live(), std::move(candidates), index, std::move(inspection),
                              std::move(applicationURL), std::move(bundleIdentifier),
                              std::move(targetGenerationIdentifier), std::move(operatingSystemVersion), releasesLease,
                              std::move(completion));
}

// The order matters: the checks that need no lease come first and complete directly, on the
// caller's thread. From the lease onwards each failure goes through finish, since a forgotten
// release would block later operations on this application.
void recoverLegacyApplicationIcon(std::shared_ptr<const LegacyRecoveryEnvironment> environment,
                                  LegacyRecoveryCompletion completion, const std::string& bundleIdentifier,
                                  const std::vector<std::string>& downloadedIconURLs, const std::string& applicationURL) {
  const Environment env = std::move(environment);
  try {
    env->validateInstallation();
  } catch (const std::exception& error) {
    completion(errorObject(error));
    return;
  }
  if (bundleIdentifier.empty()) {
    completion(makeError(kLegacyRecoveryNoBundleIdentifierMessage));
    return;
  }
  std::optional<std::string> savedImageURL;
  try {
    savedImageURL = env->savedOverrideImageURL(bundleIdentifier);
  } catch (const std::exception&) {
    savedImageURL.reset();  // an unreadable registry only means that the saved icon cannot be tried
  }
  // An empty list is not an error yet; whether an image is needed depends on the state that the
  // inspection reports.
  std::vector<SystemIconLegacyRecoveryCandidate> candidates =
      legacyRecoveryCandidates(savedImageURL, downloadedIconURLs);
  // Completes directly instead of through finish, which would end the operation that somebody else
  // is holding.
  if (!env->acquireOperationLease(bundleIdentifier)) {
    completion(makeError(kOperationInProgressMessage));
    return;
  }
  std::string generation;
  try {
    // Computed under the lease and before the inspection, so the walk compares against the
    // application as it was when the recovery began.
    generation = env->targetGenerationIdentifier(applicationURL, bundleIdentifier);
  } catch (const std::exception& error) {
    finish(env, bundleIdentifier, true, completion, errorObject(error));
    return;
  }
  env->inspectTransaction(
      bundleIdentifier, PrivilegedHelperRegistrationPolicy::requireEnabled,
      [env, bundleIdentifier, applicationURL, generation, candidates = std::move(candidates), completion](
          std::optional<contract::QuilletIconCacheTransactionInspection> inspection,
          std::optional<platform::Error> error) mutable {
        // The inspection's reply is moved onto the service queue before anything is decided. The
        // closures are mutable so that the candidates and the inspection can be moved along
        // instead of copied at each hop.
        env->serviceQueue->async([env, bundleIdentifier, applicationURL, generation, candidates = std::move(candidates),
                                  inspection = std::move(inspection), error = std::move(error), completion]() mutable {
          handleInspection(env, bundleIdentifier, applicationURL, generation, std::move(candidates),
                           std::move(inspection), std::move(error), completion);
        });
      });
}

void recoverLegacyApplicationIcon(LegacyRecoveryCompletion completion, const std::string& bundleIdentifier,
                                  const std::vector<std::string>& downloadedIconURLs, const std::string& applicationURL) {
  recoverLegacyApplicationIcon(LegacyRecoveryEnvironment::live(), std::move(completion), bundleIdentifier,
                               downloadedIconURLs, applicationURL);
}

}  // namespace SystemIconService

}  // namespace quillet::systemicons
