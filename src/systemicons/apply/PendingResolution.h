#pragma once
// Settling an older pending override after the daemon inspected the application's transaction: from the
// inspected state, the pending, transaction and current generations and the explicit preparation, either one
// settlement through the pending recovery pipeline, a retirement of the obsolete transaction, or a refusal that
// keeps the pending override, its marker and the daemon's state exactly as they were.
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "contract/HelperWireRecords.h"
#include "platform/Error.h"
#include "systemicons/apply/PendingRecoveryPipeline.h"

namespace quillet::systemicons {

inline constexpr const char* kSupersessionUnsupportedMessage =
    "A different explicit icon may supersede an older pending request only after an exact obsolete manifested "
    "transaction is authenticated, or after its archived transaction is confirmed absent. The pending recovery "
    "identity was preserved.";
inline constexpr const char* kObsoleteNeedsExplicitApplyMessage =
    "An obsolete icon-cache transaction requires an explicit Apply before it can be retired safely.";
inline constexpr const char* kObsoleteWithoutGenerationMessage =
    "The obsolete Helper transaction has no exact generation identity.";
inline constexpr const char* kApplicationChangedAfterObsoletePreparationMessage =
    "The application changed after its obsolete pending reconciliation was prepared.";
inline constexpr const char* kPendingOtherGenerationUnverifiedMessage =
    "The pending icon belongs to a different application generation and has no verified explicit reconciliation "
    "request.";
inline constexpr const char* kRestoredUnboundMessage =
    "The restored Helper transaction could not be bound to the current application generation.";
inline constexpr const char* kLegacyPendingWithoutGenerationMessage =
    "The Helper returned no generation for legacy pending recovery.";
inline constexpr const char* kTransactionMismatchMessage =
    "The Helper transaction does not match the previous pending icon generation.";

struct PendingResolutionInputs {
  SystemIconOverridePending pending;
  std::string bundleIdentifier;
  contract::QuilletIconCacheTransactionInspection inspection;
  std::string operatingSystemVersion;
  bool explicitWork = false;
  std::optional<ExplicitPendingReconciliationPreparation> preparation;
};

// What the resolution does: settle through the pipeline, retire, or refuse (an error, nothing sent).
struct PendingResolutionDecision {
  struct Settle {
    PendingRecoverySettings settings;
  };
  struct Retire {
    PendingRetirementRequest request;
  };
  struct Refuse {
    platform::Error error;
  };
  std::variant<Settle, Retire, Refuse> action;
};

namespace SystemIconService {

// The decision table. currentGeneration computes C (the pending override's application, the current user's
// home); it throws platform::ErrorException and is called only where the table needs C.
PendingResolutionDecision decidePendingResolution(const PendingResolutionInputs& inputs,
                                                  const std::function<std::string()>& currentGeneration,
                                                  const std::string& applicationDisplayName);

// Decides and acts; the completion is called exactly once, on the system-icons queue.
void resolvePendingAgainstInspection(const PendingRecoveryServicesPtr& services, PendingResolutionInputs inputs,
                                     PendingRecoveryCompletion completion);

}  // namespace SystemIconService

}  // namespace quillet::systemicons
