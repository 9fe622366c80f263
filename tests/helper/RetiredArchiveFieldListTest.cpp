// The retired legacy archive's manifest is written and read from one field list. This test keeps the earlier
// writer and reader, as they stood with every field listed in the encoder and again in the decoder, and shows the
// list gives the same record bytes, the same values and the same failures (code and message) over the manifests
// the retirement's tests write and read (the records' fuzz corpus, a sealed transaction's manifest as the
// retirement writes it, the inventories its checks build) and a generated set, each also near its document: one
// change away, two members wrong, every integer in each form of the number table, every key twice.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "HelperTestSupport.h"
#include "helper/iconcache/DigestMemo.h"
#include "helper/iconcache/IconCacheStoreFailure.h"
#include "helper/records/OriginalBackups.h"
#include "helper/records/RecordCoding.h"
#include "helper/records/RetiredLegacyArchive.h"
#include "helper/records/RolloverRecords.h"
#include "helper/records/TransactionManifest.h"
#include "platform/Json.h"
#include "support/FieldListChecks.h"
#include "support/NearDocuments.h"

namespace quillet::helper::test::retired_fields {
namespace {

using nlohmann::json;
using Manifest = IconCacheRetiredLegacyArchiveManifest;

// ---- the earlier writer and reader, as they were ----

platform::Bytes earlierEncode(const Manifest& manifest) {
  json object = {{"schemaVersion", manifest.schemaVersion},
                 {"archiveIdentifier", manifest.archiveIdentifier},
                 {"bundleIdentifier", manifest.bundleIdentifier},
                 {"legacyEntryUUIDs", records::toJSON(manifest.legacyEntryUUIDs)},
                 {"currentEntrySHA256", records::toJSON(manifest.currentEntrySHA256)},
                 {"archivedRecordSHA256", records::toJSON(manifest.archivedRecordSHA256)},
                 {"operatingSystemBuild", manifest.operatingSystemBuild},
                 {"ownershipSafetyPolicyVersion", manifest.ownershipSafetyPolicyVersion}};
  return records::encodeRecord(object);
}

Manifest earlierDecode(platform::ByteView bytes) {
  Manifest manifest;
  try {
    records::readRecord(bytes, [&](const json& object) {
      manifest.schemaVersion = records::required<std::int64_t>(object, "schemaVersion");
      manifest.archiveIdentifier = records::required<std::string>(object, "archiveIdentifier");
      manifest.bundleIdentifier = records::required<std::string>(object, "bundleIdentifier");
      manifest.legacyEntryUUIDs = records::required<std::vector<std::string>>(object, "legacyEntryUUIDs");
      manifest.currentEntrySHA256 = records::required<records::DigestMap>(object, "currentEntrySHA256");
      manifest.archivedRecordSHA256 = records::required<records::DigestMap>(object, "archivedRecordSHA256");
      manifest.operatingSystemBuild = records::required<std::string>(object, "operatingSystemBuild");
      manifest.ownershipSafetyPolicyVersion = records::required<std::int64_t>(object, "ownershipSafetyPolicyVersion");
    });
  } catch (const records::RecordDecodeFailure&) {
    throw IconCacheStoreFailure(98, "The retired legacy archive manifest is invalid.");
  }
  return manifest;
}

// ---- the comparison ----

// What a reader made of a record's bytes: the manifest it read (as the earlier writer writes it), or its failure.
template <class Read>
std::string outcome(const std::string& text, Read&& read) {
  try {
    return "value " + platform::stringFromBytes(earlierEncode(read(platform::byteView(text))));
  } catch (const IconCacheStoreFailure& failure) {
    return "failure " + std::to_string(failure.code()) + " " + failure.message() + " " +
           failure.additionalUserInfo().dump();
  }
}

struct Counts {
  std::size_t compared = 0;
  std::size_t read = 0;
};

// Every text near the record's bytes is read alike by both readers, and each manifest read is written alike by
// both writers.
void compare(const std::string& text, Counts& counts) {
  std::vector<std::string> texts = {text};
  try {
    for (std::string& near : quillet::testing::nearDocumentTexts(
             platform::json::parse(text), {"schemaVersion", "ownershipSafetyPolicyVersion"}))
      texts.push_back(std::move(near));
  } catch (const platform::json::DecodeError&) {
    // A record that is no document has no neighbours.
  }
  for (const std::string& document : texts) {
    const std::string was = outcome(document, &earlierDecode);
    const std::string is = outcome(document, &decodeRetiredLegacyArchiveManifest);
    EXPECT_EQ(was, is) << document;
    if (was != is) return;
    if (was.starts_with("value ")) {
      ++counts.read;
      const Manifest read = decodeRetiredLegacyArchiveManifest(platform::byteView(document));
      EXPECT_EQ(encodeRetiredLegacyArchiveManifest(read), earlierEncode(read)) << document;
    }
  }
  counts.compared += texts.size();
}

void compare(const Manifest& manifest, Counts& counts) {
  const platform::Bytes bytes = encodeRetiredLegacyArchiveManifest(manifest);
  EXPECT_EQ(bytes, earlierEncode(manifest));
  EXPECT_EQ(decodeRetiredLegacyArchiveManifest(bytes), manifest);
  compare(platform::stringFromBytes(bytes), counts);
}

// The records of the fuzz corpus that the archive's reader starts from or found (first byte 6: this reader).
std::vector<std::string> corpusRecords() {
  std::vector<std::string> out;
  const std::filesystem::path corpus = std::filesystem::path(QUILLET_SOURCE_DIR) / "fuzz/corpus/helper_record_readers";
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    const platform::Bytes record = readFile(entry.path());
    if (!record.empty() && record[0] == 6) out.emplace_back(record.begin() + 1, record.end());
  }
  return out;
}

// The manifests the retirement's checks build: one and two legacy entries, with the transaction manifest and the
// rollover tombstone among the archived records, and current entries of their own.
std::vector<Manifest> builtManifests() {
  std::vector<Manifest> out;
  const records::DigestMap current = {{uuidNumber(0xEEEE), hexDigest('e')}};
  out.push_back(makeRetiredLegacyArchiveManifest(kBundle, {kUUID1}, current, {{kUUID1 + ".isdata", hexDigest('b')}}, kBuild));
  out.push_back(makeRetiredLegacyArchiveManifest(
      kBundle, {kUUID2, kUUID1}, {{kUUID3, hexDigest('c')}, {kUUID4, hexDigest('d')}},
      {{kUUID1 + ".isdata", hexDigest('1')}, {kUUID2 + ".isdata", hexDigest('2')},
       {kTransactionManifestName, hexDigest('3')}, {kRolloverTombstoneName, hexDigest('4')}},
      "22A1"));
  return out;
}

TEST(RetiredArchiveFieldListTest, TheTestsRecordsCodeAsTheEarlierWriterAndReaderDid) {
  QUILLET_REQUIRE_ROOT();
  Counts counts;
  const std::vector<std::string> corpus = corpusRecords();
  ASSERT_FALSE(corpus.empty());
  for (const std::string& record : corpus) compare(record, counts);
  for (const Manifest& manifest : builtManifests()) compare(manifest, counts);

  // A transaction sealed as the retirement seals it: the file's bytes.
  TemporaryTree tree;
  tree.makeDirectory("Library/Application Support/Quillet", 0700);
  tree.makeDirectory("Library/Application Support/Quillet/IconCacheBackups", 0700);
  const auto directory = tree.makeDirectory("Library/Application Support/Quillet/IconCacheBackups/" + kBundle, 0700);
  for (const std::string& uuid : {kUUID1, kUUID2}) writeFile(directory / (uuid + ".isdata"), validUnit(uuid[0]));
  const UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const std::vector<ValidatedStoreUnit> current = {
      ValidatedStoreUnit{uuidNumber(0xEEEE), validUnit(4), memoizedSHA256Hex(validUnit(4))}};
  const Manifest sealed = writeRetiredLegacyArchiveManifest(tree.context(), kBundle, {kUUID2, kUUID1}, current, fd.get());
  const platform::Bytes file = readFile(directory / kRetiredLegacyManifestName);
  EXPECT_EQ(file, earlierEncode(sealed));
  compare(platform::stringFromBytes(file), counts);

  std::cout << "retired archive manifests compared (tests' records): " << counts.compared << ", read: " << counts.read
            << "\n";
  EXPECT_GT(counts.compared, 4u * 200u);
  EXPECT_GT(counts.read, counts.compared / 10);
}

TEST(RetiredArchiveFieldListTest, AGeneratedSetCodesAsTheEarlierWriterAndReaderDid) {
  quillet::testing::FieldValues values(0xa4c1ULL);
  Counts counts;
  const auto digests = [&] {
    records::DigestMap map;
    for (std::size_t i = values.below(4); i > 0; --i) map[values.text()] = values.text();
    return map;
  };
  for (int round = 0; round < 16 && !::testing::Test::HasFailure(); ++round) {
    Manifest manifest;
    manifest.schemaVersion = values.integer<std::int64_t>();
    manifest.archiveIdentifier = values.text();
    manifest.bundleIdentifier = values.text();
    manifest.legacyEntryUUIDs = values.some<std::string>([&] { return values.text(); });
    manifest.currentEntrySHA256 = digests();
    manifest.archivedRecordSHA256 = digests();
    manifest.operatingSystemBuild = values.text();
    manifest.ownershipSafetyPolicyVersion = values.integer<std::int64_t>();
    compare(manifest, counts);
  }
  std::cout << "retired archive manifests compared (generated): " << counts.compared << ", read: " << counts.read
            << "\n";
  EXPECT_GT(counts.compared, 16u * 200u);
  EXPECT_GT(counts.read, counts.compared / 10);
}

}  // namespace
}  // namespace quillet::helper::test::retired_fields
