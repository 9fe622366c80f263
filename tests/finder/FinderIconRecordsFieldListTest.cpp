// The Finder icon backups' records are written and read from one field list each. This test keeps their earlier
// writer and reader, as they stood with every field listed in the encoder and again in the decoder, and shows the
// list gives the same document bytes, the same values and the same failures (kind, path and wording) over the
// fixtures of the records' tests and a generated set, each document also one change away or with two members
// wrong (which of the two the reader names first shows the order of every pair of keys); and that every written
// record reads back as itself. The new readers are reached through the codec's public decoders (their failure is
// the codec's error carrying the reader's wording), the earlier ones through the same conversion, reading into a
// wrapper type of this file alone.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "finder/FinderIconRecords.h"
#include "platform/Json.h"
#include "platform/JsonRecordReader.h"
#include "rules/RuleCoding.h"
#include "support/FieldListChecks.h"

namespace quillet::finder {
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
  // Value-initialized, so a member the reader does not set holds its default and not an
  // indeterminate value.
  T value{};
};

// Reads a nested record through Old<T>, so that the decode overload chosen is one of those below
// and not the codec's own. The result is moved to the caller only after the whole nested read
// succeeded; a failure leaves out as it was.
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
  // Cleared first, so an absent member ends as nullopt even if out held a value before the call.
  out.reset();
  if (old) out = std::move(old->value);
}

// The order of the calls is part of what is compared. A failure leaves by exception, so with both
// deviceID and inode wrong the error names deviceID. Reordering these lines would change which
// path is reported.
void decode(const json& j, const CodingPath& path, Old<FinderItemIdentity>& old) {
  FinderItemIdentity& out = old.value;
  reader::expectObject(j, path);
  reader::required(j, "deviceID", path, out.deviceID);
  reader::required(j, "inode", path, out.inode);
  reader::required(j, "birthTimeSeconds", path, out.birthTimeSeconds);
  reader::required(j, "birthTimeNanoseconds", path, out.birthTimeNanoseconds);
  reader::required(j, "fileType", path, out.fileType);
}

void decode(const json& j, const CodingPath& path, Old<FinderIconApplicationContext>& old) {
  FinderIconApplicationContext& out = old.value;
  reader::expectObject(j, path);
  reader::required(j, "bundleIdentifier", path, out.bundleIdentifier);
  // The generation is a rules type and is read by its own reader, with no Old wrapper. This file
  // keeps no earlier copy of that reader, so the comparison covers where the generation sits in
  // the record and not a separate reading of its members.
  reader::required(j, "generation", path, out.generation);
}

void decode(const json& j, const CodingPath& path, Old<FinderIconBackupRecord>& old) {
  FinderIconBackupRecord& out = old.value;
  reader::expectObject(j, path);
  reader::required(j, "schemaVersion", path, out.schemaVersion);
  reader::required(j, "targetPath", path, out.targetPath);
  // Identity and applicationContext have earlier readers in this file and so go through the Old
  // helpers; the plain members use the shared reader directly. Calling reader::required here would
  // bring the codec's present identity reader into the earlier side and weaken the comparison.
  requiredOld(j, "identity", path, out.identity);
  reader::required(j, "hadCustomIcon", path, out.hadCustomIcon);
  reader::optional(j, "originalIconPNG", path, out.originalIconPNG);
  optionalOld(j, "applicationContext", path, out.applicationContext);
  reader::optional(j, "installedIconPixelSHA256", path, out.installedIconPixelSHA256);
  reader::optional(j, "pendingApply", path, out.pendingApply);
}

// The receipt has no schemaVersion of its own, unlike the backup record; its version is the one in
// the envelope around it.
void decode(const json& j, const CodingPath& path, Old<FinderIconRestoreReceipt>& old) {
  FinderIconRestoreReceipt& out = old.value;
  reader::expectObject(j, path);
  reader::required(j, "targetPath", path, out.targetPath);
  requiredOld(j, "identity", path, out.identity);
  reader::required(j, "restoredHadCustomIcon", path, out.restoredHadCustomIcon);
  reader::optional(j, "restoredIconSHA256", path, out.restoredIconSHA256);
  reader::optional(j, "restoredIconPixelSHA256", path, out.restoredIconPixelSHA256);
  optionalOld(j, "applicationContext", path, out.applicationContext);
}

void decode(const json& j, const CodingPath& path, Old<FinderIconStoredState>& old) {
  FinderIconStoredState& out = old.value;
  reader::expectObject(j, path);
  reader::required(j, "format", path, out.format);
  reader::required(j, "schemaVersion", path, out.schemaVersion);
  // The kind is read as text and then matched exactly, so "Backup" is refused at the path "kind".
  // This happens before either payload is read, so a document with an unknown kind and a broken
  // backup reports the kind.
  const std::string kind = reader::required<std::string>(j, "kind", path);
  if (kind == "backup") {
    out.kind = FinderIconStoredStateKind::backup;
  } else if (kind == "completedRestore") {
    out.kind = FinderIconStoredStateKind::completedRestore;
  } else {
    reader::dataCorrupted(CodingPath(path, "kind"), "unknown kind " + kind);
  }
  // Both payloads are optional whatever the kind says. A document with kind "backup" and no backup
  // member still decodes here, leaving the optional empty; the reader does not compare the two.
  optionalOld(j, "backup", path, out.backup);
  optionalOld(j, "completedRestore", path, out.completedRestore);
}

// With both members optional, an empty object gives an empty probe. A document fails if it is not
// an object or if a member that is present has the wrong type.
void decode(const json& j, const CodingPath& path, Old<StoredStateSchemaProbe>& old) {
  StoredStateSchemaProbe& out = old.value;
  reader::expectObject(j, path);
  reader::optional(j, "format", path, out.format);
  reader::optional(j, "schemaVersion", path, out.schemaVersion);
}

json earlierEncode(const FinderItemIdentity& value) {
  return json{{"deviceID", value.deviceID},
              {"inode", value.inode},
              {"birthTimeSeconds", value.birthTimeSeconds},
              {"birthTimeNanoseconds", value.birthTimeNanoseconds},
              {"fileType", value.fileType}};
}

json earlierEncode(const FinderIconApplicationContext& value) {
  // The generation is written by the rules codec on this side too, matching how the earlier reader
  // above treats it.
  return json{{"bundleIdentifier", value.bundleIdentifier}, {"generation", rules::coding::encode(value.generation)}};
}

json earlierEncode(const FinderIconBackupRecord& value) {
  json j{{"schemaVersion", value.schemaVersion},
         {"targetPath", value.targetPath},
         {"identity", earlierEncode(value.identity)},
         {"hadCustomIcon", value.hadCustomIcon}};
  // Optional members are added only when they hold a value, so an absent one leaves no key at all
  // and never appears as null.
  if (value.originalIconPNG) j["originalIconPNG"] = coding::base64Encode(*value.originalIconPNG);
  if (value.applicationContext) j["applicationContext"] = earlierEncode(*value.applicationContext);
  if (value.installedIconPixelSHA256) j["installedIconPixelSHA256"] = *value.installedIconPixelSHA256;
  // The condition tests presence and not the flag's value: a stored false is written as false,
  // while an empty optional writes nothing.
  if (value.pendingApply) j["pendingApply"] = *value.pendingApply;
  return j;
}

json earlierEncode(const FinderIconRestoreReceipt& value) {
  json j{{"targetPath", value.targetPath},
         {"identity", earlierEncode(value.identity)},
         {"restoredHadCustomIcon", value.restoredHadCustomIcon}};
  if (value.restoredIconSHA256) j["restoredIconSHA256"] = *value.restoredIconSHA256;
  if (value.restoredIconPixelSHA256) j["restoredIconPixelSHA256"] = *value.restoredIconPixelSHA256;
  if (value.applicationContext) j["applicationContext"] = earlierEncode(*value.applicationContext);
  return j;
}

json earlierEncode(const FinderIconLoadedState& state) {
  // The envelope's version is the literal 2, independent of the schemaVersion inside a backup
  // record. Raising the version in the codec makes the byte comparison fail until this line
  // agrees.
  json j{{"format", kFinderIconStateFormat}, {"schemaVersion", 2}};
  if (state.isBackup()) {
    j["kind"] = "backup";
    j["backup"] = earlierEncode(state.backup());
  } else {
    j["kind"] = "completedRestore";
    j["completedRestore"] = earlierEncode(state.receipt());
  }
  return j;
}

// Builds records from the value source it inherits. Each method draws from the same source, so
// adding, removing or moving a draw changes the values that follow it, even with the same seed.
struct Values : quillet::testing::FieldValues {
  using FieldValues::FieldValues;
  FinderItemIdentity identity() {
    // The elements of a braced list are evaluated from left to right, so the draws reach the
    // fields in a fixed order. Arguments of an ordinary function call would give no such
    // guarantee.
    return {integer<std::uint64_t>(), integer<std::uint64_t>(), integer<std::int64_t>(), integer<std::int64_t>(),
            integer<std::uint32_t>()};
  }
  FinderIconApplicationContext context() {
    FinderIconApplicationContext v;
    v.bundleIdentifier = text();
    rules::ApplicationGenerationFingerprint& g = v.generation;
    g.deviceID = integer<std::uint64_t>();
    g.inode = integer<std::uint64_t>();
    g.birthTimeSeconds = integer<std::int64_t>();
    g.birthTimeNanoseconds = integer<std::int64_t>();
    g.infoPlistDeviceID = integer<std::uint64_t>();
    g.infoPlistInode = integer<std::uint64_t>();
    g.infoPlistModificationTimeSeconds = integer<std::int64_t>();
    g.infoPlistModificationTimeNanoseconds = integer<std::int64_t>();
    g.versionMetadataSHA256 = text();
    return v;
  }
  std::optional<FinderIconApplicationContext> maybeContext() {
    if (chance()) return std::nullopt;
    return context();
  }
  FinderIconBackupRecord backup() {
    FinderIconBackupRecord v;
    v.schemaVersion = integer<std::int64_t>();
    v.targetPath = text();
    v.identity = identity();
    v.hadCustomIcon = chance();
    if (chance()) v.originalIconPNG = bytes();
    v.applicationContext = maybeContext();
    v.installedIconPixelSHA256 = maybeText();
    // Two draws, one for presence and one for the value, so that absent, false and true can each
    // turn up.
    if (chance()) v.pendingApply = chance();
    return v;
  }
  FinderIconRestoreReceipt receipt() {
    // Also a braced list, so its draws run in the order written, which is the order of the
    // receipt's members.
    return FinderIconRestoreReceipt{text(), identity(), chance(), maybeText(), maybeText(), maybeContext()};
  }
  FinderIconLoadedState state() {
    if (chance()) return FinderIconLoadedState{backup()};
    return FinderIconLoadedState{receipt()};
  }
};

// The records of the backup records' tests.
std::vector<FinderIconLoadedState> fixtures() {
  const FinderItemIdentity folder{77, 1234, 1700000000, 5, kFileTypeDirectory};
  FinderIconApplicationContext context;
  context.bundleIdentifier = "com.example.App";
  context.generation.deviceID = folder.deviceID;
  context.generation.inode = folder.inode;
  context.generation.birthTimeSeconds = folder.birthTimeSeconds;
  context.generation.birthTimeNanoseconds = folder.birthTimeNanoseconds;
  context.generation.infoPlistDeviceID = folder.deviceID;
  context.generation.infoPlistInode = 99;
  context.generation.infoPlistModificationTimeSeconds = -3;
  context.generation.versionMetadataSHA256 = std::string(64, 'a');
  FinderIconBackupRecord plain;
  plain.targetPath = "/Users/a/x";
  plain.identity = {1, 2, 3, 4, kFileTypeRegular};
  // Starts from the plain record and then fills all four optional members, so the set holds one
  // backup with none of them and one with each of them.
  FinderIconBackupRecord full = plain;
  full.targetPath = "/Applications/App.app";
  full.identity = folder;
  full.hadCustomIcon = true;
  // Holds a zero byte and 0xff, which would show up a codec that treated the bytes as a C string
  // or as text.
  full.originalIconPNG = platform::Bytes{0x89, 'P', 'N', 'G', 0, 0xff};
  full.applicationContext = context;
  full.installedIconPixelSHA256 = std::string(64, 'b');
  // False on purpose: a writer that tested the flag's value instead of its presence would drop the
  // member.
  full.pendingApply = false;
  FinderIconBackupRecord extremes = plain;
  // The limits of each integer type, which would be rounded or wrapped if a number passed through
  // a double or a narrower type. For instance, UINT64_MAX has no exact double.
  extremes.identity = {UINT64_MAX, UINT64_MAX, INT64_MIN, INT64_MAX, UINT32_MAX};
  FinderIconRestoreReceipt receipt{"/Users/a/x", plain.identity, true, std::string(64, 'c'), std::nullopt, context};
  // The last entry is a receipt left at its defaults, with an empty path and no optional member.
  // These records are only coded and never validated, so it is a legal input here.
  return {FinderIconLoadedState{plain}, FinderIconLoadedState{full}, FinderIconLoadedState{extremes},
          FinderIconLoadedState{receipt}, FinderIconLoadedState{FinderIconRestoreReceipt{}}};
}

// What a reader made of a document: the value's document as the earlier writer writes it (a stored state and a
// probe, which have no writer, as their members), or the failure.
template <class T>
json written(const T& value) {
  if constexpr (std::is_same_v<T, FinderIconStoredState>) {
    json j{{"format", value.format}, {"schemaVersion", value.schemaVersion},
           {"kind", value.kind == FinderIconStoredStateKind::backup ? "backup" : "completedRestore"}};
    // Each payload is written if it is present, without looking at the kind. A reader that filled
    // the wrong payload for a kind therefore gives a different text.
    if (value.backup) j["backup"] = earlierEncode(*value.backup);
    if (value.completedRestore) j["completedRestore"] = earlierEncode(*value.completedRestore);
    return j;
  } else if constexpr (std::is_same_v<T, StoredStateSchemaProbe>) {
    // Starts as an explicit object, because a default-constructed json is null and an empty probe
    // would then be written as null instead of {}.
    json j = json::object();
    if (value.format) j["format"] = *value.format;
    if (value.schemaVersion) j["schemaVersion"] = *value.schemaVersion;
    return j;
  } else {
    return earlierEncode(value);
  }
}

// Reduces a reading to one string, so that two readers can be compared whether they succeed or
// fail. The prefixes keep a value from ever equalling a failure. Only DecodingError is caught:
// another exception type passes through and fails the test, so a reader that throws the wrong type
// is noticed.
template <class T, class Read>
std::string outcome(const json& document, Read&& read) {
  try {
    return "value " + platform::json::encode(written(T(read(document))));
  } catch (const coding::DecodingError& error) {
    return std::string("failure ") + error.what();
  }
}

// The codec's public decoder of each record.
template <class T>
T decodedNow(const json& j) {
  // The types are told apart at compile time and the last branch takes whatever is left, which is
  // the probe. A new record type needs its own branch before it.
  if constexpr (std::is_same_v<T, FinderItemIdentity>) return coding::decodeIdentity(j);
  else if constexpr (std::is_same_v<T, FinderIconApplicationContext>) return coding::decodeContext(j);
  else if constexpr (std::is_same_v<T, FinderIconBackupRecord>) return coding::decodeRecord(j);
  else if constexpr (std::is_same_v<T, FinderIconRestoreReceipt>) return coding::decodeReceipt(j);
  else if constexpr (std::is_same_v<T, FinderIconStoredState>) return coding::decodeStoredState(j);
  else return coding::decodeProbe(j);
}

// The earlier reader of each record, its failure given as the codec's error as the public decoders give it.
template <class T>
T decodedEarlier(const json& j) {
  // The earlier readers fail with the record reader's own error. Converting it to the codec's type
  // lets outcome catch both sides alike and compare the wording.
  return platform::json::reportedAs<coding::DecodingError>(
      [&] { return platform::json::decodeValue<Old<T>>(j).value; });
}

// Puts each altered form of the document through both readers and compares the outcomes. The
// return value is the number of documents built, which the generated test uses to show that the
// set was not empty.
template <class T>
std::size_t sameReading(const json& now) {
  std::vector<json> documents = quillet::testing::oneChangeAway(now);
  for (json& changed : quillet::testing::twoMembersWrong(now)) documents.push_back(std::move(changed));
  for (const json& document : documents) {
    const std::string was = outcome<T>(document, &decodedEarlier<T>);
    const std::string is = outcome<T>(document, &decodedNow<T>);
    EXPECT_EQ(was, is) << document.dump();
    // One difference is enough to find the cause; going on would repeat the same failure for many
    // neighbouring documents.
    if (was != is) break;
  }
  return documents.size();
}

// Checks one record in three steps: both writers give the same text, that text reads back as an
// equal record, and both readers agree on the altered documents. T must have an earlierEncode and
// a coding::encode overload as well as equality.
template <class T>
std::size_t compare(const T& value) {
  const json now = coding::encode(value);
  EXPECT_EQ(platform::json::encode(earlierEncode(value)), platform::json::encode(now));
  // The document goes through text and back, so the check also covers how numbers and strings
  // survive being written and parsed, not just the tree in memory.
  EXPECT_EQ(decodedNow<T>(platform::json::parse(platform::json::encode(now))), value);
  return sameReading<T>(now);
}

// Checks the parts of a state first (identity, context if there is one, then the backup or
// receipt) and the whole envelope last. A fault in a small record is thus reported on its own
// before it shows again inside a larger document.
std::size_t compareState(const FinderIconLoadedState& state) {
  std::size_t documents = compare(state.identity());
  if (state.applicationContext()) documents += compare(*state.applicationContext());
  documents += state.isBackup() ? compare(state.backup()) : compare(state.receipt());
  const json now = coding::encode(state);
  EXPECT_EQ(platform::json::encode(earlierEncode(state)), platform::json::encode(now));
  const FinderIconStoredState stored = coding::decodeStoredState(platform::json::parse(platform::json::encode(now)));
  // Rebuilds the loaded state from whichever payload was read. If neither is there, value() throws
  // and the test fails instead of comparing an empty state.
  const FinderIconLoadedState back = stored.backup ? FinderIconLoadedState{*stored.backup}
                                                   : FinderIconLoadedState{stored.completedRestore.value()};
  EXPECT_EQ(back, state);
  // The envelope is read twice, once in full and once as a probe that looks at format and
  // schemaVersion alone. The probe must give the same result whatever happens to the other
  // members.
  return documents + sameReading<FinderIconStoredState>(now) + sameReading<StoredStateSchemaProbe>(now);
}

constexpr int kRounds = 20;

TEST(FinderIconRecordsFieldListTest, TheFixturesCodeAsTheEarlierWriterAndReaderDid) {
  for (const FinderIconLoadedState& state : fixtures()) compareState(state);
}

TEST(FinderIconRecordsFieldListTest, AGeneratedSetCodesAsTheEarlierWriterAndReaderDid) {
  // The seed is fixed, so a failing round fails again on the next run with the same values.
  Values values(0x5eedULL);
  std::size_t documents = 0;
  // Stops after the first round that fails, since each round can report many differences.
  for (int round = 0; round < kRounds && !::testing::Test::HasFailure(); ++round) documents += compareState(values.state());
  // Asks for more than 100 documents a round on average, 2000 over 20 rounds. Without this, a
  // helper that returned no altered documents would let the test pass having compared nothing.
  EXPECT_GT(documents, static_cast<std::size_t>(kRounds * 100));
}

}  // namespace
}  // namespace quillet::finder
