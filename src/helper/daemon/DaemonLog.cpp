#include "helper/daemon/DaemonLog.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/KeepAside.h"

namespace quillet::helper::daemon {

namespace fs = std::filesystem;

std::shared_ptr<RotatingLogSink> RotatingLogSink::forDescriptor(int fd, std::uint64_t cap, bool includeDebug) {
  struct stat open {};
  if (::fstat(fd, &open) != 0 || !S_ISREG(open.st_mode)) return nullptr;
  std::error_code ec;
  const fs::path path = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (ec || !path.is_absolute() || !path.has_filename()) return nullptr;
  platform::UniqueFd directory(
      ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!directory) return nullptr;
  const std::string name = path.filename().string();
  struct stat named {};
  if (::fstatat(directory.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != open.st_dev ||
      named.st_ino != open.st_ino) {
    return nullptr;
  }
  return std::shared_ptr<RotatingLogSink>(
      new RotatingLogSink(fd, std::move(directory), path.parent_path().string(), name, cap, includeDebug));
}

RotatingLogSink::RotatingLogSink(int fd, platform::UniqueFd directory, std::string folder, std::string name,
                                 std::uint64_t cap, bool includeDebug)
    : fd_(fd),
      directory_(std::move(directory)),
      folder_(std::move(folder)),
      name_(std::move(name)),
      cap_(cap),
      includeDebug_(includeDebug) {}

// Moves the file aside and makes a new one standard error. False when the file stays as it is.
bool RotatingLogSink::rotateLocked() {
  struct stat open {};
  struct stat named {};
  if (::fstat(fd_, &open) != 0) return false;
  // Only the file this process writes is moved, never whatever else took its name.
  if (::fstatat(directory_.get(), name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      (named.st_dev != open.st_dev || named.st_ino != open.st_ino)) {
    return false;
  }
  const std::string aside = name_ + ".1";
  // The rename replaces the file moved aside before; anything else at that name (a directory would make every
  // rotation fail, a FIFO, a socket, a device or a link would be removed) is moved aside itself first.
  struct stat previous {};
  if (::fstatat(directory_.get(), aside.c_str(), &previous, AT_SYMLINK_NOFOLLOW) == 0) {
    const std::string kind = platform::unusableEntryKind(previous, false);
    if (!kind.empty()) {
      int error = 0;
      const auto moved = platform::setUnusableEntryAside(aside, directory_.get(), kind, error, false);
      if (error != 0) return false;
      if (moved) {
        pending_ = platform::unusableEntryDescription(folder_ + "/" + aside, kind) + "; it was moved aside as " + *moved;
      }
    }
  }
  if (::renameat(directory_.get(), name_.c_str(), directory_.get(), aside.c_str()) != 0) return false;
  int fresh;
  do {
    fresh = ::openat(directory_.get(), name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC,
                     open.st_mode & 0666);
  } while (fresh < 0 && errno == EINTR);
  if (fresh < 0) return false;
  platform::UniqueFd made(fresh);
  return ::dup3(made.get(), fd_, 0) >= 0;
}

void RotatingLogSink::write(const platform::LogRecord& record) {
  if (record.level == platform::LogLevel::debug && !includeDebug_) return;
  std::string line = platform::StderrLogSink::formatLine(record);
  std::lock_guard lock(mutex_);
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return;
  if (static_cast<std::uint64_t>(st.st_size) + line.size() > cap_) {
    if (line.size() > cap_ || !rotateLocked()) return;  // dropped rather than past the cap
    // What the rotation moved aside is the first line of the new file (the log cannot log into itself).
    if (pending_) {
      const std::string moved = platform::StderrLogSink::formatLine(
          platform::LogRecord{record.subsystem, "stores", platform::LogLevel::error, *pending_});
      pending_.reset();
      if (moved.size() + line.size() <= cap_) line = moved + line;
    }
  }
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to report a failing log
    written += static_cast<std::size_t>(n);
  }
}

void installDaemonLog() {
  if (auto sink = RotatingLogSink::forDescriptor()) platform::Logger::setSink(std::move(sink));
}

}  // namespace quillet::helper::daemon
