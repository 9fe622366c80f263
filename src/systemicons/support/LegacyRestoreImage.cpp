/*
 * Scales an image to a fixed square on one of two drawing paths: the bitmap from the given maker,
 * or a new image when the maker is empty or returns none.
 */
#include "systemicons/support/LegacyRestoreImage.h"

namespace quillet::systemicons::SystemIconService {

QImage rasterizeLegacyRestoreImage(
    const QImage& source, const std::function<std::optional<platform::BitmapContext>(int, int)>& makeBitmap) {
  const int size = kLegacyRestoreImageSize;
  const QRectF whole(0, 0, size, size);
  if (std::optional<platform::BitmapContext> bitmap = makeBitmap ? makeBitmap(size, size) : std::nullopt) {
    // The whole source is mapped onto the whole square, so a 1024 x 512 image is squeezed to half
    // its width and keeps its height.
    bitmap->drawImage(source, QRectF(source.rect()), whole, platform::CompositingOperation::copy, 1.0,
                      platform::ImageInterpolation::high);
    return bitmap->image();
  }
  return platform::drawImageIntoNewImage(source, size, size, platform::CompositingOperation::copy, 1.0,
                                         platform::ImageInterpolation::high);
}

QImage rasterizeLegacyRestoreImage(const QImage& source) {
  return rasterizeLegacyRestoreImage(source, [](int wide, int high) { return platform::BitmapContext::make(wide, high); });
}

}  // namespace quillet::systemicons::SystemIconService
