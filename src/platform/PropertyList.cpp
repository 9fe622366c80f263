#include "platform/PropertyList.h"

#include <plist/plist.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

namespace quillet::platform::plist {

namespace {

// Nesting deeper than this is refused: the value tree is built and destroyed recursively.
constexpr int kMaximumDepth = 512;

struct NodeDeleter {
  void operator()(void* node) const {
    if (node != nullptr) plist_free(static_cast<plist_t>(node));
  }
};
using NodePtr = std::unique_ptr<void, NodeDeleter>;

struct MallocDeleter {
  void operator()(void* memory) const { std::free(memory); }
};
using MallocPtr = std::unique_ptr<char, MallocDeleter>;

std::uint64_t readBigEndian(const std::uint8_t* bytes, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value = (value << 8) | bytes[i];
  return value;
}

void appendBigEndian(Bytes& out, std::uint64_t value, std::size_t width) {
  for (std::size_t i = width; i-- > 0;) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t codePoint = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      codePoint = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      codePoint = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      codePoint = lead & 0x07;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      codePoint = (codePoint << 6) | (next & 0x3F);
    }
    static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (codePoint < kSmallest[length] || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

constexpr const char* kIntegerBeyond64Bits = "The property list holds an integer that does not fit in 64 bits.";

bool isXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The text of one <integer> element of an XML property list, as libplist reads it: XML white space around an
// optional sign and decimal digits, or "0x" and hexadecimal digits. libplist reads the longest prefix it can and
// saturates what does not fit ("1.5" is 1, "18446744073709551616" is UINT64_MAX, "-9223372036854775809" becomes
// INT64_MAX), so the literal is checked here: a whole number from -2^63 to 2^64 - 1, nothing else.
void checkIntegerLiteral(std::string_view literal) {
  while (!literal.empty() && isXmlSpace(literal.front())) literal.remove_prefix(1);
  while (!literal.empty() && isXmlSpace(literal.back())) literal.remove_suffix(1);
  bool negative = false;
  if (!literal.empty() && (literal.front() == '+' || literal.front() == '-')) {
    negative = literal.front() == '-';
    literal.remove_prefix(1);
  }
  unsigned base = 10;
  if (literal.size() > 1 && literal[0] == '0' && (literal[1] == 'x' || literal[1] == 'X')) {
    base = 16;
    literal.remove_prefix(2);
  }
  if (literal.empty()) throw ParseError("The property list holds an integer that is not a whole number.");
  std::uint64_t magnitude = 0;
  bool beyond = false;
  for (const char c : literal) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else throw ParseError("The property list holds an integer that is not a whole number.");
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / base) beyond = true;
    else magnitude = magnitude * base + digit;
  }
  if (beyond || (negative && magnitude > std::uint64_t{1} << 63)) throw ParseError(kIntegerBeyond64Bits);
}

// Checks the literal of every <integer> element of an XML property list (comments, CDATA sections, processing
// instructions and the document type declaration are passed over; an empty element is no whole number).
void checkXmlIntegers(std::string_view text) {
  const auto skipPast = [&](std::size_t from, std::string_view end) {
    const std::size_t at = text.find(end, from);
    return at == std::string_view::npos ? text.size() : at + end.size();
  };
  std::size_t at = text.find('<');
  while (at != std::string_view::npos && at < text.size()) {
    const std::string_view rest = text.substr(at);
    std::size_t next = at + 1;
    if (rest.starts_with("<!--")) {
      next = skipPast(at + 4, "-->");
    } else if (rest.starts_with("<![CDATA[")) {
      next = skipPast(at + 9, "]]>");
    } else if (rest.starts_with("<?")) {
      next = skipPast(at + 2, "?>");
    } else if (rest.starts_with("<!")) {
      next = skipPast(at + 2, ">");
    } else if (rest.starts_with("<integer") &&
               (rest.size() == 8 || rest[8] == '>' || rest[8] == '/' || isXmlSpace(rest[8]))) {
      const std::size_t tagEnd = text.find('>', at);
      if (tagEnd == std::string_view::npos) return;  // not XML: libplist refuses it
      if (text[tagEnd - 1] == '/') throw ParseError("The property list holds an integer that is not a whole number.");
      const std::size_t close = text.find("</integer", tagEnd + 1);
      if (close == std::string_view::npos) return;
      checkIntegerLiteral(text.substr(tagEnd + 1, close - tagEnd - 1));
      next = close;
    }
    at = text.find('<', next);
  }
}

// The frame of a binary property list: its trailer and offset table, checked against the buffer.
class BinaryLayout {
 public:
  static constexpr std::size_t kHeaderSize = 8;
  static constexpr std::size_t kTrailerSize = 32;

  explicit BinaryLayout(ByteView data) : data_(data) {
    if (data.size() < kHeaderSize + kTrailerSize || std::memcmp(data.data(), "bplist00", kHeaderSize) != 0) {
      throw ParseError("The binary property list is truncated.");
    }
    const std::uint8_t* trailer = data.data() + data.size() - kTrailerSize;
    offsetSize_ = trailer[6];
    referenceSize_ = trailer[7];
    objectCount_ = readBigEndian(trailer + 8, 8);
    topObject_ = readBigEndian(trailer + 16, 8);
    tableOffset_ = readBigEndian(trailer + 24, 8);
    const std::uint64_t end = data.size() - kTrailerSize;
    if (offsetSize_ < 1 || offsetSize_ > 8 || referenceSize_ < 1 || referenceSize_ > 8 || objectCount_ == 0 ||
        objectCount_ > end || topObject_ >= objectCount_ || tableOffset_ < kHeaderSize || tableOffset_ > end ||
        (end - tableOffset_) / offsetSize_ < objectCount_) {
      throw ParseError("The binary property list has a damaged trailer.");
    }
  }

  std::uint64_t objectCount() const { return objectCount_; }
  std::uint64_t topObject() const { return topObject_; }

  // Offset of an object's marker byte.
  std::size_t objectOffset(std::uint64_t index) const {
    const std::uint64_t offset = readBigEndian(data_.data() + tableOffset_ + index * offsetSize_, offsetSize_);
    if (offset < kHeaderSize || offset >= tableOffset_) throw ParseError("A binary property list object is out of range.");
    return static_cast<std::size_t>(offset);
  }

  // References held by a container object (arrays, sets, dictionaries: keys then values); empty for scalars.
  std::vector<std::uint64_t> references(std::uint64_t index) const {
    std::size_t position = objectOffset(index);
    const unsigned type = data_[position] >> 4;
    if (type != 0xA && type != 0xC && type != 0xD) return {};
    std::uint64_t count = readCount(position);
    if (type == 0xD) {
      if (count > std::numeric_limits<std::uint64_t>::max() / 2) throw ParseError("A binary property list count is damaged.");
      count *= 2;
    }
    if (count > (data_.size() - position) / referenceSize_) throw ParseError("A binary property list container is truncated.");
    std::vector<std::uint64_t> result;
    result.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t reference = readBigEndian(data_.data() + position + i * referenceSize_, referenceSize_);
      if (reference >= objectCount_) throw ParseError("A binary property list reference is out of range.");
      result.push_back(reference);
    }
    return result;
  }

  // True for an ASCII or UTF-16 string object holding a NUL character (libplist aborts on reading one).
  bool isStringWithNul(std::uint64_t index) const {
    std::size_t position = objectOffset(index);
    const unsigned type = data_[position] >> 4;
    if (type != 0x5 && type != 0x6) return false;
    const std::uint64_t count = readCount(position);
    const std::uint64_t width = type == 0x5 ? 1 : 2;
    if (count > (data_.size() - position) / width) throw ParseError("A binary property list string is truncated.");
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint8_t* unit = data_.data() + position + i * width;
      if (unit[0] == 0 && (width == 1 || unit[1] == 0)) return true;
    }
    return false;
  }

  // True for a sixteen-byte integer object whose upper eight bytes are not zero: a value beyond what 64 bits hold
  // (libplist keeps the lower eight bytes alone, and so would read another number). The system writes the
  // unsigned integers above INT64_MAX in this form, with the upper bytes zero, and every negative one in eight.
  bool isIntegerBeyond64Bits(std::uint64_t index) const {
    const std::size_t position = objectOffset(index);
    if (data_[position] != 0x14) return false;
    need(position + 1, 16);
    return readBigEndian(data_.data() + position + 1, 8) != 0;
  }

  std::uint8_t marker(std::uint64_t index) const { return data_[objectOffset(index)]; }
  // Bytes that follow an object's marker byte.
  ByteView payload(std::uint64_t index, std::size_t length) const {
    const std::size_t position = objectOffset(index) + 1;
    need(position, length);
    return data_.subspan(position, length);
  }

 private:
  // The element count of the object whose marker is at position (the low nibble, or 0xF and an integer
  // object); position is left at the first byte after it.
  std::uint64_t readCount(std::size_t& position) const {
    std::uint64_t count = data_[position++] & 0x0F;
    if (count != 0x0F) return count;
    need(position, 1);
    const std::uint8_t sizeMarker = data_[position++];
    if ((sizeMarker >> 4) != 0x1 || (sizeMarker & 0x0F) > 3) throw ParseError("A binary property list count is damaged.");
    const std::size_t width = std::size_t{1} << (sizeMarker & 0x0F);
    need(position, width);
    count = readBigEndian(data_.data() + position, width);
    position += width;
    return count;
  }

  void need(std::size_t position, std::size_t length) const {
    if (position > data_.size() || data_.size() - position < length) {
      throw ParseError("A binary property list object is truncated.");
    }
  }

  ByteView data_;
  std::uint64_t offsetSize_ = 0;
  std::uint64_t referenceSize_ = 0;
  std::uint64_t objectCount_ = 0;
  std::uint64_t topObject_ = 0;
  std::uint64_t tableOffset_ = 0;
};

// libplist expands a binary property list into a tree and copies an object once for every reference to it,
// so a few hundred bytes whose containers share each other can stand for billions of nodes. The object graph
// is therefore measured (node count after expansion, nesting depth, cycles) before libplist sees it, and
// strings holding NUL, on which libplist's accessors abort, are refused on the way.
class ExpansionCheck {
 public:
  ExpansionCheck(const BinaryLayout& layout, std::uint64_t maximumNodes)
      : layout_(layout), maximumNodes_(maximumNodes), state_(layout.objectCount(), kUnvisited),
        nodes_(layout.objectCount(), 0) {}

  void run() { visit(layout_.topObject(), 1); }

 private:
  static constexpr std::uint8_t kUnvisited = 0, kVisiting = 1, kDone = 2;

  std::uint64_t visit(std::uint64_t index, int depth) {
    if (state_[index] == kDone) return nodes_[index];
    if (state_[index] == kVisiting) throw ParseError("The binary property list contains a cycle.");
    if (depth > kMaximumDepth) throw ParseError("The property list is nested too deeply.");
    if (layout_.isStringWithNul(index)) throw ParseError("The property list holds a string with a NUL character.");
    if (layout_.isIntegerBeyond64Bits(index)) throw ParseError(kIntegerBeyond64Bits);
    state_[index] = kVisiting;
    std::uint64_t total = 1;
    for (std::uint64_t child : layout_.references(index)) {
      total += visit(child, depth + 1);
      if (total > maximumNodes_) throw ParseError("The property list expands to too many objects.");
    }
    state_[index] = kDone;
    nodes_[index] = total;
    return total;
  }

  const BinaryLayout& layout_;
  std::uint64_t maximumNodes_;
  std::vector<std::uint8_t> state_;
  std::vector<std::uint64_t> nodes_;
};

// libplist 2.2 stores integers as 64-bit patterns and dates as doubles but its accessors lose the sign of
// integers and dates and cut dates to whole microseconds; the binary form of a lone copy of the node keeps
// both exactly.
Bytes binaryOfCopy(plist_t node) {
  NodePtr copy(plist_copy(node));
  char* raw = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(copy.get(), &raw, &length);
  MallocPtr owner(raw);
  if (raw == nullptr) throw ParseError("The property list value cannot be read.");
  return Bytes(raw, raw + length);
}

Value readInteger(plist_t node) {
  std::uint64_t value = 0;
  plist_get_uint_val(node, &value);
  if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return Value(static_cast<std::int64_t>(value));
  }
  // Either a negative integer (8-byte form) or an unsigned one above INT64_MAX (16-byte form, as the system
  // writes such numbers), which is kept unsigned rather than wrapped.
  const Bytes bytes = binaryOfCopy(node);
  const BinaryLayout layout(bytes);
  if (layout.marker(layout.topObject()) == 0x13) return Value(static_cast<std::int64_t>(value));
  return Value(value);
}

Date readDate(plist_t node) {
  const Bytes bytes = binaryOfCopy(node);
  const BinaryLayout layout(bytes);
  if (layout.marker(layout.topObject()) != 0x33) throw ParseError("The property list date cannot be read.");
  const std::uint64_t pattern = readBigEndian(layout.payload(layout.topObject(), 8).data(), 8);
  double seconds = 0;
  static_assert(sizeof(seconds) == sizeof(pattern));
  std::memcpy(&seconds, &pattern, sizeof(seconds));
  if (!std::isfinite(seconds)) throw ParseError("The property list holds a date that is not a finite number.");
  return Date{seconds};
}

Value fromNode(plist_t node, int depth) {
  if (depth > kMaximumDepth) throw ParseError("The property list is nested too deeply.");
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      std::uint8_t value = 0;
      plist_get_bool_val(node, &value);
      return Value(value != 0);
    }
    case PLIST_UINT:
      return readInteger(node);
    case PLIST_REAL: {
      double value = 0;
      plist_get_real_val(node, &value);
      return Value(value);
    }
    case PLIST_STRING: {
      // Not plist_get_string_val: it asserts (aborts) on a string that holds a NUL.
      std::uint64_t length = 0;
      const char* text = plist_get_string_ptr(node, &length);
      if (text == nullptr) return Value(std::string());
      std::string value(text, static_cast<std::size_t>(length));
      if (value.find('\0') != std::string::npos) throw ParseError("The property list holds a string with a NUL character.");
      if (!isValidUtf8(value)) throw ParseError("The property list holds a string that is not valid UTF-8.");
      return Value(std::move(value));
    }
    case PLIST_DATA: {
      char* raw = nullptr;
      std::uint64_t length = 0;
      plist_get_data_val(node, &raw, &length);
      MallocPtr owner(raw);
      if (raw == nullptr) return Value(Bytes{});
      const auto* begin = reinterpret_cast<const std::uint8_t*>(raw);
      return Value(Bytes(begin, begin + length));
    }
    case PLIST_DATE:
      return Value(readDate(node));
    case PLIST_ARRAY: {
      Array array;
      const std::uint32_t size = plist_array_get_size(node);
      array.reserve(size);
      for (std::uint32_t i = 0; i < size; ++i) array.push_back(fromNode(plist_array_get_item(node, i), depth + 1));
      return Value(std::move(array));
    }
    case PLIST_DICT: {
      Dictionary dictionary;
      plist_dict_iter rawIterator = nullptr;
      plist_dict_new_iter(node, &rawIterator);
      MallocPtr iterator(static_cast<char*>(rawIterator));
      while (true) {
        char* rawKey = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, rawIterator, &rawKey, &item);
        MallocPtr key(rawKey);
        if (item == nullptr) break;
        std::string keyText(rawKey != nullptr ? rawKey : "");
        if (!isValidUtf8(keyText)) throw ParseError("The property list holds a key that is not valid UTF-8.");
        dictionary.insert_or_assign(std::move(keyText), fromNode(item, depth + 1));
      }
      return Value(std::move(dictionary));
    }
    default:
      throw ParseError("The property list holds a value of an unsupported type.");
  }
}

// libplist's binary writer turns text into UTF-16 and writes unreadable output for malformed UTF-8; a C string
// cannot carry NUL. Both are refused before anything is written.
const std::string& checkedText(const std::string& text) {
  if (text.find('\0') != std::string::npos) {
    throw std::invalid_argument("A property list string or key cannot contain a NUL character.");
  }
  if (!isValidUtf8(text)) throw std::invalid_argument("A property list string or key must be valid UTF-8.");
  return text;
}

// A node made by letting libplist read a binary property list of one object (marker byte and payload): the
// way to get values that its node constructors cannot make.
NodePtr nodeOfOneObject(std::uint8_t marker, std::initializer_list<std::uint64_t> payloadWords, const char* what) {
  Bytes bytes = bytesFromString("bplist00");
  bytes.push_back(marker);
  for (std::uint64_t word : payloadWords) appendBigEndian(bytes, word, 8);
  const std::size_t tableOffset = bytes.size();
  bytes.push_back(static_cast<std::uint8_t>(BinaryLayout::kHeaderSize));  // the offset table: one entry
  bytes.insert(bytes.end(), 6, 0);
  bytes.push_back(1);  // offset size
  bytes.push_back(1);  // reference size
  appendBigEndian(bytes, 1, 8);
  appendBigEndian(bytes, 0, 8);
  appendBigEndian(bytes, tableOffset, 8);
  plist_t node = nullptr;
  plist_from_memory(reinterpret_cast<const char*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()), &node);
  if (node == nullptr) throw std::runtime_error(std::string("libplist refused ") + what + ".");
  return NodePtr(node);
}

// A date node holding exactly this double (libplist's date constructor takes 32-bit seconds and whole
// microseconds).
NodePtr dateNode(const Date& date) {
  if (!std::isfinite(date.secondsSinceReferenceDate)) {
    throw std::invalid_argument("A property list date must be a finite number of seconds.");
  }
  std::uint64_t pattern = 0;
  std::memcpy(&pattern, &date.secondsSinceReferenceDate, sizeof(pattern));
  return nodeOfOneObject(0x33, {pattern}, "a date");
}

// An integer node that libplist writes as the unsigned value (the 16-byte binary form): plist_new_uint would
// write the 8-byte signed form, which reads back negative.
NodePtr unsignedNode(std::uint64_t value) { return nodeOfOneObject(0x14, {0, value}, "an unsigned integer"); }

// The binary property list of a dictionary written straight from the values, for the common types (see
// serializeBinary): std::nullopt for a tree holding anything else, which libplist's writer writes (or refuses).
class DirectBinaryWriter final {
 public:
  std::optional<Bytes> write(const Dictionary& root) {
    rootDictionary_ = &root;
    if (!flatten()) return std::nullopt;
    const std::uint64_t count = objects_.size();
    refSize_ = byteCountFor(count - 1);
    out_.reserve(payload_ + 64 + static_cast<std::size_t>(count) * (refSize_ * 2 + 10));
    const char header[] = "bplist00";
    out_.insert(out_.end(), header, header + 8);
    std::vector<std::uint64_t> offsets;
    offsets.reserve(objects_.size());
    for (const Object& object : objects_) {
      offsets.push_back(out_.size());
      writeObject(object);
    }
    const std::uint64_t tableOffset = out_.size();
    const unsigned offsetSize = byteCountFor(tableOffset);
    for (const std::uint64_t offset : offsets) appendBigEndian(offset, offsetSize);
    out_.insert(out_.end(), 6, 0);
    out_.push_back(static_cast<std::uint8_t>(offsetSize));
    out_.push_back(static_cast<std::uint8_t>(refSize_));
    appendBigEndian(count, 8);
    appendBigEndian(0, 8);  // the root is the first object
    appendBigEndian(tableOffset, 8);
    return std::move(out_);
  }

 private:
  struct Object {
    const Value* value = nullptr;  // none: a dictionary key (text) or the root dictionary
    const std::string* key = nullptr;
    std::vector<std::uint64_t> references;
  };

  static unsigned byteCountFor(std::uint64_t largest) {
    if (largest <= 0xff) return 1;
    if (largest <= 0xffff) return 2;
    if (largest <= 0xffffffffu) return 4;
    return 8;
  }
  static bool isPlainAscii(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c != '\0' && static_cast<unsigned char>(c) < 0x80; });
  }

  // Numbers every object breadth-first (the root first) and takes the references of each container.
  bool flatten() {
    objects_.push_back(Object{});
    for (std::size_t i = 0; i < objects_.size(); ++i) {
      const Dictionary* dictionary = nullptr;
      const Array* array = nullptr;
      if (objects_[i].key != nullptr) {
        payload_ += objects_[i].key->size();
        continue;
      }
      if (objects_[i].value == nullptr) {
        dictionary = rootDictionary_;
      } else {
        const Value& value = *objects_[i].value;
        if (const auto* text = value.as<std::string>()) {
          if (!isPlainAscii(*text)) return false;
          payload_ += text->size();
        } else if (const auto* data = value.as<Bytes>()) {
          payload_ += data->size();
        } else if (value.as<Date>() != nullptr || value.as<std::uint64_t>() != nullptr) {
          return false;
        }
        dictionary = value.as<Dictionary>();
        array = value.as<Array>();
      }
      std::vector<std::uint64_t> references;
      if (dictionary != nullptr) {
        references.reserve(dictionary->size() * 2);
        for (const auto& [key, member] : *dictionary) {
          if (!isPlainAscii(key)) return false;
          references.push_back(objects_.size());
          objects_.push_back(Object{nullptr, &key, {}});
        }
        for (const auto& [key, member] : *dictionary) {
          references.push_back(objects_.size());
          objects_.push_back(Object{&member, nullptr, {}});
        }
      } else if (array != nullptr) {
        references.reserve(array->size());
        for (const Value& element : *array) {
          references.push_back(objects_.size());
          objects_.push_back(Object{&element, nullptr, {}});
        }
      }
      objects_[i].references = std::move(references);
    }
    return true;
  }

  void appendBigEndian(std::uint64_t value, unsigned bytes) { plist::appendBigEndian(out_, value, bytes); }
  void appendInteger(std::uint64_t value) {
    const unsigned bytes = byteCountFor(value);
    const unsigned power = bytes == 1 ? 0 : bytes == 2 ? 1 : bytes == 4 ? 2 : 3;
    out_.push_back(static_cast<std::uint8_t>(0x10 | power));
    appendBigEndian(value, bytes);
  }
  void appendMarker(std::uint8_t kind, std::uint64_t count) {
    if (count < 15) {
      out_.push_back(static_cast<std::uint8_t>(kind | count));
    } else {
      out_.push_back(static_cast<std::uint8_t>(kind | 0x0f));
      appendInteger(count);
    }
  }
  void appendText(const std::string& text) {
    appendMarker(0x50, text.size());
    out_.insert(out_.end(), text.begin(), text.end());
  }
  void appendReferences(const Object& object, std::uint8_t kind, std::uint64_t count) {
    appendMarker(kind, count);
    for (const std::uint64_t reference : object.references) appendBigEndian(reference, refSize_);
  }
  void writeObject(const Object& object) {
    if (object.key != nullptr) return appendText(*object.key);
    if (object.value == nullptr) return appendReferences(object, 0xd0, rootDictionary_->size());
    const Value& value = *object.value;
    if (const auto* flag = value.as<bool>()) {
      out_.push_back(*flag ? 0x09 : 0x08);
    } else if (const auto* integer = value.as<std::int64_t>()) {
      if (*integer < 0) {
        out_.push_back(0x13);  // a negative integer takes the eight-byte (signed) form
        appendBigEndian(static_cast<std::uint64_t>(*integer), 8);
      } else {
        appendInteger(static_cast<std::uint64_t>(*integer));
      }
    } else if (const auto* real = value.as<double>()) {
      std::uint64_t bits = 0;
      std::memcpy(&bits, real, sizeof bits);
      out_.push_back(0x23);
      appendBigEndian(bits, 8);
    } else if (const auto* text = value.as<std::string>()) {
      appendText(*text);
    } else if (const auto* data = value.as<Bytes>()) {
      appendMarker(0x40, data->size());
      out_.insert(out_.end(), data->begin(), data->end());
    } else if (const auto* array = value.as<Array>()) {
      appendReferences(object, 0xa0, array->size());
    } else if (const auto* dictionary = value.as<Dictionary>()) {
      appendReferences(object, 0xd0, dictionary->size());
    }
  }

  const Dictionary* rootDictionary_ = nullptr;
  std::vector<Object> objects_;
  std::size_t payload_ = 0;
  unsigned refSize_ = 1;
  Bytes out_;
};

NodePtr toNode(const Value& value);

NodePtr dictionaryNode(const Dictionary& item) {
  NodePtr dictionary(plist_new_dict());
  for (const auto& [key, element] : item) {
    // The key is checked before the element is built: a refused key must not strand a released node.
    const std::string& checkedKey = checkedText(key);
    NodePtr node = toNode(element);
    plist_dict_set_item(dictionary.get(), checkedKey.c_str(), node.release());
  }
  return dictionary;
}

NodePtr toNode(const Value& value) {
  return std::visit(
      [](const auto& item) -> NodePtr {
        using T = std::decay_t<decltype(item)>;
        if constexpr (std::is_same_v<T, bool>) {
          return NodePtr(plist_new_bool(item ? 1 : 0));
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          // libplist writes the 64-bit pattern as a signed integer unless it was parsed as a large unsigned one.
          return NodePtr(plist_new_uint(static_cast<std::uint64_t>(item)));
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          return unsignedNode(item);
        } else if constexpr (std::is_same_v<T, double>) {
          return NodePtr(plist_new_real(item));
        } else if constexpr (std::is_same_v<T, std::string>) {
          return NodePtr(plist_new_string(checkedText(item).c_str()));
        } else if constexpr (std::is_same_v<T, Bytes>) {
          return NodePtr(plist_new_data(reinterpret_cast<const char*>(item.data()), item.size()));
        } else if constexpr (std::is_same_v<T, Date>) {
          return dateNode(item);
        } else if constexpr (std::is_same_v<T, Array>) {
          NodePtr array(plist_new_array());
          for (const Value& element : item) plist_array_append_item(array.get(), toNode(element).release());
          return array;
        } else {
          static_assert(std::is_same_v<T, Dictionary>);
          return dictionaryNode(item);
        }
      },
      value.storage);
}

}  // namespace

const Value* Value::get(const std::string& key) const {
  const auto* dictionary = as<Dictionary>();
  if (dictionary == nullptr) return nullptr;
  const auto found = dictionary->find(key);
  return found == dictionary->end() ? nullptr : &found->second;
}

std::optional<std::string> Value::string(const std::string& key) const {
  const Value* member = get(key);
  if (member == nullptr) return std::nullopt;
  const auto* text = member->as<std::string>();
  if (text == nullptr) return std::nullopt;
  return *text;
}

Value parse(ByteView data, std::size_t maximumSize) {
  if (data.size() > maximumSize || data.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw ParseError("The property list is larger than " + std::to_string(maximumSize) + " bytes.");
  }
  if (data.empty()) throw ParseError("The property list is empty.");
  const auto* chars = reinterpret_cast<const char*>(data.data());
  const auto length = static_cast<std::uint32_t>(data.size());
  if (plist_is_binary(chars, length) != 0) {
    const BinaryLayout layout(data);
    ExpansionCheck(layout, 4 * static_cast<std::uint64_t>(data.size()) + 65536).run();
  } else {
    checkXmlIntegers(std::string_view(chars, length));
  }
  plist_t raw = nullptr;
  plist_from_memory(chars, length, &raw);
  if (raw == nullptr) throw ParseError("The data is not a property list.");
  NodePtr root(raw);
  return fromNode(raw, 1);
}

namespace {

Bytes written(const NodePtr& root, Format format) {
  char* raw = nullptr;
  std::uint32_t length = 0;
  if (format == Format::xml) {
    plist_to_xml(root.get(), &raw, &length);
  } else {
    plist_to_bin(root.get(), &raw, &length);
  }
  MallocPtr owner(raw);
  if (raw == nullptr) throw std::runtime_error("libplist could not write the property list.");
  return Bytes(raw, raw + length);
}

}  // namespace

Bytes serialize(const Value& value, Format format) { return written(toNode(value), format); }

Bytes serializeBinary(const Dictionary& root) {
  if (std::optional<Bytes> direct = DirectBinaryWriter().write(root)) return std::move(*direct);
  return written(dictionaryNode(root), Format::binary);
}

}  // namespace quillet::platform::plist
