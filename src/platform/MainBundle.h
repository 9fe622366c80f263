#pragma once
// The running application's bundle. The program lies at <bundle>/Contents/MacOS/<name>, so its Info.plist is
// the file "Info.plist" one folder above the program's own folder. A program without such a file (a test
// binary, a tool) has a bundle without identifier or names, and the fallbacks below apply.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillet::platform {

// What the bundle's Info.plist says; a field is absent when the file is missing, unreadable or not a property
// list dictionary, or when the key is absent or not text.
struct MainBundleInfo {
  std::optional<std::filesystem::path> bundlePath;  // the ".app" folder, when the program lies in one
  std::optional<std::string> identifier;            // "CFBundleIdentifier"
  std::optional<std::string> displayName;           // "CFBundleDisplayName"
  std::optional<std::string> name;                  // "CFBundleName"

  bool operator==(const MainBundleInfo&) const = default;
};

class MainBundle final {
 public:
  static constexpr std::string_view kFallbackIdentifier = "orvex.Quillet";
  static constexpr std::string_view kFallbackDisplayName = "Quillet";
  // Info.plist files above this size are not read.
  static constexpr std::size_t kMaximumInfoPlistBytes = 1024 * 1024;

  // Reads "<folder of executablePath>/../Info.plist" (a regular file, not followed through a symbolic link).
  static MainBundleInfo readInfo(const std::filesystem::path& executablePath);

  // The bundle of this process: read from /proc/self/exe on first use, or the one a test installed. Thread safe.
  static MainBundleInfo info();
  // The bundle identifier; absent when the bundle has none.
  static std::optional<std::string> identifier();
  // The bundle identifier, or "orvex.Quillet" when the bundle has none.
  static std::string identifierOrFallback();
  // The application's display name: "CFBundleDisplayName" when it is not empty after trimming white space and
  // line breaks (the trimmed text), else the same for "CFBundleName", else "Quillet".
  static std::string displayName();

  // Replaces the bundle of this process (tests); std::nullopt goes back to the one read from /proc/self/exe.
  static void setInfoForTesting(std::optional<MainBundleInfo> info);
};

// The display name rule of MainBundle::displayName for any bundle.
std::string displayNameOf(const MainBundleInfo& info);

}  // namespace quillet::platform
