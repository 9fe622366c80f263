#pragma once
// The catalog the product tests serve from the local HTTPS peer: one theme with the given assignments.
#include <cstdint>
#include <string>
#include <vector>

#include "CatalogTestSupport.h"
#include "catalog/CatalogWire.h"
#include "mutations/ThemeManifestDigest.h"

namespace quillet::product::testing {

// Routes the theme's assignments, the list of themes (this one alone) and the theme's icons. The assignments'
// images are routed by the caller.
inline void serveCatalogTheme(catalog::testsupport::CatalogServer& server, std::int64_t themeID, const std::string& name,
                              const std::vector<catalog::RemoteThemeAssignment>& assignments) {
  catalog::ThemeAssignmentsData data;
  data.assignments = assignments;
  data.assignmentManifestSHA256 = mutations::RemoteAssetIntegrity::assignmentManifestSHA256(assignments);
  data.assignmentVersion = 1;
  data.themeId = themeID;
  server.routeJSON("/api/themes/" + std::to_string(themeID) + "/assignments",
                   catalog::encodeThemeAssignmentsResponse(catalog::ThemeAssignmentsResponse{data, "success"}));
  library::RemoteTheme theme;
  theme.id = themeID;
  theme.name = name;
  theme.assignmentCount = static_cast<std::int64_t>(assignments.size());
  theme.assignmentManifestSHA256 = data.assignmentManifestSHA256;
  theme.assignmentVersion = 1;
  theme.iconCount = static_cast<std::int64_t>(assignments.size());
  catalog::ThemesResponse themes;
  themes.status = "success";
  themes.data.themes = {theme};
  server.routeJSON("/api/themes", catalog::encodeThemesResponse(themes));
  catalog::IconsResponse icons;
  icons.status = "success";
  for (const auto& a : assignments) {
    catalog::RemoteIcon icon;
    icon.id = a.iconId;
    icon.name = a.label;
    icon.downloadUrl = a.downloadUrl;
    icon.thumbnailUrl = a.thumbnailUrl;
    icon.themeId = themeID;
    icon.assetSHA256 = a.assetSHA256;
    icon.catalogKey = a.catalogKey;
    icons.data.icons.push_back(icon);
  }
  server.routeJSON("/api/themes/" + std::to_string(themeID) + "/icons", catalog::encodeIconsResponse(icons));
}

}  // namespace quillet::product::testing
