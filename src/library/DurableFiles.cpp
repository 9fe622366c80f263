#include "library/DurableFiles.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Crypto.h"
#include "platform/Unicode.h"

namespace quillet::library {

namespace {

std::mutex displayNameMutex;
std::string& displayNameStorage() {
  static std::string name = "Quillet";
  return name;
}

long systemWrite(int fd, const void* buffer, unsigned long count) { return ::write(fd, buffer, count); }
std::atomic<testing::WriteFunction> writeFunction{&systemWrite};

void closeQuietly(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace

std::string appDisplayName() {
  std::lock_guard lock(displayNameMutex);
  return displayNameStorage();
}

void setAppDisplayName(std::string name) {
  std::string trimmed = platform::unicode::trimmed(name);
  std::lock_guard lock(displayNameMutex);
  displayNameStorage() = trimmed.empty() ? std::string("Quillet") : trimmed;
}

namespace IconLibraryPersistence {

PersistenceError::PersistenceError(Kind kind, std::string description)
    : std::runtime_error(std::move(description)), kind_(kind) {}

PersistenceError PersistenceError::unsupportedSchema(std::int64_t schemaVersion) {
  PersistenceError error(Kind::unsupportedSchema, "The icon library was created by a newer " + appDisplayName() +
                                                      " version (schema " + std::to_string(schemaVersion) + ").");
  error.schemaVersion_ = schemaVersion;
  return error;
}

PersistenceError PersistenceError::staleRevision(std::uint64_t current, std::uint64_t attempted) {
  PersistenceError error(Kind::staleRevision, "The icon library changed in another window or process (current revision " +
                                                  std::to_string(current) + ", attempted revision " +
                                                  std::to_string(attempted) + ").");
  error.current_ = current;
  error.attempted_ = attempted;
  return error;
}

PersistenceError PersistenceError::unsafeManagedDirectory(std::string path) {
  PersistenceError error(Kind::unsafeManagedDirectory,
                         appDisplayName() + " refused to use an unsafe managed directory: " + path);
  error.text_ = std::move(path);
  return error;
}

PersistenceError PersistenceError::invalidManagedFilename(std::string name) {
  PersistenceError error(Kind::invalidManagedFilename, appDisplayName() + " refused an invalid managed filename: " + name);
  error.text_ = std::move(name);
  return error;
}

PersistenceError PersistenceError::invalidSnapshot() {
  return PersistenceError(Kind::invalidSnapshot, "The icon library metadata is damaged. " + appDisplayName() +
                                                     " kept it blocked so the saved library is not overwritten.");
}

PersistenceError PersistenceError::snapshotTooLarge() {
  return PersistenceError(Kind::snapshotTooLarge, "The icon library metadata exceeds the safety limit.");
}

}  // namespace IconLibraryPersistence

DirectoryDescriptor::~DirectoryDescriptor() { closeQuietly(fd_); }

DirectoryDescriptor& DirectoryDescriptor::operator=(DirectoryDescriptor&& other) noexcept {
  if (this != &other) {
    closeQuietly(fd_);
    fd_ = other.release();
  }
  return *this;
}

bool isSafeManagedFilename(const std::string& name) {
  if (name.empty()) return false;
  if (name == "." || name == "..") return false;
  if (name.find('/') != std::string::npos) return false;
  if (name.find(':') != std::string::npos) return false;
  // NUL and every other control or format character would make the name mean something else to the system
  // calls (NUL ends it early) or hide what it is from the user.
  if (name.find('\0') != std::string::npos) return false;
  if (platform::unicode::containsControlCharacter(name)) return false;
  return std::filesystem::path(name).filename().string() == name;
}

platform::Error posixFileError(const std::string& path, int code) { return platform::posixFileError(path, code); }

DirectoryDescriptor openPrivateDirectory(const std::filesystem::path& directory) {
  if (directory.empty() || !directory.is_absolute()) {
    throw PersistenceError::unsafeManagedDirectory(directory.string());
  }
  std::filesystem::path standardized = directory.lexically_normal();
  std::string path = standardized.string();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  standardized = path;

  std::filesystem::path parent = standardized.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) platform::throwPosixFileError(parent.string(), ec.value());
  }

  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    platform::throwPosixFileError(path, errno);
  }
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    throw PersistenceError::unsafeManagedDirectory(path);
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw PersistenceError::unsafeManagedDirectory(path);
  DirectoryDescriptor descriptor(fd);
  if (::fchmod(fd, 0700) != 0) {
    int code = errno;
    platform::throwPosixFileError(path, code);
  }
  return descriptor;
}

ManagedFileRead readManagedFile(const std::string& name, int directoryFd, std::int64_t maximumByteCount) {
  if (!isSafeManagedFilename(name)) throw PersistenceError::invalidManagedFilename(name);
  // O_NONBLOCK keeps a FIFO planted at the name from blocking the caller; regular files ignore it.
  int fd = ::openat(directoryFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return ManagedFileAbsent{};
    platform::throwPosixFileError(name, errno);
  }
  DirectoryDescriptor file(fd);  // owns and closes the descriptor
  struct stat info {};
  if (::fstat(fd, &info) != 0) platform::throwPosixFileError(name, errno);
  if (!S_ISREG(info.st_mode) || info.st_size < 0) platform::throwPosixFileError(name, EINVAL);
  if (maximumByteCount < 0 || info.st_size > maximumByteCount) return ManagedFileOverLimit{};

  // Read at most the limit; a file that grew past it while being read is over the limit, never returned cut.
  const auto limit = static_cast<std::size_t>(maximumByteCount);
  platform::Bytes data(static_cast<std::size_t>(info.st_size));
  std::size_t filled = 0;
  for (;;) {
    if (filled == data.size()) {
      if (data.size() >= limit) {
        std::uint8_t probe = 0;
        ssize_t extra;
        do {
          extra = ::read(fd, &probe, 1);
        } while (extra < 0 && errno == EINTR);
        if (extra < 0) platform::throwPosixFileError(name, errno);
        if (extra > 0) return ManagedFileOverLimit{};
        break;
      }
      data.resize(std::min(limit, std::max<std::size_t>(data.size() * 2, 4096)));
    }
    ssize_t count = ::read(fd, data.data() + filled, data.size() - filled);
    if (count < 0) {
      if (errno == EINTR) continue;
      platform::throwPosixFileError(name, errno);
    }
    if (count == 0) break;
    filled += static_cast<std::size_t>(count);
  }
  data.resize(filled);
  return data;
}

std::string writeTemporaryFile(platform::ByteView data, const std::string& finalName, int directoryFd) {
  const std::string temporaryName = "." + finalName + "." + platform::makeUUIDString() + ".tmp";
  int fd = ::openat(directoryFd, temporaryName.c_str(), O_WRONLY | O_NOFOLLOW | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) platform::throwPosixFileError(temporaryName, errno);

  int failure = 0;
  std::size_t written = 0;
  auto write = writeFunction.load();
  while (written < data.size()) {
    long count = write(fd, data.data() + written, data.size() - written);
    if (count < 0) {
      if (errno == EINTR) continue;
      failure = errno;
      break;
    }
    if (count == 0) {
      failure = EIO;
      break;
    }
    written += static_cast<std::size_t>(count);
  }
  if (failure == 0 && ::fsync(fd) != 0) failure = errno;
  ::close(fd);
  if (failure != 0) {
    ::unlinkat(directoryFd, temporaryName.c_str(), 0);
    platform::throwPosixFileError(temporaryName, failure);
  }
  return temporaryName;
}

void writeFileAtomically(platform::ByteView data, const std::string& name, int directoryFd) {
  if (!isSafeManagedFilename(name)) throw PersistenceError::invalidManagedFilename(name);
  const std::string temporaryName = writeTemporaryFile(data, name, directoryFd);
  if (::renameat(directoryFd, temporaryName.c_str(), directoryFd, name.c_str()) != 0) {
    int code = errno;
    ::unlinkat(directoryFd, temporaryName.c_str(), 0);
    platform::throwPosixFileError(name, code);
  }
  if (::fsync(directoryFd) != 0) platform::throwPosixFileError(name, errno);
}

void removeFileDurably(const std::string& name, const std::filesystem::path& directory) {
  if (!isSafeManagedFilename(name)) throw PersistenceError::invalidManagedFilename(name);
  DirectoryDescriptor descriptor = openPrivateDirectory(directory);
  std::string directoryPath = directory.lexically_normal().string();
  while (directoryPath.size() > 1 && directoryPath.back() == '/') directoryPath.pop_back();
  if (::unlinkat(descriptor.get(), name.c_str(), 0) != 0) {
    if (errno != ENOENT) platform::throwPosixFileError(directoryPath + "/" + name, errno);
  }
  if (::fsync(descriptor.get()) != 0) platform::throwPosixFileError(directoryPath, errno);
}

namespace testing {
WriteFunction setWriteFunction(WriteFunction function) {
  return writeFunction.exchange(function ? function : &systemWrite);
}
}  // namespace testing

}  // namespace quillet::library
