#pragma once
// Retiring an obsolete daemon transaction that blocks an older pending override: a manifested transaction of
// another cache generation, or a legacy one written without a generation identity, is moved into the daemon's
// archive of retired transactions. No retire request is sent unless all of these hold: the pending image on disk
// is exactly the staged one (and the verified bytes of an explicit request); the entries rendered afresh from the
// requested image for the current generation are disjoint from the transaction's (1 to 64 of them); no
// transaction entry is shared with a protected file type; the application generation is unchanged before the
// request and after the reply. After a retirement the pending override is settled by a Finder-layer abort; a
// legacy transaction that cannot be retired falls back to the legacy candidate restore.
//
// The image reading, verification, preparation marker, rendering and candidate test run on the bridge queue (all
// IconServices rendering runs there, and the health repair it may trigger blocks); every later decision, each
// daemon reply and every completion run on the system-icons queue.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "contract/HelperWireRecords.h"
#include "platform/Bytes.h"
#include "platform/Dispatch.h"
#include "platform/Error.h"
#include "systemicons/apply/ApplyRoles.h"
#include "systemicons/support/PendingOverrides.h"
#include "systemicons/apply/PendingRecoveryPipeline.h"

namespace quillet::systemicons {

// The pending and the requested image may each hold at most this many bytes (exactly this many is accepted).
inline constexpr std::uint64_t kMaximumRetirementImageBytes = 16777216;

inline constexpr const char* kPendingIconUnavailableForRetirementMessage =
    "The pending icon is unavailable for cache transaction retirement.";
inline constexpr const char* kObsoleteTransactionNotRetiredMessage =
    "The obsolete icon-cache transaction could not be retired because the rendered current-generation UUIDs and "
    "protected-provider ownership could not be authenticated. No backup or live cache entry was changed.";

// What the retirement captures; every value is a copy.
struct TransactionRetirementRequest {
  SystemIconOverridePending pendingOverride;
  std::optional<platform::Bytes> verifiedPendingData;    // from an explicit reconciliation's preparation
  std::optional<platform::Bytes> verifiedRequestedData;  // likewise
  std::string bundleIdentifier;
  std::string operatingSystemVersion;  // for the preparation marker
  contract::QuilletIconCacheTransactionInspection inspection;
  std::string currentTargetGenerationIdentifier;
};

enum class TransactionRetirementOutcome { retired, notRetired };
// Exactly one of the two is set.
using TransactionRetirementCompletion =
    std::function<void(std::optional<TransactionRetirementOutcome>, std::optional<platform::Error>)>;
using PendingSettlementCompletion = std::function<void(std::optional<platform::Error>)>;  // none: settled

// How the pending override is settled after a retirement: the Finder-layer "abort" at abortGeneration, one retry
// only when allowed and the error says the application was replaced during the Finder transaction, then the
// rollback confirmed (recording confirmGeneration when set), the marker removed and the override discarded.
struct PendingAbortSettlement {
  std::string abortGeneration;
  bool retryAllowed = false;
  std::optional<std::string> confirmGeneration;
  bool operator==(const PendingAbortSettlement&) const = default;
};

// What the retirement reaches outside itself (the roles of ApplyRoles.h and the roles below it); live() is the running
// application's. Every role is required.
struct TransactionRetirementEnvironment {
  using Entries = std::map<std::string, platform::Bytes>;
  using HelperCompletion = std::function<void(std::optional<platform::Error>)>;

  std::shared_ptr<RetirementImageReading> images;
  // The durable preparation marker around rendering.
  std::shared_ptr<PreparationMarkers> markers;
  // Bridge queue.
  std::shared_ptr<StoreUnitRendering> renderer;
  std::shared_ptr<IconStoreChecks> store;
  // Throws platform::ErrorException.
  std::shared_ptr<TargetGenerations> generations;
  // Completions may run on any thread.
  std::shared_ptr<HelperRetirementRequests> helper;
  // The Finder-layer abort and the legacy candidate restore; both complete on the system-icons queue.
  std::shared_ptr<PendingSettlement> settlement;
  std::string applicationDisplayName = "Quillet";
  platform::DispatchQueue* serviceQueue = nullptr;
  platform::DispatchQueue* bridgeQueue = nullptr;

  // The running application's, settling through the pending recovery pipeline of these services.
  static std::shared_ptr<const TransactionRetirementEnvironment> live(PendingRecoveryServicesPtr services);
};

// The live settlement through the pending recovery pipeline of the services.
std::shared_ptr<PendingSettlement> pendingSettlementOf(PendingRecoveryServicesPtr services);

namespace SystemIconService {

// Started from the system-icons queue; the completion runs exactly once on the system-icons queue.
void retireObsoleteTransaction(std::shared_ptr<const TransactionRetirementEnvironment> environment,
                               TransactionRetirementRequest request, TransactionRetirementCompletion completion);

// The continuation of an obsolete manifested transaction's retirement, on the system-icons queue.
// pendingGenerationDiffers: the pending override's generation is present and differs from the current one.
void finishObsoleteRetirement(std::shared_ptr<const TransactionRetirementEnvironment> environment,
                              std::optional<TransactionRetirementOutcome> outcome, std::optional<platform::Error> error,
                              SystemIconOverridePending pendingOverride, std::string bundleIdentifier,
                              std::string currentTargetGenerationIdentifier, bool pendingGenerationDiffers,
                              PendingSettlementCompletion completion);

// The continuation of a legacy transaction's retirement for a pending override without a generation.
void finishLegacyRetirement(std::shared_ptr<const TransactionRetirementEnvironment> environment,
                            std::optional<TransactionRetirementOutcome> outcome, std::optional<platform::Error> error,
                            SystemIconOverridePending pendingOverride, std::string bundleIdentifier,
                            std::string currentTargetGenerationIdentifier,
                            contract::QuilletIconCacheTransactionInspection inspection,
                            std::string operatingSystemVersion, PendingSettlementCompletion completion);

// The retirement the resolution of an older pending override starts (system-icons queue): the retirement, then
// the obsolete or legacy continuation the request names; the completion runs once on the system-icons queue.
void retireForPendingResolution(std::shared_ptr<const TransactionRetirementEnvironment> environment,
                                PendingRetirementRequest request, PendingRecoveryCompletion completion);

// The pending image's bytes: a regular file (no link followed, opened non-blocking), at most
// kMaximumRetirementImageBytes. Throws platform::ErrorException.
platform::Bytes readPendingRetirementImage(const std::string& imageURL);

}  // namespace SystemIconService

}  // namespace quillet::systemicons
