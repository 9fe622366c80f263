#pragma once
// The platform image layer: what the application needs of an image decoder, behind plain types. The pixel size
// of the first image is read from the file header before anything is decoded; the trial decode produces a
// downscaled copy of the first image with its orientation applied. Stateless; safe on any thread.
#include <cstdint>
#include <optional>

#include "platform/Bytes.h"

namespace quillet::platform {

struct ImageHeader {
  // Number of images the decoder reports (at least 1 when the data holds a readable image).
  int imageCount = 0;
  // Pixel size of image 0 as the header states it; absent when the header gives none.
  std::optional<std::int64_t> pixelWidth;
  std::optional<std::int64_t> pixelHeight;
};

// Reads the header of the data. Absent when no decoder recognises the data.
std::optional<ImageHeader> readImageHeader(ByteView data);

struct DecodedSize {
  int width = 0;
  int height = 0;
};

// Decodes image 0 scaled so that its longest side is at most maxPixelSize, with the stored orientation applied.
// The size of the decoded image when a non-empty one was produced; the image itself is dropped.
std::optional<DecodedSize> decodeThumbnail(ByteView data, int maxPixelSize);

}  // namespace quillet::platform
