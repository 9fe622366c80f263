// Feeds arbitrary bytes to the library document decoder (files and the defaults mirror are outside input) and
// to the local theme import request decoder of the tool server; a decoded snapshot must encode again.
#include <cstddef>
#include <cstdint>

#include "library/LibraryPersistence.h"
#include "platform/Json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillet;
  const platform::ByteView bytes(data, size);
  try {
    if (auto snapshot = library::decodeSnapshotCandidate(bytes)) {
      (void)library::encodeSnapshot(*snapshot);
    }
  } catch (const library::PersistenceError&) {
  }
  try {
    const auto json = platform::json::parse(platform::stringFromBytes(bytes));
    auto request = library::localThemeImportFromJson(json);
    try {
      request.validate();
    } catch (const library::LocalLibraryError&) {
    }
  } catch (const std::exception&) {
  }
  return 0;
}
