// The thumbnails of get_theme: image 0 of a file, scaled down to a longer side of at most 256 pixels, as PNG.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>

#include "toolserver/QuilletLibraryTools.h"

namespace quillet::toolserver {

namespace {

constexpr int kThumbnailMaxPixelSize = 256;
// Library images are at most 16 MiB; anything larger is not read.
constexpr off_t kMaximumImageFileSize = 32 * 1024 * 1024;

std::optional<QByteArray> readImageFile(const std::string& path) {
  // O_NOFOLLOW refuses a link as the last part of the path. O_NONBLOCK keeps the open from hanging
  // on a FIFO without a writer, before fstat can reject it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<QByteArray> bytes;
  // Asked of the open descriptor, so the answer concerns the very file that is read. An empty file
  // gives nothing.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size <= kMaximumImageFileSize) {
    QByteArray data(static_cast<qsizetype>(st.st_size), Qt::Uninitialized);
    qsizetype filled = 0;
    while (filled < data.size()) {
      const ssize_t n = ::read(fd, data.data() + filled, static_cast<size_t>(data.size() - filled));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      filled += n;
    }
    // The file may have shrunk since fstat; this cuts off the tail that was never filled.
    data.truncate(filled);
    bytes = std::move(data);
  }
  ::close(fd);
  return bytes;
}

}  // namespace

std::optional<nlohmann::json> thumbnailImageContent(const std::string& path) {
  const std::optional<QByteArray> data = readImageFile(path);
  if (!data || data->isEmpty()) return std::nullopt;
  QBuffer input;
  input.setData(*data);
  input.open(QIODevice::ReadOnly);
  QImageReader reader(&input);
  reader.setAutoTransform(true);
  const QSize size = reader.size();
  // Scales while decoding, so 1024x512 comes out as 256x128. The size is that before any rotation,
  // which does not matter as the bounding box is square.
  if (size.isValid() && (size.width() > kThumbnailMaxPixelSize || size.height() > kThumbnailMaxPixelSize)) {
    reader.setScaledSize(size.scaled(kThumbnailMaxPixelSize, kThumbnailMaxPixelSize, Qt::KeepAspectRatio));
  }
  QImage image = reader.read();
  if (image.isNull()) return std::nullopt;
  // Catches images whose reader could not tell their size beforehand, and any that still came out
  // too large.
  if (image.width() > kThumbnailMaxPixelSize || image.height() > kThumbnailMaxPixelSize) {
    image = image.scaled(kThumbnailMaxPixelSize, kThumbnailMaxPixelSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  }
  QByteArray png;
  // The buffer writes straight into png, which therefore has to outlive it.
  QBuffer output(&png);
  output.open(QIODevice::WriteOnly);
  QImageWriter writer(&output, "png");
  if (!writer.write(image)) return std::nullopt;
  const QByteArray base64 = png.toBase64();
  return nlohmann::json::object({{"type", "image"},
                                 {"mimeType", "image/png"},
                                 {"data", std::string(base64.constData(), static_cast<std::size_t>(base64.size()))}});
}

}  // namespace quillet::toolserver
