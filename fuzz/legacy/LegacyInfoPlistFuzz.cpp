// An application bundle's Info.plist is anything its maker wrote: the metadata reader must end in a metadata
// identity or a migration error, never a crash, whatever the bytes (XML, binary or neither), with the legacy
// forms allowed.
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <stdlib.h>
#include <system_error>
#include <string>
#include <unistd.h>

#include "legacy/LegacyFinderCustomIconMigration.h"

namespace {
// A bundle in a private folder, removed when the process ends.
struct Bundle {
  std::string folder;
  std::string path;
  int fd = -1;
  int info = -1;
  Bundle() {
    const char* base = std::getenv("TMPDIR");
    folder = std::string(base && *base ? base : "/tmp") + "/quillet-fuzz-legacy-info-XXXXXX";
    if (::mkdtemp(folder.data()) == nullptr) std::abort();
    path = folder + "/Fuzz.app";
    std::filesystem::create_directories(path + "/Contents");
    info = ::open((path + "/Contents/Info.plist").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  ~Bundle() {
    if (info >= 0) ::close(info);
    if (fd >= 0) ::close(fd);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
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
