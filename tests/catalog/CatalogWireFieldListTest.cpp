// The catalog's wire records are written and read from one field list each. This test keeps the earlier writer
// and reader, as they stood with every field listed in the encoder and again in the decoder, and shows the list
// gives the same document bytes, the same values and the same failures (the catalog error's text: kind, path and
// wording) over the documents of the wire's tests and a generated set, each document also one change away; and
// that every written record and response reads back as itself.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "catalog/CatalogWire.h"
#include "platform/Json.h"
#include "platform/JsonRecordReader.h"
#include "support/FieldListChecks.h"
#include "support/NearDocuments.h"

namespace quillet::catalog::earlier {

// ---- the earlier writer and reader, as they were ----

namespace {

using nlohmann::json;
namespace reader = platform::json;
using reader::CodingPath;
using reader::optional;
using reader::required;

// Parser errors are rethrown as CatalogDecodingError, the one type outcome() catches, so malformed
// text is compared like a bad field. The prefix is part of the compared message, so changing it
// makes every malformed body differ.
json parseBody(std::string_view body) {
  try {
    return platform::json::parse(body);
  } catch (const platform::json::DecodeError& error) {
    throw CatalogDecodingError(std::string("malformed JSON: ") + error.what());
  }
}

// Fields are read top to bottom and the first bad one throws, so the order of these calls decides
// which failure a document with several faults reports: {} fails on icon_count, not on id. Keys
// that are not asked for here are ignored.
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

// Same scheme as themeAt: hash and key may be absent, and the required keys are checked in the
// order written.
RemoteIcon iconAt(const json& value, const CodingPath& path) {
  reader::expectObject(value, path);
  RemoteIcon icon;
  optional(value, "asset_sha256", path, icon.assetSHA256);
  optional(value, "catalog_key", path, icon.catalogKey);
  required(value, "id", path, icon.id);
  required(value, "name", path, icon.name);
  required(value, "download_url", path, icon.downloadUrl);
  // A missing or null thumbnail becomes the default path of the icon, so id 42 gives
  // /icons/42/thumbnail. icon.id must therefore be read before this line. An empty string is a
  // present value and stays empty, because value_or replaces only an absent one.
  icon.thumbnailUrl = optional<std::string>(value, "thumbnail_url", path).value_or(defaultThumbnailPath(icon.id));
  required(value, "theme_id", path, icon.themeId);
  return icon;
}

// The order of the required calls again fixes which key is named first when several are missing:
// download_url comes before icon_id and id.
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
  // The default is built from iconId, not from the assignment's own id: icon_id 42 in assignment 7
  // gives /icons/42/thumbnail. It relies on icon_id having been read above.
  assignment.thumbnailUrl =
      optional<std::string>(value, "thumbnail_url", path).value_or(defaultThumbnailPath(assignment.iconId));
  return assignment;
}

// The records of a required array (the library's record types are read here, not by the reader's templates).
template <class Record>
std::vector<Record> recordsAt(const json& object, std::string_view key, const CodingPath& path,
                              Record (*decodeRecord)(const json&, const CodingPath&)) {
  // The key must hold an array. An empty one gives an empty vector, which is valid.
  const json& array = reader::requiredArray(object, key, path);
  const CodingPath arrayPath(path, key);
  std::vector<Record> out;
  out.reserve(array.size());
  // The index goes into the path, so a fault in the first icon is reported at data.icons[0]. The
  // first bad element throws and ends the whole read; no partial list is returned.
  for (std::size_t i = 0; i < array.size(); ++i) out.push_back(decodeRecord(array[i], CodingPath(arrayPath, i)));
  return out;
}

// The list is read before the fields beside it, so a fault inside an assignment is reported ahead
// of a missing theme_id.
ThemeAssignmentsData assignmentsDataAt(const json& value, const CodingPath& path) {
  reader::expectObject(value, path);
  ThemeAssignmentsData data;
  data.assignments = recordsAt(value, "assignments", path, assignmentAt);
  optional(value, "assignment_manifest_sha256", path, data.assignmentManifestSHA256);
  optional(value, "assignment_version", path, data.assignmentVersion);
  required(value, "theme_id", path, data.themeId);
  return data;
}

// The payload is a plain aggregate, filled straight from the list; the path passed down puts
// "data" in front of themes in the messages.
ThemesData themesDataAt(const json& value, const CodingPath& path) {
  reader::expectObject(value, path);
  return ThemesData{recordsAt(value, "themes", path, themeAt)};
}

IconsData iconsDataAt(const json& value, const CodingPath& path) {
  reader::expectObject(value, path);
  return IconsData{recordsAt(value, "icons", path, iconAt)};
}

// Shared by the three response readers: Payload is deduced from the function passed in, and that
// function reads what stands under "data".
template <class Payload>
CatalogEnvelope<Payload> envelope(std::string_view body, Payload (*decodePayload)(const json&, const CodingPath&)) {
  // Parsing stays outside reportedAs, since parseBody already turns its own errors into the
  // catalog's type.
  const json document = parseBody(body);
  // reportedAs turns the reader's error into CatalogDecodingError for everything thrown inside the
  // lambda, so all the field reading has to happen in here.
  return reader::reportedAs<CatalogDecodingError>([&] {
    const CodingPath root("");
    reader::expectObject(document, root);
    CatalogEnvelope<Payload> out;
    // The payload is decoded in full before the status is looked at. A body that lacks both keys
    // therefore reports data, and one with a bad theme and no status reports the theme.
    out.data = decodePayload(reader::requiredObject(document, "data", root), CodingPath(root, "data"));
    required(document, "status", root, out.status);
    return out;
  });
}

// An absent value leaves the key out instead of writing null. The reader takes both as absent, but
// the document bytes would differ.
void putOptional(json& object, const char* key, const std::optional<std::string>& value) {
  if (value) object[key] = *value;
}
void putOptional(json& object, const char* key, const std::optional<std::int64_t>& value) {
  if (value) object[key] = *value;
}

}  // namespace

// The response readers take the raw body text, so parse failures belong to what they are compared
// on; the record readers below start from an already parsed value.
ThemesResponse earlierDecodeThemesResponse(std::string_view body) { return envelope(body, themesDataAt); }
IconsResponse earlierDecodeIconsResponse(std::string_view body) { return envelope(body, iconsDataAt); }
ThemeAssignmentsResponse earlierDecodeThemeAssignmentsResponse(std::string_view body) {
  return envelope(body, assignmentsDataAt);
}

// The path starts empty here, so a failure names just the key, such as theme_id, where the same
// fault in a response reads data.icons[0].theme_id. Without reportedAs the reader's own error type
// would escape and outcome() would not catch it.
RemoteTheme earlierDecodeRemoteTheme(const nlohmann::json& value) {
  return reader::reportedAs<CatalogDecodingError>([&] { return themeAt(value, ""); });
}
RemoteIcon earlierDecodeRemoteIcon(const nlohmann::json& value) {
  return reader::reportedAs<CatalogDecodingError>([&] { return iconAt(value, ""); });
}
RemoteThemeAssignment earlierDecodeRemoteThemeAssignment(const nlohmann::json& value) {
  return reader::reportedAs<CatalogDecodingError>([&] { return assignmentAt(value, ""); });
}
// Reads the payload without its envelope, so paths begin at assignments or theme_id with no
// leading "data".
ThemeAssignmentsData earlierDecodeThemeAssignmentsData(const nlohmann::json& value) {
  return reader::reportedAs<CatalogDecodingError>([&] { return assignmentsDataAt(value, ""); });
}

// nlohmann::json keeps object keys sorted, so the order of these assignments does not reach the
// encoded bytes. What matters is which keys are present and what they hold.
nlohmann::json earlierEncodeRemoteTheme(const RemoteTheme& theme) {
  json out = json::object();
  putOptional(out, "assignment_count", theme.assignmentCount);
  putOptional(out, "assignment_manifest_sha256", theme.assignmentManifestSHA256);
  putOptional(out, "description", theme.description);
  out["icon_count"] = theme.iconCount;
  out["id"] = theme.id;
  putOptional(out, "assignment_version", theme.assignmentVersion);
  out["name"] = theme.name;
  putOptional(out, "preview_url", theme.previewUrl);
  // Written by hand because putOptional has no overload for a list. A present but empty list is
  // written as [], which stays distinct from an absent one.
  if (theme.previewUrls) out["preview_urls"] = *theme.previewUrls;
  return out;
}

// The thumbnail is written unconditionally, even when it is empty or equals the default path, so
// reading the document back never has to fill it in.
nlohmann::json earlierEncodeRemoteIcon(const RemoteIcon& icon) {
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

// As with icons, the two optional keys may be left out and thumbnail_url is written in every case.
nlohmann::json earlierEncodeRemoteThemeAssignment(const RemoteThemeAssignment& assignment) {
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

// The array is created up front, so a payload without assignments still writes "assignments":[]
// and satisfies the reader, which requires the key.
nlohmann::json earlierEncodeThemeAssignmentsData(const ThemeAssignmentsData& data) {
  json out = json::object();
  json assignments = json::array();
  for (const auto& assignment : data.assignments) assignments.push_back(earlierEncodeRemoteThemeAssignment(assignment));
  out["assignments"] = std::move(assignments);
  putOptional(out, "assignment_manifest_sha256", data.assignmentManifestSHA256);
  putOptional(out, "assignment_version", data.assignmentVersion);
  out["theme_id"] = data.themeId;
  return out;
}

nlohmann::json earlierEncodeThemesResponse(const ThemesResponse& response) {
  json themes = json::array();
  for (const auto& theme : response.data.themes) themes.push_back(earlierEncodeRemoteTheme(theme));
  // The double braces around "themes" are needed: a list of pairs becomes an object, while a
  // single pair of braces would make the two-element array ["themes", [...]].
  return {{"data", {{"themes", std::move(themes)}}}, {"status", response.status}};
}

nlohmann::json earlierEncodeIconsResponse(const IconsResponse& response) {
  json icons = json::array();
  for (const auto& icon : response.data.icons) icons.push_back(earlierEncodeRemoteIcon(icon));
  return {{"data", {{"icons", std::move(icons)}}}, {"status", response.status}};
}

// The payload's encoder already returns an object, so it goes under "data" without the extra
// braces used for themes and icons.
nlohmann::json earlierEncodeThemeAssignmentsResponse(const ThemeAssignmentsResponse& response) {
  return {{"data", earlierEncodeThemeAssignmentsData(response.data)}, {"status", response.status}};
}

}  // namespace quillet::catalog::earlier

namespace quillet::catalog {
namespace {

using nlohmann::json;
namespace E = earlier;

// Draws random records for the generated test. The optional members are left out on some draws, so
// absent keys are covered as well as present ones.
struct Values : quillet::testing::FieldValues {
  using FieldValues::FieldValues;
  // A true chance() means absent here; for previewUrls below, true means present.
  std::optional<std::int64_t> maybeInteger() {
    if (chance()) return std::nullopt;
    return integer<std::int64_t>();
  }
  RemoteTheme theme() {
    RemoteTheme v;
    v.assignmentCount = maybeInteger();
    v.assignmentManifestSHA256 = maybeText();
    v.description = maybeText();
    v.iconCount = integer<std::int64_t>();
    v.id = integer<std::int64_t>();
    v.assignmentVersion = maybeInteger();
    v.name = text();
    v.previewUrl = maybeText();
    if (chance()) v.previewUrls = some<std::string>([&] { return text(); });
    return v;
  }
  // The values go in by position, so they must follow the member order of RemoteIcon. Swapping two
  // neighbouring text members there would still compile and quietly swap their values here. A
  // braced list is evaluated left to right, which keeps the order of the draws fixed.
  RemoteIcon icon() {
    return RemoteIcon{maybeText(), maybeText(), integer<std::int64_t>(), text(), text(), text(), integer<std::int64_t>()};
  }
  // Positional as well: three integers and several texts share types, so a reordered struct may
  // not be caught by the compiler.
  RemoteThemeAssignment assignment() {
    return RemoteThemeAssignment{maybeText(), maybeText(), text(), integer<std::int64_t>(), integer<std::int64_t>(),
                                 text(), integer<std::int64_t>(), text(), text(), integer<std::int64_t>(), text()};
  }
  ThemeAssignmentsData assignments() {
    return ThemeAssignmentsData{some<RemoteThemeAssignment>([&] { return assignment(); }, 2), maybeText(),
                                maybeInteger(), integer<std::int64_t>()};
  }
};

// What a reader made of a document: the value's document as the earlier writer writes it, or the failure.
template <class Document, class Read, class Write>
std::string outcome(const Document& document, Read&& read, Write&& write) {
  // Success and failure both become text, so one string comparison covers values and messages; the
  // prefixes keep the two kinds apart. An exception of another type is not caught and fails the
  // test, which is how a reader that lets a foreign error through shows up.
  try {
    return "value " + platform::json::encode(write(read(document)));
  } catch (const CatalogDecodingError& error) {
    return std::string("failure ") + error.what();
  }
}

// A record: the same document, the same reading of it and of every document one change away.
template <class T>
std::size_t compare(const T& value, json (*encodeEarlier)(const T&), json (*encodeNow)(const T&),
                    T (*decodeEarlier)(const json&), T (*decodeNow)(const json&)) {
  const json now = encodeNow(value);
  EXPECT_EQ(platform::json::encode(encodeEarlier(value)), platform::json::encode(now));
  // The full round trip: encode, parse, decode with the current reader, then write with the
  // earlier writer. The text must equal the first encoding, so a value lost or altered while
  // reading is noticed.
  EXPECT_EQ(platform::json::encode(encodeEarlier(decodeNow(platform::json::parse(platform::json::encode(now))))),
            platform::json::encode(now));
  // Changed versions of the document include ones that no longer decode, so the failure texts of
  // both readers are compared too.
  std::vector<json> documents = quillet::testing::oneChangeAway(now);
  for (json& changed : quillet::testing::changedInsideArrays(now)) documents.push_back(std::move(changed));
  for (const json& document : documents) {
    // Both readings are written by the earlier writer, so a difference can come only from the
    // readers and not from the encoder under test.
    const std::string was = outcome(document, decodeEarlier, encodeEarlier);
    const std::string is = outcome(document, decodeNow, encodeEarlier);
    EXPECT_EQ(was, is) << document.dump();
    // One mismatch is enough: stopping here keeps a single broken field from printing a failure
    // for document after document.
    if (was != is) break;
  }
  // Counts the documents prepared, including those skipped after a mismatch; by then the test has
  // failed already.
  return documents.size();
}

// A response: the same reading of its body text, and of the body of every document one change away.
template <class Response>
std::size_t compareResponse(const Response& response, json (*encodeEarlier)(const Response&),
                            json (*encodeNow)(const Response&), Response (*decodeEarlier)(std::string_view),
                            Response (*decodeNow)(std::string_view)) {
  // Works as compare() does, but on text, so the parsing step and the envelope around the payload
  // are compared as well.
  const json now = encodeNow(response);
  EXPECT_EQ(platform::json::encode(encodeEarlier(response)), platform::json::encode(now));
  // The fixed bodies are the valid text, empty input, a cut-off object, valid JSON that is not an
  // object, and a valid document with trailing text. None of the last four may decode, and the
  // messages must agree.
  std::vector<std::string> bodies = {platform::json::encode(now), "", "{", "null", platform::json::encode(now) + "x"};
  for (const json& document : quillet::testing::oneChangeAway(now)) bodies.push_back(platform::json::encode(document));
  for (const json& document : quillet::testing::changedInsideArrays(now))
    bodies.push_back(platform::json::encode(document));
  for (const std::string& body : bodies) {
    // The function pointer is captured by value because the returned lambda is used after this
    // call has ended.
    const auto read = [](Response (*decode)(std::string_view)) {
      return [decode](const std::string& text) { return decode(text); };
    };
    const auto was = outcome(body, read(decodeEarlier), encodeEarlier);
    const auto is = outcome(body, read(decodeNow), encodeEarlier);
    EXPECT_EQ(was, is) << body;
    if (was != is) break;
  }
  return bodies.size();
}

// Runs every record on its own and then the same records inside their responses, because the
// failure paths differ between the two. The sum lets the caller check that enough documents were
// compared.
std::size_t compareAll(const std::vector<RemoteTheme>& themes, const std::vector<RemoteIcon>& icons,
                       const ThemeAssignmentsData& data, const std::string& status) {
  std::size_t documents = 0;
  for (const RemoteTheme& theme : themes)
    documents += compare(theme, E::earlierEncodeRemoteTheme, encodeRemoteTheme, E::earlierDecodeRemoteTheme,
                         decodeRemoteTheme);
  for (const RemoteIcon& icon : icons)
    documents +=
        compare(icon, E::earlierEncodeRemoteIcon, encodeRemoteIcon, E::earlierDecodeRemoteIcon, decodeRemoteIcon);
  for (const RemoteThemeAssignment& assignment : data.assignments)
    documents += compare(assignment, E::earlierEncodeRemoteThemeAssignment, encodeRemoteThemeAssignment,
                         E::earlierDecodeRemoteThemeAssignment, decodeRemoteThemeAssignment);
  // The payload is compared once bare and once more inside its response below.
  documents += compare(data, E::earlierEncodeThemeAssignmentsData, encodeThemeAssignmentsData,
                       E::earlierDecodeThemeAssignmentsData, decodeThemeAssignmentsData);
  documents += compareResponse(ThemesResponse{ThemesData{themes}, status}, E::earlierEncodeThemesResponse,
                               encodeThemesResponse, E::earlierDecodeThemesResponse, decodeThemesResponse);
  documents += compareResponse(IconsResponse{IconsData{icons}, status}, E::earlierEncodeIconsResponse,
                               encodeIconsResponse, E::earlierDecodeIconsResponse, decodeIconsResponse);
  documents += compareResponse(ThemeAssignmentsResponse{data, status}, E::earlierEncodeThemeAssignmentsResponse,
                               encodeThemeAssignmentsResponse, E::earlierDecodeThemeAssignmentsResponse,
                               decodeThemeAssignmentsResponse);
  return documents;
}

// The documents of the wire's tests, read by the earlier reader.
TEST(CatalogWireFieldListTest, TheFixturesCodeAsTheEarlierWriterAndReaderDid) {
  // One theme with just the required keys and one with nearly everything, including a null
  // description and an unknown nested key. The earlier reader builds them, so the inputs do not
  // depend on the reader under test.
  const std::vector<RemoteTheme> themes = {
      E::earlierDecodeRemoteTheme(json::parse(R"({"id":3,"name":"Ink","icon_count":12})")),
      E::earlierDecodeRemoteTheme(json::parse(R"({"id":3,"name":"Ink","icon_count":12,
      "assignment_count":4,"assignment_manifest_sha256":"ab","description":null,"assignment_version":9,
      "preview_url":"/p.png","preview_urls":["/a.png","/b.png"],"extra":{"nested":[1,2]}})"))};
  // The three icons cover a missing thumbnail, an empty one that must be kept, and the two
  // optional keys being present.
  const std::vector<RemoteIcon> icons = {
      E::earlierDecodeRemoteIcon(json::parse(R"({"id":42,"name":"A","download_url":"/i/42.png","theme_id":1})")),
      E::earlierDecodeRemoteIcon(
          json::parse(R"({"id":42,"name":"A","download_url":"/i.png","theme_id":1,"thumbnail_url":""})")),
      E::earlierDecodeRemoteIcon(json::parse(R"({"id":5,"name":"N","download_url":"/d","theme_id":2,
          "asset_sha256":"aaaa","catalog_key":"k"})"))};
  ThemeAssignmentsData data = E::earlierDecodeThemeAssignmentsResponse(R"({"status":"success","data":{
      "theme_id":9,"assignment_version":3,"assignment_manifest_sha256":"ff","assignments":[
      {"id":1,"icon_id":2,"download_url":"/x","label":"L","priority":-4,"target_kind":"k","target_value":"v",
       "theme_id":9,"asset_sha256":"00"}]}})").data;
  // id 7 and icon_id 42 differ and the thumbnail is null, so a default built from the wrong id
  // would show up as a different path.
  data.assignments.push_back(E::earlierDecodeRemoteThemeAssignment(json::parse(
      R"({"id":7,"icon_id":42,"download_url":"/i/42.png","label":"Mail","priority":1,"target_kind":"application_bundle",
          "target_value":"com.example.mail","theme_id":1,"thumbnail_url":null})")));
  compareAll(themes, icons, data, "success");
  // Empty lists and a default-built payload: the arrays must still be written, and nothing may
  // depend on there being a first element.
  compareAll({}, {}, ThemeAssignmentsData{}, "ok");
}

TEST(CatalogWireFieldListTest, AGeneratedSetCodesAsTheEarlierWriterAndReaderDid) {
  Values values(0x5eedULL);
  std::size_t documents = 0;
  // Stops after the first round with a failure, since later rounds would mostly repeat it.
  for (int round = 0; round < 20 && !::testing::Test::HasFailure(); ++round) {
    documents += compareAll(values.some<RemoteTheme>([&] { return values.theme(); }, 2),
                            values.some<RemoteIcon>([&] { return values.icon(); }, 2), values.assignments(),
                            values.text());
  }
  // Guards against a test that passes because hardly anything was compared. The five fixed bodies
  // of three responses give just 20 x 15 = 300 over all rounds, so reaching more than 2000 needs
  // the records and their changed documents.
  EXPECT_GT(documents, 20u * 100u);
}

}  // namespace
}  // namespace quillet::catalog
