/*
 * Checks the on-disk records of one icon transaction directory: the manifest, the preparation,
 * install, restore and rollover journals, the rollover tombstone, the completed-restore receipt
 * and the staged baseline names. A fixture holds the directory open; records are written through
 * that descriptor, compared as exact text, read back and compared as values. Then hand-made or
 * mutated content is put under the same name and the reader must accept it or fail with a given
 * code. The codes tell the layers apart: 55 comes from the file itself, 87, 82, 93 and 13 from
 * what it says, 68 from publishing over an existing name.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <sys/stat.h>

#include "HelperTestSupport.h"
#include "helper/records/RestoreRecords.h"
#include "helper/records/RolloverRecords.h"
#include "helper/records/TransactionJournals.h"
#include "helper/records/TransactionManifest.h"

namespace quillet::helper::test {
namespace {

using records::DigestMap;

// Gives each test a fresh directory, reachable in two ways: by descriptor, as the record functions
// take it, and by path, for the edits and checks made behind their backs. Both name the same
// directory, so a file put by path is what the next read through the descriptor finds.
class TransactionRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before anything is created, because the tests expect records owned by user and group 0
    // and one of them gives a file to another owner.
    QUILLET_REQUIRE_ROOT();
    directory = tree.makeDirectory("tx");
    fd = tree.open("tx");
  }
  std::string text(const char* name) { return platform::stringFromBytes(readFile(directory / name)); }
  // Masks with 07777 rather than 0777, so that a set-user-ID, set-group-ID or sticky bit would
  // fail the check as well. The ASSERT leaves only this helper when the file is missing; the
  // calling test goes on.
  void expectRecordFile(const char* name) {
    struct stat status {};
    ASSERT_EQ(::stat((directory / name).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(status.st_uid, 0u);
    EXPECT_EQ(status.st_gid, 0u);
  }
  // Goes around the record writers, so content they would never publish can be set before a
  // reader. It also overwrites, where most of the writers refuse an existing name.
  void put(const char* name, const std::string& content) { writeFile(directory / name, content); }

  // Declared before the descriptor and so destroyed after it: members go in reverse order, and the
  // descriptor is closed while the tree object still exists.
  TemporaryTree tree;
  std::filesystem::path directory;
  UniqueFd fd;
};

TEST_F(TransactionRecordsTest, ManifestIsWrittenAsSortedCompactSchemaThreeAndReadsBack) {
  const DigestMap digests = {{kUUID2, hexDigest('b')}, {kUUID1, hexDigest('a')}};
  // The entries are handed over in descending order and must come out ascending, since the reader
  // refuses a descending list. The member names are written in alphabetical order with no spaces,
  // which makes the bytes predictable enough to compare whole.
  writeTransactionManifest(tree.context(), kBundle, {kUUID2, kUUID1}, kGeneration, digests, fd.get(), false, 1);
  expectRecordFile(".transaction-v1.json");
  EXPECT_EQ(text(".transaction-v1.json"),
            "{\"bundleIdentifier\":\"alpha.beta.App\",\"entryUUIDs\":[\"" + kUUID1 + "\",\"" + kUUID2 +
                "\"],\"installedEntrySHA256\":{\"" + kUUID1 + "\":\"" + hexDigest('a') + "\",\"" + kUUID2 + "\":\"" +
                hexDigest('b') + "\"},\"operatingSystemBuild\":\"23A344\",\"ownershipSafetyPolicyVersion\":1,"
                "\"schemaVersion\":3,\"targetGenerationIdentifier\":\"" + kGeneration + "\"}");
  auto manifest = readTransactionManifest(fd.get(), kBundle);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->entryUUIDs, (std::vector<std::string>{kUUID1, kUUID2}));
  EXPECT_EQ(manifest->operatingSystemBuild, "23A344");
  EXPECT_EQ(manifest->installedEntrySHA256, digests);

  // The false before the last argument forbids replacing, so the manifest written above stops this
  // one with EEXIST. The directory must then still hold the one name: a failed publication leaves
  // no temporary file behind.
  EXPECT_STORE_FAILURE(
      writeTransactionManifest(tree.context(), kBundle, {kUUID1}, kGeneration, std::nullopt, fd.get(), false, std::nullopt), 68,
      std::string("Could not publish an icon cache file: ") + std::strerror(EEXIST) + " (errno 17).");
  EXPECT_EQ(directoryNames(directory), std::vector<std::string>{".transaction-v1.json"});
  // With true in the same place the existing manifest is replaced. The digests and the policy
  // version are absent here, and absent values are left out of the text rather than written as
  // null.
  writeTransactionManifest(tree.context(), kBundle, {kUUID1}, kGeneration, std::nullopt, fd.get(), true, std::nullopt);
  EXPECT_EQ(text(".transaction-v1.json"), "{\"bundleIdentifier\":\"alpha.beta.App\",\"entryUUIDs\":[\"" + kUUID1 +
                                              "\"],\"operatingSystemBuild\":\"23A344\",\"schemaVersion\":3,"
                                              "\"targetGenerationIdentifier\":\"" + kGeneration + "\"}");
  // Reads the parent of the transaction directory, where no manifest was written. A missing file
  // gives an empty result, not an exception, so callers can tell it from a broken one.
  EXPECT_FALSE(readTransactionManifest(tree.open(".").get(), kBundle)) << "no manifest reads as absent";
}

// Ties the entry limit to the byte limit. An entry with its digest takes about 145 bytes (39 in
// the list, 106 in the digest map), so 64 of them need roughly 9,300 bytes plus the fixed members,
// under 16,384. Raising the entry limit or adding a member for each entry means doing this sum
// again.
TEST_F(TransactionRecordsTest, ManifestOfSixtyFourEntriesFitsItsCap) {
  std::vector<std::string> uuids;
  DigestMap digests;
  for (unsigned i = 1; i <= 64; ++i) {
    uuids.push_back(uuidNumber(i));
    digests[uuidNumber(i)] = hexDigest('c');
  }
  writeTransactionManifest(tree.context(), kBundle, uuids, kGeneration, digests, fd.get(), false, 1);
  EXPECT_LE(readFile(directory / ".transaction-v1.json").size(), 16384u);
  EXPECT_TRUE(readTransactionManifest(fd.get(), kBundle));
  // The 65th entry is refused for the count and not for the size: without digests the list is only
  // about 2,500 bytes. The writer accepts it, so the limit is enforced on reading. The old
  // manifest is removed first because this write may not replace.
  uuids.push_back(uuidNumber(65));
  std::filesystem::remove(directory / ".transaction-v1.json");
  writeTransactionManifest(tree.context(), kBundle, uuids, kGeneration, std::nullopt, fd.get(), false, 1);
  EXPECT_STORE_FAILURE(readTransactionManifest(fd.get(), kBundle), 87, "The icon cache backup transaction manifest is invalid.");
}

// Starts from a valid bundle identifier and two ascending entries; the argument is spliced in
// before the closing brace and must therefore begin with a comma or be empty. Members follow in
// the order given, so accepted cases also show that the reader does not insist on the alphabetical
// order of the writer.
std::string manifestJSON(const std::string& members) {
  return "{\"bundleIdentifier\":\"alpha.beta.App\",\"entryUUIDs\":[\"" + kUUID1 + "\",\"" + kUUID2 + "\"]" + members + "}";
}

TEST_F(TransactionRecordsTest, HandMadeManifestsAreAcceptedOrRefusedWithTheirCodes) {
  const std::string invalid = "The icon cache backup transaction manifest is invalid.";
  const std::string build = ",\"operatingSystemBuild\":\"23A344\"";
  const std::string generation = ",\"targetGenerationIdentifier\":\"" + kGeneration + "\"";
  const std::string fullDigests =
      ",\"installedEntrySHA256\":{\"" + kUUID1 + "\":\"" + hexDigest('a') + "\",\"" + kUUID2 + "\":\"" + hexDigest('b') + "\"}";
  // Code 0 marks content that must be accepted. The rows follow what a schema may carry: 1 has
  // neither build nor policy, though a null counts as absent; 2 adds the build but no generation;
  // 3 needs both. Digests, when present, must cover exactly the listed entries. Most faults share
  // code 87, while a bad generation (93) and a bad entry name (13) keep their own.
  struct Case {
    const char* name;
    std::string content;
    int code;
    std::string message;
  } cases[] = {
      {"schema 1", manifestJSON(",\"schemaVersion\":1"), 0, ""},
      {"schema 1 with nulls", manifestJSON(",\"schemaVersion\":1,\"operatingSystemBuild\":null,\"installedEntrySHA256\":null"), 0, ""},
      {"schema 1 with policy", manifestJSON(",\"schemaVersion\":1,\"ownershipSafetyPolicyVersion\":1"), 87, invalid},
      {"schema 1 with build", manifestJSON(",\"schemaVersion\":1" + build), 87, invalid},
      {"schema 2", manifestJSON(",\"schemaVersion\":2" + build), 0, ""},
      {"schema 2 with generation", manifestJSON(",\"schemaVersion\":2" + build + generation), 87, invalid},
      {"schema 3", manifestJSON(",\"schemaVersion\":3" + build + generation + fullDigests), 0, ""},
      {"schema 3 without generation", manifestJSON(",\"schemaVersion\":3" + build), 87, invalid},
      {"schema 3 bad generation", manifestJSON(",\"schemaVersion\":3" + build + ",\"targetGenerationIdentifier\":\"AB\""), 93,
       "The target application generation identifier is invalid."},
      {"schema 3 policy 2", manifestJSON(",\"schemaVersion\":3" + build + generation + ",\"ownershipSafetyPolicyVersion\":2"), 87,
       "The icon cache ownership-safety policy is unsupported."},
      {"schema 4", manifestJSON(",\"schemaVersion\":4" + build + generation), 87, invalid},
      {"empty build", manifestJSON(",\"schemaVersion\":2,\"operatingSystemBuild\":\"\""), 87, invalid},
      {"dotted build", manifestJSON(",\"schemaVersion\":2,\"operatingSystemBuild\":\"23.1\""), 87, invalid},
      {"65-byte build", manifestJSON(",\"schemaVersion\":2,\"operatingSystemBuild\":\"" + std::string(65, 'a') + "\""), 87, invalid},
      {"subset digests", manifestJSON(",\"schemaVersion\":3" + build + generation + ",\"installedEntrySHA256\":{\"" + kUUID1 + "\":\"" + hexDigest('a') + "\"}"), 87, invalid},
      {"upper-case digest", manifestJSON(",\"schemaVersion\":3" + build + generation + ",\"installedEntrySHA256\":{\"" + kUUID1 + "\":\"" + hexDigest('A') + "\",\"" + kUUID2 + "\":\"" + hexDigest('b') + "\"}"), 87, invalid},
      {"other bundle", "{\"bundleIdentifier\":\"other.App\",\"entryUUIDs\":[\"" + kUUID1 + "\"],\"schemaVersion\":1}", 87, invalid},
      {"descending", "{\"bundleIdentifier\":\"alpha.beta.App\",\"entryUUIDs\":[\"" + kUUID2 + "\",\"" + kUUID1 + "\"],\"schemaVersion\":1}", 87, invalid},
      {"lower-case UUID", "{\"bundleIdentifier\":\"alpha.beta.App\",\"entryUUIDs\":[\"abcdef00-1111-4111-8111-111111111111\"],\"schemaVersion\":1}", 13, "An icon cache entry has an invalid UUID filename."},
      {"no entries", "{\"bundleIdentifier\":\"alpha.beta.App\",\"entryUUIDs\":[],\"schemaVersion\":1}", 87, invalid},
      {"string schema", manifestJSON(",\"schemaVersion\":\"1\""), 87, invalid},
      {"missing schema", manifestJSON(""), 87, invalid},
      {"not JSON", "{", 87, invalid},
      {"array", "[]", 87, invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(".transaction-v1.json", c.content);
    if (c.code == 0) {
      EXPECT_TRUE(readTransactionManifest(fd.get(), kBundle));
    } else {
      EXPECT_STORE_FAILURE(readTransactionManifest(fd.get(), kBundle), c.code, c.message);
    }
  }
  // One byte over the limit of 16,384. Code 55 instead of 87 shows that the size is refused before
  // the content is parsed, since blanks alone are no valid manifest either.
  put(".transaction-v1.json", std::string(16385, ' '));
  EXPECT_STORE_FAILURE_CODE(readTransactionManifest(fd.get(), kBundle), 55);

  // Read again, every accepted manifest comes from the memo of decoded manifests: the same answers, and one kept
  // for its own bundle identifier is still refused to a reader that expects another.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", read again");
    put(".transaction-v1.json", c.content);
    if (c.code == 0) {
      const auto first = readTransactionManifest(fd.get(), kBundle);
      EXPECT_EQ(readTransactionManifest(fd.get(), kBundle), first);
      EXPECT_STORE_FAILURE(readTransactionManifest(fd.get(), "other.App"), 87, invalid);
    } else {
      EXPECT_STORE_FAILURE(readTransactionManifest(fd.get(), kBundle), c.code, c.message);
    }
  }
}

// The memo of decoded manifests answers by the exact bytes: a manifest rewritten with other bytes of the same size
// reads as its new bytes say, and far more manifests than the memo holds (it empties itself) each read as their own;
// emptied on purpose, nothing changes either.
TEST_F(TransactionRecordsTest, AManifestReadsAsItsBytesSayWhetherItsDecodingWasRememberedOrNot) {
  // Only one digest changes between the two writes, from a run of a to a run of c, so both texts
  // have the same length. The read between them puts the first decoding in the memo; a memo keyed
  // by name or size would then answer the second read with the old digest.
  writeTransactionManifest(tree.context(), kBundle, {kUUID1, kUUID2}, kGeneration,
                           DigestMap{{kUUID1, hexDigest('a')}, {kUUID2, hexDigest('b')}}, fd.get(), false, 1);
  ASSERT_EQ(readTransactionManifest(fd.get(), kBundle)->installedEntrySHA256->at(kUUID1), hexDigest('a'));
  writeTransactionManifest(tree.context(), kBundle, {kUUID1, kUUID2}, kGeneration,
                           DigestMap{{kUUID1, hexDigest('c')}, {kUUID2, hexDigest('b')}}, fd.get(), true, 1);
  EXPECT_EQ(readTransactionManifest(fd.get(), kBundle)->installedEntrySHA256->at(kUUID1), hexDigest('c'));

  std::vector<IconCacheBackupTransactionManifest> made;
  // The second entry number is the first plus 100,000, so it starts at 100,001, above the largest
  // first number, 24,000. No manifest repeats an entry and no two manifests are alike, so an
  // answer taken from the wrong one shows up as a difference.
  for (unsigned i = 1; i <= 24000; ++i) {
    IconCacheBackupTransactionManifest manifest;
    manifest.schemaVersion = 3;
    manifest.bundleIdentifier = kBundle;
    manifest.entryUUIDs = {uuidNumber(i), uuidNumber(i + 100000)};
    manifest.operatingSystemBuild = kBuild;
    manifest.targetGenerationIdentifier = kGeneration;
    manifest.installedEntrySHA256 = DigestMap{{uuidNumber(i), hexDigest('d')}, {uuidNumber(i + 100000), hexDigest('e')}};
    manifest.ownershipSafetyPolicyVersion = 1;
    made.push_back(std::move(manifest));
  }
  for (int pass = 0; pass < 2; ++pass) {
    // The first pass decodes all 24,000. The second starts with an emptied memo and takes every
    // 997th, from 0 to 23,928, which makes 25 samples.
    for (std::size_t i = 0; i < made.size(); i += pass ? 997 : 1) {
      const platform::Bytes bytes = encodeTransactionManifest(made[i]);
      ASSERT_EQ(decodeTransactionManifest(bytes, kBundle), made[i]) << "pass " << pass << ", manifest " << i;
    }
    forgetDecodedTransactionManifests();
  }
}

// The canonical text is read without a document: every text the writer publishes is read that way, and every text
// that way reads at all (the writer's, and any of thousands of texts one byte away from them) reads to the values the
// record reader gives; the rest is left to the record reader.
TEST_F(TransactionRecordsTest, TheCanonicalManifestReaderAgreesWithTheRecordReader) {
  // A fixed seed, with values taken by remainder and not through a distribution: the standard
  // fixes the sequence of this engine but not that of the distributions, so a failing text comes
  // back on every run.
  std::mt19937 random(4242);
  std::vector<IconCacheBackupTransactionManifest> manifests;
  for (int n = 0; n < 40; ++n) {
    // These manifests need not obey the rules of readTransactionManifest: entries may repeat, be
    // unsorted or be missing, and optional members come and go whatever the schema. That is enough
    // here, because the two readers are compared on how they turn text into values, not on
    // validity.
    IconCacheBackupTransactionManifest manifest;
    manifest.schemaVersion = 1 + static_cast<std::int64_t>(random() % 3);
    manifest.bundleIdentifier = n % 5 ? kBundle : "x";
    for (unsigned i = 0, count = random() % 4; i < count; ++i) manifest.entryUUIDs.push_back(uuidNumber(random() % 9));
    if (random() % 2) manifest.operatingSystemBuild = kBuild;
    if (random() % 2) manifest.targetGenerationIdentifier = kGeneration;
    if (random() % 2) {
      // Created before the loop that fills it, so a count of 0 leaves a present but empty map. It
      // is written as an empty object and must not read back as an absent member.
      manifest.installedEntrySHA256.emplace();
      for (unsigned i = 0, count = random() % 3; i < count; ++i)
        (*manifest.installedEntrySHA256)[uuidNumber(random() % 9)] = hexDigest(static_cast<char>('a' + i));
    }
    if (random() % 2) manifest.ownershipSafetyPolicyVersion = static_cast<std::int64_t>(random() % 12);
    manifests.push_back(std::move(manifest));
  }
  // The bytes likeliest to upset a reader of JSON: quote, backslash, brackets, separators, digits,
  // a space, a control character, DEL, the two halves of a UTF-8 letter and the letters of null.
  // The literal is split before the a because a hexadecimal escape takes every hex digit that
  // follows, and \xa9a would be one oversized escape.
  const std::string bytesTried = "\"\\{}[],:0123456789 \x01\x7f\xc3\xa9" "anull";
  std::size_t readCanonically = 0;
  for (const auto& manifest : manifests) {
    const platform::Bytes canonical = encodeTransactionManifest(manifest);
    ASSERT_EQ(readCanonicalTransactionManifest(canonical), manifest) << platform::stringFromBytes(canonical);
    std::vector<platform::Bytes> texts = {canonical};
    for (int n = 0; n < 400; ++n) {
      platform::Bytes text = canonical;
      // The position may equal the size, so that an insertion can also append after the closing
      // brace. Replacing and erasing have no byte there and leave the text as it was, hence their
      // checks.
      const std::size_t at = random() % (text.size() + 1);
      const auto byte = static_cast<std::uint8_t>(bytesTried[random() % bytesTried.size()]);
      switch (random() % 3) {
        case 0: if (at < text.size()) text[at] = byte; break;
        case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), byte); break;
        default: if (at < text.size()) text.erase(text.begin() + static_cast<std::ptrdiff_t>(at)); break;
      }
      texts.push_back(std::move(text));
    }
    for (const auto& text : texts) {
      const auto fast = readCanonicalTransactionManifest(text);
      // An empty result is no verdict on the text; it only leaves the text to the record reader.
      // What must never happen is an answer that differs from that reader's.
      if (!fast) continue;
      ++readCanonically;
      EXPECT_EQ(fast, readTransactionManifestDocument(text)) << platform::stringFromBytes(text);
    }
  }
  // The 40 canonical texts are each read, which alone makes the count 40. Asking for more keeps
  // the comparison above from passing merely because edited texts were all turned away.
  EXPECT_GT(readCanonically, manifests.size()) << "texts one byte away were read canonically too";
  // Integers up to 18 digits are read canonically; longer ones (some beyond what an int64_t holds) are left to the
  // record reader.
  for (const std::string digits : {"0", "7", "10", "123456789012345678", "1234567890123456789", "9223372036854775807",
                                   "9223372036854775808", "99999999999999999999999"}) {
    const std::string text = "{\"bundleIdentifier\":\"a\",\"entryUUIDs\":[],\"schemaVersion\":" + digits + "}";
    const auto fast = readCanonicalTransactionManifest(platform::byteView(text));
    EXPECT_EQ(fast.has_value(), digits.size() <= 18) << digits;
    if (fast) {
      EXPECT_EQ(fast, readTransactionManifestDocument(platform::byteView(text))) << digits;
    }
  }
  // Each text is valid JSON that differs from the writer's form in one respect: a trailing space,
  // members out of order, an escape, a fraction, digest keys out of order, an explicit null. The
  // canonical reader must give up on them rather than guess.
  for (const char* other : {"{\"bundleIdentifier\":\"a\",\"entryUUIDs\":[],\"schemaVersion\":1} ",
                            "{\"entryUUIDs\":[],\"bundleIdentifier\":\"a\",\"schemaVersion\":1}",
                            "{\"bundleIdentifier\":\"a\\u0041\",\"entryUUIDs\":[],\"schemaVersion\":1}",
                            "{\"bundleIdentifier\":\"a\",\"entryUUIDs\":[],\"schemaVersion\":1.0}",
                            "{\"bundleIdentifier\":\"a\",\"entryUUIDs\":[],\"installedEntrySHA256\":{\"b\":\"1\",\"a\":\"2\"},"
                            "\"schemaVersion\":1}",
                            "{\"bundleIdentifier\":\"a\",\"entryUUIDs\":[],\"operatingSystemBuild\":null,\"schemaVersion\":1}"})
    EXPECT_FALSE(readCanonicalTransactionManifest(platform::byteView(other))) << other;
}

// A valid journal for the tests to write or damage. The four digests differ, so a text or a reader
// that mixed up the two maps or the two entries would not compare equal.
IconCacheInstallJournal installJournal() {
  IconCacheInstallJournal journal;
  journal.bundleIdentifier = kBundle;
  journal.entryUUIDs = {kUUID1, kUUID2};
  journal.operatingSystemBuild = kBuild;
  journal.targetGenerationIdentifier = kGeneration;
  journal.preWriteEntrySHA256 = {{kUUID1, hexDigest('1')}, {kUUID2, hexDigest('2')}};
  journal.desiredEntrySHA256 = {{kUUID1, hexDigest('3')}, {kUUID2, hexDigest('4')}};
  return journal;
}

TEST_F(TransactionRecordsTest, JournalsHaveExactBytesReadBackEqualAndAreNeverReplaced) {
  IconCachePreparationJournal preparation{1, kBundle, {kUUID1}, kBuild, kGeneration};
  writePreparationJournal(preparation, kPreparationJournalName, fd.get());
  expectRecordFile(".prepare-v1.json");
  EXPECT_EQ(text(".prepare-v1.json"), "{\"bundleIdentifier\":\"alpha.beta.App\",\"entryUUIDs\":[\"" + kUUID1 +
                                          "\"],\"operatingSystemBuild\":\"23A344\",\"schemaVersion\":1,"
                                          "\"targetGenerationIdentifier\":\"" + kGeneration + "\"}");
  EXPECT_EQ(readPreparationJournal(fd.get(), kBundle), preparation);
  // Even the same journal may not be written twice: a journal already there records work under
  // way, and code 68 keeps it from being overwritten.
  EXPECT_STORE_FAILURE_CODE(writePreparationJournal(preparation, kPreparationJournalName, fd.get()), 68);

  const auto install = installJournal();
  writeInstallJournal(install, kInstallJournalName, fd.get());
  EXPECT_EQ(text(".install-v1.json"),
            "{\"bundleIdentifier\":\"alpha.beta.App\",\"desiredEntrySHA256\":{\"" + kUUID1 + "\":\"" + hexDigest('3') +
                "\",\"" + kUUID2 + "\":\"" + hexDigest('4') + "\"},\"entryUUIDs\":[\"" + kUUID1 + "\",\"" + kUUID2 +
                "\"],\"operatingSystemBuild\":\"23A344\",\"preWriteEntrySHA256\":{\"" + kUUID1 + "\":\"" +
                hexDigest('1') + "\",\"" + kUUID2 + "\":\"" + hexDigest('2') +
                "\"},\"schemaVersion\":1,\"targetGenerationIdentifier\":\"" + kGeneration + "\"}");
  EXPECT_EQ(readInstallJournal(fd.get(), kBundle), install);

  // 2,000 entries of 39 bytes make about 78,000 bytes. The name is a new one, so the refusal can
  // only concern the size, and it must come before any file appears under that name.
  IconCachePreparationJournal huge{1, kBundle, {}, kBuild, kGeneration};
  huge.entryUUIDs.assign(2000, kUUID3);
  EXPECT_STORE_FAILURE(writePreparationJournal(huge, "other.json", fd.get()), 87,
                       "The icon transaction recovery journal is too large.");
  EXPECT_FALSE(std::filesystem::exists(directory / "other.json"));
}

TEST_F(TransactionRecordsTest, HandMadeJournalsAreRefusedWithTheirOwnMessages) {
  const std::string prepareInvalid = "The icon preparation journal is invalid.";
  const std::string installInvalid = "The pending icon install journal is invalid.";
  // Takes the entries already quoted and separated by commas, so a row can give any list. The
  // first row uses a build unlike the fixture's and is accepted: the reader checks the form of the
  // build and leaves the comparison to its callers. A lower-case entry gives 87 here, where the
  // manifest gives 13.
  auto prepare = [&](const std::string& uuids, const std::string& build, const std::string& generation, int schema,
                     const std::string& bundle = kBundle) {
    return "{\"bundleIdentifier\":\"" + bundle + "\",\"entryUUIDs\":[" + uuids + "],\"operatingSystemBuild\":\"" + build +
           "\",\"schemaVersion\":" + std::to_string(schema) + ",\"targetGenerationIdentifier\":\"" + generation + "\"}";
  };
  const std::string one = "\"" + kUUID1 + "\"";
  struct Case {
    const char* name;
    std::string content;
    int code;
    std::string message;
  } cases[] = {
      {"valid, other build", prepare(one, "99Z999", kGeneration, 1), 0, ""},
      {"schema 2", prepare(one, kBuild, kGeneration, 2), 87, prepareInvalid},
      {"unsorted", prepare("\"" + kUUID2 + "\",\"" + kUUID1 + "\"", kBuild, kGeneration, 1), 87, prepareInvalid},
      {"lower-case UUID", prepare("\"abcdef00-1111-4111-8111-111111111111\"", kBuild, kGeneration, 1), 87, prepareInvalid},
      {"empty build", prepare(one, "", kGeneration, 1), 87, prepareInvalid},
      {"63-digit generation", prepare(one, kBuild, std::string(63, 'a'), 1), 93,
       "The target application generation identifier is invalid."},
      {"other bundle", prepare(one, kBuild, kGeneration, 1, "other.App"), 87, prepareInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(".prepare-v1.json", c.content);
    if (c.code == 0) {
      EXPECT_TRUE(readPreparationJournal(fd.get(), kBundle));
    } else {
      EXPECT_STORE_FAILURE(readPreparationJournal(fd.get(), kBundle), c.code, c.message);
    }
  }
  // The encoder does not validate, which lets a damaged journal be written and proves that the
  // reader does the refusing. Both maps must have exactly the listed entries as keys: one mutation
  // drops a key, the next adds a foreign one.
  auto mutateInstall = [&](auto change) {
    auto journal = installJournal();
    change(journal);
    put(".install-v1.json", platform::stringFromBytes(encodeInstallJournal(journal)));
    EXPECT_STORE_FAILURE(readInstallJournal(fd.get(), kBundle), 87, installInvalid);
  };
  mutateInstall([](IconCacheInstallJournal& j) { j.desiredEntrySHA256.erase(kUUID2); });
  mutateInstall([](IconCacheInstallJournal& j) { j.preWriteEntrySHA256[kUUID3] = hexDigest('5'); });
  mutateInstall([](IconCacheInstallJournal& j) { j.desiredEntrySHA256[kUUID1] = hexDigest('F'); });
  mutateInstall([](IconCacheInstallJournal& j) { j.schemaVersion = 2; });
}

// One entry has two authorised source digests and the other has one, the two list lengths the
// reader accepts. The entry allowed to be missing is one of the journal's own.
IconCacheRestoreJournal restoreJournal() {
  IconCacheRestoreJournal journal;
  journal.bundleIdentifier = kBundle;
  journal.entryUUIDs = {kUUID1, kUUID2};
  journal.operatingSystemBuild = kBuild;
  journal.targetGenerationIdentifier = kGeneration;
  journal.authorizedSourceSHA256 = {{kUUID1, {hexDigest('1'), hexDigest('2')}}, {kUUID2, {hexDigest('3')}}};
  journal.originalEntrySHA256 = {{kUUID1, hexDigest('a')}, {kUUID2, hexDigest('b')}};
  journal.allowedMissingEntryUUIDs = std::vector<std::string>{kUUID2};
  return journal;
}

TEST_F(TransactionRecordsTest, RestoreJournalBytesRoundTripAndRefusals) {
  const auto journal = restoreJournal();
  writeRestoreJournal(journal, kRestoreJournalName, fd.get());
  expectRecordFile(".restore-v1.json");
  EXPECT_EQ(text(".restore-v1.json"),
            "{\"allowedMissingEntryUUIDs\":[\"" + kUUID2 + "\"],\"authorizedSourceSHA256\":{\"" + kUUID1 + "\":[\"" +
                hexDigest('1') + "\",\"" + hexDigest('2') + "\"],\"" + kUUID2 + "\":[\"" + hexDigest('3') +
                "\"]},\"bundleIdentifier\":\"alpha.beta.App\",\"entryUUIDs\":[\"" + kUUID1 + "\",\"" + kUUID2 +
                "\"],\"operatingSystemBuild\":\"23A344\",\"originalEntrySHA256\":{\"" + kUUID1 + "\":\"" +
                hexDigest('a') + "\",\"" + kUUID2 + "\":\"" + hexDigest('b') +
                "\"},\"schemaVersion\":1,\"targetGenerationIdentifier\":\"" + kGeneration + "\"}");
  EXPECT_EQ(readRestoreJournal(fd.get(), kBundle), journal);
  EXPECT_STORE_FAILURE_CODE(writeRestoreJournal(journal, kRestoreJournalName, fd.get()), 68);

  // Begins from a fresh valid journal each time, so every refusal comes from the single change.
  // The message follows from the code: 87 for the journal, otherwise 93 for the generation.
  auto expectRead = [&](auto change, int code) {
    auto mutated = restoreJournal();
    change(mutated);
    put(".restore-v1.json", platform::stringFromBytes(encodeRestoreJournal(mutated)));
    if (code == 0) {
      EXPECT_NO_THROW(readRestoreJournal(fd.get(), kBundle));
    } else {
      EXPECT_STORE_FAILURE(readRestoreJournal(fd.get(), kBundle), code,
                           code == 87 ? "The pending icon restore journal is invalid."
                                      : "The target application generation identifier is invalid.");
    }
  };
  using J = IconCacheRestoreJournal;
  expectRead([](J& j) { j.allowedMissingEntryUUIDs = std::vector<std::string>{}; }, 0);
  expectRead([](J& j) { j.allowedMissingEntryUUIDs.reset(); }, 0);
  expectRead([](J& j) { j.schemaVersion = 2; }, 87);
  expectRead([](J& j) { j.bundleIdentifier = "other.App"; }, 87);
  expectRead([](J& j) { j.authorizedSourceSHA256.erase(kUUID2); }, 87);
  expectRead([](J& j) { j.allowedMissingEntryUUIDs = std::vector<std::string>{kUUID3}; }, 87);
  // The next five cases bound the list of authorised sources: not empty, not three, no repeat,
  // ascending, lower-case hex. Ascending order gives one set of digests a single spelling, so
  // equal journals have equal bytes.
  expectRead([](J& j) { j.authorizedSourceSHA256[kUUID2] = {}; }, 87);
  expectRead([](J& j) { j.authorizedSourceSHA256[kUUID2] = {hexDigest('1'), hexDigest('2'), hexDigest('3')}; }, 87);
  expectRead([](J& j) { j.authorizedSourceSHA256[kUUID2] = {hexDigest('1'), hexDigest('1')}; }, 87);
  expectRead([](J& j) { j.authorizedSourceSHA256[kUUID2] = {hexDigest('2'), hexDigest('1')}; }, 87);
  expectRead([](J& j) { j.authorizedSourceSHA256[kUUID2] = {hexDigest('A')}; }, 87);
  expectRead([](J& j) { j.originalEntrySHA256[kUUID2] = std::string(63, 'b'); }, 87);
  expectRead([](J& j) { j.operatingSystemBuild = "23.A"; }, 87);
  expectRead([](J& j) { j.targetGenerationIdentifier = std::string(64, 'A'); }, 93);
  put(".restore-v1.json", "{\"schemaVersion\":1}");
  EXPECT_STORE_FAILURE(readRestoreJournal(fd.get(), kBundle), 87, "The pending icon restore journal is invalid.");
}

TEST_F(TransactionRecordsTest, ReceiptIsExactlyTwentySevenBytesAndAnythingElseIsRefused) {
  EXPECT_FALSE(readRestoreCompletionReceipt(fd.get()));
  writeRestoreCompletionReceipt(fd.get());
  expectRecordFile(".restore-complete-v1");
  EXPECT_EQ(text(".restore-complete-v1"), "Kavro restore committed v1\n");
  EXPECT_EQ(readFile(directory / ".restore-complete-v1").size(), 27u);
  EXPECT_TRUE(readRestoreCompletionReceipt(fd.get()));
  // A valid receipt already in place satisfies a second write, so finishing a restore can be
  // repeated after an interruption. A receipt with other content is neither accepted nor repaired:
  // the write below fails with 82 and leaves the bytes as they were.
  EXPECT_NO_THROW(writeRestoreCompletionReceipt(fd.get())) << "repeating the write is harmless";
  put(".restore-complete-v1", "Kavro restore committed v1\n\n");
  EXPECT_STORE_FAILURE(readRestoreCompletionReceipt(fd.get()), 82, "The completed-restore receipt is invalid.");
  EXPECT_STORE_FAILURE(writeRestoreCompletionReceipt(fd.get()), 82, "The completed-restore receipt is invalid.");
  EXPECT_EQ(text(".restore-complete-v1"), "Kavro restore committed v1\n\n");
  put(".restore-complete-v1", std::string(129, 'x'));
  EXPECT_STORE_FAILURE_CODE(readRestoreCompletionReceipt(fd.get()), 55);
  // The text is right but the owner is not user 0, and the read fails with 55: correct content
  // does not count unless the file itself passes the checks.
  writeFile(directory / ".restore-complete-v1", restoreCompletionReceiptText(), 0600, 65534, 0);
  EXPECT_STORE_FAILURE_CODE(readRestoreCompletionReceipt(fd.get()), 55);
}

// The old and new entries overlap in the second UUID. Desired and staged digests are keyed by the
// new entries and the originals by the old ones, while the restorable live digests name only the
// first UUID, which is old and not new.
IconCacheRolloverJournal rolloverJournal() {
  IconCacheRolloverJournal journal;
  journal.bundleIdentifier = kBundle;
  journal.oldEntryUUIDs = {kUUID1, kUUID2};
  journal.newEntryUUIDs = {kUUID2, kUUID3};
  journal.operatingSystemBuild = kBuild;
  journal.targetGenerationIdentifier = kGeneration;
  journal.desiredEntrySHA256 = {{kUUID2, hexDigest('1')}, {kUUID3, hexDigest('2')}};
  journal.stagedBaselineSHA256 = {{kUUID2, hexDigest('3')}, {kUUID3, hexDigest('4')}};
  journal.oldOriginalSHA256 = {{kUUID1, hexDigest('5')}, {kUUID2, hexDigest('6')}};
  journal.restorableOldLiveSHA256 = {{kUUID1, hexDigest('7')}};
  return journal;
}

TEST_F(TransactionRecordsTest, RolloverJournalAndTombstoneBytesAndRules) {
  const auto journal = rolloverJournal();
  writeRolloverJournal(journal, fd.get());
  expectRecordFile(".rollover-v1.json");
  const std::string written = text(".rollover-v1.json");
  EXPECT_EQ(written.find("{\"bundleIdentifier\":\"alpha.beta.App\",\"desiredEntrySHA256\":{"), 0u);
  EXPECT_LT(written.find("\"newEntryUUIDs\""), written.find("\"oldEntryUUIDs\""));
  EXPECT_LT(written.find("\"restorableOldLiveSHA256\""), written.find("\"schemaVersion\":1"));
  EXPECT_EQ(readRolloverJournal(fd.get(), kBundle), journal);
  EXPECT_STORE_FAILURE_CODE(writeRolloverJournal(journal, fd.get()), 68);
  EXPECT_EQ(text(".rollover-v1.json"), written);

  auto expectJournal = [&](auto change, int code) {
    auto mutated = rolloverJournal();
    change(mutated);
    put(".rollover-v1.json", platform::stringFromBytes(encodeRolloverJournal(mutated)));
    if (code == 0) {
      EXPECT_NO_THROW(readRolloverJournal(fd.get(), kBundle));
    } else {
      EXPECT_STORE_FAILURE_CODE(readRolloverJournal(fd.get(), kBundle), code);
    }
  };
  using R = IconCacheRolloverJournal;
  // The restorable map may be empty, but adding the shared second UUID is refused with 87, because
  // that entry also belongs to the new set. An empty build passes here although the tombstone
  // further down refuses it.
  expectJournal([](R& j) { j.restorableOldLiveSHA256.clear(); }, 0);
  expectJournal([](R& j) { j.operatingSystemBuild = ""; }, 0);
  expectJournal([](R& j) { j.restorableOldLiveSHA256[kUUID2] = hexDigest('8'); }, 87);
  expectJournal([](R& j) { j.schemaVersion = 2; }, 87);
  expectJournal([](R& j) { j.newEntryUUIDs = {kUUID3, kUUID2}; }, 87);
  expectJournal([](R& j) { j.stagedBaselineSHA256[kUUID3] = std::string(63, '4'); }, 87);
  expectJournal([](R& j) { j.oldOriginalSHA256[kUUID1] = hexDigest('E'); }, 87);
  expectJournal([](R& j) { j.targetGenerationIdentifier = "x"; }, 93);
  expectJournal(
      [](R& j) {
        // The digest keys change together with the list and the restorable map is cleared, so the
        // lower-case spelling is what remains to refuse, and it is reported as a bad entry name
        // (13).
        const std::string lower = "abcdef00-0000-4000-8000-000000000000";
        j.oldEntryUUIDs = {kUUID1, lower};
        j.oldOriginalSHA256 = {{kUUID1, hexDigest('5')}, {lower, hexDigest('6')}};
        j.restorableOldLiveSHA256.clear();
      },
      13);
  put(".rollover-v1.json", "{\"schemaVersion\":1,\"bundleIdentifier\":\"alpha.beta.App\"}");
  EXPECT_STORE_FAILURE(readRolloverJournal(fd.get(), kBundle), 87, "The icon generation rollover journal is invalid.");

  auto old = journal;
  // The tombstone has a schema version of its own: the 7 set here must not reach its text, which
  // says 1. It keeps the entry lists and the original digests and drops the desired, staged and
  // restorable ones.
  old.schemaVersion = 7;
  writeRolloverTombstone(old, fd.get());
  expectRecordFile(".rollover-tombstone-v1.json");
  EXPECT_EQ(text(".rollover-tombstone-v1.json"),
            "{\"bundleIdentifier\":\"alpha.beta.App\",\"newEntryUUIDs\":[\"" + kUUID2 + "\",\"" + kUUID3 +
                "\"],\"oldEntryUUIDs\":[\"" + kUUID1 + "\",\"" + kUUID2 + "\"],\"oldOriginalSHA256\":{\"" + kUUID1 +
                "\":\"" + hexDigest('5') + "\",\"" + kUUID2 + "\":\"" + hexDigest('6') +
                "\"},\"operatingSystemBuild\":\"23A344\",\"schemaVersion\":1,\"targetGenerationIdentifier\":\"" +
                kGeneration + "\"}");
  EXPECT_EQ(readRolloverTombstone(fd.get(), kBundle), makeRolloverTombstone(journal));
  auto replaced = journal;
  replaced.operatingSystemBuild = "24B1";
  // Unlike the journal, which fails with 68 when it exists, a tombstone takes the place of the one
  // before it.
  writeRolloverTombstone(replaced, fd.get());
  EXPECT_EQ(readRolloverTombstone(fd.get(), kBundle)->operatingSystemBuild, "24B1") << "the tombstone is replaced";
  // The tombstone's build must be 1 to 64 bytes long without dots or hyphens; the four values miss
  // that by being empty, one byte too long, dotted and hyphenated.
  for (const std::string& build : {std::string(""), std::string(65, 'a'), std::string("24.1"), std::string("24-1")}) {
    auto bad = makeRolloverTombstone(journal);
    bad.operatingSystemBuild = build;
    put(".rollover-tombstone-v1.json", platform::stringFromBytes(encodeRolloverTombstone(bad)));
    EXPECT_STORE_FAILURE(readRolloverTombstone(fd.get(), kBundle), 87, "The icon generation rollover tombstone is invalid.");
  }
}

TEST_F(TransactionRecordsTest, StagedBaselineListingValidatesNamesAndFiles) {
  EXPECT_TRUE(listStagedBaselineFiles(fd.get()).empty());
  EXPECT_TRUE(stagedBaselineFilenames({}).empty());
  EXPECT_EQ(stagedBaselineFilenames({kUUID1}), std::vector<std::string>{".rollover-v1-" + kUUID1 + ".isdata"});
  put((".rollover-v1-" + kUUID1 + ".isdata").c_str(), "x");
  // The journal and the tombstone have names that begin much like a staged baseline's. They must
  // be passed over, not listed and not taken for malformed baselines.
  put(".rollover-v1.json", "{}");
  put(".rollover-tombstone-v1.json", "{}");
  EXPECT_EQ(listStagedBaselineFiles(fd.get()), std::set<std::string>{kUUID1});
  // A symbolic link under a well-formed baseline name fails the whole listing with 51, even with a
  // valid file beside it. It is removed again before the last case, so that the 13 there can only
  // come from the lower-case name.
  ASSERT_EQ(::symlink("x", (directory / (".rollover-v1-" + kUUID2 + ".isdata")).c_str()), 0);
  EXPECT_STORE_FAILURE_CODE(listStagedBaselineFiles(fd.get()), 51);
  std::filesystem::remove(directory / (".rollover-v1-" + kUUID2 + ".isdata"));
  put(".rollover-v1-abcdef00-1111-4111-8111-111111111111.isdata", "x");
  EXPECT_STORE_FAILURE_CODE(listStagedBaselineFiles(fd.get()), 13);
}

}  // namespace
}  // namespace quillet::helper::test
