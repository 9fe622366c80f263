/*
 * Collects a folder's entry names and sorts them, since readdir promises no order; a folder
 * without visible entries gives an empty list, not nullopt.
 */
#include "platform/DirectoryListing.h"

#include <algorithm>
#include <dirent.h>

namespace quillet::platform {

std::optional<std::vector<std::string>> visibleEntryNames(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return std::nullopt;
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    // This also drops the "." and ".." entries.
    if (name.empty() || name[0] == '.') continue;
    names.push_back(std::move(name));
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace quillet::platform
