#pragma once
// Shared pieces of the engine benchmarks: entry UUIDs and square store units with a patterned picture.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/IconServicesStoreUnit.h"

inline std::string benchUUID(unsigned n) {
  char text[37];
  std::snprintf(text, sizeof text, "%08X-0000-4000-8000-000000000000", n);
  return text;
}

// A side x side RGBA unit (tabulated layout 0) whose pixels depend on index and kind.
inline quillet::platform::Bytes patternedUnit(std::uint32_t side, unsigned index, std::uint8_t kind) {
  quillet::platform::storeunit::UnitImage image;
  image.logicalWidth = static_cast<float>(side);
  image.logicalHeight = static_cast<float>(side);
  image.scale = 1;
  image.pixels.resize(static_cast<std::size_t>(side) * side * 4);
  for (std::size_t i = 0; i < image.pixels.size(); ++i)
    image.pixels[i] = static_cast<std::uint8_t>(i * 31 + index * 7 + kind);
  return quillet::platform::storeunit::makeTabulatedUnit(0, 1, image);
}
