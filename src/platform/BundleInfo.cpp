#include "platform/BundleInfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quillet::platform {

std::optional<plist::Value> readBundleInfo(const std::filesystem::path& bundle) {
  const int bundleFd = ::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (bundleFd < 0) return std::nullopt;
  const int contentsFd = ::openat(bundleFd, "Contents", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  ::close(bundleFd);
  if (contentsFd < 0) return std::nullopt;
  const int fd = ::openat(contentsFd, "Info.plist", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  ::close(contentsFd);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  Bytes bytes;
  const bool readable =
      ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= static_cast<off_t>(plist::kDefaultMaximumSize);
  if (readable) {
    std::uint8_t buffer[16384];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      bytes.insert(bytes.end(), buffer, buffer + n);
      if (bytes.size() > plist::kDefaultMaximumSize) break;
    }
  }
  ::close(fd);
  if (!readable) return std::nullopt;
  try {
    return plist::parse(bytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace quillet::platform
