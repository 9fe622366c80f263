/*
 * Converts the interface's records to archives and dictionaries and back, and checks what comes
 * in. Each record has one describeFields list; writeFields and readFields walk it, so both
 * directions agree on keys, order and classes. Reading has two stages: readFields settles only the
 * presence and class of the members, and the record's own decoder then applies the rules on values
 * and on how fields fit together. A broken rule refuses the whole record, except in the
 * conflicting-daemons reply, which falls back to empty lists. Encoders apply none of the value
 * rules, so these take effect on the receiving side.
 */
#include "contract/HelperWireRecords.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <type_traits>
#include <utility>
#include <variant>

#include "contract/HelperFingerprint.h"
#include "platform/JsonFields.h"
#include "platform/StoreUnitSlotFields.h"

namespace quillet::contract {

namespace xpc = platform::xpc;
using State = QuilletIconCacheTransactionState;

namespace {

// rawText and parseTransactionState both use this table, so the two directions cannot drift apart.
// The texts cross the wire: after a change to one, a peer that still has the old table refuses the
// record. A state added to the enumeration but not here would be written as "none".
constexpr std::pair<State, std::string_view> kStateTexts[] = {
    {State::none, "none"},
    {State::restored, "restored"},
    {State::legacy, "legacy"},
    {State::manifestedPreSafetyPolicy, "manifestedPreSafetyPolicy"},
    {State::manifested, "manifested"},
    {State::obsoleteManifested, "obsoleteManifested"},
};

// ---- a keyed archive's or a dictionary's fields by a record's field list ----
//
// A record lists its fields once, in its archive's order (a keyed archive and a dictionary keep the order their
// fields were encoded in); the writer and reader walk the list. A member is its archived object (a text, a data, a
// signed 64-bit integer, an array, a dictionary); an optional member is archived when present, and reads as absent
// when its key is; a member whose archived class differs, or a required key that is missing, fails the read. A
// dictionary's member is found under the first text key that matches; a reader given a dictionary it may change
// moves the members out of it.

// An optional text that reads as absent when its key holds an object of another class.
struct AbsentUnlessText {};
// A list of texts read as leniently as a label list is: a missing key or another class reads as no texts, and
// members of another class are left out; it never fails the read.
struct LenientTexts {};

// A number as a dictionary carries it: an integer or a real (never a Boolean).
struct NumberOfEitherClass {
  // Keeps the class in which the number arrived, so that decodeStoreUnitSlot can take an integer
  // scale as it is and convert only a real one.
  std::variant<std::int64_t, double> value;
  double real() const { return std::visit([](auto v) { return static_cast<double>(v); }, value); }
};

void put(xpc::Object& archive, const char* key, xpc::Value value) {
  archive.fields.emplace_back(key, std::move(value));
}
void put(xpc::Dictionary& dictionary, const char* key, xpc::Value value) {
  dictionary.emplace_back(xpc::Value(key), std::move(value));
}

const xpc::Value* find(const xpc::Object& archive, const char* key) { return archive.field(key); }
// Accepts a const or a mutable dictionary and returns a pointer of the same constness. readMember
// relies on this to decide between copying a member and moving it out.
template <class Dictionary>
  requires std::is_same_v<std::remove_const_t<Dictionary>, xpc::Dictionary>
auto* find(Dictionary& dictionary, const char* key) {
  for (auto& [k, v] : dictionary) {
    if (const auto* text = k.template as<std::string>(); text && *text == key) return &v;
  }
  // Spells out the pointer type because both returns must deduce the same one. The call to front()
  // is inside decltype and is not evaluated, so an empty dictionary is fine here.
  return static_cast<decltype(&dictionary.front().second)>(nullptr);
}

template <class M>
xpc::Value archivedValue(M&& member) {
  using T = std::decay_t<M>;
  if constexpr (std::is_same_v<T, NumberOfEitherClass>) {
    return std::visit([](auto v) { return xpc::Value(v); }, member.value);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    xpc::Array array;
    for (auto&& text : member) array.emplace_back(std::forward<decltype(text)>(text));
    return xpc::Value(std::move(array));
  } else {
    return xpc::Value(std::forward<M>(member));
  }
}

// The cast keeps the bit pattern, and readFields casts back. A 64-bit unsigned member holding
// 18446744073709551615 is archived as -1 and reads back as the same unsigned value.
template <class M>
xpc::Value archivedValue(M&& member, SignedOnTheWire) {
  return xpc::Value(static_cast<std::int64_t>(member));
}
// Takes the shapes that matter only to the reader, such as AbsentUnlessText and LenientTexts, and
// writes the member as if it had none. For SignedOnTheWire the overload above is the more
// specialised one and is chosen instead.
template <class M, class Shape>
xpc::Value archivedValue(M&& member, Shape) {
  return archivedValue(std::forward<M>(member));
}

// Writes the record's fields into the archive or dictionary; a record given as an rvalue gives its members up.
template <class Into, class Record>
void writeFields(Into& into, Record&& record) {
  // True only for a record passed as a mutable rvalue. An encode that passes *this copies its
  // members, while std::move(*this) or a temporary lets them be moved.
  constexpr bool moving = !std::is_lvalue_reference_v<Record> && !std::is_const_v<std::remove_reference_t<Record>>;
  describeFields(record, [&into](const char* key, auto& member, auto... shape) {
    using M = std::remove_const_t<std::remove_reference_t<decltype(member)>>;
    // The record has a name in this function and is therefore walked as an lvalue, even when it
    // came in as an rvalue. This step restores the move for each member, or makes it const so that
    // a copy is certain.
    auto given = [](auto& m) -> decltype(auto) {
      if constexpr (moving) {
        return std::move(m);
      } else {
        return std::as_const(m);
      }
    };
    // An empty optional writes no key at all, which the reader in turn takes as absent. No null
    // value stands in for it.
    if constexpr (platform::json::fields::IsOptional<M>::value) {
      if (member) put(into, key, archivedValue(given(*member), shape...));
    } else {
      put(into, key, archivedValue(given(member), shape...));
    }
  });
}

// The member of the class M that the value holds, or nullptr.
template <class M, class V>
auto* held(V* value) {
  // A null pointer is accepted, so a key that was not found and a value of another class give the
  // same null result and callers need only one test.
  return value ? std::get_if<M>(&value->storage) : nullptr;
}

template <class M, class V>
bool readMember(V* value, M& member) {
  // The order of the tests does not matter, since a value holds one class at a time. A Boolean
  // matches neither and fails the read.
  if constexpr (std::is_same_v<M, NumberOfEitherClass>) {
    if (const auto* integer = held<std::int64_t>(value)) {
      member.value = *integer;
    } else if (const auto* real = held<double>(value)) {
      member.value = *real;
    } else {
      return false;
    }
    return true;
  } else {
    auto* object = held<M>(value);
    if (!object) return false;
    // Constness of the source decides here: members of a const archive are copied, those of a
    // mutable dictionary are moved and leave an emptied value behind.
    if constexpr (std::is_const_v<V>) {
      member = *object;
    } else {
      member = std::move(*object);
    }
    return true;
  }
}

// Reads the record's fields from the archive or dictionary; true when every field reads.
template <class From, class Record>
bool readFields(From& from, Record& record) {
  bool read = true;
  describeFields(record, [&](const char* key, auto& member, auto... shape) {
    using M = std::decay_t<decltype(member)>;
    // The walk itself cannot be stopped, so after the first failure the remaining fields are
    // passed over. Members read before it stay filled in, so a caller must discard the record when
    // the result is false.
    if (!read) return;
    auto* value = find(from, key);
    // For a field without a shape the pack is empty and the fold yields false, so such fields
    // reach the ordinary branches below.
    if constexpr ((std::is_same_v<decltype(shape), LenientTexts> || ...)) {
      member.clear();
      if (const auto* array = held<xpc::Array>(value)) {
        for (const auto& element : *array) {
          if (const auto* text = element.template as<std::string>()) member.push_back(*text);
        }
      }
    } else if constexpr (platform::json::fields::IsOptional<M>::value) {
      // Resetting first means that a leftover value cannot survive an absent key. A key that is
      // present with another class fails the read unless the field is marked AbsentUnlessText, in
      // which case the member simply stays empty.
      member.reset();
      if (!value) return;
      typename M::value_type present;
      if (readMember(value, present)) {
        member = std::move(present);
      } else {
        read = (std::is_same_v<decltype(shape), AbsentUnlessText> || ...);
      }
    } else if constexpr ((std::is_same_v<decltype(shape), SignedOnTheWire> || ...)) {
      const auto* integer = held<std::int64_t>(value);
      if (integer) member = static_cast<M>(*integer);
      read = integer != nullptr;
    } else {
      read = readMember(value, member);
    }
  });
  return read;
}

// Upper case only, unlike the digest checks, which want lower case.
bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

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

// Requires the 8-4-4-4-12 layout with hyphens at indexes 8, 13, 18 and 23. Because lower-case
// letters are refused, one UUID has a single accepted spelling, and the duplicate checks and
// comparisons below can work on plain text.
bool isCanonicalUUIDText(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : !isHexDigit(text[i])) return false;
  }
  return true;
}

// ---- Ticket ----

// The ticket's fields: its operation kind is its raw text, and the identity's unsigned numbers cross as signed ones.
template <platform::json::FieldsOf<QuilletApplicationFinderLayerMutationTicket> Self, class Field>
void describeFields(Self& ticket, Field&& field) {
  describeMutationTicketFields(ticket, field, Unshaped{}, SignedOnTheWire{});
}

xpc::Object QuilletApplicationFinderLayerMutationTicket::encode() const {
  xpc::Object o;
  o.className = kTicketClassName;
  // Both the class name and this flag are needed: decode refuses an archive that lacks either
  // before it looks at a single field.
  o.requiresSecureCoding = true;
  writeFields(o, *this);
  return o;
}

std::optional<QuilletApplicationFinderLayerMutationTicket> QuilletApplicationFinderLayerMutationTicket::decode(
    const xpc::Object& archive) {
  if (archive.className != kTicketClassName || !archive.requiresSecureCoding) return std::nullopt;
  QuilletApplicationFinderLayerMutationTicket t;
  if (!readFields(archive, t)) return std::nullopt;
  // The kind crosses as free text, so readFields accepts any string; the three permitted words are
  // enforced here.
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
  // Moves the parameters into the item through references, so it may run only once and only after
  // the last check that reads them. Both callers return its result at once.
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
  // An item with a reason carries nothing else: a zero count, no generation and no Finder layer.
  // It has to return before the switch, whose rules would refuse it; "manifested", for instance,
  // demands at least one entry. The state is stored without being tested against the reason.
  if (uninspectableReason) {
    if (!isValidReasonText(*uninspectableReason) || cacheEntryCount != 0 || targetGenerationIdentifier ||
        finderLayerApplicationPath || finderLayerGenerationIdentifier) {
      return std::nullopt;
    }
    return accept();
  }
  const bool finderPair = finderLayerApplicationPath.has_value();
  // The path and the generation of the Finder layer come together or not at all, so the later
  // cases can test finderPair alone before reading either.
  if (finderPair != finderLayerGenerationIdentifier.has_value()) return std::nullopt;
  if (finderPair && (!isValidApplicationBundlePath(*finderLayerApplicationPath) ||
                     !isLowercaseHexDigest(*finderLayerGenerationIdentifier))) {
    return std::nullopt;
  }
  switch (state) {
    case State::none:
    case State::restored:
      // With no cache entries left, the Finder layer is the only content, so it is required here.
      // The target generation needs no digest check of its own because it must equal the layer's,
      // which was checked above.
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
      // The Finder layer is optional in these states, but one that is present must belong to the
      // same generation as the entries.
      if (finderPair && *finderLayerGenerationIdentifier != *targetGenerationIdentifier) return std::nullopt;
      break;
    case State::obsoleteManifested:
      // Here the layer's generation is not compared with the target, so the two may differ and the
      // item is still accepted.
      if (cacheEntryCount < 1 || !targetGenerationIdentifier || !isLowercaseHexDigest(*targetGenerationIdentifier)) {
        return std::nullopt;
      }
      break;
  }
  return accept();
}

QuilletHelperTransactionInventoryItemFields QuilletHelperTransactionInventoryItem::fields() const {
  return {operationIdentifier_, std::string(rawText(state_)), targetGenerationIdentifier_, cacheEntryCount_,
          finderLayerApplicationPath_, finderLayerGenerationIdentifier_, uninspectableReason_};
}

xpc::Object QuilletHelperTransactionInventoryItem::encode() const {
  xpc::Object o;
  o.className = kInventoryItemClassName;
  o.requiresSecureCoding = true;
  // fields() returns a fresh copy with the state already turned into text. As a temporary it can
  // be moved into the archive, and the item itself stays unchanged.
  writeFields(o, fields());
  return o;
}

std::optional<QuilletHelperTransactionInventoryItem> QuilletHelperTransactionInventoryItem::decode(
    const xpc::Object& archive) {
  if (archive.className != kInventoryItemClassName || !archive.requiresSecureCoding) return std::nullopt;
  QuilletHelperTransactionInventoryItemFields item;
  if (!readFields(archive, item)) return std::nullopt;
  auto state = parseTransactionState(item.state);
  if (!state) return std::nullopt;
  // Ends in make, so a received item meets the same rules as one built locally. An unknown state
  // text has been refused by then, because make takes the enumeration.
  return make(std::move(item.operationIdentifier), *state, std::move(item.targetGenerationIdentifier),
              item.cacheEntryCount, std::move(item.finderLayerApplicationPath),
              std::move(item.finderLayerGenerationIdentifier), std::move(item.uninspectableReason));
}

// ---- Inspect reply and store-unit slot ----

namespace {

// A store-unit slot as its dictionary holds it: its fields, in the dictionary's order. The sizes and the scale
// are numbers of either class; the reader's rules for them follow the read.
struct StoreUnitSlotFields {
  std::string uuid;
  NumberOfEitherClass logicalWidth;
  NumberOfEitherClass logicalHeight;
  NumberOfEitherClass scale;
};

template <platform::json::FieldsOf<StoreUnitSlotFields> Self, class Field>
void describeFields(Self& slot, Field&& field) {
  platform::describeStoreUnitSlotFields(slot, field);
}

// The inspect reply as its dictionary holds it. A target generation of another class than text reads as absent
// (the state's rule below then decides).
struct InspectionReplyFields {
  std::string state;
  xpc::Array entryUUIDs;
  xpc::Array storeUnitSlots;
  std::optional<std::string> targetGenerationIdentifier;
};

template <platform::json::FieldsOf<InspectionReplyFields> Self, class Field>
void describeFields(Self& reply, Field&& field) {
  field("state", reply.state);
  field("entryUUIDs", reply.entryUUIDs);
  field("storeUnitSlots", reply.storeUnitSlots);
  field("targetGenerationIdentifier", reply.targetGenerationIdentifier, AbsentUnlessText{});
}

}  // namespace

xpc::Value encodeInspectionReply(const QuilletIconCacheTransactionInspection& inspection) {
  InspectionReplyFields fields;
  fields.state = std::string(rawText(inspection.state));
  for (const auto& uuid : inspection.entryUUIDs) fields.entryUUIDs.emplace_back(uuid);
  for (const auto& slot : inspection.storeUnitSlots) {
    xpc::Dictionary dictionary;
    // The braces put each number into the variant in its own class, so the sizes are sent as reals
    // and the scale as an integer.
    writeFields(dictionary, StoreUnitSlotFields{slot.uuid, {slot.logicalWidth}, {slot.logicalHeight}, {slot.scale}});
    fields.storeUnitSlots.emplace_back(std::move(dictionary));
  }
  fields.targetGenerationIdentifier = inspection.targetGenerationIdentifier;
  xpc::Dictionary reply;
  writeFields(reply, std::move(fields));
  return xpc::Value(std::move(reply));
}

// Accepts 1 to 64 distinct canonical UUIDs; one bad or repeated element refuses the list. The
// result is sorted, so the order in which the sender listed them is lost and decodeReply can match
// them by index.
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
  const auto* fields = dictionary.as<xpc::Dictionary>();
  StoreUnitSlotFields slot;
  if (!fields || !readFields(*fields, slot) || !isCanonicalUUIDText(slot.uuid)) return std::nullopt;
  const double width = slot.logicalWidth.real(), height = slot.logicalHeight.real(), scaleReal = slot.scale.real();
  for (double d : {width, height}) {
    // The finite test is needed besides the range, because a NaN compares false with both limits
    // and would otherwise pass.
    if (!std::isfinite(d) || d <= 0 || d > 1024.0) return std::nullopt;
  }
  // The scale's integer value is its truncation, as an NSNumber's integerValue.
  if (!std::isfinite(scaleReal) || std::fabs(scaleReal) > 1e18) return std::nullopt;
  // The 1e18 bound above keeps a real within the range of a signed 64-bit integer, outside which
  // the cast would be undefined. A scale that arrived as an integer skips the cast.
  const auto* integer = std::get_if<std::int64_t>(&slot.scale.value);
  const auto scale = integer ? *integer : static_cast<std::int64_t>(scaleReal);
  // Comparing the truncated value with the original refuses fractions: 2.5 becomes 2 and fails,
  // while 2.0 becomes 2 and passes.
  if (static_cast<double>(scale) != scaleReal || scale < 1 || scale > 3) return std::nullopt;
  for (double d : {width, height}) {
    // The size in pixels must be whole: a width of 16.5 passes at scale 2 as 33 pixels but fails
    // at scale 1. With sizes up to 1024 and a scale up to 3 the product cannot exceed 3072, so
    // that limit only begins to matter if one of the others is raised.
    const double pixels = d * static_cast<double>(scale);
    if (std::round(pixels) != pixels || pixels > 3072.0) return std::nullopt;
  }
  return QuilletIconCacheStoreUnitSlot{std::move(slot.uuid), width, height, scale};
}

std::optional<QuilletIconCacheTransactionInspection> QuilletIconCacheTransactionInspection::decodeReply(
    const xpc::Value& reply) {
  const auto* dictionary = reply.as<xpc::Dictionary>();
  InspectionReplyFields fields;
  if (!dictionary || !readFields(*dictionary, fields)) return std::nullopt;
  auto state = parseTransactionState(fields.state);
  if (!state) return std::nullopt;
  QuilletIconCacheTransactionInspection out;
  out.state = *state;

  // These two states must come with an empty list. They are handled apart because
  // decodeInspectionEntryUUIDs refuses an empty one.
  if (*state == State::none || *state == State::restored) {
    if (!fields.entryUUIDs.empty()) return std::nullopt;
  } else {
    auto uuids = decodeInspectionEntryUUIDs(fields.entryUUIDs);
    if (!uuids) return std::nullopt;
    out.entryUUIDs = std::move(*uuids);
  }

  const bool needsGeneration = *state == State::manifestedPreSafetyPolicy || *state == State::manifested ||
                               *state == State::obsoleteManifested;
  // The generation must be present exactly when the state calls for it. One sent as a number has
  // been read as absent, so it refuses a "manifested" reply but goes unnoticed in a "legacy" one.
  if (needsGeneration != fields.targetGenerationIdentifier.has_value()) return std::nullopt;
  if (needsGeneration && !isLowercaseHexDigest(*fields.targetGenerationIdentifier)) return std::nullopt;
  out.targetGenerationIdentifier = std::move(fields.targetGenerationIdentifier);

  // A slot that does not decode is left out here and noticed by the size comparison that follows:
  // with three sent and one bad, 2 differs from 3 and the reply is refused.
  for (const auto& element : fields.storeUnitSlots) {
    if (auto slot = decodeStoreUnitSlot(element)) out.storeUnitSlots.push_back(std::move(*slot));
  }
  if (out.storeUnitSlots.size() != fields.storeUnitSlots.size()) return std::nullopt;
  // Sorting puts repeated UUIDs next to each other for the check below, and brings the slots into
  // the same order as the sorted entry list.
  std::sort(out.storeUnitSlots.begin(), out.storeUnitSlots.end(),
            [](const auto& a, const auto& b) { return a.uuid < b.uuid; });
  for (std::size_t i = 1; i < out.storeUnitSlots.size(); ++i) {
    if (out.storeUnitSlots[i].uuid == out.storeUnitSlots[i - 1].uuid) return std::nullopt;
  }
  // An obsolete transaction lists its entries but must have no slots. Each other state needs one
  // slot for each entry, which for "none" and "restored" means no slots, since their entry list is
  // empty.
  if (*state == State::obsoleteManifested) {
    if (!out.storeUnitSlots.empty()) return std::nullopt;
  } else {
    // The sizes have to be equal before the loop, which indexes both lists with one counter.
    if (out.storeUnitSlots.size() != out.entryUUIDs.size()) return std::nullopt;
    for (std::size_t i = 0; i < out.entryUUIDs.size(); ++i) {
      if (out.storeUnitSlots[i].uuid != out.entryUUIDs[i]) return std::nullopt;
    }
  }
  return out;
}

// ---- Install-batch item ----

// The item's fields, in its dictionary's order.
template <platform::json::FieldsOf<QuilletIconCacheInstallBatchItem> Self, class Field>
void describeFields(Self& item, Field&& field) {
  field("entries", item.entries);
  field("bundleIdentifier", item.bundleIdentifier);
  field("targetGenerationIdentifier", item.targetGenerationIdentifier);
  field("applicationPath", item.applicationPath);
}

// Callable only on an rvalue, because the entries and texts are moved into the dictionary; the
// item should not be read afterwards.
xpc::Value QuilletIconCacheInstallBatchItem::encode() && {
  xpc::Dictionary dictionary;
  writeFields(dictionary, std::move(*this));
  return xpc::Value(std::move(dictionary));
}

// Takes the element as mutable so that its members are moved out instead of copied. The element
// must not be decoded again, even after a failure, since the fields before the failing one may
// already have been taken. Only presence and class are checked here, not the form of the
// identifiers or the path.
std::optional<QuilletIconCacheInstallBatchItem> QuilletIconCacheInstallBatchItem::decode(xpc::Value& element) {
  auto* dictionary = std::get_if<xpc::Dictionary>(&element.storage);
  QuilletIconCacheInstallBatchItem item;
  if (!dictionary || !readFields(*dictionary, item)) return std::nullopt;
  return item;
}

// ---- Conflicting icon daemons reply ----

// The reply's fields, in its dictionary's order.
template <platform::json::FieldsOf<QuilletConflictingIconDaemons> Self, class Field>
void describeFields(Self& daemons, Field&& field) {
  field("active", daemons.active, LenientTexts{});
  field("disabled", daemons.disabled, LenientTexts{});
}

xpc::Value QuilletConflictingIconDaemons::encode() const {
  xpc::Dictionary dictionary;
  writeFields(dictionary, *this);
  return xpc::Value(std::move(dictionary));
}

// Has no failure result: a null pointer or a value that is not a dictionary is read as an empty
// dictionary and gives two empty lists. The result of readFields can be ignored because both
// fields are LenientTexts, which cannot fail. If "active" holds one text and one number and
// "disabled" is absent, the reply has one active label and none disabled.
QuilletConflictingIconDaemons QuilletConflictingIconDaemons::decodeReply(const xpc::Value* reply) {
  QuilletConflictingIconDaemons daemons;
  static const xpc::Dictionary none;
  const auto* dictionary = reply ? reply->as<xpc::Dictionary>() : nullptr;
  readFields(dictionary ? *dictionary : none, daemons);
  return daemons;
}

}  // namespace quillet::contract
