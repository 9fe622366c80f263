#pragma once
// The "--mcp" process: JSON-RPC 2.0, one message per line, on standard input and output. It answers
// "initialize", "ping" and "tools/list" itself and forwards every "tools/call" over the tool socket to the
// running application, starting the application when no server answers and it does not run (the launcher never
// starts a second copy beside a running one). When another user holds the socket's name (its folder or the
// socket), nothing is started and the agent is told where and by whom. Transport failures reach the agent as
// error tool results, never as JSON-RPC errors.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "toolserver/MCPLines.h"
#include "toolserver/SocketTransport.h"

namespace quillet::toolserver {

inline constexpr const char* kProtocolVersion = "2025-06-18";
inline constexpr const char* kServerName = "quillet";
inline constexpr const char* kServerVersion = "1.0.0";
inline constexpr int kConnectAttempts = 40;
inline constexpr std::chrono::milliseconds kConnectAttemptDelay{100};

// The "instructions" of the handshake (14 lines joined by line feeds).
const std::string& mcpInstructions();

struct ProxyOptions {
  int input = 0;
  int output = 1;
  // Computed again for every connection attempt; the live path by default.
  std::function<std::string()> socketPath;
  // Starts the application and returns once the launcher has exited; throws platform::ErrorException when the
  // launcher cannot start. Default: the bundle of this process through platform::openApplicationInBackground,
  // which starts nothing while the application runs.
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
