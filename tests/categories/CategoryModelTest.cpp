// The category values: identifier and file-name rules, the override's JSON form, categories made for content
// types, the custom list in the user defaults, and the content-type registry they read.
#include <gtest/gtest.h>

#include "CategoryTestSupport.h"
#include "platform/ContentTypes.h"
#include "platform/Json.h"
#include "rules/IconTargetClassifier.h"

namespace quillet::categories {
namespace {

using namespace testing;

// Length boundary by count: 250 letters plus ".bcde" make 255 and pass, one letter more makes 256
// and fails. An identifier needs at least two dot-separated parts, none of them empty. A hyphen
// may stand inside a part but not at its start or end, an underscore may not start one, and spaces
// and non-ASCII bytes are refused.
TEST(CategoryIdentifiers, ContentTypeIdentifierCheckFollowsItsRules) {
  const struct {
    std::string identifier;
    bool valid;
  } cases[] = {
      {"public.png", true},          {"com.example.my-type", true}, {"public.pn_g", true},
      {"a.b", true},                 {"png", false},                {"public..png", false},
      {".public.png", false},        {"public.png.", false},        {"public.-png", false},
      {"public.png-", false},        {"public.p ng", false},        {"", false},
      {"public.p\xC3\xA9ng", false}, {"public._png", false},        {std::string(250, 'a') + ".bcde", true},
      {std::string(251, 'a') + ".bcde", false},
  };
  // The identifier is streamed into the message because every row fails at this same line, so the
  // text is what tells the rows apart.
  for (const auto& c : cases) EXPECT_EQ(isValidContentTypeIdentifier(c.identifier), c.valid) << c.identifier;
}

TEST(CategoryIdentifiers, HelperIdentifierIsTheDigestUnderTheAppPrefixAndItselfValid) {
  const std::string helper = helperIdentifier("public.png");
  // 26 characters of prefix plus 64 hexadecimal digits of SHA-256 give 90, well within the 255 an
  // identifier may have.
  EXPECT_EQ(helper.size(), 90u);
  EXPECT_EQ(helper.substr(0, 26), "orvex.Quillet.ContentType.");
  // The digest of the identifier's bytes, compared with the system's own tool.
  const auto [status, digest] = testsupport::runShellCommand("printf %s public.png | sha256sum | cut -c1-64");
  // An ASSERT rather than an EXPECT: without a successful command there is no digest worth
  // comparing, so the test stops here.
  ASSERT_EQ(status, 0);
  // The tool ends its output with a newline, so only the first 64 characters are compared. On the
  // input side, printf %s adds no newline, which would otherwise change the digest.
  EXPECT_EQ(helper.substr(26), digest.substr(0, 64));
  EXPECT_TRUE(isValidContentTypeIdentifier(helper));
}

// The stem must be followed directly by ".png" or by a hyphen, a suffix and ".png", so
// "public.pngx.png" does not pass as a file of public.png. Stem and extension are compared
// case-sensitively, and path separators and colons are refused in the suffix. The overlong row is
// 11 + 250 + 4 = 265 characters.
TEST(CategoryIdentifiers, PNGFilenamesMustCarryTheContentTypesStem) {
  EXPECT_EQ(sanitizedFilenameStem("public.png"), "public.png");
  // Colon, slash and plus each become a hyphen while dots stay, so the stem can be used as a
  // single path component.
  EXPECT_EQ(sanitizedFilenameStem("com.ex:am/ple+x"), "com.ex-am-ple-x");
  const struct {
    std::string name;
    bool valid;
  } cases[] = {
      {"public.png.png", true},         {"public.png-0123456789abcdef01234567.png", true},
      {"public.pngx.png", false},       {"Public.png.png", false},
      {".public.png-a.png", false},     {"public.png-a.PNG", false},
      {"public.png-a/b.png", false},    {"public.png-a:b.png", false},
      {"", false},                      {"public.png-" + std::string(250, 'a') + ".png", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidPNGFilename(c.name, "public.png"), c.valid) << c.name;

  const platform::Bytes png = *encodePNG(solidImage(qRgb(1, 2, 3)));
  // The name is derived from the image bytes: stem, hyphen, the first 24 hexadecimal digits of
  // their SHA-256, then ".png". Equal bytes for one type therefore give the same name.
  const std::string name = pngFilename("public.png", png);
  EXPECT_TRUE(isValidPNGFilename(name, "public.png"));
  EXPECT_EQ(name.size(), std::string("public.png-").size() + 24 + 4);
  // Offset 11 is the length of "public.png-", so this slice is exactly the digest part of the
  // 39-character name.
  EXPECT_EQ(name.substr(11, 24), platform::sha256Hex(platform::ByteView(png)).substr(0, 24));
  // A null image yields no bytes at all, so callers must check the result before dereferencing it,
  // as the line above with a real image can skip doing.
  EXPECT_FALSE(encodePNG(QImage()).has_value());
}

TEST(CategoryOverrideCoding, OptionalKeysAreOmittedAndAMissingStateReadsAsActive) {
  Override bare = makeOverride("public.png");
  bare.iconStringID.reset();
  bare.helperIdentifier.reset();
  const nlohmann::json written = bare.toJSON();
  EXPECT_FALSE(written.contains("iconStringID"));
  EXPECT_FALSE(written.contains("helperIdentifier"));
  // With no helper identifier stored, the effective one falls back to the content type itself.
  EXPECT_EQ(bare.effectiveHelperIdentifier(), "public.png");
  // Absent optionals must come back as absent, not as empty strings, or this equality would fail.
  EXPECT_EQ(Override::fromJSON(written), bare);

  // Each variant below starts from a fresh copy of the written record, so one change cannot hide
  // another. A missing key and an explicit null are treated alike for the state and the optional
  // string, but an unknown state is an error and does not fall back to active.
  nlohmann::json noState = written;
  noState.erase("state");
  EXPECT_EQ(Override::fromJSON(noState).state, Override::State::active);
  nlohmann::json nullState = written;
  nullState["state"] = nullptr;
  nullState["iconStringID"] = nullptr;
  EXPECT_EQ(Override::fromJSON(nullState).state, Override::State::active);
  EXPECT_FALSE(Override::fromJSON(nullState).iconStringID.has_value());
  nlohmann::json otherState = written;
  otherState["state"] = "restoring";
  EXPECT_THROW(Override::fromJSON(otherState), std::invalid_argument);
  // The date has no default, unlike the state: a record without it is refused.
  nlohmann::json noDate = written;
  noDate.erase("appliedAt");
  EXPECT_THROW(Override::fromJSON(noDate), std::invalid_argument);
}

// The messages are compared in full, so their wording is part of the contract. Each row damages
// one good record and is decoded twice, once alone and once inside a snapshot, where only the path
// in the message may differ.
TEST(CategoryOverrideCoding, EachFieldFailureIsAnInvalidArgumentNamingTheKey) {
  const nlohmann::json good = makeOverride("public.png").toJSON();
  const struct {
    const char* name;
    std::function<void(nlohmann::json&)> change;
    std::string message;
  } cases[] = {
      {"missing key", [](nlohmann::json& o) { o.erase("osBuild"); },
       R"(keyNotFound at osBuild: No value associated with key "osBuild".)"},
      {"null", [](nlohmann::json& o) { o["contentType"] = nullptr; },
       "valueNotFound at contentType: Expected a value but found null instead."},
      {"wrong type", [](nlohmann::json& o) { o["appliedAt"] = "now"; },
       "typeMismatch at appliedAt: Expected to decode a number."},
      {"optional of the wrong type", [](nlohmann::json& o) { o["iconStringID"] = 3; },
       "typeMismatch at iconStringID: Expected to decode String."},
      {"unknown state", [](nlohmann::json& o) { o["state"] = "restoring"; },
       "dataCorrupted at state: unknown state restoring"},
      {"not an object", [](nlohmann::json& o) { o = nlohmann::json::array(); },
       "typeMismatch: Expected to decode Dictionary."},
  };
  // Inside a stored snapshot the same failure names the override's path under "overrides".
  const auto underSnapshot = [](const std::string& message) {
    // Two message shapes occur. "typeMismatch at appliedAt: ..." becomes "typeMismatch at
    // overrides.public.png.appliedAt: ...", while "typeMismatch: ..." has no key and becomes
    // "typeMismatch at overrides.public.png: ...".
    const std::string prefix = "overrides.public.png";
    const std::size_t at = message.find(" at ");
    if (at != std::string::npos) return message.substr(0, at + 4) + prefix + "." + message.substr(at + 4);
    const std::size_t colon = message.find(':');
    return message.substr(0, colon) + " at " + prefix + message.substr(colon);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json object = good;
    c.change(object);
    try {
      Override::fromJSON(object);
      // Reached only when decoding did not throw. The failure is recorded without ending the test,
      // so the remaining rows still run.
      ADD_FAILURE() << "decoded";
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
    // The revision and schema version are valid here, so the damaged override is the only thing
    // the decoder can object to.
    const nlohmann::json document = {{"overrides", {{"public.png", object}}}, {"revision", 1}, {"schemaVersion", 1}};
    try {
      OverridePersistence::decodeSnapshot(platform::bytesFromString(document.dump()));
      ADD_FAILURE() << "decoded";
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(std::string(error.what()), underSnapshot(c.message));
    }
  }
  try {
    // Shows that a category's flag is required too: null is an error here and is not read as
    // false.
    IconCategory::fromJSON({{"id", "public.png"}, {"title", "PNG"}, {"symbol", "photo"}, {"isCustom", nullptr}});
    ADD_FAILURE() << "decoded";
  } catch (const std::invalid_argument& error) {
    EXPECT_EQ(std::string(error.what()), "valueNotFound at isCustom: Expected a value but found null instead.");
  }
}

// A number counts by its value, not its spelling, so 7.0 reads as 7. The revision must fit an
// unsigned 64-bit integer: -1 is below the range, and 18446744073709551616 is 2^64, one past the
// largest value.
TEST(CategoryOverrideCoding, TheSnapshotsTopLevelKeysAreReadAsNumbersAndAnObject) {
  const struct {
    const char* name;
    std::string text;
    std::optional<std::uint64_t> revision;  // none: the document is refused
  } cases[] = {
      {"integers", R"({"overrides":{},"revision":7,"schemaVersion":1})", 7},
      {"whole numbers written as reals", R"({"overrides":{},"revision":7.0,"schemaVersion":1.0})", 7},
      {"negative revision", R"({"overrides":{},"revision":-1,"schemaVersion":1})", std::nullopt},
      {"revision beyond 64 bits", R"({"overrides":{},"revision":18446744073709551616,"schemaVersion":1})",
       std::nullopt},
      {"null revision", R"({"overrides":{},"revision":null,"schemaVersion":1})", std::nullopt},
      {"missing overrides", R"({"revision":7,"schemaVersion":1})", std::nullopt},
      {"overrides an array", R"({"overrides":[],"revision":7,"schemaVersion":1})", std::nullopt},
      {"schema 0", R"({"overrides":{},"revision":7,"schemaVersion":0})", std::nullopt},
      {"schema a string", R"({"overrides":{},"revision":7,"schemaVersion":"1"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const platform::Bytes bytes = platform::bytesFromString(c.text);
    if (c.revision) {
      EXPECT_EQ(OverridePersistence::decodeSnapshot(bytes).revision, *c.revision);
    } else {
      EXPECT_THROW(OverridePersistence::decodeSnapshot(bytes), std::invalid_argument);
    }
  }
  // A newer schema is told apart, whether written as an integer or as a whole real.
  for (const char* text : {R"({"schemaVersion":2})", R"({"schemaVersion":2.0,"revision":"x"})"}) {
    SCOPED_TRACE(text);
    try {
      OverridePersistence::decodeSnapshot(platform::bytesFromString(text));
      ADD_FAILURE() << "decoded";
    } catch (const OverridePersistence::StoreError& error) {
      EXPECT_EQ(error.kind(), OverridePersistence::StoreError::Kind::unsupportedSchema);
    }
  }
}

TEST(CategoryOverrideCoding, InvariantsRefuseEachBrokenField) {
  // Returns a valid record with one change applied, so a refusal below can only come from that
  // change.
  const auto broken = [](std::function<void(Override&)> change) {
    Override value = makeOverride("public.png");
    change(value);
    return value;
  };
  EXPECT_TRUE(isValidOverrideEntry("public.png", makeOverride("public.png")));
  // The map key must equal the record's own content type.
  EXPECT_FALSE(isValidOverrideEntry("public.jpeg", makeOverride("public.png")));
  EXPECT_FALSE(isValidOverrideEntry("public.png", broken([](Override& o) { o.osBuild = ""; })));
  EXPECT_FALSE(isValidOverrideEntry("public.png", broken([](Override& o) { o.osBuild = std::string(513, 'x'); })));
  // The OS build must be non-empty and at most 512 characters; 512 passes and 513 fails.
  EXPECT_TRUE(isValidOverrideEntry("public.png", broken([](Override& o) { o.osBuild = std::string(512, 'x'); })));
  EXPECT_FALSE(isValidOverrideEntry("public.png", broken([](Override& o) { o.appliedAt = NAN; })));
  EXPECT_FALSE(isValidOverrideEntry("public.png", broken([](Override& o) { o.appliedAt = INFINITY; })));
  // An empty icon string is allowed, unlike an empty OS build; only its length is limited.
  EXPECT_TRUE(isValidOverrideEntry("public.png", broken([](Override& o) { o.iconStringID = ""; })));
  EXPECT_FALSE(isValidOverrideEntry("public.png", broken([](Override& o) { o.iconStringID = std::string(1025, 'i'); })));
  EXPECT_FALSE(isValidOverrideEntry("public.png", broken([](Override& o) { o.helperIdentifier = "public.jpeg"; })));
  EXPECT_FALSE(isValidOverrideEntry("public.png", broken([](Override& o) { o.pngFilename = "other.png"; })));

  OverrideMap many;
  // The loop makes 257 records, each valid under its own key, so the count alone causes the
  // refusal. Erasing one leaves 256, the largest map accepted.
  for (int i = 0; i < 257; ++i) {
    const std::string type = "com.example.t" + std::to_string(i);
    many.emplace(type, makeOverride(type));
  }
  EXPECT_THROW(OverridePersistence::validate(many), OverridePersistence::StoreError);
  many.erase("com.example.t0");
  EXPECT_NO_THROW(OverridePersistence::validate(many));

  // Two records under one effective helper identifier: the second names the first's content type.
  OverrideMap shared{{"public.png", makeOverride("public.png")}, {"public.jpeg", makeOverride("public.jpeg")}};
  // Clearing the helper makes this record's effective identifier its content type, "public.png",
  // which is the very value the other record then claims.
  shared["public.png"].helperIdentifier.reset();
  shared["public.jpeg"].helperIdentifier = "public.png";
  EXPECT_THROW(OverridePersistence::validate(shared), OverridePersistence::StoreError);
}

// The built-in list has a fixed order, checked at both ends. A title made for a content type comes
// from the identifier's last part plus a word for its kind, as in "Heic Image", and the word is
// not repeated when already there: "public.audio" gives "Audio". An unregistered type keeps its
// whole identifier as title and gets the plain document symbol.
TEST(CategoryValues, BuiltInCategoriesAndCategoriesMadeForContentTypes) {
  const std::vector<IconCategory>& builtIn = IconCategory::builtIn();
  ASSERT_EQ(builtIn.size(), 9u);
  EXPECT_EQ(builtIn.front(), (IconCategory{"public.folder", "All Folders", "folder.fill", false}));
  EXPECT_EQ(builtIn.back(), (IconCategory{"public.audio", "Audio", "music.note", false}));

  const struct {
    std::string id;
    std::string title;
    std::string symbol;
  } cases[] = {
      {"public.mp3", "Mp3 Audio", "film.fill"},       // audio conforms to audiovisual content
      {"public.audio", "Audio", "film.fill"},         // only the built-in Audio card shows music.note
      {"public.heic", "Heic Image", "photo.fill"},
      {"public.tar-archive", "Tar Archive", "doc.zipper"},
      {"public.folder", "Folder", "folder.fill"},
      {"public.json", "Json Document", "doc.fill"},
      {"com.example.unknown", "com.example.unknown", "doc.fill"},
  };
  for (const auto& c : cases) {
    const IconCategory made = IconCategory::forContentType(c.id, true);
    EXPECT_EQ(made.title, c.title) << c.id;
    EXPECT_EQ(made.symbol, c.symbol) << c.id;
    EXPECT_TRUE(made.isCustom);
  }
}

TEST(CategoryValues, CustomCategoriesRoundTripAndUndecodableDataGivesAnEmptyListUntouched) {
  testsupport::ScopedTempDir root;
  // The defaults live under the temporary directory, so the test does not touch the user's real
  // settings.
  platform::UserDefaults defaults("orvex.Quillet", root.path());
  EXPECT_TRUE(loadCustomCategories(kCustomCategoriesDefaultsKey, defaults).empty());
  const std::vector<IconCategory> list = {IconCategory::forContentType("public.heic", true),
                                          IconCategory::forContentType("public.json", true)};
  saveCustomCategories(list, kCustomCategoriesDefaultsKey, defaults);
  EXPECT_EQ(loadCustomCategories(kCustomCategoriesDefaultsKey, defaults), list);

  // Well-formed JSON whose entry lacks title, symbol and flag. The read gives an empty list
  // instead of throwing.
  const platform::Bytes garbage = platform::bytesFromString("[{\"id\":\"public.heic\"}]");
  defaults.set(kCustomCategoriesDefaultsKey, platform::plist::Value(garbage));
  EXPECT_TRUE(loadCustomCategories(kCustomCategoriesDefaultsKey, defaults).empty());
  EXPECT_EQ(defaults.data(kCustomCategoriesDefaultsKey), garbage);  // not rewritten by the read
}

TEST(ContentTypeRegistry, OneTableServesTheClassifierAndTheCategories) {
  namespace types = platform::ContentTypes;
  // Extensions are matched without regard to case, here and in the classifier below.
  EXPECT_EQ(types::typeForFilenameExtension("PNG")->identifier, "public.png");
  EXPECT_EQ(rules::defaultContentType("/x/a.PNG"), std::optional<std::string>("public.png"));
  EXPECT_EQ(rules::defaultContentType("/x/readme"), std::optional<std::string>("public.data"));
  // An extension missing from the table still gets an identifier, one starting with "dyn.".
  // Classifier and registry must derive the same one, or a file and its category would not match.
  const std::string dynamic = *rules::defaultContentType("/x/a.qqq");
  EXPECT_EQ(dynamic, types::identifierForFilenameExtension("qqq"));
  EXPECT_EQ(dynamic.rfind("dyn.", 0), 0u);
  EXPECT_TRUE(types::typeForFilenameExtension("qqq")->isDynamic);
  // A dynamic type conforms to general data but to nothing more specific, such as images.
  EXPECT_TRUE(types::conforms(dynamic, "public.data"));
  EXPECT_FALSE(types::conforms(dynamic, "public.image"));
  EXPECT_TRUE(types::conforms("public.mpeg-4", "public.audiovisual-content"));
  EXPECT_FALSE(types::typeWithIdentifier("com.example.unknown").has_value());
  // Vector equality also fixes the order, with "jpg" ahead of "jpeg".
  EXPECT_EQ(types::filenameExtensions("public.jpeg"), (std::vector<std::string>{"jpg", "jpeg"}));
  // An extension claimed by a type that does not conform to the requested one gives nothing.
  EXPECT_FALSE(types::typeForFilenameExtension("png", "public.audio").has_value());

  // Unlike the extension lookups above, this call needs the item to exist: the missing PDF gives
  // no type although its extension is known, and a directory is reported as a folder.
  testsupport::ScopedTempDir root;
  fs::create_directories(root.path() / "folder");
  writeText(root.path() / "a.pdf", "%PDF");
  EXPECT_EQ(types::contentTypeOfFile((root.path() / "folder").string()), std::optional<std::string>("public.folder"));
  EXPECT_EQ(types::contentTypeOfFile((root.path() / "a.pdf").string()), std::optional<std::string>("com.adobe.pdf"));
  EXPECT_FALSE(types::contentTypeOfFile((root.path() / "missing.pdf").string()).has_value());
}

}  // namespace
}  // namespace quillet::categories
