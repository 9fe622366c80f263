/*
 * Simulates a few system processes as a list in memory, on which killall removes or replaces
 * entries by name without sending a signal. Each run is also kept in a list and, when a record
 * file is set, appended there. One mutex guards the process list, the id counter, the restart
 * switch and the runs, so a lookup sees the state before or after a whole killall.
 */
#include "platform/SystemProcesses.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Logger.h"
#include "platform/MainBundle.h"
#include "platform/Paths.h"

namespace quillet::platform {

SimulatedSystemProcesses::SimulatedSystemProcesses(std::optional<std::filesystem::path> recordFile)
    : recordFile_(std::move(recordFile)) {
  // With no bundle identifier, this entry can be reached by killall's name match but not through
  // processIdentifiers, which refuses an empty identifier.
  launch("iconservicesagent", "");
  launch("Dock", "com.apple.dock");
  launch("Finder", "com.apple.finder");
}

SimulatedSystemProcesses& SimulatedSystemProcesses::shared() {
  // Never deleted, so it stays usable while other statics are destroyed at exit. The system root
  // is read on the first call only.
  static SimulatedSystemProcesses* processes = new SimulatedSystemProcesses(
      Paths::systemRootFromEnvironment() / "private" / "var" / "log" / "quillet-killall.log");
  return *processes;
}

std::vector<pid_t> SimulatedSystemProcesses::processIdentifiers(const std::string& bundleIdentifier) const {
  std::lock_guard guard(lock_);
  std::vector<pid_t> identifiers;
  for (const auto& process : processes_) {
    if (!bundleIdentifier.empty() && process.bundleIdentifier == bundleIdentifier) {
      identifiers.push_back(process.processIdentifier);
    }
  }
  return identifiers;
}

pid_t SimulatedSystemProcesses::launch(const std::string& name, const std::string& bundleIdentifier) {
  std::lock_guard guard(lock_);
  const pid_t identifier = nextIdentifier_++;
  processes_.push_back(Process{name, bundleIdentifier, identifier});
  return identifier;
}

void SimulatedSystemProcesses::setRestartsAfterKill(bool restarts) {
  std::lock_guard guard(lock_);
  restarts_ = restarts;
}

int SimulatedSystemProcesses::killall(const std::string& name) {
  bool matched = false;
  {
    std::lock_guard guard(lock_);
    // Recorded before matching, so a run that finds no process is kept too.
    runs_.push_back("killall " + name);
    std::vector<Process> kept;
    for (const auto& process : processes_) {
      if (process.name != name) {
        kept.push_back(process);
        continue;
      }
      matched = true;
      // A restarted process keeps its place but gets a fresh id, which is how a caller can tell it
      // was replaced. Without restarts it is gone, and a second killall of that name returns 1.
      if (restarts_) kept.push_back(Process{process.name, process.bundleIdentifier, nextIdentifier_++});
    }
    processes_ = std::move(kept);
    if (recordFile_) {
      std::error_code ignored;
      std::filesystem::create_directories(recordFile_->parent_path(), ignored);
      // Recording is best effort: a failure to open or write changes neither the process list nor
      // the result.
      const int fd = ::open(recordFile_->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) {
        const std::string line = "/usr/bin/killall " + name + "\n";
        ssize_t written;
        do {
          written = ::write(fd, line.data(), line.size());
        } while (written < 0 && errno == EINTR);
        ::close(fd);
      }
    }
  }
  Logger(MainBundle::identifierOrFallback(), "icons")
      .notice("System tool run (recorded and simulated, no process of this machine is signalled): /usr/bin/killall {}",
              {pub(name)});
  // Follows killall's exit status: 0 when at least one process matched, 1 when none did.
  return matched ? 0 : 1;
}

std::vector<std::string> SimulatedSystemProcesses::recordedRuns() const {
  std::lock_guard guard(lock_);
  return runs_;
}

}  // namespace quillet::platform
