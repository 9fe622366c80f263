// The system-icon override manifest (manifest-v1.json, its backup and the copy in the user defaults) is read back
// from files and a defaults value that anything of the same user can write. The decoder must refuse what is not
// a valid snapshot of schema 1 to 4 (a newer schema with its own error) and never crash; a snapshot it accepts
// must pass the store's validity rules and come back unchanged after being written and read again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/Bytes.h"
#include "systemicons/support/OverrideStore.h"

namespace si = quillet::systemicons;
using Store = si::SystemIconOverrideStore;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > static_cast<std::size_t>(si::kMaximumOverrideSnapshotBytes)) return 0;
  std::optional<Store::Snapshot> snapshot;
  try {
    snapshot = Store::decodeSnapshot(quillet::platform::ByteView(data, size));
  } catch (const si::SystemIconOverrideStoreError& error) {
    if (error.kind() != si::SystemIconOverrideStoreError::Kind::unsupportedSchema) std::abort();
    return 0;
  }
  if (!snapshot) return 0;
  if (snapshot->schemaVersion < 1 || snapshot->schemaVersion > 4) std::abort();
  if (!Store::isValidSnapshot(snapshot->schemaVersion, snapshot->records, snapshot->pendingOverrides,
                              snapshot->pendingDeletionFilenames))
    std::abort();
  const std::string written = Store::encodeSnapshot(*snapshot);
  const std::optional<Store::Snapshot> again = Store::decodeSnapshot(quillet::platform::byteView(written));
  if (!again || !(*again == *snapshot)) std::abort();
  if (Store::encodeSnapshot(*again) != written) std::abort();
  // The dictionary of earlier versions is made from the records of every snapshot that was read.
  const auto legacy = Store::legacyOverridesDictionary(snapshot->records);
  if (legacy.size() > snapshot->records.size()) std::abort();
  return 0;
}
