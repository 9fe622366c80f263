/*
 * Turns XPC messages into length-prefixed CBOR frames and back. Encoder appends a value to a byte
 * buffer and can leave large byte strings out of it, recording only where they belong; Decoder
 * walks a body once, taking such payloads from a separate list at the recorded positions. Requests
 * and replies have a direct path, which writes and reads the envelope without building a value for
 * it, and a general path through makeRequestMessage, makeReplyMessage and the two parsers. Both
 * paths must agree on member names, order and limits. Malformed input gives an empty result or
 * EnvelopeForm::undecodable, whereas encoding failures throw.
 */
#include "platform/XpcCbor.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace quillet::platform::xpc {
namespace {

// These numbers are part of the wire format: Encoder writes them and Decoder::tagged refuses all
// others, so changing one cuts off a peer that still uses the old number.
constexpr std::uint64_t kTagDate = 1;
constexpr std::uint64_t kTagUrl = 32;
constexpr std::uint64_t kTagError = 40001;
constexpr std::uint64_t kTagObject = 40002;
// The inline bytes most messages need (requests and replies without large payloads are a few hundred bytes).
constexpr std::size_t kInitialFrameCapacity = 512;

// Appends `count` bytes at once: the encoder writes every head, number and string as one run.
void append(Bytes& out, const std::uint8_t* bytes, std::size_t count) { out.insert(out.end(), bytes, bytes + count); }

// `first`, then the big-endian bytes of `value`'s low `Count` bytes, into `into`; returns the length.
template <std::size_t Count>
std::size_t bigEndian(std::uint8_t* into, std::uint8_t first, std::uint64_t value) {
  into[0] = first;
  for (std::size_t k = 0; k < Count; ++k) into[1 + k] = static_cast<std::uint8_t>(value >> (8 * (Count - 1 - k)));
  return 1 + Count;
}

// A head is the major type in the top three bits and, below them, either the argument itself
// (under 24) or a code for the 1, 2, 4 or 8 bytes that follow. The shortest form is chosen: a map
// of 3 pairs is 0xa3, and the integer 500 is 0x19 0x01 0xf4. The literals in Decoder::request and
// Decoder::reply depend on this choice.
void putHead(Bytes& out, std::uint8_t major, std::uint64_t argument) {
  const std::uint8_t m = static_cast<std::uint8_t>(major << 5);
  if (argument < 24) {
    out.push_back(static_cast<std::uint8_t>(m | argument));
    return;
  }
  std::uint8_t head[9];
  std::size_t length;
  if (argument <= 0xff) {
    length = bigEndian<1>(head, m | 24, argument);
  } else if (argument <= 0xffff) {
    length = bigEndian<2>(head, m | 25, argument);
  } else if (argument <= 0xffffffffULL) {
    length = bigEndian<4>(head, m | 26, argument);
  } else {
    length = bigEndian<8>(head, m | 27, argument);
  }
  append(out, head, length);
}

void putText(Bytes& out, std::string_view text) {
  putHead(out, 3, text.size());
  out.insert(out.end(), text.begin(), text.end());
}

void putInteger(Bytes& out, std::int64_t v) {
  if (v >= 0) {
    putHead(out, 0, static_cast<std::uint64_t>(v));
  } else {
    // A negative v is stored as -1 - v, so -500 is written with argument 499. Adding 1 before
    // negating keeps the smallest int64 from overflowing: it becomes the largest int64.
    putHead(out, 1, static_cast<std::uint64_t>(-(v + 1)));
  }
}

void putDouble(Bytes& out, double d) {
  std::uint64_t bits;
  // The bit pattern is copied, not converted, so every double keeps its exact bits. 1.0 is written
  // as 0xfb 0x3f 0xf0 and six zero bytes.
  std::memcpy(&bits, &d, sizeof bits);
  std::uint8_t run[9];
  append(out, run, bigEndian<8>(run, 0xfb, bits));
}

// Holds only a reference to the output and a pointer to the out-of-line list, so a copy of an
// Encoder goes on writing to the same frame. With a null list every byte string is written inline.
class Encoder {
 public:
  Encoder(Bytes& out, std::vector<EncodedFrame::OutOfLine>* outOfLine) : out_(out), outOfLine_(outOfLine) {}

  void encode(const Value& value) { std::visit([this](const auto& v) { put(v); }, value.storage); }
  void encode(const Array& array) { put(array); }
  void encode(const ErrorValue& error) {
    putHead(out_, 6, kTagError);
    putHead(out_, 4, 3);
    putText(out_, error.domain);
    putInteger(out_, error.code);
    put(error.userInfo);
  }

 private:
  // Simple values are one byte, 0xe0 plus a code: 20 to 23 give 0xf4 to 0xf7 for false, true, Null
  // and Nil, the same codes that Decoder::item reads back.
  void put(const Nil&) { out_.push_back(0xf7); }
  void put(const Null&) { out_.push_back(0xf6); }
  void put(bool b) { out_.push_back(b ? 0xf5 : 0xf4); }
  void put(std::int64_t i) { putInteger(out_, i); }
  void put(double d) { putDouble(out_, d); }
  void put(const std::string& s) { putText(out_, s); }
  void put(const Bytes& b) {
    putHead(out_, 2, b.size());
    if (outOfLine_ && b.size() >= kOutOfLineThreshold) {
      // The head stays inline and only the bytes are left out. The offset is the inline position
      // just after that head, counted from the start of the buffer and so including the frame
      // header. The view points into the caller's value, which must stay alive and unchanged until
      // the frame has been sent or flattened.
      outOfLine_->push_back({out_.size(), ByteView(b.data(), b.size())});
    } else {
      out_.insert(out_.end(), b.begin(), b.end());
    }
  }
  void put(const Array& a) {
    putHead(out_, 4, a.size());
    for (const auto& element : a) encode(element);
  }
  void put(const Dictionary& d) {
    putHead(out_, 5, d.size());
    for (const auto& [k, v] : d) {
      encode(k);
      encode(v);
    }
  }
  void put(const Url& u) {
    putHead(out_, 6, kTagUrl);
    putText(out_, u.text);
  }
  void put(const Date& d) {
    putHead(out_, 6, kTagDate);
    putDouble(out_, d.secondsSince1970);
  }
  // The vector serves as a holder for exactly one error; any other count has no wire form and
  // throws, leaving the output partly written.
  void put(const std::vector<ErrorValue>& holder) {
    if (holder.size() != 1) throw std::invalid_argument("malformed error value");
    encode(holder.front());
  }
  void put(const std::vector<Object>& holder) {
    if (holder.size() != 1) throw std::invalid_argument("malformed object value");
    const auto& o = holder.front();
    // An object is a tagged array of three: class name, secure-coding flag, and a map from text
    // keys to values. Decoder::tagged reads the members in this same order.
    putHead(out_, 6, kTagObject);
    putHead(out_, 4, 3);
    putText(out_, o.className);
    out_.push_back(o.requiresSecureCoding ? 0xf5 : 0xf4);
    putHead(out_, 5, o.fields.size());
    for (const auto& [k, v] : o.fields) {
      putText(out_, k);
      encode(v);
    }
  }

  Bytes& out_;
  std::vector<EncodedFrame::OutOfLine>* outOfLine_;
};

void encode(Bytes& out, const Value& value) { Encoder(out, nullptr).encode(value); }

// Accepts only well-formed UTF-8: it refuses stray or missing continuation bytes, sequences cut
// off by the end, surrogates, code points above 0x10ffff and encodings longer than needed. For
// example 0xc0 0x80 decodes to 0 in two bytes, which is below 0x80, so it is refused.
bool isValidUtf8(const std::uint8_t* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time: most text is ASCII.
    std::uint64_t eight;
    // The mask tests the top bit of all eight bytes at once, so byte order does not matter. memcpy
    // is used because p + i may not be aligned for a 64-bit load.
    if (i + sizeof eight <= n && (std::memcpy(&eight, p + i, sizeof eight), (eight & 0x8080808080808080ULL) == 0)) {
      i += sizeof eight;
      continue;
    }
    const std::uint8_t c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t length;
    std::uint32_t cp;
    if ((c & 0xe0) == 0xc0) {
      length = 2;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      length = 3;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      length = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + length > n) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((p[i + k] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3f);
    }
    if ((length == 2 && cp < 0x80) || (length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000) ||
        cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    i += length;
  }
  return true;
}

// Items are decoded in place, into the value (or the array element, dictionary member or object field) that
// will hold them: a message's values are built once, not moved up through every level that contains them.
class Decoder {
 public:
  explicit Decoder(ByteView bytes, std::vector<OutOfLineBytes>* outOfLine = nullptr)
      : data_(bytes.data()), size_(bytes.size()), outOfLine_(outOfLine) {}

  std::optional<Value> top() {
    std::optional<Value> value(std::in_place);
    // Trailing bytes after the one item make the whole body invalid.
    if (!item(*value, 0) || pos_ != size_) return std::nullopt;
    // A payload whose offset never fell right after a byte string's head was not taken, so the
    // list does not belong to this structure.
    if (outOfLine_ && nextOutOfLine_ != outOfLine_->size()) return std::nullopt;
    return value;
  }

  // The envelopes in the form this transport writes them: the map's head and every key exactly as
  // encodeRequestFrame and encodeReplyFrame write them, each value of the kind its member takes. The values are
  // read as top() reads them (at the same depth, with the same item count), so a body in this form is usual
  // exactly when top() and the envelope's parser would yield the same message, and undecodable exactly when top()
  // would refuse it. Any other form is left unread (no payload consumed) for the general path.
  EnvelopeForm request(Request& out) {
    // 0xa3 is a map of three pairs and 0x62 a text of two bytes; 0x68 and 0x69 below likewise head
    // the 8 and 9 bytes of their keys.
    static constexpr std::uint8_t kHead[] = {0xa3, 0x62, 'i', 'd'};
    static constexpr std::uint8_t kSelector[] = {0x68, 's', 'e', 'l', 'e', 'c', 't', 'o', 'r'};
    static constexpr std::uint8_t kArguments[] = {0x69, 'a', 'r', 'g', 'u', 'm', 'e', 'n', 't', 's'};
    if (!literal(kHead) || !nextIs(0)) return EnvelopeForm::other;
    // Three pairs are six items, counted before the members are read, just as dictionary() would
    // count them. Without this the limit would differ between the two paths.
    if (!countItems(6)) return EnvelopeForm::undecodable;
    Value id, selector, arguments;
    if (!item(id, 1)) return EnvelopeForm::undecodable;
    if (!literal(kSelector) || !nextIs(3)) return EnvelopeForm::other;
    if (!item(selector, 1)) return EnvelopeForm::undecodable;
    // Returning `other` is still possible here because only an integer and a text have been read,
    // and neither can take an out-of-line payload. From the arguments on, a failure has to be
    // final.
    if (!literal(kArguments) || !nextIs(4)) return EnvelopeForm::other;
    if (!item(arguments, 1) || !atEnd()) return EnvelopeForm::undecodable;
    // nextIs checked each member's major type before item read it, so these std::get calls cannot
    // throw. `out` is assigned only after the whole body has been accepted.
    out.id = static_cast<std::uint64_t>(std::get<std::int64_t>(id.storage));
    out.selector = std::move(std::get<std::string>(selector.storage));
    out.arguments = std::move(std::get<Array>(arguments.storage));
    return EnvelopeForm::usual;
  }

  EnvelopeForm reply(Reply& out) {
    static constexpr std::uint8_t kHead[] = {0xa2, 0x62, 'i', 'd'};
    static constexpr std::uint8_t kReply[] = {0x65, 'r', 'e', 'p', 'l', 'y'};
    // Only a reply that carries arguments has this form. A refusal matches the head and the id but
    // not the key after them, so it is reported as `other`.
    if (!literal(kHead) || !nextIs(0)) return EnvelopeForm::other;
    if (!countItems(4)) return EnvelopeForm::undecodable;
    Value id, arguments;
    if (!item(id, 1)) return EnvelopeForm::undecodable;
    if (!literal(kReply) || !nextIs(4)) return EnvelopeForm::other;
    if (!item(arguments, 1) || !atEnd()) return EnvelopeForm::undecodable;
    out.id = static_cast<std::uint64_t>(std::get<std::int64_t>(id.storage));
    out.arguments = std::move(std::get<Array>(arguments.storage));
    out.refusal.reset();
    return EnvelopeForm::usual;
  }

 private:
  std::size_t remaining() const { return size_ - pos_; }

  // Exactly these bytes next (consumed when they are).
  template <std::size_t N>
  bool literal(const std::uint8_t (&bytes)[N]) {
    if (remaining() < N || std::memcmp(data_ + pos_, bytes, N) != 0) return false;
    pos_ += N;
    return true;
  }
  bool nextIs(std::uint8_t major) const { return remaining() > 0 && data_[pos_] >> 5 == major; }
  bool atEnd() const { return pos_ == size_ && (!outOfLine_ || nextOutOfLine_ == outOfLine_->size()); }

  // Reads the first byte and, for majors 0 to 6, the argument. For major 7 the argument is set to
  // 0 and any float bytes stay unread for floatBody. Longer forms than necessary are accepted:
  // 0x18 0x05 reads as 5, like 0x05.
  bool head(std::uint8_t& major, std::uint8_t& info, std::uint64_t& argument) {
    if (remaining() < 1) return false;
    const std::uint8_t initial = data_[pos_++];
    major = initial >> 5;
    info = initial & 0x1f;
    if (major == 7) {
      argument = 0;
      return true;  // simple values and floats are read by the caller
    }
    if (info < 24) {
      argument = info;
      return true;
    }
    std::size_t length;
    switch (info) {
      case 24: length = 1; break;
      case 25: length = 2; break;
      case 26: length = 4; break;
      case 27: length = 8; break;
      default: return false;  // reserved or indefinite length
    }
    if (remaining() < length) return false;
    argument = 0;
    for (std::size_t k = 0; k < length; ++k) argument = (argument << 8) | data_[pos_++];
    return true;
  }

  bool text(std::uint64_t length, Value& out) {
    // The length is compared as 64 bits before it is narrowed or added to pos_, so a huge claimed
    // length cannot wrap around.
    if (length > remaining()) return false;
    const auto* start = data_ + pos_;
    if (!isValidUtf8(start, static_cast<std::size_t>(length))) return false;
    pos_ += static_cast<std::size_t>(length);
    out.storage.emplace<std::string>(reinterpret_cast<const char*>(start), static_cast<std::size_t>(length));
    return true;
  }

  // One item that must be text, into out.
  bool expectText(std::size_t depth, std::string& out) {
    Value value;
    if (!item(value, depth)) return false;
    auto* s = std::get_if<std::string>(&value.storage);
    if (!s) return false;
    out = std::move(*s);
    return true;
  }

  // Every item takes at least one byte, so a count that the remaining bytes cannot hold is refused at once;
  // room is reserved only for a few items ahead of those that arrive.
  bool countItems(std::uint64_t count) {
    // items_ never exceeds the limit, so the subtraction cannot wrap, whereas items_ + count
    // could. The count runs over the whole body, not per container.
    if (count > kMaximumItemCount - items_) return false;
    items_ += static_cast<std::size_t>(count);
    return true;
  }
  static std::size_t reserveAhead(std::uint64_t count) { return static_cast<std::size_t>(std::min<std::uint64_t>(count, 64)); }

  bool dictionary(std::uint64_t count, std::size_t depth, Dictionary& out) {
    // A pair takes at least two bytes, hence the halving: with 10 bytes left, at most 5 pairs are
    // possible. This test comes first so that count * 2 cannot overflow.
    if (count > remaining() / 2 || !countItems(count * 2)) return false;
    out.reserve(reserveAhead(count));
    for (std::uint64_t k = 0; k < count; ++k) {
      auto& [key, value] = out.emplace_back();
      if (!item(key, depth + 1) || !item(value, depth + 1)) return false;
    }
    return true;
  }

  // Used for dates, whose tag must be followed by a float: an integer there is refused, although
  // item would accept one elsewhere.
  std::optional<double> readDouble() {
    if (remaining() < 1) return std::nullopt;
    std::uint8_t major, info;
    std::uint64_t argument;
    const std::size_t start = pos_;
    if (!head(major, info, argument)) return std::nullopt;
    if (major != 7) {
      pos_ = start;
      return std::nullopt;
    }
    return floatBody(info);
  }

  // Takes the 8-byte and 4-byte floats, widening the latter to double without loss: 0x3f800000
  // becomes 1.0. Encoder writes only the 8-byte form. Other codes, the 2-byte float among them,
  // are refused.
  std::optional<double> floatBody(std::uint8_t info) {
    if (info == 27) {
      if (remaining() < 8) return std::nullopt;
      std::uint64_t bits = 0;
      for (int k = 0; k < 8; ++k) bits = (bits << 8) | data_[pos_++];
      double d;
      std::memcpy(&d, &bits, sizeof d);
      return d;
    }
    if (info == 26) {
      if (remaining() < 4) return std::nullopt;
      std::uint32_t bits = 0;
      for (int k = 0; k < 4; ++k) bits = (bits << 8) | data_[pos_++];
      float f;
      std::memcpy(&f, &bits, sizeof f);
      return static_cast<double>(f);
    }
    return std::nullopt;
  }

  // One item into out (a Nil value). False when it is not well formed; out is then left in any state.
  bool item(Value& out, std::size_t depth) {
    // The depth test bounds the recursion, and with it the stack that a deeply nested message can
    // use. Every nested call has to pass depth + 1 for this to hold.
    if (depth > kMaximumNestingDepth) return false;
    std::uint8_t major, info;
    std::uint64_t argument;
    if (!head(major, info, argument)) return false;
    switch (major) {
      case 0:
        // Integers are held as int64, so larger arguments are refused rather than wrapped. The
        // same bound serves negatives: the largest argument allowed gives -1 - (2^63 - 1), exactly
        // the smallest int64.
        if (argument > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
        out.storage.emplace<std::int64_t>(static_cast<std::int64_t>(argument));
        return true;
      case 1:
        if (argument > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
        out.storage.emplace<std::int64_t>(-1 - static_cast<std::int64_t>(argument));
        return true;
      case 2: {
        // After the head is read, pos_ is where the bytes would begin, so a payload recorded at
        // that position replaces them. Its size must equal the head's length. pos_ does not move,
        // because the structure holds none of these bytes, and the payload is moved, not copied.
        if (outOfLine_ && nextOutOfLine_ < outOfLine_->size() && (*outOfLine_)[nextOutOfLine_].offset == pos_) {
          auto& payload = (*outOfLine_)[nextOutOfLine_++].bytes;
          if (payload.size() != argument) return false;
          out.storage.emplace<Bytes>(std::move(payload));
          return true;
        }
        if (argument > remaining()) return false;
        out.storage.emplace<Bytes>(data_ + pos_, data_ + pos_ + argument);
        pos_ += static_cast<std::size_t>(argument);
        return true;
      }
      case 3:
        return text(argument, out);
      case 4: {
        if (argument > remaining() || !countItems(argument)) return false;
        auto& array = out.storage.emplace<Array>();
        array.reserve(reserveAhead(argument));
        for (std::uint64_t k = 0; k < argument; ++k) {
          // The new element's reference stays valid during the nested call, which fills that
          // element and never appends to this array.
          if (!item(array.emplace_back(), depth + 1)) return false;
        }
        return true;
      }
      case 5:
        return dictionary(argument, depth, out.storage.emplace<Dictionary>());
      case 6:
        return tagged(argument, depth, out);
      case 7:
        switch (info) {
          case 20: out.storage.emplace<bool>(false); return true;
          case 21: out.storage.emplace<bool>(true); return true;
          case 22: out.storage.emplace<Null>(); return true;
          case 23: out.storage.emplace<Nil>(); return true;
          case 26:
          case 27: {
            auto d = floatBody(info);
            if (!d) return false;
            out.storage.emplace<double>(*d);
            return true;
          }
          default: return false;
        }
      default:
        return false;
    }
  }

  // The array head of a tagged record with exactly `count` members.
  bool arrayHead(std::uint64_t count) {
    std::uint8_t major, info;
    std::uint64_t argument;
    return head(major, info, argument) && major == 4 && argument == count;
  }

  // Reads the content that each known tag requires. Tagged records have a fixed shape, so a wrong
  // member count, member type or order fails the whole message.
  bool tagged(std::uint64_t tag, std::size_t depth, Value& out) {
    switch (tag) {
      case kTagUrl: {
        Url url;
        if (!expectText(depth + 1, url.text)) return false;
        out.storage.emplace<Url>(std::move(url));
        return true;
      }
      case kTagDate: {
        auto d = readDouble();
        if (!d) return false;
        out.storage.emplace<Date>(Date{*d});
        return true;
      }
      case kTagError: {
        if (!arrayHead(3)) return false;
        ErrorValue e;
        if (!expectText(depth + 1, e.domain)) return false;
        Value code;
        if (!item(code, depth + 1) || !code.as<std::int64_t>()) return false;
        e.code = *code.as<std::int64_t>();
        Value info;
        if (!item(info, depth + 1)) return false;
        auto* userInfo = std::get_if<Dictionary>(&info.storage);
        if (!userInfo) return false;
        e.userInfo = std::move(*userInfo);
        out = Value(std::move(e));
        return true;
      }
      case kTagObject: {
        if (!arrayHead(3)) return false;
        Object o;
        if (!expectText(depth + 1, o.className) || o.className.empty()) return false;
        if (remaining() < 1) return false;
        // The flag is read as a raw byte, since only the two one-byte booleans are allowed here.
        const std::uint8_t flag = data_[pos_++];
        if (flag != 0xf4 && flag != 0xf5) return false;
        std::uint8_t major, info;
        std::uint64_t count;
        if (!head(major, info, count) || major != 5 || count > remaining() / 2 || !countItems(count * 2)) {
          return false;
        }
        o.requiresSecureCoding = flag == 0xf5;
        for (std::uint64_t k = 0; k < count; ++k) {
          std::string key;
          // Field names must be unique, and a Nil value is refused below, so a field that is
          // present has one definite value.
          if (!expectText(depth + 1, key) || o.contains(key)) return false;
          Value value;
          if (!item(value, depth + 1) || value.isNil()) return false;
          o.fields.emplace_back(std::move(key), std::move(value));
        }
        out = Value(std::move(o));
        return true;
      }
      default:
        return false;
    }
  }

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  std::vector<OutOfLineBytes>* outOfLine_;
  std::size_t nextOutOfLine_ = 0;
  std::size_t items_ = 0;
};

// Ids travel as int64, so the usable range is 0 to 2^63 - 1; an absent, non-integer or negative
// field gives std::nullopt.
std::optional<std::uint64_t> unsignedField(const Value& message, std::string_view key) {
  const auto* v = message.get(key);
  if (!v) return std::nullopt;
  const auto* i = v->as<std::int64_t>();
  if (!i || *i < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*i);
}

}  // namespace

Bytes encodeCbor(const Value& value) {
  Bytes out;
  encode(out, value);
  return out;
}

std::optional<Value> decodeCbor(ByteView bytes) { return Decoder(bytes).top(); }

namespace {

// Each payload within the structure, in ascending order.
bool payloadsInOrder(ByteView structure, const std::vector<OutOfLineBytes>& outOfLine) {
  for (std::size_t k = 0; k < outOfLine.size(); ++k) {
    // An offset equal to the structure's size is allowed: it is a payload whose head ends the
    // body. Offsets must rise strictly because the decoder looks only at the next unused payload
    // and would never match one out of order.
    if (outOfLine[k].offset > structure.size() || (k > 0 && outOfLine[k].offset <= outOfLine[k - 1].offset)) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Payloads are moved out of `outOfLine` as they are met, so after a call, even a failed one, its
// byte buffers may be empty and it must not be decoded again.
std::optional<Value> decodeCbor(ByteView structure, std::vector<OutOfLineBytes>& outOfLine) {
  if (!payloadsInOrder(structure, outOfLine)) return std::nullopt;
  return Decoder(structure, &outOfLine).top();
}

EnvelopeForm decodeRequestEnvelope(ByteView structure, std::vector<OutOfLineBytes>& outOfLine, Request& out) {
  if (!payloadsInOrder(structure, outOfLine)) return EnvelopeForm::undecodable;
  return Decoder(structure, &outOfLine).request(out);
}

EnvelopeForm decodeReplyEnvelope(ByteView structure, std::vector<OutOfLineBytes>& outOfLine, Reply& out) {
  if (!payloadsInOrder(structure, outOfLine)) return EnvelopeForm::undecodable;
  return Decoder(structure, &outOfLine).reply(out);
}

std::size_t EncodedFrame::size() const {
  std::size_t total = inlineBytes.size();
  for (const auto& part : outOfLine) total += part.bytes.size();
  return total;
}

// Rebuilds the bytes as they go on the wire by weaving each payload in at its offset. With 10
// inline bytes and a 100-byte payload at offset 6, the result is 6 inline bytes, the 100, then the
// last 4.
Bytes EncodedFrame::flatten() const {
  Bytes out;
  out.reserve(size());
  std::size_t at = 0;
  for (const auto& part : outOfLine) {
    out.insert(out.end(), inlineBytes.begin() + static_cast<std::ptrdiff_t>(at),
               inlineBytes.begin() + static_cast<std::ptrdiff_t>(part.offset));
    out.insert(out.end(), part.bytes.begin(), part.bytes.end());
    at = part.offset;
  }
  out.insert(out.end(), inlineBytes.begin() + static_cast<std::ptrdiff_t>(at), inlineBytes.end());
  return out;
}

namespace {

// Every frame is written the same way: startFrame leaves room for the header, the body is encoded after it, and
// finishFrame writes the body's length (the inline bytes after the header and the out-of-line payloads) into the
// header, refusing a body above the frame limit.
void startFrame(Bytes& out) {
  // Room for a typical message up front, so that encoding it does not grow the buffer step by step.
  out.reserve(kInitialFrameCapacity);
  // assign discards what a reused frame held and leaves a zeroed header, which finishFrame fills
  // once the length is known.
  out.assign(kFrameHeaderLength, 0);
}

void finishFrame(Bytes& out, std::size_t outOfLineBytes) {
  const std::size_t body = out.size() - kFrameHeaderLength + outOfLineBytes;
  if (body > kMaximumFrameLength) throw std::length_error("XPC message exceeds the frame limit");
  // The length excludes the header and is written most significant byte first: a body of 300 bytes
  // gives 00 00 01 2c.
  for (std::size_t k = 0; k < 4; ++k) out[k] = static_cast<std::uint8_t>(body >> (24 - 8 * k));
}

void finishFrame(EncodedFrame& frame) {
  std::size_t outOfLineBytes = 0;
  for (const auto& part : frame.outOfLine) outOfLineBytes += part.bytes.size();
  finishFrame(frame.inlineBytes, outOfLineBytes);
}

}  // namespace

// The result may hold views into `value`, so `value` has to outlive the frame's use.
EncodedFrame encodeFrameInPlace(const Value& value) {
  EncodedFrame frame;
  startFrame(frame.inlineBytes);
  Encoder(frame.inlineBytes, &frame.outOfLine).encode(value);
  finishFrame(frame);
  return frame;
}

namespace {

// The frame of an envelope written member by member, in makeRequestMessage's and makeReplyMessage's order:
// the same bytes as encodeFrameInPlace of the envelope's value, without building that value first.
template <class Members>
void encodeEnvelopeFrame(EncodedFrame& frame, std::uint64_t memberCount, Members&& members) {
  frame.outOfLine.clear();
  startFrame(frame.inlineBytes);
  // memberCount must equal the number of pairs that `members` writes; nothing checks it, and a
  // mismatch would give a body that cannot be decoded as this map.
  putHead(frame.inlineBytes, 5, memberCount);
  try {
    members(frame.inlineBytes, Encoder(frame.inlineBytes, &frame.outOfLine));
    finishFrame(frame);
  } catch (...) {
    // The views refer to the caller's arguments, which may be gone by the time the exception is
    // handled, so a reused frame must not keep them.
    frame.outOfLine.clear();
    throw;
  }
}

}  // namespace

void EncodedFrame::clearForReuse() {
  outOfLine.clear();
  if (inlineBytes.capacity() > kMaximumKeptFrameCapacity) {
    // clear() would keep the capacity, so one huge message would hold its memory for as long as
    // the frame is reused. Swapping with an empty temporary releases it.
    Bytes().swap(inlineBytes);
  } else {
    inlineBytes.clear();
  }
}

void encodeRequestFrame(EncodedFrame& frame, std::uint64_t id, std::string_view selector, const Array& arguments) {
  encodeEnvelopeFrame(frame, 3, [&](Bytes& out, Encoder encoder) {
    putText(out, "id");
    putInteger(out, static_cast<std::int64_t>(id));
    putText(out, "selector");
    putText(out, selector);
    putText(out, "arguments");
    encoder.encode(arguments);
  });
}

void encodeReplyFrame(EncodedFrame& frame, const Reply& reply) {
  // The id is always written and the other two only when present. An ordinary reply thus has two
  // members and starts with the 0xa2 that Decoder::reply looks for.
  const std::uint64_t members = 1 + (reply.refusal ? 1 : 0) + (reply.arguments ? 1 : 0);
  encodeEnvelopeFrame(frame, members, [&](Bytes& out, Encoder encoder) {
    putText(out, "id");
    putInteger(out, static_cast<std::int64_t>(reply.id));
    if (reply.refusal) {
      putText(out, "refusal");
      encoder.encode(*reply.refusal);
    }
    if (reply.arguments) {
      putText(out, "reply");
      encoder.encode(*reply.arguments);
    }
  });
}

EncodedFrame encodeRequestFrame(std::uint64_t id, std::string_view selector, const Array& arguments) {
  EncodedFrame frame;
  encodeRequestFrame(frame, id, selector, arguments);
  return frame;
}

EncodedFrame encodeReplyFrame(const Reply& reply) {
  EncodedFrame frame;
  encodeReplyFrame(frame, reply);
  return frame;
}

Bytes encodeFrame(const Value& value) {
  Bytes out;
  startFrame(out);
  encode(out, value);
  finishFrame(out, 0);
  return out;
}

std::optional<std::uint32_t> frameBodyLength(ByteView header, std::uint32_t cap) {
  if (header.size() != kFrameHeaderLength) return std::nullopt;
  // Each byte is widened to 32 unsigned bits first; as a promoted int, a first byte of 0x80 or
  // more would shift into the sign bit.
  const std::uint32_t length = (std::uint32_t(header[0]) << 24) | (std::uint32_t(header[1]) << 16) |
                               (std::uint32_t(header[2]) << 8) | std::uint32_t(header[3]);
  // The cap is tested on the header alone, so a caller can refuse an oversized frame before making
  // room for its body.
  if (length > cap) return std::nullopt;
  return length;
}

std::optional<Value> decodeFrame(ByteView frame, std::uint32_t cap) {
  if (frame.size() < kFrameHeaderLength) return std::nullopt;
  auto length = frameBodyLength(frame.first(kFrameHeaderLength), cap);
  // The frame must be exactly header plus body: both a short body and surplus bytes are refused.
  if (!length || *length != frame.size() - kFrameHeaderLength) return std::nullopt;
  return decodeCbor(frame.subspan(kFrameHeaderLength));
}

// The envelopes are built member by member: a braced list would copy every argument (its elements are const),
// and a request's arguments may hold hundreds of MiB.
Value makeRequestMessage(Request request) {
  Dictionary d;
  d.reserve(3);
  d.emplace_back(Value("id"), Value(static_cast<std::int64_t>(request.id)));
  d.emplace_back(Value("selector"), Value(std::move(request.selector)));
  d.emplace_back(Value("arguments"), Value(std::move(request.arguments)));
  return Value(std::move(d));
}

Value makeReplyMessage(Reply reply) {
  Dictionary d;
  d.reserve(2);
  d.emplace_back(Value("id"), Value(static_cast<std::int64_t>(reply.id)));
  if (reply.refusal) d.emplace_back(Value("refusal"), Value(std::move(*reply.refusal)));
  if (reply.arguments) d.emplace_back(Value("reply"), Value(std::move(*reply.arguments)));
  return Value(std::move(d));
}

namespace {

// Returns the first member with this text key, skipping keys of other types. The pointer leads
// into `message`, so it is valid only while the dictionary is not resized or replaced.
Value* mutableMember(Value& message, std::string_view key) {
  auto* d = std::get_if<Dictionary>(&message.storage);
  if (!d) return nullptr;
  for (auto& [k, v] : *d) {
    const auto* text = k.as<std::string>();
    if (text && *text == key) return &v;
  }
  return nullptr;
}

}  // namespace

std::optional<Request> parseRequestMessage(Value message) {
  const auto* d = message.as<Dictionary>();
  // With exactly three members and all three names required below, an extra, missing or repeated
  // key makes the request invalid.
  if (!d || d->size() != 3) return std::nullopt;
  auto id = unsignedField(message, "id");
  auto* selector = mutableMember(message, "selector");
  auto* arguments = mutableMember(message, "arguments");
  // Every type is checked before anything is moved, so the std::get calls that follow cannot
  // throw.
  if (!id || !selector || !selector->as<std::string>() || !arguments || !arguments->as<Array>()) {
    return std::nullopt;
  }
  return Request{*id, std::move(std::get<std::string>(selector->storage)),
                 std::move(std::get<Array>(arguments->storage))};
}

std::optional<Reply> parseReplyMessage(Value message) {
  const auto* d = message.as<Dictionary>();
  // Two members means the id plus one outcome, so a reply that carries both arguments and a
  // refusal, or neither, is refused.
  if (!d || d->size() != 2) return std::nullopt;
  auto id = unsignedField(message, "id");
  if (!id) return std::nullopt;
  Reply reply;
  reply.id = *id;
  if (auto* r = mutableMember(message, "reply"); r && r->as<Array>()) {
    reply.arguments = std::move(std::get<Array>(r->storage));
  } else if (const auto* e = message.get("refusal"); e && e->asError()) {
    // The error is reached through a const accessor and therefore copied, unlike the arguments
    // above, which may be large and are moved.
    reply.refusal = *e->asError();
  } else {
    return std::nullopt;
  }
  return reply;
}

}  // namespace quillet::platform::xpc
