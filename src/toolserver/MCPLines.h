#pragma once
// The line layer of the "--mcp" standard-input mode: splitting input into bounded lines, accepting a line as a
// JSON-RPC 2.0 message, and the bytes of a reply line. Plain C++ over the shared JSON reader and encoder.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quillet::toolserver {

inline constexpr std::size_t kMaximumLineLength = 8'388'608;

// Splits standard input into lines. A line feed ends a line; a carriage return right before it is dropped. A
// line longer than the bound is reported as too long without keeping its bytes (memory stays within the bound).
class MCPLineReader final {
 public:
  struct Line {
    bool tooLong = false;
    std::string text;  // empty when tooLong
  };
  using Sink = std::function<void(Line)>;

  explicit MCPLineReader(std::size_t bound = kMaximumLineLength) : bound_(bound) {}
  void feed(std::string_view bytes, const Sink& sink);
  // End of input: a last line without terminator is delivered like any other.
  void finish(const Sink& sink);

 private:
  void deliver(const Sink& sink);
  std::size_t bound_;
  std::string line_;
  bool overflowed_ = false;
  bool pending_ = false;  // bytes of an unterminated line have arrived
};

// The object of an accepted line: valid JSON whose top level is an object with at least one key and whose
// "jsonrpc" is exactly "2.0". Nothing otherwise (the parse-error reply is due).
std::optional<nlohmann::json> acceptMCPLine(std::string_view line);

// The request id exactly as it was written: the text of the top-level "id" member of a message (the last one
// when the key repeats, though acceptMCPLine then refuses the line as a whole) when it is a number or a string, or nothing when the line is no JSON object, has no id
// or another kind of id. When the id is a number, the
// line in parseable has it replaced by 0, so that numbers outside what the reader keeps (2^64, 1e400,
// 1.00000000000000000001) neither fail the message nor come back changed: the reply carries the original text.
std::optional<std::string> rawMCPRequestID(std::string_view line, std::string& parseable);

// The bytes of one reply line: compact, keys sorted at every level, one line feed. Throws when the reply cannot
// be written.
std::string mcpReplyLine(const nlohmann::json& reply);
// The same with the top-level "id" written as the raw text given.
std::string mcpReplyLine(const nlohmann::json& reply, const std::string& rawID);
// {"error":{"code":-32700,"message":"Invalid JSON-RPC message"},"id":null,"jsonrpc":"2.0"} and a line feed.
const std::string& mcpParseErrorLine();

}  // namespace quillet::toolserver
