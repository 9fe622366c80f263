// Image bytes come from the network (the catalog's icon downloads), from dropped files and from the stores'
// asset folders; readImageHeader decides from the header alone whether they are an image and how large, before
// anything is decoded. Any bytes must give no header or a header of at least one image with a non-negative
// size; bytes whose header states a small size are decoded as a thumbnail too, as the views do next.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include <QCoreApplication>

#include "platform/Bytes.h"
#include "platform/qt/ImageReader.h"

namespace platform = quillet::platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The image plugins are found as in the application (QCoreApplication's library paths).
  static int argc = 1;
  static char name[] = "fuzz_image_header";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* application = new QCoreApplication(argc, argv);
  (void)application;
  const platform::ByteView bytes(data, size);
  const std::optional<platform::ImageHeader> header = platform::readImageHeader(bytes);
  if (!header) return 0;
  if (header->imageCount < 1) std::abort();
  if (header->pixelWidth.has_value() != header->pixelHeight.has_value()) std::abort();
  if (header->pixelWidth && (*header->pixelWidth < 0 || *header->pixelHeight < 0)) std::abort();
  if (header->pixelWidth && *header->pixelWidth <= 1024 && *header->pixelHeight <= 1024) {
    const std::optional<platform::DecodedSize> thumbnail = platform::decodeThumbnail(bytes, 64);
    if (thumbnail && (thumbnail->width < 1 || thumbnail->height < 1 || thumbnail->width > 64 || thumbnail->height > 64))
      std::abort();
  }
  return 0;
}
