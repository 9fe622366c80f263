// The inventory of active transactions: the global ownership inventory names them, the inspection classifies
// each. A transaction that cannot be inspected is listed with a short reason; an inspection that disagrees with
// the ownership record means the two reads saw different states of the store and fails the whole inventory.
#include <algorithm>
#include <unistd.h>

#include "helper/iconcache/DigestMemo.h"
#include "helper/iconcache/IconCacheStore.h"
#include "helper/records/OwnershipInventory.h"

namespace quillet::helper {
namespace {

// The length of the UTF-8 sequence a lead byte starts (0 for a continuation or invalid byte).
std::size_t sequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

// Whether the inspection's entries are the ownership record's set, with as many members. The inspection lists
// them sorted; a list in any other order is compared through a set of its own.
bool sameEntries(const std::vector<std::string>& inspected, const std::set<std::string>& owned) {
  if (inspected.size() != owned.size()) return false;
  if (std::is_sorted(inspected.begin(), inspected.end()))
    return std::equal(inspected.begin(), inspected.end(), owned.begin());
  return std::set<std::string>(inspected.begin(), inspected.end()) == owned;
}

}  // namespace

std::string describeInspectionFailure(const std::exception& error) {
  std::string text = error.what();
  // Control characters: C0 and DEL, and the C1 range encoded as U+0080..U+009F (0xC2 0x80..0x9F).
  std::string cleaned;
  cleaned.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) {
      cleaned += ' ';
    } else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      cleaned += ' ';
      ++i;
    } else {
      cleaned += static_cast<char>(byte);
    }
  }
  if (cleaned.size() > kInspectionFailureReasonByteLimit) {
    cleaned.resize(kInspectionFailureReasonByteLimit);
    // Find the last lead byte; when its sequence does not fit before the cut, it becomes U+FFFD.
    std::size_t lead = cleaned.size();
    while (lead > 0 && lead > cleaned.size() - 4) {
      --lead;
      if ((static_cast<unsigned char>(cleaned[lead]) & 0xC0) != 0x80) break;
    }
    const std::size_t length = sequenceLength(static_cast<unsigned char>(cleaned[lead]));
    if (length > 1 && lead + length > cleaned.size()) {
      cleaned.resize(lead);
      cleaned += "\xEF\xBF\xBD";
    }
  }
  return cleaned.empty() ? std::string("The inspection failed.") : cleaned;
}

std::vector<IconCacheTransactionInventoryRecord> IconCacheStore::inventoryTransactions() {
  if (::geteuid() != 0) throw IconCacheStoreFailure(25, "The Quillet Helper must run as root.");
  // Each transaction is inspected right after its ownership scan (which reads with the memos off), through the
  // directory and the listing the scan used, in a digest-memo scope of its own; the store directory is opened
  // once for all of them. A disagreement fails the inventory only once every ownership scan has passed, as when
  // the inspections followed the whole ownership inventory.
  TrustedStoreDirectory store(*this);
  std::vector<IconCacheTransactionInventoryRecord> records;
  bool disagreement = false;
  std::vector<IconCacheGlobalOwnershipRecord> active = buildGlobalOwnershipInventory(
      recordContext(), GlobalTransactionLock::notHeld,
      [&](const IconCacheGlobalOwnershipRecord& owner, int directory, const std::vector<std::string>* names,
          const std::vector<OwnershipScanFileStamp>* stamps) {
        if (disagreement) return;
        std::optional<IconCacheTransactionInspection> inspection;
        try {
          DigestMemoScope memoScope;
          inspection = inspectTransactionDirectory(owner.operationIdentifier, directory, store, names, stamps);
        } catch (const std::exception& error) {
          records.push_back({owner.operationIdentifier, IconCacheTransactionInspectionState::none, std::nullopt, 0,
                             describeInspectionFailure(error)});
          return;
        }
        const bool settled = inspection->state == IconCacheTransactionInspectionState::none ||
                             inspection->state == IconCacheTransactionInspectionState::restored;
        if (settled || !sameEntries(inspection->entryUUIDs, owner.entryUUIDs)) {
          disagreement = true;
          return;
        }
        records.push_back({owner.operationIdentifier, inspection->state,
                           std::move(inspection->targetGenerationIdentifier),
                           static_cast<std::int64_t>(owner.entryUUIDs.size()), std::nullopt});
      });
  std::erase_if(active, [](const auto& record) { return record.isArchived; });
  if (active.size() > kMaximumActiveInventoryTransactions)
    throw IconCacheStoreFailure(98, "The active icon-cache transaction inventory exceeds the supported bound.");
  if (disagreement)
    throw IconCacheStoreFailure(98, "The global icon-cache ownership inventory changed during transaction inspection.");
  // Each namespace is visited in ascending name order; only names of the second that sort before names of the first
  // leave the list out of order.
  auto byIdentifier = [](const auto& a, const auto& b) { return a.operationIdentifier < b.operationIdentifier; };
  if (!std::is_sorted(records.begin(), records.end(), byIdentifier))
    std::sort(records.begin(), records.end(), byIdentifier);
  return records;
}

}  // namespace quillet::helper
