/*
 * Decodes literal JSON into catalog records and responses and checks the fields, the re-encoded
 * document or the failure. The response decoders get raw text, so parsing and the status/data
 * envelope are covered with the fields; the record decoders get a parsed value and report paths
 * relative to that record. Round trips feed an encoder's result back into its decoder. The tests
 * share no state and build their own input, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "catalog/CatalogWire.h"
#include "platform/Json.h"
#include "support/NumberLiterals.h"

namespace quillet::catalog {
namespace {

using nlohmann::json;

// The catalog's integers follow the one number rule of every record, read from the response's text.
TEST(CatalogWire, IntegersTakeExactlyTheValueTheirLiteralDenotes) {
  const std::string response = R"({"data":{"themes":[{"icon_count":12,"id":3,"name":"Ink"}]},"status":"success"})";
  // Makes a reader for one integer member of the first theme. The member pointer is captured by
  // value because the inner lambda outlives this call. Every standard exception becomes nullopt,
  // including the one at(0) throws on an empty list, so a refused number counts as no value
  // instead of ending the test.
  const auto readWith = [](std::int64_t RemoteTheme::*field) {
    return [field](const std::string& text) -> std::optional<std::int64_t> {
      try {
        return decodeThemesResponse(text).data.themes.at(0).*field;
      } catch (const std::exception&) {
        return std::nullopt;
      }
    };
  };
  // The key and the member pointer must name the same field, otherwise the number read back is not
  // the one under test.
  EXPECT_EQ(quillet::testing::numberRuleFailures<std::int64_t>(response, "id", readWith(&RemoteTheme::id)), "");
  EXPECT_EQ(quillet::testing::numberRuleFailures<std::int64_t>(response, "icon_count", readWith(&RemoteTheme::iconCount)),
            "");
}

// No themes is a valid answer and must be told apart from a missing themes key, which fails.
TEST(CatalogWire, SuccessEnvelopeWithEmptyThemeListDecodes) {
  const ThemesResponse response = decodeThemesResponse(R"({"status":"success","data":{"themes":[]}})");
  EXPECT_EQ(response.status, "success");
  EXPECT_TRUE(response.data.themes.empty());
}

TEST(CatalogWire, ThemeWithOnlyRequiredKeysRoundTripsToTheSameThreeKeys) {
  const RemoteTheme theme = decodeRemoteTheme(json::parse(R"({"id":3,"name":"Ink","icon_count":12})"));
  EXPECT_EQ(theme.id, 3);
  EXPECT_EQ(theme.name, "Ink");
  EXPECT_EQ(theme.iconCount, 12);
  // One check covers all six optionals: a single one that was set would make the whole expression
  // true.
  EXPECT_FALSE(theme.assignmentCount || theme.assignmentManifestSHA256 || theme.description ||
               theme.assignmentVersion || theme.previewUrl || theme.previewUrls);
  // Objects compare by content, not by key order. An absent field written as null would add a key
  // and break the equality.
  EXPECT_EQ(encodeRemoteTheme(theme), json::parse(R"({"icon_count":12,"id":3,"name":"Ink"})"));
}

TEST(CatalogWire, ThemeKeepsEveryOptionalFieldAndNullMeansAbsent) {
  const RemoteTheme theme = decodeRemoteTheme(json::parse(R"({"id":3,"name":"Ink","icon_count":12,
      "assignment_count":4,"assignment_manifest_sha256":"ab","description":null,"assignment_version":9,
      "preview_url":"/p.png","preview_urls":["/a.png","/b.png"],"extra":{"nested":[1,2]}})"));
  // Comparing an optional with a plain value also checks presence, since an empty optional equals
  // no value.
  EXPECT_EQ(theme.assignmentCount, 4);
  EXPECT_EQ(theme.assignmentManifestSHA256, "ab");
  EXPECT_FALSE(theme.description);
  EXPECT_EQ(theme.assignmentVersion, 9);
  EXPECT_EQ(theme.previewUrl, "/p.png");
  EXPECT_EQ(theme.previewUrls, (std::vector<std::string>{"/a.png", "/b.png"}));
  // Repeats the read on the encoder's output, so the order and content of the list have to survive
  // both directions.
  EXPECT_EQ(decodeRemoteTheme(encodeRemoteTheme(theme)).previewUrls, theme.previewUrls);
}

TEST(CatalogWire, MissingThumbnailsDefaultToTheIconsOwnPath) {
  const RemoteIcon icon =
      decodeRemoteIcon(json::parse(R"({"id":42,"name":"A","download_url":"/i/42.png","theme_id":1})"));
  EXPECT_EQ(icon.thumbnailUrl, "/icons/42/thumbnail");
  // The ids differ on purpose: a default built from the assignment's id would give
  // /icons/7/thumbnail. The null also shows that null is treated like a missing key.
  const RemoteThemeAssignment assignment = decodeRemoteThemeAssignment(json::parse(
      R"({"id":7,"icon_id":42,"download_url":"/i/42.png","label":"Mail","priority":1,"target_kind":"application_bundle",
          "target_value":"com.example.mail","theme_id":1,"thumbnail_url":null})"));
  EXPECT_EQ(assignment.thumbnailUrl, "/icons/42/thumbnail");  // the icon's, not the assignment's id
  const RemoteIcon empty = decodeRemoteIcon(
      json::parse(R"({"id":42,"name":"A","download_url":"/i.png","theme_id":1,"thumbnail_url":""})"));
  EXPECT_EQ(empty.thumbnailUrl, "");  // present: used unchanged, even empty
}

TEST(CatalogWire, EncodingAlwaysWritesTheThumbnailAndOmitsAbsentOptionals) {
  // Filled in by hand instead of decoded, so the thumbnail in the output comes from the encoder
  // and not from the decoder's default.
  RemoteIcon icon;
  icon.id = 5;
  icon.name = "N";
  icon.downloadUrl = "/d";
  icon.thumbnailUrl = "/icons/5/thumbnail";
  icon.themeId = 2;
  // The hash and the key are still unset here, so the expected document has neither; both are set
  // below and must come back.
  EXPECT_EQ(encodeRemoteIcon(icon),
            json::parse(R"({"id":5,"name":"N","download_url":"/d","thumbnail_url":"/icons/5/thumbnail","theme_id":2})"));
  icon.assetSHA256 = std::string(64, 'a');
  icon.catalogKey = "k";
  const RemoteIcon back = decodeRemoteIcon(encodeRemoteIcon(icon));
  EXPECT_EQ(back.assetSHA256, icon.assetSHA256);
  EXPECT_EQ(back.catalogKey, "k");
}

TEST(CatalogWire, AssignmentsPayloadCarriesItsManifestFields) {
  const ThemeAssignmentsResponse response = decodeThemeAssignmentsResponse(R"({"status":"success","data":{
      "theme_id":9,"assignment_version":3,"assignment_manifest_sha256":"ff","assignments":[
      {"id":1,"icon_id":2,"download_url":"/x","label":"L","priority":-4,"target_kind":"k","target_value":"v",
       "theme_id":9,"asset_sha256":"00"}]}})");
  EXPECT_EQ(response.data.themeId, 9);
  EXPECT_EQ(response.data.assignmentVersion, 3);
  EXPECT_EQ(response.data.assignmentManifestSHA256, "ff");
  // ASSERT ends the test on a wrong size, which keeps the [0] accesses below within the list.
  ASSERT_EQ(response.data.assignments.size(), 1u);
  // A negative priority is legal and keeps its sign.
  EXPECT_EQ(response.data.assignments[0].priority, -4);
  EXPECT_EQ(response.data.assignments[0].assetSHA256, "00");
  EXPECT_EQ(decodeThemeAssignmentsData(encodeThemeAssignmentsData(response.data)).assignments[0].label, "L");
}

// A single fault rejects the whole response, even when it sits in one field of one theme; no
// partial list comes back.
TEST(CatalogWire, MalformedDocumentsFailAsAWhole) {
  // Rows without a note of their own: 9223372036854775808 is 2^63, one more than a signed 64-bit
  // integer holds; preview_urls has a number where text belongs; the status is a number; the root
  // is an array; text follows the document; the body is empty.
  const char* const cases[] = {
      R"({"data":{"themes":[]}})",                                                         // no status
      R"({"status":"success"})",                                                           // no data
      R"({"status":null,"data":{"themes":[]}})",                                           // null required
      R"({"status":"success","data":{"themes":[{"id":1,"icon_count":1}]}})",              // theme without name
      R"({"status":"success","data":{"themes":[{"id":"1","name":"a","icon_count":1}]}})",  // id as text
      R"({"status":"success","data":{"themes":[{"id":1.5,"name":"a","icon_count":1}]}})", // not whole
      R"({"status":"success","data":{"themes":[{"id":9223372036854775808,"name":"a","icon_count":1}]}})",
      R"({"status":"success","data":{"themes":{}}})",                                      // not an array
      R"({"status":"success","data":{"themes":[{"id":1,"name":"a","icon_count":1,"preview_urls":[1]}]}})",
      R"({"status":1,"data":{"themes":[]}})",
      R"([])",
      R"({"status":"success","data":{"themes":[]}} trailing)",
      "",
  };
  // The exact exception type matters: syntax errors from the parser and field errors from the
  // reader both have to arrive as CatalogDecodingError.
  for (const char* body : cases) {
    EXPECT_THROW(decodeThemesResponse(body), CatalogDecodingError) << body;
  }
  EXPECT_THROW(decodeIconsResponse(R"({"status":"success","data":{"icons":[{"id":"42","name":"A",
      "download_url":"/d","theme_id":1}]}})"), CatalogDecodingError);
}

TEST(CatalogWire, UnknownKeysAreIgnoredWhereverTheyStand) {
  // Unknown keys stand at the root, in data and in the icon. id_extra starts with a known key's
  // name, so matching by prefix would be caught, and the null in z must not count as a missing
  // value.
  const IconsResponse response = decodeIconsResponse(R"({"x":1,"status":"ok","data":{"y":[],"icons":[
      {"id":1,"name":"A","download_url":"/d","theme_id":1,"z":null,"id_extra":"q"}]}})");
  EXPECT_EQ(response.status, "ok");  // the status word is checked by the client, not by decoding
  ASSERT_EQ(response.data.icons.size(), 1u);
  EXPECT_EQ(response.data.icons[0].name, "A");
}

TEST(CatalogWire, WholeNumbersWrittenAsRealsAreIntegers) {
  // The value decides, not the notation: 3.0 is 3 and 1e2 is 100, while 1.5 is refused in the
  // malformed cases above.
  const RemoteTheme theme = decodeRemoteTheme(platform::json::parse(R"({"id":3.0,"name":"Ink","icon_count":1e2})"));
  EXPECT_EQ(theme.id, 3);
  EXPECT_EQ(theme.iconCount, 100);
}

TEST(CatalogWire, EachFieldFailureIsTheCatalogErrorNamingThePathOfTheValue) {
  const std::string icon = R"({"id":42,"name":"A","download_url":"/d","theme_id":1})";
  // Works on a copy, so the base icon stays intact for the next case. It changes the first match
  // only, and the text must be present: otherwise find returns npos and replace throws.
  const auto replaced = [](std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
  };
  // Each row changes one thing in a valid icon. In the catalog_key row the closing brace is
  // replaced by an extra member plus a new brace, so the text remains valid JSON.
  const struct {
    const char* name;
    std::string icon;
    std::string message;
  } cases[] = {
      {"missing key", replaced(icon, R"("name":"A",)", ""),
       R"(keyNotFound at data.icons[0].name: No value associated with key "name".)"},
      {"null", replaced(icon, R"("A")", "null"),
       "valueNotFound at data.icons[0].name: Expected a value but found null instead."},
      {"wrong type", replaced(icon, "42", R"("42")"), "typeMismatch at data.icons[0].id: Expected to decode a number."},
      {"out of range", replaced(icon, "42", "9223372036854775808"),
       "dataCorrupted at data.icons[0].id: Number does not fit."},
      {"a fraction", replaced(icon, "42", "4.5"), "dataCorrupted at data.icons[0].id: Number is not an integer."},
      {"optional of the wrong type", replaced(icon, "}", R"(,"catalog_key":7})"),
       "typeMismatch at data.icons[0].catalog_key: Expected to decode String."},
      {"record not an object", "[]", "typeMismatch at data.icons[0]: Expected to decode Dictionary."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      decodeIconsResponse(R"({"status":"success","data":{"icons":[)" + c.icon + "]}}");
      // Reached only when decoding succeeded; without it a reader that accepts the bad icon would
      // pass unnoticed.
      ADD_FAILURE() << "decoded";
    } catch (const CatalogDecodingError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
  // Decoding a lone record starts from an empty path, so the message names theme_id without
  // data.icons[0] in front. The pattern "1}" matches the value of theme_id at the end of the text.
  try {
    decodeRemoteIcon(json::parse(replaced(icon, "1}", "null}")));
    ADD_FAILURE() << "decoded";
  } catch (const CatalogDecodingError& error) {
    EXPECT_EQ(std::string(error.what()), "valueNotFound at theme_id: Expected a value but found null instead.");
  }
}

}  // namespace
}  // namespace quillet::catalog
