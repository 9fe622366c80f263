#pragma once
// The fields of the icon library's records, listed once each in the order their readers check them: the
// document value, the compact text, the reader (platform/JsonFields.h) and the library's test of whether a
// record changed (LibraryPersistence's encoding cache) all follow these lists. The document's top level lists its
// own fields beside its coder (LibraryPersistence.cpp), where the save writes the icon list it kept.
#include <string>

#include <nlohmann/json.hpp>

#include "library/LibraryRecords.h"
#include "platform/JsonFields.h"

namespace quillet::library {

// An icon's identity: a UUID text, read in either case and kept in upper case.
struct UUIDTextShape {
  static nlohmann::json toJson(const std::string& value) { return nlohmann::json(value); }
  static void write(platform::json::TextWriter& out, const std::string& value) { out.string(value); }
  static void decode(const nlohmann::json& j, const platform::json::CodingPath& path, std::string& out);
};

template <platform::json::FieldsOf<ThemeAssetProvenance> Self, class Field>
void describeFields(Self& v, Field&& field) {
  field("themeID", v.themeID);
  field("assignmentVersion", v.assignmentVersion);
  field("assignmentManifestSHA256", v.assignmentManifestSHA256);
}

template <platform::json::FieldsOf<Icon> Self, class Field>
void describeFields(Self& v, Field&& field) {
  field("id", v.id, UUIDTextShape{});
  field("stringId", v.stringId);
  field("name", v.name);
  field("iconSet", v.iconSet);
  field("isBuiltIn", v.isBuiltIn);
  field("isFavorite", v.isFavorite);
  field("previewImage", v.previewImage);
  field("localImageURLString", v.localImageURLString);
  field("originalDownloadURL", v.originalDownloadURL);
  field("themeAssetProvenance", v.themeAssetProvenance);
}

template <platform::json::FieldsOf<PendingIconImport> Self, class Field>
void describeFields(Self& v, Field&& field) {
  field("icon", v.icon);
  field("addToRecents", v.addToRecents);
}

template <platform::json::FieldsOf<RemoteIconFavorite> Self, class Field>
void describeFields(Self& v, Field&& field) {
  field("catalogKey", v.catalogKey);
  field("iconID", v.iconID);
  field("name", v.name);
  field("downloadURL", v.downloadURL);
  field("thumbnailURL", v.thumbnailURL);
  field("themeID", v.themeID);
}

template <platform::json::FieldsOf<ThemeFavorite> Self, class Field>
void describeFields(Self& v, Field&& field) {
  field("id", v.id);
  field("name", v.name);
  field("iconCount", v.iconCount);
  field("previewURL", v.previewURL);
  field("previewURLs", v.previewURLs);
}

template <platform::json::FieldsOf<LocalIconTheme::Entry> Self, class Field>
void describeFields(Self& v, Field&& field) {
  field("bundleIdentifier", v.bundleIdentifier);
  field("iconStringID", v.iconStringID);
}

template <platform::json::FieldsOf<LocalIconTheme> Self, class Field>
void describeFields(Self& v, Field&& field) {
  field("id", v.id);
  field("name", v.name);
  field("version", v.version);
  field("entries", v.entries);
}

template <platform::json::FieldsOf<LocalThemeImport::Entry> Self, class Field>
void describeFields(Self& v, Field&& field) {
  field("bundleIdentifier", v.bundleIdentifier);
  field("name", v.name);
  field("imagePath", v.imagePath);
}

template <platform::json::FieldsOf<LocalThemeImport> Self, class Field>
void describeFields(Self& v, Field&& field) {
  field("name", v.name);
  field("entries", v.entries);
  field("localThemeID", v.localThemeID);
}

}  // namespace quillet::library
