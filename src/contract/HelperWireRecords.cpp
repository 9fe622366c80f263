#include "contract/HelperWireRecords.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <type_traits>

#include "contract/HelperFingerprint.h"
#include "platform/JsonFields.h"

namespace quillet::contract {

namespace xpc = platform::xpc;
using State = QuilletIconCacheTransactionState;

namespace {

constexpr std::pair<State, std::string_view> kStateTexts[] = {
    {State::none, "none"},
    {State::restored, "restored"},
    {State::legacy, "legacy"},
    {State::manifestedPreSafetyPolicy, "manifestedPreSafetyPolicy"},
    {State::manifested, "manifested"},
    {State::obsoleteManifested, "obsoleteManifested"},
};

// ---- a keyed archive's fields by a record's field list ----
//
// A record lists its fields once, in its archive's order (a keyed archive keeps the order its fields were
// encoded in); the archive's writer and reader walk the list. A text, a data or a signed 64-bit integer member is
// its archived object; an optional text is archived when present, and reads as absent when its key is; a member
// whose archived class differs, or a required key that is missing, fails the read.

// An unsigned 64-bit member archived as the signed 64-bit integer of the same bits.
struct SignedOnTheWire {};

template <class M, class... Shape>
xpc::Value archivedValue(const M& member, Shape...) {
  if constexpr (sizeof...(Shape) > 0) {
    return xpc::Value(static_cast<std::int64_t>(member));
  } else {
    return xpc::Value(member);
  }
}

template <class Record>
void archiveFields(xpc::Object& archive, const Record& record) {
  describeFields(record, [&archive](const char* key, const auto& member, auto... shape) {
    using M = std::decay_t<decltype(member)>;
    if constexpr (platform::json::fields::IsOptional<M>::value) {
      if (member) archive.fields.emplace_back(key, archivedValue(*member, shape...));
    } else {
      archive.fields.emplace_back(key, archivedValue(member, shape...));
    }
  });
}

template <class Record>
bool unarchiveFields(const xpc::Object& archive, Record& record) {
  bool read = true;
  describeFields(record, [&](const char* key, auto& member, auto... shape) {
    using M = std::decay_t<decltype(member)>;
    if (!read) return;
    const xpc::Value* value = archive.field(key);
    if constexpr (platform::json::fields::IsOptional<M>::value) {
      if (!value) {
        member.reset();
        return;
      }
      const auto* text = value->as<typename M::value_type>();
      if (text) member = *text;
      read = text != nullptr;
    } else if constexpr (sizeof...(shape) > 0) {
      const auto* integer = value ? value->as<std::int64_t>() : nullptr;
      if (integer) member = static_cast<M>(*integer);
      read = integer != nullptr;
    } else {
      const auto* object = value ? value->as<M>() : nullptr;
      if (object) member = *object;
      read = object != nullptr;
    }
  });
  return read;
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// An NSNumber that is not a Boolean, as a double.
std::optional<double> nonBooleanNumber(const xpc::Value* v) {
  if (!v) return std::nullopt;
  if (const auto* i = v->as<std::int64_t>()) return static_cast<double>(*i);
  if (const auto* d = v->as<double>()) return *d;
  return std::nullopt;
}

}  // namespace

std::string_view rawText(State state) {
  for (const auto& [s, text] : kStateTexts) {
    if (s == state) return text;
  }
  return "none";
}

std::optional<State> parseTransactionState(std::string_view text) {
  for (const auto& [s, raw] : kStateTexts) {
    if (raw == text) return s;
  }
  return std::nullopt;
}

bool isCanonicalUUIDText(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : !isHexDigit(text[i])) return false;
  }
  return true;
}

// ---- Ticket ----

// The ticket's fields, in its archive's order.
template <platform::json::FieldsOf<QuilletApplicationFinderLayerMutationTicket> Self, class Field>
void describeFields(Self& ticket, Field&& field) {
  field("operationKind", ticket.operationKind);
  field("nonce", ticket.nonce);
  field("bundleIdentifier", ticket.bundleIdentifier);
  field("targetGenerationIdentifier", ticket.targetGenerationIdentifier);
  field("applicationPath", ticket.applicationPath);
  field("deviceID", ticket.deviceID, SignedOnTheWire{});
  field("inode", ticket.inode, SignedOnTheWire{});
  field("birthTimeSeconds", ticket.birthTimeSeconds);
  field("birthTimeNanoseconds", ticket.birthTimeNanoseconds);
  field("expectedFinderInfo", ticket.expectedFinderInfo);
  field("desiredFinderInfo", ticket.desiredFinderInfo);
}

xpc::Object QuilletApplicationFinderLayerMutationTicket::encode() const {
  xpc::Object o;
  o.className = kTicketClassName;
  o.requiresSecureCoding = true;
  archiveFields(o, *this);
  return o;
}

std::optional<QuilletApplicationFinderLayerMutationTicket> QuilletApplicationFinderLayerMutationTicket::decode(
    const xpc::Object& archive) {
  if (archive.className != kTicketClassName || !archive.requiresSecureCoding) return std::nullopt;
  QuilletApplicationFinderLayerMutationTicket t;
  if (!unarchiveFields(archive, t)) return std::nullopt;
  if (t.operationKind != "mask" && t.operationKind != "abort" && t.operationKind != "restore") return std::nullopt;
  if (t.nonce.size() != 32 || !isValidBundleIdentifier(t.bundleIdentifier) ||
      !isLowercaseHexDigest(t.targetGenerationIdentifier) || !isValidApplicationBundlePath(t.applicationPath) ||
      t.expectedFinderInfo.size() != 32 || t.desiredFinderInfo.size() != 32) {
    return std::nullopt;
  }
  return t;
}

// ---- Inventory item ----

std::optional<QuilletHelperTransactionInventoryItem> QuilletHelperTransactionInventoryItem::make(
    std::string operationIdentifier, State state, std::optional<std::string> targetGenerationIdentifier,
    std::int64_t cacheEntryCount, std::optional<std::string> finderLayerApplicationPath,
    std::optional<std::string> finderLayerGenerationIdentifier, std::optional<std::string> uninspectableReason) {
  if (!isValidBundleIdentifier(operationIdentifier)) return std::nullopt;
  if (cacheEntryCount < 0 || cacheEntryCount > 128) return std::nullopt;
  auto accept = [&]() {
    QuilletHelperTransactionInventoryItem item;
    item.operationIdentifier_ = std::move(operationIdentifier);
    item.state_ = state;
    item.targetGenerationIdentifier_ = std::move(targetGenerationIdentifier);
    item.cacheEntryCount_ = cacheEntryCount;
    item.finderLayerApplicationPath_ = std::move(finderLayerApplicationPath);
    item.finderLayerGenerationIdentifier_ = std::move(finderLayerGenerationIdentifier);
    item.uninspectableReason_ = std::move(uninspectableReason);
    return std::optional<QuilletHelperTransactionInventoryItem>(std::move(item));
  };
  if (uninspectableReason) {
    if (!isValidReasonText(*uninspectableReason) || cacheEntryCount != 0 || targetGenerationIdentifier ||
        finderLayerApplicationPath || finderLayerGenerationIdentifier) {
      return std::nullopt;
    }
    return accept();
  }
  const bool finderPair = finderLayerApplicationPath.has_value();
  if (finderPair != finderLayerGenerationIdentifier.has_value()) return std::nullopt;
  if (finderPair && (!isValidApplicationBundlePath(*finderLayerApplicationPath) ||
                     !isLowercaseHexDigest(*finderLayerGenerationIdentifier))) {
    return std::nullopt;
  }
  switch (state) {
    case State::none:
    case State::restored:
      if (cacheEntryCount != 0 || !finderPair || !targetGenerationIdentifier ||
          *targetGenerationIdentifier != *finderLayerGenerationIdentifier) {
        return std::nullopt;
      }
      break;
    case State::legacy:
      if (cacheEntryCount < 1 || targetGenerationIdentifier || finderPair) return std::nullopt;
      break;
    case State::manifestedPreSafetyPolicy:
    case State::manifested:
      if (cacheEntryCount < 1 || !targetGenerationIdentifier || !isLowercaseHexDigest(*targetGenerationIdentifier)) {
        return std::nullopt;
      }
      if (finderPair && *finderLayerGenerationIdentifier != *targetGenerationIdentifier) return std::nullopt;
      break;
    case State::obsoleteManifested:
      if (cacheEntryCount < 1 || !targetGenerationIdentifier || !isLowercaseHexDigest(*targetGenerationIdentifier)) {
        return std::nullopt;
      }
      break;
  }
  return accept();
}

namespace {

// An inventory item as its archive holds it: its fields, in the archive's order.
struct InventoryItemArchive {
  std::string operationIdentifier;
  std::string state;
  std::optional<std::string> targetGenerationIdentifier;
  std::int64_t cacheEntryCount = 0;
  std::optional<std::string> finderLayerApplicationPath;
  std::optional<std::string> finderLayerGenerationIdentifier;
  std::optional<std::string> uninspectableReason;
};

template <platform::json::FieldsOf<InventoryItemArchive> Self, class Field>
void describeFields(Self& item, Field&& field) {
  field("operationIdentifier", item.operationIdentifier);
  field("state", item.state);
  field("targetGenerationIdentifier", item.targetGenerationIdentifier);
  field("cacheEntryCount", item.cacheEntryCount);
  field("finderLayerApplicationPath", item.finderLayerApplicationPath);
  field("finderLayerGenerationIdentifier", item.finderLayerGenerationIdentifier);
  field("uninspectableReason", item.uninspectableReason);
}

}  // namespace

xpc::Object QuilletHelperTransactionInventoryItem::encode() const {
  xpc::Object o;
  o.className = kInventoryItemClassName;
  o.requiresSecureCoding = true;
  archiveFields(o, InventoryItemArchive{operationIdentifier_, std::string(rawText(state_)), targetGenerationIdentifier_,
                                        cacheEntryCount_, finderLayerApplicationPath_, finderLayerGenerationIdentifier_,
                                        uninspectableReason_});
  return o;
}

std::optional<QuilletHelperTransactionInventoryItem> QuilletHelperTransactionInventoryItem::decode(
    const xpc::Object& archive) {
  if (archive.className != kInventoryItemClassName || !archive.requiresSecureCoding) return std::nullopt;
  InventoryItemArchive item;
  if (!unarchiveFields(archive, item)) return std::nullopt;
  auto state = parseTransactionState(item.state);
  if (!state) return std::nullopt;
  return make(std::move(item.operationIdentifier), *state, std::move(item.targetGenerationIdentifier),
              item.cacheEntryCount, std::move(item.finderLayerApplicationPath),
              std::move(item.finderLayerGenerationIdentifier), std::move(item.uninspectableReason));
}

// ---- Inspect reply ----

xpc::Value encodeInspectionReply(const QuilletIconCacheTransactionInspection& inspection) {
  xpc::Array uuids;
  for (const auto& uuid : inspection.entryUUIDs) uuids.emplace_back(uuid);
  xpc::Array slots;
  for (const auto& slot : inspection.storeUnitSlots) {
    slots.emplace_back(xpc::Dictionary{
        {xpc::Value("uuid"), xpc::Value(slot.uuid)},
        {xpc::Value("logicalWidth"), xpc::Value(slot.logicalWidth)},
        {xpc::Value("logicalHeight"), xpc::Value(slot.logicalHeight)},
        {xpc::Value("scale"), xpc::Value(slot.scale)},
    });
  }
  xpc::Dictionary reply{
      {xpc::Value("state"), xpc::Value(std::string(rawText(inspection.state)))},
      {xpc::Value("entryUUIDs"), xpc::Value(std::move(uuids))},
      {xpc::Value("storeUnitSlots"), xpc::Value(std::move(slots))},
  };
  if (inspection.targetGenerationIdentifier) {
    reply.emplace_back(xpc::Value("targetGenerationIdentifier"), xpc::Value(*inspection.targetGenerationIdentifier));
  }
  return xpc::Value(std::move(reply));
}

std::optional<std::vector<std::string>> decodeInspectionEntryUUIDs(const xpc::Array& array) {
  if (array.empty() || array.size() > 64) return std::nullopt;
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& element : array) {
    const auto* text = element.as<std::string>();
    if (!text || !isCanonicalUUIDText(*text) || !seen.insert(*text).second) return std::nullopt;
    out.push_back(*text);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<QuilletIconCacheStoreUnitSlot> decodeStoreUnitSlot(const xpc::Value& dictionary) {
  if (!dictionary.as<xpc::Dictionary>()) return std::nullopt;
  const auto* uuid = dictionary.get("uuid");
  if (!uuid || !uuid->as<std::string>() || !decodeInspectionEntryUUIDs(xpc::Array{*uuid})) return std::nullopt;
  auto width = nonBooleanNumber(dictionary.get("logicalWidth"));
  auto height = nonBooleanNumber(dictionary.get("logicalHeight"));
  const auto* scaleValue = dictionary.get("scale");
  auto scaleDouble = nonBooleanNumber(scaleValue);
  if (!width || !height || !scaleDouble) return std::nullopt;
  for (double d : {*width, *height}) {
    if (!std::isfinite(d) || d <= 0 || d > 1024.0) return std::nullopt;
  }
  // The scale's integer value is its truncation, as an NSNumber's integerValue.
  if (!std::isfinite(*scaleDouble) || std::fabs(*scaleDouble) > 1e18) return std::nullopt;
  const auto scale = scaleValue->as<std::int64_t>() ? *scaleValue->as<std::int64_t>()
                                                    : static_cast<std::int64_t>(*scaleDouble);
  if (static_cast<double>(scale) != *scaleDouble || scale < 1 || scale > 3) return std::nullopt;
  for (double d : {*width, *height}) {
    const double pixels = d * static_cast<double>(scale);
    if (std::round(pixels) != pixels || pixels > 3072.0) return std::nullopt;
  }
  return QuilletIconCacheStoreUnitSlot{*uuid->as<std::string>(), *width, *height, scale};
}

std::optional<QuilletIconCacheTransactionInspection> QuilletIconCacheTransactionInspection::decodeReply(
    const xpc::Value& reply) {
  if (!reply.as<xpc::Dictionary>()) return std::nullopt;
  const auto* stateValue = reply.get("state");
  if (!stateValue || !stateValue->as<std::string>()) return std::nullopt;
  auto state = parseTransactionState(*stateValue->as<std::string>());
  if (!state) return std::nullopt;
  QuilletIconCacheTransactionInspection out;
  out.state = *state;

  const auto* entries = reply.get("entryUUIDs");
  if (!entries || !entries->as<xpc::Array>()) return std::nullopt;
  if (*state == State::none || *state == State::restored) {
    if (!entries->as<xpc::Array>()->empty()) return std::nullopt;
  } else {
    auto uuids = decodeInspectionEntryUUIDs(*entries->as<xpc::Array>());
    if (!uuids) return std::nullopt;
    out.entryUUIDs = std::move(*uuids);
  }

  const auto* generation = reply.get("targetGenerationIdentifier");
  const bool needsGeneration = *state == State::manifestedPreSafetyPolicy || *state == State::manifested ||
                               *state == State::obsoleteManifested;
  if (needsGeneration) {
    if (!generation || !generation->as<std::string>() || !isLowercaseHexDigest(*generation->as<std::string>())) {
      return std::nullopt;
    }
    out.targetGenerationIdentifier = *generation->as<std::string>();
  } else if (generation && generation->as<std::string>()) {
    return std::nullopt;
  }

  const auto* slots = reply.get("storeUnitSlots");
  if (!slots || !slots->as<xpc::Array>()) return std::nullopt;
  for (const auto& element : *slots->as<xpc::Array>()) {
    if (auto slot = decodeStoreUnitSlot(element)) out.storeUnitSlots.push_back(std::move(*slot));
  }
  if (out.storeUnitSlots.size() != slots->as<xpc::Array>()->size()) return std::nullopt;
  std::sort(out.storeUnitSlots.begin(), out.storeUnitSlots.end(),
            [](const auto& a, const auto& b) { return a.uuid < b.uuid; });
  for (std::size_t i = 1; i < out.storeUnitSlots.size(); ++i) {
    if (out.storeUnitSlots[i].uuid == out.storeUnitSlots[i - 1].uuid) return std::nullopt;
  }
  if (*state == State::obsoleteManifested) {
    if (!out.storeUnitSlots.empty()) return std::nullopt;
  } else {
    if (out.storeUnitSlots.size() != out.entryUUIDs.size()) return std::nullopt;
    for (std::size_t i = 0; i < out.entryUUIDs.size(); ++i) {
      if (out.storeUnitSlots[i].uuid != out.entryUUIDs[i]) return std::nullopt;
    }
  }
  return out;
}

}  // namespace quillet::contract
