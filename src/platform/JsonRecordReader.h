#pragma once
// The one way a JSON record is read, field by field, for every store and wire format of the product: a
// required key ("missing" and "null" told apart), an optional key (missing or null read as absent), a value of
// one JSON type, integers that must fit, Base64 bytes, arrays of any readable value, and the object of an
// enumeration case. Every failure is a DecodingError with its kind, the path of the value and one wording, as
// a default JSON decoder reports them. Codecs whose callers expect an error of their own convert it at their
// boundary (keeping the kind and the path); none writes a field reader of its own.
//
// Unknown keys are ignored; nothing here allocates from a declared count.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Bytes.h"

namespace quillet::platform::json {

class DecodingError : public std::runtime_error {
 public:
  enum class Kind { typeMismatch, keyNotFound, valueNotFound, dataCorrupted };
  DecodingError(Kind kind, std::string codingPath, const std::string& description)
      : std::runtime_error(description), kind_(kind), codingPath_(std::move(codingPath)) {}
  Kind kind() const { return kind_; }
  const std::string& codingPath() const { return codingPath_; }
  // The one wording of the failure, for codecs whose callers take a message: "<kind> at <path>: <description>"
  // ("<kind>: <description>" for the root value), the kind named as the enumeration names it.
  std::string wording() const;

 private:
  Kind kind_;
  std::string codingPath_;
};

// Runs `read` and returns what it returns; a DecodingError it throws leaves as Error(wording()), for a codec whose
// callers catch an error of its own that carries a message (one call at each of its public decoders).
template <class Error, class Read>
auto reportedAs(Read&& read) -> decltype(read()) {
  try {
    return read();
  } catch (const DecodingError& error) {
    throw Error(error.wording());
  }
}

// Where a value sits in the document ("roots[3].id"), for error messages. It only points at its parent and its
// key, so reading builds no text; the text is rendered when an error names it. A path lives on the reader's
// stack, never beyond the call that made it.
class CodingPath {
 public:
  CodingPath(const char* text) : key_(text) {}         // NOLINT: implicit, a root path given as text
  CodingPath(const std::string& text) : key_(text) {}  // NOLINT: implicit
  CodingPath(const CodingPath& parent, std::string_view key) : parent_(&parent), key_(key) {}
  CodingPath(const CodingPath& parent, std::size_t index) : parent_(&parent), index_(index), isIndex_(true) {}
  // "key" under an empty path, "path.key" otherwise; "path[index]" for an array element.
  std::string str() const;

 private:
  const CodingPath* parent_ = nullptr;
  std::string_view key_;
  std::size_t index_ = 0;
  bool isIndex_ = false;
};

inline constexpr const char* kInvalidNumberOfKeys = "Invalid number of keys found, expected one.";

// The failures, in the one wording: a value of another JSON type ("Expected to decode <expected>."), and a value
// of the right type that cannot stand (the description says why).
[[noreturn]] void typeMismatch(const CodingPath& path, const char* expected);
[[noreturn]] void dataCorrupted(const CodingPath& path, const std::string& description);

// Requires an object; throws typeMismatch otherwise.
void expectObject(const nlohmann::json& j, const CodingPath& path);

// The readers of single values; each throws DecodingError.
void decode(const nlohmann::json& j, const CodingPath& path, std::string& out);
void decode(const nlohmann::json& j, const CodingPath& path, bool& out);
// Integers: the one number rule of every record. An integer field takes exactly the value its literal denotes,
// decided from the literal's text by the document's parser (platform/Json.h), never from a rounded double. A
// literal written as a real whose exact value is whole ("3.0", "1e2", "-0.0" is 0) counts as that integer, as a
// standard JSON decoder reads it; a value that does not fit the field's type is refused ("Number does not fit.",
// also for a literal beyond 64 bits), and so is a fraction ("Number is not an integer."). A document built in
// memory holds integers as integers: a double is never read as an integer. A field whose own rule reads a
// number as a double (the tool server's integer arguments) does not come here.
void decode(const nlohmann::json& j, const CodingPath& path, std::int64_t& out);
void decode(const nlohmann::json& j, const CodingPath& path, std::uint64_t& out);
void decode(const nlohmann::json& j, const CodingPath& path, std::int32_t& out);
void decode(const nlohmann::json& j, const CodingPath& path, std::uint32_t& out);
void decode(const nlohmann::json& j, const CodingPath& path, std::uint16_t& out);
void decode(const nlohmann::json& j, const CodingPath& path, double& out);
// Standard Base64 text with padding.
void decode(const nlohmann::json& j, const CodingPath& path, platform::Bytes& out);

template <class T>
void decode(const nlohmann::json& j, const CodingPath& path, std::vector<T>& out) {
  if (!j.is_array()) typeMismatch(path, "Array");
  out.clear();
  out.reserve(j.size());  // the size of an array already parsed, not a declared count
  std::size_t index = 0;
  for (const nlohmann::json& element : j) {
    out.emplace_back();
    decode(element, CodingPath(path, index++), out.back());
  }
}

// A dictionary with text keys: an object whose every value is readable.
template <class T>
void decode(const nlohmann::json& j, const CodingPath& path, std::map<std::string, T>& out) {
  if (!j.is_object()) typeMismatch(path, "Dictionary");
  out.clear();
  for (auto it = j.begin(); it != j.end(); ++it) decode(it.value(), CodingPath(path, it.key()), out[it.key()]);
}

// Reads a required key: missing (or a value that is no object) → keyNotFound, null → valueNotFound.
template <class T>
void required(const nlohmann::json& object, std::string_view key, const CodingPath& path, T& out) {
  auto it = object.find(key);
  const CodingPath keyPath(path, key);
  if (it == object.end()) {
    throw DecodingError(DecodingError::Kind::keyNotFound, keyPath.str(),
                        "No value associated with key \"" + std::string(key) + "\".");
  }
  if (it->is_null()) {
    throw DecodingError(DecodingError::Kind::valueNotFound, keyPath.str(), "Expected a value but found null instead.");
  }
  decode(*it, keyPath, out);
}

// Reads an optional key: missing or null → no value.
template <class T>
void optional(const nlohmann::json& object, std::string_view key, const CodingPath& path, std::optional<T>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    out.reset();
    return;
  }
  T value{};
  decode(*it, CodingPath(path, key), value);
  out = std::move(value);
}

// The value of a required key, as a value.
template <class T>
T required(const nlohmann::json& object, std::string_view key, const CodingPath& path = "") {
  T value{};
  required(object, key, path, value);
  return value;
}

// The value of an optional key, as a value.
template <class T>
std::optional<T> optional(const nlohmann::json& object, std::string_view key, const CodingPath& path = "") {
  std::optional<T> value;
  optional(object, key, path, value);
  return value;
}

// The member at a required key whose value must be an object (or an array).
const nlohmann::json& requiredObject(const nlohmann::json& object, std::string_view key, const CodingPath& path = "");
const nlohmann::json& requiredArray(const nlohmann::json& object, std::string_view key, const CodingPath& path = "");

template <class T>
T decodeValue(const nlohmann::json& j, const CodingPath& path = "") {
  T value{};
  decode(j, path, value);
  return value;
}

// The case of an enumeration object: exactly one key that names a case, whose value is an object; unknown keys
// are ignored. Returns the index of the case in `names` and its object.
std::pair<std::size_t, const nlohmann::json*> readCase(const nlohmann::json& j, const CodingPath& path,
                                                        const std::string_view* names, std::size_t count);
template <std::size_t N>
std::pair<std::size_t, const nlohmann::json*> readCase(const nlohmann::json& j, const CodingPath& path,
                                                        const std::array<const char*, N>& names) {
  std::array<std::string_view, N> views;
  for (std::size_t i = 0; i < N; ++i) views[i] = names[i];
  return readCase(j, path, views.data(), N);
}

// Standard Base64 with padding, as a default JSON encoder writes Data; decoding is strict (length a multiple
// of four, the alphabet only, padding only at the end).
std::string base64Encode(platform::ByteView bytes);
std::optional<platform::Bytes> base64Decode(std::string_view text);

}  // namespace quillet::platform::json
