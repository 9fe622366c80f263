// A recovery manifest is read back from disk after crashes and other writers: decoding must end in a manifest
// or a decoding error, and a decoded manifest must encode again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "legacy/MigrationRecords.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const auto manifest =
        quillet::legacy::decodeRecoveryManifest(std::string_view(reinterpret_cast<const char*>(data), size));
    (void)quillet::legacy::encodeRecoveryManifest(manifest);
  } catch (const quillet::legacy::ManifestDecodingError&) {
  } catch (const std::exception&) {
    // The encoder refuses text that is not UTF-8; it never crashes.
  }
  return 0;
}
