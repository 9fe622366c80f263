#pragma once
// Extended attributes. A macOS name "com.apple.X" is stored as "user.com.apple.X"; macOS's ENOATTR is ENODATA.
// Path calls never follow a symbolic link at the last component.
#include <optional>
#include <string>
#include <vector>

#include "platform/Bytes.h"

namespace quillet::platform::xattr {

inline constexpr const char* kFinderInfo = "com.apple.FinderInfo";
inline constexpr const char* kResourceFork = "com.apple.ResourceFork";

// "com.apple.FinderInfo" -> "user.com.apple.FinderInfo"; a name already in the "user." namespace is kept.
// Only "user." names are ever produced: a name in the "security.", "trusted." or "system." namespace (which a
// root process would otherwise read or change for whoever sent it) throws ErrorException with the POSIX error
// EPERM naming the attribute.
std::string linuxName(const std::string& macName);
// The reverse of linuxName for names listed by the kernel; names of other namespaces are returned unchanged.
std::string macName(const std::string& linuxName);

// Each returns the value, std::nullopt when the attribute is absent (ENODATA), or throws ErrorException with
// the POSIX file error (path, errno) for any other failure. The descriptor forms name the descriptor as
// "fd <n>" in the error's NSFilePath.
std::optional<Bytes> get(const std::string& path, const std::string& name);
std::optional<Bytes> get(int fd, const std::string& name);

// A value read only when it is at most `limit` bytes long (at least one), in one call with a buffer of that size:
// absent (ENODATA), its bytes, or `longer` (present and longer than the limit; its bytes are not read). Other
// failures throw as get does.
struct ShortValue {
  enum class Kind { absent, value, longer };
  Kind kind = Kind::absent;
  Bytes bytes;  // the value, for Kind::value
};
ShortValue getShort(int fd, const std::string& name, std::size_t limit);

// createOnly on a present attribute throws EEXIST; replaceOnly on an absent one throws ENODATA.
enum class SetMode { createOrReplace, createOnly, replaceOnly };
void set(const std::string& path, const std::string& name, ByteView value, SetMode mode = SetMode::createOrReplace);
void set(int fd, const std::string& name, ByteView value, SetMode mode = SetMode::createOrReplace);

// Removing an absent attribute returns false; other failures throw.
bool remove(const std::string& path, const std::string& name);
bool remove(int fd, const std::string& name);

// macOS names of the item's attributes; names of namespaces other than "user." are listed unchanged.
std::vector<std::string> list(const std::string& path);
std::vector<std::string> list(int fd);

// True when the file system under directory accepts user extended attributes (probes with a scratch file,
// unlinked at once). False too when no scratch file can be made there.
bool isSupported(const std::string& directory);

}  // namespace quillet::platform::xattr
