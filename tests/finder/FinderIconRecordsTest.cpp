/*
 * Pins down the stored form of the Finder icon records: which keys are written, which values are
 * accepted, and the exact wording of each refusal. Most tests encode a small valid record, change
 * one thing in the JSON and decode it again, so a failure points to that one change. The context
 * validation works the same way on the structs instead of the JSON. Validation is a step apart
 * from decoding and reports FinderIconStoreError, whereas the codec reports DecodingError.
 */
#include "finder/FinderIconRecords.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "finder/FinderIconStoreError.h"
#include "platform/Json.h"

namespace quillet::finder {
namespace {

using nlohmann::json;

FinderItemIdentity folderIdentity() { return {77, 1234, 1700000000, 5, kFileTypeDirectory}; }

// Builds a context that validation accepts for the given identity: the generation repeats its
// device, inode and birth time, the Info.plist inode is not zero and the digest is 64 lower-case
// characters. The validation cases each spoil one of these, so a new rule in validate has to be
// met here first.
FinderIconApplicationContext contextFor(const FinderItemIdentity& identity) {
  FinderIconApplicationContext context;
  context.bundleIdentifier = "com.example.App";
  context.generation.deviceID = identity.deviceID;
  context.generation.inode = identity.inode;
  context.generation.birthTimeSeconds = identity.birthTimeSeconds;
  context.generation.birthTimeNanoseconds = identity.birthTimeNanoseconds;
  context.generation.infoPlistDeviceID = identity.deviceID;
  context.generation.infoPlistInode = 99;
  context.generation.infoPlistModificationTimeSeconds = -3;  // arbitrary: not checked
  context.generation.versionMetadataSHA256 = std::string(64, 'a');
  return context;
}

TEST(FinderIconRecordsTest, BackupEnvelopeHasOnlyTheWrittenKeysAndNoNulls) {
  FinderIconBackupRecord record;
  record.targetPath = "/Users/a/x";
  record.identity = {1, 2, 3, 4, kFileTypeRegular};
  const json j = coding::encode(FinderIconLoadedState{record});
  std::vector<std::string> keys;
  for (const auto& [key, value] : j.items()) keys.push_back(key);
  // The json object keeps its keys sorted, so the expected list is alphabetical and does not show
  // the order of writing. completedRestore is missing from it because a backup state writes only
  // its own payload.
  EXPECT_EQ(keys, (std::vector<std::string>{"backup", "format", "kind", "schemaVersion"}));
  EXPECT_EQ(j["format"], "orvex.Quillet.finder-icon-state");
  EXPECT_EQ(j["kind"], "backup");
  EXPECT_FALSE(j["backup"].contains("originalIconPNG"));
  EXPECT_FALSE(j["backup"].contains("pendingApply"));
  EXPECT_EQ(j["backup"]["hadCustomIcon"], false);
  // Searches the whole text, so a null at any depth is found. It relies on no string in the record
  // containing the word itself.
  EXPECT_EQ(j.dump().find("null"), std::string::npos);
}

TEST(FinderIconRecordsTest, RoundTripsExtremeIntegersAndBytes) {
  FinderIconBackupRecord record;
  record.targetPath = "/x";
  // Device and inode differ by one, so swapping the two fields, or rounding them through a double,
  // breaks the equality below.
  record.identity = {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max() - 1,
                     std::numeric_limits<std::int64_t>::min(), -1, std::numeric_limits<std::uint32_t>::max()};
  record.hadCustomIcon = true;
  // Seven bytes are not a multiple of three, so the Base64 text ends in padding: 12 characters,
  // the last two being "==".
  record.originalIconPNG = platform::Bytes{0, 1, 2, 250, 251, 255, 7};
  record.installedIconPixelSHA256 = std::string(64, 'f');
  record.pendingApply = false;
  // Passes through text on purpose, so the numbers are parsed again from their digits and not
  // handed over in memory.
  const json j = json::parse(coding::encode(record).dump());
  EXPECT_EQ(coding::decodeRecord(j), record);
  // The largest value must appear digit for digit; a number written as a real would take an
  // exponent or lose digits.
  EXPECT_NE(j.dump().find("18446744073709551615"), std::string::npos);
}

TEST(FinderIconRecordsTest, DecodingRefusesWrongTypesRangesAndBase64) {
  FinderIconBackupRecord record;
  record.targetPath = "/x";
  record.identity = {1, 2, 3, 4, kFileTypeRegular};
  const json good = coding::encode(record);
  struct Case {
    const char* name;
    std::function<void(json&)> mutate;
    bool ok;
  };
  // Each refused case breaks one rule. 4294967296 is 2 to the power 32, one more than an unsigned
  // 32-bit fileType can hold, and "AAE" has valid characters but lacks its final "=". The two
  // accepted cases show that null counts as absent for an optional member and that unknown members
  // are passed over.
  const std::vector<Case> cases = {
      {"negative device", [](json& j) { j["identity"]["deviceID"] = -1; }, false},
      {"fileType above 32 bits", [](json& j) { j["identity"]["fileType"] = 4294967296ULL; }, false},
      {"string flag", [](json& j) { j["hadCustomIcon"] = "true"; }, false},
      {"missing identity", [](json& j) { j.erase("identity"); }, false},
      {"bad base64", [](json& j) { j["originalIconPNG"] = "AB$="; }, false},
      {"unpadded base64", [](json& j) { j["originalIconPNG"] = "AAE"; }, false},
      {"null optional reads as absent", [](json& j) { j["originalIconPNG"] = nullptr; }, true},
      {"unknown members ignored", [](json& j) { j["extra"] = {{"a", 1}}; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that one change does not carry over into the next.
    json j = good;
    c.mutate(j);
    if (c.ok) {
      EXPECT_NO_THROW(coding::decodeRecord(j));
    } else {
      EXPECT_THROW(coding::decodeRecord(j), coding::DecodingError);
    }
  }
  json envelope = coding::encode(FinderIconLoadedState{record});
  // The kind is matched by exact case, so the capital letter alone makes the envelope unreadable.
  envelope["kind"] = "Backup";
  EXPECT_THROW(coding::decodeStoredState(envelope), coding::DecodingError);
}

TEST(FinderIconRecordsTest, EachFieldFailureIsTheCodecsErrorNamingThePathOfTheValue) {
  FinderIconBackupRecord record;
  record.targetPath = "/x";
  record.identity = {1, 2, 3, 4, kFileTypeRegular};
  // The context is optional, but the last case erases a member inside its generation and needs one
  // to be there.
  record.applicationContext = contextFor(folderIdentity());
  const json good = coding::encode(record);
  struct Case {
    const char* name;
    std::function<void(json&)> mutate;
    std::string message;
  };
  // The message is made of the failure's kind, the dotted path from the record's root and a fixed
  // sentence. A missing key is named in the path itself, so erasing inode reports identity.inode
  // and not identity. Nested readers must therefore extend the path they are given.
  const std::vector<Case> cases = {
      {"missing key", [](json& j) { j["identity"].erase("inode"); },
       R"(keyNotFound at identity.inode: No value associated with key "inode".)"},
      {"null", [](json& j) { j["targetPath"] = nullptr; },
       "valueNotFound at targetPath: Expected a value but found null instead."},
      {"wrong type", [](json& j) { j["pendingApply"] = 1; }, "typeMismatch at pendingApply: Expected to decode Bool."},
      {"out of range", [](json& j) { j["identity"]["fileType"] = 4294967296ULL; },
       "dataCorrupted at identity.fileType: Number does not fit."},
      {"negative", [](json& j) { j["identity"]["deviceID"] = -1; },
       "dataCorrupted at identity.deviceID: Number does not fit."},
      {"bad Base64", [](json& j) { j["originalIconPNG"] = "AB$="; },
       "dataCorrupted at originalIconPNG: Encountered Data is not valid Base64."},
      {"nested rule value", [](json& j) { j["applicationContext"]["generation"].erase("inode"); },
       R"(keyNotFound at applicationContext.generation.inode: No value associated with key "inode".)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json j = good;
    c.mutate(j);
    try {
      coding::decodeRecord(j);
      ADD_FAILURE() << "decoded";
    } catch (const coding::DecodingError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
  // A whole number written as a real in the stored text reads as the integer, as a default JSON decoder reads it.
  json real = good;
  real["identity"]["inode"] = quillet::platform::json::parse("2.0");
  EXPECT_EQ(coding::decodeRecord(real).identity.inode, 2u);
  // Both members of the probe are optional, so an empty object would pass; an array is refused
  // because the reader wants an object first.
  EXPECT_THROW(coding::decodeProbe(json::array()), coding::DecodingError);
}

TEST(FinderIconRecordsTest, Base64MatchesTheStandardAlphabetWithPadding) {
  struct Case {
    std::string plain, encoded;
  };
  // The lengths cover both amounts of padding and none: one byte gives "==", two give "=", three
  // give nothing. The bytes fb ff split into the six-bit values 62, 63 and 60, which are "+", "/"
  // and "8", so the two characters that differ in the URL alphabet are both tested.
  for (const Case& c : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"}, Case{"foobar", "Zm9vYmFy"},
                        Case{"\xfb\xff", "+/8="}}) {
    const platform::Bytes bytes(c.plain.begin(), c.plain.end());
    EXPECT_EQ(coding::base64Encode(bytes), c.encoded);
    EXPECT_EQ(coding::base64Decode(c.encoded), bytes);
  }
  // Both texts are four characters long, so they are refused for their content and not their
  // length: a letter after the padding in the first, a space in the second.
  EXPECT_FALSE(coding::base64Decode("Zg=a").has_value());
  EXPECT_FALSE(coding::base64Decode("Z g=").has_value());
}

TEST(FinderIconRecordsTest, ApplicationContextValidationTable) {
  const FinderItemIdentity identity = folderIdentity();
  struct Case {
    const char* name;
    std::function<void(FinderIconApplicationContext&, FinderItemIdentity&)> mutate;
    bool valid;
  };
  // Each refused case changes one thing in a matching pair. The identifier may have at most 255
  // bytes, so 255 passes and 256 fails. The "other inode" case makes the context say 1235 while
  // the identity says 1234, which shows that the two are compared with each other and not just
  // checked alone.
  const std::vector<Case> cases = {
      {"matching", [](auto&, auto&) {}, true},
      {"255-byte identifier", [](auto& c, auto&) { c.bundleIdentifier = std::string(255, 'a'); }, true},
      {"256-byte identifier", [](auto& c, auto&) { c.bundleIdentifier = std::string(256, 'a'); }, false},
      {"space", [](auto& c, auto&) { c.bundleIdentifier = "com.example App"; }, false},
      {"empty", [](auto& c, auto&) { c.bundleIdentifier = ""; }, false},
      {"upper-case digest", [](auto& c, auto&) { c.generation.versionMetadataSHA256 = std::string(63, 'a') + "A"; }, false},
      {"regular file", [](auto&, auto& i) { i.fileType = kFileTypeRegular; }, false},
      {"zero Info.plist inode", [](auto& c, auto&) { c.generation.infoPlistInode = 0; }, false},
      {"other inode", [](auto& c, auto&) { c.generation.inode += 1; }, false},
      {"other birth", [](auto& c, auto&) { c.generation.birthTimeNanoseconds += 1; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FinderItemIdentity id = identity;
    FinderIconApplicationContext context = contextFor(identity);
    // Takes both structs, because the "regular file" case changes the identity and leaves the
    // context as it was.
    c.mutate(context, id);
    if (c.valid) {
      EXPECT_NO_THROW(FinderIconApplicationContext::validate(context, id));
    } else {
      try {
        FinderIconApplicationContext::validate(context, id);
        ADD_FAILURE() << "accepted";
      } catch (const FinderIconStoreError& error) {
        EXPECT_EQ(error.kind(), FinderIconStoreError::Kind::invalidBackup);
      }
    }
  }
  // A record without a context is valid, so the rules above apply only when one is present.
  EXPECT_NO_THROW(FinderIconApplicationContext::validate(std::nullopt, identity));
}

TEST(FinderIconRecordsTest, RetargetedChangesOnlyThePath) {
  FinderIconRestoreReceipt receipt;
  receipt.targetPath = "/old.app";
  receipt.identity = folderIdentity();
  receipt.applicationContext = contextFor(receipt.identity);
  const FinderIconLoadedState moved = FinderIconLoadedState{receipt}.retargeted("/new.app");
  EXPECT_EQ(moved.targetPath(), "/new.app");
  // The expected value is a full copy with one field replaced, so the comparison also catches a
  // change to the identity, the context or any optional member.
  FinderIconRestoreReceipt expected = receipt;
  expected.targetPath = "/new.app";
  EXPECT_EQ(moved, FinderIconLoadedState{expected});
}

}  // namespace
}  // namespace quillet::finder
