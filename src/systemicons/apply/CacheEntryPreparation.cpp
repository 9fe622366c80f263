/*
 * Turns a chosen override image into the icon cache entries for one application. The image is
 * normalised to PNG bytes unless the request already carries them, decoded, and given to the
 * IconServices bridge, with at most one more try after a health check reports recovery. All of
 * this runs between recording and removing a marker for the bundle, so an attempt that is cut
 * short leaves a trace. Inside that span exceptions become result values: prepared entries, a
 * candidate for the Finder pre-mask route, or an error. The result is then delivered on a queue,
 * while the preparation itself runs on the caller's thread.
 */
#include "systemicons/apply/CacheEntryPreparation.h"

#include <QImage>

#include "platform/FileURL.h"
#include "platform/MainBundle.h"
#include "platform/Paths.h"
#include "systemicons/helperclient/ApplicationIdentity.h"
#include "systemicons/support/IconServicesHealth.h"
#include "systemicons/support/OverrideImages.h"
#include "systemicons/helperclient/PrivilegedHelperRequestTiming.h"
#include "systemicons/support/ProofProgress.h"
#include "systemicons/helperclient/SystemIconErrors.h"
#include "systemicons/apply/SystemIconService.h"

namespace quillet::systemicons {

namespace {

// Gives an empty value when the text does not yield a file path. The bridge call then receives no
// URL, and this function raises no error of its own.
std::optional<iconservices::BridgeURL> bridgeURL(const std::string& applicationURL) {
  const std::optional<std::string> path = platform::filePathFromURLText(applicationURL);
  if (!path) return std::nullopt;
  return iconservices::BridgeURL::file(*path);
}

// The failure of any exception thrown by a step, as the error object it carries.
platform::Error failureOf(const std::exception_ptr& error) { return SystemIconService::errorObject(error); }

// Asks the bridge once; throws its error.
SystemIconCacheEntries askBridge(const CacheEntryPreparationServices& services, const iconservices::BridgeImage& image,
                                 const std::string& applicationURL, const std::string& bundleIdentifier) {
  return SystemIconService::replacementStoreUnits(services.bridge, image, bridgeURL(applicationURL), bundleIdentifier);
}

// Decodes the bytes, asks the bridge, and returns a list that is never empty; every other ending
// is an exception. The timing is left to the caller, which logs success and failure alike.
SystemIconCacheEntries renderUnlogged(const CacheEntryPreparationServices& services, platform::ByteView pngData,
                                      const std::string& applicationURL, const std::string& bundleIdentifier) {
  QImage decoded;
  // Empty data skips decoding and leaves the image null, so it ends in the same invalid image
  // error as bytes that cannot be decoded.
  if (!pngData.empty()) {
    decoded.loadFromData(reinterpret_cast<const uchar*>(pngData.data()), static_cast<int>(pngData.size()));
  }
  const iconservices::BridgeImage image(decoded);
  if (!image.isValid()) SystemIconService::throwError(kInvalidSavedOverrideImageMessage);

  SystemIconCacheEntries entries;
  try {
    entries = askBridge(services, image, applicationURL, bundleIdentifier);
  } catch (const platform::ErrorException& first) {
    // Only an error classed as retryable leads to the health check. Any other one is rethrown
    // unchanged, which keeps its domain and code for the collision test further up.
    if (!SystemIconService::isRetryableMaterialization(first.error())) throw;
    // Without a health role the outcome counts as "no reset needed", so the first error is
    // rethrown and there is no second try.
    const IconServicesHealthOutcome health = services.health ? services.health->checkIconServicesHealth()
                                                             : IconServicesHealthOutcome::noResetNeeded;
    switch (health) {
      case IconServicesHealthOutcome::noResetNeeded:
        throw;
      case IconServicesHealthOutcome::notRecovered:
        // Replaces the bridge's error with the message about the repaired cache. The case has no
        // break and relies on throwError not returning; otherwise it would run on into the retry.
        SystemIconService::throwError(kIconCacheRepairedMessage);
      case IconServicesHealthOutcome::recovered:
        // The second and last try. It runs inside the handler, so an error thrown here is not
        // caught by the same try block and goes straight to the caller: two bridge calls at most,
        // never a loop.
        entries = askBridge(services, image, applicationURL, bundleIdentifier);
        break;
    }
  }
  // A bridge call that succeeds without producing entries is treated as a failure, so callers need
  // not check for an empty list.
  if (entries.empty()) SystemIconService::throwError(kNoCacheEntriesGeneratedMessage);
  return entries;
}

// Without a clock role the system uptime is used. Both sources count nanoseconds, and only
// differences between two readings are used here.
std::uint64_t now(const CacheEntryPreparationServices& services) {
  return services.clock ? services.clock->nanoseconds() : uptimeNanoseconds();
}

class LiveIconServicesHealthCheck final : public IconServicesHealthCheck {
 public:
  IconServicesHealthOutcome checkIconServicesHealth() override { return SystemIconService::checkIconServicesHealth(); }
};

class LiveOverrideImageLoading final : public OverrideImageLoading {
 public:
  // An empty result is not an error yet: the normalising step answers it by loading the image
  // through the main thread.
  std::optional<platform::Bytes> encodeOverrideImage(const std::string& imageURL) override {
    return SystemIconService::encodeOverrideImage(imageURL);
  }
  platform::Bytes loadOverridePNGDataOnMainActor(const std::string& imageURL) override {
    // The closure captures the URL by reference. That holds because the call has to wait for the
    // closure's data before it can return.
    return SystemIconService::syncOnMainReturningData([&] { return SystemIconService::loadOverridePNGData(imageURL); });
  }
};

class LiveWorkspaceNotes final : public WorkspaceNotes {
 public:
  void noteFileSystemChangedOnMainActor(const std::string& path) override {
    SystemIconService::syncOnMain([&] { SystemIconService::noteFileSystemChanged(path); });
  }
};

class LiveApplicationName final : public ApplicationName {
 public:
  std::string displayName() override { return platform::MainBundle::displayName(); }
};

class LiveMonotonicClock final : public MonotonicClock {
 public:
  std::uint64_t nanoseconds() override { return uptimeNanoseconds(); }
};

class LiveSystemIconQueueWork final : public SystemIconQueueWork {
 public:
  void perform(std::function<void()> work) override { SystemIconService::systemIconQueue().async(std::move(work)); }
};

}  // namespace

IconServicesHealthCheck& liveIconServicesHealthCheck() { return keptForever<LiveIconServicesHealthCheck>(); }
OverrideImageLoading& liveOverrideImageLoading() { return keptForever<LiveOverrideImageLoading>(); }
WorkspaceNotes& liveWorkspaceNotes() { return keptForever<LiveWorkspaceNotes>(); }
ApplicationName& liveApplicationName() { return keptForever<LiveApplicationName>(); }
MonotonicClock& liveMonotonicClock() { return keptForever<LiveMonotonicClock>(); }
SystemIconQueueWork& liveSystemIconQueueWork() { return keptForever<LiveSystemIconQueueWork>(); }


// The roles are stored as plain pointers to objects this struct does not own, so a replacement
// role must outlive every copy of the struct.
CacheEntryPreparationServices CacheEntryPreparationServices::live() {
  CacheEntryPreparationServices services;
  services.bridge = BridgeCalls::live();
  services.health = &liveIconServicesHealthCheck();
  // Copies of the store share its lock.
  services.markerStore = std::make_shared<const SystemIconReapplyMarkerStore>(SystemIconService::reapplyMarkerStore());
  services.images = &liveOverrideImageLoading();
  services.generations = &liveTargetGenerations();
  services.workspace = &liveWorkspaceNotes();
  services.applicationName = &liveApplicationName();
  services.clock = &liveMonotonicClock();
  services.timingLog = platform::Logger(platform::MainBundle::identifierOrFallback(), "timing");
  services.resultQueue = &liveSystemIconQueueWork();
  return services;
}

namespace SystemIconService {

// Domain and code must both match, because the same number in another error domain can mean
// something else. A match sends the apply to the Finder pre-mask route instead of ending it as a
// failure.
bool isFinderCustomIconCollision(const platform::Error& error) {
  return error.domain == iconservices::kIconServicesErrorDomain && error.code == kOwnedByProtectedTypeBridgeCode;
}

// Adds timing around the render. The duration is logged whether the render returns or throws, and
// an exception is passed on unchanged so that callers can still tell a collision from other
// errors.
SystemIconCacheEntries renderApplicationStoreUnits(const CacheEntryPreparationServices& services,
                                                   platform::ByteView pngData, const std::string& applicationURL,
                                                   const std::string& bundleIdentifier) {
  const std::uint64_t start = now(services);
  try {
    SystemIconCacheEntries entries = renderUnlogged(services, pngData, applicationURL, bundleIdentifier);
    logRenderDuration(services.timingLog, bundleIdentifier, start, now(services));
    return entries;
  } catch (...) {
    logRenderDuration(services.timingLog, bundleIdentifier, start, now(services));
    throw;
  }
}

SystemIconCacheEntries renderApplicationStoreUnits(platform::ByteView pngData, const std::string& applicationURL,
                                                   const std::string& bundleIdentifier) {
  // Built on the first call and shared by later ones. If building throws, the static stays
  // uninitialised and the next call tries again.
  static const CacheEntryPreparationServices services = CacheEntryPreparationServices::live();
  return renderApplicationStoreUnits(services, pngData, applicationURL, bundleIdentifier);
}

// Produces the PNG bytes first and then renders them, returning both so that later steps can use
// the very bytes that were rendered. The two phases are logged separately.
PreparedCacheEntries normalizeAndRenderApplicationStoreUnits(const CacheEntryPreparationServices& services,
                                                             const std::string& imageURL,
                                                             const std::string& applicationURL,
                                                             const std::string& bundleIdentifier) {
  const std::uint64_t start = now(services);
  std::optional<platform::Bytes> png = services.images->encodeOverrideImage(imageURL);
  // The fallback runs only when the direct encoding gave nothing. If it throws as well, the
  // exception leaves from here and no normalising time is logged.
  if (!png) png = services.images->loadOverridePNGDataOnMainActor(imageURL);
  const std::uint64_t elapsed = now(services) - start;
  // The division drops the remainder: 2,750,000 ns is logged as 2ms and 900,000 ns as 0ms.
  services.timingLog.debug("Normalized {} in {}ms",
                           {platform::pub(bundleIdentifier), platform::pub(elapsed / 1000000)});
  try {
    SystemIconCacheEntries entries = renderApplicationStoreUnits(services, *png, applicationURL, bundleIdentifier);
    // The bytes may be moved only now. The render reads them through a view, and if it throws they
    // must still be intact for the candidate built in the handler.
    return {std::move(entries), std::move(*png)};
  } catch (const platform::ErrorException& error) {
    if (isFinderCustomIconCollision(error.error())) {
      // The candidate carries the finished PNG bytes along with the bridge's error, so the Finder
      // route does not have to encode the image again.
      throw FinderPreMaskCandidateException(FinderPreMaskCandidate{std::move(*png), error.error()});
    }
    throw;
  }
}

namespace {

// The preparation's IconServices work: the verified bytes rendered, or the image normalised and rendered.
CacheEntryPreparationResult prepareInsideMarker(const CacheEntryPreparationServices& services,
                                                const CacheEntryPreparationRequest& request) {
  // Bytes supplied with the request are rendered as they are, and the image URL is not read. The
  // request is const, so the result gets a copy of them.
  if (request.imageData) {
    try {
      SystemIconCacheEntries entries =
          renderApplicationStoreUnits(services, *request.imageData, request.applicationURL, request.bundleIdentifier);
      return {PreparedCacheEntries{std::move(entries), *request.imageData}};
    } catch (const platform::ErrorException& error) {
      if (isFinderCustomIconCollision(error.error())) {
        return {FinderPreMaskCandidate{*request.imageData, error.error()}};
      }
      return {error.error()};
    } catch (...) {
      return {failureOf(std::current_exception())};
    }
  }
  // The candidate has to be caught before the general handler, which would otherwise turn it into
  // an ordinary failure and lose the Finder route.
  try {
    return {normalizeAndRenderApplicationStoreUnits(services, request.imageURL, request.applicationURL,
                                                    request.bundleIdentifier)};
  } catch (const FinderPreMaskCandidateException& candidate) {
    return {candidate.candidate()};
  } catch (...) {
    return {failureOf(std::current_exception())};
  }
}

}  // namespace

// Records the marker, runs the work, then removes the marker. If the process dies during the work,
// the removal never happens and the recorded attempt stays in the store. The returned error
// concerns the marker alone; the work has to hand out its own result, here through a captured
// variable.
std::optional<platform::Error> runInsidePreparationMarker(const SystemIconReapplyMarkerStore& markers,
                                                          const std::string& bundleIdentifier,
                                                          const std::string& operatingSystemVersion,
                                                          const std::function<void()>& work) {
  try {
    markers.recordInterruptedAttempt(bundleIdentifier, operatingSystemVersion);
  } catch (...) {
    // Without a recorded marker the work is not started, since an interruption would then go
    // unnoticed.
    return errorObject(std::current_exception());
  }
  // Stands outside both try blocks, so an exception from the work would leave the function with
  // the marker still recorded. Work passed in should therefore turn its failures into values, as
  // prepareInsideMarker does.
  work();
  try {
    markers.removeMarker(bundleIdentifier);
  } catch (...) {
    return errorObject(std::current_exception());
  }
  return std::nullopt;
}

CacheEntryPreparationResult prepareCacheEntries(const CacheEntryPreparationServices& services,
                                                const CacheEntryPreparationRequest& request) {
  CacheEntryPreparationResult result;
  const std::optional<platform::Error> markerError =
      runInsidePreparationMarker(*services.markerStore, request.bundleIdentifier, request.operatingSystemVersion,
                                 [&] { result = prepareInsideMarker(services, request); });
  // A marker error outranks the result. Even if the entries were rendered, a failed removal
  // discards them and returns the error. When recording failed, the result is still its default
  // value and must not be used.
  if (markerError) return *markerError;
  return result;
}

void prepareApplicationCacheEntries(const CacheEntryPreparationServices& services, CacheEntryPreparationRequest request,
                                    CacheEntryPreparationContinuation continuation) {
  // Rendering happens right here and can block the caller for its whole length, including a wait
  // for the main thread, so call this from a thread that may wait. Only the delivery is queued.
  CacheEntryPreparationResult result = prepareCacheEntries(services, request);
  // The closure is mutable because it moves the result out, so it may run only once; a second run
  // would pass on a moved-from value. With an empty continuation the result is dropped.
  auto deliver = [result = std::move(result), continuation = std::move(continuation)]() mutable {
    if (continuation) continuation(std::move(result));
  };
  if (services.resultQueue) {
    services.resultQueue->perform(std::move(deliver));
  } else {
    // Without a queue role the delivery still goes to the system icon queue, so the continuation
    // is handed to a queue either way.
    systemIconQueue().async(std::move(deliver));
  }
}

void prepareApplicationCacheEntries(CacheEntryPreparationRequest request,
                                    CacheEntryPreparationContinuation continuation) {
  static const CacheEntryPreparationServices services = CacheEntryPreparationServices::live();
  prepareApplicationCacheEntries(services, std::move(request), std::move(continuation));
}

}  // namespace SystemIconService

}  // namespace quillet::systemicons
