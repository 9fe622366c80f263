// Drives the category override store from outside for the kill-at-every-point test.
//   category_store_driver <directory> prepare <n>   a fresh store with n acknowledged saves
//   category_store_driver <directory> save <n>      loads, then saves revision n + 1 (expects revision n)
//   category_store_driver <directory> verify <n>    the state loads at revision n or n + 1 exactly as saved and
//                                                   takes the next save; exit status 0 when all holds
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "categories/OverridePersistence.h"

using namespace quillet::categories;

namespace {

OverrideMap overridesFor(std::uint64_t revision) {
  OverrideMap map;
  for (std::uint64_t i = 1; i <= revision; ++i) {
    const std::string type = "com.example.r" + std::to_string(i);
    Override value;
    value.contentType = type;
    value.pngFilename = type + "-0123456789abcdef01234567.png";
    value.helperIdentifier = helperIdentifier(type);
    value.appliedAt = static_cast<double>(i);
    value.osBuild = "Version 1 (Build A)";
    value.state = Override::State::pendingApply;
    map.emplace(type, value);
  }
  return map;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 64;
  const std::string directory = argv[1];
  const std::string mode = argv[2];
  const std::uint64_t n = std::strtoull(argv[3], nullptr, 10);
  OverridePersistence store(directory, nullptr, kOverridesDefaultsKey,
                            OverridePersistence::defaultWriteManagedAsset, "orvex.Quillet");
  try {
    if (mode == "prepare") {
      store.load();
      for (std::uint64_t r = 1; r <= n; ++r) store.save(overridesFor(r), r - 1);
      return 0;
    }
    if (mode == "save") {
      if (store.load().revision != n) return 3;
      store.save(overridesFor(n + 1), n);
      return 0;
    }
    if (mode == "verify") {
      const OverrideSnapshot loaded = store.load();
      if (loaded.revision != n && loaded.revision != n + 1) {
        std::fprintf(stderr, "revision %llu\n", static_cast<unsigned long long>(loaded.revision));
        return 1;
      }
      if (loaded.overrides != overridesFor(loaded.revision)) {
        std::fprintf(stderr, "overrides differ from revision %llu\n", static_cast<unsigned long long>(loaded.revision));
        return 1;
      }
      store.save(overridesFor(loaded.revision + 1), loaded.revision);
      return 0;
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  return 64;
}
