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
// An exclusive temporary file, written, synced, renamed over the name, then the directory synced.
void publishAtomically(int directoryFd, const std::string& name, std::string_view bytes, mode_t mode);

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
