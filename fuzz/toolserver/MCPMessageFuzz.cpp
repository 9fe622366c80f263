// The requests of the "--mcp" mode past the line and the frame: what handleMCPMessage does with an accepted
// message, what the proxy does with the application's reply to a forwarded "tools/call", and how the library
// tools decode a call's arguments.
//
// The input is a message line, a line feed, and the reply body that the application's end sends back when the
// message is forwarded (no body: the application closes the connection without a reply). The application's end
// is a socket served by a thread of this process; it checks that the proxy forwards exactly the call's params.
//
// Every accepted message with an id gets exactly one reply object for that id, which writes as one line or is
// refused by the writer with an exception (the proxy then drops it); every "tools/call" gets a result, never a
// JSON-RPC error, whatever the application replies. The arguments of a call to a known tool are decoded as the
// library tools decode them: each step accepts or fails with an exception, and never crashes.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "library/LibraryRecords.h"
#include "platform/Bytes.h"
#include "platform/Error.h"
#include "toolserver/MCPLines.h"
#include "toolserver/QuilletLibraryTools.h"
#include "toolserver/SocketTransport.h"
#include "toolserver/StdioProxy.h"
#include "toolserver/ToolDefinitions.h"

namespace ts = quillet::toolserver;
namespace platform = quillet::platform;
using nlohmann::json;

namespace {

// The application's listening socket in a private temporary folder, removed when the process ends.
class Application final {
 public:
  Application() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/quillet-fuzz-mcp-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    folder_ = pattern;
    path_ = folder_ + "/s";
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = ts::makeMCPSocketAddress(path_);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 4) != 0)
      std::abort();
  }
  ~Application() {
    ::close(listener_);
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  const std::string& path() const { return path_; }

  // Serves one connection, if one comes: reads the forwarded request and answers with `reply` (nothing: closes).
  void serveOne(const std::string& expectedRequest, const std::optional<std::string>& reply) const {
    pollfd waiting{listener_, POLLIN, 0};
    if (::poll(&waiting, 1, 5000) != 1) return;
    ts::UniqueDescriptor connection(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
    if (connection.get() < 0) return;
    ts::applyMCPSocketOptions(connection.get(), std::chrono::milliseconds(5000));
    try {
      const platform::Bytes request = ts::readMCPFrame(connection.get());
      if (platform::stringFromBytes(request) != expectedRequest) std::abort();
      if (reply) ts::writeMCPFrame(platform::byteView(*reply), connection.get());
    } catch (const platform::ErrorException&) {
    }
  }

 private:
  std::string folder_;
  std::string path_;
  int listener_ = -1;
};

const Application& application() {
  static const Application instance;
  return instance;
}

// The library tools' decoding of a call's arguments, for the tool the call names.
void decodeArguments(const json& params) {
  const auto name = params.find("name");
  const auto arguments = params.find("arguments");
  if (name == params.end() || !name->is_string() || arguments == params.end() || !arguments->is_object()) return;
  const std::string tool = name->get<std::string>();
  for (const json& definition : ts::mcpToolDefinitions()) {
    if (definition.value("name", std::string()) != tool) continue;
    const json& schema = definition.at("inputSchema");
    std::vector<std::string> required;
    if (schema.contains("required")) required = schema.at("required").get<std::vector<std::string>>();
    (void)ts::hasRequiredArguments(required, *arguments);
  }
  try {
    if (tool == "get_theme") (void)ts::integerArgument("themeID", *arguments);
    if (tool == "import_icon") {
      (void)ts::requiredStringArgument("name", *arguments);
      (void)ts::requiredStringArgument("imagePath", *arguments);
    }
    if (tool == "import_theme") {
      if (arguments->contains("sourceThemeID")) (void)ts::integerArgument("sourceThemeID", *arguments);
      const quillet::library::LocalThemeImport request = quillet::library::localThemeImportFromJson(*arguments);
      request.validate();
    }
  } catch (const std::exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\n');
  const std::string_view line = input.substr(0, split);
  std::optional<std::string> reply;
  if (split != std::string_view::npos && split + 1 < input.size()) reply = std::string(input.substr(split + 1));

  const std::optional<json> message = ts::acceptMCPLine(line);
  if (!message) return 0;
  const Application& app = application();
  ts::ProxyOptions options;
  options.socketPath = [&app] { return app.path(); };
  options.launchApplication = [] {};
  options.connectAttempts = 0;
  options.attemptDelay = std::chrono::milliseconds(0);
  options.socketTimeout = std::chrono::milliseconds(5000);

  const auto id = message->find("id");
  const auto method = message->find("method");
  const auto params = message->find("params");
  const bool forwarded = id != message->end() && method != message->end() && *method == "tools/call" &&
                         params != message->end() && params->is_object();
  std::thread peer;
  if (forwarded) {
    decodeArguments(*params);
    std::string request;
    try {
      request = ts::compactJSON(*params);
    } catch (const std::exception&) {
      return 0;  // a params object the proxy cannot write is never forwarded
    }
    peer = std::thread([&app, request, reply] { app.serveOne(request, reply); });
  }
  const std::optional<json> answer = ts::handleMCPMessage(*message, options);
  if (peer.joinable()) peer.join();

  if (id == message->end()) {
    if (answer) std::abort();
    return 0;
  }
  if (!answer || !answer->is_object() || answer->value("jsonrpc", "") != "2.0" || !answer->contains("id") ||
      answer->at("id") != *id)
    std::abort();
  if (forwarded && (!answer->contains("result") || answer->contains("error"))) std::abort();
  std::string written;
  try {
    written = ts::mcpReplyLine(*answer);
  } catch (const std::exception&) {
    return 0;
  }
  if (written.empty() || written.back() != '\n' || written.find('\n') != written.size() - 1) std::abort();
  return 0;
}
