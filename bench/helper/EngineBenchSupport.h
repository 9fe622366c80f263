#pragma once
// Shared pieces of the engine benchmarks: entry UUIDs, square store units with a patterned picture, and the main
// that runs figures and floors interleaved at random (three repetitions) unless the caller chooses otherwise.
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

inline int runInterleavedBenchmarks(int argc, char** argv) {
  std::vector<char*> arguments(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::string repetitions = "--benchmark_repetitions=3";
  bool given = false;
  for (int i = 1; i < argc; ++i) given = given || std::string(argv[i]).starts_with("--benchmark_enable_random_interleaving");
  if (!given) {
    arguments.push_back(interleave.data());
    arguments.push_back(repetitions.data());
  }
  int count = static_cast<int>(arguments.size());
  benchmark::Initialize(&count, arguments.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
