#pragma once
// The daemon's log when the service manager's stand-in started it: its standard error is then a regular file
// ("<label>.log" in the registration directory). That file is bounded: a line that would take it past the cap
// first moves it aside to "<name>.1" (replacing the one moved aside before) and a new file takes its place as
// standard error, so the two together never hold more than twice the cap. Anything but a regular file at "<name>.1"
// (a directory, a FIFO, a socket, a device, a link) is moved aside as "<name>.1.unsafe-<UTC time>" first, never
// removed or written into, and the new file's first line names it. When the file cannot be moved aside,
// lines that would pass the cap are dropped instead of written.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/Logger.h"
#include "platform/UniqueFd.h"

namespace quillet::helper::daemon {

inline constexpr std::uint64_t kDaemonLogCap = 1024 * 1024;

class RotatingLogSink final : public platform::LogSink {
 public:
  // For the regular file open as `fd` (standard error by default), found by its name in its folder; std::nullopt
  // (nullptr) when fd is not a regular file that its path still names (a pipe, a terminal, the journal).
  static std::shared_ptr<RotatingLogSink> forDescriptor(int fd = 2, std::uint64_t cap = kDaemonLogCap,
                                                        bool includeDebug = platform::StderrLogSink::debugLoggingRequested());
  void write(const platform::LogRecord& record) override;

 private:
  RotatingLogSink(int fd, platform::UniqueFd directory, std::string folder, std::string name, std::uint64_t cap,
                  bool includeDebug);
  bool rotateLocked();
  int fd_;
  platform::UniqueFd directory_;
  std::string folder_;
  std::string name_;
  // The sentence of an entry the last rotation moved aside from "<name>.1", written at the head of the new file.
  std::optional<std::string> pending_;
  std::uint64_t cap_;
  bool includeDebug_;
  std::mutex mutex_;
};

// Installs RotatingLogSink for standard error when that is a regular file; otherwise the default sink stays.
void installDaemonLog();

}  // namespace quillet::helper::daemon
