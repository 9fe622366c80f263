// The system icon override snapshot's document and its entries (the saved overrides and the pending ones) are
// written and read from one field list each. This test keeps their earlier writers and readers, as they stood with
// every field listed in the writer and again in the reader, and shows the lists give the same snapshot bytes and
// entry sizes
// and, through the store's public reader, the same snapshot, the same refusal or the same newer-schema error over
// the documents of the snapshot tests and a generated set: each one change away, two members wrong, every number
// literal in each number member, and each key written twice.
#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include "platform/Json.h"
#include "platform/JsonRecordReader.h"
#include "support/DocumentVariants.h"
#include "systemicons/OverrideStoreSupport.h"

namespace quillet::systemicons::snapshotfields {
namespace {

using namespace testing;
using nlohmann::json;
using Store = SystemIconOverrideStore;
using StoreError = SystemIconOverrideStoreError;
using Pending = SystemIconOverridePendingRecord;
using Record = SystemIconOverrideRecord;

const std::string kToken = "0f7c9a52-1b3d-4e5f-8a9b-0c1d2e3f4a5b";
const std::string kToken2 = "1a2b3c4d-1b3d-4e5f-8a9b-0c1d2e3f4a5b";

// ---- the earlier writers and reader, as they were ----

struct Unreadable {};

// The returned reference points into the caller's document, which must outlive its use. A missing
// member is thrown as Unreadable, which earlierDecodeSnapshot turns into a refusal of the whole
// document.
const json& requiredMember(const json& object, const char* key) {
  const json* value = platform::json::member(object, key);
  if (!value) throw Unreadable{};
  return *value;
}
std::string text(const json& value) {
  if (!value.is_string()) throw Unreadable{};
  return value.get<std::string>();
}
// Turns decodeValue's own error into Unreadable, so a number that T cannot hold is refused by the
// same path as a missing member.
template <class T>
T integer(const json& value) {
  try {
    return platform::json::decodeValue<T>(value);
  } catch (const platform::json::DecodingError&) {
    throw Unreadable{};
  }
}
// Hands back the value it was given, by reference, so a range-for can check and walk it in one
// expression. Returned by value, it would be a temporary destroyed before the loop starts, and
// items() would refer to a dead object.
const json& object(const json& value) {
  if (!value.is_object()) throw Unreadable{};
  return value;
}

Record earlierDecodeRecord(const json& value) {
  object(value);
  Record record;
  record.applicationPath = text(requiredMember(value, "applicationPath"));
  record.assetFilename = text(requiredMember(value, "assetFilename"));
  // Without a "state" the record keeps its default state. A text that recordStateFromText does not
  // know refuses the whole document rather than falling back to that default.
  if (const json* state = platform::json::member(value, "state")) {
    auto parsed = recordStateFromText(text(*state));
    if (!parsed) throw Unreadable{};
    record.state = *parsed;
  }
  return record;
}

Pending earlierDecodePending(const json& value) {
  object(value);
  Pending record;
  record.applicationPath = text(requiredMember(value, "applicationPath"));
  record.assetByteCount = integer<std::int64_t>(requiredMember(value, "assetByteCount"));
  record.assetFilename = text(requiredMember(value, "assetFilename"));
  record.assetSHA256 = text(requiredMember(value, "assetSHA256"));
  // Both this member and targetGenerationIdentifier may be missing. Whether the two agree, such as
  // a confirmed rollback with no identifier, is not looked at here but left to isValidSnapshot.
  if (const json* state = platform::json::member(value, "recoveryState")) {
    const std::string stateText = text(*state);
    if (stateText == "staged") record.recoveryState = Pending::RecoveryState::staged;
    else if (stateText == "finderRollbackConfirmed") record.recoveryState = Pending::RecoveryState::finderRollbackConfirmed;
    else throw Unreadable{};
  }
  if (const json* tgi = platform::json::member(value, "targetGenerationIdentifier")) record.targetGenerationIdentifier = text(*tgi);
  record.token = text(requiredMember(value, "token"));
  return record;
}

SystemIconOverrideSnapshot earlierDecodeDocument(const json& document) {
  object(document);
  SystemIconOverrideSnapshot snapshot;
  // A new snapshot starts at schema 4, so this must be set before the members are read: a document
  // that names no version counts as version 1.
  snapshot.schemaVersion = 1;
  if (const json* names = platform::json::member(document, "pendingDeletionFilenames")) {
    if (!names->is_array()) throw Unreadable{};
    for (const json& name : *names) snapshot.pendingDeletionFilenames.push_back(text(name));
  }
  if (const json* pending = platform::json::member(document, "pendingOverrides")) {
    for (const auto& [key, value] : object(*pending).items()) snapshot.pendingOverrides[key] = earlierDecodePending(value);
  }
  // The one required member of the document: "{}" is refused, while {"records":{}} reads as a
  // snapshot with everything else at its default.
  for (const auto& [key, value] : object(requiredMember(document, "records")).items())
    snapshot.records[key] = earlierDecodeRecord(value);
  if (const json* revision = platform::json::member(document, "revision")) snapshot.revision = integer<std::uint64_t>(*revision);
  if (const json* version = platform::json::member(document, "schemaVersion"))
    snapshot.schemaVersion = integer<std::int64_t>(*version);
  return snapshot;
}

// Ends in one of three ways: a snapshot, nullopt for a document that can't be read or breaks a
// rule, or a thrown unsupportedSchema error for a newer one.
std::optional<SystemIconOverrideSnapshot> earlierDecodeSnapshot(const std::string& bytes) {
  json document;
  try {
    document = platform::json::parse(bytes);
  } catch (...) {
    return std::nullopt;
  }
  // The version is looked at before the other members, which a newer schema may have laid out
  // differently. So {"schemaVersion":5,"records":7} throws the newer-schema error, though its
  // records alone would get it refused.
  if (document.is_object()) {
    const json* version = platform::json::member(document, "schemaVersion");
    if (version && version->is_number_integer()) {
      // A version above INT64_MAX does not fit the error's signed number, so it is clamped:
      // 18446744073709551615 is reported as schema 9223372036854775807. The clamp also means that
      // integer() below gets a value that fits, which matters because an Unreadable thrown here
      // would not be caught.
      const bool beyond =
          version->is_number_unsigned() && version->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX);
      const std::int64_t number = beyond ? INT64_MAX : integer<std::int64_t>(*version);
      if (number > 4) throw StoreError::unsupportedSchema(number);
    }
  }
  SystemIconOverrideSnapshot snapshot;
  try {
    snapshot = earlierDecodeDocument(document);
  } catch (const Unreadable&) {
    return std::nullopt;
  } catch (const json::exception&) {
    return std::nullopt;
  }
  // The check above stops only versions that are too high, so 0 and negative ones get this far and
  // are refused here.
  if (snapshot.schemaVersion < 1 || snapshot.schemaVersion > 4) return std::nullopt;
  // The store's current rules are called here, not a kept copy. A change to them therefore moves
  // the earlier side too, and this test compares the reading of fields rather than the rules
  // themselves.
  if (!Store::isValidSnapshot(snapshot.schemaVersion, snapshot.records, snapshot.pendingOverrides,
                              snapshot.pendingDeletionFilenames))
    return std::nullopt;
  return snapshot;
}

// The keys are written in sorted order by hand, and since the result is compared byte for byte,
// their order counts. A missing targetGenerationIdentifier leaves out its key instead of writing
// null.
void earlierWriteEntry(platform::json::TextWriter& out, const std::string& key, const Pending& record) {
  out.key(key);
  out.beginObject();
  out.key("applicationPath");
  out.string(record.applicationPath);
  out.key("assetByteCount");
  out.integer(record.assetByteCount);
  out.key("assetFilename");
  out.string(record.assetFilename);
  out.key("assetSHA256");
  out.string(record.assetSHA256);
  out.key("recoveryState");
  out.string(recoveryStateText(record.recoveryState));
  if (record.targetGenerationIdentifier) {
    out.key("targetGenerationIdentifier");
    out.string(*record.targetGenerationIdentifier);
  }
  out.key("token");
  out.string(record.token);
  out.endObject();
}

void earlierWriteEntry(platform::json::TextWriter& out, const std::string& key, const Record& record) {
  out.key(key);
  out.beginObject();
  out.key("applicationPath");
  out.string(record.applicationPath);
  out.key("assetFilename");
  out.string(record.assetFilename);
  out.key("state");
  out.string(stateText(record.state));
  out.endObject();
}

std::string earlierEncode(const SystemIconOverrideSnapshot& snapshot) {
  platform::json::TextWriter out;
  out.beginObject();
  out.key("pendingDeletionFilenames");
  out.beginArray();
  for (const std::string& name : snapshot.pendingDeletionFilenames) out.string(name);
  out.endArray();
  out.key("pendingOverrides");
  out.beginObject();
  for (const auto& [key, record] : snapshot.pendingOverrides) earlierWriteEntry(out, key, record);
  out.endObject();
  out.key("records");
  out.beginObject();
  for (const auto& [key, record] : snapshot.records) earlierWriteEntry(out, key, record);
  out.endObject();
  out.key("revision");
  out.unsignedInteger(snapshot.revision);
  out.key("schemaVersion");
  out.integer(snapshot.schemaVersion);
  out.endObject();
  return out.take();
}

template <class Entry>
std::size_t earlierEntrySize(const std::string& key, const Entry& record) {
  platform::json::TextWriter out;
  out.beginObject();
  earlierWriteEntry(out, key, record);
  out.endObject();
  // An entry starts with its key, so it needs an object around it; the 2 taken off are that
  // object's braces. For {"a.b":{}} that is 10 - 2 = 8, the length of "a.b":{} with no separating
  // comma counted.
  return out.take().size() - 2;
}

// Makes one comparable text of each way a read can end, so EXPECT_EQ covers them all and prints
// the difference. Both sides' snapshots go through earlierEncode, so a difference in any written
// field shows. An exception other than StoreError is not caught and fails the test.
template <class Read>
std::string outcome(Read&& read) {
  try {
    const std::optional<SystemIconOverrideSnapshot> snapshot = read();
    return snapshot ? "snapshot " + earlierEncode(*snapshot) : std::string("refused");
  } catch (const StoreError& error) {
    return "StoreError " + std::to_string(static_cast<int>(error.kind())) + " " + error.what();
  }
}

// The count goes back to the tests, which hold it to a minimum, so a generator that yields few
// variants can't pass unnoticed.
std::size_t compareReading(const std::vector<std::string>& texts) {
  for (const std::string& text : texts) {
    EXPECT_EQ(outcome([&] { return Store::decodeSnapshot(platform::byteView(text)); }),
              outcome([&] { return earlierDecodeSnapshot(text); }))
        << text;
  }
  return texts.size();
}

Pending pendingOf(const std::string& token, std::int64_t bytes = 12) {
  return Pending{"/Applications/Other.app", bytes,           "system-icon-" + token + ".png", std::string(64, 'e'),
                 Pending::RecoveryState::staged, std::nullopt, token};
}

// The result need not be valid: the byte count and the asset names may break the store's rules.
// Such snapshots still compare the written bytes and the refusals.
SystemIconOverrideSnapshot generatedSnapshot(quillet::testing::FieldValues& values) {
  SystemIconOverrideSnapshot s;
  s.schemaVersion = 1 + static_cast<std::int64_t>(values.below(4));
  s.revision = values.integer<std::uint64_t>();
  if (values.chance()) s.pendingDeletionFilenames = {"system-icon-" + kToken2 + ".png"};
  // At most two records. Should both draw the same key, the second replaces the first.
  for (std::size_t i = values.below(3); i > 0; --i) {
    const std::string key = "com.example.A" + std::to_string(values.below(100));
    s.records[key] = Record{"/" + values.text(), values.chance() ? key + ".png" : values.text(),
                            static_cast<Record::State>(values.below(4))};
  }
  // Pending overrides are refused below schema 3, so adding them there would only yield refused
  // documents.
  if (s.schemaVersion >= 3 && values.chance()) {
    Pending p = pendingOf(kToken, values.integer<std::int64_t>());
    p.applicationPath = "/" + values.text();
    // A confirmed rollback needs a target generation identifier, so that state is drawn only where
    // one has been set.
    if (values.chance()) {
      p.targetGenerationIdentifier = std::string(64, 'c');
      p.recoveryState = values.chance() ? Pending::RecoveryState::finderRollbackConfirmed : Pending::RecoveryState::staged;
    }
    s.pendingOverrides["com.example.Other"] = p;
  }
  return s;
}

TEST(OverrideSnapshotFieldList, TheSnapshotTestsDocumentsReadAsTheEarlierReaderReadThem) {
  library::setAppDisplayName("Quillet");
  SystemIconOverrideSnapshot both;
  both.revision = 7;
  both.records["com.example.Editor"] = {"/Applications/Editor.app", "com.example.Editor.png", Record::State::active};
  both.pendingOverrides["com.example.Other"] = pendingOf(kToken);
  // Left without its closing brace, so that a fixture can either close it or first append the
  // optional members.
  const std::string pending =
      "{\"applicationPath\":\"/Applications/Editor.app\",\"assetByteCount\":10,\"assetFilename\":\"system-icon-" +
      kToken + ".png\",\"assetSHA256\":\"" + std::string(64, 'a') + "\",\"token\":\"" + kToken + "\"";
  // Between them the fixtures reach the reader's different ends: a full snapshot, defaults,
  // unknown members, the newer-schema error, refused fields, and roots that are no object or no
  // JSON.
  const std::vector<std::string> fixtures = {
      earlierEncode(both),
      "{\"records\":{}}",
      "{}",
      "{\"schemaVersion\":3,\"records\":{\"com.example.Editor\":{\"applicationPath\":\"/A/Editor.app\","
      "\"assetFilename\":\"com.example.Editor.png\"}},\"pendingOverrides\":{\"com.example.Other\":" + pending +
          "}},\"unknown\":[1]}",
      "{\"schemaVersion\":3,\"records\":{},\"pendingOverrides\":{\"com.example.Other\":" + pending +
          ",\"recoveryState\":\"finderRollbackConfirmed\",\"targetGenerationIdentifier\":\"" + std::string(64, 'c') +
          "\"}}}",
      "{\"records\":{\"com.example.Editor\":{\"applicationPath\":\"/A\",\"assetFilename\":\"com.example.Editor.png\","
      "\"state\":\"pendingSafetyRestore\"}},\"pendingDeletionFilenames\":[\"a.png\"],\"revision\":2}",
      "{\"records\":{\"com.example.Editor\":{\"applicationPath\":\"/A\",\"assetFilename\":\"com.example.Editor.png\","
      "\"state\":null}}}",
      "{\"schemaVersion\":5,\"records\":7}",
      "{\"schemaVersion\":4.0,\"records\":{}}",
      "not json", "[]", "null"};
  const std::size_t compared = compareReading(quillet::testing::withVariants(fixtures));
  EXPECT_GT(compared, 1200u);
  std::cout << "override snapshot fixtures: " << compared << " documents compared\n";
}

TEST(OverrideSnapshotFieldList, GeneratedSnapshotsHaveTheSameBytesAndEntrySizesAndReadAsBefore) {
  library::setAppDisplayName("Quillet");
  quillet::testing::FieldValues values(0x73736e70ULL);
  std::size_t written = 0, compared = 0;
  for (int round = 0; round < 80; ++round) {
    const SystemIconOverrideSnapshot s = generatedSnapshot(values);
    const std::string bytes = Store::encodeSnapshot(s);
    EXPECT_EQ(bytes, earlierEncode(s));
    for (const auto& [key, record] : s.records) {
      EXPECT_EQ(Store::encodedEntrySize(key, record), earlierEntrySize(key, record));
    }
    for (const auto& [key, record] : s.pendingOverrides) {
      EXPECT_EQ(Store::encodedEntrySize(key, record), earlierEntrySize(key, record));
    }
    ++written;
    // A generated snapshot that breaks a rule is rightly refused, so reading back as itself is
    // asked only of those that are read.
    if (const auto read = Store::decodeSnapshot(platform::byteView(bytes))) {
      EXPECT_EQ(*read, s) << "reads back as itself";
    }
    // Variants multiply each document, so only the first 16 rounds get them; the minimum below
    // asks for more than 187 documents a round on average.
    if (round < 16) compared += compareReading(quillet::testing::withVariants({bytes}));
  }
  EXPECT_EQ(written, 80u);
  EXPECT_GT(compared, 3000u);
  std::cout << "override snapshot generated: " << written << " written, " << compared << " documents compared\n";
}

}  // namespace
}  // namespace quillet::systemicons::snapshotfields
