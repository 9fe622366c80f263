#pragma once
// The library document as IconStorage read it, before it is adopted: shared by the load (IconStorage.cpp) and the
// imports (IconStorageImports.cpp), which read the document again under the lock. Included by those files only.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "library/IconStorage.h"

namespace quillet::library {

struct IconStorage::LoadedLibrary {
  std::optional<std::string> failure;
  std::uint64_t revision = 0;
  std::vector<Icon> icons;
  std::vector<Icon> quarantinedIcons;
  std::vector<std::string> recents;
  std::vector<RemoteIconFavorite> remoteFavorites;
  std::vector<LocalIconTheme> localThemes;
  std::vector<ThemeFavorite> themeFavorites;
  std::set<std::string> pendingDeletions;
  std::vector<PendingIconImport> pendingImports;
  std::vector<PendingIconImport> quarantinedPendingImports;
  // The document must be written again (it came from the keys of earlier versions, an older schema, or names
  // icons in an older managed folder).
  bool needsSave = false;
};

}  // namespace quillet::library
