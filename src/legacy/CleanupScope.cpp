/*
 * Decides which paths and icon overrides fall within the clean-up, and stores, reads and counts
 * its entry results. canonicalCleanupPath judges a path as text, while isInAllowedUserFolder
 * judges where its parent folder lies once symbolic links are resolved. AllowedUserFolders carries
 * the resolved roots and a cache of resolved parents that the location check fills as it runs.
 */
#include "legacy/CleanupScope.h"

#include <algorithm>

#include "legacy/LegacyFinderCustomIconMigration.h"
#include "library/DurableFiles.h"
#include "platform/Json.h"
#include "platform/JsonFields.h"
#include "platform/JsonRecordReader.h"
#include "platform/Unicode.h"
#include "rules/IconTargetClassifier.h"

namespace quillet::legacy {

using nlohmann::json;

namespace {

// An entry's status, stored as its raw value.
struct StatusText {
  static json toJson(EntryStatus status) { return json(std::string(rawValue(status))); }
  static void write(platform::json::TextWriter& out, EntryStatus status) { out.string(rawValue(status)); }
  static void decode(const json& j, const platform::json::CodingPath& path, EntryStatus& out) {
    std::string text;
    platform::json::decode(j, path, text);
    const std::optional<EntryStatus> parsed = entryStatusFromRawValue(text);
    // An unknown name must end the read here, since the next line dereferences the parsed value.
    if (!parsed) platform::json::dataCorrupted(path, "Cannot initialize EntryStatus from invalid String value " + text);
    out = *parsed;
  }
};

}  // namespace

// An entry's fields, listed once in the order its reader checks them; its document and its reader walk the list.
template <platform::json::FieldsOf<EntryResult> Self, class Field>
void describeFields(Self& entry, Field&& field) {
  field("path", entry.path);
  // StatusText makes the document hold a name such as "alreadyClean" instead of the enumerator's
  // number.
  field("status", entry.status, StatusText{});
  field("detail", entry.detail);
}

json toJSON(const EntryResult& value) { return platform::json::fields::recordJson(value); }

EntryResult entryResultFromJSON(const json& value) { return platform::json::decodeValue<EntryResult>(value); }

std::optional<std::string> canonicalCleanupPath(const std::string& path) {
  // The empty test comes first because path[0] is read last; the limit counts bytes, not
  // characters.
  if (path.empty() || path.size() > kMaximumCleanupPathBytes || path[0] != '/') return std::nullopt;
  if (!platform::unicode::isValidUTF8(path) || library::containsControlCharacter(path)) return std::nullopt;
  // A path that standardizing would alter is refused rather than rewritten, so a returned path
  // equals the input exactly. The full comparison runs only when the first check does not accept
  // the path.
  if (path == "/" || (!isStandardAbsolutePath(path) && rules::standardizedPath(path) != path)) return std::nullopt;
  return path;
}

AllowedUserFolders allowedUserFolders(const std::string& homeDirectory) {
  AllowedUserFolders folders;
  for (const char* name : {"Desktop", "Documents", "Downloads", "Applications"}) {
    // Roots are resolved because parents are too; otherwise a Documents folder that is itself a
    // link would not match its own items.
    folders.resolved.push_back(rules::resolvingSymlinks(rules::standardizedPath(homeDirectory + "/" + name)));
  }
  return folders;
}

bool isInAllowedUserFolder(const std::string& item, const std::string& homeDirectory) {
  // This overload resolves the four roots on every call; for many items, share one
  // AllowedUserFolders through the other overload.
  AllowedUserFolders folders = allowedUserFolders(homeDirectory);
  return isInAllowedUserFolder(item, folders);
}

bool isInAllowedUserFolder(const std::string& item, AllowedUserFolders& folders) {
  const std::string standard = rules::standardizedPath(item);
  const std::size_t slash = standard.find_last_of('/');
  if (slash == std::string::npos) return false;
  // Only the parent is resolved, so an item that is itself a link is judged by where it lies, not
  // by its target. For "/a.txt" the slash is at 0 and the parent is "/".
  const std::string_view unresolved = slash == 0 ? std::string_view("/") : std::string_view(standard).substr(0, slash);
  auto known = folders.resolvedParents.find(unresolved);
  if (known == folders.resolvedParents.end()) {
    // The key is copied into a string because the view points into a local. A cached parent is not
    // resolved again, so a link changed later goes unnoticed for the life of this object.
    known = folders.resolvedParents.emplace(std::string(unresolved), rules::resolvingSymlinks(std::string(unresolved))).first;
  }
  const std::string& parent = known->second;
  for (const std::string& root : folders.resolved) {
    // The slash test stops lookalike names: for root "/home/u/Desktop", "/home/u/Desktop/sub" has
    // '/' at index 15 and passes, "/home/u/Desktop2" has '2' and fails. The root folder itself
    // fails as an item, since its parent is "/home/u".
    if (parent == root || (parent.size() > root.size() && parent.starts_with(root) && parent[root.size()] == '/')) {
      return true;
    }
  }
  return false;
}

bool isLegacyOverride(const rules::ItemIconOverride& override) {
  return override.icon.isLegacyManagedAsset() && !override.targetIdentity.isApplication();
}

std::map<std::string, std::vector<rules::ItemIconOverride>> groupOverridesByPathHint(
    const std::vector<rules::ItemIconOverride>& overrides) {
  std::map<std::string, std::vector<rules::ItemIconOverride>> groups;
  // Overrides sharing a path hint are all kept, in input order.
  for (const rules::ItemIconOverride& override : overrides) groups[override.pathHint.str()].push_back(override);
  return groups;
}

std::vector<AppearanceStoreConfiguration> defaultAppearanceStoreConfigurations(const std::filesystem::path& home) {
  const std::filesystem::path base = home / "Library" / "Application Support";
  std::vector<AppearanceStoreConfiguration> stores;
  for (const auto& [identifier, folder] : {std::pair{"orvex.Quillet", "Quillet"}, std::pair{"orvex.Quillet.Local", "Quillet Local"}}) {
    const std::filesystem::path directory = base / folder / "Appearance";
    // The configuration and its persistence object get the same directory and must stay in step.
    stores.push_back({identifier, directory, std::make_shared<rules::AppearancePersistence>(directory)});
  }
  return stores;
}

namespace {
std::size_t countStatus(const std::vector<EntryResult>& entries, EntryStatus status) {
  return static_cast<std::size_t>(
      std::count_if(entries.begin(), entries.end(), [status](const EntryResult& e) { return e.status == status; }));
}
}  // namespace

// The three counts need not add up to the number of entries, as statuses such as rejected or
// failed fall in none of them.
std::size_t countCleanedItemEntries(const std::vector<EntryResult>& entries) {
  return countStatus(entries, EntryStatus::cleaned);
}
std::size_t countAlreadyCleanItemEntries(const std::vector<EntryResult>& entries) {
  return countStatus(entries, EntryStatus::alreadyClean);
}
std::size_t countMissingItemEntries(const std::vector<EntryResult>& entries) {
  return countStatus(entries, EntryStatus::missing);
}

}  // namespace quillet::legacy
