#pragma once
// The "--mcp" process: JSON-RPC 2.0, one message per line, on standard input and output. It answers
// "initialize", "ping" and "tools/list" itself and forwards every "tools/call" over the tool socket to the
// running application, starting the application when no server answers. Transport failures reach the agent as
// error tool results, never as JSON-RPC errors.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "toolserver/SocketTransport.h"

namespace quillet::toolserver {

inline constexpr std::size_t kMaximumLineLength = 8'388'608;
inline constexpr const char* kProtocolVersion = "2025-06-18";
inline constexpr const char* kServerName = "quillet";
inline constexpr const char* kServerVersion = "1.0.0";
inline constexpr int kConnectAttempts = 40;
inline constexpr std::chrono::milliseconds kConnectAttemptDelay{100};

// The "instructions" of the handshake (14 lines joined by line feeds).
const std::string& mcpInstructions();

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

// The bytes of one reply line: compact, keys sorted at every level, one line feed. Throws when the reply cannot
// be written.
std::string mcpReplyLine(const nlohmann::json& reply);
// {"error":{"code":-32700,"message":"Invalid JSON-RPC message"},"id":null,"jsonrpc":"2.0"} and a line feed.
const std::string& mcpParseErrorLine();

struct ProxyOptions {
  int input = 0;
  int output = 1;
  // Computed again for every connection attempt; the live path by default.
  std::function<std::string()> socketPath;
  // Starts the application and returns once the launcher has exited; throws platform::ErrorException when the
  // launcher cannot start. Default: the bundle of this process through platform::openApplicationInBackground.
  std::function<void()> launchApplication;
  int connectAttempts = kConnectAttempts;
  std::chrono::milliseconds attemptDelay = kConnectAttemptDelay;
  std::chrono::milliseconds socketTimeout = kSocketTimeout;
};

// The reply to one accepted message, or nothing for a notification.
std::optional<nlohmann::json> handleMCPMessage(const nlohmann::json& message, const ProxyOptions& options);
// The application's result object for a "tools/call" params object. Throws platform::ErrorException (or the
// JSON reader's error) whose description is the text for the agent.
nlohmann::json forwardMCPToolCall(const nlohmann::json& params, const ProxyOptions& options);

// Serves lines until input ends, then returns.
void serveMCPStdio(const ProxyOptions& options);
// serveMCPStdio on standard input and output with the live options, then ends the process with status 0.
[[noreturn]] void runMCPStdioProxy();

}  // namespace quillet::toolserver
