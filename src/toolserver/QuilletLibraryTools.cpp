/*
 * Answers tool calls against the icon library and the theme catalog, turning a params object into
 * a result object. A call goes through callTool: screenToolCall refuses what the definitions do
 * not allow, runTool picks the tool's coroutine, and whatever that coroutine throws becomes an
 * error result. Slow work (scanning applications, reading an image) runs on a background queue and
 * comes back through a Handoff that is resolved on the main executor, where the awaiting coroutine
 * picks it up. The imports await the storage's completion callback first and notify the
 * application model only after a success.
 */
#include "toolserver/QuilletLibraryTools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <set>

#include <QString>

#include "catalog/Handoff.h"
#include "catalog/MarketplaceStore.h"
#include "catalog/NetworkError.h"
#include "library/IconStorage.h"
#include "library/ImageValidation.h"
#include "platform/BundleInfo.h"
#include "platform/Json.h"
#include "toolserver/ToolDefinitions.h"
#include "toolserver/ToolErrors.h"

namespace quillet::toolserver {

using nlohmann::json;

namespace {

// Being [[noreturn]], it lets value-returning functions and coroutines here end in a refusal
// without a return after it. Inside a tool call the exception ends in callTool, where describe()
// makes it the text of the error result.
[[noreturn]] void toolError(const std::string& message) { throwError(mcpToolError(message)); }

// stat follows symbolic links, so a link to a folder counts as a folder. Any failure of stat, such
// as a missing path or a denied one, reads as false.
bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Trailing slashes go first, since otherwise the last component would be empty:
// "/Applications/Some.Tool.app/" gives "Some.Tool".
std::string lastComponentWithoutExtension(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole text is the
  // name.
  std::string name = path.substr(path.find_last_of('/') + 1);
  const std::size_t dot = name.find_last_of('.');
  // A dot in first place is part of the name, not the start of an extension: ".hidden" stays
  // whole.
  if (dot != std::string::npos && dot > 0) name.erase(dot);
  return name;
}

// The comparison goes through QString so that case is folded for Unicode text and not just for
// ASCII bytes. A missing key or a value that is no string counts as empty text, which matches an
// empty query only.
bool containsInsensitive(const json& record, const char* key, const QString& query) {
  const auto it = record.find(key);
  const std::string value = it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
  return QString::fromStdString(value).contains(query, Qt::CaseInsensitive);
}

json themeSummary(std::int64_t id, const std::string& name, std::int64_t iconCount) {
  return json::object({{"id", id}, {"name", name}, {"iconCount", iconCount}});
}

json referenceRecord(const library::LocalThemeImport::Entry& reference) {
  return json::object(
      {{"bundleIdentifier", reference.bundleIdentifier}, {"name", reference.name}, {"imagePath", reference.imagePath}});
}

// Rethrowing is how the type of a stored exception can be told apart. The application's own errors
// carry a description for the user and are therefore caught ahead of std::exception; the last
// branch covers thrown values of any other type.
std::string describe(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const platform::ErrorException& error) {
    return error.error().description;
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "The operation couldn’t be completed.";
  }
}

}  // namespace

// ---- argument checks -------------------------------------------------------------------------------------------

std::string requiredStringArgument(const std::string& name, const json& arguments) {
  const auto it = arguments.find(name);
  // The order of the tests matters: get_ref throws on a value that is no string, so it may run
  // only after is_string has passed.
  if (it == arguments.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    toolError("Missing " + name + ".");
  }
  return it->get<std::string>();
}

// Accepts a whole number however it is written: 3, 3.0 and 1e3 give 3, 3 and 1000, while 3.5, true
// and "3" are refused.
std::int64_t integerArgument(const std::string& name, const json& arguments) {
  const auto it = arguments.find(name);
  if (it == arguments.end() || !it->is_number()) toolError("Invalid " + name + ".");
  const double d = it->get<double>();
  // The range is checked before the cast at the end, because converting a double that does not fit
  // into an int64 is undefined. Above 2^53 a double can no longer represent every whole number.
  if (!std::isfinite(d) || std::fabs(d) > 9007199254740992.0 || d != std::round(d)) toolError("Invalid " + name + ".");
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return static_cast<std::int64_t>(d);
}

// Tests presence alone: a key whose value is null counts as given, and the type is left to the
// tool's own checks. An empty list of names is satisfied by any arguments.
bool hasRequiredArguments(const std::vector<std::string>& names, const json& arguments) {
  for (const auto& name : names) {
    if (!arguments.contains(name)) return false;
  }
  return true;
}

bool hasControlCharacter(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7f) return true;
    // U+0080 to U+009F in UTF-8.
    if (byte == 0xc2 && i + 1 < text.size()) {
      // In UTF-8 the byte 0xC2 leads U+0080 to U+00BF, so the second byte decides. C2 85 (U+0085)
      // is a control character, while C2 A0 (a no-break space) passes. A 0xC2 at the very end has
      // no second byte and is skipped.
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

// ---- records ---------------------------------------------------------------------------------------------------

std::optional<json> applicationInfo(const std::string& bundlePath) {
  // Each missing piece up to the identifier means no record at all. An icon that cannot be found
  // only leaves "iconPath" out.
  if (!isDirectory(bundlePath)) return std::nullopt;
  const std::optional<platform::plist::Value> info = platform::readBundleInfo(bundlePath);
  if (!info) return std::nullopt;
  const std::optional<std::string> identifier = info->string("CFBundleIdentifier");
  if (!identifier) return std::nullopt;
  // The name is taken from the bundle's folder name, not from its property list.
  json record = json::object(
      {{"bundleIdentifier", *identifier}, {"name", lastComponentWithoutExtension(bundlePath)}, {"path", bundlePath}});
  const std::optional<std::string> iconFile = info->string("CFBundleIconFile");
  const std::string resources = bundlePath + (bundlePath.ends_with('/') ? "" : "/") + "Contents/Resources";
  // The value names a file of the Resources folder; one that would reach elsewhere gives no icon path.
  const bool staysInside = iconFile && iconFile->find('/') == std::string::npos &&
                           iconFile->find("..") == std::string::npos && iconFile->find('\0') == std::string::npos;
  if (staysInside && isDirectory(resources)) {
    // The value may be written with or without its extension, so it is tried as it stands and then
    // with ".icns" added: "AppIcon" leads to "AppIcon" first and "AppIcon.icns" second. The first
    // path that exists wins.
    for (const std::string& candidate : {resources + "/" + *iconFile, resources + "/" + *iconFile + ".icns"}) {
      if (exists(candidate)) {
        record["iconPath"] = candidate;
        break;
      }
    }
  }
  return record;
}

// get_library's value. The library's own icons that no local theme uses come newest first, read in place.
json libraryValue(const library::IconStorage& storage, const std::vector<library::RemoteTheme>& catalog) {
  json icons = json::array();
  // The count of all icons serves as a size hint, sparing the array repeated growth; the walk
  // below may add fewer.
  icons.get_ref<json::array_t&>().reserve(storage.allIcons().size());
  storage.forEachStandaloneIcon([&icons](const library::Icon& icon) { icons.push_back(iconInfo(icon)); });
  json localThemes = json::array();
  for (const auto& theme : storage.localThemes()) {
    localThemes.push_back(themeSummary(theme.id, theme.name, static_cast<std::int64_t>(theme.entries.size())));
  }
  json catalogThemes = json::array();
  for (const auto& theme : catalog) catalogThemes.push_back(themeSummary(theme.id, theme.name, theme.iconCount));
  // "catalogAvailable" is derived from the list alone, so a catalog that failed to load and one
  // that loaded empty look the same to the caller.
  return json::object({{"icons", std::move(icons)},
                       {"localThemes", std::move(localThemes)},
                       {"catalogThemes", std::move(catalogThemes)},
                       {"catalogAvailable", !catalog.empty()}});
}

// Must stay in step with libraryValue and iconInfo: getLibrary uses either form for the same
// answer, so a member added to one has to be added to the other, here by hand at its sorted place.
std::string libraryText(const library::IconStorage& storage, const std::vector<library::RemoteTheme>& catalog) {
  // These keys recur for every record, so their encoded form is made once and kept for later
  // calls.
  static const platform::json::EncodedKey kIconCount("iconCount"), kID("id"), kImagePath("imagePath"), kName("name");
  platform::json::TextWriter out;
  const auto summary = [&out](std::int64_t id, const std::string& name, std::int64_t iconCount) {
    out.beginObject();
    out.key(kIconCount);
    out.integer(iconCount);
    out.key(kID);
    out.integer(id);
    out.key(kName);
    out.string(name);
    out.endObject();
  };
  // The members in the order of their keys, as encode() writes a document's.
  out.beginObject();
  out.key("catalogAvailable");
  out.boolean(!catalog.empty());
  out.key("catalogThemes");
  out.beginArray();
  for (const auto& theme : catalog) summary(theme.id, theme.name, theme.iconCount);
  out.endArray();
  out.key("icons");
  out.beginArray();
  std::string decoded;  // an image path that had to be decoded; its room is kept from icon to icon
  storage.forEachStandaloneIcon([&out, &decoded](const library::Icon& icon) {
    out.beginObject();
    out.key(kID);
    out.string(icon.stringId);
    out.key(kImagePath);
    // The view returned may point into decoded, so it has to be written out before the next icon
    // reuses that buffer. An icon without a local image gets an empty string, as in iconInfo.
    out.string(icon.localImagePath(decoded).value_or(std::string_view()));
    out.key(kName);
    out.string(icon.name);
    out.endObject();
  });
  out.endArray();
  out.key("localThemes");
  out.beginArray();
  for (const auto& theme : storage.localThemes()) {
    summary(theme.id, theme.name, static_cast<std::int64_t>(theme.entries.size()));
  }
  out.endArray();
  out.endObject();
  return out.take();
}

// "imagePath" is present even when the icon has no local image; it is then an empty string, so
// readers can count on the key.
json iconInfo(const library::Icon& icon) {
  json info = json::object();
  info["id"] = icon.stringId;
  info["name"] = icon.name;
  info["imagePath"] = icon.localImagePath().value_or(std::string());
  return info;
}

// ---- the tools -------------------------------------------------------------------------------------------------

QuilletLibraryTools::QuilletLibraryTools(std::shared_ptr<library::IconStorage> storage,
                                         PublishShowLocalLibrary appModel, PrepareCatalogThemeImport themeActions,
                                         catalog::MarketplaceStore& marketplace, LoadCatalog loadCatalog,
                                         ScanApplications scanApplications, platform::MainExecutor& mainExecutor)
    : storage_(std::move(storage)),
      appModel_(std::move(appModel)),
      themeActions_(std::move(themeActions)),
      marketplace_(marketplace),
      loadCatalog_(std::move(loadCatalog)),
      scanApplications_(std::move(scanApplications)),
      mainExecutor_(mainExecutor) {}

// Checks names only: the tool must be defined, every argument must be among its properties and
// every required one must be there. Values are checked later by the tool itself.
std::optional<json> screenToolCall(const json& params) {
  const auto nameIt = params.find("name");
  // find on a JSON value that is no object returns end(), so params that are null or an array are
  // refused here without an exception.
  if (params.empty() || nameIt == params.end() || !nameIt->is_string()) return mcpErrorResult(kUnknownToolText);
  const std::string& name = nameIt->get_ref<const std::string&>();
  static const json definitions = mcpToolDefinitions();
  const json* definition = nullptr;
  for (const auto& candidate : definitions) {
    if (candidate.value("name", std::string()) == name) {
      definition = &candidate;
      break;
    }
  }
  if (definition == nullptr) return mcpErrorResult(kUnknownToolText);
  const auto schema = definition->find("inputSchema");
  // A definition without a usable "properties" object gives nothing to check arguments against, so
  // its tool is treated as unknown.
  if (schema == definition->end() || !schema->is_object() || schema->empty() || !schema->contains("properties") ||
      !(*schema)["properties"].is_object()) {
    return mcpErrorResult(kUnknownToolText);
  }
  const json& properties = (*schema)["properties"];
  const auto argumentsIt = params.find("arguments");
  static const json empty = json::object();
  // Arguments that are absent or no object count as an empty object: a tool without required
  // arguments still runs, and one with them is refused below.
  const json& arguments = argumentsIt != params.end() && argumentsIt->is_object() ? *argumentsIt : empty;
  for (auto it = arguments.begin(); it != arguments.end(); ++it) {
    if (!properties.contains(it.key())) return mcpErrorResult(kUnsupportedArgumentsText);
  }
  std::vector<std::string> required;
  if (const auto list = schema->find("required"); list != schema->end() && list->is_array()) {
    for (const auto& item : *list) {
      if (!item.is_string()) {
        // A "required" list holding anything but strings is set aside as a whole rather than
        // applied in part.
        required.clear();
        break;
      }
      required.push_back(item.get<std::string>());
    }
  }
  if (!hasRequiredArguments(required, arguments)) return mcpErrorResult(kUnsupportedArgumentsText);
  return std::nullopt;
}

// params is taken by value because the coroutine can suspend and outlive the caller's object.
QCoro::Task<json> QuilletLibraryTools::callTool(json params) {
  if (std::optional<json> refusal = screenToolCall(params)) co_return std::move(*refusal);
  // Screening has already established that "name" exists and is a string, so this lookup cannot
  // fail. The copy is needed because params is emptied before the tool runs.
  const std::string name = params["name"].get<std::string>();
  const auto argumentsIt = params.find("arguments");
  // Moved, not copied: the arguments may take most of a frame.
  json arguments = argumentsIt != params.end() && argumentsIt->is_object() ? std::move(*argumentsIt) : json::object();
  // Releases what is left of the message before the tool starts, rather than holding it in this
  // frame across every suspension.
  params = json();

  json value;
  try {
    value = co_await runTool(name, std::move(arguments));
  } catch (...) {
    co_return mcpErrorResult(describe(std::current_exception()));
  }
  // get_theme answers with a complete result (text and images), get_library with its result's text written
  // straight from the library; every other tool with a value.
  if (name == "get_theme" || name == "get_library") co_return value;
  // Encoding the value can throw as well, and that also has to end as an error result. By this
  // point the tool has finished, so for an import such an error does not mean that nothing was
  // stored.
  try {
    co_return mcpJSONTextResult(value);
  } catch (const std::exception& error) {
    co_return mcpErrorResult(error.what());
  }
}

// Owns the arguments for the whole run: the tools take them by reference, which stays valid across
// their suspensions because this frame awaits them to the end.
QCoro::Task<json> QuilletLibraryTools::runTool(std::string name, json arguments) {
  if (name == "list_apps") co_return co_await listApps(arguments);
  if (name == "get_library") co_return co_await getLibrary();
  if (name == "get_theme") co_return co_await getTheme(arguments);
  if (name == "import_icon") co_return co_await importIcon(arguments);
  if (name == "import_theme") co_return co_await importTheme(arguments);
  // Reached when a tool is defined but has no branch above. Screening lets such a name through, so
  // a new definition needs a branch here too.
  toolError(kUnknownToolText);
}

// Goes from the main actor to a background queue for the scan and then back through the executor.
// The lambdas capture copies and a pointer to the executor, not this object.
QCoro::Task<json> QuilletLibraryTools::installedApplications() {
  catalog::Handoff<json> records;
  platform::MainExecutor* executor = &mainExecutor_;
  ScanApplications scan = scanApplications_;
  platform::DispatchQueue::global(platform::QualityOfService::userInitiated).async([scan, records, executor] {
    scan([records, executor](std::vector<std::string> bundles) {
      json list = json::array();
      for (const auto& bundle : bundles) {
        // Reading the bundles touches the disk, so it happens in the scan's completion, before the
        // hop to the main executor. Bundles without a record are dropped, so the list can be
        // shorter than the scan.
        if (auto record = applicationInfo(bundle)) list.push_back(std::move(*record));
      }
      // mutable lets the captured list be moved out; in a const lambda the move would turn into a
      // copy.
      executor->post([records, list = std::move(list)]() mutable { records.resolve(std::move(list)); });
    });
  });
  co_return co_await records;
}

QCoro::Task<json> QuilletLibraryTools::listApps(const json& arguments) {
  const auto queryIt = arguments.find("query");
  // A query that is missing or no string becomes empty, and an empty query keeps every
  // application.
  const std::string query = queryIt != arguments.end() && queryIt->is_string() ? queryIt->get<std::string>() : "";
  json records = co_await installedApplications();
  json kept = json::array();
  const QString needle = QString::fromStdString(query);
  for (auto& record : records) {
    // Either field is enough: "mail" finds an application named "Mail" as well as one whose
    // identifier is "com.example.mailer".
    if (query.empty() || containsInsensitive(record, "name", needle) ||
        containsInsensitive(record, "bundleIdentifier", needle)) {
      kept.push_back(std::move(record));
    }
  }
  co_return json::object({{"apps", std::move(kept)}});
}

// Tries three sources in turn: the injected loader, the collections the store already holds, and a
// fetch over the network. With a loader present the other two are not consulted, even if it
// throws.
QCoro::Task<std::vector<library::RemoteTheme>> QuilletLibraryTools::catalogThemes() {
  if (loadCatalog_) co_return co_await loadCatalog_();
  if (!marketplace_.collections().empty()) co_return marketplace_.collections();
  catalog::Handoff<catalog::ServiceResult<std::vector<library::RemoteTheme>>> fetched;
  marketplace_.networkService().fetchThemes(
      [fetched](catalog::ServiceResult<std::vector<library::RemoteTheme>> result) { fetched.resolve(std::move(result)); });
  catalog::ServiceResult<std::vector<library::RemoteTheme>> result = co_await fetched;
  // The service reports failure as a value; throwing it gives callers one path for errors, which
  // getLibrary absorbs and getTheme and importTheme pass on to callTool.
  if (auto* error = std::get_if<catalog::ServiceError>(&result)) throw catalog::ServiceFailure(*error);
  co_return std::move(std::get<std::vector<library::RemoteTheme>>(result));
}

QCoro::Task<library::RemoteTheme> QuilletLibraryTools::catalogTheme(std::int64_t id) {
  // IDs below 1 cannot name a catalog theme (negative ones are local), so they are refused without
  // loading the catalog.
  if (id < 1) toolError(kCatalogThemeUnavailableText);
  const std::vector<library::RemoteTheme> themes = co_await catalogThemes();
  for (const auto& theme : themes) {
    if (theme.id == id) co_return theme;
  }
  toolError(kCatalogThemeUnavailableText);
}

QCoro::Task<json> QuilletLibraryTools::getLibrary() {
  std::vector<library::RemoteTheme> catalog;
  try {
    catalog = co_await catalogThemes();
  } catch (...) {
    catalog.clear();  // this tool answers without a catalog
  }
  std::optional<std::string> text;
  try {
    // Written after the catalog has arrived, with no suspension in between, so the icons and local
    // themes are read in one go.
    text = libraryText(*storage_, catalog);
  } catch (const platform::json::EncodeError&) {
    // A text of the library that is no UTF-8 (a name taken from a file name): the value is built as a document,
    // whose result replaces the bad bytes.
  }
  if (text) co_return mcpTextResult(std::move(*text));
  co_return mcpJSONTextResult(libraryValue(*storage_, catalog));
}

// The sign of the ID chooses the source: -3 is looked up among the local themes, 12 in the
// catalog, and 0 goes to the catalog branch, where catalogTheme refuses it. Both branches fill
// references, covered and themeName for the common part below.
QCoro::Task<json> QuilletLibraryTools::getTheme(const json& arguments) {
  const std::int64_t themeID = integerArgument("themeID", arguments);
  std::vector<library::LocalThemeImport::Entry> references;
  std::set<std::string> covered;
  std::string themeName;
  if (themeID < 0) {
    // Points into the storage's own list, so it may be used only while nothing suspends. This
    // branch awaits nothing and copies what it needs out of the theme.
    const library::LocalIconTheme* theme = nullptr;
    for (const auto& candidate : storage_->localThemes()) {
      if (candidate.id == themeID) {
        theme = &candidate;
        break;
      }
    }
    if (theme == nullptr) throw library::LocalLibraryError::missingTheme();
    for (const auto& entry : theme->entries) {
      const library::Icon* found = nullptr;
      for (const auto& icon : storage_->allIcons()) {
        if (icon.stringId == entry.iconStringID) {
          found = &icon;
          break;
        }
      }
      const std::optional<library::LibraryURL> url = found ? found->localImageURL() : std::nullopt;
      // One entry whose icon is gone or has no local image fails the whole call; the theme is not
      // reported in part.
      if (!url) throw library::LocalLibraryError::invalidImage(entry.bundleIdentifier);
      references.push_back({entry.bundleIdentifier, found->name, url->path});
      covered.insert(entry.bundleIdentifier);
    }
    themeName = theme->name;
  } else {
    const library::RemoteTheme theme = co_await catalogTheme(themeID);
    if (!themeActions_) throw library::LocalLibraryError::invalidTheme();
    references = co_await themeActions_(theme, /*previewOnly=*/true);
    // The preview yields at most three references, too few to tell what the theme covers. The
    // covered identifiers therefore come from the theme's full list of assignments.
    const auto& assignments = marketplace_.assignmentsByCollection();
    if (const auto it = assignments.find(themeID); it != assignments.end()) {
      for (const auto& assignment : it->second.assignments) covered.insert(assignment.targetValue);
    }
    themeName = theme.name;
  }
  const json applications = co_await installedApplications();
  json missing = json::array();
  for (const auto& record : applications) {
    // Compares the applications installed now with the identifiers the theme covers, and keeps the
    // full records of the rest, in scan order.
    if (!covered.contains(record.value("bundleIdentifier", std::string()))) missing.push_back(record);
  }
  json referenceIcons = json::array();
  for (const auto& reference : references) referenceIcons.push_back(referenceRecord(reference));
  // covered is a set, so the identifiers come out sorted and without duplicates.
  const json value = json::object({{"id", themeID},
                                   {"name", themeName},
                                   {"coveredBundleIdentifiers", json(std::vector<std::string>(covered.begin(), covered.end()))},
                                   {"missingApps", missing},
                                   {"referenceIcons", referenceIcons}});
  json result = mcpJSONTextResult(value);
  // The limit counts references, not images: with five references and no thumbnail for the second,
  // the result carries the images of the first and third, after the text.
  for (std::size_t i = 0; i < references.size() && i < 3; ++i) {
    if (auto image = thumbnailImageContent(references[i].imagePath)) result["content"].push_back(std::move(*image));
  }
  co_return result;
}

// Works in two awaited stages, reading the file and then storing the icon, and answers only after
// the second. Nothing is applied, hence the fixed "applied": false.
QCoro::Task<json> QuilletLibraryTools::importIcon(const json& arguments) {
  const std::string name = requiredStringArgument("name", arguments);
  const std::string path = requiredStringArgument("imagePath", arguments);
  if (!library::isAcceptableThemeName(name) || !path.starts_with('/') || hasControlCharacter(path)) {
    toolError("Use a name and an absolute local imagePath.");
  }
  // The file is read and checked off the main actor: whatever sits at the path (a FIFO, a device, a file on a
  // slow volume) never holds the main thread.
  const library::LibraryURL source = library::LibraryURL::file(path);
  catalog::Handoff<std::pair<std::optional<platform::Bytes>, std::string>> read;
  platform::MainExecutor* executor = &mainExecutor_;
  platform::DispatchQueue::global(platform::QualityOfService::userInitiated).async([source, read, executor] {
    std::optional<platform::Bytes> bytes = library::readValidatedLocalImage(source);
    // The reason is worked out only when no bytes came back, and still on the background queue, as
    // it concerns the same file.
    std::string reason = bytes ? std::string() : library::localImageImportFailureReason(source);
    executor->post([read, result = std::make_pair(std::move(bytes), std::move(reason))]() mutable {
      read.resolve(std::move(result));
    });
  });
  auto [bytes, reason] = co_await read;
  // The library stores it on its own worker; the tool answers once the icon is durably stored.
  catalog::Handoff<std::pair<std::optional<library::Icon>, std::string>> stored;
  library::IconStorage* storage = storage_.get();
  // A failed read is not refused here: the storage is called without bytes but with the reason,
  // and the refusal comes back through the same callback as any other import failure.
  storage->importCustomIconDataInBackground(name, source, std::move(bytes), reason,
                                            [stored, storage](std::optional<library::Icon> result) {
                                              std::string failure;
                                              // Read inside the callback, while the storage's last
                                              // failure is still that of this import; after the
                                              // coroutine resumes, another import could have
                                              // replaced it.
                                              if (!result) failure = storage->lastImportFailure().value_or("Couldn’t import this image.");
                                              stored.resolve({std::move(result), std::move(failure)});
                                            });
  auto [icon, failure] = co_await stored;
  if (!icon) toolError(failure);
  // Publishes the library without a theme ID, and only after the icon was stored. The callback may
  // be empty, so it is tested first.
  if (appModel_) appModel_(std::nullopt);
  co_return json::object({{"icon", iconInfo(*icon)}, {"applied", false}});
}

// Refuses a bad request before any catalog work or storing begins. With a source theme, its icons
// are prepared and merged with the supplied entries; the import then runs the same way in both
// cases.
QCoro::Task<json> QuilletLibraryTools::importTheme(const json& arguments) {
  if (arguments.contains("sourceThemeID") && arguments.contains("localThemeID")) {
    toolError("Use localThemeID or sourceThemeID, not both.");
  }
  library::LocalThemeImport request = library::localThemeImportFromJson(arguments);
  // Comes before validate(), so that step sees only paths without control characters.
  for (const auto& entry : request.entries) {
    if (hasControlCharacter(entry.imagePath)) throw library::LocalLibraryError::invalidTheme();
  }
  request.validate();
  if (arguments.contains("sourceThemeID")) {
    const std::int64_t sourceID = integerArgument("sourceThemeID", arguments);
    const library::RemoteTheme theme = co_await catalogTheme(sourceID);
    if (!themeActions_) throw library::LocalLibraryError::invalidTheme();
    // Passing false asks for the whole theme instead of the three-icon preview that getTheme uses.
    const std::vector<library::LocalThemeImport::Entry> references = co_await themeActions_(theme, false);
    std::set<std::string> supplied;
    for (const auto& entry : request.entries) supplied.insert(entry.bundleIdentifier);
    std::vector<library::LocalThemeImport::Entry> merged;
    for (const auto& reference : references) {
      // A supplied entry replaces the source theme's icon for the same application. With source
      // entries A, B, C and supplied B and D, the merged list is A, C, supplied B, D.
      if (!supplied.contains(reference.bundleIdentifier)) merged.push_back(reference);
    }
    merged.insert(merged.end(), request.entries.begin(), request.entries.end());
    request = library::LocalThemeImport{request.name, std::move(merged), std::nullopt};
  }
  catalog::Handoff<std::pair<std::optional<library::LocalIconTheme>, std::exception_ptr>> imported;
  // The default stop_token has no stop source, so this import cannot be cancelled through it.
  // request is moved from here and must not be read afterwards.
  storage_->importLocalTheme(std::move(request), std::nullopt, std::stop_token{},
                             [imported](std::optional<library::LocalIconTheme> theme, std::exception_ptr failure) {
                               imported.resolve({std::move(theme), failure});
                             });
  auto [theme, failure] = co_await imported;
  // An exception cannot cross the callback by itself, so it travels as a pointer and is rethrown
  // in the coroutine, where callTool can describe it. It is checked before the theme, because it
  // holds the actual cause.
  if (failure) std::rethrow_exception(failure);
  // Neither a theme nor an exception still counts as a failure, which keeps the dereferences below
  // valid.
  if (!theme) throw library::LocalLibraryError::cannotSave();
  if (appModel_) appModel_(theme->id);
  co_return json::object({{"themeID", theme->id},
                          {"name", theme->name},
                          {"iconCount", static_cast<std::int64_t>(theme->entries.size())},
                          {"applied", false}});
}

}  // namespace quillet::toolserver
