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

AppliedTargetRecord readBack(const AppliedTargetRecord& record) {
  AppliedTargetRecord out;
  coding::decode(platform::json::parse(encodeAppliedTargetRecord(record)), "appliedLedger", out);
  return out;
}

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

std::vector<std::pair<const char*, AppliedTargetRecord>> records() {
  std::vector<std::pair<const char*, AppliedTargetRecord>> cases;
  for (const double date : {0.0, -0.0, 1.7e12, 1.7e12 + 0.5, 0.1, -1e-7, 1e300, -123456.789, 0x1.0p54, 0x1.0p54 + 4,
                            0x1.0p64, 5e-324}) {
    cases.emplace_back("a date", fileRecord(10, date));
  }
  AppliedTargetRecord texts = fileRecord(11, 1.7e12);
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
    SCOPED_TRACE(record.updatedAt.millisecondsSince1970);
    const AppliedTargetRecord expected = readBack(record);
    const AppliedTargetRecord stored = storedAppliedTargetRecord(record);
    EXPECT_EQ(stored, expected);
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
  for (auto [what, record] : records()) {
    if (!record.targetIdentity.isApplication()) record.targetIdentity = RuleTargetIdentity::fileSystem(1, ++inode, 1, 0, 32768);
    if (ledger.contains(record.targetIdentity)) continue;
    readBackRecords.push_back(readBack(record));
    givenRecords.push_back(record);
    ledger.emplace(record.targetIdentity, record);
  }
  AppearanceLedgerDocument document({}, {"/Applications"}, {});
  document.update(ledger);
  std::sort(readBackRecords.begin(), readBackRecords.end(), AppearanceLedgerDocument::isOrderedBefore);
  std::sort(givenRecords.begin(), givenRecords.end(), AppearanceLedgerDocument::isOrderedBefore);
  const std::vector<AppliedTargetRecord> kept = document.records();
  ASSERT_EQ(kept.size(), readBackRecords.size());
  AppearanceSnapshot base;
  base.revision = 4;
  AppearanceSnapshot whole = base;
  whole.appliedLedger = givenRecords;
  const std::string expected = encodeAppearanceSnapshot(whole);
  const platform::Bytes bytes = document.encodeWith(base);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(kept[i], readBackRecords[i]);
    EXPECT_EQ(encodeAppliedTargetRecord(kept[i]), encodeAppliedTargetRecord(readBackRecords[i]));
  }
}

}  // namespace
}  // namespace quillet::rules
