// The entry of an application-icon apply: the gates in their fixed order, the bundle operation, and the choice
// of road. Nothing here writes to the override store, the marker store or the daemon: every refusal leaves the
// stores as they were, and everything after a hand-over belongs to the road that received it.
#include <exception>

#include "platform/FileURL.h"
#include "platform/Logger.h"
#include "platform/MainBundle.h"
#include "systemicons/ApplicationPathText.h"
#include "systemicons/SystemIconService.h"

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

SystemIconApplyRequest makeRequest(const ApplyEntryEnvironment& environment, const SystemIconApplyArguments& arguments,
                                   std::string targetGenerationIdentifier, std::string operatingSystemVersion) {
  SystemIconApplyRequest request;
  request.bundleIdentifier = arguments.bundleIdentifier;
  request.allowsPrivilegedHelperRegistration = arguments.allowsPrivilegedHelperRegistration;
  request.completion = arguments.completion;
  request.imageURL = arguments.imageURL;
  request.imageData = arguments.imageData;
  request.expectedTargetGenerationIdentifier = std::move(targetGenerationIdentifier);
  request.applicationURL = arguments.applicationURL;
  request.refreshDisposition = arguments.refreshDisposition;
  request.approvalRecoveryAllowed = arguments.approvalRecoveryAllowed;
  request.operatingSystemVersion = std::move(operatingSystemVersion);
  request.services = environment.services;
  return request;
}

// Steps 7 to 11: no pending override of the application.
void applyWithoutPendingOverride(const ApplyEntryEnvironment& environment, const SystemIconApplyArguments& arguments) {
  const std::string& bundleIdentifier = arguments.bundleIdentifier;
  auto fail = [&](platform::Error error) {
    environment.endBundleOperation(bundleIdentifier);
    environment.reportFailure(std::move(error), arguments.completion);
  };

  std::string generation;
  try {
    generation = environment.targetGenerationIdentifier(arguments.applicationURL, bundleIdentifier);
  } catch (...) {
    fail(currentError());
    return;
  }
  if (arguments.expectedTargetGenerationIdentifier && *arguments.expectedTargetGenerationIdentifier != generation) {
    fail(makeError(kExpectedGenerationChangedMessage));
    return;
  }

  // An automatic apply does not enter IconServices again on the build on which a preparation of this
  // application was interrupted (an unreadable marker counts as this build).
  const std::string operatingSystemVersion = environment.operatingSystemVersion();
  const std::optional<std::string> markedVersion = environment.markedOperatingSystemVersion(bundleIdentifier);
  if (!reapplyMarkerBelongsToOtherSystemVersion(markedVersion, operatingSystemVersion,
                                                arguments.allowsPrivilegedHelperRegistration)) {
    fail(makeError(environment.applicationDisplayName + kInterruptedPreparationSkippedSuffix));
    return;
  }

  bool hasFinderCustomIcon = false;
  try {
    hasFinderCustomIcon = environment.hasFinderCustomIcon(arguments.applicationURL);
  } catch (...) {
    fail(currentError());
    return;
  }

  SystemIconApplyRequest request = makeRequest(environment, arguments, generation, operatingSystemVersion);
  if (hasFinderCustomIcon) {
    environment.beginFinderPreMaskedApply(std::move(request));
  } else {
    environment.prepareApplicationCacheEntries(std::move(request));
  }
}

// Steps 12 to 18: an earlier apply staged a pending override and reached neither commit nor discard. Every
// outcome goes to the settlement, which owns the bundle operation from here.
void applyWithPendingOverride(const ApplyEntryEnvironment& environment, const SystemIconApplyArguments& arguments,
                              const SystemIconOverridePending& captured) {
  const std::string& bundleIdentifier = arguments.bundleIdentifier;
  SystemIconPendingReconciliationHandOver handOver;
  handOver.capturedPendingOverride = captured;
  handOver.arguments = arguments;
  auto handOn = [&](std::optional<platform::Error> failure) {
    handOver.road = SystemIconPendingReconciliationHandOver::Road::reconcile;
    handOver.failure = std::move(failure);
    environment.reconcilePendingOverride(std::move(handOver));
  };

  std::optional<SystemIconOverridePending> current;
  try {
    current = environment.pendingOverride(bundleIdentifier);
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
    refreshed = environment.refreshPendingOverride(bundleIdentifier, captured.token);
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
    generation = environment.targetGenerationIdentifier(arguments.applicationURL, bundleIdentifier);
  } catch (...) {
    handOn(currentError());
    return;
  }
  handOver.targetGenerationIdentifier = generation;
  if (arguments.expectedTargetGenerationIdentifier && *arguments.expectedTargetGenerationIdentifier != generation) {
    handOn(makeError(kExplicitRequestCapturedChangedMessage));
    return;
  }

  if (arguments.allowsPrivilegedHelperRegistration) {
    if (!refreshed->targetGenerationIdentifier) {
      handOn(std::nullopt);
      return;
    }
    if (comparablePath(arguments.applicationURL) != comparablePath(refreshed->applicationURL)) {
      handOn(makeError(kExplicitApplicationMismatchMessage));
      return;
    }
    handOver.road = SystemIconPendingReconciliationHandOver::Road::prepareExplicitReconciliation;
    environment.reconcilePendingOverride(std::move(handOver));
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

void applyApplicationIcon(const ApplyEntryEnvironment& environment, SystemIconApplyArguments arguments) {
  platform::Logger(platform::MainBundle::identifierOrFallback(), "timing")
      .debug("Apply begin {}", {platform::pub(arguments.bundleIdentifier)});
  auto refuse = [&](platform::Error error) { environment.reportFailure(std::move(error), arguments.completion); };

  if (!arguments.allowsPrivilegedHelperRegistration && environment.approvalActive()) {
    refuse(makeError(kApprovalInProgressMessage));
    return;
  }
  try {
    environment.validateInstallation();
  } catch (...) {
    refuse(currentError());
    return;
  }
  if (arguments.bundleIdentifier.empty()) {
    refuse(makeError(kNoBundleIdentifierMessage));
    return;
  }
  if (!environment.acquireOperationLease(arguments.bundleIdentifier)) {
    refuse(makeError(kOperationInProgressMessage));
    return;
  }
  // From here the bundle operation is held and every path ends it exactly once.

  std::optional<SystemIconOverridePending> captured;
  try {
    captured = environment.pendingOverride(arguments.bundleIdentifier);
  } catch (...) {
    // An unreadable registry counts as no pending override.
    captured.reset();
  }
  if (captured) {
    applyWithPendingOverride(environment, arguments, *captured);
  } else {
    applyWithoutPendingOverride(environment, arguments);
  }
}

SystemIconApplyArguments applyArguments(const SystemIconApplyRequest& request) {
  SystemIconApplyArguments arguments;
  arguments.bundleIdentifier = request.bundleIdentifier;
  arguments.allowsPrivilegedHelperRegistration = request.allowsPrivilegedHelperRegistration;
  arguments.completion = request.completion;
  arguments.imageURL = request.imageURL;
  arguments.imageData = request.imageData;
  if (!request.expectedTargetGenerationIdentifier.empty()) {
    arguments.expectedTargetGenerationIdentifier = request.expectedTargetGenerationIdentifier;
  }
  arguments.applicationURL = request.applicationURL;
  arguments.refreshDisposition = request.refreshDisposition;
  arguments.approvalRecoveryAllowed = request.approvalRecoveryAllowed;
  return arguments;
}

}  // namespace quillet::systemicons::SystemIconService
