#pragma once
// Sizes of a benchmark from its command line, and the growth exponent of its figures over them.
//   takeSizes(argc, argv, "targets", {1000, 2000, 4000}) reads and removes "--targets=1000,2000,4000" (the
//   defaults when it is absent), before benchmark::Initialize sees the arguments.
//   recordFigure(name, size, seconds) keeps one measured figure; printGrowth() prints, for each name measured at
//   two sizes or more, the exponent k of time ~ size^k between the smallest and largest size (1: linear, 2:
//   quadratic), with the exponent of each step.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace quillet::bench {

inline std::vector<std::int64_t> takeSizes(int& argc, char** argv, const char* name, std::vector<std::int64_t> defaults) {
  const std::string prefix = std::string("--") + name + "=";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) != 0) continue;
    std::vector<std::int64_t> sizes;
    const char* at = argv[i] + prefix.size();
    while (*at) {
      char* end = nullptr;
      const long long value = std::strtoll(at, &end, 10);
      if (end == at || value <= 0) {
        std::fprintf(stderr, "%s takes positive whole numbers separated by commas\n", prefix.c_str());
        std::exit(2);
      }
      sizes.push_back(value);
      at = *end == ',' ? end + 1 : end;
    }
    for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
    --argc;
    if (!sizes.empty()) return sizes;
  }
  return defaults;
}

inline std::map<std::string, std::map<std::int64_t, double>>& recordedFigures() {
  static std::map<std::string, std::map<std::int64_t, double>> figures;
  return figures;
}

inline void recordFigure(const std::string& name, std::int64_t size, double seconds) {
  recordedFigures()[name][size] = seconds;
}

inline void printGrowth() {
  for (const auto& [name, bySize] : recordedFigures()) {
    if (bySize.size() < 2) continue;
    const auto first = bySize.begin();
    const auto last = std::prev(bySize.end());
    if (first->second <= 0 || last->second <= 0) continue;
    std::printf("growth %s: exponent %.2f over %lld..%lld (steps:", name.c_str(),
                std::log(last->second / first->second) / std::log(static_cast<double>(last->first) / first->first),
                static_cast<long long>(first->first), static_cast<long long>(last->first));
    for (auto it = std::next(first); it != bySize.end(); ++it) {
      const auto previous = std::prev(it);
      std::printf(" %.2f", std::log(it->second / previous->second) /
                               std::log(static_cast<double>(it->first) / previous->first));
    }
    std::printf(")\n");
  }
}

}  // namespace quillet::bench
