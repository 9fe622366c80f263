#pragma once
// Property lists (XML and binary) through libplist, as a typed value tree. Input size is checked before any
// parsing.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "platform/Bytes.h"

namespace quillet::platform::plist {

struct Value;
using Array = std::vector<Value>;
using Dictionary = std::map<std::string, Value>;
struct Date {
  double secondsSinceReferenceDate = 0;  // since 2001-01-01T00:00:00Z
  bool operator==(const Date&) const = default;
};

struct Value {
  // An integer is std::int64_t; only one above INT64_MAX (up to UINT64_MAX) is held as std::uint64_t.
  std::variant<bool, std::int64_t, double, std::string, Bytes, Date, Array, Dictionary, std::uint64_t> storage;

  Value() : storage(Dictionary{}) {}
  Value(bool v) : storage(v) {}
  Value(int v) : storage(static_cast<std::int64_t>(v)) {}
  Value(std::int64_t v) : storage(v) {}
  Value(std::uint64_t v) {
    if (v <= static_cast<std::uint64_t>(INT64_MAX)) {
      storage = static_cast<std::int64_t>(v);
    } else {
      storage = v;
    }
  }
  Value(double v) : storage(v) {}
  Value(const char* v) : storage(std::string(v)) {}
  Value(std::string v) : storage(std::move(v)) {}
  Value(Bytes v) : storage(std::move(v)) {}
  Value(Date v) : storage(v) {}
  Value(Array v) : storage(std::move(v)) {}
  Value(Dictionary v) : storage(std::move(v)) {}

  template <class T>
  const T* as() const {
    return std::get_if<T>(&storage);
  }
  // Member of a dictionary, nullptr when this is no dictionary or the key is absent.
  const Value* get(const std::string& key) const;
  // Text member, std::nullopt when absent or not text.
  std::optional<std::string> string(const std::string& key) const;

  bool operator==(const Value&) const = default;
};

class ParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class Format { xml, binary };

inline constexpr std::size_t kDefaultMaximumSize = 1024 * 1024;

// Parses XML or binary property list bytes. Throws ParseError when the data is larger than maximumSize
// (checked before parsing) or is not a property list. Unsigned integers above INT64_MAX (the 16-byte binary
// form, or XML text up to 18446744073709551615) are read as std::uint64_t, never wrapped to negative numbers.
// An integer is the whole number its literal denotes: an XML literal that is no whole number or does not fit
// from -2^63 to 2^64 - 1, and a sixteen-byte binary integer whose upper half is not zero, are refused with
// ParseError (libplist alone would read another number). Also refused with ParseError: non-finite dates, UID
// and other non-value types, strings holding NUL or malformed UTF-8 (serialize could not write them back),
// nesting deeper than 512 levels, and binary property lists whose shared objects would expand to more than
// 4 × size + 65,536 nodes.
// A dictionary key ends at its first NUL (libplist gives keys as C strings); of duplicate keys the last one
// holds. Dates keep their exact double.
Value parse(ByteView data, std::size_t maximumSize = kDefaultMaximumSize);
// Throws std::invalid_argument for a string or key containing NUL or malformed UTF-8 and for a non-finite
// date, which libplist would silently cut or corrupt. XML dates are written in whole seconds, truncated toward
// zero (libplist writes no fractions there); the binary form keeps the exact value.
Bytes serialize(const Value& value, Format format = Format::xml);
// The binary form of a dictionary root, the one writer of a binary property list from a dictionary. A tree of the
// common types (dictionaries, arrays, Booleans, signed integers, reals, ASCII text and keys without NUL, data) is
// written straight from the values: each value is copied once into the output, with no second tree and no pass
// over every byte to share equal objects (libplist's cost for a tree that holds large data); objects are not
// shared, which every reader takes. A tree holding anything else (dates, unsigned integers above INT64_MAX, other
// text) is written as serialize() writes it, with its refusals.
Bytes serializeBinary(const Dictionary& root);

}  // namespace quillet::platform::plist
