/*
 * Carries data over from the older identity in separate steps: a folder rename, a copy of missing
 * defaults keys, and a merge of two path lists. Both defaults steps test their own flag, read
 * every source domain before they write anything, and set the flag last. The sources arrive with
 * the application's own domain at the front, and both steps treat that position as priority, so
 * its values and paths win over older ones. The merge first rewrites each path to one standard
 * spelling, so that duplicates compare equal.
 */
#include "app/LaunchMigrations.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unordered_set>

#include "app/ProcessControl.h"
#include "platform/Error.h"
#include "platform/Unicode.h"

namespace quillet::app {

namespace plist = platform::plist;

void nsLog(const std::string& line) { writeStandardError(line + "\n"); }

void migrateApplicationSupportIdentity(const std::optional<std::filesystem::path>& applicationSupportDirectory,
                                       const MigrationLogLine& log) {
  if (!applicationSupportDirectory || applicationSupportDirectory->empty()) return;
  const std::filesystem::path oldPath = *applicationSupportDirectory / "Kavro";
  const std::filesystem::path newPath = *applicationSupportDirectory / "Quillet";
  struct stat status {};
  // stat follows links, so a dangling link at the new path passes this test; RENAME_NOREPLACE then
  // refuses the move and the failure is logged.
  if (::stat(newPath.c_str(), &status) == 0) return;  // the current data wins
  if (::lstat(oldPath.c_str(), &status) != 0) return;
  if (!S_ISDIR(status.st_mode)) return;  // a symbolic link reads as S_IFLNK here and is not moved
  // The move never replaces anything: a dangling link or an item that appeared since the check stays.
  if (::renameat2(AT_FDCWD, oldPath.c_str(), AT_FDCWD, newPath.c_str(), RENAME_NOREPLACE) != 0) {
    // Saved at once, because building the message below may allocate and change errno.
    const int code = errno;
    log("Quillet could not migrate Application Support data: " +
        platform::posixFileError(oldPath.string(), code).description);
  }
}

namespace {

// What a migration found in one domain: nothing (no file), its keys, or a file that could not be read.
struct DomainReading {
  std::optional<plist::Dictionary> values;
  bool unreadable = false;
};

// The application's own domain is read through the given object rather than a second one on the
// same file; any other name is looked up as a plist file in the same folder.
DomainReading persistentDomain(const std::string& name, platform::UserDefaults& defaults) {
  if (name == defaults.domain()) {
    if (!defaults.synchronize()) return {std::nullopt, true};
    return {defaults.dictionaryRepresentation(), false};
  }
  const std::filesystem::path file = defaults.filePath().parent_path() / (name + ".plist");
  std::error_code error;
  const auto status = std::filesystem::symlink_status(file, error);
  // Tested before error, because a missing file may set error as well, and a missing domain must
  // not count as unreadable.
  if (status.type() == std::filesystem::file_type::not_found) return {};
  if (error) return {std::nullopt, true};
  platform::UserDefaults other(name, defaults.filePath().parent_path());
  if (!other.synchronize()) return {std::nullopt, true};
  return {other.dictionaryRepresentation(), false};
}

// Reads the application's domain and every older one. Nothing when any of them exists but cannot be read: the
// migration then changes nothing and sets no flag, so that a later start (with the file mended) still moves
// the keys instead of losing them for good.
std::optional<std::vector<plist::Dictionary>> readMigrationSources(const std::string& bundleIdentifier,
                                                                   platform::UserDefaults& defaults) {
  // The bundle identifier is read first, so the front element is the application's own domain;
  // migrateDefaultsIdentity relies on that.
  std::vector<plist::Dictionary> sources;
  std::vector<std::string> names{bundleIdentifier};
  for (std::string_view legacy : kLegacyDefaultsDomains) names.emplace_back(legacy);
  for (const std::string& name : names) {
    DomainReading reading = persistentDomain(name, defaults);
    if (reading.unreadable) {
      nsLog("Quillet could not migrate the user defaults: the domain " + name + " could not be read.");
      return std::nullopt;
    }
    // The application's own domain is always a source (empty when it has no file).
    if (reading.values || name == bundleIdentifier) sources.push_back(reading.values.value_or(plist::Dictionary{}));
  }
  return sources;
}

bool isHelperKey(const std::string& key) {
  return std::find(kMigratedHelperDefaultsKeys.begin(), kMigratedHelperDefaultsKeys.end(), key) !=
         kMigratedHelperDefaultsKeys.end();
}

// A missing key or a value that is not an array gives an empty list, and elements that are not
// strings are skipped, so a malformed entry does not stop the merge.
std::vector<std::string> stringElements(const plist::Dictionary& domain, std::string_view key) {
  std::vector<std::string> result;
  const auto found = domain.find(std::string(key));
  if (found == domain.end()) return result;
  const plist::Array* array = found->second.as<plist::Array>();
  if (array == nullptr) return result;
  for (const plist::Value& element : *array) {
    if (const std::string* text = element.as<std::string>()) result.push_back(*text);
  }
  return result;
}

}  // namespace

void migrateDefaultsIdentity(const std::string& bundleIdentifier, platform::UserDefaults& defaults) {
  if (defaults.boolean(std::string(kDidMigrateIdentityKey)).value_or(false)) return;
  std::optional<std::vector<plist::Dictionary>> sources = readMigrationSources(bundleIdentifier, defaults);
  if (!sources) return;
  plist::Dictionary snapshot = std::move(sources->front());
  for (std::size_t index = 1; index < sources->size(); ++index) {
    for (const auto& [key, value] : (*sources)[index]) {
      // A key already in the snapshot keeps its value. The didMigrate prefix is skipped because a
      // copied flag would make a migration look finished here before it has run.
      if (snapshot.count(key) != 0 || isHelperKey(key) || key.starts_with("didMigrate")) continue;
      defaults.set(key, value);
      // Recording the copied key lets an earlier older domain win over a later one.
      snapshot.emplace(key, value);
    }
  }
  for (std::string_view key : kMigratedHelperDefaultsKeys) defaults.remove(std::string(key));
  defaults.set(std::string(kDidMigrateIdentityKey), true);
}

// For example, own paths /A and /B with older paths /B/ and /C merge to /A, /B, /C. This also
// holds if the other migration has already copied the older list, since the repeats drop out.
void migrateModifiedPaths(const std::string& bundleIdentifier, platform::UserDefaults& defaults) {
  if (defaults.boolean(std::string(kDidMigrateModifiedPathsKey)).value_or(false)) return;
  const std::optional<std::vector<plist::Dictionary>> sources = readMigrationSources(bundleIdentifier, defaults);
  if (!sources) return;
  for (std::string_view key : {kModifiedFoldersKey, kModifiedAppsKey}) {
    std::vector<std::vector<std::string>> lists;
    for (const plist::Dictionary& source : *sources) lists.push_back(stringElements(source, key));
    const std::vector<std::string> merged = mergeNormalizedPaths(lists);
    if (merged.empty()) {
      // Reached also when a list exists but none of its entries was accepted; the key is then
      // deleted.
      defaults.remove(std::string(key));
    } else {
      defaults.set(std::string(key), plist::Array(merged.begin(), merged.end()));
    }
  }
  defaults.set(std::string(kDidMigrateModifiedPathsKey), true);
}

// Splits at slashes and keeps a stack of components: /a/./b/../c// pushes a and b, pops b, pushes
// c, and gives /a/c. The result always starts with a slash, even for relative input, so callers
// must reject relative paths beforehand.
std::string standardizedAbsolutePath(std::string_view path) {
  std::vector<std::string_view> components;
  std::size_t start = 0;
  // The bound includes size() so that an empty path or a trailing slash ends in one empty
  // component, which is dropped.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(start, end - start);
    if (component == "..") {
      if (!components.empty()) components.pop_back();
    } else if (!component.empty() && component != ".") {
      components.push_back(component);
    }
    start = end + 1;
  }
  std::string result;
  for (std::string_view component : components) {
    result += '/';
    result += component;
  }
  return result.empty() ? std::string("/") : result;
}

std::vector<std::string> mergeNormalizedPaths(const std::vector<std::vector<std::string>>& lists) {
  std::vector<std::string> result;
  std::unordered_set<std::string> seen;
  for (const std::vector<std::string>& list : lists) {
    for (const std::string& path : list) {
      // The limit counts accepted paths over all lists together, so when it is reached the later
      // lists lose entries first.
      if (result.size() >= kMaximumMergedPaths) return result;
      if (path.empty() || path.size() > kMaximumMergedPathBytes || path.front() != '/') continue;
      if (platform::unicode::containsControlCharacter(path)) continue;
      std::string standardized = standardizedAbsolutePath(path);
      // A path such as /a/.. passes the checks above but collapses to the root, which is never
      // kept.
      if (standardized == "/" || standardized.front() != '/' || standardized.size() > kMaximumMergedPathBytes) {
        continue;
      }
      // insert copies the string into the set, so moving it into the result afterwards leaves the
      // set intact.
      if (seen.insert(standardized).second) result.push_back(std::move(standardized));
    }
  }
  return result;
}

}  // namespace quillet::app
