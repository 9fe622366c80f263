#include "legacy/ItemFiles.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <map>
#include <memory>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <variant>

#include "legacy/CleanupError.h"
#include "legacy/LegacyFinderCustomIconMigration.h"
#include "library/DurableFiles.h"
#include "platform/Error.h"
#include "platform/FileSystemCalls.h"
#include "platform/FileIdentity.h"
#include "platform/Unicode.h"
#include "platform/Xattr.h"
#include "rules/IconTargetClassifier.h"
#include "platform/UniqueFd.h"

namespace quillet::legacy {

using platform::Bytes;

namespace {

EngineCalls& installedCalls() {
  static EngineCalls calls = systemEngineCalls();
  return calls;
}

// An owned descriptor.
using Descriptor = platform::UniqueFd;

const std::string kUserPrefix = "user.";

std::string kernelName(const std::string& name) { return platform::xattr::linuxName(name); }

std::string carrierPath(const std::string& folder) {
  return (folder == "/" ? std::string() : folder) + "/" + kIconCarrierName;
}

std::uint32_t flagsOfDescriptor(int fd) {
  unsigned int flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return 0;
  return flags;
}

// The status of the path without following a link: the identity, or the error number.
std::variant<platform::FileIdentity, int> statusOf(const std::string& path) {
  try {
    return platform::identityAtPath(path);
  } catch (const platform::ErrorException& error) {
    return static_cast<int>(error.error().code);
  }
}

std::variant<platform::FileIdentity, int> statusOfDescriptor(int fd) {
  try {
    return platform::identityOfDescriptor(fd);
  } catch (const platform::ErrorException& error) {
    return static_cast<int>(error.error().code);
  }
}

// The object behind the descriptor is the one of the expected identity (device, inode, birth time, file type).
bool descriptorIs(int fd, const CapturedIdentity& expected, bool compareOwner) {
  auto status = statusOfDescriptor(fd);
  if (!std::holds_alternative<platform::FileIdentity>(status)) return false;
  const CapturedIdentity actual = capturedIdentity(std::get<platform::FileIdentity>(status), 0);
  return actual.device == expected.device && actual.inode == expected.inode &&
         actual.birthTimeSeconds == expected.birthTimeSeconds &&
         actual.birthTimeNanoseconds == expected.birthTimeNanoseconds && actual.fileType == expected.fileType &&
         (!compareOwner || actual.owner == expected.owner);
}

void writeAll(int fd, const Bytes& data, const std::string& folder) {
  std::size_t offset = 0;
  while (offset < data.size()) {
    const ssize_t written = engineCalls().write(fd, data.data() + offset, data.size() - offset);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) throw CleanupError::filesystem("write", folder, written < 0 ? errno : EIO);
    offset += static_cast<std::size_t>(written);
  }
}

std::map<std::string, Bytes> byName(const std::vector<CapturedXattr>& xattrs) {
  std::map<std::string, Bytes> map;
  for (const CapturedXattr& attribute : xattrs) map.emplace(attribute.name, attribute.data);
  return map;
}

}  // namespace

EngineCalls systemEngineCalls() {
  EngineCalls calls;
  calls.listxattr = [](const char* path, char* list, size_t size) { return ::llistxattr(path, list, size); };
  calls.getxattr = [](const char* path, const char* name, void* value, size_t size) {
    return ::lgetxattr(path, name, value, size);
  };
  calls.flistxattr = [](int fd, char* list, size_t size) { return ::flistxattr(fd, list, size); };
  calls.fgetxattr = [](int fd, const char* name, void* value, size_t size) {
    return ::fgetxattr(fd, name, value, size);
  };
  calls.fsetxattr = [](int fd, const char* name, const void* value, size_t size) {
    return platform::filecalls::fsetxattr(fd, name, value, size, 0);
  };
  calls.fremovexattr = [](int fd, const char* name) { return platform::filecalls::fremovexattr(fd, name); };
  calls.openat = [](int directoryFd, const char* path, int flags, mode_t mode) {
    return ::openat(directoryFd, path, flags, mode);
  };
  calls.write = [](int fd, const void* buffer, size_t count) { return ::write(fd, buffer, count); };
  calls.fsync = [](int fd) { return ::fsync(fd); };
  calls.ftruncate = [](int fd, off_t length) { return ::ftruncate(fd, length); };
  calls.unlinkat = [](int directoryFd, const char* path, int flags) { return ::unlinkat(directoryFd, path, flags); };
  calls.fchmod = [](int fd, mode_t mode) { return ::fchmod(fd, mode); };
  calls.fchown = [](int fd, uid_t owner, gid_t group) { return ::fchown(fd, owner, group); };
  calls.setFileFlags = [](int fd, std::uint32_t flags) {
    unsigned int value = flags;
    return ::ioctl(fd, FS_IOC_SETFLAGS, &value);
  };
  return calls;
}

const EngineCalls& engineCalls() { return installedCalls(); }

EngineCalls setEngineCalls(const EngineCalls& calls) {
  EngineCalls previous = installedCalls();
  EngineCalls next = systemEngineCalls();
  if (calls.listxattr) next.listxattr = calls.listxattr;
  if (calls.getxattr) next.getxattr = calls.getxattr;
  if (calls.flistxattr) next.flistxattr = calls.flistxattr;
  if (calls.fgetxattr) next.fgetxattr = calls.fgetxattr;
  if (calls.fsetxattr) next.fsetxattr = calls.fsetxattr;
  if (calls.fremovexattr) next.fremovexattr = calls.fremovexattr;
  if (calls.openat) next.openat = calls.openat;
  if (calls.write) next.write = calls.write;
  if (calls.fsync) next.fsync = calls.fsync;
  if (calls.ftruncate) next.ftruncate = calls.ftruncate;
  if (calls.unlinkat) next.unlinkat = calls.unlinkat;
  if (calls.fchmod) next.fchmod = calls.fchmod;
  if (calls.fchown) next.fchown = calls.fchown;
  if (calls.setFileFlags) next.setFileFlags = calls.setFileFlags;
  installedCalls() = std::move(next);
  return previous;
}

// ---- Capture ----

namespace {

// A listing or value of up to kSingleReadAttributeBytes is read in one call. The kernel clears a buffer of the
// size asked for on every read, so the buffer is small (FinderInfo and the usual attributes fit, a picture in a
// resource fork mostly does not). A backend that answers "too small" (ERANGE), or reports a size past the
// buffer, is asked for the size first and then read again.
constexpr std::size_t kOneCallBufferBytes = kSingleReadAttributeBytes;

// The thread's buffers for one-call reads: the listing's stays valid while the values are read into the other.
char* listingBuffer() {
  thread_local std::unique_ptr<char[]> buffer(new char[kOneCallBufferBytes]);
  return buffer.get();
}
char* valueBuffer() {
  thread_local std::unique_ptr<char[]> buffer(new char[kOneCallBufferBytes]);
  return buffer.get();
}

// A result that did not fit the buffer of `asked` bytes and must be sized first.
bool needsSizedRead(ssize_t result, int errorNumber, std::size_t asked) {
  return (result < 0 && errorNumber == ERANGE) || (result >= 0 && static_cast<std::size_t>(result) > asked);
}

// Where the attributes are read from: the open item (fd >= 0) or its path, never through a link.
struct AttributeSource {
  const EngineCalls& calls;
  const std::string& path;  // also what errors name
  int fd = -1;
  ssize_t list(char* buffer, size_t size) const {
    return fd >= 0 ? calls.flistxattr(fd, buffer, size) : calls.listxattr(path.c_str(), buffer, size);
  }
  ssize_t get(const char* name, void* value, size_t size) const {
    return fd >= 0 ? calls.fgetxattr(fd, name, value, size) : calls.getxattr(path.c_str(), name, value, size);
  }
};

// The size a value is expected to have, from the list the caller expects to find (names without "user.", sorted
// as the kernel's names are once their common prefix is dropped), walked along with the names as they are read.
class ExpectedSizes {
 public:
  explicit ExpectedSizes(const std::vector<CapturedXattr>* expected) : expected_(expected) {}
  std::optional<std::size_t> of(std::string_view name) {
    if (!expected_) return std::nullopt;
    while (next_ < expected_->size() && std::string_view((*expected_)[next_].name) < name) ++next_;
    if (next_ < expected_->size() && std::string_view((*expected_)[next_].name) == name) {
      return (*expected_)[next_].data.size();
    }
    return std::nullopt;
  }

 private:
  const std::vector<CapturedXattr>* expected_;
  std::size_t next_ = 0;
};

std::vector<CapturedXattr> captureAttributes(const AttributeSource& source, const std::vector<CapturedXattr>* expected) {
  const std::string& path = source.path;
  // The names, with their "user." prefix and their terminating zero bytes, as the kernel lists them.
  std::string sizedList;
  std::string_view list;
  {
    char* buffer = listingBuffer();
    const ssize_t listed = source.list(buffer, kOneCallBufferBytes);
    const int listError = errno;
    if (needsSizedRead(listed, listError, kOneCallBufferBytes)) {
      const ssize_t listSize = source.list(nullptr, 0);
      if (listSize < 0) throw CleanupError::filesystem("listxattr", path, errno);
      sizedList.assign(static_cast<std::size_t>(listSize), '\0');
      if (listSize > 0 && source.list(sizedList.data(), sizedList.size()) != listSize) {
        throw CleanupError::changedExternally(path);
      }
      list = sizedList;
    } else if (listed < 0) {
      throw CleanupError::filesystem("listxattr", path, listError);
    } else {
      list = std::string_view(buffer, static_cast<std::size_t>(listed));
    }
  }
  if (list.empty()) return {};
  // Each name is a view of the listing; the kernel's name (with the prefix) ends at its zero byte.
  std::vector<std::string_view> names;
  std::size_t start = 0;
  while (start < list.size()) {
    std::size_t end = list.find('\0', start);
    if (end == std::string_view::npos) end = list.size();
    const std::string_view name = list.substr(start, end - start);
    start = end + 1;
    // Only the "user." namespace is the item's own; the others belong to the system.
    if (name.size() <= kUserPrefix.size() || name.compare(0, kUserPrefix.size(), kUserPrefix) != 0) continue;
    if (!platform::unicode::isValidUTF8(name)) continue;
    names.push_back(name);
  }
  // The prefix is common to every name: the kernel's names sort as the names without it do.
  std::sort(names.begin(), names.end());
  if (names.size() > kMaximumXattrNames) throw CleanupError::unsupportedItem(path);
  // A listing that ends without a zero byte: its last name is given to the kernel terminated.
  const bool lastUnterminated = !list.empty() && list.back() != '\0';

  std::vector<CapturedXattr> xattrs;
  xattrs.reserve(names.size());
  std::int64_t total = 0;
  std::string terminated;
  ExpectedSizes sizes(expected);
  for (const std::string_view name : names) {
    const char* kernel = name.data();
    if (lastUnterminated && name.data() + name.size() == list.data() + list.size()) {
      terminated.assign(name);
      kernel = terminated.c_str();
    }
    // The first read asks for the size the value is expected to have (the kernel clears and fills a buffer of
    // the size asked for, so a small value is read cheaply, and a large one in one call instead of three), at
    // least one byte (a read of none asks for the size); a value without an expected size is read into the
    // one-call buffer. A value larger than asked for is sized first and read again, as any other.
    const std::optional<std::size_t> hint = sizes.of(name.substr(kUserPrefix.size()));
    const bool hinted = hint && *hint <= static_cast<std::size_t>(kMaximumXattrValueBytes);
    const std::size_t ask = hinted ? std::max<std::size_t>(*hint, 1) : kOneCallBufferBytes;
    const bool intoBuffer = ask <= kOneCallBufferBytes;
    Bytes value;
    if (!intoBuffer) value.resize(ask);
    char* buffer = intoBuffer ? valueBuffer() : reinterpret_cast<char*>(value.data());
    ssize_t size = source.get(kernel, buffer, ask);
    const int readError = errno;
    if (needsSizedRead(size, readError, ask)) {
      size = source.get(kernel, nullptr, 0);
      if (size < 0) throw CleanupError::filesystem("getxattr", path, errno);
      // An oversized value has a definite error number, not whatever the thread last held.
      if (size > kMaximumXattrValueBytes) throw CleanupError::filesystem("getxattr", path, E2BIG);
      if (total + size > kMaximumXattrTotalBytes) throw CleanupError::unsupportedItem(path);
      value.resize(static_cast<std::size_t>(size));
      if (source.get(kernel, value.data(), value.size()) != size) {
        throw CleanupError::changedExternally(path);
      }
    } else if (size < 0) {
      throw CleanupError::filesystem("getxattr", path, readError);
    } else {
      if (total + size > kMaximumXattrTotalBytes) throw CleanupError::unsupportedItem(path);
      if (intoBuffer) {
        value.assign(reinterpret_cast<const std::uint8_t*>(buffer), reinterpret_cast<const std::uint8_t*>(buffer) + size);
      } else {
        value.resize(static_cast<std::size_t>(size));
      }
    }
    total += size;
    xattrs.push_back(CapturedXattr{std::string(name.substr(kUserPrefix.size())), std::move(value)});
  }
  return xattrs;
}

// The item opened no-follow and non-blocking for reading its flags and attributes (invalid where it cannot be).
Descriptor openItem(const std::string& path) {
  return Descriptor(
      engineCalls().openat(AT_FDCWD, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0));
}

}  // namespace

std::vector<CapturedXattr> captureExtendedAttributes(const std::string& path) {
  return captureAttributes(AttributeSource{engineCalls(), path, -1}, nullptr);
}

std::vector<CapturedXattr> captureExtendedAttributes(int fd, const std::string& path) {
  return captureAttributes(AttributeSource{engineCalls(), path, fd}, nullptr);
}

std::vector<CapturedXattr> captureExtendedAttributes(int fd, const std::string& path,
                                                     const std::vector<CapturedXattr>& expected) {
  return captureAttributes(AttributeSource{engineCalls(), path, fd}, &expected);
}

std::uint32_t fileFlagsAtPath(const std::string& path) {
  const Descriptor fd = openItem(path);
  if (!fd) return 0;
  return flagsOfDescriptor(fd.get());
}

namespace {

std::optional<CapturedIconFile> captureIconFile(const std::string& folder, std::uint32_t effectiveUserID,
                                                const CapturedIconFile* expected) {
  const std::string path = carrierPath(folder);
  auto first = statusOf(path);
  if (const int* code = std::get_if<int>(&first)) {
    if (*code == ENOENT) return std::nullopt;
    throw CleanupError::filesystem("lstat Icon carriage file", path, *code);
  }
  const platform::FileIdentity& status = std::get<platform::FileIdentity>(first);
  if (!status.isRegularFile() || status.owner != effectiveUserID || status.size > kMaximumIconCarrierBytes) {
    throw CleanupError::iconCarrierRemains(folder);
  }
  // The carrier's name holds a carriage return, which the managed-file reader refuses: read it here, no-follow
  // and non-blocking, bounded, from the object the status above described.
  Descriptor carrier(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!carrier) platform::throwPosixFileError(path, errno);
  auto opened = statusOfDescriptor(carrier.get());
  if (!std::holds_alternative<platform::FileIdentity>(opened) ||
      !std::get<platform::FileIdentity>(opened).sameObject(status) || !std::get<platform::FileIdentity>(opened).isRegularFile()) {
    throw CleanupError::changedExternally(folder);
  }
  // The buffer starts at the size the status showed and one byte more (which tells a file that grew since), and
  // grows only while the file does, up to one byte past the limit.
  const std::size_t limit = static_cast<std::size_t>(kMaximumIconCarrierBytes);
  Bytes data(static_cast<std::size_t>(status.size) + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == data.size()) {
      if (data.size() > limit) break;
      data.resize(std::min(limit + 1, data.size() * 2));
    }
    const ssize_t n = ::read(carrier.get(), data.data() + filled, data.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) platform::throwPosixFileError(path, errno);
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > static_cast<std::size_t>(kMaximumIconCarrierBytes)) throw CleanupError::changedExternally(folder);
  data.resize(filled);
  const std::uint32_t flags = flagsOfDescriptor(carrier.get());
  CapturedIconFile icon;
  icon.identity = capturedIdentity(status, flags);
  icon.data = std::move(data);
  icon.xattrs = captureAttributes(AttributeSource{engineCalls(), path, carrier.get()}, expected ? &expected->xattrs : nullptr);
  carrier.reset();
  auto second = statusOf(path);
  if (!std::holds_alternative<platform::FileIdentity>(second) ||
      !(capturedIdentity(std::get<platform::FileIdentity>(second), flags) == icon.identity)) {
    throw CleanupError::changedExternally(folder);
  }
  return icon;
}

}  // namespace

std::optional<CapturedIconFile> captureIconFile(const std::string& folder, std::uint32_t effectiveUserID) {
  return captureIconFile(folder, effectiveUserID, nullptr);
}

CapturedItem FinderItemSnapshotter::capture(const std::string& url) const { return capture(url, nullptr); }

CapturedItem FinderItemSnapshotter::capture(const std::string& url, const CapturedItem& expected) const {
  return capture(url, &expected);
}

CapturedItem FinderItemSnapshotter::capture(const std::string& url, const CapturedItem* expected) const {
  const std::string path = isStandardAbsolutePath(url) ? url : rules::standardizedPath(url);
  auto first = statusOf(path);
  if (const int* code = std::get_if<int>(&first)) {
    if (*code == ENOENT) throw CleanupError::missing(path);
    throw CleanupError::filesystem("lstat", path, *code);
  }
  const platform::FileIdentity& status = std::get<platform::FileIdentity>(first);
  if (!status.isRegularFile() && !status.isDirectory()) throw CleanupError::unsupportedItem(path);
  CapturedItem item;
  item.path = path;
  {
    // An item that cannot be opened (no read permission) has no flags to read; its attributes are read by path.
    const Descriptor fd = openItem(path);
    item.identity = capturedIdentity(status, fd ? flagsOfDescriptor(fd.get()) : 0);
    item.xattrs = fd ? captureAttributes(AttributeSource{engineCalls(), path, fd.get()}, expected ? &expected->xattrs : nullptr)
                     : captureExtendedAttributes(path);
  }
  if (status.isDirectory()) {
    item.iconFile = captureIconFile(path, effectiveUserID, expected && expected->iconFile ? &*expected->iconFile : nullptr);
  }
  auto second = statusOf(path);
  if (!std::holds_alternative<platform::FileIdentity>(second)) throw CleanupError::changedExternally(path);
  const CapturedIdentity again = capturedIdentity(std::get<platform::FileIdentity>(second), item.identity.flags);
  if (!again.sameObject(item.identity) || again.group != item.identity.group) {
    throw CleanupError::changedExternally(path);
  }
  return item;
}

// ---- Restore ----

void reconcileExtendedAttributes(const std::vector<CapturedXattr>& desired, const std::vector<CapturedXattr>& current,
                                 int fd, const std::string& path) {
  const EngineCalls& calls = engineCalls();
  const std::map<std::string, Bytes> want = byName(desired);
  const std::map<std::string, Bytes> have = byName(current);
  for (const auto& [name, value] : have) {
    if (want.count(name)) continue;
    if (calls.fremovexattr(fd, kernelName(name).c_str()) != 0 && errno != ENODATA) {
      throw CleanupError::filesystem("remove restored xattr", path, errno);
    }
  }
  for (const auto& [name, value] : want) {
    auto it = have.find(name);
    if (it != have.end() && it->second == value) continue;
    if (calls.fsetxattr(fd, kernelName(name).c_str(), value.data(), value.size()) != 0) {
      throw CleanupError::filesystem("restore xattr", path, errno);
    }
  }
}

void restoreExtendedAttributes(const std::vector<CapturedXattr>& desired, const std::vector<CapturedXattr>& current,
                               const std::string& path, const CapturedIdentity& expected) {
  Descriptor fd(engineCalls().openat(AT_FDCWD, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
  if (!fd) throw CleanupError::filesystem("open target", path, errno);
  // What was opened must be the captured object: a swap since the capture would otherwise receive the
  // preimage's attributes.
  if (!descriptorIs(fd.get(), expected, false)) throw CleanupError::changedExternally(path);
  reconcileExtendedAttributes(desired, current, fd.get(), path);
  if (engineCalls().fsync(fd.get()) != 0) throw CleanupError::filesystem("fsync target", path, errno);
}

void restoreIconCarriageFile(const std::optional<CapturedIconFile>& desired,
                             const std::optional<CapturedIconFile>& current, const std::string& folder,
                             const CapturedIdentity& folderIdentity) {
  if (!desired && !current) return;
  if (desired && current && *desired == *current) return;
  const EngineCalls& calls = engineCalls();
  Descriptor directory(
      calls.openat(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
  if (!directory) throw CleanupError::filesystem("open directory", folder, errno);
  if (!descriptorIs(directory.get(), folderIdentity, true)) throw CleanupError::changedExternally(folder);

  if (desired && current) {
    const CapturedIdentity& a = desired->identity;
    const CapturedIdentity& b = current->identity;
    if (!a.sameObject(b)) throw CleanupError::changedExternally(folder);
    Descriptor file(calls.openat(directory.get(), kIconCarrierName, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
    if (!file) throw CleanupError::filesystem("open Icon carriage file", folder, errno);
    if (!descriptorIs(file.get(), b, true)) throw CleanupError::changedExternally(folder);
    if (calls.ftruncate(file.get(), 0) != 0) throw CleanupError::filesystem("truncate Icon carriage file", folder, errno);
    writeAll(file.get(), desired->data, folder);
    reconcileExtendedAttributes(desired->xattrs, current->xattrs, file.get(), folder);
    if (calls.fsync(file.get()) != 0) throw CleanupError::filesystem("fsync Icon carriage file", folder, errno);
  } else if (desired) {
    const CapturedIdentity& want = desired->identity;
    Descriptor file(calls.openat(directory.get(), kIconCarrierName,
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, want.permissions & 07777));
    if (!file) throw CleanupError::filesystem("recreate Icon carriage file", folder, errno);
    try {
      writeAll(file.get(), desired->data, folder);
      if (calls.fchmod(file.get(), want.permissions & 07777) != 0 || calls.fchown(file.get(), want.owner, want.group) != 0 ||
          (flagsOfDescriptor(file.get()) != want.flags && calls.setFileFlags(file.get(), want.flags) != 0)) {
        throw CleanupError::filesystem("restore Icon carriage metadata", folder, errno);
      }
      reconcileExtendedAttributes(desired->xattrs, {}, file.get(), folder);
      if (calls.fsync(file.get()) != 0) throw CleanupError::filesystem("fsync Icon carriage file", folder, errno);
    } catch (const CleanupError&) {
      file.reset();
      calls.unlinkat(directory.get(), kIconCarrierName, 0);
      throw;
    }
  } else {
    if (calls.unlinkat(directory.get(), kIconCarrierName, 0) != 0) {
      throw CleanupError::filesystem("unlink Icon carriage file", folder, errno);
    }
  }
  if (calls.fsync(directory.get()) != 0) throw CleanupError::filesystem("fsync directory", folder, errno);
}

void removeIconCarrier(const std::string& folder, const CapturedIdentity& expectedFolder,
                       const CapturedIconFile& captured, std::uint32_t effectiveUserID) {
  if (!captured.isLegacyIconCarrier()) throw CleanupError::iconCarrierRemains(folder);
  std::optional<CapturedIconFile> again = captureIconFile(folder, effectiveUserID);
  if (!again || !(*again == captured)) throw CleanupError::changedExternally(folder);
  const EngineCalls& calls = engineCalls();
  Descriptor directory(
      calls.openat(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
  if (!directory) throw CleanupError::filesystem("open directory", folder, errno);
  auto status = statusOfDescriptor(directory.get());
  if (!std::holds_alternative<platform::FileIdentity>(status)) throw CleanupError::changedExternally(folder);
  const CapturedIdentity actual = capturedIdentity(std::get<platform::FileIdentity>(status), 0);
  if (!actual.sameObject(expectedFolder) || actual.group != expectedFolder.group) {
    throw CleanupError::changedExternally(folder);
  }
  if (calls.unlinkat(directory.get(), kIconCarrierName, 0) != 0) {
    throw CleanupError::filesystem("unlink Icon carriage file", folder, errno);
  }
  if (calls.fsync(directory.get()) != 0) throw CleanupError::filesystem("fsync directory", folder, errno);
}

void restoreItemInPlace(const CapturedItem& preimage, const CapturedItem& expectedPostimage,
                        std::uint32_t effectiveUserID) {
  const CapturedItem now = FinderItemSnapshotter{effectiveUserID}.capture(preimage.path);
  if (!(now == expectedPostimage)) throw CleanupError::changedExternally(preimage.path);
  restoreIconCarriageFile(preimage.iconFile, now.iconFile, preimage.path, preimage.identity);
  restoreExtendedAttributes(preimage.xattrs, now.xattrs, preimage.path, preimage.identity);
}

}  // namespace quillet::legacy
