/*
 * Drives another attempt at an application icon install, either by sending the entries already
 * rendered or by materialising the icon, waiting, and rendering new entries from the staged image.
 * Both routes prove that the pending override still carries this apply's token and target
 * generation, then meet in resendApplicationInstall, which checks the generation once more before
 * queuing the install. Failures go to the abandon functions: an applied Finder mask is rolled back
 * before the pending override is discarded, and a failed rollback leaves that override in place.
 * The InstallReplyContext moves along from step to step and queue to queue.
 */
#include "systemicons/apply/PreparationRetry.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>

#include "library/DurableFiles.h"
#include "platform/FileURL.h"
#include "platform/Paths.h"
#include "platform/qt/Workspace.h"
#include "rules/IconTargetClassifier.h"
#include "systemicons/apply/CacheEntryPreparation.h"
#include "systemicons/support/LiveStoreUnitReader.h"
#include "systemicons/support/OverrideSnapshot.h"
#include "systemicons/apply/PreMaskReplyGate.h"
#include "systemicons/helperclient/PrivilegedHelperOperations.h"
#include "systemicons/helperclient/SystemIconErrors.h"

namespace quillet::systemicons {

namespace {

// The largest icon the workspace is asked for when it materialises an application's icon again.
constexpr int kMaterializedIconSize = 512;

// When no file path can be taken from the text, the text itself is returned unchanged.
std::string standardizedApplicationPath(const std::string& applicationURL) {
  const std::optional<std::string> path = platform::filePathFromURLText(applicationURL);
  return path ? rules::standardizedPath(*path) : applicationURL;
}

// The whole staged image, read without following a link and refusing anything but a regular file; none when it is
// larger than any staged image may be.
std::optional<platform::Bytes> readStagedImage(const std::string& imagePath) {
  const std::filesystem::path path(imagePath);
  const std::string parent = path.parent_path().string();
  int raw;
  do {
    // The parent is opened first and the file is then read by name relative to that descriptor:
    // for /a/b/c.png, /a/b is opened and c.png is read. O_NOFOLLOW makes the open fail if b is a
    // symbolic link, and a call interrupted by a signal is repeated.
    raw = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) platform::throwPosixFileError(parent, errno);
  library::DirectoryDescriptor directory(raw);
  library::ManagedFileRead read;
  try {
    read = library::readManagedFile(path.filename().string(), directory.get(), kMaximumOverrideImageBytes);
  } catch (const platform::ErrorException& error) {
    // A POSIX error is thrown again with the full image path; errors of other domains pass through
    // untouched.
    if (error.error().domain == platform::kPosixErrorDomain) {
      platform::throwPosixFileError(imagePath, static_cast<int>(error.error().code));
    }
    throw;
  }
  // A missing file is thrown as ENOENT, whereas an oversized one returns nullopt, so
  // checkPendingImageAndRender reports the first as a file error and the second as a changed
  // asset.
  if (std::holds_alternative<library::ManagedFileAbsent>(read)) platform::throwPosixFileError(imagePath, ENOENT);
  if (std::holds_alternative<library::ManagedFileOverLimit>(read)) return std::nullopt;
  return std::get<platform::Bytes>(std::move(read));
}

class LiveStoreUnitRendering final : public StoreUnitRendering {
 public:
  SystemIconCacheEntries renderApplicationStoreUnits(const platform::Bytes& png, const std::string& applicationURL,
                                                     const std::string& bundleIdentifier) override {
    // The qualifier is needed: the bare name would find this method itself and recurse without
    // end.
    return SystemIconService::renderApplicationStoreUnits(png, applicationURL, bundleIdentifier);
  }
};

class LiveIconMaterialisation final : public IconMaterialisation {
 public:
  // The returned icon is dropped, because the request is made only for its effect on the
  // workspace.
  void materializeApplicationIcon(const std::string& applicationPath) override {
    SystemIconService::syncOnMain([&] { SystemIconService::noteFileSystemChanged(applicationPath); });
    try {
      platform::Workspace workspace(platform::Paths::fromEnvironment());
      (void)workspace.iconForFile(applicationPath, kMaterializedIconSize);
    } catch (const std::exception&) {
      // Without a user Library there is no workspace to ask; the rendering that follows goes on regardless.
    }
  }
};

class LiveDelayedWork final : public DelayedWork {
 public:
  void scheduleAfter(platform::DispatchQueue& queue, double seconds, std::function<void()> work) override {
    // Seconds are rounded to whole milliseconds: 0.25 becomes 250, and 0.0004 becomes 0.
    queue.asyncAfter(std::chrono::milliseconds(std::llround(seconds * 1000)), std::move(work));
  }
};

class LivePendingImageReading final : public PendingImageReading {
 public:
  std::optional<platform::Bytes> readPendingImage(const std::string& imagePath) override {
    return readStagedImage(imagePath);
  }
};

}  // namespace

StoreUnitRendering& liveStoreUnitRendering() { return keptForever<LiveStoreUnitRendering>(); }
IconMaterialisation& liveIconMaterialisation() { return keptForever<LiveIconMaterialisation>(); }
DelayedWork& liveDelayedWork() { return keptForever<LiveDelayedWork>(); }
PendingImageReading& livePendingImageReading() { return keptForever<LivePendingImageReading>(); }

// These are plain pointers, and the struct is copied into queued closures, so whatever it points
// to must outlive every retry still waiting on a queue.
PreparationRetryServices PreparationRetryServices::live() {
  return PreparationRetryServices{.rendering = &liveStoreUnitRendering(),
                                  .materialisation = &liveIconMaterialisation(),
                                  .scheduler = &liveDelayedWork(),
                                  .pendingImages = &livePendingImageReading(),
                                  .system = &liveSystemVersion()};
}

namespace SystemIconService {

namespace {

const PreparationRetryServices& liveRetryServices() {
  // Built on the first call and shared afterwards; the language makes this initialisation happen
  // once even when threads race.
  static const PreparationRetryServices services = PreparationRetryServices::live();
  return services;
}

// The pending override as validatePendingForRetry accepts it, or the error to abandon with.
std::variant<SystemIconOverridePending, platform::Error> pendingForRetry(const InstallReplyContext& context) {
  const SystemIconApplyServices& services = context.services();
  const auto& request = context.request;
  std::optional<SystemIconOverridePending> pending;
  try {
    pending = services.overrideStore->pendingOverride(request.bundleIdentifier);
  } catch (...) {
    return errorObject(std::current_exception());
  }
  // The order matters: the override and its generation are each tested for presence before being
  // dereferenced. A different token means that another staging has replaced the one this apply
  // made.
  if (!pending || pending->token.rawValue != context.stagingToken.rawValue ||
      pending->state != SystemIconOverridePending::State::pending || !pending->targetGenerationIdentifier ||
      *pending->targetGenerationIdentifier != request.expectedTargetGenerationIdentifier) {
    return makeError(kPendingChangedBeforeRetryMessage);
  }
  // The test above compares only stored identifiers; this one is given the application's URL as
  // well, and its error is passed on as it is.
  if (std::optional<platform::Error> changed = verifyTargetGeneration(
          services, request.applicationURL, request.bundleIdentifier, request.expectedTargetGenerationIdentifier)) {
    return *std::move(changed);
  }
  return *std::move(pending);
}

std::string operatingSystemVersionFor(const PreparationRetryServices& retry, const InstallReplyContext& context) {
  // The request's own version comes first, then the injected system source, and the free function
  // only when no source was supplied.
  if (!context.request.operatingSystemVersion.empty()) return context.request.operatingSystemVersion;
  return retry.system ? retry.system->operatingSystemVersion() : operatingSystemVersionString();
}

// Bridge queue: the marker written, the verified bytes rendered, the marker removed (its error wins).
CacheEntriesOrError renderUnderMarker(const PreparationRetryServices& retry, const InstallReplyContext& context) {
  const SystemIconApplyServices& services = context.services();
  const std::string& bundleIdentifier = context.request.bundleIdentifier;
  CacheEntriesOrError result;
  const std::optional<platform::Error> markerError = runInsidePreparationMarker(
      *services.reapplyMarkerStore, bundleIdentifier, operatingSystemVersionFor(retry, context), [&] {
        // The exception is caught inside the callback so that a rendering failure ends up in
        // result and is not mixed up with a marker failure.
        try {
          result =
              retry.rendering->renderApplicationStoreUnits(context.imageData, context.request.applicationURL,
                                                           bundleIdentifier);
        } catch (...) {
          result = errorObject(std::current_exception());
        }
      });
  // A marker error discards the result even when the rendering succeeded.
  if (markerError) return *markerError;
  return result;
}

// System-icons queue, after the materialisation wait: the pending override and its image proved, then the
// rendering on the bridge queue, then the install.
void checkPendingImageAndRender(const PreparationRetryServices& retry, InstallReplyContext context) {
  // The override is read here, after the wait, so a change made while the timer ran is still
  // noticed.
  std::variant<SystemIconOverridePending, platform::Error> checked = pendingForRetry(context);
  if (auto* error = std::get_if<platform::Error>(&checked)) {
    abandonCachePreparation(*error, std::move(context));
    return;
  }
  const SystemIconOverridePending& pending = std::get<SystemIconOverridePending>(checked);
  std::optional<platform::Bytes> staged;
  try {
    staged = retry.pendingImages->readPendingImage(pending.imageURL);
  } catch (...) {
    abandonCachePreparation(errorObject(std::current_exception()), std::move(context));
    return;
  }
  // The file must match the digest and length in the pending record, and also equal the bytes held
  // in the context, since those are the bytes that get rendered. A replaced image whose record was
  // updated to match would pass the digest test and still stop at the comparison.
  if (!staged || !dataMatchesDigest(*staged, pending.assetSHA256, pending.assetByteCount) ||
      *staged != context.imageData) {
    abandonCachePreparation(makeError(kPendingAssetChangedBeforeRetryMessage), std::move(context));
    return;
  }
  // The queue is looked up before the context is moved into the closure; afterwards the context
  // could no longer be asked for its services.
  platform::DispatchQueue& bridge = *context.services().bridgeQueue;
  bridge.async([retry, context = std::move(context)]() mutable {
    CacheEntriesOrError rendered = renderUnderMarker(retry, context);
    platform::DispatchQueue& serviceQueue = *context.services().systemIconQueue;
    // Only the rendering runs on the bridge queue; sending or abandoning goes back to the
    // system-icons queue.
    serviceQueue.async([rendered = std::move(rendered), context = std::move(context)]() mutable {
      if (auto* error = std::get_if<platform::Error>(&rendered)) {
        abandonCachePreparation(*error, std::move(context));
        return;
      }
      SystemIconCacheEntries entries = std::get<SystemIconCacheEntries>(std::move(rendered));
      resendApplicationInstall(std::move(context), std::move(entries));
    });
  });
}

}  // namespace

// Runs the same checks for callers that need only the verdict, and drops the override that was
// read.
std::optional<platform::Error> validatePendingForRetry(const InstallReplyContext& context) {
  std::variant<SystemIconOverridePending, platform::Error> checked = pendingForRetry(context);
  if (auto* error = std::get_if<platform::Error>(&checked)) return *error;
  return std::nullopt;
}

// The services go unused because this route sends the existing entries without rendering.
void retryApplicationInstall(const PreparationRetryServices&, InstallReplyContext context) {
  if (std::optional<platform::Error> error = validatePendingForRetry(context)) {
    abandonCachePreparation(*std::move(error), std::move(context));
    return;
  }
  // Copied in a separate statement because the order in which arguments are initialised is not
  // fixed: reading context.entries in the call itself could happen after the context had been
  // moved away.
  SystemIconCacheEntries entries = context.entries;
  resendApplicationInstall(std::move(context), std::move(entries));
}

void retryApplicationInstall(InstallReplyContext context) {
  retryApplicationInstall(liveRetryServices(), std::move(context));
}

void regenerateApplicationEntries(const PreparationRetryServices& retry, InstallReplyContext context) {
  // Main actor: the workspace materialises the application's icon again before anything is rendered.
  if (retry.materialisation)
    retry.materialisation->materializeApplicationIcon(standardizedApplicationPath(context.request.applicationURL));
  // The delay and the queue are both read before the closure takes the context.
  const double delay = context.services().retryDelaySeconds;
  platform::DispatchQueue& serviceQueue = *context.services().systemIconQueue;
  // The services are captured by value because the caller's reference may be gone when the timer
  // fires. Validation is left to the delayed step, so nothing has been proved about the pending
  // override at this point.
  retry.scheduler->scheduleAfter(serviceQueue, delay, [retry, context = std::move(context)]() mutable {
    checkPendingImageAndRender(retry, std::move(context));
  });
}

void regenerateApplicationEntries(InstallReplyContext context) {
  regenerateApplicationEntries(liveRetryServices(), std::move(context));
}

void resendApplicationInstall(InstallReplyContext context, SystemIconCacheEntries entries) {
  const SystemIconApplyServices& services = context.services();
  const auto& request = context.request;
  // Checked again because, on the regenerating route, rendering and a queue change lie between the
  // earlier check and this one.
  if (std::optional<platform::Error> changed = verifyTargetGeneration(
          services, request.applicationURL, request.bundleIdentifier, request.expectedTargetGenerationIdentifier)) {
    // With the mask applied, the pending override must not be discarded until the abort has
    // answered, so the direct discard below is only for unmasked applies.
    if (context.finderPreMaskApplied) {
      abandonAfterFinderLayerAbort(*std::move(changed), std::move(context));
      return;
    }
    // The outcome of this discard is not looked at; the generation error is what gets reported.
    discardPendingOverrideBestEffort(services, request.bundleIdentifier, context.stagingToken);
    reportApplyFailure(request, *std::move(changed));
    return;
  }
  context.entries = std::move(entries);
  // The previous attempt's reply is cleared so that the queued context does not carry it into the
  // next one.
  context.reply.reset();
  enqueueApplicationInstall(std::move(context));
}

// Discards the pending override and reports the failure. The caller's error is reported only if
// the discard succeeds; an invalid identifier, a refused discard or an exception from the store
// takes its place. For example, when the store returns false for this staging token, the caller
// sees the message that the pending override changed, not the original error.
void abandonFailedCachePreparation(platform::Error error, InstallReplyContext context) {
  const SystemIconApplyServices& services = context.services();
  const std::string& bundleIdentifier = context.request.bundleIdentifier;
  platform::Error reported = std::move(error);
  if (!SystemIconOverrideStore::isValidBundleIdentifier(bundleIdentifier)) {
    reported = errorObject(
        SystemIconOverrideStore::StoreError(SystemIconOverrideStore::StoreError::Kind::invalidBundleIdentifier));
  } else {
    try {
      if (!services.overrideStore->discardPendingOverride(bundleIdentifier, context.stagingToken)) {
        reported = makeError(kPendingChangedBeforeCacheAbandonMessage);
      }
    } catch (...) {
      reported = errorObject(std::current_exception());
    }
  }
  reportApplyFailure(context.request, std::move(reported));
}

void abandonAfterFinderLayerAbort(platform::Error error, InstallReplyContext context) {
  // This has to be a copy: the context is moved into the callback within the same call that
  // receives the request, so a reference into it would see a moved-from object.
  const auto request = context.request;
  abortFinderLayer(request, [error = std::move(error),
                             context = std::move(context)](std::optional<platform::Error> abortResult) mutable {
    platform::DispatchQueue& serviceQueue = *context.services().systemIconQueue;
    // The abort's answer is carried to the system-icons queue before the pending override is
    // touched, whichever thread delivered it.
    serviceQueue.async(
        [abortResult = std::move(abortResult), error = std::move(error), context = std::move(context)]() mutable {
          abandonAfterFinderRollback(std::move(abortResult), std::move(error), std::move(context));
        });
  });
}

// Common exit for a failed preparation: an applied mask must be aborted first, while without one
// the override can be discarded at once.
void abandonCachePreparation(platform::Error error, InstallReplyContext context) {
  if (context.finderPreMaskApplied) {
    abandonAfterFinderLayerAbort(std::move(error), std::move(context));
  } else {
    abandonFailedCachePreparation(std::move(error), std::move(context));
  }
}

platform::Error cachePreparationRollbackUnconfirmedError(const platform::Error& error,
                                                         const platform::Error& abortError) {
  platform::Error rollback;
  rollback.domain = kFinderPreMaskErrorDomain;
  rollback.code = kCachePreparationRollbackUnconfirmedCode;
  rollback.description =
      "The cache preparation failed and the Finder layer rollback could not be confirmed: " + error.description + "; " +
      abortError.description;
  // The preparation error is attached as the underlying error, while the abort error survives only
  // as text in the description.
  rollback.userInfo = nlohmann::json::object({{platform::kLocalizedDescriptionKey, rollback.description},
                                              {platform::kUnderlyingErrorKey, underlyingErrorValue(error)}});
  return rollback;
}

void abandonAfterFinderRollback(std::optional<platform::Error> abortResult, platform::Error error,
                                InstallReplyContext context) {
  // No value means that the abort succeeded, so the mask is off and the override may be discarded
  // with the original error reported.
  if (!abortResult) {
    abandonFailedCachePreparation(std::move(error), std::move(context));
    return;
  }
  // The Finder layer may still be masked: the pending override stays for the pending Finder-preparation recovery.
  const SystemIconApplyServices& services = context.services();
  // The bundle operation is ended here directly, before the outcome is delivered, because this
  // branch does not go through abandonFailedCachePreparation.
  services.endBundleOperation(context.request.bundleIdentifier);
  deliverApplyOutcome(services, cachePreparationRollbackUnconfirmedError(error, *abortResult),
                      context.request.completion);
}

}  // namespace SystemIconService

}  // namespace quillet::systemicons
