#pragma once
// The records that cross the helper connection: the transaction state, the Finder-layer mutation ticket and
// the inventory item (secure-coded objects), the store-unit slot, the inspect reply, the install-batch item and
// the conflicting icon daemons' reply (dictionaries). Each record's fields are listed once, and its writer and
// reader walk that list. Every decoder is a pure check of the received values and yields nothing on the first
// failing rule.
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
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

// A field a format writes and reads with no converter of its own.
struct Unshaped {};
// An unsigned 64-bit member archived as the signed 64-bit integer of the same bits.
struct SignedOnTheWire {};

template <class Field, class Member, class Shape>
void shapedField(Field& field, const char* key, Member& member, Shape shape) {
  if constexpr (std::is_same_v<Shape, Unshaped>) {
    field(key, member);
  } else {
    field(key, member, shape);
  }
}

// The Finder-layer mutation ticket's eleven fields, in its archive's order. The ticket the daemon hands out and
// takes back (a keyed archive, below) and the receipt it keeps of it (a JSON record of the Finder-layer journal)
// are one record in two byte formats: both list their fields here, each format giving its converter of the
// operation kind and of the two unsigned identity numbers.
template <class Ticket, class Field, class KindShape, class UnsignedShape>
void describeMutationTicketFields(Ticket& ticket, Field& field, KindShape kind, UnsignedShape unsignedNumber) {
  shapedField(field, "operationKind", ticket.operationKind, kind);
  field("nonce", ticket.nonce);
  field("bundleIdentifier", ticket.bundleIdentifier);
  field("targetGenerationIdentifier", ticket.targetGenerationIdentifier);
  field("applicationPath", ticket.applicationPath);
  shapedField(field, "deviceID", ticket.deviceID, unsignedNumber);
  shapedField(field, "inode", ticket.inode, unsignedNumber);
  field("birthTimeSeconds", ticket.birthTimeSeconds);
  field("birthTimeNanoseconds", ticket.birthTimeNanoseconds);
  field("expectedFinderInfo", ticket.expectedFinderInfo);
  field("desiredFinderInfo", ticket.desiredFinderInfo);
}

// Copies one form of the ticket into the other by its field list: each field of `to` from the field of `from` under
// the same key, through `convert(source, target)` where the two members' types differ (the operation kind).
template <class To, class From, class Convert>
void copyMutationTicketFields(To& to, const From& from, Convert&& convert) {
  auto intoTarget = [&](const char* key, auto& target, auto...) {
    auto fromSource = [&](const char* sourceKey, const auto& source, auto...) {
      if (std::string_view(key) != sourceKey) return;
      using T = std::decay_t<decltype(target)>;
      if constexpr (std::is_same_v<T, std::decay_t<decltype(source)>>) {
        target = source;
      } else if constexpr (std::is_invocable_v<Convert&, decltype(source), T&>) {
        convert(source, target);
      }
    };
    describeMutationTicketFields(from, fromSource, Unshaped{}, Unshaped{});
  };
  describeMutationTicketFields(to, intoTarget, Unshaped{}, Unshaped{});
}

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

// A transaction inventory item's fields as its archive holds them (the state as its raw text), which is also how
// the self-test keeps the items it saw: listed once, in the archive's order.
struct QuilletHelperTransactionInventoryItemFields {
  std::string operationIdentifier;
  std::string state;
  std::optional<std::string> targetGenerationIdentifier;
  std::int64_t cacheEntryCount = 0;
  std::optional<std::string> finderLayerApplicationPath;
  std::optional<std::string> finderLayerGenerationIdentifier;
  std::optional<std::string> uninspectableReason;
  bool operator==(const QuilletHelperTransactionInventoryItemFields&) const = default;
};

template <class Self, class Field>
  requires std::same_as<std::remove_const_t<Self>, QuilletHelperTransactionInventoryItemFields>
void describeFields(Self& item, Field&& field) {
  field("operationIdentifier", item.operationIdentifier);
  field("state", item.state);
  field("targetGenerationIdentifier", item.targetGenerationIdentifier);
  field("cacheEntryCount", item.cacheEntryCount);
  field("finderLayerApplicationPath", item.finderLayerApplicationPath);
  field("finderLayerGenerationIdentifier", item.finderLayerGenerationIdentifier);
  field("uninspectableReason", item.uninspectableReason);
}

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
  // The item's fields as its archive holds them.
  QuilletHelperTransactionInventoryItemFields fields() const;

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

// One item of an install batch: the entries (entry UUID text -> data, as the client sends them), the
// application and its generation. Both ends read and write it from one field list.
struct QuilletIconCacheInstallBatchItem {
  platform::xpc::Dictionary entries;
  std::string bundleIdentifier;
  std::string targetGenerationIdentifier;
  std::string applicationPath;

  // The item's dictionary; the entries move into it.
  platform::xpc::Value encode() &&;
  // std::nullopt unless the element is a dictionary with the entries as a dictionary and the three texts; the
  // entries are moved out of the element.
  static std::optional<QuilletIconCacheInstallBatchItem> decode(platform::xpc::Value& element);
  bool operator==(const QuilletIconCacheInstallBatchItem&) const = default;
};

// The reply of the conflicting icon daemons' reconciliation: the labels still active and those disabled.
struct QuilletConflictingIconDaemons {
  std::vector<std::string> active;
  std::vector<std::string> disabled;

  platform::xpc::Value encode() const;
  // Never fails: a missing reply, key or list reads as no labels, and members that are not texts are left out.
  static QuilletConflictingIconDaemons decodeReply(const platform::xpc::Value* reply);
  bool operator==(const QuilletConflictingIconDaemons&) const = default;
};

// The daemon's encoder of the inspect reply dictionary (values in the order given).
platform::xpc::Value encodeInspectionReply(const QuilletIconCacheTransactionInspection& inspection);
// 1 to 64 distinct canonical UUID texts, returned sorted ascending.
std::optional<std::vector<std::string>> decodeInspectionEntryUUIDs(const platform::xpc::Array& array);
std::optional<QuilletIconCacheStoreUnitSlot> decodeStoreUnitSlot(const platform::xpc::Value& dictionary);

}  // namespace quillet::contract
