#pragma once
// The daemon's cross-check of the two stores: every icon-cache transaction record with the Finder-layer
// journal of the same application, as inventory items sorted by operation identifier. Any inconsistency
// refuses the whole inventory (code 8 of the helper domain, thrown as platform::ErrorException).
#include <vector>

#include "contract/HelperWireRecords.h"
#include "helper/daemon/DaemonStores.h"

namespace quillet::helper::daemon {

inline constexpr std::size_t kInventoryBound = 1024;

contract::QuilletIconCacheTransactionState wireState(IconCacheTransactionInspectionState state);

std::vector<contract::QuilletHelperTransactionInventoryItem> mergeTransactionInventory(
    const std::vector<IconCacheTransactionInventoryRecord>& records,
    const std::vector<ApplicationFinderLayerJournalInspection>& journals);

}  // namespace quillet::helper::daemon
