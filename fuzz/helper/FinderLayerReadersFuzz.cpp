// Everything the Finder-layer store reads from places others can write: an application's Info.plist (as root,
// from any bundle) and the journal's state files and receipts. Each must fail with its own error, never crash;
// an accepted state file must encode and decode to the same record. The first byte chooses the reader.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "helper/finderlayer/ApplicationAccess.h"
#include "helper/finderlayer/FinderLayerRecord.h"
#include "platform/PropertyList.h"

using namespace quillet;
using namespace quillet::helper;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const platform::ByteView input(data + 1, size - 1);
  try {
    switch (data[0] % 3) {
      case 0:
        bundleIdentifierFromInfoPlist(input);
        break;
      case 1: {
        const auto record = decodeFinderLayerRecord(input);
        if (!(decodeFinderLayerRecord(encodeFinderLayerRecord(record)) == record)) __builtin_trap();
        break;
      }
      default: {
        const auto receipt = decodeFinderMutationReceipt(input);
        if (!(decodeFinderMutationReceipt(encodeFinderMutationReceipt(receipt)) == receipt)) __builtin_trap();
        break;
      }
    }
  } catch (const ApplicationFinderLayerFailure&) {
  } catch (const platform::plist::ParseError&) {
  }
  return 0;
}
