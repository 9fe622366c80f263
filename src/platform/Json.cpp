// The shared JSON encoder (Foundation's bytes) and the tolerant reader.
//
// Reals are written the way Foundation's JSONEncoder writes a Double: the shortest digits that read back to
// the same value, laid out as Swift's `description` does, with a trailing ".0" removed. That means plain
// decimal notation for magnitudes from 0.0001 up to 2^54 ("0.1", "1.5", "2", "0.0001", "10000000000000000"),
// and exponent notation outside that range with a signed exponent of at least two digits ("1e-05",
// "1.2345e-07", "1e+17", "-1.5e+300"). Zero is "0", negative zero "-0".
#include "platform/Json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <climits>
#include <optional>
#include <system_error>
#include <utility>

#include "platform/Unicode.h"

namespace quillet::platform::json {
namespace {

constexpr std::size_t kMaximumDepth = 512;

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;

// Whether any byte of the eight in `word` is a control character, '"', '\\', not ASCII, or (with `slashes`) '/':
// a word without one is appended as it stands.
bool needsLook(std::uint64_t word, bool slashes) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const auto hasZeroByte = [](std::uint64_t v) { return ((v - kOnes) & ~v & kHigh) != 0; };
  if ((word & kHigh) != 0) return true;
  if (((word - kOnes * 0x20) & ~word & kHigh) != 0) return true;  // a byte below 0x20
  return hasZeroByte(word ^ (kOnes * '"')) || hasZeroByte(word ^ (kOnes * '\\')) ||
         (slashes && hasZeroByte(word ^ (kOnes * '/')));
}

void appendEscapedString(TextBuffer& out, std::string_view text, const EncodeOptions& options) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Runs of bytes that stand as they are (ASCII and the bytes of other characters) are appended whole; runs of
  // plain ASCII are found eight bytes at a time, and the text is checked as UTF-8 only once a byte beyond ASCII
  // is met (from that byte on: what came before is ASCII).
  static constexpr auto kEscaped = [] {
    std::array<bool, 256> table{};
    for (std::size_t byte = 0; byte < 0x20; ++byte) table[byte] = true;
    table['"'] = table['\\'] = true;
    return table;
  }();
  const bool slashes = options.escapeSlashes;
  bool checked = false;  // the rest of the text is known to be UTF-8
  std::size_t plain = 0;
  std::size_t i = 0;
  const std::size_t start = out.size();
  out.push_back('"');
  while (i < text.size()) {
    // Eight bytes at a time; the last word of a text of eight bytes or more is its last eight (which overlap the
    // word before), and a shorter text is padded with a byte that stands as it is.
    std::uint64_t word = kOnes * 'a';
    std::size_t step = 8;
    if (text.size() - i >= 8) {
      std::memcpy(&word, text.data() + i, sizeof word);
    } else if (text.size() >= 8) {
      std::memcpy(&word, text.data() + text.size() - 8, sizeof word);
      step = text.size() - i;
    } else {
      std::memcpy(&word, text.data() + i, text.size() - i);
      step = text.size() - i;
    }
    if (!needsLook(word, slashes)) {
      i += step;
      continue;
    }
    const std::size_t end = std::min(text.size(), i + 8);
    for (; i < end; ++i) {
      const auto byte = static_cast<unsigned char>(text[i]);
      if (byte >= 0x80) {
        if (!checked) {
          if (!unicode::isValidUTF8(text.substr(i))) {
            out.truncate(start);
            throw EncodeError("A string is not valid UTF-8 and cannot be encoded as JSON.");
          }
          checked = true;
        }
        continue;
      }
      if (!kEscaped[byte] && (byte != '/' || !slashes)) continue;
      out.append(text.data() + plain, i - plain);
      plain = i + 1;
      switch (byte) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '/': out.append("\\/"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default:
          out.append("\\u00");
          out.push_back(kHex[byte >> 4]);
          out.push_back(kHex[byte & 0x0F]);
      }
    }
  }
  out.append(text.data() + plain, text.size() - plain);
  out.push_back('"');
}

// An integer in decimal, as std::to_string writes it.
template <class Integer>
void appendInteger(TextBuffer& out, Integer value) {
  std::array<char, 24> buffer;
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  out.append(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
}

void appendReal(TextBuffer& out, double value) {
  if (!std::isfinite(value)) throw EncodeError("A non-finite number cannot be encoded as JSON.");
  if (value == 0.0) {
    out.append(std::signbit(value) ? "-0" : "0");
    return;
  }
  // Shortest round-trip digits in scientific form: "-d.ddde±XX".
  std::array<char, 64> buffer;
  const auto [end, ec] =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific);
  if (ec != std::errc()) throw EncodeError("A number could not be formatted as JSON.");
  const std::string_view scientific(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
  const std::size_t ePos = scientific.find('e');
  // The significant digits alone (at most 17), and value = d.ddd × 10^exponent.
  std::array<char, 32> digitBuffer;
  std::size_t digitCount = 0;
  for (const char c : scientific.substr(0, ePos)) {
    if (c >= '0' && c <= '9') digitBuffer[digitCount++] = c;
  }
  const std::string_view digits(digitBuffer.data(), digitCount);
  const char* exponentText = scientific.data() + ePos + 1;
  if (*exponentText == '+') ++exponentText;
  int exponent = 0;
  std::from_chars(exponentText, scientific.data() + scientific.size(), exponent);
  if (value < 0) out.push_back('-');

  if (exponent < -4 || std::fabs(value) > 0x1.0p54) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits.substr(1));
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    const int magnitude = std::abs(exponent);
    if (magnitude < 10) out.push_back('0');
    appendInteger(out, magnitude);
    return;
  }
  if (exponent < 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out.append(digits);
    return;
  }
  const auto integerDigits = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= integerDigits) {
    out.append(digits);
    out.append(integerDigits - digits.size(), '0');
  } else {
    out.append(digits.substr(0, integerDigits));
    out.push_back('.');
    out.append(digits.substr(integerDigits));
  }
}

class Writer {
 public:
  explicit Writer(const EncodeOptions& options) : options_(options) {}

  void write(const nlohmann::json& value, std::size_t level) {
    switch (value.type()) {
      case nlohmann::json::value_t::null: out_.append("null"); break;
      case nlohmann::json::value_t::boolean: out_.append(value.get<bool>() ? "true" : "false"); break;
      case nlohmann::json::value_t::number_integer: appendInteger(out_, value.get<std::int64_t>()); break;
      case nlohmann::json::value_t::number_unsigned: appendInteger(out_, value.get<std::uint64_t>()); break;
      case nlohmann::json::value_t::number_float: appendReal(out_, value.get<double>()); break;
      case nlohmann::json::value_t::string:
        appendEscapedString(out_, value.get_ref<const std::string&>(), options_);
        break;
      case nlohmann::json::value_t::array: writeArray(value, level); break;
      case nlohmann::json::value_t::object: writeObject(value, level); break;
      case nlohmann::json::value_t::binary: throw EncodeError("Binary values cannot be encoded as JSON.");
      case nlohmann::json::value_t::discarded: throw EncodeError("A discarded value cannot be encoded as JSON.");
    }
  }

  std::string take() { return out_.take(); }

 private:
  void newline(std::size_t level) {
    out_.push_back('\n');
    out_.append(level * 2, ' ');
  }

  void writeArray(const nlohmann::json& array, std::size_t level) {
    if (array.empty()) {
      out_.append("[]");
      return;
    }
    out_.push_back('[');
    bool first = true;
    for (const nlohmann::json& element : array) {
      if (!first) out_.push_back(',');
      first = false;
      if (options_.prettyPrinted) newline(level + 1);
      write(element, level + 1);
    }
    if (options_.prettyPrinted) newline(level);
    out_.push_back(']');
  }

  // Objects are std::map-backed, so iteration is already in byte order of the keys.
  void writeObject(const nlohmann::json& object, std::size_t level) {
    if (object.empty()) {
      out_.append("{}");
      return;
    }
    out_.push_back('{');
    bool first = true;
    for (auto it = object.begin(); it != object.end(); ++it) {
      if (!first) out_.push_back(',');
      first = false;
      if (options_.prettyPrinted) newline(level + 1);
      appendEscapedString(out_, it.key(), options_);
      out_.append(options_.prettyPrinted ? " : " : ":");
      write(it.value(), level + 1);
    }
    if (options_.prettyPrinted) newline(level);
    out_.push_back('}');
  }

  const EncodeOptions& options_;
  TextBuffer out_;
};

// Rejects nesting deeper than kMaximumDepth before the parser builds anything. Brackets inside strings do not
// count; malformed text is left for the parser to report.
void checkDepth(std::string_view text) {
  std::size_t depth = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '[':
      case '{':
        if (++depth > kMaximumDepth) throw DecodeError("The JSON text is nested deeper than 512 levels.");
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
}

}  // namespace

void TextBuffer::grow(std::size_t count) {
  text_.resize(std::max({text_.size() * 2, used_ + count, std::size_t{256}}));
}

EncodedKey::EncodedKey(std::string_view name) {
  TextBuffer text;
  appendEscapedString(text, name, EncodeOptions{});
  text.push_back(':');
  nameStart_ = text.size();
  nameSize_ = name.size();
  text.append(name);
  text_ = text.take();
}

void TextWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (depth_ == 0) {
    if (!out_.empty()) throw EncodeError("A JSON text holds one value.");
    return;
  }
  Level& level = levels_[depth_ - 1];
  if (level.isObject) throw EncodeError("An object member needs its key first.");
  if (!level.first) out_.push_back(',');
  level.first = false;
}

void TextWriter::open(bool isObject) {
  if (depth_ == levels_.size()) levels_.emplace_back();
  Level& level = levels_[depth_++];
  level.isObject = isObject;
  level.first = true;
  level.lastKey.clear();
}

void TextWriter::beginObject() {
  beforeValue();
  out_.push_back('{');
  open(true);
}

void TextWriter::endObject() {
  if (depth_ == 0 || !levels_[depth_ - 1].isObject || afterKey_) throw EncodeError("No object to close.");
  --depth_;
  out_.push_back('}');
}

void TextWriter::beginArray() {
  beforeValue();
  out_.push_back('[');
  open(false);
}

void TextWriter::endArray() {
  if (depth_ == 0 || levels_[depth_ - 1].isObject) throw EncodeError("No array to close.");
  --depth_;
  out_.push_back(']');
}

// The open object a key goes into, its comma written; the key's text is the caller's to write.
TextWriter::Level& TextWriter::checkedKey(std::string_view name) {
  if (depth_ == 0 || !levels_[depth_ - 1].isObject || afterKey_) throw EncodeError("A key belongs in an object.");
  Level& level = levels_[depth_ - 1];
  if (!level.first) {
    if (std::string_view(level.lastKey) >= name) throw EncodeError("Object keys must come in byte order, once each.");
    out_.push_back(',');
  }
  return level;
}

void TextWriter::key(std::string_view name) {
  Level& level = checkedKey(name);
  level.first = false;
  level.lastKey.assign(name);
  appendEscapedString(out_, name, EncodeOptions{});
  out_.push_back(':');
  afterKey_ = true;
}

void TextWriter::key(const EncodedKey& key) {
  Level& level = checkedKey(key.name());
  out_.append(key.text());
  level.first = false;
  level.lastKey.assign(key.name());
  afterKey_ = true;
}

void TextWriter::string(std::string_view text) {
  beforeValue();
  appendEscapedString(out_, text, EncodeOptions{});
}

void TextWriter::boolean(bool value) {
  beforeValue();
  out_.append(value ? "true" : "false");
}

void TextWriter::real(double value) {
  beforeValue();
  appendReal(out_, value);
}

void TextWriter::integer(std::int64_t value) {
  beforeValue();
  appendInteger(out_, value);
}

void TextWriter::unsignedInteger(std::uint64_t value) {
  beforeValue();
  appendInteger(out_, value);
}

void TextWriter::encoded(std::string_view text) {
  beforeValue();
  out_.append(text);
}

std::string TextWriter::take() {
  if (depth_ != 0 || afterKey_) throw EncodeError("A JSON container was left open.");
  return out_.take();
}

std::string encode(const nlohmann::json& value, const EncodeOptions& options) {
  Writer writer(options);
  writer.write(value, 0);
  return writer.take();
}

namespace {

// The exact value of a JSON number literal the parser read as a real (a fraction or exponent, or an integer
// beyond 64 bits), from its text: a whole number that fits a 64-bit integer becomes that integer, whatever the
// parsed double rounded it to; anything else stays the parsed double.
std::optional<nlohmann::json> wholeNumberOf(std::string_view literal) {
  std::size_t i = 0;
  const bool negative = i < literal.size() && literal[i] == '-';
  if (negative) ++i;
  std::string digits;  // integer and fraction digits, the point after `point` of them
  std::int64_t point = 0;
  for (; i < literal.size() && literal[i] >= '0' && literal[i] <= '9'; ++i, ++point) digits.push_back(literal[i]);
  if (i < literal.size() && literal[i] == '.') {
    for (++i; i < literal.size() && literal[i] >= '0' && literal[i] <= '9'; ++i) digits.push_back(literal[i]);
  }
  if (i < literal.size() && (literal[i] == 'e' || literal[i] == 'E')) {
    ++i;
    bool negativeExponent = false;
    if (i < literal.size() && (literal[i] == '+' || literal[i] == '-')) negativeExponent = literal[i++] == '-';
    std::int64_t exponent = 0;
    for (; i < literal.size() && literal[i] >= '0' && literal[i] <= '9'; ++i) {
      exponent = std::min<std::int64_t>(exponent * 10 + (literal[i] - '0'), std::int64_t{1} << 40);
    }
    point += negativeExponent ? -exponent : exponent;
  }
  if (i != literal.size()) return std::nullopt;  // not the grammar's number: leave it to the parser's value
  // Leading zeros carry nothing; a digit after the point makes a fraction.
  std::size_t first = 0;
  while (first < digits.size() && digits[first] == '0') {
    ++first;
    --point;
  }
  if (first == digits.size()) return nlohmann::json(negative ? nlohmann::json(std::int64_t{0}) : nlohmann::json(std::uint64_t{0}));
  for (std::size_t d = first; d < digits.size(); ++d) {
    if (static_cast<std::int64_t>(d - first) >= point && digits[d] != '0') return std::nullopt;
  }
  if (point > 20) return std::nullopt;  // beyond every 64-bit integer
  std::uint64_t magnitude = 0;
  for (std::int64_t d = 0; d < point; ++d) {
    const std::size_t at = first + static_cast<std::size_t>(d);
    const unsigned digit = at < digits.size() ? static_cast<unsigned>(digits[at] - '0') : 0U;
    if (magnitude > (UINT64_MAX - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  if (!negative) return nlohmann::json(magnitude);
  if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
  return nlohmann::json(magnitude == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN
                                                                                : -static_cast<std::int64_t>(magnitude));
}

// Builds the document as the library's own parser does, with two rules of ours: a real literal whose exact
// value is a whole 64-bit number is kept as that integer (numberValue), and a key repeated in one object makes
// the text malformed.
class DocumentBuilder final {
 public:
  using json = nlohmann::json;

  json take() { return std::move(root_); }

  bool null() { return place(nullptr); }
  bool boolean(bool value) { return place(value); }
  bool number_integer(json::number_integer_t value) { return place(value); }
  bool number_unsigned(json::number_unsigned_t value) { return place(value); }
  bool number_float(json::number_float_t value, const json::string_t& literal) {
    return place(numberValue(value, literal));
  }
  bool string(json::string_t& value) { return place(std::move(value)); }
  bool binary(json::binary_t& value) { return place(json::binary(std::move(value))); }
  bool start_object(std::size_t) {
    open_.push_back(placed(json::value_t::object));
    return true;
  }
  bool key(json::string_t& name) {
    json& object = *open_.back();
    if (object.contains(name)) throw DecodeError("The key \"" + name + "\" appears more than once in one object.");
    member_ = &object[name];
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    open_.push_back(placed(json::value_t::array));
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    throw DecodeError(error.what());
  }

 private:
  template <class Value>
  bool place(Value&& value) {
    placed(std::forward<Value>(value));
    return true;
  }
  template <class Value>
  json* placed(Value&& value) {
    if (open_.empty()) {
      root_ = json(std::forward<Value>(value));
      return &root_;
    }
    json& container = *open_.back();
    if (container.is_array()) {
      container.emplace_back(std::forward<Value>(value));
      return &container.back();
    }
    *member_ = json(std::forward<Value>(value));
    return member_;
  }

  json root_;
  std::vector<json*> open_;
  json* member_ = nullptr;
};

}  // namespace

nlohmann::json numberValue(double parsed, std::string_view literal) {
  if (auto whole = wholeNumberOf(literal)) return std::move(*whole);
  return parsed;
}

nlohmann::json parse(std::string_view text) {
  checkDepth(text);
  DocumentBuilder builder;
  nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
  return builder.take();
}

const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace quillet::platform::json
