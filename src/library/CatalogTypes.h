#pragma once
// The catalog's icon and theme records as the library uses them (favourites are made from them and shown as
// them). Plain values; their JSON wire form belongs to the catalog client.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillet::library {

struct RemoteIcon {
  std::optional<std::string> assetSHA256;
  std::optional<std::string> catalogKey;
  std::int64_t id = 0;
  std::string name;
  std::string downloadUrl;
  std::string thumbnailUrl;
  std::int64_t themeId = 0;
};

struct RemoteTheme {
  std::optional<std::int64_t> assignmentCount;
  std::optional<std::string> assignmentManifestSHA256;
  std::optional<std::string> description;
  std::int64_t iconCount = 0;
  std::int64_t id = 0;
  std::optional<std::int64_t> assignmentVersion;
  std::string name;
  std::optional<std::string> previewUrl;
  std::optional<std::vector<std::string>> previewUrls;
};

}  // namespace quillet::library
