#include "platform/qt/BitmapContext.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

namespace quillet::platform {

namespace {

// Sources are brought to one premultiplied 8-bit layout first: the painter's own conversions of 16-bit, grey and
// indexed formats differ between formats, and scaling premultiplied samples keeps transparent pixels from
// bleeding their colour into the edges.
QImage drawableSource(const QImage& source) {
  if (source.format() == QImage::Format_RGBA8888_Premultiplied || source.format() == QImage::Format_ARGB32_Premultiplied)
    return source;
  return source.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

void paint(QImage& target, const QImage& source, const QRectF& from, const QRectF& into, CompositingOperation operation,
           double fraction, ImageInterpolation interpolation) {
  if (source.isNull() || from.isEmpty() || into.isEmpty()) {
    if (operation == CompositingOperation::copy && !into.isEmpty()) {
      QPainter painter(&target);
      painter.setCompositionMode(QPainter::CompositionMode_Source);
      painter.fillRect(into, Qt::transparent);
    }
    return;
  }
  QImage prepared = drawableSource(source);
  QRectF sourceRect = from;
  // High interpolation over a whole-pixel destination: scale with the area-averaging filter first (the painter's
  // bilinear filter alone skips source pixels when shrinking by more than two), then place the result 1:1.
  const QRect wholeInto = into.toAlignedRect();
  const QRect wholeFrom = from.toAlignedRect();
  if (interpolation == ImageInterpolation::high && QRectF(wholeInto) == into && QRectF(wholeFrom) == from &&
      prepared.rect().contains(wholeFrom)) {
    QImage part = wholeFrom == prepared.rect() ? prepared : prepared.copy(wholeFrom);
    if (part.size() != wholeInto.size()) {
      part = part.scaled(wholeInto.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    prepared = part;
    sourceRect = QRectF(prepared.rect());
  }
  QPainter painter(&target);
  painter.setRenderHint(QPainter::SmoothPixmapTransform, interpolation != ImageInterpolation::none);
  painter.setCompositionMode(operation == CompositingOperation::copy ? QPainter::CompositionMode_Source
                                                                     : QPainter::CompositionMode_SourceOver);
  if (operation == CompositingOperation::copy && fraction < 1.0) painter.fillRect(into, Qt::transparent);
  painter.setOpacity(std::clamp(fraction, 0.0, 1.0));
  painter.drawImage(into, prepared, sourceRect);
}

}  // namespace

std::optional<BitmapContext> BitmapContext::make(int pixelsWide, int pixelsHigh) {
  if (pixelsWide < 1 || pixelsHigh < 1) return std::nullopt;
  QImage bitmap(pixelsWide, pixelsHigh, QImage::Format_RGBA8888_Premultiplied);
  if (bitmap.isNull()) return std::nullopt;
  bitmap.fill(Qt::transparent);
  return BitmapContext(std::move(bitmap));
}

void BitmapContext::drawImage(const QImage& source, const QRectF& from, const QRectF& into,
                              CompositingOperation operation, double fraction, ImageInterpolation interpolation) {
  paint(bitmap_, source, from, into, operation, fraction, interpolation);
}

QImage drawImageIntoNewImage(const QImage& source, int pixelsWide, int pixelsHigh, CompositingOperation operation,
                             double fraction, ImageInterpolation interpolation) {
  if (pixelsWide < 1 || pixelsHigh < 1) return QImage();
  QImage image(pixelsWide, pixelsHigh, QImage::Format_ARGB32_Premultiplied);
  if (image.isNull()) return image;
  image.fill(Qt::transparent);
  paint(image, source, QRectF(source.rect()), QRectF(0, 0, pixelsWide, pixelsHigh), operation, fraction,
        interpolation);
  return image;
}

}  // namespace quillet::platform
