#include <gtest/gtest.h>

#include <filesystem>

#include "HelperTestSupport.h"
#include "helper/records/RestoreRecords.h"
#include "helper/records/RetiredLegacyArchive.h"
#include "helper/records/RolloverRecords.h"
#include "helper/records/TransactionJournals.h"
#include "helper/records/TransactionManifest.h"

namespace quillet::helper::test {
namespace {

// The record-reader fuzz target starts from one valid record per reader; each seed must really decode, or the
// fuzzer would only ever explore the refusal paths.
TEST(FuzzCorpus, EveryRecordReaderSeedIsAValidRecord) {
  const std::filesystem::path corpus = std::filesystem::path(QUILLET_SOURCE_DIR) / "fuzz/corpus/helper_record_readers";
  for (int reader = 0; reader < 7; ++reader) {
    SCOPED_TRACE(reader);
    const platform::Bytes seed = readFile(corpus / ("seed-" + std::to_string(reader)));
    ASSERT_FALSE(seed.empty());
    ASSERT_EQ(seed[0], reader);
    const platform::ByteView record = platform::ByteView(seed).subspan(1);
    switch (reader) {
      case 0: EXPECT_NO_THROW(decodeTransactionManifest(record, kBundle)); break;
      case 1: EXPECT_NO_THROW(decodePreparationJournal(record, kBundle)); break;
      case 2: EXPECT_NO_THROW(decodeInstallJournal(record, kBundle)); break;
      case 3: EXPECT_NO_THROW(decodeRestoreJournal(record, kBundle)); break;
      case 4: EXPECT_NO_THROW(decodeRolloverJournal(record, kBundle)); break;
      case 5: EXPECT_NO_THROW(decodeRolloverTombstone(record, kBundle)); break;
      case 6: EXPECT_NO_THROW(decodeRetiredLegacyArchiveManifest(record)); break;
    }
  }
}

}  // namespace
}  // namespace quillet::helper::test
