#pragma once
// The roles through which the helper client and the system-icon services reach outside themselves: one small
// interface per role, each with one live class (named beside it) and one fake per role in the tests. The
// environments of the components are small structs of these role objects.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QImage>
#include <nlohmann/json.hpp>

#include "iconservices/KavroIconServicesBridge.h"
#include "platform/Bytes.h"
#include "platform/CodeSigning.h"
#include "platform/Error.h"
#include "platform/Paths.h"
#include "platform/XpcConnection.h"
#include "platform/XpcInterface.h"
#include "systemicons/apply/ApplyRoles.h"

namespace quillet::systemicons {

class HelperDaemonService;
class SystemIconOverrideStore;
class SystemIconOwnershipProofProgress;
class SystemIconRefreshCompletion;
struct SystemIconRefreshTarget;
struct PendingAbortSettlement;
enum class PrivilegedHelperRegistrationPolicy;
enum class IconServicesHealthOutcome;

// The service manager as the helper client uses it: the daemon's registration service and connections to the
// daemon it starts on demand. Live: serviceManagementHelperServices() (ServiceManagementDaemonService.cpp).
class HelperServiceManager {
 public:
  virtual ~HelperServiceManager() = default;
  // The daemon service of "orvex.Quillet.IconHelper.plist", obtained anew for every call; any thread; never throws.
  virtual std::shared_ptr<HelperDaemonService> daemonService() = 0;
  // A connection to the daemon whose code satisfies the requirement text; any thread but the main one, blocks
  // while connecting; throws platform::ErrorException (a transport error) when the daemon cannot be reached or
  // is refused.
  virtual std::unique_ptr<platform::xpc::Connection> connect(const std::string& requirement,
                                                            platform::xpc::Interface interface) = 0;
};

// Time as the helper client measures it and waits. Live: liveHelperClock() (HelperRolesLive.cpp).
class HelperClock {
 public:
  virtual ~HelperClock() = default;
  // Seconds on a monotonic clock (the freshness of the memos); any thread; never fails.
  virtual double monotonicNow() = 0;
  // Seconds of the wall clock (the registration deadlines); any thread; never fails.
  virtual double wallNow() = 0;
  // Blocks the calling thread for the seconds, not at all for zero or less; any thread but the main one; never fails.
  virtual void sleep(double seconds) = 0;
};

// The application's main thread as the helper client sees it. Live: liveMainThreadAccess() (HelperRolesLive.cpp).
class MainThreadAccess {
 public:
  virtual ~MainThreadAccess() = default;
  // True on the application's main thread; any thread; never fails.
  virtual bool isMainThread() = 0;
  // Runs the body on the main thread and waits for it to end (inline when already there); the body must not throw.
  virtual void runOnMainThread(const std::function<void()>& body) = 0;
};

// The machine the helper client runs on: its boot session and its system tools. Live: liveHelperHostSystem()
// (HelperRolesLive.cpp).
class HelperHostSystem {
 public:
  virtual ~HelperHostSystem() = default;
  // The current boot session ("<boot time in whole seconds>:0"), or none when it cannot be read; any thread.
  virtual std::optional<std::string> bootSession() = 0;
  // Starts a system tool and waits for it to end; the stand-in records the run and never ends real processes;
  // any thread; never throws.
  virtual void runTool(const std::string& executable, const std::vector<std::string>& arguments) = 0;
};

// The process's shared override registry. Live: liveOverrideRegistry() (HelperRolesLive.cpp).
class OverrideRegistryAccess {
 public:
  virtual ~OverrideRegistryAccess() = default;
  // The shared registry, created on first use; any thread; throws when it cannot be created.
  virtual const SystemIconOverrideStore& overrideStore() = 0;
};

// The daemon's restore with expected cache entries, through the helper client. Live:
// liveHelperRestoreRequests() (HelperRolesLive.cpp).
class HelperRestoreRequests {
 public:
  virtual ~HelperRestoreRequests() = default;
  // Asks the daemon to restore the bundle's transaction to the generation, comparing the expected entries with
  // the live cache; any thread, returns at once; the completion runs once, on any queue, with the error or none.
  virtual void restoreExpectedEntries(const std::string& bundleIdentifier,
                                      const std::string& targetGenerationIdentifier,
                                      const std::map<std::string, platform::Bytes>& expectedEntries,
                                      PrivilegedHelperRegistrationPolicy policy,
                                      std::function<void(std::optional<platform::Error>)> completion) = 0;
};

// The IconServices bridge (KavroIconServicesBridge) as the system-icon services call it. Live:
// liveIconServicesBridge() (GuardedBridgeCalls.cpp).
class IconServicesBridge {
 public:
  virtual ~IconServicesBridge() = default;
  // The replacement store units of the image for the application; the bridge queue; none, with *error set, when
  // the bridge cannot make them.
  virtual std::optional<iconservices::StoreUnitRequest> replacementStoreUnits(
      const iconservices::BridgeImage* image, const std::optional<iconservices::BridgeURL>& applicationURL,
      const std::optional<std::string>& bundleIdentifier, platform::Error* error) = 0;
  // The store units of the image for exactly the legacy slots (an array of slot dictionaries); the bridge queue;
  // none, with *error set, when the bridge refuses.
  virtual std::optional<iconservices::StoreUnitRequest> legacyRestoreAuthorization(
      const iconservices::BridgeImage* image, const std::string& bundleIdentifier, const nlohmann::json& storeUnitSlots,
      platform::Error* error) = 0;
  // Runs the ownership proof unless it ran; true when it passed; the bridge queue; never throws.
  virtual bool prewarmOwnershipProof() = 0;
  // The time the ownership proof may take, in seconds; any thread; never throws.
  virtual void setOwnershipProofTimeBudget(double seconds) = 0;
  // The handler the proof reports its progress to, from the proof's threads; any thread; never throws.
  virtual void setOwnershipProofProgressHandler(iconservices::OwnershipProofProgressHandler handler) = 0;
};

// The ownership-proof progress the window shows. Live: ownershipProofProgressOf() (GuardedBridgeCalls.cpp).
class OwnershipProofProgressReport {
 public:
  virtual ~OwnershipProofProgressReport() = default;
  // Posts one report of the proof's progress to the main thread; any thread; never throws.
  virtual void report(const std::string& stage, std::uint64_t completed, std::uint64_t total) = 0;
  // Clears the progress shortly, after a call that may have reported it; any thread; never throws.
  virtual void scheduleClear() = 0;
};

// The legacy recovery image's normalisation (512 × 512). Live: liveLegacyImageNormalizer() (GuardedBridgeCalls.cpp).
class LegacyImageNormalizer {
 public:
  virtual ~LegacyImageNormalizer() = default;
  // The normalised image; the main thread only; never throws.
  virtual QImage normalizeLegacyRecoveryImage(const QImage& image) = 0;
};

// The helper client as the start-up preparation asks it. Live: liveHelperLaunchClient()
// (HelperLaunchPreparation.cpp).
class HelperLaunchClient {
 public:
  virtual ~HelperLaunchClient() = default;
  // True when the running application is the installed one; any thread; never throws.
  virtual bool isApplicationAtInstallLocation() = 0;
  // True when the daemon is registered, enabled and its signatures check; any thread but the main one; never throws.
  virtual bool isHelperEnabled() = 0;
  // The daemon's preflight under the policy; returns at once; the completion runs once, on any queue, with the
  // error or none.
  virtual void preflight(PrivilegedHelperRegistrationPolicy policy,
                         std::function<void(std::optional<platform::Error>)> completion) = 0;
};

// The approval cycle's entry for a request that failed for want of the user's approval. Live:
// liveHelperApprovalEntry() (HelperLaunchPreparation.cpp).
class HelperApprovalEntry {
 public:
  virtual ~HelperApprovalEntry() = default;
  // Enters the approval cycle for an approval-required result when allowed (retry runs the request again), else
  // delivers the result; the completion runs once, on the main thread; any thread; never throws.
  virtual void handleHelperApprovalRequired(
      std::optional<platform::Error> result, bool approvalAllowed, const std::string& key,
      std::function<void(PrivilegedHelperRegistrationPolicy, std::function<void(std::optional<platform::Error>)>)> retry,
      std::function<void(std::optional<platform::Error>)> completion) = 0;
};

// What the start-up preparation tells and asks of the application itself. Live:
// liveLaunchApplication() (HelperLaunchPreparation.cpp).
class LaunchApplication {
 public:
  virtual ~LaunchApplication() = default;
  // Posts the work to the main thread, never running it on the caller's stack; any thread; never throws.
  virtual void runOnMain(std::function<void()> work) = 0;
  // The conflicting-icon-daemon alert for the error; the main thread only; never throws.
  virtual void presentConflictingIconDaemonAlert(const platform::Error& error) = 0;
  // The main bundle's "CFBundleVersion" when it is text, else ""; any thread; never throws.
  virtual std::string build() = 0;
  // A new UUID in its upper-case text form; any thread; never throws.
  virtual std::string makeUUID() = 0;
};

// The approval round trip of a restore that failed for want of the user's approval. Live:
// liveHelperApprovalHandOff() (RestoreLiveWiring.cpp).
class HelperApprovalHandOff {
 public:
  virtual ~HelperApprovalHandOff() = default;
  // The helper client's verified fingerprint, none when it cannot be verified; any thread, returns at once; the
  // completion runs once, on any queue.
  virtual void verifiedHelperFingerprint(std::function<void(std::optional<std::string>)> completion) = 0;
  // Posts the work to the main thread; any thread; never throws.
  virtual void runOnMain(std::function<void()> work) = 0;
  // The approval coordinator's enqueue of the operation (retry replays it after the approval); true when a new
  // cycle began; the main thread only.
  virtual bool submitPendingOperation(const std::string& key, const std::string& token,
                                      std::function<void(std::function<void(bool)>)> retry,
                                      std::function<void(bool)> completion) = 0;
  // The settings step of a new approval cycle; the main thread only; never throws.
  virtual void openHelperApprovalSettings() = 0;
};

// The shared desktop refresh coordinator. Live: liveDesktopRefreshRequests() (RestoreLiveWiring.cpp).
class DesktopRefreshRequests {
 public:
  virtual ~DesktopRefreshRequests() = default;
  // Queues the refresh of the targets; the completion finishes once the refresh ran; any thread; never throws.
  virtual void enqueueDesktopRefresh(std::vector<SystemIconRefreshTarget> targets,
                                     std::shared_ptr<SystemIconRefreshCompletion> completion) = 0;
};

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

// The live roles of the helper client, over the process's platform; each call makes a new object.
std::shared_ptr<HelperServiceManager> serviceManagementHelperServices(
    platform::Paths paths, std::filesystem::path bundle,
    std::shared_ptr<const platform::codesign::CodeSigning> codeSigning, std::filesystem::path packagedHelper);
std::shared_ptr<HelperClock> liveHelperClock();
std::shared_ptr<MainThreadAccess> liveMainThreadAccess();
std::shared_ptr<HelperHostSystem> liveHelperHostSystem();
// The generations (ApplyRoles.h) for one home directory and set of folders, fixed when made.
std::shared_ptr<TargetGenerations> applicationGenerationsOf(platform::Paths paths, std::filesystem::path home);
// The live roles of the restore reply over the process's shared objects.
std::shared_ptr<OverrideRegistryAccess> liveOverrideRegistry();
std::shared_ptr<HelperRestoreRequests> liveHelperRestoreRequests();
// The live roles of the application-icon restore: the approval coordinator's hand-off, the shared desktop refresh
// coordinator and the outcome report on the main thread.
std::shared_ptr<HelperApprovalHandOff> liveHelperApprovalHandOff();
std::shared_ptr<DesktopRefreshRequests> liveDesktopRefreshRequests();
// The live roles of a transaction retirement (its settlement is pendingSettlementOf() of TransactionRetirement.h).
std::shared_ptr<RetirementImageReading> liveRetirementImageReading();
std::shared_ptr<PreparationMarkers> livePreparationMarkers();
std::shared_ptr<IconStoreChecks> liveIconStoreChecks();
std::shared_ptr<HelperRetirementRequests> liveHelperRetirementRequests();
// The live roles of the start-up preparation: the process's helper client, approval entry and application.
std::shared_ptr<HelperLaunchClient> liveHelperLaunchClient();
std::shared_ptr<HelperApprovalEntry> liveHelperApprovalEntry();
std::shared_ptr<LaunchApplication> liveLaunchApplication();
// The live bridge roles: the process's bridge, the progress of the given model (the shared one in the
// application) and the legacy rasteriser.
std::shared_ptr<IconServicesBridge> liveIconServicesBridge();
std::shared_ptr<OwnershipProofProgressReport> ownershipProofProgressOf(SystemIconOwnershipProofProgress& progress);
std::shared_ptr<LegacyImageNormalizer> liveLegacyImageNormalizer();

}  // namespace quillet::systemicons
