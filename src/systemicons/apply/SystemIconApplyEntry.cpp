// The entry of an application-icon apply: the gates in their fixed order, the bundle operation, and the choice
// of road. Nothing here writes to the override store, the marker store or the daemon: every refusal leaves the
// stores as they were, and everything after a hand-over belongs to the road that received it.
#include <exception>

#include "platform/FileURL.h"
#include "platform/Logger.h"
#include "platform/MainBundle.h"
#include "systemicons/helperclient/ApplicationPathText.h"
#include "systemicons/apply/SystemIconService.h"

namespace quillet::systemicons::SystemIconService {

namespace {

std::string pathOf(const std::string& urlOrPath) {
  if (auto path = platform::pathFromFileURL(urlOrPath)) return *path;
  return urlOrPath;
}

// Standardised, links resolved, standardised again.
std::string comparablePath(const std::string& urlOrPath) {
  return standardizedPath(resolvedStandardizedPath(standardizedPath(pathOf(urlOrPath))));
}

platform::Error currentError() {
  try {
    throw;
  } catch (const std::exception& error) {
    return errorObject(error);
  } catch (...) {
    return errorObject(std::current_exception());
  }
}

// Steps 7 to 11: no pending override of the application.
void applyWithoutPendingOverride(const ApplyEntryEnvironment& environment, const SystemIconApplyRequest& request) {
  const std::string& bundleIdentifier = request.bundleIdentifier;
  auto fail = [&](platform::Error error) {
    environment.leases->end(bundleIdentifier);
    environment.outcomes->reportOutcome(std::nullopt, std::move(error), request.completion);
  };

  std::string generation;
  try {
    generation = environment.generations->generationIdentifier(request.applicationURL, bundleIdentifier);
  } catch (...) {
    fail(currentError());
    return;
  }
  if (request.expectedTargetGenerationIdentifier && *request.expectedTargetGenerationIdentifier != generation) {
    fail(makeError(kExpectedGenerationChangedMessage));
    return;
  }

  // An automatic apply does not enter IconServices again on the build on which a preparation of this
  // application was interrupted (an unreadable marker counts as this build).
  const std::string operatingSystemVersion = environment.system->operatingSystemVersion();
  const std::optional<std::string> markedVersion =
      environment.reapplyMarks->markedOperatingSystemVersion(bundleIdentifier);
  if (!reapplyMarkerBelongsToOtherSystemVersion(markedVersion, operatingSystemVersion,
                                                request.allowsPrivilegedHelperRegistration)) {
    fail(makeError(environment.applicationDisplayName + kInterruptedPreparationSkippedSuffix));
    return;
  }

  bool hasFinderCustomIcon = false;
  try {
    hasFinderCustomIcon = environment.finderInfo->hasFinderCustomIcon(request.applicationURL);
  } catch (...) {
    fail(currentError());
    return;
  }

  SystemIconApplyHandOver handOver{request, generation, operatingSystemVersion};
  if (hasFinderCustomIcon) {
    environment.roads->beginFinderPreMaskedApply(std::move(handOver));
  } else {
    environment.roads->prepareApplicationCacheEntries(std::move(handOver));
  }
}

// Steps 12 to 18: an earlier apply staged a pending override and reached neither commit nor discard. Every
// outcome goes to the settlement, which owns the bundle operation from here.
void applyWithPendingOverride(const ApplyEntryEnvironment& environment, const SystemIconApplyRequest& request,
                              const SystemIconOverridePending& captured) {
  const std::string& bundleIdentifier = request.bundleIdentifier;
  SystemIconPendingReconciliationHandOver handOver;
  handOver.capturedPendingOverride = captured;
  handOver.request = request;
  auto handOn = [&](std::optional<platform::Error> failure) {
    handOver.road = SystemIconPendingReconciliationHandOver::Road::reconcile;
    handOver.failure = std::move(failure);
    environment.roads->reconcilePendingOverride(std::move(handOver));
  };

  std::optional<SystemIconOverridePending> current;
  try {
    current = environment.pendingOverrides->pending(bundleIdentifier);
  } catch (...) {
    handOn(currentError());
    return;
  }
  if (!current || current->token != captured.token) {
    handOn(makeError(kPreviousPendingChangedMessage));
    return;
  }
  if (current->state == SystemIconOverridePending::State::finderRollbackConfirmed) {
    handOn(std::nullopt);
    return;
  }

  std::optional<SystemIconOverridePending> refreshed;
  try {
    refreshed = environment.pendingOverrides->refresh(bundleIdentifier, captured.token);
  } catch (...) {
    handOn(currentError());
    return;
  }
  if (!refreshed || refreshed->token != captured.token) {
    handOn(makeError(kPreviousPendingUnverifiedMessage));
    return;
  }
  handOver.refreshedPendingOverride = refreshed;

  std::string generation;
  try {
    generation = environment.generations->generationIdentifier(request.applicationURL, bundleIdentifier);
  } catch (...) {
    handOn(currentError());
    return;
  }
  handOver.targetGenerationIdentifier = generation;
  if (request.expectedTargetGenerationIdentifier && *request.expectedTargetGenerationIdentifier != generation) {
    handOn(makeError(kExplicitRequestCapturedChangedMessage));
    return;
  }

  if (request.allowsPrivilegedHelperRegistration) {
    if (!refreshed->targetGenerationIdentifier) {
      handOn(std::nullopt);
      return;
    }
    if (comparablePath(request.applicationURL) != comparablePath(refreshed->applicationURL)) {
      handOn(makeError(kExplicitApplicationMismatchMessage));
      return;
    }
    handOver.road = SystemIconPendingReconciliationHandOver::Road::prepareExplicitReconciliation;
    environment.roads->reconcilePendingOverride(std::move(handOver));
    return;
  }
  // An application updated since its icon was staged is not changed without an explicit request.
  if (!refreshed->targetGenerationIdentifier || *refreshed->targetGenerationIdentifier == generation) {
    handOn(std::nullopt);
  } else {
    handOn(updatedApplicationRequiresExplicitApplyError());
  }
}

}  // namespace

void applyApplicationIcon(const ApplyEntryEnvironment& environment, SystemIconApplyRequest request) {
  platform::Logger(platform::MainBundle::identifierOrFallback(), "timing")
      .debug("Apply begin {}", {platform::pub(request.bundleIdentifier)});
  auto refuse = [&](platform::Error error) {
    environment.outcomes->reportOutcome(std::nullopt, std::move(error), request.completion);
  };

  if (!request.allowsPrivilegedHelperRegistration && environment.approval->approvalActive()) {
    refuse(makeError(kApprovalInProgressMessage));
    return;
  }
  try {
    environment.installation->validateInstallation();
    // Everything after this needs the daemon in the end; a user it refuses learns that before any other step
    // (the rendering reads IconServices state of this user) can fail for a reason of its own.
    if (environment.authorisation) environment.authorisation->checkUserAuthorisation();
  } catch (...) {
    refuse(currentError());
    return;
  }
  if (request.bundleIdentifier.empty()) {
    refuse(makeError(kNoBundleIdentifierMessage));
    return;
  }
  if (!environment.leases->acquire(request.bundleIdentifier)) {
    refuse(makeError(kOperationInProgressMessage));
    return;
  }
  // From here the bundle operation is held and every path ends it exactly once.

  std::optional<SystemIconOverridePending> captured;
  try {
    captured = environment.pendingOverrides->pending(request.bundleIdentifier);
  } catch (...) {
    // An unreadable registry counts as no pending override.
    captured.reset();
  }
  if (captured) {
    applyWithPendingOverride(environment, request, *captured);
  } else {
    applyWithoutPendingOverride(environment, request);
  }
}

}  // namespace quillet::systemicons::SystemIconService
