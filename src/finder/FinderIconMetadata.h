#pragma once
// FinderInfo inspection: proves that a target is a real regular file or folder (never a symbolic link),
// captures its identity from a no-follow status call and reports whether Finder's custom-icon flag (bit 0x04 of
// byte 8 of the 32-byte "com.apple.FinderInfo" attribute) is set. Stateless; safe on any thread.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <sys/types.h>

#include "platform/Bytes.h"

namespace quillet::finder {

inline constexpr std::uint32_t kFileTypeRegular = 0100000;    // S_IFREG, 32768
inline constexpr std::uint32_t kFileTypeDirectory = 0040000;  // S_IFDIR, 16384

// Who an item is: device, inode, birth time and file type. Device numbers are the platform layer's 64-bit
// makedev value; birth times come from statx (the inode change time where the file system keeps no birth time,
// as everywhere in the platform layer).
struct FinderItemIdentity {
  std::uint64_t deviceID = 0;
  std::uint64_t inode = 0;
  std::int64_t birthTimeSeconds = 0;
  std::int64_t birthTimeNanoseconds = 0;
  std::uint32_t fileType = 0;
  bool operator==(const FinderItemIdentity&) const = default;
};

struct FinderInspection {
  FinderItemIdentity identity;
  bool hasCustomIcon = false;
};

// Fills buffer through fgetxattr/lgetxattr of "com.apple.FinderInfo"; returns the call's result unchanged
// (bytes read, or -1 with errno set). The path form never follows a final symbolic link.
ssize_t readFinderInfo(int fd, platform::Bytes& buffer);
ssize_t readFinderInfoAtPath(const std::string& path, platform::Bytes& buffer);

namespace FinderIconMetadata {

class InspectionError : public std::runtime_error {
 public:
  enum class Kind { invalidTarget, symbolicLinkTarget, malformedFinderInfo };
  explicit InspectionError(Kind kind);
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// The 32-byte FinderInfo, or std::nullopt when the item has none. Throws InspectionError(malformedFinderInfo)
// or platform::ErrorException (the POSIX file error with the path).
std::optional<platform::Bytes> loadFinderInfo(const std::string& path);

// urlOrPath: a file URL text or an absolute path. Throws InspectionError or the POSIX file error with the
// standardized path.
FinderInspection inspect(const std::string& urlOrPath);

}  // namespace FinderIconMetadata

}  // namespace quillet::finder
