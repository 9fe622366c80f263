#pragma once
// The catalog's wire types: the envelope every endpoint answers ("status" and "data"), its three payloads and
// the records of themes, icons and assignments, with their JSON keys. Keys not named here are ignored; an
// optional field that is missing or null is absent; a required field that is missing, null or of another JSON
// type fails the whole document. Encoding writes every present field under its key and leaves absent optionals
// out; "thumbnail_url" is always written. Plain values, no I/O; safe on any thread.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "library/CatalogTypes.h"

namespace quillet::catalog {

using library::RemoteIcon;
using library::RemoteTheme;

struct RemoteThemeAssignment {
  std::optional<std::string> assetSHA256;
  std::optional<std::string> catalogKey;
  std::string downloadUrl;
  std::int64_t iconId = 0;
  std::int64_t id = 0;
  std::string label;
  std::int64_t priority = 0;
  std::string targetKind;
  std::string targetValue;
  std::int64_t themeId = 0;
  std::string thumbnailUrl;
};

struct ThemesData {
  std::vector<RemoteTheme> themes;
};

struct IconsData {
  std::vector<RemoteIcon> icons;
};

struct ThemeAssignmentsData {
  std::vector<RemoteThemeAssignment> assignments;
  std::optional<std::string> assignmentManifestSHA256;
  std::optional<std::int64_t> assignmentVersion;
  std::int64_t themeId = 0;
};

template <class Payload>
struct CatalogEnvelope {
  Payload data;
  std::string status;
};

using ThemesResponse = CatalogEnvelope<ThemesData>;
using IconsResponse = CatalogEnvelope<IconsData>;
using ThemeAssignmentsResponse = CatalogEnvelope<ThemeAssignmentsData>;

// A document that is not the expected value; what() names the offending key path.
class CatalogDecodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  // The platform's sentence for data that does not have the expected form.
  static constexpr const char* kLocalizedDescription =
      "The data couldn’t be read because it isn’t in the correct format.";
};

// Envelope decoding from the body bytes; throws CatalogDecodingError.
ThemesResponse decodeThemesResponse(std::string_view body);
IconsResponse decodeIconsResponse(std::string_view body);
ThemeAssignmentsResponse decodeThemeAssignmentsResponse(std::string_view body);

// Record decoding from a parsed value; throws CatalogDecodingError.
RemoteTheme decodeRemoteTheme(const nlohmann::json& value);
RemoteIcon decodeRemoteIcon(const nlohmann::json& value);
RemoteThemeAssignment decodeRemoteThemeAssignment(const nlohmann::json& value);
ThemeAssignmentsData decodeThemeAssignmentsData(const nlohmann::json& value);

nlohmann::json encodeRemoteTheme(const RemoteTheme& theme);
nlohmann::json encodeRemoteIcon(const RemoteIcon& icon);
nlohmann::json encodeRemoteThemeAssignment(const RemoteThemeAssignment& assignment);
nlohmann::json encodeThemeAssignmentsData(const ThemeAssignmentsData& data);
nlohmann::json encodeThemesResponse(const ThemesResponse& response);
nlohmann::json encodeIconsResponse(const IconsResponse& response);
nlohmann::json encodeThemeAssignmentsResponse(const ThemeAssignmentsResponse& response);

// "/icons/" + the decimal identifier + "/thumbnail": the thumbnail of an icon that names none.
std::string defaultThumbnailPath(std::int64_t iconID);

}  // namespace quillet::catalog
