// The image layer's promises over bytes whose header and content disagree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include <QBuffer>
#include <QByteArray>
#include <QImage>

#include "platform/Bytes.h"
#include "platform/qt/ImageReader.h"

namespace quillet::platform {
namespace {

// A GIF whose logical screen (1 x 65,531) is far larger than its one 1 x 1 image: the reader states the image's
// size, the decoder paints the whole screen.
const std::string kTallScreenGif(
    "\x47\x49\x46\x38\x39\x61\x01\x00\xfb\xff\x80\x00\x00\x00\x00\x00\xff\xff\xff\x21\xf9"
    "\x04\x01\x00\x00\x00\x00\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00\x3b",
    43);

TEST(ImageReader, AThumbnailStaysWithinTheBoundWhenTheHeaderUnderstatesTheImage) {
  const ByteView bytes = byteView(kTallScreenGif);
  ASSERT_TRUE(readImageHeader(bytes).has_value());
  for (const int bound : {1, 64, 512}) {
    SCOPED_TRACE(bound);
    const std::optional<DecodedSize> thumbnail = decodeThumbnail(bytes, bound);
    ASSERT_TRUE(thumbnail.has_value());
    EXPECT_GE(thumbnail->width, 1);
    EXPECT_GE(thumbnail->height, 1);
    EXPECT_LE(thumbnail->width, bound);
    EXPECT_LE(thumbnail->height, bound);
  }
}

// An image larger than the bound in the given format, wider than tall.
std::string encodedImage(int width, int height, const char* format) {
  QImage image(width, height, QImage::Format_ARGB32);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) image.setPixel(x, y, qRgba(x & 255, y & 255, (x ^ y) & 255, 255));
  QByteArray encoded;
  QBuffer buffer(&encoded);
  buffer.open(QIODevice::WriteOnly);
  if (!image.save(&buffer, format)) return {};
  return encoded.toStdString();
}

TEST(ImageReader, AThumbnailOfALargerImageIsScaledToTheBoundKeepingItsShape) {
  struct Case {
    const char* format;
    int width;
    int height;
    int bound;
  };
  for (const Case& c : {Case{"png", 1000, 500, 512}, Case{"png", 300, 1200, 64}, Case{"jpg", 1000, 500, 512},
                        Case{"png", 513, 513, 512}, Case{"png", 4096, 1100, 512}}) {  // the last: read at reduced size
    SCOPED_TRACE(std::string(c.format) + " " + std::to_string(c.width) + "x" + std::to_string(c.height));
    const std::string encoded = encodedImage(c.width, c.height, c.format);
    ASSERT_FALSE(encoded.empty());
    const std::optional<DecodedSize> thumbnail = decodeThumbnail(byteView(encoded), c.bound);
    ASSERT_TRUE(thumbnail.has_value());
    const double scale = static_cast<double>(c.bound) / std::max(c.width, c.height);
    EXPECT_EQ(thumbnail->width, static_cast<int>(c.width * scale));
    EXPECT_EQ(thumbnail->height, static_cast<int>(c.height * scale));
  }
}

}  // namespace
}  // namespace quillet::platform
