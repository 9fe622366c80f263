#pragma once
// What the service manager's client side and the service manager itself share: the registration files below
// <system root>/private/var/db/ServiceManagement, their durable publication, and the records of started daemons.
// Internal to src/platform/servicemanagement.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "platform/Paths.h"
#include "platform/UniqueFd.h"
#include "platform/servicemanagement/ServiceManagement.h"

namespace quillet::platform::servicemanagement::detail {

using Fd = platform::UniqueFd;

inline constexpr std::size_t kMaximumRegistrations = 64;
// Held by the running service manager for as long as it runs: one manager per system root.
inline constexpr const char* kManagerLockName = ".manager.lock";

[[noreturn]] void fail(std::int64_t code, const std::string& description);
[[noreturn]] void failErrno(const std::string& operation, int error);
bool isPlainName(std::string_view name);
int openDirectory(const std::filesystem::path& path);
// The registration directory, created (root, 0755) when `create` and missing; an empty Fd when it is missing.
Fd openRegistrationDirectory(const Paths& paths, bool create);
// A regular file below `directoryFd`, at most `cap` bytes; std::nullopt when it does not exist.
std::optional<std::string> readBounded(int directoryFd, const std::string& name, std::size_t cap);
// An exclusive temporary file, written, synced, renamed over the name, then the directory synced. What stands at the
// name or at the temporary name and is no regular file (a directory, a FIFO, a socket, a device, a symbolic link)
// is moved aside first as "<name>.unsafe-<UTC time>" (logged, naming it and its kind): a rename would remove it,
// or a directory would keep the name for good. A regular file a publication cut short left at the temporary name
// is removed.
void publishAtomically(int directoryFd, const std::string& name, std::string_view bytes, mode_t mode);
// A log below `directoryFd` ("<label>.log", the daemon's standard error; the login-items requests), opened for
// appending and made 0600 when missing. Whatever stands at its name that is not a regular file of one link (a
// symbolic link, a FIFO, a device, a socket, a directory, a second link of another file) is moved aside first and a
// fresh file made: a log never follows a link and never writes into anything but a file of its own. Each entry
// moved aside is logged once, by the shared stores log ("<path> is <kind>…; it was moved aside as <second name>");
// `notes` gets why no log could be opened (then the Fd is empty).
Fd openAppendedLog(int directoryFd, const std::string& name, std::vector<std::string>& notes);
// "<path> is <kind>, not a regular file" for an entry at `name` that is no regular file; nothing otherwise.
std::optional<std::string> unusableEntry(int directoryFd, const std::string& name);
// What stands at `name` and is no regular file is moved aside (never removed); a regular file is removed. The
// sentence of a failure to move it aside, when there is one.
std::optional<std::string> removeRecord(int directoryFd, const std::string& name);

struct Registration {
  ServiceStatus status = ServiceStatus::notRegistered;
  std::string bundle;
  std::string label;
  std::string program;
  std::vector<std::string> arguments;  // argv after the program
  std::vector<std::string> machServices;
  bool operator==(const Registration&) const = default;
};

std::string stateFileName(const std::string& plistName);
// A state file that cannot be read or understood counts as no registration.
std::optional<Registration> readRegistration(int directoryFd, const std::string& fileName);
// The state file's text: the registration's six keys, sorted and compact, and a newline.
std::string encodeRegistration(const Registration& registration);
// The service manager's lock, taken as every store takes its lock (platform/StoreLock.h), within `bound`: whatever
// stands at its name that nobody holds and that is no lock file (a link, a FIFO, a device, a socket, a directory, a
// second link) is moved aside and the lock made anew; an entry someone holds is never moved. Throws LockWaitExpired
// when it is held past the bound, a file error when it cannot be taken.
Fd takeManagerLock(const Paths& paths, int directoryFd, std::chrono::milliseconds bound);
// The names of the state files (at most kMaximumRegistrations + 1 of them), sorted.
std::vector<std::string> registrationFileNames(int directoryFd);

// The only registration this system root starts: its own installed application, the daemon at its fixed place
// in it, no arguments. The reason when `registration` is anything else.
std::optional<std::string> registrationRefusal(const Paths& paths, const Registration& registration);
std::filesystem::path installedApplication(const Paths& paths);
std::filesystem::path installedDaemon(const Paths& paths);

// Records of started daemons: "<label>.pid" holds "<pid> <start time>".
std::optional<std::uint64_t> processStartTime(pid_t pid);
int pidfdOpen(pid_t pid);
int pidfdSendSignal(int pidfd, int signal);
bool waitReadable(int fd, std::chrono::milliseconds timeout);
// SIGTERM, and SIGKILL once `timeout` has passed; the reason when the process is still there `timeout` after that.
std::optional<std::string> endProcess(int pidfd, pid_t pid, const std::string& label, std::chrono::milliseconds timeout);
// Ends the daemon recorded in "<label>.pid" when that very process still runs; the record goes once it has ended.
// The reason when it did not end.
std::optional<std::string> stopRecordedDaemon(int directoryFd, const std::string& label,
                                              std::chrono::milliseconds timeout);

// The service manager's control socket and the datagram socket its daemons report readiness on.
std::filesystem::path managerSocketPath(const Paths& paths);
std::filesystem::path notifySocketPath(const Paths& paths);
// The one sentence every caller shows when the service manager does not run.
std::string managerNotRunningSentence(const Paths& paths);

}  // namespace quillet::platform::servicemanagement::detail
