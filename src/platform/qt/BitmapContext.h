#pragma once
// The platform image layer's drawing: a bitmap of a fixed pixel size into which whole images are drawn,
// stretched to any rectangle. The bitmap holds 8 bits per sample, 4 samples per pixel (red, green, blue, then
// alpha, premultiplied), not planar, in the device RGB colour space. Sources of any pixel format the decoder
// produces (grey, 16 bits per sample, indexed, with or without alpha, CMYK decoded to RGB) are converted while
// drawing. A context belongs to one thread at a time.
#include <optional>

#include <QImage>
#include <QRectF>

namespace quillet::platform {

enum class ImageInterpolation { none, low, high };
enum class CompositingOperation { copy, sourceOver };

class BitmapContext final {
 public:
  // A cleared (fully transparent) bitmap; none when it cannot be allocated or a side is below 1.
  static std::optional<BitmapContext> make(int pixelsWide, int pixelsHigh);

  // Draws the part `from` of the source (in source pixels) into the rectangle `into` (in bitmap pixels, origin at
  // the top left), stretched in both directions. copy replaces the covered pixels (transparent source pixels
  // make transparent pixels); sourceOver blends. fraction scales the source's alpha (0 to 1).
  void drawImage(const QImage& source, const QRectF& from, const QRectF& into, CompositingOperation operation,
                 double fraction, ImageInterpolation interpolation);

  int pixelsWide() const { return bitmap_.width(); }
  int pixelsHigh() const { return bitmap_.height(); }
  // The bitmap (QImage::Format_RGBA8888_Premultiplied).
  const QImage& image() const { return bitmap_; }

 private:
  explicit BitmapContext(QImage bitmap) : bitmap_(std::move(bitmap)) {}
  QImage bitmap_;
};

// The drawing without a bitmap of a chosen layout: a new image of the size in the display's own format
// (QImage::Format_ARGB32_Premultiplied), cleared, with the source drawn into its whole rectangle. A null image
// only when even that cannot be allocated.
QImage drawImageIntoNewImage(const QImage& source, int pixelsWide, int pixelsHigh, CompositingOperation operation,
                             double fraction, ImageInterpolation interpolation);

}  // namespace quillet::platform
