/*
 * Tests for the library's records: icons, favorites, local themes and import requests. They cover
 * decoding from JSON and writing back, equality, classification, validity and the clean-up of
 * stored lists. Most tests build a known-good record, change one part of a fresh copy and check
 * what the library makes of it. The expected values, down to the wording of error messages, are
 * fixed here, so a change of rule, limit or text in the library needs a matching change in these
 * cases. The tests share two builders but no mutable state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <functional>

#include "library/LibraryRecords.h"
#include "platform/Json.h"

namespace quillet::library {
namespace {

using nlohmann::json;

// A complete icon that decodes without error. Tests erase or overwrite single keys, so a failure
// can be traced to that change. The id is in lower case on purpose, which lets the decode test see
// it turned into upper case.
json iconObject() {
  return json{{"id", "0b5e3c1a-3f7d-4d59-9a8e-2c1f7b6a9d10"}, {"stringId", "S1"}, {"name", "Sunset"},
              {"iconSet", "custom"}, {"isBuiltIn", false}, {"isFavorite", false},
              {"localImageURLString", "file:///tmp/a.png"}};
}

TEST(IconRecord, DecodesRequiredAndOptionalFieldsAndWritesOnlyPresentKeys) {
  json object = iconObject();
  // A null optional field reads as absent, and an unknown key is ignored. Neither comes back when
  // the icon is written.
  object["previewImage"] = nullptr;
  object["somethingElse"] = 3;
  const Icon icon = iconFromJson(object);
  EXPECT_EQ(icon.id, "0B5E3C1A-3F7D-4D59-9A8E-2C1F7B6A9D10");
  EXPECT_FALSE(icon.previewImage);
  json written = toJson(icon);
  std::vector<std::string> keys;
  for (auto& [key, value] : written.items()) keys.push_back(key);
  // The default nlohmann object keeps its keys sorted, so this list is alphabetical rather than in
  // field order.
  EXPECT_EQ(keys, (std::vector<std::string>{"iconSet", "id", "isBuiltIn", "isFavorite", "localImageURLString", "name",
                                            "stringId"}));
}

TEST(IconRecord, MissingOrMistypedRequiredKeysFailTheDecode) {
  for (const char* key : {"isFavorite", "id", "stringId", "name", "iconSet", "isBuiltIn"}) {
    json object = iconObject();
    object.erase(key);
    EXPECT_THROW(iconFromJson(object), JsonFormatError) << key;
  }
  // Optional does not mean lenient: this key may be left out, but a value of the wrong type still
  // fails the whole decode.
  json wrongType = iconObject();
  wrongType["originalDownloadURL"] = 5;
  EXPECT_THROW(iconFromJson(wrongType), JsonFormatError);
  json badUUID = iconObject();
  badUUID["id"] = "not-a-uuid";
  EXPECT_THROW(iconFromJson(badUUID), JsonFormatError);
}

TEST(LibraryRecordCoding, EachFieldFailureIsAJsonFormatErrorNamingThePathOfTheValue) {
  // Wraps the changed icon in a pending import, so the decoder starts one level above it and the
  // expected paths begin with "icon".
  const auto withIcon = [](const std::function<void(json&)>& change) {
    json icon = iconObject();
    change(icon);
    return json{{"icon", icon}, {"addToRecents", true}};
  };
  const struct {
    const char* name;
    json pending;
    std::string message;
  } cases[] = {
      {"missing key", withIcon([](json& i) { i.erase("name"); }),
       R"(keyNotFound at icon.name: No value associated with key "name".)"},
      {"null", withIcon([](json& i) { i["isBuiltIn"] = nullptr; }),
       "valueNotFound at icon.isBuiltIn: Expected a value but found null instead."},
      {"wrong type", withIcon([](json& i) { i["isFavorite"] = 1; }),
       "typeMismatch at icon.isFavorite: Expected to decode Bool."},
      {"out of range", withIcon([](json& i) { i["themeAssetProvenance"] = {{"themeID", 9223372036854775808ULL},
                                                                            {"assignmentVersion", 1}}; }),
       "dataCorrupted at icon.themeAssetProvenance.themeID: Number does not fit."},
      {"not a UUID", withIcon([](json& i) { i["id"] = "x"; }), "dataCorrupted at icon.id: invalid UUID text"},
      {"not an object", json{{"icon", json::array()}, {"addToRecents", true}},
       "typeMismatch at icon: Expected to decode Dictionary."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      pendingImportFromJson(c.pending);
      // ADD_FAILURE records the problem and goes on, so one case that decodes by mistake does not
      // hide the results of the later ones.
      ADD_FAILURE() << "decoded";
    } catch (const JsonFormatError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
  // The extra pair of braces makes "entries" an array holding one object. Without it the two pairs
  // would form a plain object, and the expected path could not contain the index [0].
  const json theme = {{"id", -1}, {"name", "T"}, {"version", 1},
                      {"entries", {{{"bundleIdentifier", "a.b"}, {"iconStringID", 5}}}}};
  try {
    localThemeFromJson(theme);
    ADD_FAILURE() << "decoded";
  } catch (const JsonFormatError& error) {
    EXPECT_EQ(std::string(error.what()), "typeMismatch at entries[0].iconStringID: Expected to decode String.");
  }
  // A whole number written as a real reads as the integer, as a default JSON decoder reads it.
  const json favorite = platform::json::parse(R"({"id":3.0,"name":"T","iconCount":1e2,"previewURLs":[]})");
  EXPECT_EQ(themeFavoriteFromJson(favorite).iconCount, 100);
}

// Icons with the same id are equal even when name and favorite flag differ. That lets std::find
// locate an icon after it was edited, but it also means that == cannot tell whether an icon has
// changed.
TEST(IconRecord, EqualityIsByIdOnly) {
  Icon a = iconFromJson(iconObject());
  Icon b = a;
  b.name = "Other";
  b.isFavorite = true;
  EXPECT_EQ(a, b);
  std::vector<Icon> list{b};
  EXPECT_NE(std::find(list.begin(), list.end(), a), list.end());
}

// The built-in flag wins even when a download address is present. Next, a download address that is
// not blank means downloaded, whatever the set is called. Otherwise the set name decides: trimmed
// and lower-cased, it must equal "api" or "marketplace" as a whole. So "  Marketplace \n" becomes
// "marketplace" and counts as downloaded, while "marketplaces" stays custom.
TEST(IconRecord, OriginClassification) {
  struct Case {
    bool builtIn;
    std::optional<std::string> download;
    std::string set;
    Icon::Origin expected;
  };
  const Case cases[] = {
      {true, "https://x/y.png", "custom", Icon::Origin::builtIn},
      {false, "  ", "custom", Icon::Origin::custom},
      {false, std::nullopt, "API", Icon::Origin::downloaded},
      {false, std::nullopt, "  Marketplace \n", Icon::Origin::downloaded},
      {false, std::nullopt, "marketplaces", Icon::Origin::custom},
      {false, "https://x/y.png", "custom", Icon::Origin::downloaded},
      // plain ASCII compared byte by byte, any case; anything else through the Unicode trim and lower-casing
      {false, std::nullopt, "aPi", Icon::Origin::downloaded},
      {false, std::nullopt, "api.", Icon::Origin::custom},
      {false, std::nullopt, "ap", Icon::Origin::custom},
      {false, std::nullopt, "", Icon::Origin::custom},
      {false, std::nullopt, "\tapi", Icon::Origin::downloaded},
      {false, std::nullopt, "\u00a0MARKETPLACE\u3000", Icon::Origin::downloaded},  // Unicode white space trimmed
      {false, std::nullopt, "mar\u212aetplace", Icon::Origin::downloaded},         // KELVIN SIGN lowers to "k"
      {false, std::nullopt, "\u0430pi", Icon::Origin::custom},                     // Cyrillic a
  };
  for (const auto& c : cases) {
    Icon icon;
    icon.isBuiltIn = c.builtIn;
    icon.originalDownloadURL = c.download;
    icon.iconSet = c.set;
    EXPECT_EQ(icon.origin(), c.expected) << c.set;
  }
}

TEST(ThemeAssetProvenanceRecord, CodingEqualityAndPolicies) {
  ThemeAssetProvenance plain{7, 3, std::nullopt};
  // The unset third member is left out of the JSON instead of being written as null, and reading
  // the result back gives an equal record.
  EXPECT_EQ(toJson(plain), (json{{"assignmentVersion", 3}, {"themeID", 7}}));
  EXPECT_EQ(provenanceFromJson(toJson(plain)), plain);
  ThemeAssetProvenance digest{7, 3, std::string(64, 'a')};
  EXPECT_NE(plain, digest);
  // The same 64 letters in the other case make a different policy, so the text is compared exactly
  // and the policy's equality depends on the provenance it carries.
  ThemeAssetProvenance upper{7, 3, std::string(64, 'A')};
  EXPECT_NE(MarketplaceIconInstallPolicy::themeAsset(digest), MarketplaceIconInstallPolicy::themeAsset(upper));
  EXPECT_EQ(MarketplaceIconInstallPolicy::reuseValidatedAsset(), MarketplaceIconInstallPolicy::reuseValidatedAsset());
}

TEST(LocalImageURL, InterpretsTheStoredText) {
  Icon icon;
  EXPECT_FALSE(icon.localImageURL());
  // The path is percent-decoded, so "%20" becomes a space, while the text member keeps the stored
  // spelling.
  icon.localImageURLString = "file:///tmp/My%20Icons/a.png";
  auto url = icon.localImageURL();
  ASSERT_TRUE(url);
  EXPECT_TRUE(url->isFile);
  EXPECT_EQ(url->path, "/tmp/My Icons/a.png");
  EXPECT_EQ(url->text, "file:///tmp/My%20Icons/a.png");
  icon.localImageURLString = "/plain/path.png";
  EXPECT_EQ(icon.localImageURL()->path, "/plain/path.png");
  icon.localImageURLString = "https://example.com/a.png";
  EXPECT_FALSE(icon.localImageURL()->isFile);
  // Text that cannot be read as a URL gives no value at all, unlike the web address before it,
  // which parses but is not a file.
  icon.localImageURLString = "http://exa mple.com/a b";
  EXPECT_FALSE(icon.localImageURL());
}

// The path alone is the path of the URL, for every kind of stored text (none for text that is no URL; empty for
// a web address).
TEST(LocalImageURL, ThePathAloneIsTheURLsPath) {
  const std::optional<std::string> texts[] = {std::nullopt,
                                              "file:///tmp/My%20Icons/a.png",
                                              "file://host/x%2Fy?query#fragment",
                                              "file://",
                                              "file:///%zz",
                                              "/plain/path.png",
                                              "https://example.com/a.png",
                                              "http://exa mple.com/a b",
                                              ""};
  for (const auto& text : texts) {
    Icon icon;
    icon.localImageURLString = text;
    const auto url = icon.localImageURL();
    const auto path = icon.localImagePath();
    // Whether a value exists is compared first and ends the test on a mismatch, because the lines
    // below dereference both results. The test only demands that the two methods agree; it fixes
    // no path of its own.
    ASSERT_EQ(url.has_value(), path.has_value()) << text.value_or("(none)");
    if (url) {
      EXPECT_EQ(*path, url->path) << *text;
    }
  }
}

// An extension of ten characters is kept and one of eleven is replaced by "img". The same fallback
// serves an empty extension and one with a hyphen or a space. Letters outside ASCII are accepted.
TEST(ManagedFileExtension, KeepsShortAlphanumericExtensionsInLowerCase) {
  const std::pair<std::string, std::string> cases[] = {
      {"PNG", "png"}, {"", "img"}, {"abcdefghijk", "img"}, {"tar-gz", "img"}, {"abcdefghij", "abcdefghij"},
      {"\u0436\u043f\u0433", "\u0436\u043f\u0433"}, {"jp g", "img"}};
  for (const auto& [input, expected] : cases) EXPECT_EQ(managedFileExtension(input), expected) << input;
}

RemoteIcon catalogIcon(std::int64_t id, std::int64_t theme, std::string name) {
  RemoteIcon icon;
  icon.id = id;
  icon.themeId = theme;
  icon.name = std::move(name);
  // The white space around the address is deliberate: it shows that making a favorite trims it.
  icon.downloadUrl = " https://cdn/x/" + std::to_string(id) + ".png\n";
  icon.thumbnailUrl = "/icons/" + std::to_string(id) + "/thumbnail";
  return icon;
}

TEST(RemoteIconFavoriteRecord, IsMadeOnlyFromAcceptableCatalogIcons) {
  EXPECT_FALSE(RemoteIconFavorite::make(catalogIcon(1, 0, "A")));
  EXPECT_FALSE(RemoteIconFavorite::make(catalogIcon(1, 2, "   ")));
  EXPECT_FALSE(RemoteIconFavorite::make(catalogIcon(1, 2, std::string(513, 'n'))));
  // The name has 515 characters with its spaces and 512 without them. It is accepted, so the limit
  // applies after trimming.
  auto exact = RemoteIconFavorite::make(catalogIcon(1, 2, "  " + std::string(512, 'n') + " "));
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->name.size(), 512u);
  EXPECT_EQ(exact->downloadURL, "https://cdn/x/1.png");
  RemoteIcon keyed = catalogIcon(1, 2, "A");
  // The key ends in a zero-width space. An unacceptable key is dropped, but the favorite is still
  // made without it.
  keyed.catalogKey = "key\u200b";
  auto favorite = RemoteIconFavorite::make(keyed);
  ASSERT_TRUE(favorite);
  EXPECT_FALSE(favorite->catalogKey);
}

TEST(RemoteIconFavoriteRecord, CleanUpDropsInvalidDuplicatesAndExcess) {
  auto make = [](std::int64_t icon, std::int64_t theme, std::optional<std::string> key) {
    RemoteIconFavorite f;
    f.iconID = icon;
    f.themeID = theme;
    f.catalogKey = std::move(key);
    f.name = " N ";
    f.downloadURL = "u" + std::to_string(icon);
    f.thumbnailURL = "t";
    return f;
  };
  // Five entries shrink to two. Entries sharing the key "k" count as one although their icon ids
  // differ, and the entry without a key is a duplicate of the one with the same icon and theme
  // ids. The key "other" keeps its entry apart despite equal ids, and icon id 0 is invalid.
  auto cleaned = normalizedRemoteFavorites({make(1, 1, "k"), make(1, 1, std::nullopt), make(2, 1, "k"),
                                            make(1, 1, "other"), make(0, 1, std::nullopt)});
  ASSERT_EQ(cleaned.size(), 2u);
  EXPECT_EQ(cleaned[0].name, "N");
  EXPECT_EQ(cleaned[1].catalogKey, "other");
  std::vector<RemoteIconFavorite> many;
  // The ids start at 1 and differ, so no entry is invalid or a duplicate and only the cap of 2000
  // shortens the list.
  for (int i = 1; i <= 2500; ++i) many.push_back(make(i, 1, std::nullopt));
  EXPECT_EQ(normalizedRemoteFavorites(many).size(), 2000u);
}

TEST(ThemeFavoriteRecord, ValidityAndCleanUp) {
  RemoteTheme theme;
  theme.id = 5;
  theme.name = "Theme";
  theme.iconCount = 3;
  theme.previewUrls = std::vector<std::string>{"a", "b", "c", "d", "e", "f"};
  ThemeFavorite favorite = ThemeFavorite::make(theme);
  // The theme offers six previews and the favorite keeps four. That is also the most a valid
  // favorite may hold, so pushing one more below breaks it.
  EXPECT_EQ(favorite.previewURLs.size(), 4u);
  EXPECT_TRUE(favorite.isValid());
  ThemeFavorite local = favorite;
  // Negative ids are valid; of the ids tried here only zero is refused.
  local.id = -3;
  EXPECT_TRUE(local.isValid());
  for (auto change : std::vector<std::function<void(ThemeFavorite&)>>{
           [](ThemeFavorite& f) { f.id = 0; }, [](ThemeFavorite& f) { f.iconCount = 100001; },
           [](ThemeFavorite& f) { f.iconCount = -1; }, [](ThemeFavorite& f) { f.previewURLs.push_back("x"); }}) {
    ThemeFavorite broken = favorite;
    change(broken);
    EXPECT_FALSE(broken.isValid());
  }
  ThemeFavorite renamed = favorite;
  renamed.name = "Second";
  // Both have id 5, so they are duplicates despite the different names, and the first one stays.
  auto cleaned = normalizedThemeFavorites({favorite, renamed});
  ASSERT_EQ(cleaned.size(), 1u);
  EXPECT_EQ(cleaned[0].name, "Theme");
}

TEST(LocalThemeRules, NamesAndBundleIdentifiers) {
  EXPECT_TRUE(isAcceptableThemeName(std::string(512, 'a')));
  // 511 letters and two spaces make 513 characters. The name is refused although it would fit once
  // trimmed, so the spaces count here, unlike in the names of icon favorites.
  EXPECT_FALSE(isAcceptableThemeName(std::string(511, 'a') + "  "));
  EXPECT_FALSE(isAcceptableThemeName("   "));
  EXPECT_TRUE(isAcceptableThemeName("  Name  "));
  for (const char* bad : {"a\tb", "a\nb", "a\u200bb", "a\u200db"}) EXPECT_FALSE(isAcceptableThemeName(bad)) << bad;
  // An identifier needs a dot, no empty part between dots, and only ASCII letters, digits and
  // hyphens.
  for (const char* bad : {"nodot", ".a.b", "a.b.", "a..b", "a_b.c", "caf\u00e9.app"}) {
    EXPECT_FALSE(isAcceptableThemeBundleIdentifier(bad)) << bad;
  }
  EXPECT_TRUE(isAcceptableThemeBundleIdentifier("com.example-1.App2"));
  // The prefix adds two characters, so 255 in total is accepted and 256 is refused.
  EXPECT_TRUE(isAcceptableThemeBundleIdentifier("a." + std::string(253, 'b')));
  EXPECT_FALSE(isAcceptableThemeBundleIdentifier("a." + std::string(254, 'b')));
}

TEST(LocalThemeRules, StoredThemesAndImportRequests) {
  // The two identifiers differ only in case and still count as distinct. An exact repeat, as made
  // in one of the changes below, is refused.
  LocalIconTheme theme{-1, "T", 1, {{"com.a.A", "X"}, {"com.a.a", "Y"}}};
  EXPECT_TRUE(theme.isValid());
  for (auto change : std::vector<std::function<void(LocalIconTheme&)>>{
           [](LocalIconTheme& t) { t.id = 0; }, [](LocalIconTheme& t) { t.version = 0; },
           [](LocalIconTheme& t) { t.entries.clear(); }, [](LocalIconTheme& t) { t.entries[1].bundleIdentifier = "com.a.A"; },
           [](LocalIconTheme& t) { t.entries[0].iconStringID.clear(); },
           [](LocalIconTheme& t) { t.entries.resize(513, {"com.b.b", "Z"}); }}) {
    LocalIconTheme broken = theme;
    change(broken);
    EXPECT_FALSE(broken.isValid());
  }
  LocalThemeImport request;
  request.name = "Mine";
  request.entries = {{"com.a.b", "Icon", "rel/x.png"}};
  EXPECT_NO_THROW(request.validate());
  request.localThemeID = 0;
  EXPECT_THROW(request.validate(), LocalLibraryError);
  // Puts back a valid id before the next change; otherwise the zero would still cause the error,
  // and the check of the empty image path would prove nothing.
  request.localThemeID = -1;
  EXPECT_NO_THROW(request.validate());
  request.entries[0].imagePath.clear();
  EXPECT_THROW(request.validate(), LocalLibraryError);

  // Decoding checks only the shape of the data: an empty entry list and a null id are read without
  // error. The rules for the content apply when validate() is called, so a decoded request still
  // has to be validated.
  json decoded = json::parse(R"({"name":"N","entries":[],"localThemeID":null})");
  LocalThemeImport empty = localThemeImportFromJson(decoded);
  EXPECT_FALSE(empty.localThemeID);
  try {
    empty.validate();
    FAIL() << "an empty request must be refused";
  } catch (const LocalLibraryError& error) {
    EXPECT_EQ(error.kind(), LocalLibraryError::Kind::invalidTheme);
    EXPECT_STREQ(error.what(), "The theme needs a name and a unique app bundle ID for each icon.");
  }
  EXPECT_FALSE(toJson(LocalThemeImport{"N", {}, std::nullopt}).contains("localThemeID"));
}

TEST(LocalLibraryErrorText, UsesTheTypographicApostrophe) {
  // The comparison is by content, byte for byte, so a straight apostrophe in the message would
  // fail. The identifier passed in becomes part of the text.
  EXPECT_STREQ(LocalLibraryError::invalidImage("com.a.b").what(),
               "Couldn\u2019t read the icon for com.a.b. Choose a valid local image.");
  // The limit of 512 icons is spelled out in the expected text, and it matches the 513 entries
  // refused for a stored theme above.
  EXPECT_STREQ(LocalLibraryError::tooLarge().what(),
               "This theme is too large. Import up to 512 icons and 256 MB at a time.");
}

}  // namespace
}  // namespace quillet::library
