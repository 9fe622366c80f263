#pragma once
// The records that cross the helper connection: the transaction state, the Finder-layer mutation ticket and
// the inventory item (secure-coded objects), the store-unit slot and the inspect reply dictionary. Every
// decoder is a pure check of the received values and yields nothing on the first failing rule.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Bytes.h"
#include "platform/XpcValue.h"

namespace quillet::contract {

enum class QuilletIconCacheTransactionState {
  none,
  restored,
  legacy,
  manifestedPreSafetyPolicy,
  manifested,
  obsoleteManifested,
};

std::string_view rawText(QuilletIconCacheTransactionState state);
// Exact, case-sensitive match of the six raw texts.
std::optional<QuilletIconCacheTransactionState> parseTransactionState(std::string_view text);

// 36 characters, upper case, 8-4-4-4-12 hexadecimal digits.
bool isCanonicalUUIDText(std::string_view text);

inline constexpr const char* kTicketClassName = "QuilletApplicationFinderLayerMutationTicket";
inline constexpr const char* kInventoryItemClassName = "QuilletHelperTransactionInventoryItem";

struct QuilletApplicationFinderLayerMutationTicket {
  std::string operationKind;  // "mask", "abort" or "restore"
  platform::Bytes nonce;      // 32 bytes
  std::string bundleIdentifier;
  std::string targetGenerationIdentifier;
  std::string applicationPath;
  std::uint64_t deviceID = 0;
  std::uint64_t inode = 0;
  std::int64_t birthTimeSeconds = 0;
  std::int64_t birthTimeNanoseconds = 0;
  platform::Bytes expectedFinderInfo;  // 32 bytes
  platform::Bytes desiredFinderInfo;   // 32 bytes

  // The archive, always made by a coder that requires secure coding.
  platform::xpc::Object encode() const;
  // initWithCoder:; std::nullopt when any rule fails.
  static std::optional<QuilletApplicationFinderLayerMutationTicket> decode(const platform::xpc::Object& archive);

  bool operator==(const QuilletApplicationFinderLayerMutationTicket&) const = default;
};

class QuilletHelperTransactionInventoryItem {
 public:
  // The validating initialiser: std::nullopt when a rule fails.
  static std::optional<QuilletHelperTransactionInventoryItem> make(
      std::string operationIdentifier, QuilletIconCacheTransactionState state,
      std::optional<std::string> targetGenerationIdentifier, std::int64_t cacheEntryCount,
      std::optional<std::string> finderLayerApplicationPath, std::optional<std::string> finderLayerGenerationIdentifier,
      std::optional<std::string> uninspectableReason);

  platform::xpc::Object encode() const;
  static std::optional<QuilletHelperTransactionInventoryItem> decode(const platform::xpc::Object& archive);

  const std::string& operationIdentifier() const { return operationIdentifier_; }
  QuilletIconCacheTransactionState state() const { return state_; }
  const std::optional<std::string>& targetGenerationIdentifier() const { return targetGenerationIdentifier_; }
  std::int64_t cacheEntryCount() const { return cacheEntryCount_; }
  const std::optional<std::string>& finderLayerApplicationPath() const { return finderLayerApplicationPath_; }
  const std::optional<std::string>& finderLayerGenerationIdentifier() const { return finderLayerGenerationIdentifier_; }
  const std::optional<std::string>& uninspectableReason() const { return uninspectableReason_; }

  bool operator==(const QuilletHelperTransactionInventoryItem&) const = default;

 private:
  QuilletHelperTransactionInventoryItem() = default;
  std::string operationIdentifier_;
  QuilletIconCacheTransactionState state_ = QuilletIconCacheTransactionState::none;
  std::optional<std::string> targetGenerationIdentifier_;
  std::int64_t cacheEntryCount_ = 0;
  std::optional<std::string> finderLayerApplicationPath_;
  std::optional<std::string> finderLayerGenerationIdentifier_;
  std::optional<std::string> uninspectableReason_;
};

struct QuilletIconCacheStoreUnitSlot {
  std::string uuid;
  double logicalWidth = 0;
  double logicalHeight = 0;
  std::int64_t scale = 0;
  bool operator==(const QuilletIconCacheStoreUnitSlot&) const = default;
};

struct QuilletIconCacheTransactionInspection {
  QuilletIconCacheTransactionState state = QuilletIconCacheTransactionState::none;
  std::vector<std::string> entryUUIDs;
  std::optional<std::string> targetGenerationIdentifier;
  std::vector<QuilletIconCacheStoreUnitSlot> storeUnitSlots;

  // The application's decoder of the inspect reply dictionary.
  static std::optional<QuilletIconCacheTransactionInspection> decodeReply(const platform::xpc::Value& reply);
  bool operator==(const QuilletIconCacheTransactionInspection&) const = default;
};

// The daemon's encoder of the inspect reply dictionary (values in the order given).
platform::xpc::Value encodeInspectionReply(const QuilletIconCacheTransactionInspection& inspection);
// 1 to 64 distinct canonical UUID texts, returned sorted ascending.
std::optional<std::vector<std::string>> decodeInspectionEntryUUIDs(const platform::xpc::Array& array);
std::optional<QuilletIconCacheStoreUnitSlot> decodeStoreUnitSlot(const platform::xpc::Value& dictionary);

}  // namespace quillet::contract
