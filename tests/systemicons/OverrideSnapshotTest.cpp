/*
 * Checks the override snapshot's JSON form and the rules that decide whether one is accepted:
 * identifiers, tokens, asset names, record limits and image limits. Documents are decoded from
 * text, and snapshots built in memory are encoded and compared with exact bytes or with the shared
 * JSON encoder. The number and duplicate-key tables run over the three places a snapshot is read
 * from: the document itself, its mirror in the user defaults and the change log's line. For the
 * last two a real store loads from a prepared folder, which is put back before every read because
 * a load may rewrite what it finds. A refused document gives an empty optional, while one from a
 * newer schema throws, and the tests keep these two apart.
 */
#include <functional>

#include <gtest/gtest.h>

#include "platform/Json.h"
#include "support/CodecTables.h"
#include "support/NumberLiterals.h"

#include "systemicons/OverrideStoreSupport.h"
#include "systemicons/helperclient/ApplicationIdentity.h"
#include "platform/Crypto.h"

namespace quillet::systemicons {
namespace {

using namespace testing;
using Store = SystemIconOverrideStore;
using StoreError = SystemIconOverrideStoreError;

// Both are in the canonical lower-case form. Two are needed where one snapshot holds two managed
// assets, since neither a token nor an asset may be used twice.
const std::string kToken = "0f7c9a52-1b3d-4e5f-8a9b-0c1d2e3f4a5b";
const std::string kToken2 = "1a2b3c4d-1b3d-4e5f-8a9b-0c1d2e3f4a5b";

// An empty result means a refused document. The error for a newer schema passes straight through,
// so callers that may meet one have to catch it.
std::optional<SystemIconOverrideSnapshot> decode(const std::string& text) {
  return Store::decodeSnapshot(platform::byteView(text));
}

// A pending override with its required members alone; recoveryState and targetGenerationIdentifier
// are left to their defaults. The extra text lands inside the object after the token, so it has to
// begin with a comma.
std::string pendingJSON(const std::string& token, const std::string& extra = "") {
  return "{\"applicationPath\":\"/Applications/Editor.app\",\"assetByteCount\":10,\"assetFilename\":\"system-icon-" +
         token + ".png\",\"assetSHA256\":\"" + std::string(64, 'a') + "\",\"token\":\"" + token + "\"" + extra + "}";
}

TEST(OverrideSnapshotTest, BundleIdentifierRule) {
  const auto repeated = [](std::string text, const char* piece, int count) {
    for (int i = 0; i < count; ++i) text += piece;
    return text;
  };
  // The length cases sit on both sides of the limit: "com." is 4 graphemes, so 251 more make 255
  // and pass, while 252 make 256 and fail. With a two-byte letter the accepted text takes 506
  // bytes, and with a letter plus combining accent 757, which shows that bytes and code points are
  // not what is counted. The last case is not valid UTF-8.
  const std::pair<std::string, bool> cases[] = {
      {"com.example", true},
      {"com.example.Editor-2_beta", true},
      {"org.пример.Редактор", true},
      {"com.e\xCC\x81xample", true},  // a combining mark
      {"example", false},
      {".com.example", false},
      {"com.example.", false},
      {"com..example", false},
      {"com/example", false},
      {"com.exa mple", false},
      {"com.example:x", false},
      {"", false},
      {"com." + std::string(251, 'a'), true},
      {"com." + std::string(252, 'a'), false},
      // At most 255 graphemes, however many bytes they take.
      {repeated("com.", "\xC3\xA9", 251), true},
      {repeated("org.", "\xC3\xA9", 252), false},
      {repeated("com.", "e\xCC\x81", 251), true},
      {std::string("com.ex\xff"), false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(Store::isValidBundleIdentifier(text), valid) << text;
}

TEST(OverrideSnapshotTest, StagingTokensAndManagedAssetNamesAreCanonicalLowerCase) {
  EXPECT_TRUE(Store::isCanonicalStagingToken(kToken));
  EXPECT_FALSE(Store::isCanonicalStagingToken("0F7C9A52-1B3D-4E5F-8A9B-0C1D2E3F4A5B"));
  EXPECT_FALSE(Store::isCanonicalStagingToken("{" + kToken + "}"));
  // One character short: 35 instead of 36.
  EXPECT_FALSE(Store::isCanonicalStagingToken(kToken.substr(1)));
  EXPECT_TRUE(Store::isManagedAssetFilename("system-icon-" + kToken + ".png"));
  EXPECT_FALSE(Store::isManagedAssetFilename("system-icon-0F7C9A52-1B3D-4E5F-8A9B-0C1D2E3F4A5B.png"));
  EXPECT_FALSE(Store::isManagedAssetFilename("system-icon-" + kToken + ".PNG"));
  // Not a managed name, yet a record may still use it: the decoding tests below accept an asset
  // named after the record's own identifier.
  EXPECT_FALSE(Store::isManagedAssetFilename("com.example.Editor.png"));
}

TEST(OverrideSnapshotTest, DecodingAppliesDefaultsAndRefusesMalformedDocuments) {
  // "records" is the one member a document can't do without, as the next document shows by adding
  // it empty.
  EXPECT_FALSE(decode("{}").has_value());
  EXPECT_FALSE(decode("not json").has_value());
  auto minimal = decode("{\"records\":{}}");
  ASSERT_TRUE(minimal.has_value());
  // A document without a version counts as schema 1, although a snapshot made in memory starts at
  // 4.
  EXPECT_EQ(minimal->schemaVersion, 1);
  EXPECT_EQ(minimal->revision, 0u);
  EXPECT_TRUE(minimal->pendingOverrides.empty());
  EXPECT_TRUE(minimal->pendingDeletionFilenames.empty());

  // Leaves out the record's state and the pending override's two optional members, and adds a
  // member the reader doesn't know, which must be passed over rather than refused.
  auto defaults = decode("{\"schemaVersion\":3,\"records\":{\"com.example.Editor\":{\"applicationPath\":\"/A/Editor.app\","
                         "\"assetFilename\":\"com.example.Editor.png\"}},\"pendingOverrides\":{\"com.example.Other\":" +
                         pendingJSON(kToken) + "},\"unknown\":[1]}");
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->records.at("com.example.Editor").state, SystemIconOverrideRecord::State::active);
  EXPECT_EQ(defaults->pendingOverrides.at("com.example.Other").recoveryState,
            SystemIconOverridePendingRecord::RecoveryState::staged);
  EXPECT_FALSE(defaults->pendingOverrides.at("com.example.Other").targetGenerationIdentifier.has_value());

  // Several of these stand close to an accepted document. The pending override that reads at
  // schema 3 is refused at 2, "x.png" is neither the record's identifier plus ".png" nor a managed
  // name, and "A" is a relative path. All must give an empty result; a thrown error would fail the
  // test.
  const std::string invalid[] = {
      "{\"schemaVersion\":3,\"records\":{},\"pendingOverrides\":{\"com.example.Other\":" +
          pendingJSON(kToken, ",\"recoveryState\":\"finderRollbackConfirmed\"") + "}}",
      "{\"schemaVersion\":0,\"records\":{}}",
      "{\"schemaVersion\":\"4\",\"records\":{}}",
      "{\"schemaVersion\":2,\"records\":{},\"pendingOverrides\":{\"com.example.Other\":" + pendingJSON(kToken) + "}}",
      "{\"records\":{\"com.example.Editor\":{\"applicationPath\":\"/A\",\"assetFilename\":\"x.png\"}}}",
      "{\"records\":{\"com.example.Editor\":{\"applicationPath\":\"/A\",\"assetFilename\":\"com.example.Editor.png\","
      "\"state\":\"restored\"}}}",
      "{\"records\":{\"com.example.Editor\":{\"applicationPath\":\"A\",\"assetFilename\":\"com.example.Editor.png\"}}}",
      "{\"records\":{},\"revision\":-1}",
      "{\"records\":{},\"pendingDeletionFilenames\":[\"../x\"]}",
      // Two records naming one asset; two pending overrides with one token.
      "{\"records\":{\"com.example.A\":{\"applicationPath\":\"/A\",\"assetFilename\":\"system-icon-" + kToken +
          ".png\"},\"com.example.B\":{\"applicationPath\":\"/B\",\"assetFilename\":\"system-icon-" + kToken + ".png\"}}}",
      "{\"schemaVersion\":4,\"records\":{},\"pendingOverrides\":{\"com.example.A\":" + pendingJSON(kToken) +
          ",\"com.example.B\":" + pendingJSON(kToken) + "}}",
  };
  for (const std::string& text : invalid) EXPECT_FALSE(decode(text).has_value()) << text;
}

// The snapshot's integers follow the one number rule of every record.
TEST(OverrideSnapshotTest, IntegersTakeExactlyTheValueTheirLiteralDenotes) {
  library::setAppDisplayName("Quillet");
  SystemIconOverrideSnapshot snapshot;
  snapshot.revision = 7;
  snapshot.pendingOverrides["com.example.Other"] = {"/Applications/Other.app", 12, "system-icon-" + kToken + ".png",
                                                    std::string(64, 'e'),
                                                    SystemIconOverridePendingRecord::RecoveryState::staged,
                                                    std::nullopt, kToken};
  const std::string document = Store::encodeSnapshot(snapshot);
  // Adapts a field getter to the form the tables call: text in, the field's value out, or nothing
  // when the document is refused. A newer-schema error counts as a refusal too, so no changed text
  // can end the table run by throwing.
  const auto readWith = [](auto field) {
    return [field](const std::string& text) -> std::optional<decltype(field(SystemIconOverrideSnapshot{}))> {
      try {
        const auto read = decode(text);
        if (!read) return std::nullopt;
        return field(*read);
      } catch (const StoreError&) {
        return std::nullopt;
      }
    };
  };
  EXPECT_EQ(quillet::testing::numberRuleFailures<std::uint64_t>(
                document, "revision", readWith([](const SystemIconOverrideSnapshot& s) { return s.revision; })),
            "");
  // The byte count has a range on top of the number rule, so the table is told which values to
  // expect: 0 is a well-formed integer, but the store refuses it.
  EXPECT_EQ(quillet::testing::numberRuleFailures<std::int64_t>(
                document, "assetByteCount",
                readWith([](const SystemIconOverrideSnapshot& s) {
                  return s.pendingOverrides.at("com.example.Other").assetByteCount;
                }),
                [](std::int64_t v) { return v >= 1 && v <= kMaximumOverrideImageBytes; }),
            "");
  // And the duplicate-key table: a key repeated in any object of the document leaves it unread.
  quillet::testing::runCodecTables({quillet::testing::CodecField::document(
      "override snapshot", document, [&](const std::string& text) {
        // The revision merely stands for the whole document here; what counts is whether anything
        // was read.
        return readWith([](const SystemIconOverrideSnapshot& s) { return s.revision; })(text).has_value();
      })});
}

// The mirror of the snapshot in the user defaults, read by the store's load while neither copy is there, follows
// the same two tables.
TEST(OverrideSnapshotTest, TheMirrorInTheUserDefaultsFollowsTheNumberAndDuplicateKeyTables) {
  library::setAppDisplayName("Quillet");
  OverrideStoreWorld world;
  SystemIconOverrideSnapshot snapshot;
  snapshot.revision = 7;
  snapshot.records["com.example.Editor"] = {"/Applications/Editor.app", "com.example.Editor.png",
                                            SystemIconOverrideRecord::State::active};
  snapshot.pendingOverrides["com.example.Other"] = {"/Applications/Other.app", 12, "system-icon-" + kToken + ".png",
                                                    std::string(64, 'e'),
                                                    SystemIconOverridePendingRecord::RecoveryState::staged,
                                                    std::nullopt, kToken};
  const std::string document = Store::encodeSnapshot(snapshot);
  // Builds a reader that puts the text in the user defaults and loads it through the store. The
  // returned reader holds world by reference and must not outlive it.
  const auto fromMirror = [&world](auto field) {
    return [&world, field](const std::string& text) -> std::optional<decltype(field(SystemIconOverrideSnapshot{}))> {
      for (const fs::path& copy : {world.store->primaryURL, world.store->backupURL, world.store->changeLogURL}) {
        // The mirror is read only while these files are missing, and an earlier load may have
        // written them again, so they are removed before each text. Removing a file that isn't
        // there is no error.
        fs::remove(copy);
      }
      world.defaults->set(world.store->snapshotDefaultsKey, platform::bytesFromString(text));
      try {
        auto [read, source] = world.store->loadSnapshot();
        // A snapshot from any other source says nothing about this text, so it counts as not read.
        if (source != Store::Source::defaultsSnapshot) return std::nullopt;
        return field(read);
      } catch (const StoreError&) {
        return std::nullopt;
      }
    };
  };
  using quillet::testing::CodecField;
  using S = SystemIconOverrideSnapshot;
  quillet::testing::runCodecTables({
      CodecField::integer<std::uint64_t>("override mirror", document, "revision",
                                         fromMirror([](const S& s) { return s.revision; })),
      CodecField::integer<std::int64_t>(
          "override mirror", document, "assetByteCount",
          fromMirror([](const S& s) { return s.pendingOverrides.at("com.example.Other").assetByteCount; }),
          [](std::int64_t v) { return v >= 1 && v <= kMaximumOverrideImageBytes; }),
  });
}

// The change log's line (one checksummed record per change: "R <length> <SHA-256>\n" <removals> "\n" <change's
// document> "\n"), read by the store's load after its two copies, follows the same two tables: the change's
// document and its removals' object. Each line is framed anew with its length and checksum, so what a table
// changes reaches the decoder (a line whose checksum is wrong is a write cut short, never decoded).
TEST(OverrideSnapshotTest, TheChangeLogsLineFollowsTheNumberAndDuplicateKeyTables) {
  library::setAppDisplayName("Quillet");
  // Every store made in this test gets this same value, including the fresh ones that read the
  // altered lines. The test relies on the second staged change landing in the change log and not
  // in the two copies.
  constexpr std::int64_t kRecorded = std::int64_t{1} << 40;
  OverrideStoreWorld world;
  const fs::path other = world.makeApplication(world.applications(), "Other", "com.example.Other");
  auto store = world.makeStore(std::string("orvex.Quillet"), kRecorded);
  // Captures the store pointer by reference, so after the store is replaced below, the same lambda
  // stages into the new one.
  const auto stage = [&](const fs::path& application, const std::string& identifier, unsigned rgb) {
    const std::string tgi = SystemIconService::targetGenerationIdentifier(application.string(), identifier,
                                                                          world.home(), world.paths());
    store->stagePendingOverride(pngBytes(16, 16, rgb), identifier, application.string(), tgi);
  };
  stage(world.editor, "com.example.Editor", 0x336699);  // saved whole: the two copies
  // Both copies at revision 99, so that the change's revision, 100, is a number the literal table writes as a real.
  std::optional<SystemIconOverrideSnapshot> copy = Store::decodeSnapshot(readBytes(store->primaryURL));
  ASSERT_TRUE(copy);
  copy->revision = 99;
  for (const fs::path& path : {store->primaryURL, store->backupURL}) writeText(path, Store::encodeSnapshot(*copy));
  // A new store, so that nothing the old one may hold from the first change bears on what is
  // loaded from the rewritten copies.
  store = world.makeStore(std::string("orvex.Quillet"), kRecorded);
  // Confirms that the rewritten copies are what gets loaded. The next change then carries revision
  // 100, which the reader below uses to tell that the line was applied.
  const std::uint64_t base = store->loadSnapshot().first.revision;
  ASSERT_EQ(base, 99u);
  stage(other, "com.example.Other", 0x996633);  // recorded as one line of the change log
  // A load may tidy up (fold the line into the copies, settle the pending overrides, write the mirror in the user
  // defaults): each read starts from the folder and the mirror as they stand now.
  const fs::path kept = world.directory().parent_path() / "kept-before-reads";
  // The saved folder lies beside the store's directory, not inside it, because every read below
  // deletes that directory whole.
  fs::copy(world.directory(), kept, fs::copy_options::recursive);
  const std::optional<platform::Bytes> mirror = world.defaults->data(store->snapshotDefaultsKey);
  ASSERT_TRUE(mirror);
  const std::string line = readText(store->changeLogURL);
  // Length and checksum cover the body alone: the removals, a newline and the change's document.
  // The newline that ends the record is left out of both, so a body of 5 bytes is headed "R 5" and
  // followed by its 64 hex digits.
  const auto framed = [](const std::string& body) {
    return "R " + std::to_string(body.size()) + " " + platform::sha256Hex(std::string_view(body)) + "\n" + body + "\n";
  };
  const std::size_t headerEnd = line.find('\n');
  ASSERT_NE(headerEnd, std::string::npos);
  // Takes off the header with its newline and the record's last newline. With a header of 5
  // characters and a body of 3, the line has 10 characters, headerEnd is 5, and 10 - 5 - 2 gives
  // 3.
  const std::string body = line.substr(headerEnd + 1, line.size() - headerEnd - 2);
  // Guards the tests that follow: if the log held a second record or the framing differed, every
  // altered line would be refused for its frame and not for its content.
  ASSERT_EQ(framed(body), line) << "the store's own line, framed as this test frames it";
  // The first newline is the right place to split, because compact JSON escapes line breaks inside
  // strings and so the removals take up a single line.
  const std::size_t split = body.find('\n');
  const std::string removals = body.substr(0, split), change = body.substr(split + 1);

  // The field of what a fresh store loads with the line holding `text` in place of the change's document (or of
  // the removals), or nothing when it refuses the line.
  const auto fromLine = [&](auto field, bool inChange) {
    // Every call restores the saved folder and the mirror, then overwrites the log with a single
    // line in which one of the two parts is replaced. The checksum is made for the new body, so a
    // refusal comes from decoding.
    return [&, field, inChange](const std::string& text) -> std::optional<decltype(field(SystemIconOverrideSnapshot{}))> {
      fs::remove_all(world.directory());
      fs::copy(kept, world.directory(), fs::copy_options::recursive);
      world.defaults->set(store->snapshotDefaultsKey, *mirror);
      writeText(store->changeLogURL, framed(inChange ? removals + "\n" + text : text + "\n" + change));
      try {
        auto [read, source] = world.makeStore(std::string("orvex.Quillet"), kRecorded)->loadSnapshot();
        // A load can succeed without the line, from the two copies at revision 99. Only revision
        // 100 together with the second application's pending override shows that the line itself
        // was read.
        if (read.revision != base + 1 || !read.pendingOverrides.count("com.example.Other")) return std::nullopt;
        return field(read);
      } catch (const StoreError& error) {
        // A refusal of the unaltered text means the prepared folder doesn't load at all, so its
        // error is printed; refusals of altered texts are expected and stay quiet.
        if (text == change || text == removals) std::cerr << "DEBUG " << error.what() << "\n";
        return std::nullopt;
      }
    };
  };
  using quillet::testing::CodecField;
  using S = SystemIconOverrideSnapshot;
  // The predicates narrow what the tables may expect. The reader above answers for revision 100
  // alone, so no other revision can count as read; the schema version is likewise held to the
  // current one, and the byte count to its range.
  quillet::testing::runCodecTables({
      CodecField::integer<std::uint64_t>("override change line", change, "revision",
                                         fromLine([](const S& s) { return s.revision; }, true),
                                         [&](std::uint64_t v) { return v == base + 1; }),
      CodecField::integer<std::int64_t>("override change line", change, "schemaVersion",
                                        fromLine([](const S& s) { return s.schemaVersion; }, true),
                                        [](std::int64_t v) { return v == kCurrentOverrideSchemaVersion; }),
      CodecField::integer<std::int64_t>(
          "override change line", change, "assetByteCount",
          fromLine([](const S& s) { return s.pendingOverrides.at("com.example.Other").assetByteCount; }, true),
          [&](std::int64_t v) { return v >= 1 && v <= kMaximumOverrideImageBytes; }),
      CodecField::document("override change line removals", removals, [&](const std::string& text) {
        // Passing false puts the text in the place of the removals and keeps the change's document
        // as it was, so a repeated key in the removals is the only difference.
        return fromLine([](const S& s) { return s.revision; }, false)(text).has_value();
      }),
  });
}

TEST(OverrideSnapshotTest, NewerSchemaThrowsEvenWhenTheRestIsMalformed) {
  // The expected message contains the display name, so it has to be set before the error is made.
  library::setAppDisplayName("Quillet");
  try {
    // The records are a number, which alone would get the document refused. That the error is
    // thrown nevertheless shows the version is judged first.
    decode("{\"schemaVersion\":5,\"records\":7}");
    FAIL() << "no error";
  } catch (const StoreError& error) {
    EXPECT_EQ(error.kind(), StoreError::Kind::unsupportedSchema);
    EXPECT_EQ(error.schemaVersion(), 5);
    EXPECT_EQ(error.description(), "The system icon overrides were created by a newer Quillet version (schema 5).");
  }
}

TEST(OverrideSnapshotTest, PendingOverrideLimitDependsOnTheSchema) {
  SystemIconOverrideSnapshot snapshot;
  snapshot.schemaVersion = 3;
  // One more than the limit at schema 3, so that removing a single entry below crosses from
  // refused to accepted.
  for (int i = 0; i < 4097; ++i) {
    // 36 characters of token and the terminating zero.
    char token[37];
    // The counter fills the last group, padded to 12 digits, so 41 ends in 000000000041. Tokens
    // and the asset names made from them are thus all different, and only the number of entries
    // can break a rule.
    std::snprintf(token, sizeof token, "00000000-0000-4000-8000-%012d", i);
    SystemIconOverridePendingRecord record{"/Applications/E.app", 1, std::string("system-icon-") + token + ".png",
                                           std::string(64, 'b'), SystemIconOverridePendingRecord::RecoveryState::staged,
                                           std::nullopt, token};
    snapshot.pendingOverrides["com.example.a" + std::to_string(i)] = record;
  }
  EXPECT_FALSE(Store::isValidSnapshot(3, snapshot.records, snapshot.pendingOverrides, {}));
  // Which entry goes doesn't matter; 4096 are left.
  snapshot.pendingOverrides.erase(snapshot.pendingOverrides.begin());
  EXPECT_TRUE(Store::isValidSnapshot(3, snapshot.records, snapshot.pendingOverrides, {}));
  // The full number must also pass the reader, not just the rule check.
  EXPECT_TRUE(Store::decodeSnapshot(platform::byteView(Store::encodeSnapshot(snapshot))).has_value());
}

TEST(OverrideSnapshotTest, EncodingIsSortedCompactWithEscapedSlashes) {
  SystemIconOverrideSnapshot snapshot;
  // The largest 64-bit unsigned value: written through a signed type it would come out as -1.
  snapshot.revision = 18446744073709551615ull;
  snapshot.records["com.example.Editor"] = {"/Applications/Editor.app", "com.example.Editor.png",
                                            SystemIconOverrideRecord::State::pendingRestore};
  snapshot.pendingOverrides["com.example.Other"] = {"/Applications/Other.app", 12, "system-icon-" + kToken + ".png",
                                                    std::string(64, 'e'),
                                                    SystemIconOverridePendingRecord::RecoveryState::finderRollbackConfirmed,
                                                    std::string(64, 'f'), kToken};
  snapshot.pendingDeletionFilenames = {"old.png"};
  // The bytes are spelled out in full because order and layout are part of the format: keys sorted
  // at every level, no spaces, and each slash written as \/ in the paths.
  EXPECT_EQ(Store::encodeSnapshot(snapshot),
            "{\"pendingDeletionFilenames\":[\"old.png\"],\"pendingOverrides\":{\"com.example.Other\":{"
            "\"applicationPath\":\"\\/Applications\\/Other.app\",\"assetByteCount\":12,\"assetFilename\":\"system-icon-" +
                kToken + ".png\",\"assetSHA256\":\"" + std::string(64, 'e') +
                "\",\"recoveryState\":\"finderRollbackConfirmed\",\"targetGenerationIdentifier\":\"" +
                std::string(64, 'f') + "\",\"token\":\"" + kToken +
                "\"}},\"records\":{\"com.example.Editor\":{\"applicationPath\":\"\\/Applications\\/Editor.app\","
                "\"assetFilename\":\"com.example.Editor.png\",\"state\":\"pendingRestore\"}},"
                "\"revision\":18446744073709551615,\"schemaVersion\":4}");
  EXPECT_EQ(Store::decodeSnapshot(platform::byteView(Store::encodeSnapshot(snapshot))), snapshot);
  // The single record is waiting to be restored, and the legacy dictionary made from it is
  // expected to be empty.
  EXPECT_EQ(Store::legacyOverridesDictionary(snapshot.records).size(), 0u);
}

TEST(OverrideSnapshotTest, TheWriterLaysOutTextsOfEveryKindAsTheSharedEncoder) {
  SystemIconOverrideSnapshot snapshot;
  snapshot.revision = 7;
  // The texts in this test cover what a writer has to treat specially: letters outside ASCII, a
  // quote, a backslash, a tab, a control character and slashes.
  snapshot.records["org.пример.Редактор"] = {"/Applications/Ré dacteur \"1\"\\\t.app", "org.пример.Редактор.png",
                                              SystemIconOverrideRecord::State::active};
  snapshot.records["com.example.Editor"] = {"/Users/kim/Applications/✓ Editor.app", "system-icon-" + kToken2 + ".png",
                                            SystemIconOverrideRecord::State::safetyRestored};
  snapshot.pendingOverrides["com.example.Other"] = {"/Applications/Other\x01.app", 16777216, "system-icon-" + kToken + ".png",
                                                    std::string(64, 'e'),
                                                    SystemIconOverridePendingRecord::RecoveryState::staged, std::nullopt,
                                                    kToken};
  snapshot.pendingDeletionFilenames = {"a/b.png", "c.png"};
  nlohmann::json pending = nlohmann::json::object();
  // The state is spelled out because the one pending override is staged. It has no target
  // generation identifier, and the expected object leaves that key out as the writer does.
  for (const auto& [key, record] : snapshot.pendingOverrides)
    pending[key] = {{"applicationPath", record.applicationPath},   {"assetByteCount", record.assetByteCount},
                    {"assetFilename", record.assetFilename},       {"assetSHA256", record.assetSHA256},
                    {"recoveryState", "staged"},                   {"token", record.token}};
  nlohmann::json records = nlohmann::json::object();
  for (const auto& [key, record] : snapshot.records)
    records[key] = {{"applicationPath", record.applicationPath},
                    {"assetFilename", record.assetFilename},
                    {"state", stateText(record.state)}};
  // The JSON library keeps object keys sorted, so the order they are listed in here has no effect
  // on the expected bytes.
  const nlohmann::json document = {{"pendingDeletionFilenames", snapshot.pendingDeletionFilenames},
                                   {"pendingOverrides", pending},
                                   {"records", records},
                                   {"revision", snapshot.revision},
                                   {"schemaVersion", snapshot.schemaVersion}};
  EXPECT_EQ(Store::encodeSnapshot(snapshot), platform::json::encode(document));
  // An empty snapshot still writes all five members, with empty containers instead of missing
  // ones, at schema 4.
  EXPECT_EQ(Store::encodeSnapshot(SystemIconOverrideSnapshot{}),
            "{\"pendingDeletionFilenames\":[],\"pendingOverrides\":{},\"records\":{},\"revision\":0,\"schemaVersion\":4}");
}

TEST(OverrideSnapshotTest, AChangeIsCheckedAgainstItsValidBaseAsAWholeSnapshotWouldBe) {
  SystemIconOverrideSnapshot base;
  base.records["com.example.Editor"] = {"/Applications/Editor.app", "com.example.Editor.png",
                                        SystemIconOverrideRecord::State::active};
  base.pendingOverrides["com.example.Other"] = {"/Applications/Other.app", 12, "system-icon-" + kToken + ".png",
                                                std::string(64, 'e'), SystemIconOverridePendingRecord::RecoveryState::staged,
                                                std::string(64, 'f'), kToken};
  // The check of a change takes its base to be valid, so the comparison below would mean nothing
  // if this one were not.
  ASSERT_TRUE(Store::isValidSnapshot(4, base.records, base.pendingOverrides, base.pendingDeletionFilenames));
  // Valid beside the base, with a token and asset of its own. The rows below add it as it is or
  // spoil one thing about it, and they hold it by reference.
  const SystemIconOverridePendingRecord second{"/Applications/Third.app", 12, "system-icon-" + kToken2 + ".png",
                                               std::string(64, 'e'), SystemIconOverridePendingRecord::RecoveryState::staged,
                                               std::string(64, 'f'), kToken2};
  const struct {
    const char* name;
    std::function<void(SystemIconOverrideSnapshot&)> change;
  } rows[] = {
      {"unchanged", [](auto&) {}},
      {"a valid pending override added", [&](auto& s) { s.pendingOverrides["com.example.Third"] = second; }},
      {"a record with a key without a dot", [](auto& s) { s.records["example"] = {"/A.app", "example.png"}; }},
      {"a record with a relative path", [](auto& s) { s.records["com.example.Editor"].applicationPath = "A.app"; }},
      {"a pending override with an upper-case token",
       [&](auto& s) {
         auto record = second;
         record.token = "1A2B3C4D-1B3D-4E5F-8A9B-0C1D2E3F4A5B";
         s.pendingOverrides["com.example.Third"] = record;
       }},
      {"a new record naming an unchanged pending asset",
       [](auto& s) { s.records["com.example.Fourth"] = {"/A.app", "system-icon-" + kToken + ".png"}; }},
      {"a new pending override reusing an unchanged token",
       [&](auto& s) {
         // The asset name is changed along with the token so that the two still agree; what is
         // left is the clash with the base's entry. That entry is unchanged, so a check that
         // looked at changed entries by themselves would miss it.
         auto record = second;
         record.token = kToken;
         record.assetFilename = "system-icon-" + kToken + ".png";
         s.pendingOverrides["com.example.Third"] = record;
       }},
      {"an unsafe name queued for deletion", [](auto& s) { s.pendingDeletionFilenames.push_back("../x.png"); }},
      {"a record removed", [](auto& s) { s.records.clear(); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Every row starts from its own copy of the base, so no change carries over to the next.
    SystemIconOverrideSnapshot changed = base;
    row.change(changed);
    // The expected answer comes from the full check instead of being written in the rows. This
    // shows that the two checks agree, whichever way the full one decides.
    EXPECT_EQ(Store::isValidSnapshotChange(changed, base),
              Store::isValidSnapshot(4, changed.records, changed.pendingOverrides, changed.pendingDeletionFilenames));
  }
}

TEST(OverrideSnapshotTest, ImageLimits) {
  EXPECT_TRUE(Store::isValidOverrideImage(pngBytes(4096, 4096)));
  EXPECT_TRUE(Store::isValidOverrideImage(pngBytes(1, 1)));
  // One pixel over the limit in a single dimension is enough for a refusal, however small the
  // other is.
  EXPECT_FALSE(Store::isValidOverrideImage(pngBytes(4097, 8)));
  EXPECT_FALSE(Store::isValidOverrideImage(pngBytes(8, 4097)));
  EXPECT_FALSE(Store::isValidOverrideImage(platform::Bytes{}));
  EXPECT_FALSE(Store::isValidOverrideImage(platform::bytesFromString("not an image")));
  platform::Bytes padded = pngBytes(16, 16);
  // Zero bytes after the image's end don't spoil it, so the size can be brought to exactly 16 MiB
  // (16 x 1024 x 1024) while the image stays the same. The one byte added next can then fail for
  // size alone.
  padded.resize(16'777'216, 0);
  EXPECT_TRUE(Store::isValidOverrideImage(padded));
  padded.push_back(0);
  EXPECT_FALSE(Store::isValidOverrideImage(padded));

  SystemIconsWorld world;
  writeBytes(world.base() / "image.png", pngBytes(8, 8));
  EXPECT_TRUE(Store::readValidatedImage(world.base() / "image.png").has_value());
  // The link points to the image just accepted, so its refusal is due to the link and not to the
  // content.
  fs::create_symlink(world.base() / "image.png", world.base() / "link.png");
  EXPECT_FALSE(Store::readValidatedImage(world.base() / "link.png").has_value());
  writeBytes(world.base() / "empty.png", platform::Bytes{});
  EXPECT_FALSE(Store::readValidatedImage(world.base() / "empty.png").has_value());
  // A directory is refused with an empty result, not an exception.
  EXPECT_FALSE(Store::readValidatedImage(world.base()).has_value());
}

}  // namespace
}  // namespace quillet::systemicons
