// An application bundle's Info.plist is anything its maker wrote: the metadata reader must end in a metadata
// identity or a migration error, never a crash, whatever the bytes (XML, binary or neither), with the legacy
// forms allowed.
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <stdlib.h>
#include <string>
#include <unistd.h>

#include "legacy/LegacyFinderCustomIconMigration.h"

namespace {
struct Bundle {
  std::string path;
  int fd = -1;
  int info = -1;
  Bundle() {
    char pattern[] = "/tmp/legacy-info-fuzz-XXXXXX";
    path = ::mkdtemp(pattern);
    path += "/Fuzz.app";
    std::filesystem::create_directories(path + "/Contents");
    info = ::open((path + "/Contents/Info.plist").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Bundle bundle;
  if (::ftruncate(bundle.info, 0) != 0 || ::pwrite(bundle.info, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  try {
    quillet::legacy::readApplicationMetadata(bundle.fd, bundle.path, ::geteuid(), true, {"/Applications"});
  } catch (const quillet::legacy::MigrationError&) {
  }
  return 0;
}
