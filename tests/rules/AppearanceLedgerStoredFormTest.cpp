// The ledger document keeps each record in the form its text reads back, without reading the text: for records of
// every kind of field, the kept form is the read-back form, field for field and byte for byte when written again,
// and the document's bytes are those of the whole snapshot encoded with the records as given (what was written
// before the read-back was left out: a date of minus zero is written "-0" and kept as zero).
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "platform/Json.h"
#include "rules/AppearanceLedgerDocument.h"
#include "rules/RuleCoding.h"

namespace quillet::rules {
namespace {

// Takes the long way round, encoding the record to text, parsing that text and decoding the
// result. The tests below use what comes out as the reference for the stored form, which is made
// without that trip.
AppliedTargetRecord readBack(const AppliedTargetRecord& record) {
  AppliedTargetRecord out;
  coding::decode(platform::json::parse(encodeAppliedTargetRecord(record)), "appliedLedger", out);
  return out;
}

// Only the inode and the date vary; the other parts of the identity are fixed. Two calls with the
// same inode therefore name the same target, which the replacement test relies on to find a record
// again.
AppliedTargetRecord fileRecord(std::uint64_t inode, double updatedAt) {
  AppliedTargetRecord r;
  r.targetIdentity = RuleTargetIdentity::fileSystem(1, inode, 1'700'000'000, 5, 32768);
  r.pathHint = "/home/user/Documents/f" + std::to_string(inode) + ".txt";
  r.targetKind.value = RuleTargetKind::File{Text("public.plain-text"), "txt"};
  r.source = ResolvedRuleSource{ResolvedRuleSource::ItemOverride{}};
  r.icon = RuleIconReference::libraryIcon("icon");
  r.status = AppliedTargetStatus::active();
  r.updatedAt = Date{updatedAt};
  return r;
}

// Every date case uses inode 10 and so has the same identity: a caller that puts the cases into
// one ledger must first give them identities of their own. The rule's UUID is random on each call,
// so expected and actual values have to come from the same returned list.
std::vector<std::pair<const char*, AppliedTargetRecord>> records() {
  std::vector<std::pair<const char*, AppliedTargetRecord>> cases;
  // The dates cover both signs of zero, whole and fractional values, and the ends of the double
  // range. From 2^54 on, doubles lie 4 apart, so 0x1.0p54 + 4 is the very next one and a writer
  // that drops digits would merge the two; 2^64 is one more than an unsigned 64-bit integer holds,
  // and 5e-324 is the smallest positive double.
  for (const double date : {0.0, -0.0, 1.7e12, 1.7e12 + 0.5, 0.1, -1e-7, 1e300, -123456.789, 0x1.0p54, 0x1.0p54 + 4,
                            0x1.0p64, 5e-324}) {
    cases.emplace_back("a date", fileRecord(10, date));
  }
  AppliedTargetRecord texts = fileRecord(11, 1.7e12);
  // Mixes characters that JSON must escape (quote, backslash, control bytes) with an e followed by
  // a combining accent and a character of four UTF-8 bytes. The accent must come back as its own
  // code point, not composed with the letter.
  texts.pathHint = "/home/user/\"quoted\" \\ back/slash/Cafe\xCC\x81/\xF0\x9F\x98\x80/\x01\x1F\x7F tab\t";
  texts.status = AppliedTargetStatus{AppliedTargetStatus::Failed{Text("line\nbreak \xE2\x80\xA8 and \\u0000")}};
  cases.emplace_back("escaped and composed texts", texts);
  AppliedTargetRecord folder = fileRecord(12, 1.7e12);
  folder.targetKind.value = RuleTargetKind::Folder{Text("documents"), FolderRole::documents};
  folder.source = ResolvedRuleSource{ResolvedRuleSource::UserRule{UUID::random()}};
  folder.icon = RuleIconReference{RuleIconReference::ThemeAsset{7, "3", 9, "https://catalog.example/9",
                                                                "asset.png", std::string(64, 'a')}};
  folder.status = AppliedTargetStatus::pendingApply();
  cases.emplace_back("a folder from a rule, a theme asset, pending", folder);
  AppliedTargetRecord application;
  application.targetIdentity = RuleTargetIdentity::application("com.example.app");
  application.pathHint = "/Applications/App.app";
  application.targetKind.value = RuleTargetKind::Application{"com.example.app", "App"};
  // The largest signed 64-bit value has no exact double: a number read through a double would come
  // back as 2^63.
  application.source = ResolvedRuleSource{ResolvedRuleSource::Theme{std::numeric_limits<std::int64_t>::max(), "1", "a"}};
  application.icon = RuleIconReference{RuleIconReference::VerifiedThemeLibraryIcon{"icon", std::string(64, 'b')}};
  application.status = AppliedTargetStatus{AppliedTargetStatus::Quarantined{Text("held")}};
  application.updatedAt = Date{-0.0};
  ApplicationGenerationFingerprint fingerprint;
  fingerprint.deviceID = std::numeric_limits<std::uint64_t>::max();
  fingerprint.inode = 2;
  fingerprint.birthTimeSeconds = std::numeric_limits<std::int64_t>::min();
  fingerprint.birthTimeNanoseconds = 999'999'999;
  fingerprint.infoPlistDeviceID = 3;
  fingerprint.infoPlistInode = 4;
  fingerprint.infoPlistModificationTimeSeconds = -1;
  fingerprint.infoPlistModificationTimeNanoseconds = 0;
  fingerprint.versionMetadataSHA256 = std::string(64, 'c');
  application.applicationGenerationFingerprint = fingerprint;
  application.satisfiedApplicationReapplyRequestGeneration = std::numeric_limits<std::uint64_t>::max();
  application.iconServicesIndexEpoch = Text("1234-1700000000.5");
  cases.emplace_back("an application with every optional field", application);
  // Copied from the application, so it has the same identity; the fingerprint and the epoch are
  // cleared below, while the reapply generation and the date of minus zero carry over.
  AppliedTargetRecord unavailable = application;
  unavailable.status = AppliedTargetStatus{AppliedTargetStatus::Unavailable{Text("")}};
  unavailable.applicationGenerationFingerprint.reset();
  unavailable.iconServicesIndexEpoch.reset();
  unavailable.icon = RuleIconReference{RuleIconReference::ManagedAsset{"asset.icns", std::string(64, 'd')}};
  cases.emplace_back("unavailable, no optional fields", unavailable);
  return cases;
}

TEST(AppearanceLedgerStoredForm, IsTheRecordAsItsTextReadsBackFieldForFieldAndByteForByte) {
  for (const auto& [what, record] : records()) {
    SCOPED_TRACE(what);
    // All the date cases have the same label, so the value is traced too, to tell which one
    // failed.
    SCOPED_TRACE(record.updatedAt.millisecondsSince1970);
    const AppliedTargetRecord expected = readBack(record);
    const AppliedTargetRecord stored = storedAppliedTargetRecord(record);
    EXPECT_EQ(stored, expected);
    // Minus zero compares equal to zero, so comparing values cannot show a lost or kept sign; the
    // sign bit is compared on its own.
    EXPECT_EQ(std::signbit(stored.updatedAt.millisecondsSince1970),
              std::signbit(expected.updatedAt.millisecondsSince1970));
    EXPECT_EQ(encodeAppliedTargetRecord(stored), encodeAppliedTargetRecord(expected));
    // A record read back is its own stored form.
    EXPECT_EQ(encodeAppliedTargetRecord(storedAppliedTargetRecord(expected)), encodeAppliedTargetRecord(expected));
  }
}

TEST(AppearanceLedgerStoredForm, TheDocumentHoldsTheReadBackRecordsAndTheirBytes) {
  AppearanceLedger ledger;
  std::vector<AppliedTargetRecord> readBackRecords, givenRecords;
  std::uint64_t inode = 100;
  // Taken by value, because the identity is rewritten before the record is used.
  for (auto [what, record] : records()) {
    // The fourteen file and folder records get inodes 101 to 114, so that each has its own place
    // in the ledger. The read-back copy is made after this, so both lists carry the new identity.
    if (!record.targetIdentity.isApplication()) record.targetIdentity = RuleTargetIdentity::fileSystem(1, ++inode, 1, 0, 32768);
    // The second application record has the identity of the first and is skipped here, before
    // either list grows; the lists and the ledger stay at fifteen records each.
    if (ledger.contains(record.targetIdentity)) continue;
    readBackRecords.push_back(readBack(record));
    givenRecords.push_back(record);
    ledger.emplace(record.targetIdentity, record);
  }
  AppearanceLedgerDocument document({}, {"/Applications"}, {});
  document.update(ledger);
  // Both lists are put in the document's own order, so that index i means the same record in each
  // and in what the document returns.
  std::sort(readBackRecords.begin(), readBackRecords.end(), AppearanceLedgerDocument::isOrderedBefore);
  std::sort(givenRecords.begin(), givenRecords.end(), AppearanceLedgerDocument::isOrderedBefore);
  const std::vector<AppliedTargetRecord> kept = document.records();
  ASSERT_EQ(kept.size(), readBackRecords.size());
  AppearanceSnapshot base;
  base.revision = 4;
  AppearanceSnapshot whole = base;
  // The whole snapshot gets the records as given, not as read back: the document must produce
  // these bytes although it keeps the read-back form.
  whole.appliedLedger = givenRecords;
  const std::string expected = encodeAppearanceSnapshot(whole);
  const platform::Bytes bytes = document.encodeWith(base);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(kept[i], readBackRecords[i]);
    EXPECT_EQ(encodeAppliedTargetRecord(kept[i]), encodeAppliedTargetRecord(readBackRecords[i]));
  }
}

// A record replaced keeps its place in the ledger's order; the document's bytes and size follow every
// replacement, removal and return as a whole encoding of the ledger would give them.
TEST(AppearanceLedgerStoredForm, ReplacedRecordsKeepTheirPlaceAndTheBytesFollow) {
  std::vector<AppliedTargetRecord> stored;
  for (std::uint64_t inode : {5, 17, 3, 42, 9}) stored.push_back(readBack(fileRecord(inode, 1.7e12)));
  std::sort(stored.begin(), stored.end(), AppearanceLedgerDocument::isOrderedBefore);
  AppearanceLedgerDocument document(stored, {"/Applications"}, {});
  AppearanceLedger ledger;
  for (const AppliedTargetRecord& r : stored) ledger.emplace(r.targetIdentity, r);
  // Builds the expected state anew from the ledger at each step, so an error left behind by one
  // incremental update shows at that step or at a later one.
  auto expectMatches = [&](const char* step) {
    SCOPED_TRACE(step);
    std::vector<AppliedTargetRecord> given;
    for (const auto& [identity, record] : ledger) given.push_back(record);
    std::sort(given.begin(), given.end(), AppearanceLedgerDocument::isOrderedBefore);
    AppearanceSnapshot whole;
    whole.appliedLedger = given;
    const platform::Bytes bytes = document.encodeWith(AppearanceSnapshot{});
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), encodeAppearanceSnapshot(whole));
    // The text size counts the records and one separator byte between neighbours: five records add
    // 4. The empty case is apart because 0 - 1 would wrap in an unsigned size.
    std::size_t size = given.empty() ? 0 : given.size() - 1;
    for (const AppliedTargetRecord& r : given) size += encodeAppliedTargetRecord(r).size();
    EXPECT_EQ(document.textSize(), size);
    EXPECT_EQ(document.count(), given.size());
    std::vector<AppliedTargetRecord> kept = document.records();
    ASSERT_EQ(kept.size(), given.size());
    for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i].targetIdentity, given[i].targetIdentity);
  };
  // Applies the changes to the ledger first and then hands the document the identities touched. A
  // removed record is named there too: its absence from the ledger is what tells the document to
  // drop it.
  auto change = [&](std::vector<std::pair<std::uint64_t, std::size_t>> changes) {  // inode, path length (0: removed)
    std::vector<RuleTargetIdentity> touched;
    for (const auto& [inode, length] : changes) {
      // The length also moves the date, so {17, 200} gives 1700000000200 and a replacement differs
      // in more than its path. For a removal only the identity of this record is used.
      AppliedTargetRecord r = fileRecord(inode, 1.7e12 + static_cast<double>(length));
      touched.push_back(r.targetIdentity);
      // Erased even when a new record follows, since emplace would leave an existing entry as it
      // was.
      ledger.erase(r.targetIdentity);
      if (length == 0) continue;
      r.pathHint = "/home/user/" + std::string(length, 'p');
      ledger.emplace(r.targetIdentity, r);
    }
    document.update(ledger, touched);
  };
  expectMatches("as stored");
  change({{17, 200}});
  expectMatches("the middle record longer");
  change({{3, 1}, {9, 300}});
  expectMatches("the first shorter, the last longer");
  change({{42, 0}});
  expectMatches("one removed");
  change({{42, 20}, {17, 2}});
  expectMatches("the removed one back, another shorter");
  AppliedTargetRecord put = fileRecord(5, 1.8e12);
  put.pathHint = "/home/user/put";
  const std::size_t before = document.textSize();
  // The path shrinks from 27 characters to 14, so the growth returned is negative. Both sizes are
  // cast to signed before subtracting, as the unsigned difference would wrap.
  const std::ptrdiff_t growth = document.put(put);
  EXPECT_EQ(static_cast<std::ptrdiff_t>(document.textSize()) - static_cast<std::ptrdiff_t>(before), growth);
  // The document was changed directly by put, so the ledger must follow before the two are
  // compared; identity 5 is already present and has to be overwritten.
  ledger.insert_or_assign(put.targetIdentity, put);
  expectMatches("one put");
}

// The stable key is the stored form's identity text: each identity's key as written, made in storage of its own
// and as the string the records carry.
TEST(AppearanceLedgerStoredForm, TheStableKeyTextIsTheStableKey) {
  using Limits64 = std::numeric_limits<std::int64_t>;
  struct Case {
    const char* what;
    RuleTargetIdentity identity;
    std::string key;
  };
  // A file system key takes at most 97 bytes: the prefix of 3, four colons, two unsigned numbers
  // of 20 digits, two signed ones of 20 characters and one of 10 digits. An application key has no
  // such limit, so identifiers of 108 and 109 characters, giving keys of 112 and 113 bytes, test
  // both sides of the length that fits.
  const std::vector<Case> cases = {
      {"zeros", RuleTargetIdentity::fileSystem(0, 0, 0, 0, 0), "fs:0:0:0:0:0"},
      {"ordinary", RuleTargetIdentity::fileSystem(16777220, 1234567, 1'700'000'000, 999'999'999, 32768),
       "fs:16777220:1234567:1700000000:999999999:32768"},
      {"largest",
       RuleTargetIdentity::fileSystem(std::numeric_limits<std::uint64_t>::max(),
                                      std::numeric_limits<std::uint64_t>::max(), Limits64::max(), Limits64::max(),
                                      std::numeric_limits<std::uint32_t>::max()),
       "fs:18446744073709551615:18446744073709551615:9223372036854775807:9223372036854775807:4294967295"},
      {"negative", RuleTargetIdentity::fileSystem(1, 2, Limits64::min(), Limits64::min(), 1),
       "fs:1:2:-9223372036854775808:-9223372036854775808:1"},
      {"an application", RuleTargetIdentity::application("com.example.app"), "app:com.example.app"},
      {"an application with composed characters", RuleTargetIdentity::application("com.example.Cafe\xCC\x81"),
       "app:com.example.Cafe\xCC\x81"},
      {"an application, empty", RuleTargetIdentity::application(""), "app:"},
      {"an application that just fits", RuleTargetIdentity::application(std::string(108, 'a')),
       "app:" + std::string(108, 'a')},
      {"an application one longer", RuleTargetIdentity::application(std::string(109, 'b')),
       "app:" + std::string(109, 'b')},
      {"an application far longer", RuleTargetIdentity::application(std::string(4000, 'c')),
       "app:" + std::string(4000, 'c')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The view is compared within the same expression because the StableKeyText it comes from is a
    // temporary, gone when the statement ends.
    EXPECT_EQ(StableKeyText(c.identity).view(), c.key);
    EXPECT_EQ(c.identity.stableKey(), c.key);
  }
}

}  // namespace
}  // namespace quillet::rules
