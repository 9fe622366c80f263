#pragma once
// The four notifications that connect the main window's views with each other and with the icon services. All
// are posted on the default notification centre (platform::NotificationCenter::defaultCenter()) with no object;
// file URLs in user information are "file://" texts (library::fileURLString).
//
//   "RefreshFolderIcons"          user info "changedItems": file URLs of the changed items, or no user info.
//                                 Observed by the folder browser: without a usable list, or when one of the
//                                 items concerns the folder shown, every tile fetches its icon again.
//   "DesktopIconRefreshDidFinish" no user info. Observed by the main window (deferred activation reconciliation).
//   "SidebarFoldersChanged"       user info "folders": the whole favourites list as file URLs. Observed by the
//                                 main window, which reads the favourites from the store, not from the user info.
//   "ApplicationsListDidReload"   no user info. Observed by the folder browser (relists the combined
//                                 Applications list when that is what it shows).
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/NotificationCenter.h"

namespace quillet::ui {

inline constexpr const char* kRefreshFolderIconsNotification = "RefreshFolderIcons";
inline constexpr const char* kDesktopIconRefreshDidFinishNotification = "DesktopIconRefreshDidFinish";
inline constexpr const char* kSidebarFoldersChangedNotification = "SidebarFoldersChanged";
inline constexpr const char* kApplicationsListDidReloadNotification = "ApplicationsListDidReload";

inline constexpr const char* kChangedItemsUserInfoKey = "changedItems";
inline constexpr const char* kFoldersUserInfoKey = "folders";

// Posts "SidebarFoldersChanged" with {"folders": the paths as file URLs, in order}.
void postSidebarFoldersChanged(platform::NotificationCenter& center, const std::vector<std::string>& folderPaths);
// Posts "ApplicationsListDidReload" with no user info.
void postApplicationsListDidReload(platform::NotificationCenter& center);

// The paths of the "changedItems" entry of a "RefreshFolderIcons" user info, in order; nothing when the entry is
// missing or wrongly typed (not an array, or an element that is not a "file://" URL text), which the folder
// browser treats as "redraw everything".
std::optional<std::vector<std::string>> changedItemPaths(const nlohmann::json& userInfo);
// The paths of the "folders" entry of a "SidebarFoldersChanged" user info; nothing when missing or wrongly typed.
std::optional<std::vector<std::string>> sidebarFolderPaths(const nlohmann::json& userInfo);

}  // namespace quillet::ui
