#include "platform/qt/ImageReader.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>

#include <algorithm>

namespace quillet::platform {

namespace {

// Wraps the bytes without copying them; the caller's buffer outlives the reader.
QByteArray rawBytes(ByteView data) {
  return QByteArray::fromRawData(reinterpret_cast<const char*>(data.data()), static_cast<qsizetype>(data.size()));
}

}  // namespace

std::optional<ImageHeader> readImageHeader(ByteView data) {
  if (data.empty()) return std::nullopt;
  QByteArray bytes = rawBytes(data);
  QBuffer buffer(&bytes);
  if (!buffer.open(QIODevice::ReadOnly)) return std::nullopt;
  QImageReader reader(&buffer);
  reader.setDecideFormatFromContent(true);
  if (!reader.canRead()) return std::nullopt;
  ImageHeader header;
  // Decoders without multi-image support report 0 for a readable single image.
  header.imageCount = std::max(1, reader.imageCount());
  const QSize size = reader.size();  // from the header only
  if (size.isValid()) {
    header.pixelWidth = size.width();
    header.pixelHeight = size.height();
  }
  return header;
}

std::optional<DecodedSize> decodeThumbnail(ByteView data, int maxPixelSize) {
  if (data.empty() || maxPixelSize <= 0) return std::nullopt;
  QByteArray bytes = rawBytes(data);
  QBuffer buffer(&bytes);
  if (!buffer.open(QIODevice::ReadOnly)) return std::nullopt;
  QImageReader reader(&buffer);
  reader.setDecideFormatFromContent(true);
  reader.setAutoTransform(true);
  const QSize size = reader.size();
  // A decoder that can decode at a reduced size (JPEG) is asked for the thumbnail's size. Qt's PNG reader cannot:
  // asked for a scaled size it still decodes every row and then averages the pixels one by one, at about twice
  // the cost of decoding the whole image and scaling it once below.
  // A PNG of more than kWholeDecodeMaxPixels is still read at the reduced size, so that no thumbnail holds more
  // than 16 MiB of decoded pixels at once.
  constexpr qint64 kWholeDecodeMaxPixels = qint64(2048) * 2048;
  const bool reducedDecode = reader.format() != "png" || !size.isValid() ||
                             qint64(size.width()) * size.height() > kWholeDecodeMaxPixels;
  if (reducedDecode && size.isValid() && (size.width() > maxPixelSize || size.height() > maxPixelSize)) {
    reader.setScaledSize(size.scaled(maxPixelSize, maxPixelSize, Qt::KeepAspectRatio).expandedTo(QSize(1, 1)));
  }
  QImage image;
  if (!reader.read(&image) || image.isNull()) return std::nullopt;
  // An image decoded at its full size is scaled here; and the header's size is not always what is decoded (a GIF
  // paints its whole logical screen around a smaller image): the bound holds for the decoded image too.
  if (image.width() > maxPixelSize || image.height() > maxPixelSize) {
    const QSize bounded = image.size().scaled(maxPixelSize, maxPixelSize, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
    image = image.scaled(bounded, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    if (image.isNull()) return std::nullopt;
  }
  return DecodedSize{image.width(), image.height()};
}

}  // namespace quillet::platform
