// The icon library's codecs run with the number-literal and duplicate-key tables (support/CodecTables.h), each
// through its public decoder as the library reads its documents: parsed by the one parser, then decoded.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "library/LibraryPersistence.h"
#include "library/LibraryRecords.h"
#include "platform/Bytes.h"
#include "platform/Json.h"
#include "support/CodecTables.h"

namespace quillet::library {
namespace {

using quillet::testing::CodecField;
using quillet::testing::refusalAsNothing;

// A record's public decoder over the parsed text, reading one field.
template <class T, class Decode, class Field>
std::function<std::optional<T>(const std::string&)> readingField(Decode decode, Field field) {
  // Both callables are captured by value because the returned function outlives this call. The
  // steps run in a fixed order, parse, decode, then pick the field, so a refusal in the parser and
  // one in the decoder leave by the same way.
  return refusalAsNothing<T>([decode, field](const std::string& text) { return field(decode(platform::json::parse(text))); });
}

// One complete icon with its provenance nested inside. It is used alone, as the element of a list
// and inside a pending import, so the same integers are reached through three decoders. The keys
// themeID and assignmentVersion each occur once in this text, so a key name alone points to one
// place.
constexpr const char* kIcon =
    R"({"iconSet":"custom","id":"0B5E3C1A-3F7D-4D59-9A8E-2C1F7B6A9D10","isBuiltIn":false,"isFavorite":false,)"
    R"("name":"Sunset","stringId":"S1","themeAssetProvenance":{"assignmentVersion":3,"themeID":42}})";

// Each row pairs a document that is valid as it stands with the name of one integer key in it and
// a function that reads that key back through the decoder. A record with two integers therefore
// takes two rows over the same text. A new integer field in a record needs a row of its own here,
// since nothing derives the rows from the types.
TEST(LibraryCodecTables, EveryLibraryCodecFollowsTheNumberAndDuplicateKeyTables) {
  using I64 = std::int64_t;
  const std::string provenance = R"({"assignmentManifestSHA256":"ab","assignmentVersion":3,"themeID":42})";
  const std::string remoteFavorite =
      R"({"catalogKey":"k","downloadURL":"https://e/d","iconID":7,"name":"Moon","themeID":3,"thumbnailURL":"https://e/t"})";
  const std::string themeFavorite = R"({"iconCount":12,"id":5,"name":"Theme","previewURLs":["https://e/1"]})";
  // Local themes carry negative ids, here -1, so the field has to be read as a signed type.
  const std::string localTheme =
      R"({"entries":[{"bundleIdentifier":"com.example.App","iconStringID":"S1"}],"id":-1,"name":"Local","version":1})";
  // This id, -4, is optional in the decoded record, which is why its row unwraps it with value().
  const std::string localImport =
      R"({"entries":[{"bundleIdentifier":"com.example.App","imagePath":"/tmp/a.png","name":"App"}],"localThemeID":-4,"name":"I"})";
  // Wrapping the icon puts themeID two objects below the top level: icon, then
  // themeAssetProvenance.
  const std::string pending = std::string(R"({"addToRecents":true,"icon":)") + kIcon + "}";
  IconLibrarySnapshot snapshot;
  snapshot.revision = 9;
  // The text comes from the real encoder instead of being written by hand, so it holds whatever
  // top-level keys the current document has.
  const std::string document = platform::stringFromBytes(encodeSnapshot(snapshot));

  quillet::testing::runCodecTables({
      CodecField::integer<I64>("provenance", provenance, "themeID",
                               readingField<I64>(provenanceFromJson, [](const ThemeAssetProvenance& v) { return v.themeID; })),
      CodecField::integer<I64>("provenance", provenance, "assignmentVersion",
                               readingField<I64>(provenanceFromJson,
                                                 [](const ThemeAssetProvenance& v) { return v.assignmentVersion; })),
      CodecField::integer<I64>("icon", kIcon, "themeID", readingField<I64>(iconFromJson, [](const Icon& v) {
                                 // value() throws when the decoder left the provenance out, where
                                 // a plain dereference of an empty optional would be undefined.
                                 return v.themeAssetProvenance.value().themeID;
                               })),
      CodecField::integer<I64>("icon list", std::string("[") + kIcon + "]", "assignmentVersion",
                               readingField<I64>(iconsFromJson, [](const std::vector<Icon>& v) {
                                 // at(0) throws on an empty list, so a decoder that dropped the
                                 // icon can't pass as having read a number.
                                 return v.at(0).themeAssetProvenance.value().assignmentVersion;
                               })),
      CodecField::integer<I64>("pending import", pending, "themeID",
                               readingField<I64>(pendingImportFromJson, [](const PendingIconImport& v) {
                                 return v.icon.themeAssetProvenance.value().themeID;
                               })),
      CodecField::integer<I64>("remote favourite", remoteFavorite, "iconID",
                               readingField<I64>(remoteFavoriteFromJson, [](const RemoteIconFavorite& v) { return v.iconID; })),
      CodecField::integer<I64>("remote favourite", remoteFavorite, "themeID",
                               readingField<I64>(remoteFavoriteFromJson, [](const RemoteIconFavorite& v) { return v.themeID; })),
      CodecField::integer<I64>("theme favourite", themeFavorite, "id",
                               readingField<I64>(themeFavoriteFromJson, [](const ThemeFavorite& v) { return v.id; })),
      CodecField::integer<I64>("theme favourite", themeFavorite, "iconCount",
                               readingField<I64>(themeFavoriteFromJson, [](const ThemeFavorite& v) { return v.iconCount; })),
      CodecField::integer<I64>("local theme", localTheme, "id",
                               readingField<I64>(localThemeFromJson, [](const LocalIconTheme& v) { return v.id; })),
      CodecField::integer<I64>("local theme", localTheme, "version",
                               readingField<I64>(localThemeFromJson, [](const LocalIconTheme& v) { return v.version; })),
      CodecField::integer<I64>("local theme import", localImport, "localThemeID",
                               readingField<I64>(localThemeImportFromJson,
                                                 [](const LocalThemeImport& v) { return v.localThemeID.value(); })),
      // The library document: a snapshot, or nothing when damaged.
      CodecField::integer<std::uint64_t>("library document", document, "revision",
                                         [](const std::string& text) -> std::optional<std::uint64_t> {
                                           try {
                                             // The decoder can refuse in two ways, with an empty
                                             // optional or with a PersistenceError, and both
                                             // become nothing here. An exception of another type
                                             // is not caught and would fail the test.
                                             const auto read = decodeSnapshotCandidate(platform::byteView(text));
                                             if (!read) return std::nullopt;
                                             // The revision is unsigned with 64 bits, unlike the
                                             // other integers in the table, so its row is
                                             // instantiated with its own type.
                                             return read->revision;
                                           } catch (const PersistenceError&) {
                                             return std::nullopt;
                                           }
                                         }),
  });
}

}  // namespace
}  // namespace quillet::library
