// The icon library's records are written and read from one field list each. This test keeps their earlier
// writer and reader, as they stood with every field listed in the encoder and again in the decoder, and shows the
// lists give the same document bytes, the same values and the same failures (the codec's error and its wording)
// over the records of the library's tests and a generated set, each document also one change away; that every
// written record reads back as itself; that the library document holds the same bytes; and that the save's test of
// whether an icon changed (its encoding cache) tells the same icons apart as its earlier field-by-field comparison.
// The new readers are reached through the codec's public decoders, the earlier ones through the same conversion.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <iostream>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "library/LibraryPersistence.h"
#include "library/LibraryRecordFields.h"
#include "library/LibraryRecords.h"
#include "platform/Crypto.h"
#include "platform/Json.h"
#include "platform/JsonRecordReader.h"
#include "library/LibraryTestSupport.h"
#include "platform/UserDefaults.h"
#include "support/FieldListChecks.h"
#include "support/NearDocuments.h"
#include "support/TempDir.h"

namespace quillet::library {
namespace {

using nlohmann::json;
namespace reader = platform::json;
using reader::CodingPath;

// ---- the earlier writer and reader, as they were ----
//
// The earlier readers read into Old<T>, a type of this file alone, so that the record reader's templates reach
// them here and nowhere else (the codec's own readers stay what every other file instantiates).

template <class T>
struct Old {
  T value{};
};

std::string uuidFromText(const std::string& text, const CodingPath& path) {
  if (!platform::isUUIDString(text)) reader::dataCorrupted(path, "invalid UUID text");
  std::string upper = text;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  return upper;
}

template <class T>
void requiredOld(const json& object, std::string_view key, const CodingPath& path, T& out) {
  Old<T> old;
  reader::required(object, key, path, old);
  out = std::move(old.value);
}
template <class T>
void optionalOld(const json& object, std::string_view key, const CodingPath& path, std::optional<T>& out) {
  std::optional<Old<T>> old;
  reader::optional(object, key, path, old);
  out.reset();
  if (old) out = std::move(old->value);
}
template <class T>
void requiredOldList(const json& object, std::string_view key, const CodingPath& path, std::vector<T>& out) {
  std::vector<Old<T>> old;
  reader::required(object, key, path, old);
  out.clear();
  for (auto& element : old) out.push_back(std::move(element.value));
}

void decode(const json& object, const CodingPath& path, Old<ThemeAssetProvenance>& old) {
  ThemeAssetProvenance& value = old.value;
  reader::expectObject(object, path);
  reader::required(object, "themeID", path, value.themeID);
  reader::required(object, "assignmentVersion", path, value.assignmentVersion);
  reader::optional(object, "assignmentManifestSHA256", path, value.assignmentManifestSHA256);
}

void decode(const json& object, const CodingPath& path, Old<Icon>& old) {
  Icon& icon = old.value;
  reader::expectObject(object, path);
  icon.id = uuidFromText(reader::required<std::string>(object, "id", path), CodingPath(path, "id"));
  reader::required(object, "stringId", path, icon.stringId);
  reader::required(object, "name", path, icon.name);
  reader::required(object, "iconSet", path, icon.iconSet);
  reader::required(object, "isBuiltIn", path, icon.isBuiltIn);
  reader::required(object, "isFavorite", path, icon.isFavorite);
  reader::optional(object, "previewImage", path, icon.previewImage);
  reader::optional(object, "localImageURLString", path, icon.localImageURLString);
  reader::optional(object, "originalDownloadURL", path, icon.originalDownloadURL);
  optionalOld(object, "themeAssetProvenance", path, icon.themeAssetProvenance);
}

void decode(const json& object, const CodingPath& path, Old<PendingIconImport>& old) {
  reader::expectObject(object, path);
  requiredOld(object, "icon", path, old.value.icon);
  reader::required(object, "addToRecents", path, old.value.addToRecents);
}

void decode(const json& object, const CodingPath& path, Old<RemoteIconFavorite>& old) {
  RemoteIconFavorite& value = old.value;
  reader::expectObject(object, path);
  reader::optional(object, "catalogKey", path, value.catalogKey);
  reader::required(object, "iconID", path, value.iconID);
  reader::required(object, "name", path, value.name);
  reader::required(object, "downloadURL", path, value.downloadURL);
  reader::required(object, "thumbnailURL", path, value.thumbnailURL);
  reader::required(object, "themeID", path, value.themeID);
}

void decode(const json& object, const CodingPath& path, Old<ThemeFavorite>& old) {
  ThemeFavorite& value = old.value;
  reader::expectObject(object, path);
  reader::required(object, "id", path, value.id);
  reader::required(object, "name", path, value.name);
  reader::required(object, "iconCount", path, value.iconCount);
  reader::optional(object, "previewURL", path, value.previewURL);
  reader::required(object, "previewURLs", path, value.previewURLs);
}

void decode(const json& object, const CodingPath& path, Old<LocalIconTheme::Entry>& old) {
  reader::expectObject(object, path);
  reader::required(object, "bundleIdentifier", path, old.value.bundleIdentifier);
  reader::required(object, "iconStringID", path, old.value.iconStringID);
}

void decode(const json& object, const CodingPath& path, Old<LocalIconTheme>& old) {
  LocalIconTheme& value = old.value;
  reader::expectObject(object, path);
  reader::required(object, "id", path, value.id);
  reader::required(object, "name", path, value.name);
  reader::required(object, "version", path, value.version);
  requiredOldList(object, "entries", path, value.entries);
}

void decode(const json& object, const CodingPath& path, Old<LocalThemeImport::Entry>& old) {
  reader::expectObject(object, path);
  reader::required(object, "bundleIdentifier", path, old.value.bundleIdentifier);
  reader::required(object, "name", path, old.value.name);
  reader::required(object, "imagePath", path, old.value.imagePath);
}

void decode(const json& object, const CodingPath& path, Old<LocalThemeImport>& old) {
  LocalThemeImport& value = old.value;
  reader::expectObject(object, path);
  reader::required(object, "name", path, value.name);
  requiredOldList(object, "entries", path, value.entries);
  reader::optional(object, "localThemeID", path, value.localThemeID);
}

void decode(const json& array, const CodingPath& path, Old<std::vector<Icon>>& old) {
  std::vector<Old<Icon>> icons;
  reader::decode(array, path, icons);
  for (auto& icon : icons) old.value.push_back(std::move(icon.value));
}

json earlierEncode(const ThemeAssetProvenance& value) {
  json out = json::object();
  out["themeID"] = value.themeID;
  out["assignmentVersion"] = value.assignmentVersion;
  if (value.assignmentManifestSHA256) out["assignmentManifestSHA256"] = *value.assignmentManifestSHA256;
  return out;
}

json earlierEncode(const Icon& value) {
  json out = json::object();
  out["id"] = value.id;
  out["stringId"] = value.stringId;
  out["name"] = value.name;
  if (value.previewImage) out["previewImage"] = *value.previewImage;
  out["iconSet"] = value.iconSet;
  if (value.localImageURLString) out["localImageURLString"] = *value.localImageURLString;
  out["isBuiltIn"] = value.isBuiltIn;
  out["isFavorite"] = value.isFavorite;
  if (value.originalDownloadURL) out["originalDownloadURL"] = *value.originalDownloadURL;
  if (value.themeAssetProvenance) out["themeAssetProvenance"] = earlierEncode(*value.themeAssetProvenance);
  return out;
}

json earlierEncode(const PendingIconImport& value) {
  return json{{"icon", earlierEncode(value.icon)}, {"addToRecents", value.addToRecents}};
}

json earlierEncode(const RemoteIconFavorite& value) {
  json out = json::object();
  if (value.catalogKey) out["catalogKey"] = *value.catalogKey;
  out["iconID"] = value.iconID;
  out["name"] = value.name;
  out["downloadURL"] = value.downloadURL;
  out["thumbnailURL"] = value.thumbnailURL;
  out["themeID"] = value.themeID;
  return out;
}

json earlierEncode(const ThemeFavorite& value) {
  json out = json::object();
  out["id"] = value.id;
  out["name"] = value.name;
  out["iconCount"] = value.iconCount;
  if (value.previewURL) out["previewURL"] = *value.previewURL;
  out["previewURLs"] = value.previewURLs;
  return out;
}

json earlierEncode(const LocalIconTheme::Entry& value) {
  return json{{"bundleIdentifier", value.bundleIdentifier}, {"iconStringID", value.iconStringID}};
}

json earlierEncode(const LocalIconTheme& value) {
  json entries = json::array();
  for (const auto& entry : value.entries) entries.push_back(earlierEncode(entry));
  return json{{"id", value.id}, {"name", value.name}, {"version", value.version}, {"entries", std::move(entries)}};
}

json earlierEncode(const LocalThemeImport::Entry& value) {
  return json{{"bundleIdentifier", value.bundleIdentifier}, {"name", value.name}, {"imagePath", value.imagePath}};
}

json earlierEncode(const LocalThemeImport& value) {
  json entries = json::array();
  for (const auto& entry : value.entries) entries.push_back(earlierEncode(entry));
  json out{{"name", value.name}, {"entries", std::move(entries)}};
  if (value.localThemeID) out["localThemeID"] = *value.localThemeID;
  return out;
}

json earlierEncode(const std::vector<Icon>& icons) {
  json out = json::array();
  for (const auto& icon : icons) out.push_back(earlierEncode(icon));
  return out;
}

// The library document as the earlier encoder wrote it: every key, sorted, compact.
json earlierEncode(const IconLibrarySnapshot& snapshot) {
  const auto list = [](const auto& items) {
    json out = json::array();
    for (const auto& item : items) out.push_back(earlierEncode(item));
    return out;
  };
  json out = json::object();
  out["icons"] = earlierEncode(snapshot.icons);
  out["schemaVersion"] = snapshot.schemaVersion;
  out["revision"] = snapshot.revision;
  out["recentStringIDs"] = snapshot.recentStringIDs;
  out["pendingDeletionFilenames"] = snapshot.pendingDeletionFilenames;
  out["pendingImports"] = list(snapshot.pendingImports);
  out["remoteFavorites"] = list(snapshot.remoteFavorites);
  out["localThemes"] = list(snapshot.localThemes);
  out["themeFavorites"] = list(snapshot.themeFavorites);
  return out;
}

// The save's earlier test of whether an icon changed.
bool earlierSameRecord(const Icon& a, const Icon& b) {
  return a.id == b.id && a.stringId == b.stringId && a.name == b.name && a.previewImage == b.previewImage &&
         a.iconSet == b.iconSet && a.localImageURLString == b.localImageURLString && a.isBuiltIn == b.isBuiltIn &&
         a.isFavorite == b.isFavorite && a.originalDownloadURL == b.originalDownloadURL &&
         a.themeAssetProvenance == b.themeAssetProvenance;
}

// ---- the comparison ----

// The codec's public decoder of each record.
template <class T>
T decodedNow(const json& j) {
  if constexpr (std::is_same_v<T, ThemeAssetProvenance>) return provenanceFromJson(j);
  else if constexpr (std::is_same_v<T, Icon>) return iconFromJson(j);
  else if constexpr (std::is_same_v<T, PendingIconImport>) return pendingImportFromJson(j);
  else if constexpr (std::is_same_v<T, RemoteIconFavorite>) return remoteFavoriteFromJson(j);
  else if constexpr (std::is_same_v<T, ThemeFavorite>) return themeFavoriteFromJson(j);
  else if constexpr (std::is_same_v<T, LocalIconTheme>) return localThemeFromJson(j);
  else if constexpr (std::is_same_v<T, LocalThemeImport>) return localThemeImportFromJson(j);
  else return iconsFromJson(j);
}

// The earlier reader of each record, its failure given as the codec's error as the public decoders give it.
template <class T>
T decodedEarlier(const json& j) {
  return reader::reportedAs<JsonFormatError>([&] { return reader::decodeValue<Old<T>>(j).value; });
}

// The new writer of each record (the lists of icons as the codec writes them).
template <class T>
json encodedNow(const T& value) {
  if constexpr (std::is_same_v<T, std::vector<Icon>>) return iconsToJson(value);
  else return toJson(value);
}

template <class T, class Read>
std::string outcome(const json& document, Read&& read) {
  try {
    return "value " + reader::encode(earlierEncode(T(read(document))));
  } catch (const JsonFormatError& error) {
    return std::string("failure ") + error.what();
  }
}

template <class T>
std::size_t sameReading(const json& document) {
  std::vector<json> documents = quillet::testing::oneChangeAway(document);
  for (json& changed : quillet::testing::twoMembersWrong(document)) documents.push_back(std::move(changed));
  for (json& changed : quillet::testing::changedInsideArrays(document)) documents.push_back(std::move(changed));
  if constexpr (std::is_same_v<T, std::vector<Icon>>) {
    // A list is changed in its first element.
    if (!document.empty()) {
      for (json& changed : quillet::testing::oneChangeAway(document.front())) {
        json list = document;
        list.front() = std::move(changed);
        documents.push_back(std::move(list));
      }
    }
  }
  for (const json& changed : documents) {
    const std::string was = outcome<T>(changed, &decodedEarlier<T>);
    const std::string is = outcome<T>(changed, &decodedNow<T>);
    EXPECT_EQ(was, is) << changed.dump();
    if (was != is) break;
  }
  return documents.size();
}

// The same bytes from both writers, the record read back as itself by its public decoder, and every document one
// change away read alike.
template <class T>
std::size_t compare(const T& value) {
  const json now = encodedNow(value);
  const std::string bytes = reader::encode(now);
  EXPECT_EQ(reader::encode(earlierEncode(value)), bytes);
  EXPECT_EQ(reader::encode(earlierEncode(decodedNow<T>(reader::parse(bytes)))), bytes);
  return sameReading<T>(now);
}

struct Values : quillet::testing::FieldValues {
  using FieldValues::FieldValues;
  std::string uuid() {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (int i = 0; i < 32; ++i) {
      if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
      out.push_back(hex[below(16)]);
    }
    return out;
  }
  ThemeAssetProvenance provenance() {
    return ThemeAssetProvenance{integer<std::int64_t>(), integer<std::int64_t>(), maybeText()};
  }
  Icon icon() {
    Icon v;
    v.id = uuid();
    v.stringId = text();
    v.name = text();
    v.previewImage = maybeText();
    v.iconSet = text();
    v.localImageURLString = maybeText();
    v.isBuiltIn = chance();
    v.isFavorite = chance();
    v.originalDownloadURL = maybeText();
    if (chance()) v.themeAssetProvenance = provenance();
    return v;
  }
  PendingIconImport pending() { return PendingIconImport{icon(), chance()}; }
  RemoteIconFavorite remoteFavorite() {
    return RemoteIconFavorite{maybeText(), integer<std::int64_t>(), text(), text(), text(), integer<std::int64_t>()};
  }
  ThemeFavorite themeFavorite() {
    return ThemeFavorite{integer<std::int64_t>(), text(), integer<std::int64_t>(), maybeText(),
                         some<std::string>([this] { return text(); }, 4)};
  }
  LocalIconTheme localTheme() {
    return LocalIconTheme{integer<std::int64_t>(), text(), integer<std::int64_t>(),
                          some<LocalIconTheme::Entry>([this] { return LocalIconTheme::Entry{text(), text()}; })};
  }
  LocalThemeImport localThemeImport() {
    LocalThemeImport v;
    v.name = text();
    v.entries = some<LocalThemeImport::Entry>([this] { return LocalThemeImport::Entry{text(), text(), text()}; });
    if (chance()) v.localThemeID = integer<std::int64_t>();
    return v;
  }
};

// The records of the library's tests.
struct Fixtures {
  std::vector<Icon> icons;
  std::vector<ThemeAssetProvenance> provenances;
  std::vector<PendingIconImport> pending;
  std::vector<RemoteIconFavorite> remoteFavorites;
  std::vector<ThemeFavorite> themeFavorites;
  std::vector<LocalIconTheme> localThemes;
  std::vector<LocalThemeImport> imports;
};

Fixtures fixtures() {
  Fixtures f;
  Icon plain;
  plain.id = "0B5E3C1A-3F7D-4D59-9A8E-2C1F7B6A9D10";
  plain.stringId = "S1";
  plain.name = "Sunset";
  plain.iconSet = "custom";
  plain.localImageURLString = "file:///tmp/a.png";
  Icon full = plain;
  full.id = "7F0C2B4E-1D3A-4C5B-8E9F-A0B1C2D3E4F5";
  full.previewImage = "https://example.com/p.png";
  full.iconSet = "marketplace";
  full.isBuiltIn = true;
  full.isFavorite = true;
  full.originalDownloadURL = "https://example.com/a.png";
  full.themeAssetProvenance = ThemeAssetProvenance{42, 3, std::string(64, 'a')};
  f.icons = {plain, full, Icon{}};
  f.icons.back().id = "00000000-0000-0000-0000-000000000000";
  f.provenances = {ThemeAssetProvenance{42, 3, std::nullopt}, ThemeAssetProvenance{INT64_MIN, INT64_MAX, ""}};
  f.pending = {PendingIconImport{plain, true}, PendingIconImport{full, false}};
  f.remoteFavorites = {RemoteIconFavorite{"key-1", 7, "Moon", "https://example.com/d", "https://example.com/t", 3},
                       RemoteIconFavorite{std::nullopt, 8, "Sun", "https://example.com/d2", "https://example.com/t2", 4}};
  f.themeFavorites = {ThemeFavorite{5, "Theme", 12, "https://example.com/p", {"https://example.com/1"}},
                      ThemeFavorite{6, "Bare", 0, std::nullopt, {}}};
  f.localThemes = {LocalIconTheme{-1, "Local", 1, {{"com.example.App", "S1"}, {"com.example.Other", "S2"}}}};
  LocalThemeImport import;
  import.name = "Imported";
  import.entries = {{"com.example.App", "App", "/tmp/a.png"}};
  f.imports = {import};
  import.localThemeID = -4;
  f.imports.push_back(import);
  return f;
}

std::size_t compareAll(const Fixtures& f) {
  std::size_t documents = 0;
  for (const auto& v : f.icons) documents += compare(v);
  documents += compare(f.icons);
  for (const auto& v : f.provenances) documents += compare(v);
  for (const auto& v : f.pending) documents += compare(v);
  for (const auto& v : f.remoteFavorites) documents += compare(v);
  for (const auto& v : f.themeFavorites) documents += compare(v);
  for (const auto& v : f.localThemes) documents += compare(v);
  for (const auto& v : f.imports) documents += compare(v);
  IconLibrarySnapshot snapshot;
  snapshot.revision = 9;
  snapshot.icons = f.icons;
  snapshot.recentStringIDs = {"S1"};
  snapshot.pendingDeletionFilenames = {"a.png"};
  snapshot.pendingImports = f.pending;
  snapshot.remoteFavorites = f.remoteFavorites;
  snapshot.localThemes = f.localThemes;
  snapshot.themeFavorites = f.themeFavorites;
  const platform::Bytes document = encodeSnapshot(snapshot);
  EXPECT_EQ(reader::encode(earlierEncode(snapshot)), std::string(document.begin(), document.end()));
  return documents;
}

TEST(LibraryRecordsFieldListTest, TheFixturesCodeAsTheEarlierWriterAndReaderDid) {
  ::testing::Test::RecordProperty("documents", static_cast<int>(compareAll(fixtures())));
  // An identity in lower case reads as its upper-case text through both readers.
  json lower = toJson(fixtures().icons.front());
  lower["id"] = "0b5e3c1a-3f7d-4d59-9a8e-2c1f7b6a9d10";
  EXPECT_GT(sameReading<Icon>(lower), quillet::testing::oneChangeAway(lower).size());
  EXPECT_EQ(iconFromJson(lower).id, "0B5E3C1A-3F7D-4D59-9A8E-2C1F7B6A9D10");
}

TEST(LibraryRecordsFieldListTest, AGeneratedSetCodesAsTheEarlierWriterAndReaderDid) {
  Values values(0x11b7a7ULL);
  std::size_t documents = 0;
  for (int round = 0; round < 12 && !::testing::Test::HasFailure(); ++round) {
    Fixtures f;
    f.icons = values.some<Icon>([&] { return values.icon(); }, 3);
    f.provenances = {values.provenance()};
    f.pending = {values.pending()};
    f.remoteFavorites = {values.remoteFavorite()};
    f.themeFavorites = {values.themeFavorite()};
    f.localThemes = {values.localTheme()};
    f.imports = {values.localThemeImport()};
    documents += compareAll(f);
  }
  ::testing::Test::RecordProperty("documents", static_cast<int>(documents));
  EXPECT_GT(documents, 12u * 400u);
}

// The save reuses an icon's encoded text only when the icon is the same in every field of its list: each field
// changed alone tells the icons apart, as the earlier comparison did, and an equal copy does not.
TEST(LibraryRecordsFieldListTest, AnIconChangedInAnyFieldIsNoLongerTheSameRecord) {
  Values values(0x5a3eULL);
  const std::vector<std::function<void(Icon&)>> changes = {
      [](Icon& i) { i.id = "11111111-2222-3333-4444-555555555555"; },
      [](Icon& i) { i.stringId += "x"; },
      [](Icon& i) { i.name += "x"; },
      [](Icon& i) { i.previewImage = i.previewImage ? std::nullopt : std::optional<std::string>("p"); },
      [](Icon& i) { i.iconSet += "x"; },
      [](Icon& i) { i.localImageURLString = i.localImageURLString ? std::nullopt : std::optional<std::string>("l"); },
      [](Icon& i) { i.isBuiltIn = !i.isBuiltIn; },
      [](Icon& i) { i.isFavorite = !i.isFavorite; },
      [](Icon& i) { i.originalDownloadURL = i.originalDownloadURL ? std::nullopt : std::optional<std::string>("d"); },
      [](Icon& i) { i.themeAssetProvenance = std::nullopt; },
      [](Icon& i) { i.themeAssetProvenance = ThemeAssetProvenance{1, 2, std::nullopt}; },
      [](Icon& i) { i.themeAssetProvenance = ThemeAssetProvenance{1, 2, std::string("h")}; },
  };
  for (int round = 0; round < 40; ++round) {
    const Icon icon = values.icon();
    EXPECT_TRUE(platform::json::fields::sameFields(icon, Icon(icon)));
    for (std::size_t c = 0; c < changes.size(); ++c) {
      Icon changed = icon;
      changes[c](changed);
      EXPECT_EQ(platform::json::fields::sameFields(icon, changed), earlierSameRecord(icon, changed)) << c;
      // The changed record is written differently exactly when the comparison tells it apart.
      EXPECT_EQ(platform::json::fields::sameFields(icon, changed), reader::encode(toJson(icon)) ==
                                                                       reader::encode(toJson(changed)))
          << c;
    }
  }
}

// ---- the library document's top level ----
//
// The earlier writer of the document (the members other than the icons encoded as one object, the icon list
// spliced in front of them) and its earlier reader (each member read by name, an absent list read as empty, an
// absent schema version as 1, an absent revision as 0), against the field list of LibraryPersistence.cpp, reached
// through encodeSnapshot, decodeSnapshotCandidate and the store's save.

platform::Bytes earlierDocument(const IconLibrarySnapshot& snapshot) {
  const auto list = [](const auto& items) {
    json out = json::array();
    for (const auto& item : items) out.push_back(earlierEncode(item));
    return out;
  };
  json others = json::object();
  others["schemaVersion"] = snapshot.schemaVersion;
  others["revision"] = snapshot.revision;
  others["recentStringIDs"] = snapshot.recentStringIDs;
  others["pendingDeletionFilenames"] = snapshot.pendingDeletionFilenames;
  others["pendingImports"] = list(snapshot.pendingImports);
  others["remoteFavorites"] = list(snapshot.remoteFavorites);
  others["localThemes"] = list(snapshot.localThemes);
  others["themeFavorites"] = list(snapshot.themeFavorites);
  const std::string icons = reader::encode(earlierEncode(snapshot.icons));
  const std::string rest = reader::encode(others);
  return platform::bytesFromString("{\"icons\":" + icons + "," + rest.substr(1));
}

template <class T>
std::vector<T> earlierOptionalList(const json& document, std::string_view key) {
  std::vector<T> out;
  if (auto old = reader::optional<std::vector<Old<T>>>(document, key)) {
    for (auto& element : *old) out.push_back(std::move(element.value));
  }
  return out;
}

IconLibrarySnapshot earlierDocumentReading(const json& document) {
  if (!document.is_object()) throw JsonFormatError("expected an object");
  IconLibrarySnapshot snapshot;
  snapshot.schemaVersion = reader::optional<std::int64_t>(document, "schemaVersion").value_or(1);
  if (auto revision = reader::optional<std::uint64_t>(document, "revision")) snapshot.revision = *revision;
  requiredOld(document, "icons", "", snapshot.icons);
  snapshot.recentStringIDs = reader::optional<std::vector<std::string>>(document, "recentStringIDs")
                                 .value_or(std::vector<std::string>());
  snapshot.pendingDeletionFilenames = reader::optional<std::vector<std::string>>(document, "pendingDeletionFilenames")
                                          .value_or(std::vector<std::string>());
  snapshot.pendingImports = earlierOptionalList<PendingIconImport>(document, "pendingImports");
  snapshot.remoteFavorites = earlierOptionalList<RemoteIconFavorite>(document, "remoteFavorites");
  snapshot.localThemes = earlierOptionalList<LocalIconTheme>(document, "localThemes");
  snapshot.themeFavorites = earlierOptionalList<ThemeFavorite>(document, "themeFavorites");
  std::set<std::int64_t> ids;
  for (const auto& theme : snapshot.localThemes) {
    if (!theme.isValid() || !ids.insert(theme.id).second) throw JsonFormatError("Invalid local themes");
  }
  snapshot.remoteFavorites = normalizedRemoteFavorites(snapshot.remoteFavorites);
  snapshot.themeFavorites = normalizedThemeFavorites(snapshot.themeFavorites);
  return snapshot;
}

std::optional<IconLibrarySnapshot> earlierCandidate(platform::ByteView bytes) {
  json document;
  try {
    document = reader::parse(platform::stringFromBytes(bytes));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (document.is_object()) {
    std::optional<std::int64_t> version;
    try {
      version = reader::optional<std::int64_t>(document, "schemaVersion");
    } catch (const reader::DecodingError&) {
    }
    if (version && *version > kCurrentLibrarySchemaVersion) throw PersistenceError::unsupportedSchema(*version);
  }
  IconLibrarySnapshot snapshot;
  try {
    snapshot = earlierDocumentReading(document);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (snapshot.schemaVersion > kCurrentLibrarySchemaVersion) {
    throw PersistenceError::unsupportedSchema(snapshot.schemaVersion);
  }
  if (snapshot.schemaVersion < 1) return std::nullopt;
  return snapshot;
}

// What a reader made of a document's text: the snapshot it read (as the earlier writer writes it), nothing, or
// the refusal of a newer schema.
template <class Read>
std::string documentOutcome(const std::string& text, Read&& read) {
  try {
    const std::optional<IconLibrarySnapshot> snapshot = read(platform::byteView(text));
    if (!snapshot) return "nothing";
    return "value " + platform::stringFromBytes(earlierDocument(*snapshot));
  } catch (const PersistenceError& error) {
    return "refused " + std::to_string(static_cast<int>(error.kind())) + " " + std::to_string(error.schemaVersion());
  }
}

const std::vector<std::string>& optionalTopLevelKeys() {
  static const std::vector<std::string> keys = {"schemaVersion",  "revision",        "recentStringIDs",
                                                "pendingDeletionFilenames", "pendingImports", "remoteFavorites",
                                                "localThemes",    "themeFavorites"};
  return keys;
}

// The documents near a snapshot's document: one change away (each member absent, null, of every other type, at
// the top level and two levels down), two members wrong at once, every subset of the members that may be absent
// left out (or, with `allSubsets` false, a seeded sample of them), and the integers of the top level written in
// each literal form of the number rule.
std::vector<std::string> nearDocuments(const json& document, bool allSubsets, quillet::testing::FieldValues& values) {
  std::vector<std::string> out;
  for (const json& changed : quillet::testing::oneChangeAway(document)) out.push_back(reader::encode(changed));
  for (const json& changed : quillet::testing::twoMembersWrong(document)) out.push_back(reader::encode(changed));
  const auto& keys = optionalTopLevelKeys();
  const std::size_t subsets = std::size_t{1} << keys.size();
  for (std::size_t mask = 1; mask < subsets; ++mask) {
    if (!allSubsets && values.below(16) != 0) continue;
    json absent = document;
    for (std::size_t k = 0; k < keys.size(); ++k) {
      if ((mask >> k) & 1U) absent.erase(keys[k]);
    }
    out.push_back(reader::encode(absent));
    json nulled = document;
    for (std::size_t k = 0; k < keys.size(); ++k) {
      if ((mask >> k) & 1U) nulled[keys[k]] = nullptr;
    }
    out.push_back(reader::encode(nulled));
  }
  static const std::vector<std::string> literals = {
      "0",   "1",    "5",  "6",    "-1", "5.0", "1e0", "6.0", "-0.0", "5.5", "50e-1", "18446744073709551615",
      "18446744073709551616", "9223372036854775807", "-9223372036854775808", "-9223372036854775809", "1e400"};
  json others = document;
  others.erase("schemaVersion");
  others.erase("revision");
  const std::string rest = reader::encode(others).substr(1);  // the members after "{"
  for (const std::string& version : literals) {
    for (const std::string& revision : {std::string("0"), std::string("7"), version}) {
      out.push_back("{\"schemaVersion\":" + version + ",\"revision\":" + revision + "," + rest);
    }
  }
  out.push_back("{\"schemaVersion\":5,\"schemaVersion\":6," + rest);
  out.push_back("{\"revision\":1,\"revision\":2," + rest);
  return out;
}

struct DocumentCounts {
  std::size_t compared = 0;
  std::size_t read = 0;     // of them, read as a snapshot by both
  std::size_t inLists = 0;  // beside them, documents with one record of a list changed
};

// Both writers give the same bytes, the document reads back as itself, and every document near it is read alike
// (the same snapshot, nothing, or the same refusal) by both readers.
void compareDocument(const IconLibrarySnapshot& snapshot, bool allSubsets, quillet::testing::FieldValues& values,
                     DocumentCounts& counts) {
  const platform::Bytes bytes = encodeSnapshot(snapshot);
  EXPECT_EQ(platform::stringFromBytes(earlierDocument(snapshot)), platform::stringFromBytes(bytes));
  EXPECT_EQ(reader::encode(earlierEncode(snapshot)), platform::stringFromBytes(bytes));
  const std::string text = platform::stringFromBytes(bytes);
  EXPECT_EQ(documentOutcome(text, &decodeSnapshotCandidate), documentOutcome(text, &earlierCandidate));
  const std::vector<std::string> near = nearDocuments(reader::parse(text), allSubsets, values);
  for (const std::string& changed : near) {
    const std::string was = documentOutcome(changed, &earlierCandidate);
    const std::string is = documentOutcome(changed, &decodeSnapshotCandidate);
    EXPECT_EQ(was, is) << changed;
    if (was != is) break;
    if (was.starts_with("value ")) ++counts.read;
  }
  counts.compared += near.size() + 1;
  // Each record of the document's lists changed as its top level is above (each member absent, null, of every
  // other type, every pair of members wrong at once, the record emptied).
  for (const json& changed : quillet::testing::changedInsideArrays(reader::parse(text))) {
    const std::string document = reader::encode(changed);
    const std::string was = documentOutcome(document, &earlierCandidate);
    EXPECT_EQ(was, documentOutcome(document, &decodeSnapshotCandidate)) << document;
    ++counts.inLists;
  }
}

IconLibrarySnapshot fixtureSnapshot(const Fixtures& f) {
  IconLibrarySnapshot snapshot;
  snapshot.revision = 9;
  snapshot.icons = f.icons;
  snapshot.recentStringIDs = {"S1"};
  snapshot.pendingDeletionFilenames = {"a.png"};
  snapshot.pendingImports = f.pending;
  snapshot.remoteFavorites = f.remoteFavorites;
  snapshot.localThemes = f.localThemes;
  snapshot.themeFavorites = f.themeFavorites;
  return snapshot;
}

// The snapshots the library's tests store: the full fixture, an empty library, the persistence tests' marker
// snapshot, the edges of the revision, and every schema version that is read.
std::vector<IconLibrarySnapshot> fixtureSnapshots() {
  std::vector<IconLibrarySnapshot> out;
  out.push_back(fixtureSnapshot(fixtures()));
  out.emplace_back();
  IconLibrarySnapshot marker;
  marker.revision = 3;
  marker.recentStringIDs = {"x"};
  out.push_back(marker);
  marker.revision = UINT64_MAX;
  out.push_back(marker);
  for (std::int64_t version = 1; version <= kCurrentLibrarySchemaVersion; ++version) {
    IconLibrarySnapshot older = fixtureSnapshot(fixtures());
    older.schemaVersion = version;
    out.push_back(older);
  }
  return out;
}

IconLibrarySnapshot generatedSnapshot(Values& values) {
  IconLibrarySnapshot snapshot;
  snapshot.schemaVersion = static_cast<std::int64_t>(1 + values.below(5));
  snapshot.revision = values.integer<std::uint64_t>();
  snapshot.icons = values.some<Icon>([&] { return values.icon(); }, 3);
  snapshot.recentStringIDs = values.some<std::string>([&] { return values.text(); });
  snapshot.pendingDeletionFilenames = values.some<std::string>([&] { return values.text(); });
  snapshot.pendingImports = values.some<PendingIconImport>([&] { return values.pending(); }, 2);
  snapshot.remoteFavorites = values.some<RemoteIconFavorite>([&] { return values.remoteFavorite(); }, 2);
  snapshot.themeFavorites = values.some<ThemeFavorite>([&] { return values.themeFavorite(); }, 2);
  // Local themes with distinct ids, most of them valid (an invalid one makes the document unreadable to both).
  snapshot.localThemes = values.some<LocalIconTheme>([&] { return values.localTheme(); }, 2);
  for (std::size_t i = 0; i < snapshot.localThemes.size(); ++i) {
    LocalIconTheme& theme = snapshot.localThemes[i];
    if (values.below(4) != 0) {
      theme.name = "Local " + std::to_string(i);
      theme.version = 1 + static_cast<std::int64_t>(values.below(3));
      theme.entries = {{"com.example.App", values.text() + "S"}, {"com.example.Other", "S2"}};
    }
    theme.id = -1 - static_cast<std::int64_t>(i);
  }
  return snapshot;
}

TEST(LibraryRecordsFieldListTest, TheDocumentOfTheFixturesCodesAsTheEarlierWriterAndReaderDid) {
  quillet::testing::FieldValues values(0xd0cULL);
  DocumentCounts counts;
  // Every subset of the members that may be absent for the full fixture, a sample of them for the others.
  bool first = true;
  for (const IconLibrarySnapshot& snapshot : fixtureSnapshots()) {
    compareDocument(snapshot, first, values, counts);
    first = false;
  }
  ::testing::Test::RecordProperty("documents", static_cast<int>(counts.compared));
  std::cout << "library documents compared (fixtures): " << counts.compared << ", read as a snapshot: " << counts.read
            << ", with a record of a list changed: " << counts.inLists << "\n";
  EXPECT_GT(counts.compared, 512u + 8u * 100u);
  EXPECT_GT(counts.read, counts.compared / 4);
  EXPECT_GT(counts.inLists, 1000u);
}

TEST(LibraryRecordsFieldListTest, AGeneratedSetOfDocumentsCodesAsTheEarlierWriterAndReaderDid) {
  Values values(0x70d0cULL);
  DocumentCounts counts;
  for (int round = 0; round < 30 && !::testing::Test::HasFailure(); ++round) {
    compareDocument(generatedSnapshot(values), false, values, counts);
  }
  ::testing::Test::RecordProperty("documents", static_cast<int>(counts.compared));
  std::cout << "library documents compared (generated): " << counts.compared << ", read as a snapshot: "
            << counts.read << ", with a record of a list changed: " << counts.inLists << "\n";
  EXPECT_GT(counts.compared, 30u * 100u);
  EXPECT_GT(counts.read, counts.compared / 8);
}

// The save writes the icon list from its encoding cache: over a run of saves that add, change, remove and move
// icons and change the other members, the stored document and its mirror in the user defaults hold the earlier
// writer's bytes each time.
TEST(LibraryRecordsFieldListTest, TheSavedDocumentHoldsTheEarlierWritersBytes) {
  quillet::testsupport::ScopedTempDir root;
  platform::UserDefaults defaults("orvex.Quillet", root.path() / "Preferences");
  IconLibraryPersistence::Configuration configuration;
  configuration.directoryURL = root.path() / "IconLibrary";
  IconLibraryPersistence::Store store(configuration, defaults);
  Values values(0x5a7eULL);
  IconLibrarySnapshot snapshot = fixtureSnapshot(fixtures());
  for (int step = 0; step < 80 && !::testing::Test::HasFailure(); ++step) {
    snapshot.revision = static_cast<std::uint64_t>(step + 1);
    switch (values.below(6)) {
      case 0: snapshot.icons.push_back(values.icon()); break;
      case 1: if (!snapshot.icons.empty()) snapshot.icons.erase(snapshot.icons.begin() + static_cast<std::ptrdiff_t>(values.below(snapshot.icons.size()))); break;
      case 2: if (!snapshot.icons.empty()) snapshot.icons[values.below(snapshot.icons.size())].name += "x"; break;
      case 3: if (snapshot.icons.size() > 1) std::swap(snapshot.icons.front(), snapshot.icons.back()); break;
      case 4: snapshot.recentStringIDs.push_back(values.text()); break;
      default: snapshot.themeFavorites = values.some<ThemeFavorite>([&] { return values.themeFavorite(); }, 2); break;
    }
    store.save(snapshot);
    const std::string earlier = platform::stringFromBytes(earlierDocument(snapshot));
    EXPECT_EQ(platform::stringFromBytes(testsupport::readFile(configuration.directoryURL / "library-v1.json")), earlier)
        << step;
    const auto mirror = defaults.data(configuration.snapshotDefaultsKey);
    ASSERT_TRUE(mirror.has_value());
    EXPECT_EQ(platform::stringFromBytes(*mirror), earlier) << step;
    // The icon list of earlier versions: the same bytes as the list alone, as the earlier writer wrote it.
    const auto icons = defaults.data(configuration.legacyIconsKey);
    ASSERT_TRUE(icons.has_value());
    EXPECT_EQ(platform::stringFromBytes(*icons), reader::encode(earlierEncode(snapshot.icons))) << step;
  }
}

}  // namespace
}  // namespace quillet::library
