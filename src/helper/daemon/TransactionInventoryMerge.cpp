/*
 * Joins icon-cache transaction records and Finder-layer journals on the operation identifier into
 * one list for the wire. Journals are indexed first; the pass over the sorted records takes each
 * matching journal out of the index, so what remains afterwards is the set of journals without a
 * record, handled in a second pass. A pair must agree on a generation, and a leftover journal must
 * be purely pending. There is no partial result: a broken rule leaves through refuse(), which
 * throws, and the items gathered so far are discarded.
 */
#include "helper/daemon/TransactionInventoryMerge.h"

#include <algorithm>
#include <map>
#include <set>

#include "helper/daemon/HelperErrors.h"

namespace quillet::helper::daemon {
namespace {

using contract::QuilletHelperTransactionInventoryItem;
using contract::QuilletIconCacheTransactionState;

// Being noreturn, this lets callers dereference an optional right after "if (!item) refuse(...)".
[[noreturn]] void refuse(const char* message) { throw platform::ErrorException(inventoryFailureError(message)); }

}  // namespace

// The switch has no default, so a compiler that checks enum switches can point out a newly added
// state. The return after it covers a value outside the enumerators, which maps to none.
QuilletIconCacheTransactionState wireState(IconCacheTransactionInspectionState state) {
  switch (state) {
    case IconCacheTransactionInspectionState::none:
      return QuilletIconCacheTransactionState::none;
    case IconCacheTransactionInspectionState::restored:
      return QuilletIconCacheTransactionState::restored;
    case IconCacheTransactionInspectionState::legacy:
      return QuilletIconCacheTransactionState::legacy;
    case IconCacheTransactionInspectionState::obsoleteManifested:
      return QuilletIconCacheTransactionState::obsoleteManifested;
    case IconCacheTransactionInspectionState::manifestedPreSafetyPolicy:
      return QuilletIconCacheTransactionState::manifestedPreSafetyPolicy;
    case IconCacheTransactionInspectionState::manifested:
      return QuilletIconCacheTransactionState::manifested;
  }
  return QuilletIconCacheTransactionState::none;
}

std::vector<QuilletHelperTransactionInventoryItem> mergeTransactionInventory(
    const std::vector<IconCacheTransactionInventoryRecord>& records,
    const std::vector<ApplicationFinderLayerJournalInspection>& journals) {
  // Checked on each input before any indexing, so the work below is bounded. The combined size
  // needs its own check at the end.
  if (records.size() > kInventoryBound || journals.size() > kInventoryBound) {
    refuse("The Helper transaction inventory exceeds the supported bound.");
  }
  // Holds pointers into journals and stays valid because that vector is neither copied nor changed
  // here. An entry still present after the record loop means that no record claimed the journal.
  std::map<std::string, const ApplicationFinderLayerJournalInspection*> index;
  for (const auto& journal : journals) {
    if (!index.emplace(journal.operationIdentifier, &journal).second) {
      refuse("The Helper transaction inventory contains duplicate operation identifiers.");
    }
  }
  std::vector<const IconCacheTransactionInventoryRecord*> sorted;
  std::set<std::string> seen;
  for (const auto& record : records) {
    if (!seen.insert(record.operationIdentifier).second) {
      refuse("The Helper transaction inventory contains duplicate operation identifiers.");
    }
    sorted.push_back(&record);
  }
  std::sort(sorted.begin(), sorted.end(),
            [](const auto* a, const auto* b) { return a->operationIdentifier < b->operationIdentifier; });

  std::vector<QuilletHelperTransactionInventoryItem> items;
  for (const auto* record : sorted) {
    // The journal is erased as soon as it is matched, before the record's state is looked at.
    // Otherwise the leftover loop would see it again and either refuse the inventory or emit a
    // second item with the same identifier.
    const ApplicationFinderLayerJournalInspection* journal = nullptr;
    if (auto it = index.find(record->operationIdentifier); it != index.end()) {
      journal = it->second;
      index.erase(it);
    }
    // Such a record is reported with its reason, state none and a count of 0 instead of failing
    // the inventory. A matching journal has already left the index, and its generations are not
    // compared.
    if (record->uninspectableReason) {
      auto item = QuilletHelperTransactionInventoryItem::make(record->operationIdentifier,
                                                              QuilletIconCacheTransactionState::none, std::nullopt, 0,
                                                              std::nullopt, std::nullopt, record->uninspectableReason);
      if (!item) refuse("An un-inspectable cache transaction has invalid bounded inventory metadata.");
      items.push_back(std::move(*item));
      continue;
    }
    std::optional<QuilletHelperTransactionInventoryItem> item;
    if (journal) {
      // For restored and obsoleteManifested the journal supplies the generation, pending before
      // committed: with committed A and pending B, expected is B. In the other states the record's
      // target is used, so a manifested record with target A passes against that journal, while
      // target C is refused.
      const bool journalFirst = record->state == IconCacheTransactionInspectionState::restored ||
                                record->state == IconCacheTransactionInspectionState::obsoleteManifested;
      const std::optional<std::string> expected =
          journalFirst ? (journal->pendingGenerationIdentifier ? journal->pendingGenerationIdentifier
                                                               : journal->committedGenerationIdentifier)
                       : record->targetGenerationIdentifier;
      // The test for an empty value comes first because two empty optionals compare equal: a
      // missing target would otherwise match a journal that lacks a committed or pending
      // generation.
      if (!expected || (expected != journal->committedGenerationIdentifier &&
                        expected != journal->pendingGenerationIdentifier)) {
        refuse("A Finder icon journal does not match its cache transaction generation.");
      }
      // For obsoleteManifested the two generations may differ: the item keeps the record's own
      // target here and carries the journal's generation in the later expected argument.
      const auto target = record->state == IconCacheTransactionInspectionState::obsoleteManifested
                              ? record->targetGenerationIdentifier
                              : expected;
      item = QuilletHelperTransactionInventoryItem::make(record->operationIdentifier, wireState(record->state), target,
                                                         record->cacheEntryCount, journal->applicationPath, expected,
                                                         std::nullopt);
    } else {
      item = QuilletHelperTransactionInventoryItem::make(record->operationIdentifier, wireState(record->state),
                                                         record->targetGenerationIdentifier, record->cacheEntryCount,
                                                         std::nullopt, std::nullopt, std::nullopt);
    }
    if (!item) refuse("A cache transaction has invalid bounded inventory metadata.");
    items.push_back(std::move(*item));
  }
  // The index is ordered by operation identifier already.
  for (const auto& [identifier, journal] : index) {
    // Without a cache transaction, a journal is acceptable just when it has a pending generation
    // and no committed one. A committed generation here means that the transaction it belongs to
    // is absent.
    if (journal->committedGenerationIdentifier || !journal->pendingGenerationIdentifier) {
      refuse("A Finder icon journal has no matching restorable cache transaction.");
    }
    auto item = QuilletHelperTransactionInventoryItem::make(
        identifier, QuilletIconCacheTransactionState::none, journal->pendingGenerationIdentifier, 0,
        journal->applicationPath, journal->pendingGenerationIdentifier, std::nullopt);
    if (!item) refuse("A Finder icon journal has invalid bounded inventory metadata.");
    items.push_back(std::move(*item));
  }
  // Both inputs can pass their own bound and still exceed it together: 1024 records and 1
  // unmatched journal give 1025 items.
  if (items.size() > kInventoryBound) refuse("The combined Helper transaction inventory exceeds the supported bound.");
  // The items are two sorted runs, records then leftover journals, so they must be interleaved: a,
  // c followed by b becomes a, b, c.
  std::sort(items.begin(), items.end(),
            [](const auto& a, const auto& b) { return a.operationIdentifier() < b.operationIdentifier(); });
  return items;
}

}  // namespace quillet::helper::daemon
