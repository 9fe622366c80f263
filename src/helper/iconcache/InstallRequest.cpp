/*
 * Turns a map of UUID keys and entry bytes into checked, hashed units sorted by UUID, from which
 * the UUID list and digest map for journal comparisons are drawn. One template serves strict
 * requests, copied or moved, and lenient stored proofs. One bad entry fails the whole batch. The
 * two missing-entry failures share code 19 and are told apart by the kind in their user
 * information.
 */
#include <algorithm>
#include <type_traits>

#include "helper/iconcache/IconCacheStore.h"
#include "helper/records/IdentifierValidation.h"
#include "platform/Crypto.h"

namespace quillet::helper {
namespace {

IconCacheStoreFailure missingEntriesFailure(std::vector<std::string> missingUUIDs, std::string message,
                                            const char* kind) {
  // Sorting makes the reported list independent of the order in which absences were found; the
  // parameter is a copy, so the caller's list keeps its order.
  std::sort(missingUUIDs.begin(), missingUUIDs.end());
  nlohmann::json info = {{kIconCacheFailureKindKey, kind}, {kMissingIconCacheEntryUUIDsKey, missingUUIDs}};
  return IconCacheStoreFailure(19, std::move(message), std::move(info));
}

// 1 to 64 canonical UUID keys, every unit parsed (strictly for a request, leniently for bytes read from the live
// store), at most 128 MiB together; sorted by UUID. Given the entries to keep (an rvalue), each unit's bytes move
// into its validated form once it has passed its checks, so the request is never held twice.
template <class Entries>
std::vector<ValidatedStoreUnit> validateEntryUnits(Entries&& entries, bool lenient, const char* tooLargeMessage) {
  if (entries.empty() || entries.size() > kMaximumRequestedEntryCount)
    throw IconCacheStoreFailure(10, "The icon cache request must contain between 1 and " +
                                        std::to_string(kMaximumRequestedEntryCount) + " entries.");
  std::vector<ValidatedStoreUnit> result;
  result.reserve(entries.size());
  std::uint64_t total = 0;
  for (auto& [uuid, data] : entries) {
    validateEntryUUIDString(uuid);
    StoreUnitValidator::parse(data, uuid, lenient);
    total += data.size();
    // The sum is tested after adding, so 64 units of 2 MiB reach exactly 128 MiB and stay within
    // the limit, while one byte more fails with code 12 before that unit is hashed.
    if (total > static_cast<std::uint64_t>(kRequestByteLimit)) throw IconCacheStoreFailure(12, tooLargeMessage);
    // Must precede the branch below, which may move the bytes away.
    std::string digest = platform::sha256Hex(data);
    // Entries deduces to a reference type for an lvalue map, which is then copied from. For an
    // rvalue the bytes move, so a throw at a later entry leaves the caller's map partly emptied.
    if constexpr (std::is_lvalue_reference_v<Entries>) {
      result.push_back({uuid, data, std::move(digest)});
    } else {
      result.push_back({uuid, std::move(data), std::move(digest)});
    }
  }
  // The commit compares the journal's UUID list with the units in sequence, so the same set in
  // another order would not match.
  std::sort(result.begin(), result.end(), [](const auto& a, const auto& b) { return a.uuid < b.uuid; });
  return result;
}

}  // namespace

std::vector<ValidatedStoreUnit> validateInstallRequestEntries(const std::map<std::string, platform::Bytes>& entries) {
  return validateEntryUnits(entries, false, "The icon cache request is larger than the allowed limit.");
}

// The parameter has a name and is thus an lvalue; without std::move the template would take the
// copying branch.
std::vector<ValidatedStoreUnit> validateInstallRequestEntries(std::map<std::string, platform::Bytes>&& entries) {
  return validateEntryUnits(std::move(entries), false, "The icon cache request is larger than the allowed limit.");
}

std::vector<ValidatedStoreUnit> validateStoredEntryProofs(const std::map<std::string, platform::Bytes>& entries) {
  return validateEntryUnits(entries, true, "The stored icon cache proof is larger than the allowed limit.");
}

std::vector<std::string> unitUUIDs(const std::vector<ValidatedStoreUnit>& units) {
  std::vector<std::string> uuids;
  uuids.reserve(units.size());
  for (const ValidatedStoreUnit& unit : units) uuids.push_back(unit.uuid);
  return uuids;
}

records::DigestMap unitDigests(const std::vector<ValidatedStoreUnit>& units) {
  records::DigestMap digests;
  for (const ValidatedStoreUnit& unit : units) digests[unit.uuid] = unit.sha256;
  return digests;
}

IconCacheStoreFailure requestedEntriesMissingFailure(std::vector<std::string> missingUUIDs, std::string message) {
  return missingEntriesFailure(std::move(missingUUIDs), std::move(message), "requestedEntriesMissing");
}

IconCacheStoreFailure interruptedInstallEntriesMissingFailure(std::vector<std::string> missingUUIDs) {
  // The count has to be read before the list is moved in the return statement.
  std::string message = "IconServices removed " + std::to_string(missingUUIDs.size()) +
                        " cache entries during an interrupted install. Quillet safely restored every surviving "
                        "entry; the request may be retried after the app icon is materialized again.";
  return missingEntriesFailure(std::move(missingUUIDs), std::move(message),
                               "interruptedInstallRecoveredEntriesMissing");
}

}  // namespace quillet::helper
