// A pre-prune evidence plist is read from the user's Library: the loader must end in evidence or one of its
// errors, never a crash, whatever the file holds.
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <stdlib.h>
#include <string>
#include <system_error>
#include <unistd.h>

#include "maintenance/LegacyCleanupModes.h"

namespace {

// A private folder, removed when the process ends.
struct Folder {
  std::string path;
  Folder() {
    const char* base = std::getenv("TMPDIR");
    path = std::string(base && *base ? base : "/tmp") + "/quillet-fuzz-evidence-XXXXXX";
    if (::mkdtemp(path.data()) == nullptr) std::abort();
  }
  ~Folder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Folder folder;
  const std::string& directory = folder.path;
  static const std::string file = directory + "/f-before-legacy-defaults-prune-1.plist";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  const bool written = ::write(fd, data, size) == static_cast<ssize_t>(size);
  ::close(fd);
  if (!written) return 0;
  try {
    quillet::maintenance::QuilletLegacyFinderEvidenceLoader::loadPathEvidence(file, directory, ::geteuid(),
                                                                              "modifiedApps");
  } catch (const quillet::maintenance::EvidenceError&) {
  }
  return 0;
}
