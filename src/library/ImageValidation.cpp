#include "library/ImageValidation.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/qt/ImageReader.h"

namespace quillet::library {

namespace {

struct FileFacts {
  bool isRegular = false;
  bool isSymbolicLink = false;
  std::int64_t size = 0;
};

std::optional<FileFacts> fileFacts(const LibraryURL& url) {
  struct stat status {};
  if (::lstat(url.path.c_str(), &status) != 0) return std::nullopt;
  FileFacts facts;
  facts.isRegular = S_ISREG(status.st_mode);
  facts.isSymbolicLink = S_ISLNK(status.st_mode);
  facts.size = static_cast<std::int64_t>(status.st_size);
  return facts;
}

// Reads at most kMaximumImageBytes of a regular file, never following a link at the name.
std::optional<platform::Bytes> readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  platform::Bytes bytes;
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  bytes.resize(static_cast<std::size_t>(std::clamp<std::int64_t>(status.st_size, 0, kMaximumImageBytes)));
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t count = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (count == 0) break;
    filled += static_cast<std::size_t>(count);
  }
  ::close(fd);
  bytes.resize(filled);
  return bytes;
}

enum class HeaderVerdict { unreadable, tooLarge, acceptable };

HeaderVerdict checkHeader(platform::ByteView data, std::int64_t& width, std::int64_t& height) {
  const auto header = platform::readImageHeader(data);
  if (!header || header->imageCount < 1 || !header->pixelWidth || !header->pixelHeight) {
    return HeaderVerdict::unreadable;
  }
  width = *header->pixelWidth;
  height = *header->pixelHeight;
  if (width <= 0 || height <= 0) return HeaderVerdict::unreadable;
  if (width > kMaximumImagePixels || height > kMaximumImagePixels) return HeaderVerdict::tooLarge;
  return HeaderVerdict::acceptable;
}

}  // namespace

bool isValidLibraryImageData(platform::ByteView data) {
  if (static_cast<std::int64_t>(data.size()) > kMaximumImageBytes) return false;
  std::int64_t width = 0;
  std::int64_t height = 0;
  if (checkHeader(data, width, height) != HeaderVerdict::acceptable) return false;
  const auto maxPixelSize = static_cast<int>(std::min<std::int64_t>(512, std::max(width, height)));
  return platform::decodeThumbnail(data, maxPixelSize).has_value();
}

std::optional<platform::Bytes> readValidatedLocalImage(const LibraryURL& url) {
  if (!url.isFile) return std::nullopt;
  const auto facts = fileFacts(url);
  if (!facts || !facts->isRegular || facts->isSymbolicLink) return std::nullopt;
  if (facts->size <= 0 || facts->size > kMaximumImageBytes) return std::nullopt;
  auto bytes = readFile(url.path);
  if (!bytes || !isValidLibraryImageData(*bytes)) return std::nullopt;
  return bytes;
}

std::string localImageImportFailureReason(const LibraryURL& url) {
  if (!url.isFile) return "Only files on this Mac can be added to your library.";
  const auto facts = fileFacts(url);
  if (!facts || !facts->isRegular || facts->isSymbolicLink) return "That item isn\u2019t a readable image file.";
  if (facts->size <= 0) return "That file is empty.";
  if (facts->size > kMaximumImageBytes) return "Icons must be smaller than 16 MB.";
  const auto bytes = readFile(url.path);
  if (!bytes) return "That file couldn\u2019t be read.";
  std::int64_t width = 0;
  std::int64_t height = 0;
  switch (checkHeader(*bytes, width, height)) {
    case HeaderVerdict::unreadable:
      return "That file isn\u2019t an image Quillet can read.";
    case HeaderVerdict::tooLarge:
      return "Icons must be 4096 \u00d7 4096 pixels or smaller \u2014 that one is " + std::to_string(width) +
             " \u00d7 " + std::to_string(height) + ".";
    case HeaderVerdict::acceptable:
      break;
  }
  return "That image couldn\u2019t be decoded \u2014 the file may be damaged.";
}

}  // namespace quillet::library
