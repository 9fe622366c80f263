#include "platform/BoundedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/UniqueFd.h"

namespace quillet::platform {

static_assert(AT_FDCWD == -100, "readBoundedRegularFile passes AT_FDCWD by value");

std::optional<Bytes> readBoundedRegularFileAt(int directory, const char* name, std::size_t limit) {
  int raw;
  do {
    raw = ::openat(directory, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return std::nullopt;
  const UniqueFd file(raw);
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 0 ||
      static_cast<std::uint64_t>(status.st_size) > limit)
    return std::nullopt;
  Bytes bytes(static_cast<std::size_t>(status.st_size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(file.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;  // a read error, or the file shrank under us
    done += static_cast<std::size_t>(n);
  }
  // One byte more means the file grew under us: refuse it rather than hand on half of it.
  std::uint8_t extra;
  ssize_t more;
  do {
    more = ::read(file.get(), &extra, 1);
  } while (more < 0 && errno == EINTR);
  if (more != 0) return std::nullopt;
  return bytes;
}

}  // namespace quillet::platform
