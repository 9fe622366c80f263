#pragma once
// Stands in for the coding-agent tool server: the "--mcp" proxy entry (reads its input to the end and exits 0
// without answering), the socket path, the library tools (which answer that no tool is available yet) and the
// in-application socket server (which opens no socket yet).
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "catalog/MarketplaceStore.h"
#include "mutations/ThemeApplicationController.h"

namespace quillet::app {
class AppModel;
}

namespace quillet::app::stand_ins {

// Never returns: reads standard input to its end and ends the process with status 0.
[[noreturn]] void runMCPStdioProxy();

// "/tmp/quillet-<uid>-<local|release>.sock"; "local" when the identifier ends in ".Local".
std::string mcpSocketPath(const std::optional<std::string>& bundleIdentifier, unsigned uid);

class QuilletLibraryTools final {
 public:
  QuilletLibraryTools(std::shared_ptr<library::IconStorage> storage, std::shared_ptr<AppModel> appModel,
                      std::shared_ptr<mutations::ThemeApplicationController> themeActions, catalog::MarketplaceStore& marketplace,
                      std::function<void()> loadCatalog);
  // On the main actor.
  nlohmann::json callTool(const nlohmann::json& request);

  const std::shared_ptr<library::IconStorage> storage;
  const std::shared_ptr<AppModel> appModel;
  const std::shared_ptr<mutations::ThemeApplicationController> themeActions;
  catalog::MarketplaceStore& marketplace;
  const std::function<void()> loadCatalog;
};

// The socket server's request handler: called on the server's queue with one request and a reply callback.
using BridgeRequestHandler = std::function<void(nlohmann::json request, std::function<void(nlohmann::json)> reply)>;

class QuilletMCPBridge final {
 public:
  // The real server binds the socket here and throws platform::ErrorException when it cannot.
  QuilletMCPBridge(std::string socketPath, BridgeRequestHandler handler);

  const std::string socketPath;
  const BridgeRequestHandler handler;
};

}  // namespace quillet::app::stand_ins
