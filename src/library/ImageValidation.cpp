#include "library/ImageValidation.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/BoundedFile.h"
#include "platform/UniqueFd.h"
#include "platform/qt/ImageReader.h"

namespace quillet::library {

namespace {

struct FileFacts {
  bool isRegular = false;
  bool unreadable = false;  // a regular file that could not be opened (permissions, descriptors, ...)
  std::int64_t size = 0;
};

// What the file at the path is, from a descriptor opened without following a final link and without waiting
// for a FIFO's writer; nothing for a missing file, a link or a name with a NUL.
std::optional<FileFacts> fileFacts(const LibraryURL& url) {
  if (url.path.find('\0') != std::string::npos) return std::nullopt;
  int raw;
  do {
    raw = ::open(url.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR || errno == ENXIO || errno == ENAMETOOLONG) {
      return std::nullopt;
    }
    return FileFacts{true, true, 0};
  }
  const platform::UniqueFd file(raw);
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return FileFacts{true, true, 0};
  return FileFacts{S_ISREG(status.st_mode), false, static_cast<std::int64_t>(status.st_size)};
}

// At most kMaximumImageBytes of a regular file, read by the shared bounded reader (no link followed, no wait on
// a FIFO, the type and size checked on the descriptor).
std::optional<platform::Bytes> readFile(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::nullopt;
  return platform::readBoundedRegularFile(path, static_cast<std::size_t>(kMaximumImageBytes));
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
  auto bytes = readFile(url.path);
  if (!bytes || bytes->empty() || !isValidLibraryImageData(*bytes)) return std::nullopt;
  return bytes;
}

std::string localImageImportFailureReason(const LibraryURL& url) {
  if (!url.isFile) return "Only files on this Mac can be added to your library.";
  const auto facts = fileFacts(url);
  if (!facts || !facts->isRegular) return "That item isn\u2019t a readable image file.";
  if (facts->unreadable) return "That file couldn\u2019t be read.";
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
