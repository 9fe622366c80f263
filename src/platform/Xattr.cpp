/*
 * Reads, writes, removes and lists extended attributes by path or by descriptor, translating
 * between the callers' macOS names and the kernel's "user." names. Each operation that takes a
 * name passes it through linuxName first, so a refused namespace throws before any system call.
 * The getters share readOnce, the listers readNames and the removers removed, and these turn errno
 * into a result or a file error. Nothing is cached or locked: a value or list that grows between
 * the size query and the read is fetched again.
 */
#include "platform/Xattr.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>

#include "platform/Error.h"
#include "platform/FileSystemCalls.h"

namespace quillet::platform::xattr {

namespace {

constexpr std::string_view kUserPrefix = "user.";
constexpr std::array<std::string_view, 3> kRefusedNamespaces = {"trusted.", "security.", "system."};

// Errors of descriptor calls name the descriptor as "fd <n>" in NSFilePath.
std::string descriptorName(int fd) { return "fd " + std::to_string(fd); }

// The flags make the kernel do the presence check together with the write, so createOnly and
// replaceOnly need no separate lookup that another process could slip past. Zero means neither
// check.
int setFlags(SetMode mode) {
  switch (mode) {
    case SetMode::createOnly:
      return XATTR_CREATE;
    case SetMode::replaceOnly:
      return XATTR_REPLACE;
    case SetMode::createOrReplace:
      break;
  }
  return 0;
}

// Values up to this size are read in one call; the kernel clears a buffer of the size asked for, so it stays small
// (a FinderInfo and most pictures kept in a resource fork fit).
constexpr std::size_t kOneCallValueBytes = 4096;

// One read into buffer (size bytes, at least one): the value's length in got, absent (ENODATA) or longer than
// the buffer (ERANGE); any other failure throws.
template <class Read>
ShortValue::Kind readOnce(const std::string& context, Read read, std::uint8_t* buffer, std::size_t size,
                          std::size_t& got) {
  const ssize_t result = read(buffer, size);
  if (result >= 0) {
    got = std::min(static_cast<std::size_t>(result), size);
    return ShortValue::Kind::value;
  }
  if (errno == ENODATA) return ShortValue::Kind::absent;
  if (errno != ERANGE) throwPosixFileError(context, errno);
  return ShortValue::Kind::longer;
}

// Reads into a buffer of kOneCallValueBytes first; a value that does not fit (ERANGE) is read by a size query and
// a read, again until it fits (it may grow between the two calls).
template <class Read>
std::optional<Bytes> readValue(const std::string& context, Read read) {
  {
    // Left uninitialised on purpose: only the first `got` bytes, which the kernel has filled, are
    // copied out.
    std::array<std::uint8_t, kOneCallValueBytes> buffer;
    std::size_t got = 0;
    switch (readOnce(context, read, buffer.data(), buffer.size(), got)) {
      case ShortValue::Kind::value:
        return Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
      case ShortValue::Kind::absent:
        return std::nullopt;
      case ShortValue::Kind::longer:
        break;
    }
  }
  while (true) {
    const ssize_t size = read(nullptr, 0);
    if (size < 0) {
      if (errno == ENODATA) return std::nullopt;
      throwPosixFileError(context, errno);
    }
    Bytes value(static_cast<std::size_t>(size));
    // An empty value must return here, because a read with size 0 is another size query and would
    // fetch nothing.
    if (size == 0) return value;
    const ssize_t got = read(value.data(), value.size());
    if (got >= 0) {
      // The value may have shrunk since the size query, so the buffer is cut to what was really
      // read.
      value.resize(static_cast<std::size_t>(got));
      return value;
    }
    if (errno == ENODATA) return std::nullopt;
    if (errno != ERANGE) throwPosixFileError(context, errno);
  }
}

// The kernel returns names end to end, each closed by a NUL: "user.a\0user.b\0" is 14 bytes and
// yields "a" and "b". A list that outgrew the buffer (ERANGE) starts over with a new size query.
template <class List>
std::vector<std::string> readNames(const std::string& context, List list) {
  while (true) {
    const ssize_t size = list(nullptr, 0);
    if (size < 0) throwPosixFileError(context, errno);
    std::string buffer(static_cast<std::size_t>(size), '\0');
    if (size == 0) return {};
    const ssize_t got = list(buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == ERANGE) continue;
      throwPosixFileError(context, errno);
    }
    buffer.resize(static_cast<std::size_t>(got));
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start < buffer.size()) {
      std::size_t end = buffer.find('\0', start);
      if (end == std::string::npos) end = buffer.size();
      if (end > start) names.push_back(macName(buffer.substr(start, end - start)));
      start = end + 1;
    }
    return names;
  }
}

// Reads errno, so it relies on the failed call's value still being there when it runs.
bool removed(int result, const std::string& context) {
  if (result == 0) return true;
  if (errno == ENODATA) return false;
  throwPosixFileError(context, errno);
}

}  // namespace

// "com.apple.X" becomes "user.com.apple.X", while "user.foo" stays as it is. Hence "foo" and
// "user.foo" name the same attribute, which list reports as "foo".
std::string linuxName(const std::string& macName) {
  if (macName.starts_with(kUserPrefix)) return macName;
  for (std::string_view prefix : kRefusedNamespaces) {
    if (macName.starts_with(prefix)) throwPosixFileError(macName, EPERM);
  }
  return std::string(kUserPrefix) + macName;
}

std::string macName(const std::string& linuxName) {
  if (linuxName.starts_with(kUserPrefix)) return linuxName.substr(kUserPrefix.size());
  return linuxName;
}

std::optional<Bytes> get(const std::string& path, const std::string& name) {
  const std::string attribute = linuxName(name);
  return readValue(path, [&](void* buffer, std::size_t size) { return lgetxattr(path.c_str(), attribute.c_str(), buffer, size); });
}

std::optional<Bytes> get(int fd, const std::string& name) {
  const std::string attribute = linuxName(name);
  return readValue(descriptorName(fd), [&](void* buffer, std::size_t size) { return fgetxattr(fd, attribute.c_str(), buffer, size); });
}

ShortValue getShort(int fd, const std::string& name, std::size_t limit) {
  const std::string attribute = linuxName(name);
  ShortValue result;
  // A limit of 0 is raised to 1, since a read with size 0 would return the value's length instead
  // of failing with ERANGE for a longer value.
  result.bytes.resize(std::max<std::size_t>(limit, 1));
  std::size_t got = 0;
  result.kind = readOnce(
      descriptorName(fd), [&](void* buffer, std::size_t size) { return fgetxattr(fd, attribute.c_str(), buffer, size); },
      result.bytes.data(), result.bytes.size(), got);
  result.bytes.resize(result.kind == ShortValue::Kind::value ? got : 0);
  return result;
}

void set(const std::string& path, const std::string& name, ByteView value, SetMode mode) {
  if (filecalls::lsetxattr(path.c_str(), linuxName(name).c_str(), value.data(), value.size(), setFlags(mode)) != 0) {
    throwPosixFileError(path, errno);
  }
}

void set(int fd, const std::string& name, ByteView value, SetMode mode) {
  if (filecalls::fsetxattr(fd, linuxName(name).c_str(), value.data(), value.size(), setFlags(mode)) != 0) {
    throwPosixFileError(descriptorName(fd), errno);
  }
}

bool remove(const std::string& path, const std::string& name) {
  return removed(filecalls::lremovexattr(path.c_str(), linuxName(name).c_str()), path);
}

bool remove(int fd, const std::string& name) {
  return removed(filecalls::fremovexattr(fd, linuxName(name).c_str()), descriptorName(fd));
}

std::vector<std::string> list(const std::string& path) {
  return readNames(path, [&](char* buffer, std::size_t size) { return llistxattr(path.c_str(), buffer, size); });
}

std::vector<std::string> list(int fd) {
  return readNames(descriptorName(fd), [&](char* buffer, std::size_t size) { return flistxattr(fd, buffer, size); });
}

bool isSupported(const std::string& directory) {
  std::string scratch = directory + "/.quillet-xattr-probe-XXXXXX";
  const int fd = mkostemp(scratch.data(), O_CLOEXEC);
  if (fd < 0) return false;
  // mkostemp has written the real name into scratch. Unlinking before the probe means that nothing
  // stays behind if the process dies during it; the open descriptor keeps the file usable until
  // close.
  unlink(scratch.c_str());
  static constexpr char kProbe[] = "1";
  const bool supported = filecalls::fsetxattr(fd, "user.quillet.probe", kProbe, 1, 0) == 0;
  close(fd);
  return supported;
}

}  // namespace quillet::platform::xattr
