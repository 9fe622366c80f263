/*
 * Cuts incoming bytes into lines of bounded length, accepts those that are JSON-RPC 2.0 objects
 * and writes replies as single lines. The reader keeps an unfinished line between calls to feed,
 * and finish has to follow the last bytes to deliver a line without a terminator. A request's id
 * can be taken from the raw line as it was spelled and put into the reply unchanged, which avoids
 * the loss of decoding and encoding a number again.
 */
#include "toolserver/MCPLines.h"

#include "platform/Json.h"
#include "toolserver/ToolDefinitions.h"

namespace quillet::toolserver {

using nlohmann::json;

// Chunks need not match lines. Feeding "ab" and then "c\r\n\nd" delivers "abc" and an empty line,
// and keeps "d" for the next feed or for finish.
void MCPLineReader::feed(std::string_view bytes, const Sink& sink) {
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    const std::string_view segment = bytes.substr(0, end);
    pending_ = pending_ || !segment.empty();
    // One byte beyond the bound is kept for a carriage return that the terminator strips.
    if (!overflowed_ && line_.size() + segment.size() <= bound_ + 1) {
      line_.append(segment);
    } else {
      // The flag stays set until the terminator, so the rest of the line is dropped and memory
      // stays bounded. With a bound of 4, "abcd\r" fits and is delivered as "abcd"; "abcde" is
      // still buffered but marked too long on delivery; "abcdef" overflows here.
      overflowed_ = true;
      line_.clear();
      line_.shrink_to_fit();
    }
    if (end == std::string_view::npos) return;
    pending_ = true;
    deliver(sink);
    bytes.remove_prefix(end + 1);
  }
}

void MCPLineReader::finish(const Sink& sink) {
  if (pending_) deliver(sink);
}

void MCPLineReader::deliver(const Sink& sink) {
  Line line;
  if (!overflowed_ && !line_.empty() && line_.back() == '\r') line_.pop_back();
  if (overflowed_ || line_.size() > bound_) {
    line.tooLong = true;
  } else {
    line.text = std::move(line_);
  }
  // Reset before the sink runs, so a sink that throws does not leave this line to be delivered
  // again. The clear also gives the moved-from string a defined, empty state.
  line_.clear();
  overflowed_ = false;
  pending_ = false;
  sink(std::move(line));
}

// Only a top-level object passes, so a batch array gives none. The version must be the string
// "2.0"; the number 2.0 is refused. Other members are not checked here.
std::optional<json> acceptMCPLine(std::string_view line) {
  json value;
  try {
    value = platform::json::parse(line);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!value.is_object() || value.empty()) return std::nullopt;
  const auto version = value.find("jsonrpc");
  if (version == value.end() || !version->is_string() || version->get_ref<const std::string&>() != "2.0") {
    return std::nullopt;
  }
  return value;
}

std::string mcpReplyLine(const json& reply) { return compactJSON(reply) + "\n"; }

// Writes rawID in place of the top-level "id" value without checking or escaping it, so it must
// already be valid JSON text. With rawID 1.0e2, a reply whose id is 0 is written with "id":1.0e2.
// A reply without an "id" member does not gain one.
std::string mcpReplyLine(const json& reply, const std::string& rawID) {
  if (!reply.is_object()) return mcpReplyLine(reply);
  // Members in the encoder's order (the object's keys are kept sorted), each written by the shared encoder.
  std::string text = "{";
  bool first = true;
  for (auto it = reply.begin(); it != reply.end(); ++it) {
    if (!first) text += ',';
    first = false;
    text += compactJSON(json(it.key()));
    text += ':';
    text += it.key() == "id" ? rawID : compactJSON(it.value());
  }
  text += "}\n";
  return text;
}

namespace {

// Finds where tokens begin and end without decoding them. The position is a byte offset that only
// moves forward, so callers can cut spans out of the same text.
class RawScanner {
 public:
  explicit RawScanner(std::string_view text) : text_(text) {}

  void skipSpace() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' ||
                                   text_[pos_] == '\r')) {
      ++pos_;
    }
  }
  bool take(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  std::size_t position() const { return pos_; }

  // A string token, quotes included; false when it does not end.
  bool skipString() {
    if (!take('"')) return false;
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '\\') {
        if (pos_ >= text_.size()) return false;
        ++pos_;
      } else if (c == '"') {
        return true;
      }
    }
    return false;
  }

  // One value of any kind; its text is checked by the full reader later.
  bool skipValue() {
    if (peek('"')) return skipString();
    if (peek('{') || peek('[')) {
      // Both bracket kinds share one count, so mismatched pairs are not noticed here. Strings are
      // skipped whole, which keeps the brace in {"a":"}"} from closing the object.
      int depth = 0;
      while (pos_ < text_.size()) {
        const char c = text_[pos_];
        if (c == '"') {
          if (!skipString()) return false;
          continue;
        }
        ++pos_;
        if (c == '{' || c == '[') ++depth;
        if (c == '}' || c == ']') {
          if (--depth == 0) return true;
        }
      }
      return false;
    }
    const std::size_t start = pos_;
    while (pos_ < text_.size() && std::string_view(",}] \t\r\n").find(text_[pos_]) == std::string_view::npos) ++pos_;
    // An empty run means that no value is there, as in {"id":}.
    return pos_ > start;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// The JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool isJSONNumber(std::string_view text) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i > start;
  };
  if (i < text.size() && text[i] == '-') ++i;
  // A leading zero must stand alone: for "01" the scan stops after the zero and the final length
  // check fails.
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == text.size();
}

}  // namespace

// On each path parseable receives the line, changed only for a numeric id, whose digits become 0
// so that the parser need not represent them. {"id":12345678901234567890123,"x":1} returns the
// digits and leaves {"id":0,"x":1} in parseable.
std::optional<std::string> rawMCPRequestID(std::string_view line, std::string& parseable) {
  parseable.assign(line);
  RawScanner scanner(line);
  scanner.skipSpace();
  if (!scanner.take('{')) return std::nullopt;
  std::optional<std::pair<std::size_t, std::size_t>> idSpan;
  scanner.skipSpace();
  if (!scanner.take('}')) {
    for (;;) {
      scanner.skipSpace();
      const std::size_t keyStart = scanner.position();
      if (!scanner.skipString()) return std::nullopt;
      const std::string_view rawKey = line.substr(keyStart, scanner.position() - keyStart);
      bool isID = rawKey == "\"id\"";
      if (!isID && rawKey.find('\\') != std::string_view::npos) {
        try {
          const json key = platform::json::parse(rawKey);
          isID = key.is_string() && key.get_ref<const std::string&>() == "id";
        } catch (const std::exception&) {
          return std::nullopt;
        }
      }
      scanner.skipSpace();
      if (!scanner.take(':')) return std::nullopt;
      scanner.skipSpace();
      const std::size_t valueStart = scanner.position();
      if (!scanner.skipValue()) return std::nullopt;
      // A repeated id replaces the earlier span: {"id":1,"id":2} returns 2, and only that second
      // value is set to 0.
      if (isID) idSpan = std::make_pair(valueStart, scanner.position() - valueStart);
      scanner.skipSpace();
      if (scanner.take(',')) continue;
      if (scanner.take('}')) break;
      return std::nullopt;
    }
  }
  if (!idSpan) return std::nullopt;
  std::string raw(line.substr(idSpan->first, idSpan->second));
  if (isJSONNumber(raw)) {
    // The span was measured in line, and its offsets fit parseable because that copy is still
    // unchanged at this point.
    parseable.replace(idSpan->first, idSpan->second, 1, '0');
    return raw;
  }
  // Strings as written (escapes included); anything else is no JSON-RPC id and is written as decoded.
  if (raw.starts_with('"')) return raw;
  return std::nullopt;
}

// The id is null because it answers input from which no valid message was read. The line is built
// once, on the first call.
const std::string& mcpParseErrorLine() {
  static const std::string line = mcpReplyLine(json::object(
      {{"jsonrpc", "2.0"},
       {"id", nullptr},
       {"error", json::object({{"code", -32700}, {"message", "Invalid JSON-RPC message"}})}}));
  return line;
}

}  // namespace quillet::toolserver
