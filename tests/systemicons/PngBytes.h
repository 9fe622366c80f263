#pragma once
// PNG bytes of a plain image of any size, for the override store's tests, driver and benchmark.
#include <QBuffer>
#include <QColor>
#include <QImage>

#include "platform/Bytes.h"

namespace quillet::systemicons::testing {

inline platform::Bytes pngBytes(int width, int height, unsigned rgb = 0x3366cc) {
  QImage image(width, height, QImage::Format_ARGB32);
  image.fill(QColor::fromRgb(rgb));
  QByteArray data;
  QBuffer buffer(&data);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return platform::Bytes(data.begin(), data.end());
}

}  // namespace quillet::systemicons::testing
