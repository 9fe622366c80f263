// quillet-launch-on-demand: starts the registered launch daemon of a Mach service as root for a member of the
// admin group, the part of the service manager that an ordinary user cannot do alone. The administrator
// installs it into the system root it serves, set-user-ID root and executable only by root and the admin group:
//
//   install -o root -g <admin group> -m 4750 quillet-launch-on-demand <system root>/usr/libexec/
//
//   quillet-launch-on-demand <Mach service name>
//
// Nothing of the caller reaches the daemon. The environment is dropped at once, so the system root is the one
// the program is installed in and every setting comes from that system root's files; inherited descriptors are
// closed and job-control signals ignored from the start. Once the caller is known to be root or a member of the
// admin group the launcher becomes root and does its work in a child that leaves the caller's session and
// terminal (a session of its own, no controlling terminal, standard descriptors on /dev/null, terminal and
// job-control signals ignored); the caller can neither signal nor stop it, and a caller that goes away does not
// interrupt it. That child gives itself, and so the daemon, the process state of a daemon started at boot:
// the resource limits and CPU affinity of process 1, the normal scheduling policy at nice 0, the I/O class that
// follows the nice value, an OOM score adjustment of 0, umask 022 and / as working directory. Where root lacks
// the capability to raise a hard limit (a container's bounding set), no process of root's here has process 1's
// limit either, and the daemon gets the limit root runs with (that of the nearest process above the caller
// running wholly as root). Where anything cannot be restored (a caller lowered a limit below root's, say), it
// refuses and starts nothing. The daemon is started with root's user, groups and a clean environment, only for
// an enabled registration of the system root, from a protected location, only when the program lies inside the
// registered bundle and its code signature satisfies the daemon's own requirement (its identifier, team and the
// system root's anchor).
// Exit status 0 when the daemon listens; 1 with "error <code> <description>" on standard error; 64 for a wrong
// call.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "contract/CodeSigningIdentity.h"
#include "platform/CodeSigning.h"
#include "platform/Paths.h"
#include "platform/SystemIdentity.h"
#include "platform/servicemanagement/ServiceManagement.h"

namespace fs = std::filesystem;
namespace sm = quillet::platform::servicemanagement;
namespace codesign = quillet::platform::codesign;

namespace {

constexpr const char* kInstalledName = "usr/libexec/quillet-launch-on-demand";

// The I/O priority that follows the nice value (IOPRIO_CLASS_NONE, level 0), as a process started at boot has.
constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioClassShift = 13;
constexpr int kIoprioDefault = 0;

// The line a refusal is reported with.
std::string refusalLine(std::int64_t code, const std::string& description) {
  return "error " + std::to_string(code) + " " + description + "\n";
}

int refuse(std::int64_t code, const std::string& description) {
  std::cerr << refusalLine(code, description);
  return 1;
}

void closeInheritedDescriptors() {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, 3U, ~0U, 0U) == 0) return;
#endif
  const long limit = ::sysconf(_SC_OPEN_MAX);
  for (int fd = 3; fd < (limit > 0 && limit < 65536 ? limit : 65536); ++fd) ::close(fd);
}

// Every disposition at its default except the given ones, which are ignored; nothing blocked.
void setSignals(std::initializer_list<int> ignored) {
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP) continue;
    const bool ignore = std::find(ignored.begin(), ignored.end(), signal) != ignored.end();
    ::signal(signal, ignore ? SIG_IGN : SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

bool callerIsInGroup(gid_t group) {
  if (::getgid() == group || ::getegid() == group) return true;
  const int count = ::getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  const int got = ::getgroups(count, groups.data());
  return got > 0 && std::find(groups.begin(), groups.begin() + got, group) != groups.begin() + got;
}

struct LimitName {
  int resource;
  const char* name;
};
constexpr LimitName kLimits[] = {
    {RLIMIT_AS, "address space"},     {RLIMIT_CORE, "core file size"},     {RLIMIT_CPU, "CPU time"},
    {RLIMIT_DATA, "data size"},       {RLIMIT_FSIZE, "file size"},         {RLIMIT_LOCKS, "file locks"},
    {RLIMIT_MEMLOCK, "locked memory"}, {RLIMIT_MSGQUEUE, "message queues"}, {RLIMIT_NICE, "nice ceiling"},
    {RLIMIT_NOFILE, "open files"},    {RLIMIT_NPROC, "processes"},         {RLIMIT_RSS, "resident set"},
    {RLIMIT_RTPRIO, "real-time priority"}, {RLIMIT_RTTIME, "real-time timeout"},
    {RLIMIT_SIGPENDING, "pending signals"}, {RLIMIT_STACK, "stack size"},
};

using Limits = std::array<struct rlimit, RLIM_NLIMITS>;

// A regular file of /proc, at most 64 KiB.
std::optional<std::string> readProcFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || text.size() > 65536) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text.size() > 65536 ? std::nullopt : std::optional<std::string>(text);
}

// The limits of /proc/<pid>/limits: one line per resource in the kernel's order after a heading, soft and hard
// value (a number or "unlimited") after the name's column.
std::optional<Limits> parseLimits(const std::string& text) {
  Limits limits{};
  std::size_t position = text.find('\n');
  for (std::size_t resource = 0; resource < RLIM_NLIMITS; ++resource) {
    if (position == std::string::npos) return std::nullopt;
    const std::size_t end = text.find('\n', position + 1);
    const std::string line = text.substr(position + 1, end == std::string::npos ? std::string::npos : end - position - 1);
    position = end;
    if (line.size() < 26) return std::nullopt;
    std::vector<std::string> fields;
    std::size_t at = 26;
    while (fields.size() < 2) {
      at = line.find_first_not_of(' ', at);
      if (at == std::string::npos) return std::nullopt;
      const std::size_t stop = line.find(' ', at);
      fields.push_back(line.substr(at, stop == std::string::npos ? std::string::npos : stop - at));
      at = stop;
    }
    rlim_t values[2];
    for (int i = 0; i < 2; ++i) {
      if (fields[i] == "unlimited") {
        values[i] = RLIM_INFINITY;
      } else if (!fields[i].empty() && fields[i].find_first_not_of("0123456789") == std::string::npos &&
                 fields[i].size() < 20) {
        values[i] = std::stoull(fields[i]);
      } else {
        return std::nullopt;
      }
    }
    limits[resource] = {values[0], values[1]};
  }
  return limits;
}

// The limits root runs with here: those of the nearest process above the caller whose user IDs are all root
// (the caller itself when that is root). Lowered limits of a caller that is not root, or of anything it started,
// do not count; only root can start a process that does. std::nullopt when no such process can be read.
std::optional<Limits> rootReferenceLimits() {
  pid_t pid = ::getppid();
  for (int depth = 0; depth < 4096 && pid > 0; ++depth) {
    // The pid names the same process from the first read to the last while this descriptor stays unreadable.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return std::nullopt;
    const std::string proc = "/proc/" + std::to_string(pid);
    const auto status = readProcFile(proc + "/status");
    std::optional<Limits> limits;
    bool root = false;
    pid_t parent = 0;
    if (status) {
      const auto uid = status->find("\nUid:");
      const auto ppid = status->find("\nPPid:");
      if (uid != std::string::npos && ppid != std::string::npos) {
        std::istringstream uids(status->substr(uid + 5, status->find('\n', uid + 1) - uid - 5));
        long long value = -1;
        int zeros = 0, count = 0;
        while (uids >> value) {
          ++count;
          zeros += value == 0;
        }
        root = count == 4 && zeros == 4;
        parent = static_cast<pid_t>(std::atoll(status->c_str() + ppid + 6));
      }
      if (root) {
        if (const auto text = readProcFile(proc + "/limits")) limits = parseLimits(*text);
      }
    }
    pollfd ended{pidfd, POLLIN, 0};
    const bool gone = ::poll(&ended, 1, 0) != 0;
    ::close(pidfd);
    if (!status || gone || parent < 0) return std::nullopt;
    if (root) return limits;
    pid = parent;
  }
  return std::nullopt;
}

// Gives this process the state of a daemon started at boot (see the header). A description of what could not be
// restored, or std::nullopt when everything was restored and reads back as set.
std::optional<std::string> restoreDaemonProcessState(const Limits& reference) {
  auto failure = [](const std::string& what, int error) {
    return std::optional<std::string>("The on-demand launcher could not give the daemon the " + what + " of a daemon "
                                      "started at boot (" + std::strerror(error) + "), so it is not started.");
  };
  // Resource limits: those of process 1. Lowering always works; raising a hard limit needs a capability that
  // root may lack (a container's bounding set). Without it, root's own processes here cannot reach process 1's
  // hard limit either, and the daemon gets root's limit instead; a caller that lowered a limit below root's
  // is refused.
  for (const auto& [resource, name] : kLimits) {
    const auto which = static_cast<__rlimit_resource>(resource);
    struct rlimit boot {};
    if (::prlimit(1, which, nullptr, &boot) != 0) return failure(std::string(name) + " limit", errno);
    struct rlimit wanted = boot;
    if (::setrlimit(which, &wanted) != 0) {
      if (errno != EPERM) return failure(std::string(name) + " limit", errno);
      const struct rlimit& root = reference[static_cast<std::size_t>(resource)];
      wanted.rlim_max = std::min(boot.rlim_max, root.rlim_max);
      wanted.rlim_cur = std::min(boot.rlim_cur, wanted.rlim_max);
      if (::setrlimit(which, &wanted) != 0) return failure(std::string(name) + " limit", errno);
    }
    struct rlimit current {};
    if (::getrlimit(which, &current) != 0) return failure(std::string(name) + " limit", errno);
    if (current.rlim_cur != wanted.rlim_cur || current.rlim_max != wanted.rlim_max) {
      return failure(std::string(name) + " limit", EPERM);
    }
  }
  // Scheduling: the normal policy (which also clears reset-on-fork) at nice 0.
  const sched_param normal{0};
  if (::sched_setscheduler(0, SCHED_OTHER, &normal) != 0) return failure("scheduling policy", errno);
  if (::sched_getscheduler(0) != SCHED_OTHER) return failure("scheduling policy", EPERM);
  if (::setpriority(PRIO_PROCESS, 0, 0) != 0) return failure("scheduling priority", errno);
  errno = 0;
  if (::getpriority(PRIO_PROCESS, 0) != 0 || errno != 0) return failure("scheduling priority", errno ? errno : EPERM);
  // CPU affinity: that of process 1.
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (::sched_getaffinity(1, sizeof cpus, &cpus) != 0) return failure("CPU affinity", errno);
  if (::sched_setaffinity(0, sizeof cpus, &cpus) != 0) return failure("CPU affinity", errno);
  cpu_set_t now;
  CPU_ZERO(&now);
  if (::sched_getaffinity(0, sizeof now, &now) != 0 || !CPU_EQUAL(&now, &cpus)) return failure("CPU affinity", EPERM);
  // I/O class: none, which follows the nice value.
  if (::syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, kIoprioDefault) != 0) return failure("I/O priority", errno);
  const long ioprio = ::syscall(SYS_ioprio_get, kIoprioWhoProcess, 0);
  if (ioprio < 0) return failure("I/O priority", errno);
  if ((ioprio >> kIoprioClassShift) != 0) return failure("I/O priority", EPERM);
  // OOM score adjustment: 0.
  {
    const int fd = ::open("/proc/self/oom_score_adj", O_RDWR | O_CLOEXEC);
    if (fd < 0) return failure("OOM score adjustment", errno);
    const bool written = ::write(fd, "0\n", 2) == 2;
    const int error = errno;
    char value[16] = {};
    const bool read = ::pread(fd, value, sizeof value - 1, 0) > 0;
    ::close(fd);
    if (!written) return failure("OOM score adjustment", error);
    if (!read || std::strtol(value, nullptr, 10) != 0) return failure("OOM score adjustment", EPERM);
  }
  ::umask(022);
  if (::chdir("/") != 0) return failure("working directory", errno);
  return std::nullopt;
}

// Writes all of text to fd; a reader that went away is not an error of the start.
void writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// The start itself, as root in a session of its own. Returns the exit status; a refusal goes to `report`.
int startDaemon(const fs::path& systemRoot, const std::string& service, const Limits& reference, int report) {
  auto refuseTo = [report](std::int64_t code, const std::string& description) {
    writeAll(report, refusalLine(code, description));
    return 1;
  };
  if (const auto failure = restoreDaemonProcessState(reference)) return refuseTo(sm::kServiceUnavailable, *failure);

  const quillet::platform::Paths paths(systemRoot, "/nonexistent");
  const codesign::CodeSigning signing(codesign::Settings::fromEnvironment(paths));
  const auto requirement = codesign::parseRequirement(quillet::contract::helperSigningRequirement());
  if (!requirement) return refuseTo(sm::kInternalFailure, "The daemon's code-signing requirement is not valid.");
  sm::LaunchOptions options;
  options.callerUid = 0;
  options.checkProgram = [&](const fs::path& program, const fs::path& bundle) {
    auto refuseProgram = [&](const std::string& why) {
      quillet::platform::Error error;
      error.domain = sm::kErrorDomain;
      error.code = sm::kServiceUnavailable;
      error.description = "The daemon " + program.string() + " is not started: " + why + ".";
      throw quillet::platform::ErrorException(std::move(error));
    };
    // Only a program inside the registered bundle (the location check has refused links and other owners).
    const fs::path normalBundle = bundle.lexically_normal();
    const fs::path normalProgram = program.lexically_normal();
    const fs::path inside = normalProgram.lexically_relative(normalBundle);
    if (!bundle.is_absolute() || normalProgram != program || inside.empty() || *inside.begin() == ".." ||
        *inside.begin() == ".") {
      refuseProgram("it is not inside the registered application " + bundle.string());
    }
    codesign::StaticCode code;
    codesign::OSStatus status = signing.createStaticCode(program, code);
    if (status == codesign::kStatusSuccess) status = signing.checkValidity(code, &*requirement);
    if (status != codesign::kStatusSuccess) {
      refuseProgram("its code signature is not valid for the daemon's requirement (" + std::to_string(status) + ")");
    }
  };
  try {
    sm::ensureMachServiceRunning(paths, service, options);
  } catch (const quillet::platform::ErrorException& e) {
    return refuseTo(e.error().code, e.error().description);
  } catch (const std::exception& e) {
    return refuseTo(sm::kInternalFailure, std::string("The on-demand launcher failed: ") + e.what());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A terminal's job control cannot stop this process, not even before it knows its caller.
  setSignals({SIGTSTP, SIGTTIN, SIGTTOU});
  closeInheritedDescriptors();
  ::clearenv();
  ::umask(022);
  if (argc != 2) {
    std::cerr << "usage: quillet-launch-on-demand <Mach service name>\n";
    return 64;
  }
  const std::string service = argv[1];
  if (service.empty() || service.size() > 255 || service.find('/') != std::string::npos || service == "." ||
      service == "..") {
    return refuse(sm::kJobNotFound, "The Mach service name is not valid.");
  }
  if (::geteuid() != 0) {
    return refuse(sm::kOperationNotPermitted, "The on-demand launcher is not installed set-user-ID root.");
  }

  // The system root is the one this program is installed in.
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  const std::string selfText = self.string();
  const std::string suffix = std::string("/") + kInstalledName;
  if (ec || !selfText.ends_with(suffix) || selfText.size() == suffix.size()) {
    return refuse(sm::kOperationNotPermitted, "The on-demand launcher is not installed in a system root.");
  }
  std::string reason;
  if (!codesign::isProtectedPath(self, 0, &reason)) {
    return refuse(sm::kOperationNotPermitted, "The on-demand launcher is not installed safely: " + reason + ".");
  }
  const fs::path systemRoot = selfText.substr(0, selfText.size() - suffix.size());
  const fs::path identityFile = systemRoot / "etc" / "quillet-system-identity";
  if (fs::exists(fs::symlink_status(identityFile, ec)) && !codesign::isProtectedPath(identityFile, 0, &reason)) {
    return refuse(sm::kOperationNotPermitted, "The system identity settings are not protected: " + reason + ".");
  }
  const auto adminGroup = quillet::platform::ConfiguredSystemIdentity::fromSettings(systemRoot)->adminGroupID();
  if (::getuid() != 0 && !(adminGroup && callerIsInGroup(*adminGroup))) {
    return refuse(sm::kOperationNotPermitted,
                  "Only root and members of the admin group can start the Quillet Helper.");
  }

  // From here on nothing runs with the caller's identity, and the caller can no longer signal this process.
  if (::setgroups(0, nullptr) != 0 || ::setresgid(0, 0, 0) != 0 || ::setresuid(0, 0, 0) != 0) {
    return refuse(sm::kOperationNotPermitted, "The on-demand launcher could not become root.");
  }
  // The limits root runs with, looked up before this process leaves the caller.
  const auto reference = rootReferenceLimits();
  if (!reference) {
    return refuse(sm::kServiceUnavailable, "The on-demand launcher could not find the limits root runs with, so the "
                                           "daemon is not started.");
  }
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    return refuse(sm::kInternalFailure, std::string("The on-demand launcher could not make a pipe: ") +
                                            std::strerror(errno) + ".");
  }
  const pid_t starter = ::fork();
  if (starter < 0) {
    return refuse(sm::kServiceUnavailable, std::string("The on-demand launcher could not start its worker: ") +
                                               std::strerror(errno) + ".");
  }
  if (starter == 0) {
    // The worker: out of the caller's session and terminal before anything is locked or started.
    ::close(report[0]);
    setSignals({SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU});
    if (::setsid() < 0) {
      writeAll(report[1], refusalLine(sm::kInternalFailure, "The on-demand launcher could not leave the caller's "
                                                            "session."));
      ::_exit(1);
    }
    const int null = ::open("/dev/null", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (null < 0 || ::dup2(null, STDIN_FILENO) < 0 || ::dup2(null, STDOUT_FILENO) < 0 ||
        ::dup2(null, STDERR_FILENO) < 0) {
      writeAll(report[1], refusalLine(sm::kInternalFailure, "The on-demand launcher could not open /dev/null."));
      ::_exit(1);
    }
    if (null > STDERR_FILENO) ::close(null);
    const int status = startDaemon(systemRoot, service, *reference, report[1]);
    ::close(report[1]);
    ::_exit(status);
  }
  // The caller's side: passes the worker's report on and ends with its status.
  ::close(report[1]);
  std::string message;
  char buffer[512];
  for (;;) {
    const ssize_t n = ::read(report[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (message.size() < 4096) message.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(report[0]);
  int status = 0;
  while (::waitpid(starter, &status, 0) < 0) {
    if (errno != EINTR) return refuse(sm::kInternalFailure, "The on-demand launcher lost its worker.");
  }
  writeAll(STDERR_FILENO, message);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (message.empty()) return refuse(sm::kServiceUnavailable, "The on-demand launcher's worker ended by a signal.");
  return 1;
}
