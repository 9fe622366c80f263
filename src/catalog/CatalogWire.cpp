#include "catalog/CatalogWire.h"

#include <cmath>
#include <limits>

#include "platform/Json.h"

namespace quillet::catalog {

namespace {

using nlohmann::json;

// Reads the members of one JSON object; every failure names the key path.
class ObjectReader final {
 public:
  ObjectReader(const json& value, std::string path) : value_(value), path_(std::move(path)) {
    if (!value_.is_object()) fail(path_, "expected an object");
  }

  std::string text(std::string_view key) const { return textValue(required(key), at(key)); }
  std::int64_t integer(std::string_view key) const { return integerValue(required(key), at(key)); }
  std::optional<std::string> optionalText(std::string_view key) const {
    const json* member = platform::json::member(value_, key);
    return member ? std::optional(textValue(*member, at(key))) : std::nullopt;
  }
  std::optional<std::int64_t> optionalInteger(std::string_view key) const {
    const json* member = platform::json::member(value_, key);
    return member ? std::optional(integerValue(*member, at(key))) : std::nullopt;
  }
  std::optional<std::vector<std::string>> optionalTexts(std::string_view key) const {
    const json* member = platform::json::member(value_, key);
    if (!member) return std::nullopt;
    if (!member->is_array()) fail(at(key), "expected an array");
    std::vector<std::string> out;
    for (std::size_t i = 0; i < member->size(); ++i) out.push_back(textValue((*member)[i], at(key, i)));
    return out;
  }
  template <class Decode>
  auto array(std::string_view key, Decode decode) const {
    const json& member = required(key);
    if (!member.is_array()) fail(at(key), "expected an array");
    std::vector<decltype(decode(member, std::string()))> out;
    out.reserve(std::min<std::size_t>(member.size(), 4096));
    for (std::size_t i = 0; i < member.size(); ++i) out.push_back(decode(member[i], at(key, i)));
    return out;
  }
  const json& required(std::string_view key) const {
    const json* member = platform::json::member(value_, key);
    if (!member) fail(at(key), "missing or null");
    return *member;
  }
  std::string at(std::string_view key) const { return path_ + "." + std::string(key); }
  std::string at(std::string_view key, std::size_t index) const { return at(key) + "[" + std::to_string(index) + "]"; }

  [[noreturn]] static void fail(const std::string& path, const std::string& reason) {
    throw CatalogDecodingError(path + ": " + reason);
  }

 private:
  static std::string textValue(const json& value, const std::string& path) {
    if (!value.is_string()) fail(path, "expected a string");
    return value.get<std::string>();
  }
  // A JSON number that is a whole value within the signed 64-bit range.
  static std::int64_t integerValue(const json& value, const std::string& path) {
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
      const auto number = value.get<std::uint64_t>();
      if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) fail(path, "out of range");
      return static_cast<std::int64_t>(number);
    }
    if (value.is_number_float()) {
      const double number = value.get<double>();
      if (std::isfinite(number) && std::trunc(number) == number && number >= -9223372036854775808.0 &&
          number < 9223372036854775808.0) {
        return static_cast<std::int64_t>(number);
      }
      fail(path, "not a whole number in range");
    }
    fail(path, "expected a number");
  }

  const json& value_;
  std::string path_;
};

json parseBody(std::string_view body) {
  try {
    return platform::json::parse(body);
  } catch (const platform::json::DecodeError& error) {
    throw CatalogDecodingError(std::string("malformed JSON: ") + error.what());
  }
}

RemoteTheme themeAt(const json& value, const std::string& path) {
  const ObjectReader reader(value, path);
  RemoteTheme theme;
  theme.assignmentCount = reader.optionalInteger("assignment_count");
  theme.assignmentManifestSHA256 = reader.optionalText("assignment_manifest_sha256");
  theme.description = reader.optionalText("description");
  theme.iconCount = reader.integer("icon_count");
  theme.id = reader.integer("id");
  theme.assignmentVersion = reader.optionalInteger("assignment_version");
  theme.name = reader.text("name");
  theme.previewUrl = reader.optionalText("preview_url");
  theme.previewUrls = reader.optionalTexts("preview_urls");
  return theme;
}

RemoteIcon iconAt(const json& value, const std::string& path) {
  const ObjectReader reader(value, path);
  RemoteIcon icon;
  icon.assetSHA256 = reader.optionalText("asset_sha256");
  icon.catalogKey = reader.optionalText("catalog_key");
  icon.id = reader.integer("id");
  icon.name = reader.text("name");
  icon.downloadUrl = reader.text("download_url");
  icon.thumbnailUrl = reader.optionalText("thumbnail_url").value_or(defaultThumbnailPath(icon.id));
  icon.themeId = reader.integer("theme_id");
  return icon;
}

RemoteThemeAssignment assignmentAt(const json& value, const std::string& path) {
  const ObjectReader reader(value, path);
  RemoteThemeAssignment assignment;
  assignment.assetSHA256 = reader.optionalText("asset_sha256");
  assignment.catalogKey = reader.optionalText("catalog_key");
  assignment.downloadUrl = reader.text("download_url");
  assignment.iconId = reader.integer("icon_id");
  assignment.id = reader.integer("id");
  assignment.label = reader.text("label");
  assignment.priority = reader.integer("priority");
  assignment.targetKind = reader.text("target_kind");
  assignment.targetValue = reader.text("target_value");
  assignment.themeId = reader.integer("theme_id");
  assignment.thumbnailUrl = reader.optionalText("thumbnail_url").value_or(defaultThumbnailPath(assignment.iconId));
  return assignment;
}

ThemeAssignmentsData assignmentsDataAt(const json& value, const std::string& path) {
  const ObjectReader reader(value, path);
  ThemeAssignmentsData data;
  data.assignments = reader.array("assignments", assignmentAt);
  data.assignmentManifestSHA256 = reader.optionalText("assignment_manifest_sha256");
  data.assignmentVersion = reader.optionalInteger("assignment_version");
  data.themeId = reader.integer("theme_id");
  return data;
}

template <class Payload, class DecodePayload>
CatalogEnvelope<Payload> envelope(std::string_view body, DecodePayload decodePayload) {
  const json document = parseBody(body);
  const ObjectReader reader(document, "$");
  CatalogEnvelope<Payload> out;
  out.data = decodePayload(reader.required("data"), reader.at("data"));
  out.status = reader.text("status");
  return out;
}

void putOptional(json& object, const char* key, const std::optional<std::string>& value) {
  if (value) object[key] = *value;
}
void putOptional(json& object, const char* key, const std::optional<std::int64_t>& value) {
  if (value) object[key] = *value;
}

}  // namespace

std::string defaultThumbnailPath(std::int64_t iconID) { return "/icons/" + std::to_string(iconID) + "/thumbnail"; }

ThemesResponse decodeThemesResponse(std::string_view body) {
  return envelope<ThemesData>(body, [](const json& data, const std::string& path) {
    return ThemesData{ObjectReader(data, path).array("themes", themeAt)};
  });
}

IconsResponse decodeIconsResponse(std::string_view body) {
  return envelope<IconsData>(body, [](const json& data, const std::string& path) {
    return IconsData{ObjectReader(data, path).array("icons", iconAt)};
  });
}

ThemeAssignmentsResponse decodeThemeAssignmentsResponse(std::string_view body) {
  return envelope<ThemeAssignmentsData>(body, assignmentsDataAt);
}

RemoteTheme decodeRemoteTheme(const nlohmann::json& value) { return themeAt(value, "$"); }
RemoteIcon decodeRemoteIcon(const nlohmann::json& value) { return iconAt(value, "$"); }
RemoteThemeAssignment decodeRemoteThemeAssignment(const nlohmann::json& value) { return assignmentAt(value, "$"); }
ThemeAssignmentsData decodeThemeAssignmentsData(const nlohmann::json& value) { return assignmentsDataAt(value, "$"); }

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
