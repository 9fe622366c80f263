#pragma once
// What the record layer needs of the engine's store object: where the daemon's records lie and which
// operating-system build is running. The engine's IconCacheStore holds one and passes it to the record
// operations that are its own (writers that stamp the build, openers below the application-support path).
#include <string>

#include "platform/Paths.h"

namespace quillet::helper {

inline constexpr const char* kApplicationSupportMacPath = "/Library/Application Support";
inline constexpr const char* kIconServicesStoreMacPath = "/Library/Caches/com.apple.iconservices.store";

struct IconCacheRecordContext {
  // The machine path of "/Library/Application Support" (below the platform root); the walk from "/" checks
  // every component of it.
  std::string applicationSupportPath;
  // The running system's build (readOperatingSystemBuild).
  std::string operatingSystemBuild;

  static IconCacheRecordContext resolve(const platform::Paths& paths, std::string operatingSystemBuild) {
    return {paths.resolve(kApplicationSupportMacPath).string(), std::move(operatingSystemBuild)};
  }
};

}  // namespace quillet::helper
