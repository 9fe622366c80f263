/*
 * Answers the agent's JSON-RPC lines and carries its tool calls to the application. serveMCPStdio
 * feeds input to a line reader whose sink parses one line, lets handleMCPMessage build the reply
 * and writes it. A "tools/call" goes on to forwardMCPToolCall, which opens a connection of its
 * own, sends the params as one frame and reads one frame back. No connection is kept between
 * calls, so the application may quit and return in between. The sink finishes a call before it
 * returns, so a slow tool holds back the lines after it.
 */
#include "toolserver/StdioProxy.h"

#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <unistd.h>

#include "library/LibraryRecords.h"
#include "platform/ApplicationLauncher.h"
#include "platform/Json.h"
#include "platform/MainBundle.h"
#include "toolserver/ToolDefinitions.h"
#include "toolserver/ToolErrors.h"

namespace quillet::toolserver {

using nlohmann::json;

namespace {

json errorReply(const json& id, int code, const char* message) {
  return json::object(
      {{"jsonrpc", "2.0"}, {"id", id}, {"error", json::object({{"code", code}, {"message", message}})}});
}

json resultReply(const json& id, json result) {
  return json::object({{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
}

// Writes the whole line; a failed write (the agent closed its end) is dropped, as nobody could be told.
void writeLine(int output, const std::string& line) {
  // Counts the bytes already taken, as a pipe may accept only part: if 4096 of 10000 go out, the
  // next write starts at 4096 with 5904 left.
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t count = ::write(output, line.data() + written, line.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return;
    written += static_cast<std::size_t>(count);
  }
}

// Starts the bundle of this process unless it runs already (then only its socket is waited for).
void launchOwnBundle() {
  // Without a bundle path there is nothing to start, and the throw keeps the empty optional from
  // being dereferenced below.
  const std::optional<std::filesystem::path> bundle = platform::MainBundle::info().bundlePath;
  if (!bundle) platform::throwPosixFileError("Quillet.app", ENOENT);
  (void)platform::openApplicationInBackground(*bundle);
}

std::string socketPathOf(const ProxyOptions& options) {
  return options.socketPath ? options.socketPath() : mcpSocketPath();
}

// One connection attempt at path; -1 when it failed for any reason.
int tryConnect(const std::string& path, const ProxyOptions& options) {
  // The reason of the failure is lost here, which is why forwardMCPToolCall asks
  // takenMCPSocketName separately. Exceptions of other types pass through.
  try {
    return connectMCPSocket(path, options.socketTimeout);
  } catch (const platform::ErrorException&) {
    return -1;
  }
}

}  // namespace

const std::string& mcpInstructions() {
  // Built on the first call and kept until the process ends, so the returned reference stays
  // valid.
  static const std::string text =
      "Quillet manages local macOS icons and themes. Support all three workflows:\n"
      "one icon, a whole set, and filling gaps in an existing theme.\n"
      "For either one icon or a whole set, accept a written style description,\n"
      "a local reference image, or reference icons from an existing theme.\n"
      "A reference icon can guide a single different app; keep the target app\n"
      "recognizable while matching the reference's visual style.\n"
      "Use list_apps and get_library, then get_theme for style references and\n"
      "missing bundle IDs. Generate images with the client's image tool using\n"
      "consistent reference images, material, lighting, scale and padding.\n"
      "Use each app's iconPath for recognizability. Import one image with\n"
      "import_icon, or a mapped set with import_theme. To complete a local\n"
      "theme pass localThemeID; to complete a catalog theme pass sourceThemeID.\n"
      "Imports save to Local and refresh Quillet. They NEVER apply system icons.\n"
      "Let the user preview and apply in Quillet. Use absolute local image paths.";
  return text;
}

std::optional<json> handleMCPMessage(const json& message, const ProxyOptions& options) {
  // A message without "id" gets no reply and is not acted on, so even a "tools/call" sent that way
  // never reaches the application. An "id" of null is present and is answered. For a message that
  // is no object, find returns end(), so it ends here too.
  const auto idIt = message.find("id");
  if (idIt == message.end()) return std::nullopt;
  const json& id = *idIt;
  const auto methodIt = message.find("method");
  // The type is tested first because get_ref throws when the value is not a string.
  if (methodIt == message.end() || !methodIt->is_string()) return errorReply(id, -32601, "Method not found");
  const std::string& method = methodIt->get_ref<const std::string&>();
  if (method == "initialize") {
    return resultReply(id, json::object({{"protocolVersion", kProtocolVersion},
                                         {"capabilities", json::object({{"tools", json::object()}})},
                                         {"serverInfo", json::object({{"name", kServerName},
                                                                      {"version", kServerVersion}})},
                                         {"instructions", mcpInstructions()}}));
  }
  if (method == "ping") return resultReply(id, json::object());
  if (method == "tools/list") return resultReply(id, json::object({{"tools", mcpToolDefinitions()}}));
  if (method == "tools/call") {
    const auto params = message.find("params");
    // Only the shape is checked here; the tool's name and arguments travel on as they came. This
    // is the one "tools/call" failure answered with a JSON-RPC error.
    if (params == message.end() || !params->is_object()) return errorReply(id, -32602, "Missing tool parameters");
    // From here on a failure becomes a result marked isError. If it escaped instead, it would
    // leave through the sink and stop the serving of later lines.
    try {
      return resultReply(id, forwardMCPToolCall(*params, options));
    } catch (const platform::ErrorException& error) {
      return resultReply(id, mcpErrorResult(error.error().description));
    } catch (const std::exception& error) {
      return resultReply(id, mcpErrorResult(error.what()));
    }
  }
  return errorReply(id, -32601, "Method not found");
}

json forwardMCPToolCall(const json& params, const ProxyOptions& options) {
  // Encoded before any connection is tried, so params that cannot be written fail before an
  // application is started.
  const std::string request = compactJSON(params);
  const std::string path = socketPathOf(options);
  // When a server answers this first attempt, neither the name check nor the launch takes place.
  int connected = tryConnect(path, options);
  if (connected < 0) {
    // A name another user (or something that is no socket) holds: no application can serve there, the one that
    // runs included, so nothing is started and the agent learns where and by whom.
    if (const std::optional<std::string> taken = takenMCPSocketName(path, ::getuid())) {
      throwError(mcpSocketNameTakenError(*taken));
    }
    if (options.launchApplication) {
      options.launchApplication();
    } else {
      launchOwnBundle();
    }
    // Waits for the new application to open its socket. With the defaults, 40 failed attempts and
    // a 100 ms pause after each make about 4 seconds, plus the time spent connecting. With
    // connectAttempts at 0 the loop is skipped and the error follows at once.
    for (int attempt = 0; attempt < options.connectAttempts && connected < 0; ++attempt) {
      connected = tryConnect(socketPathOf(options), options);
      if (connected < 0) std::this_thread::sleep_for(options.attemptDelay);
    }
    // The name is looked at again because it may have been taken during the wait; otherwise the
    // agent gets the general request to open Quillet.
    if (connected < 0) {
      if (const std::optional<std::string> taken = takenMCPSocketName(socketPathOf(options), ::getuid())) {
        throwError(mcpSocketNameTakenError(*taken));
      }
      throwError(mcpOpenQuilletError());
    }
  }
  // Takes ownership before the first call that can throw, so the descriptor is closed on every way
  // out.
  UniqueDescriptor descriptor(connected);
  // A failure from here on is not followed by a second attempt: the application may already have
  // carried out the call, and a repeat could import twice.
  writeMCPFrame(platform::byteView(request), descriptor.get());
  const platform::Bytes reply = readMCPFrame(descriptor.get());
  descriptor.reset();
  const std::string text = platform::stringFromBytes(reply);
  json value = platform::json::parse(text);
  // A bare value such as 5 or "ok" fails here as malformed. An array passes this test and is
  // refused by the next one, with a different error.
  if (!value.is_object() && !value.is_array()) {
    throw platform::json::DecodeError("JSON text did not start with array or object.");
  }
  if (!value.is_object()) throw library::LocalLibraryError::cannotSave();
  return value;
}

void serveMCPStdio(const ProxyOptions& options) {
  MCPLineReader reader;
  const MCPLineReader::Sink serve = [&](MCPLineReader::Line line) {
    if (line.tooLong) return writeLine(options.output, mcpParseErrorLine());
    // The id goes back byte for byte as the agent wrote it, whatever number it is.
    std::string parseable;
    const std::optional<std::string> rawID = rawMCPRequestID(line.text, parseable);
    line.text = std::string();
    const std::optional<json> message = acceptMCPLine(parseable);
    parseable = std::string();
    if (!message) return writeLine(options.output, mcpParseErrorLine());
    const std::optional<json> reply = handleMCPMessage(*message, options);
    if (!reply) return;
    std::string bytes;
    try {
      bytes = rawID ? mcpReplyLine(*reply, *rawID) : mcpReplyLine(*reply);
    } catch (const std::exception&) {
      return;
    }
    writeLine(options.output, bytes);
  };
  // The size of one read, not a limit on lines. The reader lives outside the loop because a line
  // may span several reads.
  std::string buffer(65536, '\0');
  for (;;) {
    const ssize_t count = ::read(options.input, buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR) continue;
    // End of input and a read error both end the loop.
    if (count <= 0) break;
    reader.feed(std::string_view(buffer.data(), static_cast<std::size_t>(count)), serve);
  }
  reader.finish(serve);
}

void runMCPStdioProxy() {
  // A write to an agent that has gone away must not end the process; the failed write is simply dropped.
  std::signal(SIGPIPE, SIG_IGN);
  serveMCPStdio(ProxyOptions{});
  // _Exit runs no exit handlers or static destructors and need not flush stdio, so the streams are
  // flushed first. The replies do not depend on this, as writeLine uses unbuffered writes.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace quillet::toolserver
