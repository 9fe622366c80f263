#include "platform/RunningApplications.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

#include "platform/Error.h"
#include "platform/StoreLock.h"

namespace quillet::platform {

namespace {

constexpr const char* kRecordFolder = "orvex.Quillet.running-applications";

// A bundle identifier as a file name: letters, digits, '.', '-' and '_' stay, every other byte is %XX; a name
// that would be "." or ".." or empty is encoded as a whole.
std::string fileNameOf(std::string_view identifier) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string name;
  for (const unsigned char c : identifier) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '-' || c == '_';
    if (plain) {
      name += static_cast<char>(c);
    } else {
      name += '%';
      name += kHex[c >> 4];
      name += kHex[c & 15];
    }
  }
  if (name.empty() || name == "." || name == "..") name = "%" + name;
  return name;
}

// The POSIX error of the record, its description naming the file.
[[noreturn]] void fail(const std::filesystem::path& file, int code) {
  Error error = posixFileError(file.string(), code);
  error.description = file.string() + ": " + error.description;
  throw ErrorException(std::move(error));
}

}  // namespace

std::filesystem::path runningApplicationRecord(const Paths& paths, std::string_view bundleIdentifier) {
  return paths.userApplicationSupport() / kRecordFolder / (fileNameOf(bundleIdentifier) + ".lock");
}

UniqueFd claimRunningApplication(const std::filesystem::path& record) {
  const std::filesystem::path folder = record.parent_path();
  std::error_code ignored;
  std::filesystem::create_directories(folder.parent_path(), ignored);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) fail(folder, errno);
  int opened;
  do {
    opened = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (opened < 0 && errno == EINTR);
  if (opened < 0) fail(folder, errno);
  const UniqueFd directory(opened);
  // The stores' lock, never waited for: whatever stands at the name and is no regular single-link file of this user
  // (a folder, a FIFO, a socket, a device, a link, another user's file) is moved aside unfollowed, named in the
  // log, and the record made anew, unless someone holds it; a held one is never moved (its holder runs).
  int held;
  try {
    held = tryLockFileNow(record.filename().string(), directory.get(), record.string());
  } catch (const LockWaitExpired&) {
    fail(record, EWOULDBLOCK);
  } catch (const ErrorException& error) {
    fail(record, error.error().domain == kPosixErrorDomain ? static_cast<int>(error.error().code) : EIO);
  }
  return UniqueFd(held);
}

bool checkInRunningApplication(const std::filesystem::path& record) {
  if (const char* handed = std::getenv(kRunningApplicationDescriptorVariable); handed != nullptr) {
    const bool named = std::string(handed) == std::to_string(kRunningApplicationDescriptor);
    ::unsetenv(kRunningApplicationDescriptorVariable);
    // The descriptor is the launcher's lock only when it is this very record.
    struct stat held {};
    struct stat onDisk {};
    if (named && ::fstat(kRunningApplicationDescriptor, &held) == 0 && ::lstat(record.c_str(), &onDisk) == 0 &&
        S_ISREG(onDisk.st_mode) && held.st_dev == onDisk.st_dev && held.st_ino == onDisk.st_ino) {
      ::fcntl(kRunningApplicationDescriptor, F_SETFD, FD_CLOEXEC);
      return true;
    }
  }
  try {
    UniqueFd claim = claimRunningApplication(record);
    if (!claim) return false;
    (void)claim.release();  // held for the life of the process
    return true;
  } catch (const ErrorException&) {
    return false;
  }
}

}  // namespace quillet::platform
