#pragma once
// The recovery steps of the launch pass: each takes over one application from the pass (the pass holds its bundle
// operation), ends that bundle operation exactly once and then calls the item's continuation exactly once.
//
// - Loading the registry without letting a damaged one stop the launch, finalising a confirmed Finder rollback and
//   abandoning a failed reapply.
// - The reapply of a saved icon or of resumed pending work: through the Finder layer (mask, render under the mask,
//   install) when the bundle carries Finder's custom-icon flag, otherwise by rendering under the interrupted-
//   preparation marker and installing; the saved override itself is re-verified before the install and before the
//   one retry; the reapply never registers the daemon, shows nothing and refreshes nothing. A safety-mode icon
//   whose rendering IconServices refuses (bridge code 6) is quarantined as safetyRestored.
// - The reconciliation of a saved record with the daemon's inspection of its transaction, finishing an
//   interrupted restore, and the main-thread step with which the pass ends.
// - The recovery of a pending override after the daemon's inspection, also one written without a generation.
//
// Everything runs on the system-icons queue unless its comment says otherwise; daemon replies are moved there
// before anything is decided. Failures are written to the log (the "Quillet could not …" lines go to the
// services' nsLog) and reach the pass only as true/false or a refresh target.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "contract/HelperWireRecords.h"
#include "platform/Bytes.h"
#include "platform/Error.h"
#include "platform/Logger.h"
#include "systemicons/support/DesktopRefresh.h"
#include "systemicons/apply/FinderPreMaskInstall.h"
#include "systemicons/restore/HelperRestoreReply.h"
#include "systemicons/support/OverrideSnapshot.h"
#include "systemicons/support/PendingOverrides.h"
#include "systemicons/apply/PendingRecoveryPipeline.h"
#include "systemicons/apply/PreMaskReplyGate.h"

namespace quillet::systemicons {

inline constexpr const char* kPendingSavedOverrideChangedBeforeFinderAbandonMessage =
    "The pending saved override changed before its failed Finder preparation could be abandoned.";
inline constexpr const char* kPendingSavedOverrideChangedBeforeAbandonMessage =
    "The pending saved override changed before its failed cache preparation could be abandoned.";
inline constexpr const char* kSavedIconChangedBeforeRetryMessage = "The saved icon changed before its cache preparation retry.";
inline constexpr const char* kPendingSavedOverrideChangedBeforeCommitMessage =
    "The pending saved override changed before it could be committed.";
inline constexpr const char* kSavedOverrideChangedBeforeSafeReapplyMessage =
    "The saved override changed before its safe reapply could be finalized.";
inline constexpr const char* kSavedOverrideChangedBeforeQuarantineMessage =
    "The saved override changed before its safety quarantine could be finalized.";
inline constexpr const char* kSafetyRestoreWithoutTransactionMessage =
    "The pending safety restore has no authoritative Helper transaction.";
inline constexpr const char* kOlderCacheGenerationMessage =
    "The saved icon belongs to an older macOS cache generation. Apply it explicitly to retire the preserved "
    "transaction before reapplying.";
inline constexpr const char* kSavedOverrideChangedBeforeSafeTransactionMessage =
    "The saved override changed before its safe transaction could be finalized.";
inline constexpr const char* kSavedOverrideChangedBeforeSafetyRecoveryMessage =
    "The saved override changed before its safety recovery could begin.";
inline constexpr const char* kTransactionWithoutRestoreGenerationMessage =
    "The Helper transaction has no restore generation.";

// The largest saved icon image the launch work reads (exactly this many bytes is accepted).
inline constexpr std::uint64_t kMaximumLaunchImageBytes = 16777216;

using SavedOverrideRecords = std::map<std::string, SystemIconOverrideRecord>;
using PendingOverridesByBundle = std::map<std::string, SystemIconOverridePending>;
using TransactionInspectionResult = std::variant<contract::QuilletIconCacheTransactionInspection, platform::Error>;

// Everything the launch work reaches outside itself, beyond the apply's and the pending recovery's services.
// live() is the running application's.
struct LaunchRecoveryServices {
  PendingRecoveryServicesPtr recovery;

  std::function<bool()> isHelperEnabled;
  // Takes the application's bundle operation (false: held elsewhere); system-icons queue.
  std::function<bool(const std::string& bundleIdentifier)> acquireOperationLease;
  std::function<std::string()> operatingSystemVersion;
  // The daemon restore of an interrupted restore (cache entries and Finder layer, requireEnabled) followed by the
  // restore reply step, which diverts the legacy refusal into the automatic legacy restore; the continuation
  // runs on the system-icons queue.
  std::function<void(const std::string& bundleIdentifier, const std::string& targetGenerationIdentifier,
                     const std::string& applicationURL, std::function<void(RestoreResult)> continuation)>
      restoreInterruptedApplication;
  // The daemon restore with expected entries (requireEnabled); completes on any queue.
  std::function<void(const std::string& bundleIdentifier, const std::string& targetGenerationIdentifier,
                     const StoreUnitEntries& expectedEntries, std::function<void(RestoreResult)> completion)>
      restoreExpectedEntries;
  // Bridge queue; throw platform::ErrorException.
  std::function<SystemIconCacheEntries(const platform::Bytes& imageData, const std::string& applicationURL,
                                       const std::string& bundleIdentifier)>
      renderApplicationStoreUnits;
  std::function<StoreUnitEntries(const platform::Bytes& imageData, const std::string& bundleIdentifier,
                                 const std::vector<contract::QuilletIconCacheStoreUnitSlot>& unitSlots)>
      authorizeLegacyRestoreSlots;
  // Bridge queue: the store units IconServices serves for the application (none when an interrupted attempt on
  // this build is recorded or the bridge answered none).
  std::function<std::optional<std::set<std::string>>(const std::string& bundleIdentifier,
                                                     const std::string& applicationURL)>
      servedStoreUnitUUIDs;
  // Main thread: drops the application's cached resource values, tells the workspace the file system changed
  // there and asks it for the application's icon (IconServices materialises it again).
  std::function<void(const std::string& applicationURL)> rematerializeApplicationIcon;
  // Main thread: empties the Finder custom icons' image cache and posts "RefreshFolderIcons".
  std::function<void()> refreshFolderIcons;
  // The platform's NSLog.
  std::function<void(const std::string& line)> nsLog;
  platform::Logger storageLog{"orvex.Quillet", "storage"};

  const SystemIconApplyServices& apply() const { return recovery->applyServices(); }

  static std::shared_ptr<const LaunchRecoveryServices> live();
};
using LaunchRecoveryServicesPtr = std::shared_ptr<const LaunchRecoveryServices>;

// The item continuation the pass gives the step that takes an application over.
struct LaunchItemContinuation {
  std::string bundleIdentifier;
  // Schedules the next item, with the target stored under the item's bundle identifier when one is given.
  std::function<void(std::optional<SystemIconRefreshTarget>)> proceed;

  SystemIconRefreshTarget makeTarget(const std::string& applicationURL) const;
  // true: proceed(makeTarget(applicationURL)); false: proceed with no target.
  std::function<void(bool)> successAdaptor(const std::string& applicationURL) const;
};

// The values of one reapply, passed unchanged from step to step.
struct SavedOverrideReapply {
  platform::Bytes imageData;
  std::string applicationURL;
  std::string bundleIdentifier;
  std::string expectedGeneration;  // E
  std::string operatingSystemVersion;
  bool safety = false;                      // the record is (or was just made) pendingSafetyRestore
  std::optional<std::string> stagingToken;  // a resumed pending override's token
  std::function<void(bool)> completion;     // called exactly once

  SystemIconOverrideRecord::State expectedRecordState() const {
    return safety ? SystemIconOverrideRecord::State::pendingSafetyRestore : SystemIconOverrideRecord::State::active;
  }
};

// The state of an install of a reapply.
struct SavedOverrideInstallState {
  SavedOverrideReapply reapply;
  bool finderMasked = false;
  int retryCount = 0;
  SystemIconCacheEntries entries;
};

struct SavedTransactionReconciliationOutcome {
  enum class Kind { reapply, reactivated, verified, failed };
  Kind kind = Kind::failed;
  bool safety = false;
  std::optional<platform::Error> error;

  static SavedTransactionReconciliationOutcome reapply(bool safety) { return {Kind::reapply, safety, std::nullopt}; }
  static SavedTransactionReconciliationOutcome reactivated() { return {Kind::reactivated, false, std::nullopt}; }
  static SavedTransactionReconciliationOutcome verified() { return {Kind::verified, false, std::nullopt}; }
  static SavedTransactionReconciliationOutcome failed(platform::Error error) {
    return {Kind::failed, false, std::move(error)};
  }
};

// The values of one saved record handed to the reconciliation.
struct SavedRecordReconciliation {
  SystemIconOverrideRecord::State recordState = SystemIconOverrideRecord::State::active;
  std::string expectedGeneration;  // E
  std::string bundleIdentifier;
  std::string applicationURL;
  platform::Bytes imageData;
  std::string operatingSystemVersion;
  LaunchItemContinuation item;
};

enum class LegacyPendingRecoveryAction { restore, abort, preserve };
struct LegacyPendingRecoveryPlan {
  std::optional<std::string> generation;
  LegacyPendingRecoveryAction action = LegacyPendingRecoveryAction::preserve;
  bool operator==(const LegacyPendingRecoveryPlan&) const = default;
};

namespace SystemIconService {

// ---- Loading and clean-up ----
// Never throw: a registry that cannot be read is logged and reads as empty.
SavedOverrideRecords loadSavedOverrideRecords(const LaunchRecoveryServices& services);
PendingOverridesByBundle loadPendingOverrides(const LaunchRecoveryServices& services);
// Marker removed, then the pending override discarded by its token; ends the bundle operation, then completes.
void finalizeConfirmedPendingRollback(const LaunchRecoveryServices& services, const SystemIconOverridePending& pending,
                                      const std::string& bundleIdentifier, std::function<void(bool)> completion);
// Discards the pending override only when the rollback was confirmed and a token is known; always logs "Quillet
// could not reapply", ends the bundle operation and completes with false.
void abandonRolledBackSavedOverride(const LaunchRecoveryServices& services, bool rollbackConfirmed,
                                    const std::optional<std::string>& stagingToken,
                                    const std::string& bundleIdentifier, const platform::Error& error,
                                    std::function<void(bool)> completion);

// ---- Reapply ----
// Through the Finder layer: generation check, mask, rendering under the mask, then the pre-mask continuation.
void preMaskSavedOverride(const LaunchRecoveryServicesPtr& services, SavedOverrideReapply reapply);
// Bridge queue: marker, rendering, marker removal; the result goes to finishSavedOverrideRerender.
void rerenderSavedOverride(const LaunchRecoveryServicesPtr& services, SavedOverrideReapply reapply);
void finishSavedOverrideRerender(const LaunchRecoveryServicesPtr& services, CacheEntriesOrError result,
                                 SavedOverrideReapply reapply);
// The pre-mask's outcome (re-dispatched onto the system-icons queue).
void continueSavedOverrideAfterFinderPreMask(const LaunchRecoveryServicesPtr& services,
                                             SystemIconFinderPreMaskOutcome<SystemIconCacheEntries> outcome,
                                             SavedOverrideReapply reapply);
// The install reply (from any queue; re-dispatched onto the system-icons queue).
void finishSavedOverrideInstall(const LaunchRecoveryServicesPtr& services, std::optional<platform::Error> result,
                                SavedOverrideInstallState state);

// ---- Reconciliation of saved records ----
void finishInterruptedRestore(const LaunchRecoveryServicesPtr& services, RestoreResult result,
                              const std::string& applicationURL, const std::string& bundleIdentifier,
                              const std::string& expectedGeneration, LaunchItemContinuation item);
void reconcileSavedTransaction(const LaunchRecoveryServicesPtr& services, TransactionInspectionResult inspection,
                               const SavedRecordReconciliation& values,
                               std::function<void(SavedTransactionReconciliationOutcome)> handler);
void continueSavedOverrideReconciliation(const LaunchRecoveryServicesPtr& services,
                                         SavedTransactionReconciliationOutcome outcome,
                                         const SavedRecordReconciliation& values);
// Main thread: empties the Finder icon image cache, posts "RefreshFolderIcons", then runs the closure.
void startMainActorStep(const LaunchRecoveryServices& services, std::function<void()> closure);

// ---- Pending overrides after an inspection ----
LegacyPendingRecoveryPlan legacyPendingRecoveryPlan(contract::QuilletIconCacheTransactionState state,
                                                    const std::optional<std::string>& transactionGeneration,
                                                    const std::optional<std::string>& currentGeneration);
void recoverLegacyPendingOverride(const LaunchRecoveryServicesPtr& services, const SystemIconOverridePending& pending,
                                  const std::string& bundleIdentifier, contract::QuilletIconCacheTransactionState state,
                                  const std::optional<std::string>& transactionGeneration,
                                  std::function<void(bool)> completion);
void recoverPendingOverrideAfterInspection(const LaunchRecoveryServicesPtr& services,
                                           TransactionInspectionResult inspection, const std::string& bundleIdentifier,
                                           std::function<void(bool)> completion,
                                           const std::optional<std::string>& storedGeneration,
                                           const SystemIconOverridePending& pending);

// The bytes of a file given by path or file URL, read relative to its folder without following a link at the
// name and without blocking on a special file; none when it is unreadable, not a regular file or larger than
// maximumByteCount (refused before anything is allocated).
std::optional<platform::Bytes> readLaunchFile(const std::string& pathOrFileURL, std::uint64_t maximumByteCount);

// "Quillet could not <verb> <bundle>: <description>" as the NSLog lines write it.
std::string launchLogLine(const std::string& what, const std::string& bundleIdentifier, const std::string& description);

}  // namespace SystemIconService

}  // namespace quillet::systemicons
