// The override store's change records (manifest-v1.changes, beside the manifest) are read back from a file
// anything of the same user can write: every record's frame, digest, removals and snapshot document. Loading a
// store whose manifest and change records are the input's never crashes and fails, when it fails, only with the
// store's own error (a damaged file is kept aside). The input: two bytes (big-endian) giving the manifest's
// length, the manifest's bytes, then the change records' bytes. Each run starts from a fresh store folder.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/Paths.h"
#include "platform/UserDefaults.h"
#include "systemicons/support/OverrideStore.h"

namespace fs = std::filesystem;
namespace si = quillet::systemicons;

namespace {

const fs::path& world() {
  static const fs::path root = [] {
    std::string pattern = (fs::temp_directory_path() / "quillet-fuzz-overrides-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    fs::path made = pattern;
    fs::create_directories(made / "home");
    // The folder goes with the process.
    static const std::string removed = made.string();
    std::atexit([] { fs::remove_all(removed); });
    return made;
  }();
  return root;
}

void write(const fs::path& path, const std::uint8_t* data, std::size_t size) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::size_t manifestLength = (std::size_t{data[0]} << 8) | data[1];
  if (size < 2 + manifestLength) return 0;
  static const auto defaults = std::make_shared<quillet::platform::UserDefaults>("orvex.Quillet", world() / "Preferences");
  const fs::path directory = world() / "store";
  fs::remove_all(directory);
  fs::create_directories(directory);
  fs::permissions(directory, fs::perms::owner_all);
  si::SystemIconOverrideStore::Configuration configuration{
      directory, std::nullopt, defaults, nullptr, (world() / "home").string(),
      quillet::platform::Paths(world() / "system", world() / "Library")};
  si::SystemIconOverrideStore store(std::move(configuration));
  write(store.primaryURL, data + 2, manifestLength);
  write(store.changeLogURL, data + 2 + manifestLength, size - 2 - manifestLength);
  try {
    (void)store.loadSnapshot();
  } catch (const si::SystemIconOverrideStoreError&) {
    // A refusal of its own: damaged, of a newer schema, or changes that do not follow.
  }
  return 0;
}
