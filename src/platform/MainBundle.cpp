#include "platform/MainBundle.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "platform/PropertyList.h"
#include "platform/Unicode.h"

namespace quillet::platform {

namespace {

// The whole file, when it is a regular file of at most maximumBytes; nothing otherwise.
std::optional<Bytes> readSmallRegularFile(const std::filesystem::path& path, std::size_t maximumBytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  if (status.st_size < 0 || static_cast<std::uint64_t>(status.st_size) > maximumBytes) return std::nullopt;
  // The size seen and one byte more (to notice a file that grew), grown only while the file grows, up to one byte
  // past the limit.
  Bytes bytes(static_cast<std::size_t>(status.st_size) + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) {
      if (bytes.size() > maximumBytes) break;
      bytes.resize(std::min(maximumBytes + 1, bytes.size() * 2));
    }
    const ssize_t count = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::nullopt;
    if (count == 0) break;
    filled += static_cast<std::size_t>(count);
  }
  if (filled > maximumBytes) return std::nullopt;
  bytes.resize(filled);
  return bytes;
}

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

std::optional<MainBundleInfo>& testingInfo() {
  static std::optional<MainBundleInfo> info;
  return info;
}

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
  if (programFolder.empty() || contents == programFolder) return info;  // no folder above the program's
  const std::optional<Bytes> bytes = readSmallRegularFile(contents / "Info.plist", kMaximumInfoPlistBytes);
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
  if (programFolder.filename() == "MacOS" && contents.filename() == "Contents") {
    info.bundlePath = contents.parent_path();
  }
  return info;
}

MainBundleInfo MainBundle::info() {
  {
    std::lock_guard lock(bundleMutex());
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
