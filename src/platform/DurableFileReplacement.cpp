/*
 * The order of steps carries the guarantee: bytes and mode are synced before the rename shows them
 * at the target, and the folder is synced last to keep the rename.
 */
#include "platform/DurableFileReplacement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

#include "platform/DurableDirectories.h"
#include "platform/FileSystemCalls.h"

namespace quillet::platform {

void replaceFileDurably(const std::filesystem::path& target, const std::filesystem::path& temporary, ByteView bytes,
                        std::optional<mode_t> mode) {
  // When a mode is given, a newly created temporary stays private to its owner until fchmod sets
  // the final bits.
  const int fd = filecalls::openat(AT_FDCWD, temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                                   mode ? 0600 : 0666);
  if (fd < 0) throw std::runtime_error("cannot write " + temporary.string());
  std::size_t done = 0;
  bool written = true;
  while (done < bytes.size()) {
    // A write may take only part: if 4 of 10 bytes go, the next pass starts at offset 4 with 6
    // left.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      written = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  written = written && (!mode || ::fchmod(fd, *mode & 07777) == 0) && filecalls::fsync(fd) == 0;
  ::close(fd);
  if (!written) {
    filecalls::unlinkat(AT_FDCWD, temporary.c_str(), 0);
    throw std::runtime_error("cannot write " + temporary.string());
  }
  if (filecalls::renameat(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str()) != 0) {
    filecalls::unlinkat(AT_FDCWD, temporary.c_str(), 0);
    throw std::runtime_error("cannot write " + target.string());
  }
  // The rename has already happened, so a failure here throws with the new file in place and no
  // temporary to remove.
  try {
    syncDirectoryEntries(target.parent_path());
  } catch (const std::exception&) {
    throw std::runtime_error("cannot write " + target.string());
  }
}

}  // namespace quillet::platform
