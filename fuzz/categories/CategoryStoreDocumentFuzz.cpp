// The category icon store's document (category-overrides-v1.json and its backup) is read back from files that
// anything of the same user can write. A document is taken as the store takes a candidate: decoded (a newer
// schema with its own error, anything else unusable with std::invalid_argument) and then checked record by
// record. Nothing may crash; a document that passes both steps must be written within the size bound and read back
// to the same snapshot, again and again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "categories/OverridePersistence.h"
#include "platform/Bytes.h"

namespace cat = quillet::categories;
using Persistence = cat::OverridePersistence;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > static_cast<std::size_t>(cat::kMaximumSnapshotBytes)) return 0;
  cat::OverrideSnapshot snapshot;
  try {
    snapshot = Persistence::decodeSnapshot(quillet::platform::ByteView(data, size));
  } catch (const Persistence::StoreError& error) {
    if (error.kind() != Persistence::StoreError::Kind::unsupportedSchema) std::abort();
    return 0;
  } catch (const std::invalid_argument&) {
    return 0;
  }
  try {
    Persistence::validate(snapshot.overrides);
  } catch (const Persistence::StoreError& error) {
    if (error.kind() != Persistence::StoreError::Kind::invalidRecord &&
        error.kind() != Persistence::StoreError::Kind::tooManyOverrides)
      std::abort();
    return 0;
  }
  if (snapshot.schemaVersion != 1) std::abort();
  quillet::platform::Bytes written;
  try {
    written = Persistence::encodeSnapshot(snapshot.revision, snapshot.overrides);
  } catch (const Persistence::StoreError& error) {
    // The written form can be longer than the input it was read from (escapes, number forms), so a valid
    // document near the bound may be refused when written; nothing else may fail.
    if (error.kind() != Persistence::StoreError::Kind::snapshotTooLarge) std::abort();
    return 0;
  }
  const cat::OverrideSnapshot again = Persistence::decodeSnapshot(written);
  if (!(again == snapshot)) std::abort();
  Persistence::validate(again.overrides);
  // Written again, the same values (not always the same bytes: a date of -0 reads back as 0).
  if (!(Persistence::decodeSnapshot(Persistence::encodeSnapshot(again.revision, again.overrides)) == snapshot))
    std::abort();
  return 0;
}
