#pragma once
// The one remote interface between the application and the root daemon: the Mach service, the 17
// operations of QuilletHelperProtocol with their argument and reply slots, and the allowed classes that both
// ends decode against. Both ends build the interface with makeHelperXPCInterface.
#include <array>
#include <string_view>

#include "platform/XpcInterface.h"

namespace quillet::contract {

// The connection option of a privileged (system-domain) Mach service.
inline constexpr int kXpcConnectionPrivileged = 4096;

namespace selectors {
inline constexpr std::string_view healthCheck = "healthCheckWithReply:";
inline constexpr std::string_view restartAfterPendingOperations = "restartAfterPendingOperationsWithReply:";
inline constexpr std::string_view inspectIconCacheTransaction =
    "inspectIconCacheTransactionForBundleIdentifier:withReply:";
inline constexpr std::string_view inventoryIconCacheTransactions = "inventoryIconCacheTransactionsWithReply:";
inline constexpr std::string_view reconcileConflictingIconDaemons =
    "reconcileConflictingIconDaemonsWithDisable:withReply:";
inline constexpr std::string_view installIconCacheEntries =
    "installIconCacheEntries:bundleIdentifier:targetGenerationIdentifier:applicationPath:"
    "ownershipSafetyPolicyVersion:withReply:";
inline constexpr std::string_view installIconCacheEntriesBatch =
    "installIconCacheEntriesBatch:ownershipSafetyPolicyVersion:withReply:";
inline constexpr std::string_view beginApplicationFinderLayerMutation =
    "beginApplicationFinderLayerMutationForBundleIdentifier:targetGenerationIdentifier:applicationPath:"
    "operationKind:withReply:";
inline constexpr std::string_view confirmApplicationFinderLayerMutation =
    "confirmApplicationFinderLayerMutation:withReply:";
inline constexpr std::string_view prepareApplicationFinderLayer =
    "prepareApplicationFinderLayerForBundleIdentifier:targetGenerationIdentifier:applicationPath:withReply:";
inline constexpr std::string_view abortApplicationFinderLayer =
    "abortApplicationFinderLayerForBundleIdentifier:targetGenerationIdentifier:applicationPath:withReply:";
inline constexpr std::string_view restoreIconCacheEntriesAndFinderLayer =
    "restoreIconCacheEntriesAndFinderLayerForBundleIdentifier:targetGenerationIdentifier:applicationPath:withReply:";
inline constexpr std::string_view restoreIconCacheEntries =
    "restoreIconCacheEntriesForBundleIdentifier:targetGenerationIdentifier:withReply:";
inline constexpr std::string_view restoreIconCacheEntriesExpecting =
    "restoreIconCacheEntriesForBundleIdentifier:targetGenerationIdentifier:expectedEntries:withReply:";
inline constexpr std::string_view retireDisjointLegacyIconCacheTransaction =
    "retireDisjointLegacyIconCacheTransactionForBundleIdentifier:expectedLegacyEntryUUIDs:currentEntries:"
    "ownershipSafetyPolicyVersion:withReply:";
inline constexpr std::string_view retireDisjointObsoleteManifestedIconCacheTransaction =
    "retireDisjointObsoleteManifestedIconCacheTransactionForBundleIdentifier:expectedEntryUUIDs:"
    "expectedTargetGenerationIdentifier:currentEntries:ownershipSafetyPolicyVersion:withReply:";
inline constexpr std::string_view retireDisjointObsoleteManifestedAuthenticating =
    "retireDisjointObsoleteManifestedIconCacheTransactionAuthenticatingLiveStoredEntriesForBundleIdentifier:"
    "expectedEntryUUIDs:expectedTargetGenerationIdentifier:renderedEntries:ownershipSafetyPolicyVersion:withReply:";
}  // namespace selectors

// The 17 selectors in the order of the protocol.
const std::array<std::string_view, 17>& quilletHelperProtocolSelectors();

// A new interface: the 17 methods, the allowed-class rows, and the two secure-coded wire classes with their
// decoders.
platform::xpc::Interface makeHelperXPCInterface();

}  // namespace quillet::contract
