// A Finder icon backup state file is read back from the user's folder, where anything may have been written:
// the decoder and every check must end in a value or one of the store's errors, never a crash.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "finder/FinderIconBackupStore.h"
#include "library/DurableFiles.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillet;
  static const finder::FinderIconBackupStore store("/nonexistent/FinderIconBackups");
  // The name of "/Users/a/x"; inputs naming other paths fail the name check after decoding.
  static const std::string filename = finder::FinderIconBackupStore::stateFilename("/Users/a/x");
  try {
    store.decodeState(platform::ByteView(data, size), filename, std::nullopt);
  } catch (const finder::FinderIconStoreError&) {
  } catch (const library::PersistenceError&) {
  }
  return 0;
}
