#pragma once
// The one shared JSON encoder with Foundation's bytes, and a tolerant reader. Documents are nlohmann::json
// values; objects keep their keys sorted by byte (std::map), and callers omit absent optionals.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quillet::platform::json {

struct EncodeOptions {
  // Foundation's pretty printing: two-space indentation and " : " between key and value.
  bool prettyPrinted = false;
  // Foundation writes "/" as "\/" by default.
  bool escapeSlashes = true;
};

// Sorted keys at every level, compact unless prettyPrinted, "/" as "\/", control characters (U+0000–U+001F)
// as \uXXXX except \b \f \n \r \t, other characters as UTF-8, integers exact (unsigned 64-bit included),
// reals in their shortest round-trip form. Throws EncodeError for invalid UTF-8 or non-finite reals.
// Reals are laid out as Foundation writes a Double: plain from 0.0001 up to 2^54 without a trailing ".0"
// ("0.1", "2", "10000000000000000"), otherwise with a signed exponent of two or more digits ("1e-05",
// "1e+17"). Pretty output puts one member per line, indented two spaces; empty containers are "[]" and "{}".
std::string encode(const nlohmann::json& value, const EncodeOptions& options = {});

class EncodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The growing text of a writer: appends are inline copies into room made ahead, one allocation each time the
// room doubles.
class TextBuffer {
 public:
  std::size_t size() const { return used_; }
  bool empty() const { return used_ == 0; }
  void push_back(char c) {
    if (used_ == text_.size()) grow(1);
    text_[used_++] = c;
  }
  void append(const char* data, std::size_t count) {
    if (count == 0) return;  // an empty view may hold no pointer, which memcpy may not be given
    if (text_.size() - used_ < count) grow(count);
    std::memcpy(text_.data() + used_, data, count);
    used_ += count;
  }
  void append(std::string_view text) { append(text.data(), text.size()); }
  void append(std::size_t count, char c) {
    if (text_.size() - used_ < count) grow(count);
    std::memset(text_.data() + used_, c, count);
    used_ += count;
  }
  // Drops what was written after the first `count` bytes (count <= size()).
  void truncate(std::size_t count) { used_ = count; }
  // Room for `count` bytes in all.
  void reserve(std::size_t count) {
    if (text_.size() < count) text_.resize(count);
  }
  // The text written; the buffer is empty afterwards.
  std::string take() {
    text_.resize(used_);
    used_ = 0;
    return std::move(text_);
  }

 private:
  void grow(std::size_t count);
  std::string text_;  // [0, used_) is the text, the rest room
  std::size_t used_ = 0;
};

// An object key escaped once, for a writer that writes the same key many times (a record's field names): its
// text is the key's string as encode() writes it with the colon after it. Throws EncodeError for invalid UTF-8.
class EncodedKey {
 public:
  explicit EncodedKey(std::string_view name);
  std::string_view name() const { return std::string_view(text_).substr(nameStart_, nameSize_); }
  // "\"name\":", escaped.
  std::string_view text() const { return std::string_view(text_).substr(0, nameStart_); }

 private:
  std::string text_;  // the escaped key and its colon; the name as given follows them
  std::size_t nameStart_ = 0;
  std::size_t nameSize_ = 0;
};

// Writes the compact text encode() gives, straight from the caller's values, without building a document.
// Members of an object must come in byte order of their keys (the order encode() writes); a key out of order
// or repeated throws EncodeError, as do invalid UTF-8 and non-finite reals.
class TextWriter {
 public:
  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view name);
  // The same as key(key.name()), without escaping the name again.
  void key(const EncodedKey& key);
  void string(std::string_view text);
  void boolean(bool value);
  void real(double value);
  void integer(std::int64_t value);
  void unsignedInteger(std::uint64_t value);
  // Any arithmetic value as the document value made from it would be written.
  template <class T>
  void number(T value) {
    static_assert(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>);
    if constexpr (std::is_floating_point_v<T>) real(static_cast<double>(value));
    else if constexpr (std::is_signed_v<T>) integer(static_cast<std::int64_t>(value));
    else unsignedInteger(static_cast<std::uint64_t>(value));
  }
  // A value given as its compact text, as encode() or this writer wrote it; taken as it stands.
  void encoded(std::string_view text);
  // The number of bytes written so far (where the next value's text will start, after its comma and key).
  std::size_t size() const { return out_.size(); }
  // Room for a text of `bytes` bytes in all, so that a writer whose caller knows about how long the text will be
  // grows its buffer once.
  void reserve(std::size_t bytes) { out_.reserve(bytes); }
  // The text written so far; every container must be closed.
  std::string take();

 private:
  struct Level {
    bool isObject = false;
    bool first = true;
    std::string lastKey;
  };
  void beforeValue();
  void open(bool isObject);
  Level& checkedKey(std::string_view name);
  TextBuffer out_;
  // levels_[0, depth_) are the open containers; the ones above stay for the next container opened at their depth,
  // so that the key each holds keeps its storage from object to object.
  std::vector<Level> levels_;
  std::size_t depth_ = 0;
  bool afterKey_ = false;
};

class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses one JSON document (any key order, unknown keys kept, nulls kept so readers treat them as absent).
// Throws DecodeError on malformed text, trailing garbage, nesting deeper than 512 and a key that appears twice
// in one object (at any level: a repeated key is refused, never resolved to one of its values, so no two
// readers of one file can see two documents). Every reader of files and frames that others can write parses
// through here.
//
// Numbers: a literal written as an integer that fits 64 bits is that integer; a literal with a fraction part
// or an exponent ("3.0", "1e2", "-0.0") whose exact value, taken from its text, is a whole number that fits
// 64 bits is kept as that integer too (numberValue), so that an integer field reads exactly the value the
// literal denotes; every other literal is the nearest double. The record reader refuses a double where it
// reads an integer (JsonRecordReader.h).
nlohmann::json parse(std::string_view text);

// The value of a number literal that a parser read as the double `parsed`: the exact integer when the
// literal's text denotes a whole number that fits a 64-bit integer (unsigned when not negative), `parsed`
// otherwise. For a reader that runs the parser's events itself.
nlohmann::json numberValue(double parsed, std::string_view literal);

// Reader helpers: a missing key and an explicit null both read as absent.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key);

}  // namespace quillet::platform::json
