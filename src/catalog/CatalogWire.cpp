/*
 * Turns catalog JSON into the records of CatalogWire.h and back. A body is parsed, then its
 * envelope, payload and list elements are read in turn, with a coding path passed down to each
 * element; encoding walks the same field lists in the other direction. Themes, icons and
 * assignments go through a wire form, whose of() wraps a record for writing and whose read()
 * unwraps it after reading. Failures of parsing and of reading both reach the caller as
 * CatalogDecodingError.
 */
#include "catalog/CatalogWire.h"

#include <type_traits>
#include <utility>

#include "platform/Json.h"
#include "platform/JsonFields.h"
#include "platform/JsonRecordReader.h"

// Each record's fields, once, in the order its reader checks them; the document value and the reader follow the
// list (platform/JsonFields.h). The library's records are listed through a wire form of their own here, which also
// carries the one field with a shape of its own: a thumbnail the wire may leave out (read as the icon's default
// path, always written).

namespace quillet::catalog {

namespace {

using nlohmann::json;
namespace reader = platform::json;
namespace fields = reader::fields;
using reader::CodingPath;
using reader::FieldsOf;

// Runs outside reportedAs in envelope(), so it converts the parser's error itself. The prefix
// tells malformed text from well-formed JSON of the wrong shape.
json parseBody(std::string_view body) {
  try {
    return platform::json::parse(body);
  } catch (const platform::json::DecodeError& error) {
    throw CatalogDecodingError(std::string("malformed JSON: ") + error.what());
  }
}

// A theme needs no change on the wire; the wrapper gives it the same of() and read() as
// WithThumbnail, which wireJson, wireRecord and ListOf rely on.
struct ThemeOnWire {
  RemoteTheme record;
  static ThemeOnWire of(const RemoteTheme& theme) { return ThemeOnWire{theme}; }
  RemoteTheme read() && { return std::move(record); }
};

template <FieldsOf<ThemeOnWire> Self, class Field>
void describeFields(Self& v, Field&& field) {
  field("assignment_count", v.record.assignmentCount);
  field("assignment_manifest_sha256", v.record.assignmentManifestSHA256);
  field("description", v.record.description);
  field("icon_count", v.record.iconCount);
  field("id", v.record.id);
  field("assignment_version", v.record.assignmentVersion);
  field("name", v.record.name);
  field("preview_url", v.record.previewUrl);
  field("preview_urls", v.record.previewUrls);
}

// A record with a thumbnail: the wire may leave it out, and then it is the default path of the icon the record
// names (its own identifier, or an assignment's icon's).
template <class Record, std::int64_t Record::*iconID>
struct WithThumbnail {
  Record record;
  std::optional<std::string> thumbnailUrl;
  static WithThumbnail of(const Record& value) { return WithThumbnail{value, value.thumbnailUrl}; }
  // Must run after the fields are decoded, because the default is built from the decoded
  // identifier. An icon with id 42 and no "thumbnail_url" gets "/icons/42/thumbnail"; an
  // assignment with id 7 and icon_id 42 gets the same path, not one with 7. A path that was sent
  // is kept as it is.
  Record read() && {
    record.thumbnailUrl = thumbnailUrl.value_or(defaultThumbnailPath(record.*iconID));
    return std::move(record);
  }
};

using IconOnWire = WithThumbnail<RemoteIcon, &RemoteIcon::id>;
using AssignmentOnWire = WithThumbnail<RemoteThemeAssignment, &RemoteThemeAssignment::iconId>;

template <FieldsOf<IconOnWire> Self, class Field>
void describeFields(Self& v, Field&& field) {
  field("asset_sha256", v.record.assetSHA256);
  field("catalog_key", v.record.catalogKey);
  field("id", v.record.id);
  field("name", v.record.name);
  field("download_url", v.record.downloadUrl);
  field("thumbnail_url", v.thumbnailUrl);
  field("theme_id", v.record.themeId);
}

template <FieldsOf<AssignmentOnWire> Self, class Field>
void describeFields(Self& v, Field&& field) {
  field("asset_sha256", v.record.assetSHA256);
  field("catalog_key", v.record.catalogKey);
  field("download_url", v.record.downloadUrl);
  field("icon_id", v.record.iconId);
  field("id", v.record.id);
  field("label", v.record.label);
  field("priority", v.record.priority);
  field("target_kind", v.record.targetKind);
  field("target_value", v.record.targetValue);
  field("theme_id", v.record.themeId);
  // Bound to the wrapper's optional, not to the record's plain string: as a required field, that
  // one would fail the whole document when the key is missing.
  field("thumbnail_url", v.thumbnailUrl);
}

template <class OnWire, class Record>
json wireJson(const Record& record) {
  return fields::recordJson(OnWire::of(record));
}

// Decodes into an empty wire form and only then unwraps it. The path is the position of the value
// in its document, empty when the value is the root.
template <class OnWire>
auto wireRecord(const json& value, const CodingPath& path) {
  OnWire onWire{};
  fields::decodeRecord(value, path, onWire);
  return std::move(onWire).read();
}

// An array of records in their wire form.
template <class OnWire>
struct ListOf {
  using Record = decltype(OnWire::record);
  // Starts from json::array() so that an empty list is written as []; a default-constructed json
  // would stay null, which decode() rejects.
  static json toJson(const std::vector<Record>& list) {
    json array = json::array();
    for (const Record& record : list) array.push_back(wireJson<OnWire>(record));
    return array;
  }
  // Replaces what out held. One bad element fails the whole list instead of being skipped, and the
  // index added to the path tells which: an error in the third theme carries index 2.
  static void decode(const json& array, const CodingPath& path, std::vector<Record>& out) {
    if (!array.is_array()) reader::typeMismatch(path, "Array");
    out.clear();
    out.reserve(array.size());  // the size of an array already parsed
    for (std::size_t i = 0; i < array.size(); ++i) out.push_back(wireRecord<OnWire>(array[i], CodingPath(path, i)));
  }
};

}  // namespace

// Stands outside the unnamed namespace, like the payload type itself: argument-dependent lookup
// ignores using-directives, so through ThemesData it would not find a list placed in there.
template <FieldsOf<ThemesData> Self, class Field>
void describeFields(Self& v, Field&& field) {
  // The third argument makes the list go through the elements' wire form instead of being read and
  // written as plain records.
  field("themes", v.themes, ListOf<ThemeOnWire>{});
}

template <FieldsOf<IconsData> Self, class Field>
void describeFields(Self& v, Field&& field) {
  field("icons", v.icons, ListOf<IconOnWire>{});
}

template <FieldsOf<ThemeAssignmentsData> Self, class Field>
void describeFields(Self& v, Field&& field) {
  field("assignments", v.assignments, ListOf<AssignmentOnWire>{});
  field("assignment_manifest_sha256", v.assignmentManifestSHA256);
  field("assignment_version", v.assignmentVersion);
  field("theme_id", v.themeId);
}

// One list for an envelope of any payload. The declared type of the data member names the payload,
// without const even when Self is const, and the constraint then requires Self to be exactly the
// envelope of it: with data of type ThemesData, Self must be CatalogEnvelope<ThemesData>.
template <class Self, class Field>
  requires std::is_same_v<std::remove_const_t<Self>, CatalogEnvelope<decltype(std::declval<Self&>().data)>>
void describeFields(Self& v, Field&& field) {
  field("data", v.data);
  field("status", v.status);
}

namespace {

// The status is decoded but not judged here: an envelope is returned whatever its status says, as
// long as both fields can be read.
template <class Payload>
CatalogEnvelope<Payload> envelope(std::string_view body) {
  const json document = parseBody(body);
  return reader::reportedAs<CatalogDecodingError>([&] {
    CatalogEnvelope<Payload> out;
    fields::decodeRecord(document, "", out);
    return out;
  });
}

template <class Record, class Read>
Record reported(Read&& read) {
  return reader::reportedAs<CatalogDecodingError>([&]() -> Record { return read(); });
}

}  // namespace

std::string defaultThumbnailPath(std::int64_t iconID) { return "/icons/" + std::to_string(iconID) + "/thumbnail"; }

ThemesResponse decodeThemesResponse(std::string_view body) { return envelope<ThemesData>(body); }
IconsResponse decodeIconsResponse(std::string_view body) { return envelope<IconsData>(body); }
ThemeAssignmentsResponse decodeThemeAssignmentsResponse(std::string_view body) {
  return envelope<ThemeAssignmentsData>(body);
}

RemoteTheme decodeRemoteTheme(const nlohmann::json& value) {
  return reported<RemoteTheme>([&] { return wireRecord<ThemeOnWire>(value, ""); });
}
RemoteIcon decodeRemoteIcon(const nlohmann::json& value) {
  return reported<RemoteIcon>([&] { return wireRecord<IconOnWire>(value, ""); });
}
RemoteThemeAssignment decodeRemoteThemeAssignment(const nlohmann::json& value) {
  return reported<RemoteThemeAssignment>([&] { return wireRecord<AssignmentOnWire>(value, ""); });
}
// Needs no wire form of its own; the assignments inside still get their default thumbnail, because
// the field list reads them through ListOf.
ThemeAssignmentsData decodeThemeAssignmentsData(const nlohmann::json& value) {
  return reported<ThemeAssignmentsData>([&] { return reader::decodeValue<ThemeAssignmentsData>(value); });
}

nlohmann::json encodeRemoteTheme(const RemoteTheme& theme) { return wireJson<ThemeOnWire>(theme); }
nlohmann::json encodeRemoteIcon(const RemoteIcon& icon) { return wireJson<IconOnWire>(icon); }
nlohmann::json encodeRemoteThemeAssignment(const RemoteThemeAssignment& assignment) {
  return wireJson<AssignmentOnWire>(assignment);
}
nlohmann::json encodeThemeAssignmentsData(const ThemeAssignmentsData& data) { return fields::recordJson(data); }
nlohmann::json encodeThemesResponse(const ThemesResponse& response) { return fields::recordJson(response); }
nlohmann::json encodeIconsResponse(const IconsResponse& response) { return fields::recordJson(response); }
nlohmann::json encodeThemeAssignmentsResponse(const ThemeAssignmentsResponse& response) {
  return fields::recordJson(response);
}

}  // namespace quillet::catalog
