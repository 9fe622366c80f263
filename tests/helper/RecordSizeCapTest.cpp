/*
 * Checks six record writers on both sides of their byte cap. Each table row pairs a writer with
 * the encoder for the same record, so one loop can measure the unpadded size, work out the padding
 * that reaches the cap, write that record and then try one byte more. The journals and the
 * tombstone are built up front and take the padding through a modified copy, while the manifest
 * writer builds its own record and takes it from the context.
 */
#include <gtest/gtest.h>

#include <functional>

#include "HelperTestSupport.h"
#include "helper/records/RestoreRecords.h"
#include "helper/records/RolloverRecords.h"
#include "helper/records/TransactionJournals.h"
#include "helper/records/TransactionManifest.h"

namespace quillet::helper::test {
namespace {

// Each writer's byte cap: a record that encodes to exactly the cap is written, one byte more is refused with
// the writer's message before any file exists. The free-text build field pads the encoding to the size wanted.
struct CapCase {
  const char* name;
  // The name the writer itself gives the file; the test reads the result back under it and also
  // derives its two directory names from it.
  const char* fileName;
  // The largest encoded size, in bytes, that the writer accepts.
  std::size_t cap;
  const char* tooLarge;
  // Writes the record with this build text into the directory.
  std::function<void(const std::string& build, int fd)> write;
  // The encoded size with this build text.
  std::function<std::size_t(const std::string& build)> encodedSize;
};

// The manifest row keeps a reference to the tree, so the tree must outlive the returned list; the
// other rows hold copies of their journals.
std::vector<CapCase> capCases(const TemporaryTree& tree) {
  IconCachePreparationJournal preparation{1, kBundle, {kUUID1}, "", kGeneration};
  IconCacheInstallJournal install{1, kBundle, {kUUID1}, "", kGeneration, {{kUUID1, hexDigest('1')}}, {{kUUID1, hexDigest('2')}}};
  IconCacheRestoreJournal restore{1, kBundle, {kUUID1}, "", kGeneration, {{kUUID1, {hexDigest('1')}}}, {{kUUID1, hexDigest('2')}}, std::nullopt};
  IconCacheRolloverJournal rollover{1, kBundle, {kUUID1}, {kUUID2}, "", kGeneration, {{kUUID2, hexDigest('1')}},
                                    {{kUUID2, hexDigest('2')}}, {{kUUID1, hexDigest('3')}}, {}};
  // Takes the record by value, so the captured journal keeps its empty build text and the closures
  // can be called repeatedly with different padding.
  auto with = [](auto record, const std::string& build) {
    record.operatingSystemBuild = build;
    return record;
  };
  return {
      {"preparation journal", ".prepare-v1.json", 65536, "The icon transaction recovery journal is too large.",
       [=](const std::string& b, int fd) { writePreparationJournal(with(preparation, b), kPreparationJournalName, fd); },
       [=](const std::string& b) { return encodePreparationJournal(with(preparation, b)).size(); }},
      {"install journal", ".install-v1.json", 65536, "The icon transaction recovery journal is too large.",
       [=](const std::string& b, int fd) { writeInstallJournal(with(install, b), kInstallJournalName, fd); },
       [=](const std::string& b) { return encodeInstallJournal(with(install, b)).size(); }},
      {"restore journal", ".restore-v1.json", 65536, "The icon transaction recovery journal is too large.",
       [=](const std::string& b, int fd) { writeRestoreJournal(with(restore, b), kRestoreJournalName, fd); },
       [=](const std::string& b) { return encodeRestoreJournal(with(restore, b)).size(); }},
      {"rollover journal", ".rollover-v1.json", 65536, "The icon generation rollover journal is too large.",
       [=](const std::string& b, int fd) { writeRolloverJournal(with(rollover, b), fd); },
       [=](const std::string& b) { return encodeRolloverJournal(with(rollover, b)).size(); }},
      {"rollover tombstone", ".rollover-tombstone-v1.json", 65536, "The icon generation rollover audit record is too large.",
       [=](const std::string& b, int fd) { writeRolloverTombstone(with(rollover, b), fd); },
       [=](const std::string& b) { return encodeRolloverTombstone(makeRolloverTombstone(with(rollover, b))).size(); }},
      {"transaction manifest", ".transaction-v1.json", 16384, "The icon cache backup transaction manifest is too large.",
       [&tree](const std::string& b, int fd) {
         writeTransactionManifest(tree.context(b), kBundle, {kUUID1}, kGeneration, std::nullopt, fd, false, 1);
       },
       [](const std::string& b) {
         // Must carry the same field values as the manifest the writer builds from the arguments
         // above, or the padding computed from this size would miss the cap in the written file.
         IconCacheBackupTransactionManifest m{3, kBundle, {kUUID1}, b, kGeneration, std::nullopt, 1};
         return encodeTransactionManifest(m).size();
       }},
  };
}

TEST(RecordSizeCaps, ARecordOfExactlyTheCapIsWrittenAndOneByteMoreIsRefused) {
  QUILLET_REQUIRE_ROOT();
  TemporaryTree tree;
  for (const auto& c : capCases(tree)) {
    SCOPED_TRACE(c.name);
    const std::size_t base = c.encodedSize("");
    // Both sizes are unsigned, so a base above the cap would wrap round in the subtraction below
    // and ask for an enormous string.
    ASSERT_LT(base, c.cap);
    // A plain letter needs no JSON escape and so adds exactly one byte: a base of 300 under a cap
    // of 16384 takes 16084 of them.
    const std::string exact(c.cap - base, 'B');
    ASSERT_EQ(c.encodedSize(exact), c.cap);
    auto ok = tree.makeDirectory(std::string("ok-") + c.fileName);
    UniqueFd okFd = tree.open(std::string("ok-") + c.fileName);
    c.write(exact, okFd.get());
    EXPECT_EQ(readFile(ok / c.fileName).size(), c.cap);
    auto over = tree.makeDirectory(std::string("over-") + c.fileName);
    UniqueFd overFd = tree.open(std::string("over-") + c.fileName);
    EXPECT_STORE_FAILURE(c.write(exact + "B", overFd.get()), 87, c.tooLarge);
    // An empty directory rules out a leftover temporary file as well as the record itself.
    EXPECT_TRUE(directoryNames(over).empty());
  }
}

}  // namespace
}  // namespace quillet::helper::test
