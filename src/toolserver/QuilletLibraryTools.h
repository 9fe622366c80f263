#pragma once
// The application's half of the tool server: every "tools/call" of the coding agent arrives here as its params
// object ("name" and "arguments"), is checked against the tool definitions and run on the main actor. Three
// tools read (list_apps, get_library, get_theme) and two import into the icon library (import_icon,
// import_theme). No tool applies an icon. Every failure becomes an error result; callTool never throws.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "library/CatalogTypes.h"
#include "library/LibraryRecords.h"
#include "platform/Dispatch.h"

namespace quillet::library {
class IconStorage;
}
namespace quillet::catalog {
class MarketplaceStore;
}

namespace quillet::toolserver {

class QuilletLibraryTools final {
 public:
  // The theme controller's preparation of a catalog theme: its icons stored in the library, one entry
  // (bundle identifier, icon name, image path) per application, in order; with previewOnly at most three.
  // Throws library::LocalLibraryError (or the catalog's failure).
  using PrepareCatalogThemeImport = std::function<QCoro::Task<std::vector<library::LocalThemeImport::Entry>>(
      library::RemoteTheme theme, bool previewOnly)>;
  // The catalog themes, or a throw; when present, the only source of the catalog.
  using LoadCatalog = std::function<QCoro::Task<std::vector<library::RemoteTheme>>()>;
  // Records the intent showLocalLibrary (with the local theme ID, if any) in the application model and sends it.
  using PublishShowLocalLibrary = std::function<void(std::optional<std::int64_t> localThemeID)>;
  // A fresh scan of the application folders that also replaces the shared cached list; completes, on any
  // thread, with the bundle paths in scan order. Started off the main actor.
  using ScanApplications = std::function<void(std::function<void(std::vector<std::string>)> completion)>;

  QuilletLibraryTools(std::shared_ptr<library::IconStorage> storage, PublishShowLocalLibrary appModel,
                      PrepareCatalogThemeImport themeActions, catalog::MarketplaceStore& marketplace,
                      LoadCatalog loadCatalog, ScanApplications scanApplications,
                      platform::MainExecutor& mainExecutor = platform::MainExecutor::shared());

  const std::shared_ptr<library::IconStorage>& storage() const { return storage_; }

  // On the main actor. Returns the tool result object.
  QCoro::Task<nlohmann::json> callTool(nlohmann::json params);

  QCoro::Task<std::vector<library::RemoteTheme>> catalogThemes();
  // Throws the tool error "Catalog theme unavailable. ..." for an ID below 1 or not in the catalog.
  QCoro::Task<library::RemoteTheme> catalogTheme(std::int64_t id);
  // The application records of the installed applications, in scan order.
  QCoro::Task<nlohmann::json> installedApplications();

 private:
  QCoro::Task<nlohmann::json> runTool(std::string name, nlohmann::json arguments);
  QCoro::Task<nlohmann::json> listApps(const nlohmann::json& arguments);
  QCoro::Task<nlohmann::json> getLibrary();
  QCoro::Task<nlohmann::json> getTheme(const nlohmann::json& arguments);
  QCoro::Task<nlohmann::json> importIcon(const nlohmann::json& arguments);
  QCoro::Task<nlohmann::json> importTheme(const nlohmann::json& arguments);

  const std::shared_ptr<library::IconStorage> storage_;
  const PublishShowLocalLibrary appModel_;
  const PrepareCatalogThemeImport themeActions_;
  catalog::MarketplaceStore& marketplace_;
  const LoadCatalog loadCatalog_;
  const ScanApplications scanApplications_;
  platform::MainExecutor& mainExecutor_;
};

inline constexpr const char* kUnknownToolText = "Unknown Quillet tool.";
inline constexpr const char* kUnsupportedArgumentsText = "Missing or unsupported tool arguments.";
inline constexpr const char* kCatalogThemeUnavailableText =
    "Catalog theme unavailable. Refresh get_library and try again.";

// The error result of a call the dispatcher refuses before any tool runs (unknown tool, an argument the tool does
// not take, a required one missing), else nothing. Pure; safe on any thread.
std::optional<nlohmann::json> screenToolCall(const nlohmann::json& params);
// A non-empty string argument, else the tool error "Missing <name>.".
std::string requiredStringArgument(const std::string& name, const nlohmann::json& arguments);
// An integral number (not a Boolean) of magnitude at most 2^53, else the tool error "Invalid <name>.".
std::int64_t integerArgument(const std::string& name, const nlohmann::json& arguments);
// True when the text holds a NUL or another control character (U+0000 to U+001F, U+007F to U+009F): such a
// path argument is refused, a NUL would cut it short at the system call.
bool hasControlCharacter(std::string_view text);
bool hasRequiredArguments(const std::vector<std::string>& names, const nlohmann::json& arguments);

// The record of one application bundle, or nothing when it cannot be opened or has no identifier. "iconPath"
// only names a file inside the bundle's Resources folder.
std::optional<nlohmann::json> applicationInfo(const std::string& bundlePath);
nlohmann::json iconInfo(const library::Icon& icon);
// get_library's value ({"icons", "localThemes", "catalogThemes", "catalogAvailable"}): the library's own icons
// that no local theme uses, newest first, as iconInfo records; the local themes and the catalog's as
// {"id", "name", "iconCount"}.
nlohmann::json libraryValue(const library::IconStorage& storage, const std::vector<library::RemoteTheme>& catalog);
// The compact text of libraryValue(storage, catalog) as compactJSON writes it, written straight from the
// records without building the document. Throws platform::json::EncodeError when a text is not valid UTF-8.
std::string libraryText(const library::IconStorage& storage, const std::vector<library::RemoteTheme>& catalog);
// {"type": "image", "mimeType": "image/png", "data": <Base64 PNG, longer side at most 256 px>}, or nothing.
std::optional<nlohmann::json> thumbnailImageContent(const std::string& path);

}  // namespace quillet::toolserver
