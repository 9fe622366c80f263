#pragma once
// Settling an older pending override: the recovery pipeline (one daemon operation, one reply acted on per
// attempt, at most one retry after an application-replaced error, then the success steps strictly in the order
// record the confirmed Finder rollback, remove the interrupted-preparation marker, discard the override), the
// inventory proof that nothing of the interrupted work is left in the daemon, the preparation that verifies an
// explicit apply against the older override, and the hand-over of a transaction inspection to the resolution.
//
// Every refusal leaves the pending override, its marker and the daemon's state exactly as they were. Every step
// runs on the system-icons queue unless its comment says otherwise; daemon replies are moved onto that queue
// before they are looked at.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "contract/HelperWireRecords.h"
#include "platform/Bytes.h"
#include "platform/Error.h"
#include "systemicons/apply/ApplyRoles.h"
#include "systemicons/apply/FinderPreMaskInstall.h"
#include "systemicons/support/PendingOverrides.h"

namespace quillet::systemicons {

// Also the launch recovery's (LaunchRecovery.h) and the explicit reconciliation's.
inline constexpr const char* kConfirmedPendingChangedBeforeCleanupMessage =
    "The confirmed pending icon changed before cleanup.";

using PendingRecoveryCompletion = std::function<void(std::optional<platform::Error>)>;
using HelperInventoryItems = std::vector<contract::QuilletHelperTransactionInventoryItem>;

inline constexpr const char* kPendingApplicationOutsideRootsMessage =
    "The pending application is outside the Helper's managed Applications roots. Its recovery identity was preserved.";
inline constexpr const char* kInventoryUnprovenMessage =
    "The Helper inventory did not prove an exact restored cache transaction and Finder journal. The pending "
    "recovery identity was preserved.";
inline constexpr const char* kJournalNotConvergedMessage =
    "The Helper Finder journal did not converge to the pending application generation. The pending recovery "
    "identity was preserved.";
inline constexpr const char* kStateLeftAfterRestorationMessage =
    "The Helper still reports cache or Finder recovery state after restoration. The pending recovery identity was "
    "preserved.";
inline constexpr const char* kReplacedApplicationStillListedMessage =
    "The replaced application still has Helper recovery state. The pending recovery identity was preserved.";
inline constexpr const char* kPreviousPendingChangedDuringVerificationMessage =
    "The previous pending icon changed while its requested image was being verified.";
inline constexpr const char* kPreviousPendingMovedMessage =
    "The previous pending icon target moved while its application generation was being verified.";
inline constexpr const char* kOlderPendingAssetMismatchMessage =
    "The older pending icon asset no longer matches its verified byte count and digest. Its recovery identity was "
    "preserved.";

enum class ExplicitPendingReconciliationPurpose {
  sameIntentMigration,
  differentIntentObsoleteSupersession,
  sameGenerationPendingRecovery,
  sameGenerationNewIntent,
};

struct ExplicitPendingReconciliationPreparation {
  ExplicitPendingReconciliationPurpose purpose = ExplicitPendingReconciliationPurpose::sameGenerationPendingRecovery;
  platform::Bytes verifiedPendingData;
  platform::Bytes verifiedRequestedData;
  std::string currentGenerationIdentifier;
  std::string applicationPath;
  bool operator==(const ExplicitPendingReconciliationPreparation&) const = default;
};

// What the retirement of an obsolete daemon transaction is started with by the resolution; the retirement
// ends with finishObsoleteRetirement (obsolete) or finishLegacyRetirement (legacy) and the completion.
struct PendingRetirementRequest {
  enum class Finish { obsolete, legacy };
  Finish finish = Finish::obsolete;
  SystemIconOverridePending pending;
  std::string bundleIdentifier;
  std::optional<platform::Bytes> verifiedPendingData;
  std::optional<platform::Bytes> verifiedRequestedData;
  std::string operatingSystemVersion;
  contract::QuilletIconCacheTransactionInspection inspection;
  std::string currentGenerationIdentifier;
  // Obsolete finish: the pending override carries a generation other than the current one.
  bool pendingGenerationDiffersFromCurrent = false;
  std::optional<ExplicitPendingReconciliationPreparation> preparation;
};

// Everything the recovery reaches outside itself. `apply` gives the queue, the override and marker stores, the
// Finder-layer mutation, the cache-only restore, the inspection, the generation, the PNG loading, the main thread,
// the end of the bundle operation, the display name and the log.
struct PendingRecoveryServices {
  std::shared_ptr<const SystemIconApplyServices> apply;
  // The roles (systemicons/apply/ApplyRoles.h), not owned; they outlive every recovery that uses them.
  PendingRecoveryDaemon* daemon = nullptr;
  // The retirement of an obsolete or legacy transaction (installed by the retirement). Absent: the resolution
  // refuses the retirement and keeps the pending override.
  ObsoleteTransactionRetirement* retirement = nullptr;

  const SystemIconApplyServices& applyServices() const { return *apply; }
};
using PendingRecoveryServicesPtr = std::shared_ptr<const PendingRecoveryServices>;

// The one daemon operation of a recovery and its generation G.
struct PendingRecoveryOperation {
  enum class Kind { finderAbort, fullRestore, cacheOnlyRestore, none };
  Kind kind = Kind::none;
  std::string generation;
  bool operator==(const PendingRecoveryOperation&) const = default;
};

// The settings with which a starter runs the pipeline.
struct PendingRecoverySettings {
  enum class SuccessSteps { confirmAndDiscard, inventoryProof };
  std::string bundleIdentifier;
  SystemIconOverridePending pending;
  PendingRecoveryOperation operation;
  // One more attempt of the same operation after an application-replaced error.
  bool retryOnApplicationReplaced = false;
  SuccessSteps successSteps = SuccessSteps::confirmAndDiscard;
  // confirm-and-discard: the generation recorded with the confirmed rollback (none: none recorded) and whether
  // the interrupted-preparation marker is removed.
  std::optional<std::string> recordedGeneration;
  bool removesReapplyMarker = true;
  // inventory-proof: the expected generation E.
  std::string expectedGeneration;
  bool operator==(const PendingRecoverySettings&) const = default;
};

namespace SystemIconService {

// Runs the pipeline: sends the first attempt, acts on the first reply of each attempt, retries once where the
// settings allow it, runs the success steps, and calls end exactly once on the system-icons queue. With the
// inventory-proof steps the operation may be a cache-only restore or none, followed by the inventory proof.
void startPendingRecovery(const PendingRecoveryServicesPtr& services, PendingRecoverySettings settings,
                          PendingRecoveryCompletion end);

// The retry action for a Finder-layer abort or a full restore: the same operation once more, its reply (on the
// system-icons queue) to handler.
void repeatPendingRecoveryOperation(const PendingRecoveryServicesPtr& services, bool fullRestore,
                                    const SystemIconOverridePending& pending, const std::string& bundleIdentifier,
                                    const std::string& generation, PendingRecoveryCompletion handler);

// The success steps in their order, stopping at the first failure; none on success.
std::optional<platform::Error> runPendingRecoverySuccessSteps(const PendingRecoveryServices& services,
                                                               const PendingRecoverySettings& settings);

// The end used by the launch work: logs, ends the bundle operation, completes with true on success.
void finishPendingFinderPreparationRecovery(const PendingRecoveryServices& services,
                                            const std::optional<platform::Error>& error,
                                            const std::string& bundleIdentifier, std::function<void(bool)> completion);

// Cache-only restore of T when given (else no operation), the inventory proof for E, then the inventory-proof
// success steps. The completion is called exactly once, on the system-icons queue.
void recoverPendingThroughInventoryProof(const PendingRecoveryServicesPtr& services,
                                         const SystemIconOverridePending& pending, const std::string& bundleIdentifier,
                                         const std::string& expectedGeneration,
                                         const std::optional<std::string>& restoreGeneration,
                                         PendingRecoveryCompletion completion);

// The proof over an inventory reply (items or error); result to handler on the system-icons queue.
void provePendingRecoveryFromInventory(const PendingRecoveryServicesPtr& services,
                                       std::optional<HelperInventoryItems> items, std::optional<platform::Error> error,
                                       const std::string& bundleIdentifier, const std::string& expectedFinderPath,
                                       const std::string& expectedGeneration, bool convergenceAllowed,
                                       const SystemIconOverridePending& pending, PendingRecoveryCompletion handler);

// The purpose of an explicit apply over an older pending override with generation P, at current generation C.
ExplicitPendingReconciliationPurpose classifyExplicitPendingPurpose(const std::string& pendingGeneration,
                                                                    const std::string& currentGeneration,
                                                                    bool sameBytes);

struct ExplicitPendingReconciliationInputs {
  std::optional<platform::Bytes> requestedPNGData;
  std::string imageURL;
  std::string bundleIdentifier;
  SystemIconOverridePending capturedPending;
  SystemIconOverridePending refreshedPending;
  std::string applicationURL;
  std::string currentGenerationIdentifier;
  std::string resolvedApplicationPath;
};
using ExplicitPendingPreparationResult = std::variant<ExplicitPendingReconciliationPreparation, platform::Error>;

// Loads the requested PNG on the main thread when needed, then on the system-icons queue verifies the older
// override and the application and classifies the purpose; the continuation runs on the system-icons queue.
void prepareExplicitPendingReconciliation(const PendingRecoveryServicesPtr& services,
                                          ExplicitPendingReconciliationInputs inputs,
                                          std::function<void(ExplicitPendingPreparationResult)> continuation);

// The inspect reply of the explicit reconciliation: on the system-icons queue an error completes with it, an
// inspection goes to resolvePendingAgainstInspection.
void deliverInspectionToPendingResolution(const PendingRecoveryServicesPtr& services,
                                          std::optional<contract::QuilletIconCacheTransactionInspection> inspection,
                                          std::optional<platform::Error> error, SystemIconOverridePending pending,
                                          std::string bundleIdentifier, std::string operatingSystemVersion,
                                          bool explicitWork,
                                          std::optional<ExplicitPendingReconciliationPreparation> preparation,
                                          PendingRecoveryCompletion completion);

}  // namespace SystemIconService

}  // namespace quillet::systemicons
