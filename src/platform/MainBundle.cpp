/*
 * Finds the application's identity by reading the Info.plist one folder above the program's own.
 * The process's own result is read once and kept; info() returns it unless a test has installed
 * another, and the identifier and display name are both derived from info().
 */
#include "platform/MainBundle.h"

#include <mutex>
#include <system_error>

#include "platform/BoundedFile.h"
#include "platform/PropertyList.h"
#include "platform/Unicode.h"

namespace quillet::platform {

namespace {

std::optional<std::string> nonEmptyTrimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string value = unicode::trimmed(*text);
  if (value.empty()) return std::nullopt;
  return value;
}

std::mutex& bundleMutex() {
  static std::mutex mutex;
  return mutex;
}

// Callers must hold bundleMutex() for as long as they use the returned reference.
std::optional<MainBundleInfo>& testingInfo() {
  static std::optional<MainBundleInfo> info;
  return info;
}

// The static is initialised once, even with several threads calling. An empty result after a
// failed link read is kept as well, so there is no second attempt.
const MainBundleInfo& processInfo() {
  static const MainBundleInfo info = [] {
    std::error_code error;
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return MainBundleInfo{};
    return MainBundle::readInfo(executable);
  }();
  return info;
}

}  // namespace

MainBundleInfo MainBundle::readInfo(const std::filesystem::path& executablePath) {
  MainBundleInfo info;
  const std::filesystem::path programFolder = executablePath.parent_path();
  const std::filesystem::path contents = programFolder.parent_path();
  // A bare "tool" has an empty parent, and "/tool" has the root, which is its own parent.
  if (programFolder.empty() || contents == programFolder) return info;  // no folder above the program's
  const std::optional<Bytes> bytes = readBoundedRegularFile(contents / "Info.plist", kMaximumInfoPlistBytes);
  if (!bytes) return info;
  try {
    const plist::Value root = plist::parse(*bytes, kMaximumInfoPlistBytes);
    if (root.as<plist::Dictionary>() == nullptr) return info;
    info.identifier = root.string("CFBundleIdentifier");
    info.displayName = root.string("CFBundleDisplayName");
    info.name = root.string("CFBundleName");
  } catch (const plist::ParseError&) {
    return MainBundleInfo{};
  }
  // For /Apps/Quillet.app/Contents/MacOS/Quillet this gives /Apps/Quillet.app. With other folder
  // names the identifier and names are still filled in, but bundlePath stays absent.
  if (programFolder.filename() == "MacOS" && contents.filename() == "Contents") {
    info.bundlePath = contents.parent_path();
  }
  return info;
}

MainBundleInfo MainBundle::info() {
  {
    std::lock_guard lock(bundleMutex());
    // The copy is made while the lock is held, so a concurrent setInfoForTesting cannot change it
    // halfway.
    if (testingInfo()) return *testingInfo();
  }
  return processInfo();
}

std::optional<std::string> MainBundle::identifier() { return info().identifier; }

std::string MainBundle::identifierOrFallback() {
  return identifier().value_or(std::string(kFallbackIdentifier));
}

std::string MainBundle::displayName() { return displayNameOf(info()); }

void MainBundle::setInfoForTesting(std::optional<MainBundleInfo> info) {
  std::lock_guard lock(bundleMutex());
  testingInfo() = std::move(info);
}

std::string displayNameOf(const MainBundleInfo& info) {
  if (auto name = nonEmptyTrimmed(info.displayName)) return *name;
  if (auto name = nonEmptyTrimmed(info.name)) return *name;
  return std::string(MainBundle::kFallbackDisplayName);
}

}  // namespace quillet::platform
