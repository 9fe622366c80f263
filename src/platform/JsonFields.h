#pragma once
// One list of fields per record, read and written from that list alone: the document value, the compact text
// and the record reader's decoding all walk it, so a field cannot be added to one side only.
//
// A record lists its fields in a function found by argument-dependent lookup, written once for both the
// record and the const record:
//
//   template <platform::json::FieldsOf<Record> Self, class Field>
//   void describeFields(Self& record, Field&& field) {
//     field("key", record.member);   // in the order the reader checks them
//     ...
//   }
//
// A member is one of: bool, an integer, double, std::string, platform::Bytes (Base64 text), a vector of
// members, a dictionary with text keys (std::map<std::string, member>: an object, its keys in byte order), an
// optional member (left out when empty; missing or null read as absent), a described record (an
// object, read by the reader at the end of this file unless it has one of its own), or a type of a shape of its own with its three converters found by argument-dependent lookup:
//   nlohmann::json jsonOf(const T&);  void writeJson(TextWriter&, const T&);
//   void decode(const nlohmann::json&, const CodingPath&, T&)  (the record reader's form)
// A field whose stored form is not its member type's names its shape as a third argument,
// field("key", record.member, Shape{}): a type with the static converters
//   nlohmann::json toJson(const M&);  void write(TextWriter&, const M&);
//   void decode(const nlohmann::json&, const CodingPath&, M&)
// for its member type M (or, for an optional member, its value type).
//
// A field the document may leave out (or hold as null) and that then reads as a value of its own names that value
// as its third argument instead of a shape: field("key", record.member, AbsentReads<M>{value}), or
// field("key", record.member, AbsentReadsEmpty{}) for the member type's empty value (zero, an empty list). It is
// written as every other field; only a field whose record's rule says it may be absent takes this form.
//
// An enumeration with payloads is a std::variant of described records, one per case, named in order: an
// object with exactly one key, the case's name, whose value is the case's record (casesJson, writeCases,
// decodeCases).
//
// Keys are written in byte order, as the document value orders them, so the text and the document's text are
// the same bytes.
//
// The list also tells whether two records hold the same value in every field (sameFields), for a store that
// keeps what it wrote of a record and must know when the record changed.
#include <algorithm>
#include <array>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Bytes.h"
#include "platform/Json.h"
#include "platform/JsonRecordReader.h"

namespace quillet::platform::json {

// The constraint of a record's field list: Self is the record or the const record.
template <class Self, class Record>
concept FieldsOf = std::same_as<std::remove_const_t<Self>, Record>;

namespace fields {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsTextMap : std::false_type {};
template <class V>
struct IsTextMap<std::map<std::string, V>> : std::true_type {};

struct AnyField {
  template <class M, class... Shape>
  void operator()(const char*, M&, Shape...) const {}
};

template <class T>
concept Described = requires(const T& record) { describeFields(record, AnyField{}); };

}  // namespace fields

// The value a field the document left out reads as (see the head of this file).
template <class V>
struct AbsentReads {
  V value;
};
// The member type's empty value, for a field the document left out.
struct AbsentReadsEmpty {};

namespace fields {

template <class X>
struct IsAbsentForm : std::false_type {};
template <class V>
struct IsAbsentForm<AbsentReads<V>> : std::true_type {};
template <>
struct IsAbsentForm<AbsentReadsEmpty> : std::true_type {};

// Whether a field's further arguments name a shape of its own (and not only the value an absent key reads as).
template <class... Extra>
constexpr bool hasShape = sizeof...(Extra) > 0 && !(IsAbsentForm<Extra>::value || ...);

template <class T>
constexpr bool isPlain = std::is_same_v<T, bool> || std::is_arithmetic_v<T> || std::is_same_v<T, std::string>;

template <class T>
nlohmann::json recordJson(const T& record);
template <class T>
void writeRecord(TextWriter& out, const T& record);
template <class M, class... Shape>
nlohmann::json shapedJson(const M& member, Shape... shape);

// The document value of one member.
template <class T>
nlohmann::json valueJson(const T& value) {
  if constexpr (isPlain<T>) {
    return nlohmann::json(value);
  } else if constexpr (std::is_same_v<T, platform::Bytes>) {
    return nlohmann::json(base64Encode(value));
  } else if constexpr (IsVector<T>::value) {
    nlohmann::json array = nlohmann::json::array();
    for (const auto& element : value) array.push_back(valueJson(element));
    return array;
  } else if constexpr (IsTextMap<T>::value) {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [key, element] : value) object[key] = valueJson(element);
    return object;
  } else if constexpr (Described<T>) {
    return recordJson(value);
  } else {
    return jsonOf(value);
  }
}

// The compact text of one member.
template <class T>
void writeValue(TextWriter& out, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    out.boolean(value);
  } else if constexpr (std::is_arithmetic_v<T>) {
    out.number(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    out.string(value);
  } else if constexpr (std::is_same_v<T, platform::Bytes>) {
    out.string(base64Encode(value));
  } else if constexpr (IsVector<T>::value) {
    out.beginArray();
    for (const auto& element : value) writeValue(out, element);
    out.endArray();
  } else if constexpr (IsTextMap<T>::value) {
    out.beginObject();  // the map's order is the keys' byte order
    for (const auto& [key, element] : value) {
      out.key(key);
      writeValue(out, element);
    }
    out.endObject();
  } else if constexpr (Described<T>) {
    writeRecord(out, value);
  } else {
    writeJson(out, value);
  }
}

template <class T>
nlohmann::json recordJson(const T& record) {
  nlohmann::json object = nlohmann::json::object();
  describeFields(record, [&object](const char* key, const auto& member, auto... shape) {
    using M = std::decay_t<decltype(member)>;
    if constexpr (IsOptional<M>::value) {
      if (member) object[key] = shapedJson(*member, shape...);
    } else {
      object[key] = shapedJson(member, shape...);
    }
  });
  return object;
}

template <class M, class... Shape>
nlohmann::json shapedJson(const M& member, Shape...) {
  if constexpr (!hasShape<Shape...>) {
    return valueJson(member);
  } else {
    return (Shape::toJson(member), ...);
  }
}

// A member waiting for its turn in byte order.
struct PendingMember {
  const char* key;
  const void* member;
  void (*write)(TextWriter&, const void*);
};

template <class M, class... Shape>
void writeErased(TextWriter& out, const void* member) {
  if constexpr (!hasShape<Shape...>) {
    writeValue(out, *static_cast<const M*>(member));
  } else {
    (Shape::write(out, *static_cast<const M*>(member)), ...);
  }
}

inline constexpr std::size_t kMaximumFields = 32;

// The byte order of a record type's keys, worked out on its first write and kept with each key's escaped text: the
// field list names the same keys in the same order on every call (an absent optional member is listed too, and
// skipped when written), so that a later write of the type only checks that its keys are those, takes their order
// and writes their text as it stands.
struct RecordKeyOrder {
  std::size_t count = 0;
  std::array<const char*, kMaximumFields> keys{};
  std::array<std::uint8_t, kMaximumFields> order{};
  std::vector<EncodedKey> encoded;  // by field list position
};

template <class T>
void writeRecord(TextWriter& out, const T& record) {
  std::array<PendingMember, kMaximumFields> members;  // the first `count` are set
  std::size_t count = 0;
  describeFields(record, [&](const char* key, const auto& member, auto... shape) {
    using M = std::decay_t<decltype(member)>;
    if (count == members.size()) throw EncodeError("A record lists more fields than the writer holds.");
    if constexpr (IsOptional<M>::value) {
      members[count++] = PendingMember{key, member ? &*member : nullptr,
                                       &writeErased<typename M::value_type, decltype(shape)...>};
    } else {
      members[count++] = PendingMember{key, &member, &writeErased<M, decltype(shape)...>};
    }
  });
  static std::atomic<const RecordKeyOrder*> known{nullptr};
  const RecordKeyOrder* order = known.load(std::memory_order_acquire);
  bool matches = order && order->count == count;
  for (std::size_t i = 0; matches && i < count; ++i) matches = order->keys[i] == members[i].key;
  if (matches) {
    out.beginObject();
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint8_t at = order->order[i];
      const PendingMember& pending = members[at];
      if (!pending.member) continue;  // an absent optional member
      out.key(order->encoded[at]);
      pending.write(out, pending.member);
    }
    out.endObject();
    return;
  }
  RecordKeyOrder sorted;
  sorted.count = count;
  for (std::size_t i = 0; i < count; ++i) {
    sorted.keys[i] = members[i].key;
    sorted.order[i] = static_cast<std::uint8_t>(i);
  }
  std::sort(sorted.order.begin(), sorted.order.begin() + static_cast<std::ptrdiff_t>(count),
            [&](std::uint8_t a, std::uint8_t b) { return std::strcmp(members[a].key, members[b].key) < 0; });
  if (!order) {
    // The first order worked out is kept for the life of the process (one per record type).
    auto kept = std::make_unique<RecordKeyOrder>(sorted);
    kept->encoded.reserve(count);
    for (std::size_t i = 0; i < count; ++i) kept->encoded.emplace_back(members[i].key);
    const RecordKeyOrder* expected = nullptr;
    if (known.compare_exchange_strong(expected, kept.get(), std::memory_order_acq_rel)) kept.release();
  }
  out.beginObject();
  for (std::size_t i = 0; i < count; ++i) {
    const PendingMember& pending = members[sorted.order[i]];
    if (!pending.member) continue;  // an absent optional member
    out.key(pending.key);
    pending.write(out, pending.member);
  }
  out.endObject();
}

// Whether two values are the same by their records' field lists: a described record member by member, an
// optional, a vector and a dictionary element by element by the same rule, every other member by ==. (A record's
// own == may compare less, such as an identity alone.)
template <class T>
bool sameFields(const T& a, const T& b);

template <class T>
bool sameValue(const T& a, const T& b) {
  if constexpr (IsOptional<T>::value) {
    return a.has_value() == b.has_value() && (!a || sameValue(*a, *b));
  } else if constexpr (IsVector<T>::value) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) { return sameValue(x, y); });
  } else if constexpr (IsTextMap<T>::value) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
             return x.first == y.first && sameValue(x.second, y.second);
           });
  } else if constexpr (Described<T>) {
    return sameFields(a, b);
  } else {
    return a == b;
  }
}

template <class T>
bool sameFields(const T& a, const T& b) {
  std::array<const void*, kMaximumFields> members{};
  std::size_t count = 0;
  describeFields(a, [&](const char*, const auto& member, auto...) {
    if (count == members.size()) throw EncodeError("A record lists more fields than the writer holds.");
    members[count++] = &member;
  });
  bool same = true;
  std::size_t index = 0;
  describeFields(b, [&](const char*, const auto& member, auto...) {
    using M = std::decay_t<decltype(member)>;
    if (same) same = sameValue(*static_cast<const M*>(members[index]), member);
    ++index;
  });
  return same;
}

// A member of a shape of its own, read as the record reader reads a required or an optional key.
template <class Shape, class M>
struct Shaped {
  M& member;
};
template <class Shape, class M>
void decode(const nlohmann::json& j, const CodingPath& path, Shaped<Shape, M>& shaped) {
  Shape::decode(j, path, shaped.member);
}

template <class M, class Shape>
void decodeShaped(const nlohmann::json& j, std::string_view key, const CodingPath& path, M& member, Shape) {
  if constexpr (IsOptional<M>::value) {
    const auto it = j.find(key);
    if (it == j.end() || it->is_null()) {
      member.reset();
      return;
    }
    typename M::value_type value{};
    Shaped<Shape, typename M::value_type> shaped{value};
    required(j, key, path, shaped);
    member = std::move(value);
  } else {
    Shaped<Shape, M> shaped{member};
    required(j, key, path, shaped);
  }
}

// A member the document may leave out or hold as null: then the value its field names, else read as required.
template <class M, class Form>
void decodeOrAbsent(const nlohmann::json& j, std::string_view key, const CodingPath& path, M& member,
                    const Form& form) {
  static_assert(!IsOptional<M>::value, "An optional member is absent when left out already.");
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    if constexpr (std::is_same_v<Form, AbsentReadsEmpty>) {
      member = M{};
    } else {
      member = M(form.value);
    }
    return;
  }
  required(j, key, path, member);
}

template <class T>
void decodeRecord(const nlohmann::json& j, const CodingPath& path, T& record) {
  expectObject(j, path);
  describeFields(record, [&](const char* key, auto& member, auto... shape) {
    using M = std::decay_t<decltype(member)>;
    static_assert(sizeof...(shape) <= 1, "A field names one shape or one absent value at most.");
    if constexpr (sizeof...(shape) > 0 && !hasShape<decltype(shape)...>) {
      decodeOrAbsent(j, key, path, member, shape...);
    } else if constexpr (sizeof...(shape) > 0) {
      decodeShaped(j, key, path, member, shape...);
    } else if constexpr (IsOptional<M>::value) {
      optional(j, key, path, member);
    } else {
      required(j, key, path, member);
    }
  });
}

// ---- enumerations with payloads ----

template <class... Cases>
nlohmann::json casesJson(const std::variant<Cases...>& value, const std::array<const char*, sizeof...(Cases)>& names) {
  nlohmann::json object = nlohmann::json::object();
  std::visit([&](const auto& body) { object[names[value.index()]] = recordJson(body); }, value);
  return object;
}

template <class... Cases>
void writeCases(TextWriter& out, const std::variant<Cases...>& value,
                const std::array<const char*, sizeof...(Cases)>& names) {
  out.beginObject();
  out.key(names[value.index()]);
  std::visit([&](const auto& body) { writeRecord(out, body); }, value);
  out.endObject();
}

template <class Variant, std::size_t... I>
void decodeCaseAt(std::size_t index, const nlohmann::json& body, const CodingPath& path, Variant& out,
                  std::index_sequence<I...>) {
  (void)((index == I ? (out = [&] {
            std::variant_alternative_t<I, Variant> alternative{};
            decodeRecord(body, path, alternative);
            return Variant(std::in_place_index<I>, std::move(alternative));
          }(),
                        true)
                     : false) ||
         ...);
}

template <class... Cases>
void decodeCases(const nlohmann::json& j, const CodingPath& path,
                 const std::array<const char*, sizeof...(Cases)>& names, std::variant<Cases...>& out) {
  auto [index, body] = readCase(j, path, names);
  const CodingPath casePath(path, names[index]);
  decodeCaseAt(index, *body, casePath, out, std::index_sequence_for<Cases...>{});
}

}  // namespace fields

// The reader of every described record that has no reader of its own, found by the record reader's templates
// through the path's type (so a record inside a record, an optional record and an array of records need nothing
// more than the list).
template <class T>
  requires fields::Described<T>
void decode(const nlohmann::json& j, const CodingPath& path, T& out) {
  fields::decodeRecord(j, path, out);
}

}  // namespace quillet::platform::json
