/*
 * Turns a file URL or absolute path into an inspection result: the item's identity and whether its
 * custom-icon flag is set. inspect standardizes the path, takes one status of the item and rejects
 * unsuitable types before it reads the attribute through loadFinderInfo. Bad targets and malformed
 * records leave as InspectionError, while other attribute failures leave as a POSIX file error
 * with the path.
 */
#include "finder/FinderIconMetadata.h"

#include <cerrno>
#include <sys/stat.h>
#include <sys/xattr.h>

#include "library/DurableFiles.h"
#include "platform/Error.h"
#include "platform/FileIdentity.h"
#include "platform/Xattr.h"
#include "platform/FileURL.h"
#include "rules/IconTargetClassifier.h"

namespace quillet::finder {

namespace {

constexpr std::size_t kFinderInfoSize = 32;

// Built on the first call and reused; the language makes this initialisation safe when several
// threads arrive at once.
const std::string& finderInfoName() {
  static const std::string name = platform::xattr::linuxName(platform::xattr::kFinderInfo);
  return name;
}

std::string describe(FinderIconMetadata::InspectionError::Kind kind) {
  using Kind = FinderIconMetadata::InspectionError::Kind;
  switch (kind) {
    case Kind::invalidTarget:
      return "The icon target is not a regular file or directory.";
    case Kind::symbolicLinkTarget:
      return library::appDisplayName() + " will not replace an icon through a symbolic link.";
    case Kind::malformedFinderInfo:
      return "The target has malformed Finder metadata.";
  }
  return {};
}

}  // namespace

ssize_t readFinderInfo(int fd, platform::Bytes& buffer) {
  // An empty buffer makes the size zero, and the call then returns the attribute's length without
  // writing anything.
  return ::fgetxattr(fd, finderInfoName().c_str(), buffer.empty() ? nullptr : buffer.data(), buffer.size());
}

ssize_t readFinderInfoAtPath(const std::string& path, platform::Bytes& buffer) {
  return ::lgetxattr(path.c_str(), finderInfoName().c_str(), buffer.empty() ? nullptr : buffer.data(), buffer.size());
}

namespace FinderIconMetadata {

InspectionError::InspectionError(Kind kind) : std::runtime_error(describe(kind)), kind_(kind) {}

std::optional<platform::Bytes> loadFinderInfo(const std::string& path) {
  // One read into room for a byte more than the record: a longer value does not fit (ERANGE) and a shorter one
  // reads short, and either is malformed, so the size never needs asking first.
  platform::Bytes buffer(kFinderInfoSize + 1, 0);
  const ssize_t got = readFinderInfoAtPath(path, buffer);
  if (got < 0) {
    if (errno == ENODATA) return std::nullopt;
    if (errno == ERANGE) throw InspectionError(InspectionError::Kind::malformedFinderInfo);
    platform::throwPosixFileError(path, errno);
  }
  // Catches 0 to 31 bytes, and also exactly 33, which fits the buffer and so raises no ERANGE.
  if (static_cast<std::size_t>(got) != kFinderInfoSize) throw InspectionError(InspectionError::Kind::malformedFinderInfo);
  buffer.resize(kFinderInfoSize);
  return buffer;
}

FinderInspection inspect(const std::string& urlOrPath) {
  const std::optional<std::string> rawPath = platform::filePathFromURLText(urlOrPath);
  if (!rawPath || rawPath->empty() || (*rawPath)[0] != '/') throw InspectionError(InspectionError::Kind::invalidTarget);
  const std::string path = rules::standardizedPath(*rawPath);
  const platform::FileIdentity status = platform::identityAtPath(path);
  const std::uint32_t type = static_cast<std::uint32_t>(status.mode & S_IFMT);
  // Tested before the general type check, which would otherwise report a link as invalidTarget.
  if (type == S_IFLNK) throw InspectionError(InspectionError::Kind::symbolicLinkTarget);
  if (type != S_IFREG && type != S_IFDIR) throw InspectionError(InspectionError::Kind::invalidTarget);
  const std::optional<platform::Bytes> info = loadFinderInfo(path);
  FinderInspection result;
  // Index 8 is in range because loadFinderInfo returns either nothing or exactly 32 bytes. A byte
  // of 0x24 gives 0x24 & 0x04 = 0x04, so the flag is set; 0x20 gives 0. An item without the
  // attribute counts as having no custom icon.
  result.hasCustomIcon = info && ((*info)[8] & 0x04) != 0;
  result.identity.deviceID = status.device;
  result.identity.inode = status.inode;
  result.identity.birthTimeSeconds = status.birthTime.seconds;
  result.identity.birthTimeNanoseconds = status.birthTime.nanoseconds;
  result.identity.fileType = type;
  return result;
}

}  // namespace FinderIconMetadata

}  // namespace quillet::finder
