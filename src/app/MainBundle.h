#pragma once
// The running application's bundle: the program lies at <bundle>/Contents/MacOS/<name> and its Info.plist at
// <bundle>/Contents/Info.plist. A program outside such a layout (a test binary) has no bundle identifier.
#include <filesystem>
#include <optional>
#include <string>

namespace quillet::app {

struct MainBundleInfo {
  std::optional<std::filesystem::path> bundlePath;  // the ".app" directory
  std::optional<std::string> identifier;            // CFBundleIdentifier
  std::optional<std::string> displayName;           // CFBundleDisplayName
  std::optional<std::string> name;                  // CFBundleName
};

// Reads the bundle around executablePath; every field is absent when the layout or the Info.plist is missing or
// unreadable, or when a key is absent or not text.
MainBundleInfo readMainBundleInfo(const std::filesystem::path& executablePath);

// The bundle of this process, read once (thread safe).
const MainBundleInfo& mainBundle();

}  // namespace quillet::app
