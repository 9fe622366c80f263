/*
 * Supplies the tool-server entry points: a proxy that drains its input and exits, the socket path
 * for a user and build flavour, and two objects that hold what they are given.
 */
#include "app/stand_ins/ToolServerStandIn.h"

#include <cerrno>
#include <unistd.h>

#include "app/ProcessControl.h"

namespace quillet::app::stand_ins {

void runMCPStdioProxy() {
  char buffer[4096];
  for (;;) {
    const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
    // Input is discarded. A count of zero is the end of input, and it leaves the loop just as an
    // error other than EINTR does.
    if (count > 0) continue;
    if (count < 0 && errno == EINTR) continue;
    break;
  }
  endProcess(0);
}

std::string mcpSocketPath(const std::optional<std::string>& bundleIdentifier, unsigned uid) {
  // An absent identifier counts as release, and the suffix match is case-sensitive: user 501 with
  // an identifier ending in .Local gives /tmp/quillet-501-local.sock.
  const bool local = bundleIdentifier && bundleIdentifier->ends_with(".Local");
  return "/tmp/quillet-" + std::to_string(uid) + "-" + (local ? "local" : "release") + ".sock";
}

// The marketplace is held by reference, so it must outlive this object.
QuilletLibraryTools::QuilletLibraryTools(std::shared_ptr<library::IconStorage> storage,
                                         std::shared_ptr<AppModel> appModel,
                                         std::shared_ptr<mutations::ThemeApplicationController> themeActions,
                                         catalog::MarketplaceStore& marketplace, std::function<void()> loadCatalog)
    : storage(std::move(storage)),
      appModel(std::move(appModel)),
      themeActions(std::move(themeActions)),
      marketplace(marketplace),
      loadCatalog(std::move(loadCatalog)) {}

nlohmann::json QuilletLibraryTools::callTool(const nlohmann::json&) {
  return {{"error", "The library tools are not available yet."}};
}

QuilletMCPBridge::QuilletMCPBridge(std::string socketPath, BridgeRequestHandler handler)
    : socketPath(std::move(socketPath)), handler(std::move(handler)) {}

}  // namespace quillet::app::stand_ins
