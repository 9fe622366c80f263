#pragma once
// The redraw of a downloaded icon before the legacy cache recovery renders it again: the image drawn into a
// 512 x 512 RGBA bitmap (8 bits per sample, premultiplied alpha, device RGB), stretched to fill it whatever its
// aspect, with high-quality interpolation and the copy operation. The application's saved icon was stored in
// that form already and is not redrawn.
#include <functional>
#include <optional>

#include <QImage>

#include "platform/qt/BitmapContext.h"

namespace quillet::systemicons {

inline constexpr int kLegacyRestoreImageSize = 512;

namespace SystemIconService {

// Main thread only (the recovery's bridge queue reaches it through a synchronous hop to the main thread). Draws
// into a new 512 x 512 bitmap; when no bitmap can be made, into a new 512 x 512 image of the display format.
QImage rasterizeLegacyRestoreImage(const QImage& source);
// The same with the bitmap maker given (a test makes it fail to reach the second drawing).
QImage rasterizeLegacyRestoreImage(
    const QImage& source, const std::function<std::optional<platform::BitmapContext>(int, int)>& makeBitmap);

}  // namespace SystemIconService

}  // namespace quillet::systemicons
