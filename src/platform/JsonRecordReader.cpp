/*
 * Turns values of a parsed JSON document into C++ fields and stops at the first value that does
 * not fit. The decode overloads check the JSON type before they read; the integer overloads share
 * one range check, and the byte overload goes through the Base64 decoder at the end. Callers pass
 * a CodingPath down alongside the value, and it becomes text only when a DecodingError is thrown.
 * The object, array and case readers hand back references or pointers into the caller's document,
 * so that document must outlive the result.
 */
#include "platform/JsonRecordReader.h"

#include <cmath>
#include <limits>
#include <type_traits>

namespace quillet::platform::json {

namespace {

using Kind = DecodingError::Kind;
using nlohmann::json;

// The integer of a JSON number that fits T. The document's parser keeps every literal whose exact value is a
// whole 64-bit number as an integer (platform/Json.h), so a double here is a fraction or a whole number beyond
// 64 bits, and neither is an integer of any field; it is never rounded into one.
template <class T>
T readInteger(const json& j, const CodingPath& path) {
  // Unsigned comes first because is_number_integer is also true for unsigned values, and one above
  // the signed 64-bit maximum would turn negative if read as std::int64_t.
  if (j.is_number_unsigned()) {
    const std::uint64_t v = j.get<std::uint64_t>();
    // For std::uint16_t, 65535 passes and 65536 is refused. The comparison is made in 64 bits,
    // before the narrowing cast could drop high bits.
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) dataCorrupted(path, "Number does not fit.");
    return static_cast<T>(v);
  }
  if (j.is_number_integer()) {
    const std::int64_t v = j.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      // The sign is tested before the cast: -1 cast to std::uint64_t is 18446744073709551615,
      // which would pass as the maximum of a std::uint64_t field.
      if (v < 0 || static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        dataCorrupted(path, "Number does not fit.");
    } else {
      if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          v > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
        dataCorrupted(path, "Number does not fit.");
    }
    return static_cast<T>(v);
  }
  if (j.is_number_float()) {
    const double d = j.get<double>();
    // A whole double stands for a literal beyond 64 bits (or a fraction finer than a double holds).
    if (std::isfinite(d) && std::trunc(d) == d) dataCorrupted(path, "Number does not fit.");
    // Reached by a fraction such as 2.5 and by infinity or NaN; dataCorrupted throws, so a finite
    // whole double such as 1e300 has already left above.
    dataCorrupted(path, "Number is not an integer.");
  }
  typeMismatch(path, "a number");
}

// The position of a character is its 6-bit value; the ranges in base64Decode must agree with this
// order.
constexpr const char* kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string CodingPath::str() const {
  // Only a root has no parent, so the recursion ends here and the text grows from the root
  // outwards: "roots", then "roots[3]", then "roots[3].id".
  if (!parent_) return std::string(key_);
  std::string text = parent_->str();
  if (isIndex_) {
    text.push_back('[');
    text.append(std::to_string(index_));
    text.push_back(']');
    return text;
  }
  // Under an empty root the key stands alone, "id" and not ".id".
  if (!text.empty()) text.push_back('.');
  text.append(key_);
  return text;
}

std::string DecodingError::wording() const {
  const char* kind = "dataCorrupted";
  switch (kind_) {
    case Kind::typeMismatch: kind = "typeMismatch"; break;
    case Kind::keyNotFound: kind = "keyNotFound"; break;
    case Kind::valueNotFound: kind = "valueNotFound"; break;
    case Kind::dataCorrupted: kind = "dataCorrupted"; break;
  }
  std::string text = kind;
  if (!codingPath_.empty()) text.append(" at ").append(codingPath_);
  return text.append(": ").append(what());
}

// The path is rendered before the throw, since the CodingPath objects it points to are gone once
// the stack unwinds; the error carries its own string.
void typeMismatch(const CodingPath& path, const char* expected) {
  throw DecodingError(Kind::typeMismatch, path.str(), std::string("Expected to decode ") + expected + ".");
}

void dataCorrupted(const CodingPath& path, const std::string& description) {
  throw DecodingError(Kind::dataCorrupted, path.str(), description);
}

void expectObject(const json& j, const CodingPath& path) {
  if (!j.is_object()) typeMismatch(path, "Dictionary");
}

void decode(const json& j, const CodingPath& path, std::string& out) {
  if (!j.is_string()) typeMismatch(path, "String");
  out = j.get<std::string>();
}

void decode(const json& j, const CodingPath& path, bool& out) {
  if (!j.is_boolean()) typeMismatch(path, "Bool");
  out = j.get<bool>();
}

// The field is assigned only after readInteger returns, so a refused number leaves it as it was.
void decode(const json& j, const CodingPath& path, std::int64_t& out) { out = readInteger<std::int64_t>(j, path); }
void decode(const json& j, const CodingPath& path, std::uint64_t& out) { out = readInteger<std::uint64_t>(j, path); }
void decode(const json& j, const CodingPath& path, std::int32_t& out) { out = readInteger<std::int32_t>(j, path); }
void decode(const json& j, const CodingPath& path, std::uint32_t& out) { out = readInteger<std::uint32_t>(j, path); }
void decode(const json& j, const CodingPath& path, std::uint16_t& out) { out = readInteger<std::uint16_t>(j, path); }

void decode(const json& j, const CodingPath& path, double& out) {
  if (!j.is_number()) typeMismatch(path, "a number");
  // Integers are accepted too, and one beyond 2^53 may be rounded: 9007199254740993 becomes
  // 9007199254740992.
  out = j.get<double>();
}

void decode(const json& j, const CodingPath& path, platform::Bytes& out) {
  if (!j.is_string()) typeMismatch(path, "String");
  auto bytes = base64Decode(j.get_ref<const std::string&>());
  if (!bytes) dataCorrupted(path, "Encountered Data is not valid Base64.");
  out = std::move(*bytes);
}

const json& requiredObject(const json& object, std::string_view key, const CodingPath& path) {
  // On a value that is no object, find returns end(), so the failure is keyNotFound and not a type
  // mismatch.
  auto it = object.find(key);
  const CodingPath keyPath(path, key);
  if (it == object.end()) {
    throw DecodingError(Kind::keyNotFound, keyPath.str(), "No value associated with key \"" + std::string(key) + "\".");
  }
  // Null is tested before the type, otherwise it would be reported as typeMismatch.
  if (it->is_null()) throw DecodingError(Kind::valueNotFound, keyPath.str(), "Expected a value but found null instead.");
  expectObject(*it, keyPath);
  return *it;
}

const json& requiredArray(const json& object, std::string_view key, const CodingPath& path) {
  auto it = object.find(key);
  const CodingPath keyPath(path, key);
  if (it == object.end()) {
    throw DecodingError(Kind::keyNotFound, keyPath.str(), "No value associated with key \"" + std::string(key) + "\".");
  }
  if (it->is_null()) throw DecodingError(Kind::valueNotFound, keyPath.str(), "Expected a value but found null instead.");
  if (!it->is_array()) typeMismatch(keyPath, "Array");
  return *it;
}

std::pair<std::size_t, const json*> readCase(const json& j, const CodingPath& path, const std::string_view* names,
                                             std::size_t count) {
  expectObject(j, path);
  // One pass over the members (usually just the case key); unknown keys are ignored.
  std::size_t found = count;
  const json* caseBody = nullptr;
  int matches = 0;
  for (auto it = j.begin(); it != j.end(); ++it) {
    for (std::size_t i = 0; i < count; ++i) {
      if (it.key() == names[i]) {
        found = i;
        caseBody = &it.value();
        ++matches;
        break;
      }
    }
  }
  // This also guards names[found] below: with no match, found is still count, one past the last
  // name.
  if (matches != 1) throw DecodingError(Kind::typeMismatch, path.str(), kInvalidNumberOfKeys);
  const CodingPath casePath(path, names[found]);
  // A null body is a typeMismatch here, reported at the case's own path.
  expectObject(*caseBody, casePath);
  return {found, caseBody};
}

std::string base64Encode(platform::ByteView bytes) {
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    // Bytes 77, 97, 110 split into 19, 22, 5, 46 and come out as "TWFu".
    for (int s = 18; s >= 0; s -= 6) out.push_back(kBase64Alphabet[(v >> s) & 63]);
  }
  // One or two bytes remain: 77 alone becomes "TQ==", and 77, 97 become "TWE=".
  if (i < bytes.size()) {
    std::uint32_t v = bytes[i] << 16;
    if (i + 1 < bytes.size()) v |= bytes[i + 1] << 8;
    out.push_back(kBase64Alphabet[(v >> 18) & 63]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < bytes.size() ? kBase64Alphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::optional<platform::Bytes> base64Decode(std::string_view text) {
  // Whole groups of four keep the index i + 3 below in range; empty text passes and yields zero
  // bytes.
  if (text.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  platform::Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    // Padding counts only in the last group. Anywhere else '=' maps to -1, so "TQ==TWFu" is
    // refused.
    bool last = i + 4 == text.size();
    int a = value(text[i]);
    int b = value(text[i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    std::uint32_t v = (a << 18) | (b << 12);
    if (last && text[i + 2] == '=') {
      // A '=' in third place needs another in fourth: "TQ=A" is refused.
      if (text[i + 3] != '=') return std::nullopt;
      out.push_back(static_cast<std::uint8_t>(v >> 16));
      continue;
    }
    int c = value(text[i + 2]);
    if (c < 0) return std::nullopt;
    v |= c << 6;
    if (last && text[i + 3] == '=') {
      out.push_back(static_cast<std::uint8_t>(v >> 16));
      // The cast keeps the low 8 bits, so each shift picks out one byte of the 24-bit group.
      out.push_back(static_cast<std::uint8_t>(v >> 8));
      continue;
    }
    int d = value(text[i + 3]);
    if (d < 0) return std::nullopt;
    v |= d;
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

}  // namespace quillet::platform::json
