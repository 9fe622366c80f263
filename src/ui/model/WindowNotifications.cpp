/*
 * Builds the folder notification from paths and reads the URL lists of received notifications back
 * into paths. Both readers go through one strict parser and differ only in the key they look up,
 * so the array posted under the folders key has the shape the folder reader expects.
 */
#include "ui/model/WindowNotifications.h"

#include "library/LibraryRecords.h"
#include "platform/FileURL.h"

namespace quillet::ui {

namespace {

// All or nothing: one element that is not a string or cannot be converted discards the paths
// gathered so far. An empty array gives an empty list, which is distinct from nullopt.
std::optional<std::vector<std::string>> fileURLPaths(const nlohmann::json& userInfo, const char* key) {
  if (!userInfo.is_object()) return std::nullopt;
  const auto entry = userInfo.find(key);
  if (entry == userInfo.end() || !entry->is_array()) return std::nullopt;
  std::vector<std::string> paths;
  for (const nlohmann::json& element : *entry) {
    if (!element.is_string()) return std::nullopt;
    // get_ref throws on a type mismatch, so the string check has to come first.
    std::optional<std::string> path = platform::pathFromFileURL(element.get_ref<const std::string&>());
    if (!path) return std::nullopt;
    paths.push_back(std::move(*path));
  }
  return paths;
}

}  // namespace

void postSidebarFoldersChanged(platform::NotificationCenter& center, const std::vector<std::string>& folderPaths) {
  nlohmann::json urls = nlohmann::json::array();
  for (const std::string& path : folderPaths) urls.push_back(library::fileURLString(path));
  center.post(kSidebarFoldersChangedNotification, nlohmann::json{{kFoldersUserInfoKey, std::move(urls)}});
}

void postApplicationsListDidReload(platform::NotificationCenter& center) {
  center.post(kApplicationsListDidReloadNotification);
}

std::optional<std::vector<std::string>> changedItemPaths(const nlohmann::json& userInfo) {
  return fileURLPaths(userInfo, kChangedItemsUserInfoKey);
}

std::optional<std::vector<std::string>> sidebarFolderPaths(const nlohmann::json& userInfo) {
  return fileURLPaths(userInfo, kFoldersUserInfoKey);
}

}  // namespace quillet::ui
