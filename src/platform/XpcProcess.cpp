#include "platform/XpcProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif

namespace quillet::platform::xpc {
namespace {

template <class T>
bool parseNumber(std::string_view text, T& out, int base = 10) {
  if (text.empty()) return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return error == std::errc() && end == text.data() + text.size();
}

// Splits on blanks and tabs.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

template <class Each>
void forEachLine(std::string_view text, Each each) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    each(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

}  // namespace

std::optional<ProcessStatus> parseProcessStatus(std::string_view text) {
  ProcessStatus status;
  bool uids = false, gids = false, groups = false, tracer = false, malformed = false;
  forEachLine(text, [&](std::string_view line) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const auto key = line.substr(0, colon);
    const auto values = words(line.substr(colon + 1));
    if (key == "Uid" || key == "Gid") {
      std::uint32_t real = 0, effective = 0;
      if (values.size() != 4 || !parseNumber(values[0], real) || !parseNumber(values[1], effective)) {
        malformed = true;
        return;
      }
      if (key == "Uid") {
        status.realUid = real;
        status.effectiveUid = effective;
        uids = true;
      } else {
        status.realGid = real;
        status.effectiveGid = effective;
        gids = true;
      }
    } else if (key == "Groups") {
      for (auto word : values) {
        std::uint32_t group = 0;
        if (!parseNumber(word, group)) {
          malformed = true;
          return;
        }
        status.groups.push_back(group);
      }
      groups = true;
    } else if (key == "TracerPid") {
      std::int32_t pid = 0;
      if (values.size() != 1 || !parseNumber(values[0], pid) || pid < 0) {
        malformed = true;
        return;
      }
      status.tracerPid = pid;
      tracer = true;
    }
  });
  if (malformed || !uids || !gids || !groups || !tracer) return std::nullopt;
  return status;
}

std::optional<ProcessStat> parseProcessStat(std::string_view text) {
  const auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  const auto fields = words(text.substr(close + 1));
  // fields[0] is field 3 (the state).
  ProcessStat stat;
  if (fields.size() < 20 || !parseNumber(fields[22 - 3], stat.startTime)) return std::nullopt;
  if (fields.size() >= 48 - 2) {
    std::string_view arguments = fields[48 - 3];
    while (!arguments.empty() && arguments.back() == '\n') arguments.remove_suffix(1);
    if (!parseNumber(arguments, stat.argumentsAddress)) stat.argumentsAddress = 0;
  }
  return stat;
}

std::optional<std::string> loaderInjectionVariable(std::string_view environment) {
  static constexpr std::string_view kNames[] = {"LD_PRELOAD", "LD_AUDIT", "LD_LIBRARY_PATH"};
  std::size_t start = 0;
  while (start < environment.size()) {
    auto end = environment.find('\0', start);
    if (end == std::string_view::npos) end = environment.size();
    const auto entry = environment.substr(start, end - start);
    const auto equals = entry.find('=');
    if (equals != std::string_view::npos && equals + 1 < entry.size()) {
      for (auto name : kNames) {
        if (entry.substr(0, equals) == name) return std::string(name);
      }
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::vector<ExecutableMapping>> parseExecutableMappings(std::string_view maps) {
  std::vector<ExecutableMapping> out;
  bool malformed = false;
  forEachLine(maps, [&](std::string_view line) {
    if (malformed || line.empty()) return;
    // address perms offset dev inode [path]; the path may hold blanks.
    std::size_t i = 0;
    std::string_view fields[5];
    for (auto& field : fields) {
      while (i < line.size() && line[i] == ' ') ++i;
      const std::size_t start = i;
      while (i < line.size() && line[i] != ' ') ++i;
      field = line.substr(start, i - start);
    }
    while (i < line.size() && line[i] == ' ') ++i;
    std::string_view path = line.substr(i);
    if (fields[1].size() != 4 || fields[3].empty()) {
      malformed = true;
      return;
    }
    if (fields[1][2] != 'x' || path.empty() || path.front() == '[') return;
    ExecutableMapping mapping;
    const auto colon = fields[3].find(':');
    if (colon == std::string_view::npos || !parseNumber(fields[3].substr(0, colon), mapping.deviceMajor, 16) ||
        !parseNumber(fields[3].substr(colon + 1), mapping.deviceMinor, 16) || !parseNumber(fields[4], mapping.inode)) {
      malformed = true;
      return;
    }
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.size() > kDeleted.size() && path.substr(path.size() - kDeleted.size()) == kDeleted) {
      mapping.deleted = true;
      path.remove_suffix(kDeleted.size());
    }
    if (path.front() != '/') mapping.deleted = true;  // no name in the file system (anonymous shared memory)
    mapping.path = std::string(path);
    out.push_back(std::move(mapping));
  });
  if (malformed) return std::nullopt;
  return out;
}

PeerProcess::PeerProcess(pid_t pid, int pidfd, int directory) : pid_(pid), pidfd_(pidfd), directory_(directory) {}

PeerProcess::~PeerProcess() {
  if (memory_ >= 0) ::close(memory_);
  ::close(directory_);
  ::close(pidfd_);
}

std::shared_ptr<PeerProcess> PeerProcess::open(pid_t pid, std::string* reason) {
  auto refuse = [&](const char* why) -> std::shared_ptr<PeerProcess> {
    if (reason) *reason = why;
    return nullptr;
  };
  if (pid <= 0) return refuse("the peer's process is unknown");
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return refuse("the peer process is gone");
  ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  const std::string path = "/proc/" + std::to_string(pid);
  const int directory = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (directory < 0) {
    ::close(pidfd);
    return refuse("the peer process is gone");
  }
  std::shared_ptr<PeerProcess> process(new PeerProcess(pid, pidfd, directory));
  // Running after the directory was opened: the directory is this process's.
  if (!process->running()) return refuse("the peer process is gone");
  return process;
}

bool PeerProcess::running() const {
  pollfd p{pidfd_, POLLIN, 0};
  for (;;) {
    const int ready = ::poll(&p, 1, 0);
    if (ready < 0 && errno == EINTR) continue;
    return ready == 0;
  }
}

std::optional<std::string> PeerProcess::readFile(const char* name, std::size_t cap, int* error) const {
  const int fd = ::openat(directory_, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = errno;
    return std::nullopt;
  }
  std::string text;
  char buffer[16384];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (error) *error = errno;
      ok = false;
      break;
    }
    if (n == 0) break;
    if (text.size() + static_cast<std::size_t>(n) > cap) {
      if (error) *error = EFBIG;
      ok = false;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  if (!running()) {
    if (error) *error = ESRCH;
    return std::nullopt;
  }
  return text;
}

std::optional<PeerProcess::Image> PeerProcess::image(int* error) const {
  const int fd = ::openat(directory_, "exe", O_PATH | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = errno;
    return std::nullopt;
  }
  struct stat running {};
  const bool statted = ::fstat(fd, &running) == 0;
  ::close(fd);
  std::string target(4096, '\0');
  const ssize_t n = ::readlinkat(directory_, "exe", target.data(), target.size());
  if (!statted || n <= 0 || static_cast<std::size_t>(n) >= target.size()) {
    if (error) *error = errno ? errno : EIO;
    return std::nullopt;
  }
  target.resize(static_cast<std::size_t>(n));
  struct stat named {};
  if (::stat(target.c_str(), &named) != 0 || named.st_dev != running.st_dev || named.st_ino != running.st_ino) {
    if (error) *error = ESTALE;  // the image's name no longer names it (replaced or removed)
    return std::nullopt;
  }
  if (!this->running()) {
    if (error) *error = ESRCH;
    return std::nullopt;
  }
  return Image{std::move(target), running.st_dev, running.st_ino};
}

bool PeerProcess::armImageProbe() {
  if (memory_ >= 0) {
    ::close(memory_);
    memory_ = -1;
  }
  auto text = readFile("stat", 4096);
  auto stat = text ? parseProcessStat(*text) : std::nullopt;
  const std::uint64_t address = stat ? stat->argumentsAddress : 0;
  if (address == 0) return false;
  memory_ = ::openat(directory_, "mem", O_RDONLY | O_CLOEXEC);
  if (memory_ < 0) return false;
  probeAddress_ = address;
  // Opening reads nothing of the process; its memory is first touched by sameImage, after the caller's checks
  // of the credentials.
  return true;
}

bool PeerProcess::sameImage() const {
  if (memory_ < 0) return false;
  std::uint8_t byte = 0;
  for (;;) {
    const ssize_t n = ::pread(memory_, &byte, 1, static_cast<off_t>(probeAddress_));
    if (n < 0 && errno == EINTR) continue;
    return n == 1;
  }
}

}  // namespace quillet::platform::xpc
