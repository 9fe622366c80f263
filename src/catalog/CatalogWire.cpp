#include "catalog/CatalogWire.h"

#include "platform/Json.h"
#include "platform/JsonRecordReader.h"

namespace quillet::catalog {

namespace {

using nlohmann::json;
namespace reader = platform::json;
using reader::CodingPath;
using reader::optional;
using reader::required;

json parseBody(std::string_view body) {
  try {
    return platform::json::parse(body);
  } catch (const platform::json::DecodeError& error) {
    throw CatalogDecodingError(std::string("malformed JSON: ") + error.what());
  }
}

RemoteTheme themeAt(const json& value, const CodingPath& path) {
  reader::expectObject(value, path);
  RemoteTheme theme;
  optional(value, "assignment_count", path, theme.assignmentCount);
  optional(value, "assignment_manifest_sha256", path, theme.assignmentManifestSHA256);
  optional(value, "description", path, theme.description);
  required(value, "icon_count", path, theme.iconCount);
  required(value, "id", path, theme.id);
  optional(value, "assignment_version", path, theme.assignmentVersion);
  required(value, "name", path, theme.name);
  optional(value, "preview_url", path, theme.previewUrl);
  optional(value, "preview_urls", path, theme.previewUrls);
  return theme;
}

RemoteIcon iconAt(const json& value, const CodingPath& path) {
  reader::expectObject(value, path);
  RemoteIcon icon;
  optional(value, "asset_sha256", path, icon.assetSHA256);
  optional(value, "catalog_key", path, icon.catalogKey);
  required(value, "id", path, icon.id);
  required(value, "name", path, icon.name);
  required(value, "download_url", path, icon.downloadUrl);
  icon.thumbnailUrl = optional<std::string>(value, "thumbnail_url", path).value_or(defaultThumbnailPath(icon.id));
  required(value, "theme_id", path, icon.themeId);
  return icon;
}

RemoteThemeAssignment assignmentAt(const json& value, const CodingPath& path) {
  reader::expectObject(value, path);
  RemoteThemeAssignment assignment;
  optional(value, "asset_sha256", path, assignment.assetSHA256);
  optional(value, "catalog_key", path, assignment.catalogKey);
  required(value, "download_url", path, assignment.downloadUrl);
  required(value, "icon_id", path, assignment.iconId);
  required(value, "id", path, assignment.id);
  required(value, "label", path, assignment.label);
  required(value, "priority", path, assignment.priority);
  required(value, "target_kind", path, assignment.targetKind);
  required(value, "target_value", path, assignment.targetValue);
  required(value, "theme_id", path, assignment.themeId);
  assignment.thumbnailUrl =
      optional<std::string>(value, "thumbnail_url", path).value_or(defaultThumbnailPath(assignment.iconId));
  return assignment;
}

// The records of a required array (the library's record types are read here, not by the reader's templates).
template <class Record>
std::vector<Record> recordsAt(const json& object, std::string_view key, const CodingPath& path,
                              Record (*decodeRecord)(const json&, const CodingPath&)) {
  const json& array = reader::requiredArray(object, key, path);
  const CodingPath arrayPath(path, key);
  std::vector<Record> out;
  out.reserve(array.size());
  for (std::size_t i = 0; i < array.size(); ++i) out.push_back(decodeRecord(array[i], CodingPath(arrayPath, i)));
  return out;
}

ThemeAssignmentsData assignmentsDataAt(const json& value, const CodingPath& path) {
  reader::expectObject(value, path);
  ThemeAssignmentsData data;
  data.assignments = recordsAt(value, "assignments", path, assignmentAt);
  optional(value, "assignment_manifest_sha256", path, data.assignmentManifestSHA256);
  optional(value, "assignment_version", path, data.assignmentVersion);
  required(value, "theme_id", path, data.themeId);
  return data;
}

ThemesData themesDataAt(const json& value, const CodingPath& path) {
  reader::expectObject(value, path);
  return ThemesData{recordsAt(value, "themes", path, themeAt)};
}

IconsData iconsDataAt(const json& value, const CodingPath& path) {
  reader::expectObject(value, path);
  return IconsData{recordsAt(value, "icons", path, iconAt)};
}

template <class Payload>
CatalogEnvelope<Payload> envelope(std::string_view body, Payload (*decodePayload)(const json&, const CodingPath&)) {
  const json document = parseBody(body);
  return reader::reportedAs<CatalogDecodingError>([&] {
    const CodingPath root("");
    reader::expectObject(document, root);
    CatalogEnvelope<Payload> out;
    out.data = decodePayload(reader::requiredObject(document, "data", root), CodingPath(root, "data"));
    required(document, "status", root, out.status);
    return out;
  });
}

void putOptional(json& object, const char* key, const std::optional<std::string>& value) {
  if (value) object[key] = *value;
}
void putOptional(json& object, const char* key, const std::optional<std::int64_t>& value) {
  if (value) object[key] = *value;
}

}  // namespace

std::string defaultThumbnailPath(std::int64_t iconID) { return "/icons/" + std::to_string(iconID) + "/thumbnail"; }

ThemesResponse decodeThemesResponse(std::string_view body) { return envelope(body, themesDataAt); }
IconsResponse decodeIconsResponse(std::string_view body) { return envelope(body, iconsDataAt); }
ThemeAssignmentsResponse decodeThemeAssignmentsResponse(std::string_view body) {
  return envelope(body, assignmentsDataAt);
}

RemoteTheme decodeRemoteTheme(const nlohmann::json& value) {
  return reader::reportedAs<CatalogDecodingError>([&] { return themeAt(value, ""); });
}
RemoteIcon decodeRemoteIcon(const nlohmann::json& value) {
  return reader::reportedAs<CatalogDecodingError>([&] { return iconAt(value, ""); });
}
RemoteThemeAssignment decodeRemoteThemeAssignment(const nlohmann::json& value) {
  return reader::reportedAs<CatalogDecodingError>([&] { return assignmentAt(value, ""); });
}
ThemeAssignmentsData decodeThemeAssignmentsData(const nlohmann::json& value) {
  return reader::reportedAs<CatalogDecodingError>([&] { return assignmentsDataAt(value, ""); });
}

nlohmann::json encodeRemoteTheme(const RemoteTheme& theme) {
  json out = json::object();
  putOptional(out, "assignment_count", theme.assignmentCount);
  putOptional(out, "assignment_manifest_sha256", theme.assignmentManifestSHA256);
  putOptional(out, "description", theme.description);
  out["icon_count"] = theme.iconCount;
  out["id"] = theme.id;
  putOptional(out, "assignment_version", theme.assignmentVersion);
  out["name"] = theme.name;
  putOptional(out, "preview_url", theme.previewUrl);
  if (theme.previewUrls) out["preview_urls"] = *theme.previewUrls;
  return out;
}

nlohmann::json encodeRemoteIcon(const RemoteIcon& icon) {
  json out = json::object();
  putOptional(out, "asset_sha256", icon.assetSHA256);
  putOptional(out, "catalog_key", icon.catalogKey);
  out["id"] = icon.id;
  out["name"] = icon.name;
  out["download_url"] = icon.downloadUrl;
  out["thumbnail_url"] = icon.thumbnailUrl;
  out["theme_id"] = icon.themeId;
  return out;
}

nlohmann::json encodeRemoteThemeAssignment(const RemoteThemeAssignment& assignment) {
  json out = json::object();
  putOptional(out, "asset_sha256", assignment.assetSHA256);
  putOptional(out, "catalog_key", assignment.catalogKey);
  out["download_url"] = assignment.downloadUrl;
  out["icon_id"] = assignment.iconId;
  out["id"] = assignment.id;
  out["label"] = assignment.label;
  out["priority"] = assignment.priority;
  out["target_kind"] = assignment.targetKind;
  out["target_value"] = assignment.targetValue;
  out["theme_id"] = assignment.themeId;
  out["thumbnail_url"] = assignment.thumbnailUrl;
  return out;
}

nlohmann::json encodeThemeAssignmentsData(const ThemeAssignmentsData& data) {
  json out = json::object();
  json assignments = json::array();
  for (const auto& assignment : data.assignments) assignments.push_back(encodeRemoteThemeAssignment(assignment));
  out["assignments"] = std::move(assignments);
  putOptional(out, "assignment_manifest_sha256", data.assignmentManifestSHA256);
  putOptional(out, "assignment_version", data.assignmentVersion);
  out["theme_id"] = data.themeId;
  return out;
}

nlohmann::json encodeThemesResponse(const ThemesResponse& response) {
  json themes = json::array();
  for (const auto& theme : response.data.themes) themes.push_back(encodeRemoteTheme(theme));
  return {{"data", {{"themes", std::move(themes)}}}, {"status", response.status}};
}

nlohmann::json encodeIconsResponse(const IconsResponse& response) {
  json icons = json::array();
  for (const auto& icon : response.data.icons) icons.push_back(encodeRemoteIcon(icon));
  return {{"data", {{"icons", std::move(icons)}}}, {"status", response.status}};
}

nlohmann::json encodeThemeAssignmentsResponse(const ThemeAssignmentsResponse& response) {
  return {{"data", encodeThemeAssignmentsData(response.data)}, {"status", response.status}};
}

}  // namespace quillet::catalog
