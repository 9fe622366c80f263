// The daemon's stored records run with the number-literal and duplicate-key tables (support/CodecTables.h), each
// through its public decoder of the stored bytes: the Finder-layer state file and mutation receipt (whose file
// identities hold the widest integers the daemon stores), the icon cache transaction manifest, the journals, the
// rollover records and the retired legacy archive manifest (the fuzz targets' seeds, as the record readers' test
// takes them).
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "FinderLayerSupport.h"
#include "HelperTestSupport.h"
#include "helper/finderlayer/FinderLayerRecord.h"
#include "helper/records/RestoreRecords.h"
#include "helper/records/RetiredLegacyArchive.h"
#include "helper/records/RolloverRecords.h"
#include "helper/records/TransactionJournals.h"
#include "helper/records/TransactionManifest.h"
#include "support/CodecTables.h"

namespace quillet::helper::test {
namespace {

using quillet::testing::CodecField;
using quillet::testing::refusalAsNothing;

platform::ByteView viewOf(const std::string& text) {
  return platform::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// The seed of the record readers' fuzz target for reader `index` (its first byte selects the reader).
std::string seedText(std::size_t index) {
  const std::filesystem::path corpus = std::filesystem::path(QUILLET_SOURCE_DIR) / "fuzz/corpus/helper_record_readers";
  const platform::Bytes seed = readFile(corpus / ("seed-" + std::to_string(index)));
  return std::string(seed.begin() + 1, seed.end());
}

TEST(DaemonRecordCodecTables, TheFinderLayerRecordsFollowTheNumberAndDuplicateKeyTables) {
  const std::string state = platform::stringFromBytes(encodeFinderLayerRecord(sampleFinderLayerRecord()));
  ApplicationFinderLayerMutationTicketPayload payload;
  payload.operationKind = ApplicationFinderLayerMutationKind::mask;
  payload.nonce = platform::Bytes(32, 7);
  payload.bundleIdentifier = "alpha.beta.App";
  payload.targetGenerationIdentifier = std::string(64, 'b');
  payload.applicationPath = "/Applications/Tool.app";
  payload.deviceID = 66306;
  payload.inode = 9;
  payload.birthTimeSeconds = -5;
  payload.birthTimeNanoseconds = 7;
  payload.expectedFinderInfo = finderInfoWithByte8(4);
  payload.desiredFinderInfo = finderInfoWithByte8(0);
  const std::string receipt = platform::stringFromBytes(encodeFinderMutationReceipt(payload));

  const auto stateField = [](auto field) {
    using T = decltype(field(ApplicationFinderLayerRecord{}));
    return refusalAsNothing<T>([field](const std::string& text) { return field(decodeFinderLayerRecord(viewOf(text))); });
  };
  const auto receiptField = [](auto field) {
    using T = decltype(field(ApplicationFinderLayerMutationTicketPayload{}));
    return refusalAsNothing<T>(
        [field](const std::string& text) { return field(decodeFinderMutationReceipt(viewOf(text))); });
  };
  quillet::testing::runCodecTables({
      CodecField::integer<std::uint64_t>("Finder-layer state", state, "deviceID",
                                         stateField([](const ApplicationFinderLayerRecord& r) { return r.identity.deviceID; })),
      CodecField::integer<std::uint64_t>("Finder-layer state", state, "inode",
                                         stateField([](const ApplicationFinderLayerRecord& r) { return r.identity.inode; })),
      CodecField::integer<std::int64_t>(
          "Finder-layer state", state, "birthTimeSeconds",
          stateField([](const ApplicationFinderLayerRecord& r) { return r.identity.birthTimeSeconds; })),
      CodecField::integer<std::int64_t>(
          "Finder-layer state", state, "birthTimeNanoseconds",
          stateField([](const ApplicationFinderLayerRecord& r) { return r.identity.birthTimeNanoseconds; })),
      CodecField::integer<std::uint64_t>(
          "Finder mutation receipt", receipt, "deviceID",
          receiptField([](const ApplicationFinderLayerMutationTicketPayload& p) { return p.deviceID; })),
      CodecField::integer<std::uint64_t>(
          "Finder mutation receipt", receipt, "inode",
          receiptField([](const ApplicationFinderLayerMutationTicketPayload& p) { return p.inode; })),
      CodecField::integer<std::int64_t>(
          "Finder mutation receipt", receipt, "birthTimeSeconds",
          receiptField([](const ApplicationFinderLayerMutationTicketPayload& p) { return p.birthTimeSeconds; })),
      CodecField::integer<std::int64_t>(
          "Finder mutation receipt", receipt, "birthTimeNanoseconds",
          receiptField([](const ApplicationFinderLayerMutationTicketPayload& p) { return p.birthTimeNanoseconds; })),
  });
}

TEST(DaemonRecordCodecTables, TheIconCacheRecordsFollowTheNumberAndDuplicateKeyTables) {
  // The schema version a record's public decoder read, nothing when it refused the record.
  const auto schemaOf = [](auto decode) {
    return refusalAsNothing<std::int64_t>([decode](const std::string& text) { return decode(viewOf(text)).schemaVersion; });
  };
  const auto manifestField = [](auto field) {
    return refusalAsNothing<std::int64_t>(
        [field](const std::string& text) { return field(decodeTransactionManifest(viewOf(text), kBundle)); });
  };
  const auto archiveField = [](auto field) {
    return refusalAsNothing<std::int64_t>(
        [field](const std::string& text) { return field(decodeRetiredLegacyArchiveManifest(viewOf(text))); });
  };
  // The schema version of each record has the one value its reader takes (3 for the manifest whose seed is of
  // the current schema, 1 elsewhere), and the manifest's ownership policy version is 1; the retired archive's
  // reader takes any version, which the archive's validation then refuses unless it is 1.
  const auto is = [](std::int64_t wanted) { return std::function<bool(std::int64_t)>([wanted](std::int64_t v) { return v == wanted; }); };
  quillet::testing::runCodecTables({
      CodecField::integer<std::int64_t>(
          "transaction manifest", seedText(0), "schemaVersion",
          manifestField([](const IconCacheBackupTransactionManifest& m) { return m.schemaVersion; }), is(3)),
      CodecField::integer<std::int64_t>("transaction manifest", seedText(0), "ownershipSafetyPolicyVersion",
                                        manifestField([](const IconCacheBackupTransactionManifest& m) {
                                          return m.ownershipSafetyPolicyVersion.value_or(-1);
                                        }),
                                        is(1)),
      CodecField::integer<std::int64_t>("preparation journal", seedText(1), "schemaVersion",
                                        schemaOf([](platform::ByteView b) { return decodePreparationJournal(b, kBundle); }), is(1)),
      CodecField::integer<std::int64_t>("install journal", seedText(2), "schemaVersion",
                                        schemaOf([](platform::ByteView b) { return decodeInstallJournal(b, kBundle); }), is(1)),
      CodecField::integer<std::int64_t>("restore journal", seedText(3), "schemaVersion",
                                        schemaOf([](platform::ByteView b) { return decodeRestoreJournal(b, kBundle); }), is(1)),
      CodecField::integer<std::int64_t>("rollover journal", seedText(4), "schemaVersion",
                                        schemaOf([](platform::ByteView b) { return decodeRolloverJournal(b, kBundle); }), is(1)),
      CodecField::integer<std::int64_t>("rollover tombstone", seedText(5), "schemaVersion",
                                        schemaOf([](platform::ByteView b) { return decodeRolloverTombstone(b, kBundle); }), is(1)),
      CodecField::integer<std::int64_t>(
          "retired archive manifest", seedText(6), "schemaVersion",
          archiveField([](const IconCacheRetiredLegacyArchiveManifest& m) { return m.schemaVersion; })),
      CodecField::integer<std::int64_t>(
          "retired archive manifest", seedText(6), "ownershipSafetyPolicyVersion",
          archiveField([](const IconCacheRetiredLegacyArchiveManifest& m) { return m.ownershipSafetyPolicyVersion; })),
  });
}

}  // namespace
}  // namespace quillet::helper::test
