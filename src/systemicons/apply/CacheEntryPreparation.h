#pragma once
// Cache entry preparation of an application icon apply: the chosen image becomes PNG bytes (redrawn at 512 x 512
// unless the caller already has verified bytes) and then the replacement IconServices store units of the
// application, rendered through the bridge. Every IconServices call of an apply runs between writing and removing
// the application's interrupted-preparation marker, so that a process that dies inside IconServices leaves the
// marker (stamped with the operating-system version) behind for the next launch and for automatic applies.
//
// A retryable materialisation failure costs one IconServices health repair and one second rendering; an
// ownership conflict (the application's own Finder custom icon owns the entries, bridge code 6) is handed on as a
// FinderPreMaskCandidate with the PNG bytes, so that the Finder pre-mask can render again without loading the
// image a second time.
//
// All rendering runs on the serial bridge queue; the preparation results travel to the system-icons queue by an
// asynchronous dispatch. The functions here touch neither the operation registry nor the override store.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "iconservices/KavroIconServicesBridge.h"
#include "platform/Bytes.h"
#include "platform/Dispatch.h"
#include "platform/Error.h"
#include "platform/Logger.h"
#include "systemicons/apply/ApplyRoles.h"
#include "systemicons/apply/FinderPreMaskInstall.h"
#include "systemicons/support/GuardedBridgeCalls.h"
#include "systemicons/support/ReapplyMarkers.h"

namespace quillet::systemicons {

enum class IconServicesHealthOutcome;

inline constexpr const char* kNoCacheEntriesGeneratedMessage = "No IconServices cache entries were generated.";
inline constexpr const char* kIconCacheRepairedMessage =
    "Quillet repaired macOS's icon cache. Quit and reopen Quillet, then apply your icons again.";

// The result types (SystemIconCacheEntries, PreparedCacheEntries, FinderPreMaskCandidate,
// CacheEntryPreparationResult, CacheEntriesOrError) are the apply's, declared with the install steps.

// The candidate thrown by normalizeAndRenderApplicationStoreUnits; error() is the collision error.
class FinderPreMaskCandidateException final : public platform::ErrorException {
 public:
  explicit FinderPreMaskCandidateException(FinderPreMaskCandidate candidate)
      : platform::ErrorException(candidate.collisionError), candidate_(std::move(candidate)) {}
  const FinderPreMaskCandidate& candidate() const { return candidate_; }

 private:
  FinderPreMaskCandidate candidate_;
};

// The request values that preparation reads; the caller keeps the rest of the apply request (completion,
// generation, registration, refresh disposition, approval recovery) in its continuation.
struct CacheEntryPreparationRequest {
  std::optional<platform::Bytes> imageData;  // verified PNG bytes when the caller already has them
  std::string bundleIdentifier;
  std::string operatingSystemVersion;
  std::string applicationURL;  // the application bundle (file URL text or absolute path)
  std::string imageURL;        // the chosen image file, read only when imageData is absent
};

// What preparation reaches outside itself: the bridge, the marker store, the timing log and one role each
// (systemicons/apply/ApplyRoles.h), not owned, outliving every preparation that uses them. live() binds the process's
// shared objects; tests give their own.
struct CacheEntryPreparationServices {
  // The bridge's replacement-store-unit call (IconServicesBridge::replacementStoreUnits and the progress clear).
  BridgeCalls bridge;
  // Absent: no reset is needed.
  IconServicesHealthCheck* health = nullptr;
  // The shared interrupted-preparation marker store.
  std::shared_ptr<const SystemIconReapplyMarkerStore> markerStore;
  OverrideImageLoading* images = nullptr;
  TargetGenerations* generations = nullptr;
  // Absent: the workspace is not told.
  WorkspaceNotes* workspace = nullptr;
  ApplicationName* applicationName = nullptr;
  // Absent: uptimeNanoseconds().
  MonotonicClock* clock = nullptr;
  platform::Logger timingLog{"orvex.Quillet", "timing"};
  // The queue the result travels to. Absent: the system-icons queue.
  SystemIconQueueWork* resultQueue = nullptr;

  static CacheEntryPreparationServices live();
};

namespace SystemIconService {

// Runs IconServices work between the application's interrupted-preparation marker's write and removal. Answers the
// marker's error: a write error (the work did not run) or a removal error (it replaces whatever the work gave);
// none when both succeeded. Never throws.
std::optional<platform::Error> runInsidePreparationMarker(const SystemIconReapplyMarkerStore& markers,
                                                          const std::string& bundleIdentifier,
                                                          const std::string& operatingSystemVersion,
                                                          const std::function<void()>& work);

// True for an error of the bridge domain with code 6 (the application's custom icon owns the entries).
bool isFinderCustomIconCollision(const platform::Error& error);

// Renders the store units of the PNG bytes for the application: one health repair and one second rendering
// after a retryable materialisation failure. Bridge queue. Throws platform::ErrorException: the bridge's error,
// "A saved system icon override is not a valid image.", the repaired-cache message when IconServices did not
// recover, or "No IconServices cache entries were generated.". Logs the rendering time on success and failure.
SystemIconCacheEntries renderApplicationStoreUnits(const CacheEntryPreparationServices& services,
                                                   platform::ByteView pngData, const std::string& applicationURL,
                                                   const std::string& bundleIdentifier);
SystemIconCacheEntries renderApplicationStoreUnits(platform::ByteView pngData, const std::string& applicationURL,
                                                   const std::string& bundleIdentifier);

// PNG bytes from the image file (the main-actor loader when the off-main redraw is not possible), then rendered.
// Bridge queue. Throws FinderPreMaskCandidateException for code 6, platform::ErrorException otherwise.
PreparedCacheEntries normalizeAndRenderApplicationStoreUnits(const CacheEntryPreparationServices& services,
                                                             const std::string& imageURL,
                                                             const std::string& applicationURL,
                                                             const std::string& bundleIdentifier);

// The synchronous body of the apply's preparation: marker written, normalised and rendered, marker removed (its
// removal error wins over the rendering's result). Bridge queue; never throws.
CacheEntryPreparationResult prepareCacheEntries(const CacheEntryPreparationServices& services,
                                                const CacheEntryPreparationRequest& request);

// The apply's preparation step, run on the bridge queue: prepareCacheEntries, then the continuation (the install
// step, which still holds the bundle operation) is enqueued on the system-icons queue with the result.
using CacheEntryPreparationContinuation = std::function<void(CacheEntryPreparationResult)>;
void prepareApplicationCacheEntries(const CacheEntryPreparationServices& services, CacheEntryPreparationRequest request,
                                    CacheEntryPreparationContinuation continuation);
void prepareApplicationCacheEntries(CacheEntryPreparationRequest request,
                                    CacheEntryPreparationContinuation continuation);

// Preparation while the application's Finder layer is masked (bridge queue): the workspace is told the bundle
// changed, the generation is verified against the expected one (changed: the target-application-changed error),
// and the rendering runs between the marker's write and removal. The completion is called exactly once, before
// the function returns, with the entries or the error.
using ReapplyCacheEntriesCompletion = std::function<void(CacheEntriesOrError)>;
void prepareReapplyCacheEntries(const CacheEntryPreparationServices& services, const std::string& applicationURL,
                                const std::string& bundleIdentifier,
                                const std::string& expectedTargetGenerationIdentifier,
                                const std::string& operatingSystemVersion, const platform::Bytes& imageData,
                                const ReapplyCacheEntriesCompletion& completion);
void prepareReapplyCacheEntries(const std::string& applicationURL, const std::string& bundleIdentifier,
                                const std::string& expectedTargetGenerationIdentifier,
                                const std::string& operatingSystemVersion, const platform::Bytes& imageData,
                                const ReapplyCacheEntriesCompletion& completion);

}  // namespace SystemIconService

}  // namespace quillet::systemicons
