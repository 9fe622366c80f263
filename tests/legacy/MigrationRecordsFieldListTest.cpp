// The migration's recovery manifest is written and read from one field list per record. This test keeps the
// earlier writer and reader, as they stood with every field listed in the encoder and again in the decoder, and
// shows the list gives the same file bytes, the same values and the same failures (their text) over the manifests
// the migration's tests write and read, the manifests the store writes, and a generated set, each also near its
// document: one change away, two members wrong, every integer in each form of the number table, every key twice.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "legacy/MigrationRecords.h"
#include "platform/Json.h"
#include "platform/JsonRecordReader.h"
#include "support/FieldListChecks.h"
#include "support/NearDocuments.h"
#include "support/TempDir.h"

namespace quillet::legacy::migration_fields {
namespace {

using nlohmann::json;
using platform::Bytes;
using platform::json::CodingPath;

// ---- the earlier writer and reader, as they were ----

json earlierIdentityJSON(const NodeIdentity& value) {
  return json{{"birthTimeNanoseconds", value.birthTimeNanoseconds},
              {"birthTimeSeconds", value.birthTimeSeconds},
              {"device", value.device},
              {"fileType", value.fileType},
              {"inode", value.inode},
              {"owner", value.owner}};
}

std::string earlierStateText(RecoveryState state) { return state == RecoveryState::prepared ? "prepared" : "completed"; }

std::string earlierEncode(const RecoveryManifest& manifest) {
  json object{{"applicationPath", manifest.applicationPath},
              {"bundleIdentifier", manifest.bundleIdentifier},
              {"createdAt", iso8601Text(manifest.createdAt)},
              {"identity", earlierIdentityJSON(manifest.identity)},
              {"maskedFinderInfo", platform::json::base64Encode(platform::ByteView(manifest.maskedFinderInfo))},
              {"originalFinderInfo", platform::json::base64Encode(platform::ByteView(manifest.originalFinderInfo))},
              {"schemaVersion", manifest.schemaVersion},
              {"sourceDefaultsDomains", manifest.sourceDefaultsDomains},
              {"state", earlierStateText(manifest.state)}};
  if (manifest.completedAt) object["completedAt"] = iso8601Text(*manifest.completedAt);
  platform::json::EncodeOptions options;
  options.prettyPrinted = true;
  return platform::json::encode(object, options);
}

MigrationDate earlierDate(const std::string& text, const CodingPath& path) {
  const auto date = parseISO8601(text);
  if (!date) platform::json::dataCorrupted(path, "Expected date string to be ISO8601-formatted.");
  return *date;
}

void earlierDecodeManifest(const json& object, RecoveryManifest& manifest) {
  const CodingPath root("");
  platform::json::expectObject(object, root);
  platform::json::required(object, "schemaVersion", root, manifest.schemaVersion);
  platform::json::required(object, "applicationPath", root, manifest.applicationPath);
  platform::json::required(object, "bundleIdentifier", root, manifest.bundleIdentifier);
  platform::json::required(object, "sourceDefaultsDomains", root, manifest.sourceDefaultsDomains);
  const json& identity = platform::json::requiredObject(object, "identity", root);
  const CodingPath identityPath(root, "identity");
  platform::json::required(identity, "device", identityPath, manifest.identity.device);
  platform::json::required(identity, "inode", identityPath, manifest.identity.inode);
  platform::json::required(identity, "birthTimeSeconds", identityPath, manifest.identity.birthTimeSeconds);
  platform::json::required(identity, "birthTimeNanoseconds", identityPath, manifest.identity.birthTimeNanoseconds);
  platform::json::required(identity, "owner", identityPath, manifest.identity.owner);
  platform::json::required(identity, "fileType", identityPath, manifest.identity.fileType);
  platform::json::required(object, "originalFinderInfo", root, manifest.originalFinderInfo);
  platform::json::required(object, "maskedFinderInfo", root, manifest.maskedFinderInfo);
  manifest.createdAt =
      earlierDate(platform::json::required<std::string>(object, "createdAt", root), CodingPath(root, "createdAt"));
  const std::string state = platform::json::required<std::string>(object, "state", root);
  if (state == "prepared") {
    manifest.state = RecoveryState::prepared;
  } else if (state == "completed") {
    manifest.state = RecoveryState::completed;
  } else {
    platform::json::dataCorrupted(CodingPath(root, "state"),
                                  "Cannot initialize RecoveryState from invalid String value " + state);
  }
  if (const auto completedAt = platform::json::optional<std::string>(object, "completedAt", root)) {
    manifest.completedAt = earlierDate(*completedAt, CodingPath(root, "completedAt"));
  }
}

RecoveryManifest earlierDecode(std::string_view text) {
  json object;
  try {
    object = platform::json::parse(text);
  } catch (const platform::json::DecodeError& error) {
    throw ManifestDecodingError(error.what());
  }
  return platform::json::reportedAs<ManifestDecodingError>([&] {
    RecoveryManifest manifest;
    earlierDecodeManifest(object, manifest);
    return manifest;
  });
}

// ---- the comparison ----

// What a reader made of a text: the manifest it read (as the earlier writer writes it), or its failure's text.
template <class Read>
std::string outcome(const std::string& text, Read&& read) {
  try {
    return "value " + earlierEncode(read(text));
  } catch (const ManifestDecodingError& error) {
    return std::string("failure ") + error.what();
  }
}

struct Counts {
  std::size_t compared = 0;
  std::size_t read = 0;
};

const std::vector<std::string> kIntegerKeys = {"schemaVersion", "device",   "inode",   "birthTimeSeconds",
                                               "birthTimeNanoseconds", "owner", "fileType"};

// The same file bytes from both writers, the manifest read back as itself, and every text near it read alike by
// both readers; each manifest either reads back also is written alike by both writers.
void compare(const std::string& text, Counts& counts) {
  std::vector<std::string> texts = {text};
  try {
    for (std::string& near : quillet::testing::nearDocumentTexts(platform::json::parse(text), kIntegerKeys))
      texts.push_back(std::move(near));
  } catch (const platform::json::DecodeError&) {
    // A text that is no document has no neighbours.
  }
  for (const std::string& document : texts) {
    const std::string was = outcome(document, &earlierDecode);
    const std::string is = outcome(document, &decodeRecoveryManifest);
    EXPECT_EQ(was, is) << document;
    if (was != is) return;
    if (was.starts_with("value ")) {
      ++counts.read;
      const RecoveryManifest manifest = decodeRecoveryManifest(document);
      EXPECT_EQ(encodeRecoveryManifest(manifest), earlierEncode(manifest)) << document;
    }
  }
  counts.compared += texts.size();
}

void compare(const RecoveryManifest& manifest, Counts& counts) {
  const std::string text = encodeRecoveryManifest(manifest);
  EXPECT_EQ(text, earlierEncode(manifest));
  EXPECT_EQ(decodeRecoveryManifest(text), manifest);
  compare(text, counts);
}

Bytes info(std::uint8_t byte8, std::uint8_t first = 'A') {
  Bytes bytes(32, 0);
  bytes[0] = first;
  bytes[8] = byte8;
  bytes[31] = 0x7f;
  return bytes;
}

// The manifests the migration's tests write and read: the records test's manifest (a sign-extended device, a
// path with "/" and a space), the field-fault test's, the codec tables' and the migration runs' (prepared and
// completed, with a FinderInfo of only the flag), each prepared and completed.
std::vector<RecoveryManifest> testManifests() {
  RecoveryManifest records;
  records.applicationPath = "/Applications/Some App.app";
  records.bundleIdentifier = "com.example.app";
  records.sourceDefaultsDomains = {"orvex.Kavro", "backup:x-before-legacy-defaults-prune-1.plist"};
  records.identity = {0xffffffff80000001ULL, 77, 1700000000, 123456789, 501, 16384};
  records.originalFinderInfo = info(0x04);
  records.maskedFinderInfo = info(0x00);
  records.createdAt = 1740821400;
  RecoveryManifest faults = records;
  faults.sourceDefaultsDomains = {"orvex.Kavro"};
  faults.identity = {5, 77, 1700000000, 123456789, 501, 16384};
  RecoveryManifest tables;
  tables.applicationPath = "/Applications/A.app";
  tables.bundleIdentifier = "com.example.A";
  tables.sourceDefaultsDomains = {"com.example.A"};
  tables.identity = NodeIdentity{77, 1234, 1700000000, 5, 501, 16384};
  tables.originalFinderInfo = Bytes(32, 1);
  tables.maskedFinderInfo = Bytes(32, 0);
  tables.createdAt = 1700000000;
  RecoveryManifest flagOnly = tables;
  flagOnly.applicationPath = "/Users/x/Applications/Tool.app";
  flagOnly.originalFinderInfo = Bytes(32, 0);
  flagOnly.originalFinderInfo[8] = 0x04;
  flagOnly.sourceDefaultsDomains = {};
  std::vector<RecoveryManifest> out;
  for (RecoveryManifest manifest : {records, faults, tables, flagOnly, RecoveryManifest{}}) {
    out.push_back(manifest);
    manifest.state = RecoveryState::completed;
    manifest.completedAt = manifest.createdAt + 67;
    out.push_back(manifest);
  }
  return out;
}

// The texts the migration's tests read that no writer of this system wrote: another writer's completed manifest
// (an unknown key, a fractional date), the refused ones, and dates with an offset.
std::vector<std::string> testTexts(const RecoveryManifest& manifest) {
  const std::string text = encodeRecoveryManifest(manifest);
  json other = json::parse(text);
  other["state"] = "completed";
  other["completedAt"] = "2025-03-01T09:31:07.900Z";
  other["extra"] = json::array({1});
  std::string wrongState = text;
  wrongState.replace(wrongState.find("\"prepared\""), 10, "\"finished\"");
  json offset = other;
  offset["createdAt"] = "2025-03-01T10:30:00+01:00";
  offset["completedAt"] = "2025-03-01T09:31:07.5-02:30";
  json badDates = other;
  badDates["createdAt"] = "2025-13-01T09:30:00Z";
  badDates["completedAt"] = "2025-03-01T09:31:07.Z";
  return {other.dump(),  "{\"state\":\"done\"}", "[]", "{", wrongState, offset.dump(), badDates.dump(),
          text + " x",   "", "null"};
}

TEST(MigrationRecordsFieldListTest, TheTestsManifestsCodeAsTheEarlierWriterAndReaderDid) {
  Counts counts;
  for (const RecoveryManifest& manifest : testManifests()) compare(manifest, counts);
  for (const std::string& text : testTexts(testManifests().front())) compare(text, counts);
  std::cout << "migration manifests compared (tests' documents): " << counts.compared << ", read: " << counts.read
            << "\n";
  EXPECT_GT(counts.compared, 10u * 500u);
  EXPECT_GT(counts.read, counts.compared / 10);
}

// The store's own files: each manifest the tests build, published and read back by the store, is the same bytes
// the earlier writer gives, and reads alike (the documents near it are those of the test above).
TEST(MigrationRecordsFieldListTest, TheStoresFilesCodeAsTheEarlierWriterAndReaderDid) {
  testsupport::ScopedTempDir dir("migration-fields");
  const AtomicRecoveryStore store(dir.path() / "recovery", static_cast<std::uint32_t>(::geteuid()));
  std::size_t read = 0;
  int index = 0;
  for (const RecoveryManifest& manifest : testManifests()) {
    const std::string name = "m-" + std::to_string(index++) + ".json";
    const auto written = store.persistManifest(manifest, name);
    std::ifstream in(written);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, earlierEncode(manifest));
    const auto loaded = store.loadManifest(name);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->first, manifest);
    const std::string was = outcome(text, &earlierDecode);
    EXPECT_EQ(was, outcome(text, &decodeRecoveryManifest));
    if (was.starts_with("value ")) ++read;
  }
  EXPECT_EQ(read, testManifests().size());
}

TEST(MigrationRecordsFieldListTest, AGeneratedSetCodesAsTheEarlierWriterAndReaderDid) {
  quillet::testing::FieldValues values(0x316eULL);
  Counts counts;
  for (int round = 0; round < 16 && !::testing::Test::HasFailure(); ++round) {
    RecoveryManifest manifest;
    manifest.schemaVersion = values.integer<std::int64_t>();
    manifest.applicationPath = values.text();
    manifest.bundleIdentifier = values.text();
    manifest.sourceDefaultsDomains = values.some<std::string>([&] { return values.text(); });
    manifest.identity = NodeIdentity{values.integer<std::uint64_t>(), values.integer<std::uint64_t>(),
                                     values.integer<std::int64_t>(),  values.integer<std::int64_t>(),
                                     values.integer<std::uint32_t>(), values.integer<std::uint32_t>()};
    manifest.originalFinderInfo = values.bytes();
    manifest.maskedFinderInfo = values.bytes();
    // Dates the ISO text holds: from 1970 to 9999.
    manifest.createdAt = static_cast<MigrationDate>(values.below(253402300799ULL));
    manifest.state = values.chance() ? RecoveryState::prepared : RecoveryState::completed;
    if (values.chance()) manifest.completedAt = static_cast<MigrationDate>(values.below(253402300799ULL));
    compare(manifest, counts);
  }
  std::cout << "migration manifests compared (generated): " << counts.compared << ", read: " << counts.read << "\n";
  EXPECT_GT(counts.compared, 16u * 500u);
  EXPECT_GT(counts.read, counts.compared / 10);
}

}  // namespace
}  // namespace quillet::legacy::migration_fields
