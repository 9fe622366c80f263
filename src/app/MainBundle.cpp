/*
 * Finds the bundle from where the executable lies: its two enclosing folders must be named MacOS
 * and Contents, and the Info.plist in the latter is size-checked, read whole and parsed. Each
 * early exit answers an empty record, so callers only test the optionals. mainBundle() feeds the
 * process's own path through the same reader and keeps the answer.
 */
#include "app/MainBundle.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/PropertyList.h"

namespace quillet::app {

namespace {
constexpr std::size_t kMaximumInfoPlistBytes = 1024 * 1024;

std::optional<std::string> textValue(const platform::plist::Value& root, const std::string& key) {
  return root.string(key);
}
}  // namespace

MainBundleInfo readMainBundleInfo(const std::filesystem::path& executablePath) {
  MainBundleInfo info;
  const std::filesystem::path macOS = executablePath.parent_path();
  const std::filesystem::path contents = macOS.parent_path();
  // /opt/Q.app/Contents/MacOS/q passes and gives bundlePath /opt/Q.app; /usr/bin/q stops here,
  // before any file is touched.
  if (macOS.filename() != "MacOS" || contents.filename() != "Contents") return info;
  const std::filesystem::path plistPath = contents / "Info.plist";
  std::error_code error;
  const auto size = std::filesystem::file_size(plistPath, error);
  // A missing file leaves through error; a file of exactly 1048576 bytes is still read.
  if (error || size > kMaximumInfoPlistBytes) return info;
  std::ifstream stream(plistPath, std::ios::binary);
  if (!stream) return info;
  const platform::Bytes bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  try {
    const platform::plist::Value root = platform::plist::parse(bytes, kMaximumInfoPlistBytes);
    info.bundlePath = contents.parent_path();
    info.identifier = textValue(root, "CFBundleIdentifier");
    info.displayName = textValue(root, "CFBundleDisplayName");
    info.name = textValue(root, "CFBundleName");
  } catch (const platform::plist::ParseError&) {
    return MainBundleInfo{};
  }
  return info;
}

const MainBundleInfo& mainBundle() {
  static const MainBundleInfo info = [] {
    std::error_code error;
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return MainBundleInfo{};
    return readMainBundleInfo(executable);
  }();
  return info;
}

}  // namespace quillet::app
