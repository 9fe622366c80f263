#pragma once
// The roles an application-icon apply reaches outside itself, one small interface each, so that a reader follows a
// call such as `environment.leases->acquire` to its one production class. The running application's objects come
// from the live...() functions below (classes in ApplyRolesLive.cpp; the live roads beside the entry's live
// environment in SystemIconApplyLive.cpp, the retry's roles in PreparationRetry.cpp); tests implement the same
// interfaces with their own fakes.
//
// Every role object is owned by whoever builds the environment and outlives the calls made through it; the live
// ones are created once and never destroyed.

#include "contract/HelperWireRecords.h"
#include "platform/Dispatch.h"
#include "systemicons/support/OperationLease.h"
#include "systemicons/support/PendingOverrides.h"
#include "systemicons/helperclient/PrivilegedHelperInstallGroupCommit.h"
#include "systemicons/support/SupportRoles.h"

namespace quillet::systemicons {

// Cache entry UUID text -> store-unit bytes, as rendered and as sent to the daemon.
using SystemIconCacheEntries = std::map<std::string, platform::Bytes>;

struct PendingAbortSettlement;
enum class PrivilegedHelperRegistrationPolicy;
enum class IconServicesHealthOutcome;
enum class QuilletApplicationFinderLayerMutationKind;
struct PendingRetirementRequest;
// The daemon's transactions (as PendingRecoveryPipeline.h declares it).
using HelperInventoryItems = std::vector<contract::QuilletHelperTransactionInventoryItem>;
struct SystemIconApplyHandOver;
struct SystemIconPendingReconciliationHandOver;
struct SystemIconApplyRequest;

// Whether a helper approval round trip is under way (it holds automatic applies back).
class HelperApprovalState {
 public:
  virtual ~HelperApprovalState() = default;
  // Any thread: true while an approval cycle is active. Never throws.
  virtual bool approvalActive() = 0;
};

// The privileged helper's installation as the helper client sees it.
class HelperInstallation {
 public:
  virtual ~HelperInstallation() = default;
  // System-icons queue: returns when the installation is valid; throws the helper client's error otherwise.
  virtual void validateInstallation() = 0;
};

// Whether the daemon serves the current user.
class HelperAuthorisation {
 public:
  virtual ~HelperAuthorisation() = default;
  // System-icons queue: returns when it does; throws the daemon's not-authorised failure for a user it does not serve.
  virtual void checkUserAuthorisation() = 0;
};

// The bundle operation of an application (the operation registry).
class OperationLeases {
 public:
  virtual ~OperationLeases() = default;
  // System-icons queue: true when the application's bundle operation was free and is now the caller's. Never throws.
  virtual bool acquire(const std::string& bundleIdentifier) = 0;
  // System-icons queue: ends the bundle operation the caller holds. Never throws.
  virtual void end(const std::string& bundleIdentifier) = 0;
};

// The pending overrides of the override store.
class PendingOverrideLookup {
 public:
  virtual ~PendingOverrideLookup() = default;
  // System-icons queue: the application's pending override, if any; throws the store's errors.
  virtual std::optional<SystemIconOverridePending> pending(const std::string& bundleIdentifier) = 0;
  // System-icons queue: the pending override carrying the token, read again after its staged files were checked;
  // throws the store's errors.
  virtual std::optional<SystemIconOverridePending> refresh(const std::string& bundleIdentifier,
                                                           const SystemIconOverrideStagingToken& token) = 0;
};

// The FinderInfo of an application bundle.
class FinderInfoInspection {
 public:
  virtual ~FinderInfoInspection() = default;
  // Any thread off the main one: whether the bundle carries Finder's custom-icon flag; throws the inspection's error.
  virtual bool hasFinderCustomIcon(const std::string& applicationURL) = 0;
};

// The running operating system.
class SystemVersion {
 public:
  virtual ~SystemVersion() = default;
  // Any thread: the operating-system version string. Never throws.
  virtual std::string operatingSystemVersion() = 0;
};

// Paths of applications as the stores compare them.
class ApplicationPaths {
 public:
  virtual ~ApplicationPaths() = default;
  // Any thread off the main one: the path standardised, symbolic links resolved, standardised again. Never throws.
  virtual std::string resolvedApplicationPath(const std::string& applicationURL) = 0;
};

// The interrupted-preparation markers of the reapply marker store.
class ReapplyMarks {
 public:
  virtual ~ReapplyMarks() = default;
  // Any thread: the operating-system version of the application's marker (the unreadable-marker placeholder for a
  // marker that cannot be read), none without one. Never throws.
  virtual std::optional<std::string> markedOperatingSystemVersion(const std::string& bundleIdentifier) = 0;
};

// The three roads of an apply after its entry; each receives the bundle operation with the hand-over.
class ApplyRoads {
 public:
  virtual ~ApplyRoads() = default;
  // System-icons queue, returns at once: the rendering of the cache entries on the bridge queue, then the install.
  virtual void prepareApplicationCacheEntries(SystemIconApplyHandOver handOver) = 0;
  // System-icons queue, returns at once: the Finder pre-mask road (it moves to the main thread itself).
  virtual void beginFinderPreMaskedApply(SystemIconApplyHandOver handOver) = 0;
  // System-icons queue: the settlement of an older pending override of the application.
  virtual void reconcilePendingOverride(SystemIconPendingReconciliationHandOver handOver) = 0;
};

// The start of a new apply by a step that ends one (the entry again, with verified values).
class ApplyRestart {
 public:
  virtual ~ApplyRestart() = default;
  // System-icons queue: runs the apply entry with the request. Never throws.
  virtual void applyApplicationIcon(SystemIconApplyRequest request) = 0;
};

// The end of an application operation as the user sees it (the service's outcome report).
class ApplicationOutcomeReporting {
 public:
  virtual ~ApplicationOutcomeReporting() = default;
  // Any thread, returns at once: a main-thread task ends the operation — for a given application URL invalidates
  // its cached image and posts "RefreshFolderIcons"; logs a failure and presents it when the completion shows
  // errors; completes the completion. Never throws.
  virtual void reportOutcome(const std::optional<std::string>& applicationURL,
                             const std::optional<platform::Error>& result,
                             const std::shared_ptr<SystemIconBoolCompletion>& completion) = 0;
};

// The rendering of an application's store units from verified PNG bytes.
class StoreUnitRendering {
 public:
  virtual ~StoreUnitRendering() = default;
  // Bridge queue: the store units of the PNG bytes for the application; throws platform::ErrorException.
  virtual SystemIconCacheEntries renderApplicationStoreUnits(const platform::Bytes& pngData,
                                                             const std::string& applicationURL,
                                                             const std::string& bundleIdentifier) = 0;
};

// The workspace's icon of an application made again.
class IconMaterialisation {
 public:
  virtual ~IconMaterialisation() = default;
  // Main actor: tells the workspace that the file system changed at the standardised application path, then asks
  // it for the icon of the application (dropped at once), which makes IconServices materialise it again. Never
  // throws.
  virtual void materializeApplicationIcon(const std::string& applicationPath) = 0;
};

// Work run later on a queue.
class DelayedWork {
 public:
  virtual ~DelayedWork() = default;
  // Any thread, returns at once: runs the work on the queue after the delay (seconds).
  virtual void scheduleAfter(platform::DispatchQueue& queue, double seconds, std::function<void()> work) = 0;
};

// The staged image file of a pending override.
class PendingImageReading {
 public:
  virtual ~PendingImageReading() = default;
  // System-icons queue: the whole file, none when it is larger than any staged image may be; throws
  // platform::ErrorException (the file error with its path).
  virtual std::optional<platform::Bytes> readPendingImage(const std::string& imagePath) = 0;
};

// The IconServices health check with its reset.
class IconServicesHealthCheck {
 public:
  virtual ~IconServicesHealthCheck() = default;
  // Bridge queue only: checks IconServices and resets it when it needs it; the outcome. Never throws.
  virtual IconServicesHealthOutcome checkIconServicesHealth() = 0;
};

// The chosen image of an apply as PNG bytes.
class OverrideImageLoading {
 public:
  virtual ~OverrideImageLoading() = default;
  // Off the main thread: the 512 x 512 redraw, none when it cannot be made there; throws the system-icon error of
  // the image messages.
  virtual std::optional<platform::Bytes> encodeOverrideImage(const std::string& imageURL) = 0;
  // Off the main thread, waits for the main actor: its loader's PNG bytes; throws as encodeOverrideImage.
  virtual platform::Bytes loadOverridePNGDataOnMainActor(const std::string& imageURL) = 0;
};

// What the workspace is told.
class WorkspaceNotes {
 public:
  virtual ~WorkspaceNotes() = default;
  // Off the main thread, waits for the main actor: tells the workspace that the file system changed at the path.
  // Never throws.
  virtual void noteFileSystemChangedOnMainActor(const std::string& path) = 0;
};

// The name of the running application in messages.
class ApplicationName {
 public:
  virtual ~ApplicationName() = default;
  // Any thread: the display name of the main bundle. Never throws.
  virtual std::string displayName() = 0;
};

// A clock that only goes forward.
class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  // Any thread: nanoseconds since an arbitrary start. Never throws.
  virtual std::uint64_t nanoseconds() = 0;
};

// The system-icons queue as a destination of results.
class SystemIconQueueWork {
 public:
  virtual ~SystemIconQueueWork() = default;
  // Any thread, returns at once: runs the work on the system-icons queue.
  virtual void perform(std::function<void()> work) = 0;
};

// The daemon requests of a pending recovery beyond the apply's.
class PendingRecoveryDaemon {
 public:
  virtual ~PendingRecoveryDaemon() = default;
  // Any thread, returns at once: restores the cache entries of the generation's transaction together with the
  // application's Finder layer; the completion runs once, on any thread.
  virtual void restoreWithApplication(const std::string& bundleIdentifier,
                                      const std::string& targetGenerationIdentifier, const std::string& applicationURL,
                                      PrivilegedHelperRegistrationPolicy policy,
                                      std::function<void(std::optional<platform::Error>)> completion) = 0;
  // Any thread, returns at once: the daemon's inventory of its transactions or its error; the completion runs once,
  // on any thread.
  virtual void inventoryTransactions(
      PrivilegedHelperRegistrationPolicy policy,
      std::function<void(std::optional<HelperInventoryItems>, std::optional<platform::Error>)> completion) = 0;
};

// The retirement of an obsolete or legacy daemon transaction that a pending resolution decided on.
class ObsoleteTransactionRetirement {
 public:
  virtual ~ObsoleteTransactionRetirement() = default;
  // System-icons queue, returns at once: retires the request's transaction; the completion runs once on the
  // system-icons queue.
  virtual void retireObsoleteTransaction(PendingRetirementRequest request,
                                         std::function<void(std::optional<platform::Error>)> completion) = 0;
};

// The helper client's requests of an apply step (the process's PrivilegedHelperManager).
class SystemIconApplyHelperClient {
 public:
  virtual ~SystemIconApplyHelperClient() = default;
  // The standardised, link-resolved path cut after the first ".app" component, or "".
  virtual std::string helperApplicationPath(const std::string& applicationURL) = 0;
  // Any thread, returns at once: mask, abort or restore of the application's Finder layer; the completion runs
  // once, on any thread (an empty helper application path completes at once with the helper error of code 7).
  virtual void performApplicationFinderLayerMutation(QuilletApplicationFinderLayerMutationKind kind,
                                                     const std::string& applicationURL,
                                                     const std::string& bundleIdentifier,
                                                     const std::string& targetGenerationIdentifier,
                                                     PrivilegedHelperRegistrationPolicy policy,
                                                     std::function<void(std::optional<platform::Error>)> completion) = 0;
  // Any thread: joins the install group commit; true when no drain was in flight (the caller then flushes).
  virtual bool enqueueInstall(PrivilegedHelperInstallGroupCommit::Request request) = 0;
  // Any thread, returns at once: sends the queued installs.
  virtual void flushInstallGroupCommit() = 0;
  // Any thread, returns at once: the daemon's inspection of the bundle's transaction or its error; the completion
  // runs once, on any thread.
  virtual void inspectTransaction(
      const std::string& bundleIdentifier, PrivilegedHelperRegistrationPolicy policy,
      std::function<void(std::optional<contract::QuilletIconCacheTransactionInspection>,
                         std::optional<platform::Error>)>
          completion) = 0;
  // Any thread, returns at once: restores the cache entries of the daemon's transaction for that generation (no
  // application URL); the completion runs once, on any thread.
  virtual void restoreCacheEntries(const std::string& bundleIdentifier, const std::string& targetGenerationIdentifier,
                                   PrivilegedHelperRegistrationPolicy policy,
                                   std::function<void(std::optional<platform::Error>)> completion) = 0;
  // Any thread, returns at once: the verified fingerprint of the installed daemon's build, or none; the completion
  // runs once, on any thread.
  virtual void verifiedHelperFingerprint(std::function<void(std::optional<std::string>)> completion) = 0;
};

// ---- The running application's roles (created on first use, never destroyed) ----
HelperApprovalState& liveHelperApprovalState();    // the approval activity of the service
HelperInstallation& liveHelperInstallation();      // PrivilegedHelperManager::shared()
HelperAuthorisation& liveHelperAuthorisation();    // checkHelperUserAuthorisation()
OperationLeases& liveOperationLeases();            // the service's operation registry
PendingOverrideLookup& livePendingOverrideLookup();  // the service's override store
TargetGenerations& liveTargetGenerations();        // the application identity for the current user's home
FinderInfoInspection& liveFinderInfoInspection();  // FinderIconMetadata::inspect()
SystemVersion& liveSystemVersion();                // operatingSystemVersionString()
ApplicationPaths& liveApplicationPaths();          // resolvedStandardizedPath()
ReapplyMarks& liveReapplyMarks();                  // the service's reapply marker store
ApplicationOutcomeReporting& liveApplicationOutcomeReporting();  // reportOutcomeOnMainActor()
ApplyRestart& liveApplyRestart();                  // the live apply entry
ApplyRoads& liveApplyRoads();                      // the service's roads with the live services
StoreUnitRendering& liveStoreUnitRendering();      // renderApplicationStoreUnits() through the live bridge
IconMaterialisation& liveIconMaterialisation();    // the workspace of the running application
DelayedWork& liveDelayedWork();                    // DispatchQueue::asyncAfter
PendingImageReading& livePendingImageReading();    // the staged image read as the override store reads it
IconServicesHealthCheck& liveIconServicesHealthCheck();  // checkIconServicesHealth()
SystemIconApplyHelperClient& liveApplyHelperClient();  // PrivilegedHelperManager::shared()

// The one object of a live role class: the live roles hold no state; each is made once, on first use, and kept for
// the life of the process, so that work still queued at exit never reaches a destroyed object.
template <class Live>
Live& keptForever() {
  static Live* const role = new Live();
  return *role;
}

// A shared handle on a live role (which lives as long as the process), for an environment that holds its roles
// shared; it owns nothing.
template <class Role>
std::shared_ptr<Role> sharedLiveRole(Role& role) {
  return std::shared_ptr<Role>(std::shared_ptr<void>(), &role);
}
OverrideImageLoading& liveOverrideImageLoading();  // encodeOverrideImage(), loadOverridePNGData() on the main actor
WorkspaceNotes& liveWorkspaceNotes();              // noteFileSystemChanged() on the main actor
ApplicationName& liveApplicationName();            // MainBundle::displayName()
MonotonicClock& liveMonotonicClock();              // uptimeNanoseconds()
SystemIconQueueWork& liveSystemIconQueueWork();    // systemIconQueue().async
PendingRecoveryDaemon& livePendingRecoveryDaemon();  // PrivilegedHelperManager::shared()

// The roles of a transaction retirement (an older pending override settled before an apply).

// The pending image a retirement verifies. Live: liveRetirementImageReading() (TransactionRetirement.cpp).
class RetirementImageReading {
 public:
  virtual ~RetirementImageReading() = default;
  // The image's bytes: regular file only, no links followed; the bridge queue; throws platform::ErrorException
  // (the read error, or the unavailable-pending-icon error when it exceeds kMaximumRetirementImageBytes).
  virtual platform::Bytes readPendingImage(const std::string& imageURL) = 0;
};

// The durable preparation marker around a rendering. Live: livePreparationMarkers() (TransactionRetirement.cpp).
class PreparationMarkers {
 public:
  virtual ~PreparationMarkers() = default;
  // Records the interrupted attempt of the application on the operating-system version; throws the store's errors.
  virtual void beginPreparation(const std::string& bundleIdentifier, const std::string& operatingSystemVersion) = 0;
  // Removes the application's marker; throws the store's errors.
  virtual void removeMarker(const std::string& bundleIdentifier) = 0;
};

// The live icon store as a retirement checks it. Live: liveIconStoreChecks() (TransactionRetirement.cpp).
class IconStoreChecks {
 public:
  virtual ~IconStoreChecks() = default;
  // The IconServices store directory, none when it is unknown; the bridge queue; never throws.
  virtual std::optional<std::string> storeDirectoryPath() = 0;
  // The live store units of the expected entries; throws SystemIconLiveStoreUnitReader::Failure when the store or
  // an entry fails its checks.
  virtual std::map<std::string, platform::Bytes> readLiveUnits(
      const std::map<std::string, platform::Bytes>& expected, const std::optional<std::string>& storeDirectoryPath) = 0;
  // The expected UUIDs owned by protected file types; none, with *error set, when the proof failed.
  virtual std::optional<std::vector<std::string>> protectedSharedUUIDs(const std::vector<std::string>& uuids,
                                                                       platform::Error* error) = 0;
};

// The daemon's retire requests (registration policy requireEnabled). Live: liveHelperRetirementRequests()
// (TransactionRetirement.cpp).
class HelperRetirementRequests {
 public:
  virtual ~HelperRetirementRequests() = default;
  // Retires the legacy transaction whose entries are disjoint from the current ones; returns at once; the
  // completion runs once, on any thread.
  virtual void retireLegacy(const std::string& bundleIdentifier,
                            const std::vector<std::string>& expectedLegacyEntryUUIDs,
                            const std::map<std::string, platform::Bytes>& currentEntries,
                            std::function<void(std::optional<platform::Error>)> completion) = 0;
  // Retires the obsolete manifested transaction, the daemon authenticating the live stored entries; returns at
  // once; the completion runs once, on any thread.
  virtual void retireObsolete(const std::string& bundleIdentifier, const std::vector<std::string>& expectedEntryUUIDs,
                              const std::string& expectedTargetGenerationIdentifier,
                              const std::map<std::string, platform::Bytes>& renderedEntries,
                              std::function<void(std::optional<platform::Error>)> completion) = 0;
};

// How a retirement settles the pending override. Live: pendingSettlementOf() (TransactionRetirement.h).
class PendingSettlement {
 public:
  virtual ~PendingSettlement() = default;
  // The pending Finder-preparation recovery with an abort; completes on the system-icons queue.
  virtual void settleWithFinderAbort(const SystemIconOverridePending& pendingOverride,
                                     const std::string& bundleIdentifier, const PendingAbortSettlement& settlement,
                                     std::function<void(std::optional<platform::Error>)> completion) = 0;
  // The legacy candidate restore of the pending image (lease kept); completes on the system-icons queue.
  virtual void legacyCandidateRestore(const std::string& imageURL,
                                      const contract::QuilletIconCacheTransactionInspection& inspection,
                                      const std::string& applicationURL, const std::string& bundleIdentifier,
                                      const std::string& targetGenerationIdentifier,
                                      const std::string& operatingSystemVersion,
                                      std::function<void(std::optional<platform::Error>)> completion) = 0;
};

// The live roles of a transaction retirement (its settlement is pendingSettlementOf() of TransactionRetirement.h).
std::shared_ptr<RetirementImageReading> liveRetirementImageReading();
std::shared_ptr<PreparationMarkers> livePreparationMarkers();
std::shared_ptr<IconStoreChecks> liveIconStoreChecks();
std::shared_ptr<HelperRetirementRequests> liveHelperRetirementRequests();

}  // namespace quillet::systemicons
