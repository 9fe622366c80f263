// Every transaction record the daemon reads back from disk goes through one of these decoders; a malformed
// record must fail with the reader's own failure, never crash. The first byte chooses the reader.
#include <cstddef>
#include <cstdint>

#include "helper/iconcache/IconCacheStoreFailure.h"
#include "helper/records/RestoreRecords.h"
#include "helper/records/RetiredLegacyArchive.h"
#include "helper/records/RolloverRecords.h"
#include "helper/records/TransactionJournals.h"
#include "helper/records/TransactionManifest.h"

using namespace quillet;
using namespace quillet::helper;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const platform::ByteView record(data + 1, size - 1);
  const char* bundle = "alpha.beta.App";
  try {
    switch (data[0] % 7) {
      case 0: {
        auto manifest = decodeTransactionManifest(record, bundle);
        // What was accepted must encode and decode to the same record.
        if (!(decodeTransactionManifest(encodeTransactionManifest(manifest), bundle) == manifest)) __builtin_trap();
        break;
      }
      case 1:
        decodePreparationJournal(record, bundle);
        break;
      case 2:
        decodeInstallJournal(record, bundle);
        break;
      case 3: {
        auto journal = decodeRestoreJournal(record, bundle);
        if (!(decodeRestoreJournal(encodeRestoreJournal(journal), bundle) == journal)) __builtin_trap();
        break;
      }
      case 4:
        decodeRolloverJournal(record, bundle);
        break;
      case 5:
        decodeRolloverTombstone(record, bundle);
        break;
      case 6:
        decodeRetiredLegacyArchiveManifest(record);
        break;
    }
  } catch (const IconCacheStoreFailure& failure) {
    const auto code = failure.code();
    if (code != 87 && code != 13 && code != 93 && code != 98) __builtin_trap();
  }
  return 0;
}
