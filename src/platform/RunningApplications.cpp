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
  int raw;
  do {
    raw = ::open(record.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) fail(record, errno);
  UniqueFd file(raw);
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) fail(record, errno);
  if (!S_ISREG(status.st_mode)) fail(record, EINVAL);
  if (status.st_uid != ::geteuid()) fail(record, EPERM);
  int result;
  do {
    result = ::flock(file.get(), LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result == 0) return file;
  if (errno == EWOULDBLOCK) return UniqueFd();
  fail(record, errno);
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
