// The image layer's promises over bytes whose header and content disagree.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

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

}  // namespace
}  // namespace quillet::platform
