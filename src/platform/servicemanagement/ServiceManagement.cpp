#include "platform/servicemanagement/ServiceManagement.h"

#include <cerrno>
#include <dirent.h>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/ChildProcess.h"
#include "platform/CodeSigning.h"
#include "platform/Json.h"
#include "platform/PropertyList.h"
#include "platform/XpcConnection.h"
#include "platform/UniqueFd.h"

extern char** environ;

namespace quillet::platform::servicemanagement {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr std::size_t kStateFileCap = 64 * 1024;
constexpr std::size_t kPlistFileCap = 1024 * 1024;
constexpr std::size_t kMaximumRegistrations = 64;
constexpr const char* kStartLockName = ".start.lock";

using Fd = platform::UniqueFd;

[[noreturn]] void fail(std::int64_t code, const std::string& description) {
  platform::Error error;
  error.domain = kErrorDomain;
  error.code = code;
  error.userInfo = json::object({{kLocalizedDescriptionKey, description}});
  error.description = description;
  throw ErrorException(std::move(error));
}

[[noreturn]] void failErrno(const std::string& operation, int error) {
  fail(kInternalFailure, "The service manager could not " + operation + ": " + std::strerror(error) + ".");
}

bool isPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos && name.size() <= 255;
}

int openDirectory(const fs::path& path) {
  for (;;) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// The registration directory, created (root, 0755) when `create` and missing.
Fd openRegistrationDirectory(const Paths& paths, bool create) {
  const fs::path directory = registrationDirectory(paths);
  Fd fd(openDirectory(directory));
  if (fd || !create || errno != ENOENT) {
    if (!fd && errno != ENOENT) failErrno("open its registration directory", errno);
    return fd;
  }
  std::error_code ec;
  fs::create_directories(directory, ec);
  if (ec) failErrno("create its registration directory", ec.value());
  ::chmod(directory.c_str(), 0755);
  Fd made(openDirectory(directory));
  if (!made) failErrno("open its registration directory", errno);
  return made;
}

// A regular file below `directoryFd`, at most `cap` bytes; std::nullopt when it does not exist.
std::optional<std::string> readBounded(int directoryFd, const std::string& name, std::size_t cap) {
  if (!isPlainName(name)) return std::nullopt;
  int raw;
  do {
    raw = ::openat(directoryFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    if (errno == ENOENT) return std::nullopt;
    failErrno("open " + name, errno);
  }
  Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) failErrno("inspect " + name, errno);
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > cap) {
    fail(kInternalFailure, "The service manager refused " + name + ": it is not a regular file of a supported size.");
  }
  std::string text;
  text.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t used = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), text.data() + used, text.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failErrno("read " + name, errno);
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    if (used == text.size()) {
      fail(kInternalFailure, "The service manager refused " + name + ": it grew while it was read.");
    }
  }
  text.resize(used);
  return text;
}

void syncDirectory(int directoryFd) {
  if (::fsync(directoryFd) != 0) failErrno("synchronize its registration directory", errno);
}

// Publishes `bytes` as `name` below `directoryFd`: an exclusive temporary file, written, synced, renamed over
// the name, then the directory synced.
void publishAtomically(int directoryFd, const std::string& name, std::string_view bytes, mode_t mode) {
  const std::string temporary = "." + name + ".tmp-" + std::to_string(::getpid());
  ::unlinkat(directoryFd, temporary.c_str(), 0);
  int raw;
  do {
    raw = ::openat(directoryFd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) failErrno("create " + temporary, errno);
  Fd fd(raw);
  auto abandon = [&](const std::string& operation) {
    const int error = errno;
    fd.reset();
    ::unlinkat(directoryFd, temporary.c_str(), 0);
    failErrno(operation, error);
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) abandon("write " + name);
    done += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd.get(), mode) != 0) abandon("set the permissions of " + name);
  if (::fsync(fd.get()) != 0) abandon("synchronize " + name);
  fd.reset();
  if (::renameat(directoryFd, temporary.c_str(), directoryFd, name.c_str()) != 0) {
    const int error = errno;
    ::unlinkat(directoryFd, temporary.c_str(), 0);
    failErrno("publish " + name, error);
  }
  syncDirectory(directoryFd);
}

struct Registration {
  ServiceStatus status = ServiceStatus::notRegistered;
  std::string bundle;
  std::string label;
  std::string program;
  std::vector<std::string> arguments;  // argv after the program
  std::vector<std::string> machServices;
};

std::string stateFileName(const std::string& plistName) { return plistName + ".state"; }

std::optional<ServiceStatus> statusFromText(std::string_view text) {
  for (auto s : {ServiceStatus::notRegistered, ServiceStatus::enabled, ServiceStatus::requiresApproval,
                 ServiceStatus::notFound}) {
    if (statusText(s) == text) return s;
  }
  return std::nullopt;
}

// A state file that cannot be read or understood counts as no registration.
std::optional<Registration> readRegistration(int directoryFd, const std::string& fileName) {
  std::optional<std::string> text;
  try {
    text = readBounded(directoryFd, fileName, kStateFileCap);
  } catch (const ErrorException&) {
    return std::nullopt;
  }
  if (!text) return std::nullopt;
  json document;
  try {
    document = platform::json::parse(*text);
  } catch (const platform::json::DecodeError&) {
    return std::nullopt;
  }
  if (!document.is_object()) return std::nullopt;
  try {
    Registration registration;
    const auto status = statusFromText(document.at("status").get<std::string>());
    if (!status) return std::nullopt;
    registration.status = *status;
    registration.bundle = document.at("bundle").get<std::string>();
    registration.label = document.at("label").get<std::string>();
    registration.program = document.at("program").get<std::string>();
    registration.arguments = document.at("arguments").get<std::vector<std::string>>();
    registration.machServices = document.at("machServices").get<std::vector<std::string>>();
    return registration;
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

std::string encodeRegistration(const Registration& registration) {
  json document = json::object();
  document["arguments"] = registration.arguments;
  document["bundle"] = registration.bundle;
  document["label"] = registration.label;
  document["machServices"] = registration.machServices;
  document["program"] = registration.program;
  document["status"] = std::string(statusText(registration.status));
  return document.dump() + "\n";
}

fs::path bundlePlistPath(const fs::path& bundle, const std::string& plistName) {
  return bundle / "Contents" / "Library" / "LaunchDaemons" / plistName;
}

// The launch-daemon property list of the bundle, read and checked.
std::pair<std::string, Registration> readBundlePlist(const fs::path& bundle, const std::string& plistName) {
  Fd directory(openDirectory(bundlePlistPath(bundle, plistName).parent_path()));
  if (!directory) fail(kJobPlistNotFound, "The launch daemon property list " + plistName + " is not in the application.");
  const auto bytes = readBounded(directory.get(), plistName, kPlistFileCap);
  if (!bytes) fail(kJobPlistNotFound, "The launch daemon property list " + plistName + " is not in the application.");
  plist::Value value;
  try {
    value = plist::parse(platform::ByteView(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
  } catch (const plist::ParseError&) {
    fail(kInvalidPlist, "The launch daemon property list " + plistName + " is not a valid property list.");
  }
  Registration registration;
  registration.bundle = bundle.string();
  const auto label = value.string("Label");
  const auto bundleProgram = value.string("BundleProgram");
  const auto program = value.string("Program");
  const auto* services = value.get("MachServices");
  const auto* serviceMap = services ? services->as<plist::Dictionary>() : nullptr;
  if (!label || label->empty() || (!bundleProgram && !program) || !serviceMap || serviceMap->empty()) {
    fail(kInvalidPlist, "The launch daemon property list " + plistName +
                            " needs a Label, a BundleProgram or Program, and MachServices.");
  }
  registration.label = *label;
  if (bundleProgram) {
    if (bundleProgram->empty() || bundleProgram->front() == '/' || bundleProgram->find("..") != std::string::npos) {
      fail(kInvalidPlist, "The BundleProgram of " + plistName + " must be a path inside the application.");
    }
    registration.program = (bundle / *bundleProgram).string();
  } else {
    if (program->empty() || program->front() != '/') {
      fail(kInvalidPlist, "The Program of " + plistName + " must be an absolute path.");
    }
    registration.program = *program;
  }
  if (const auto* argumentList = value.get("ProgramArguments")) {
    const auto* items = argumentList->as<plist::Array>();
    if (!items) fail(kInvalidPlist, "The ProgramArguments of " + plistName + " must be a list of texts.");
    for (std::size_t i = 0; i < items->size(); ++i) {
      const auto* text = (*items)[i].as<std::string>();
      if (!text) fail(kInvalidPlist, "The ProgramArguments of " + plistName + " must be a list of texts.");
      if (i > 0) registration.arguments.push_back(*text);  // the first one names the program
    }
  }
  for (const auto& [service, enabled] : *serviceMap) {
    if (!isPlainName(service)) fail(kInvalidPlist, "A Mach service name of " + plistName + " is not valid.");
    registration.machServices.push_back(service);
  }
  return {*bytes, registration};
}

// ---- Daemons started by the stand-in: "<label>.pid" holds "<pid> <start time>". ----

std::optional<std::uint64_t> processStartTime(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char buffer[2048];
  const ssize_t n = ::read(fd.get(), buffer, sizeof buffer - 1);
  if (n <= 0) return std::nullopt;
  std::string text(buffer, static_cast<std::size_t>(n));
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Fields after the command: state is field 3, start time field 22.
  std::size_t position = close + 2;
  for (int field = 3; field < 22; ++field) {
    position = text.find(' ', position);
    if (position == std::string::npos) return std::nullopt;
    ++position;
  }
  try {
    return std::stoull(text.substr(position));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSendSignal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

bool waitReadable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    const int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Stops the daemon recorded in "<label>.pid" when that process still runs (same start time): SIGTERM, then
// SIGKILL after the timeout. Removes the record.
void stopStartedDaemon(int directoryFd, const std::string& label, std::chrono::milliseconds timeout) {
  const std::string name = label + ".pid";
  std::optional<std::string> text;
  try {
    text = readBounded(directoryFd, name, 256);
  } catch (const ErrorException&) {
    text.reset();
  }
  if (text) {
    long long pid = 0;
    unsigned long long start = 0;
    if (std::sscanf(text->c_str(), "%lld %llu", &pid, &start) == 2 && pid > 1) {
      Fd pidfd(pidfdOpen(static_cast<pid_t>(pid)));
      if (pidfd && processStartTime(static_cast<pid_t>(pid)) == start) {
        pidfdSendSignal(pidfd.get(), SIGTERM);
        if (!waitReadable(pidfd.get(), timeout)) {
          pidfdSendSignal(pidfd.get(), SIGKILL);
          waitReadable(pidfd.get(), std::chrono::seconds(5));
        }
      }
    }
  }
  ::unlinkat(directoryFd, name.c_str(), 0);
}

bool isRoot(uid_t uid) { return uid == 0; }

std::string approvalSentence() {
  return "The Quillet Helper needs an administrator's approval: only root can register and start its launch "
         "daemon. Start Quillet once as root (for example with sudo), or install the systemd units of "
         "packaging/systemd.";
}

// ---- Launch ----

class StartLock final {
 public:
  StartLock(int directoryFd, std::chrono::milliseconds timeout) {
    int raw;
    do {
      raw = ::openat(directoryFd, kStartLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) failErrno("open its start lock", errno);
    fd_ = Fd(raw);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) failErrno("take its start lock", errno);
      if (std::chrono::steady_clock::now() >= deadline) {
        fail(kServiceUnavailable, "Another client is still starting the daemon; try again.");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  Fd fd_;
};

std::vector<std::string> daemonEnvironment(const Paths& paths) {
  std::vector<std::string> environment{"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                       "QUILLET_PLATFORM_ROOT=" + paths.systemRoot().string()};
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view variable(*entry);
    if (variable.starts_with("QUILLET_") && !variable.starts_with("QUILLET_PLATFORM_ROOT=")) {
      environment.emplace_back(variable);
    }
  }
  return environment;
}

// Starts the program in a new session as a grandchild of this process (so that no one has to reap it) and
// returns its pid. The program is executed only after `record` (given its pid) has returned: a starter that is
// interrupted before then leaves a child that ends without running anything, so every daemon that runs has its
// record. Fails when it could not be executed.
pid_t spawnDaemon(const Registration& registration, const Paths& paths, int logFd,
                  const std::function<void(pid_t)>& record) {
  std::vector<std::string> argv{registration.program};
  argv.insert(argv.end(), registration.arguments.begin(), registration.arguments.end());
  const auto environment = daemonEnvironment(paths);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (const auto& e : environment) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) failErrno("make a pipe", errno);
  Fd reader(report[0]);
  Fd writer(report[1]);
  int go[2];
  if (::pipe2(go, O_CLOEXEC) != 0) failErrno("make a pipe", errno);
  Fd goReader(go[0]);
  Fd goWriter(go[1]);
  const pid_t intermediate = ::fork();
  if (intermediate < 0) failErrno("fork", errno);
  if (intermediate == 0) {
    ::close(reader.get());
    ::close(goWriter.get());
    ::setsid();
    const pid_t daemon = ::fork();
    if (daemon != 0) {
      // Tell the starter the daemon's pid (or -errno), then leave.
      const long long value = daemon > 0 ? daemon : -errno;
      (void)!::write(writer.get(), &value, sizeof value);
      ::_exit(0);
    }
    // Nothing runs before the starter has recorded this process; without its word (it ended) nothing runs.
    char word = 0;
    ssize_t got;
    do {
      got = ::read(goReader.get(), &word, 1);
    } while (got < 0 && errno == EINTR);
    if (got != 1) ::_exit(0);
    // Signal dispositions as a freshly started process has them (ignored ones would survive the exec).
    for (int signal = 1; signal < NSIG; ++signal) {
      if (signal != SIGKILL && signal != SIGSTOP) ::signal(signal, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(logFd >= 0 ? logFd : null, STDERR_FILENO);
    // Nothing of the caller's (its pipes, locks, sockets) reaches the daemon.
    closeDescriptorsAboveStandardErrorExcept(writer.get());
    ::chdir("/");
    ::execve(args[0], args.data(), env.data());
    const long long value = -static_cast<long long>(errno);
    (void)!::write(writer.get(), &value, sizeof value);
    ::_exit(127);
  }
  writer.reset();
  goReader.reset();
  int status = 0;
  while (::waitpid(intermediate, &status, 0) < 0 && errno == EINTR) {
  }
  long long pid = 0;
  ssize_t n;
  do {
    n = ::read(reader.get(), &pid, sizeof pid);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof pid) || pid <= 0) {
    fail(kServiceUnavailable, "The daemon " + registration.label + " could not be started: " +
                                  std::strerror(pid < 0 ? static_cast<int>(-pid) : EIO) + ".");
  }
  record(static_cast<pid_t>(pid));  // throws: the waiting child ends when goWriter closes
  // A child that is gone makes the write fail with EPIPE; the SIGPIPE it raises is taken here, not by the caller.
  sigset_t pipeSignal, previous;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
  const char word = 1;
  ssize_t sent;
  do {
    sent = ::write(goWriter.get(), &word, 1);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0 && errno == EPIPE && !sigismember(&previous, SIGPIPE)) {
    const timespec now{0, 0};
    ::sigtimedwait(&pipeSignal, nullptr, &now);
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  goWriter.reset();
  if (sent != 1) {
    fail(kServiceUnavailable, "The daemon " + registration.label + " could not be started: it ended before it ran.");
  }
  // An exec failure arrives as a second value; an exec that succeeded closes the pipe.
  long long execFailure = 0;
  do {
    n = ::read(reader.get(), &execFailure, sizeof execFailure);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof execFailure)) {
    fail(kServiceUnavailable, "The daemon " + registration.label + " could not be started: " +
                                  std::strerror(static_cast<int>(-execFailure)) + ".");
  }
  return static_cast<pid_t>(pid);
}

// Has the administrator's on-demand launcher start the daemon for this caller. False when there is no launcher
// this caller may run; its refusal or failure is thrown with its own code and text.
bool startThroughLauncher(const Paths& paths, std::string_view machServiceName) {
  const fs::path launcher = onDemandLauncherPath(paths);
  if (::access(launcher.c_str(), X_OK) != 0) return false;
  int errors[2];
  if (::pipe2(errors, O_CLOEXEC) != 0) failErrno("make a pipe", errno);
  Fd reader(errors[0]);
  Fd writer(errors[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writer.get(), STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  const std::string program = launcher.string();
  const std::string service(machServiceName);
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(service.c_str()), nullptr};
  char* envp[] = {nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  writer.reset();
  if (spawned != 0) failErrno("run its on-demand launcher", spawned);
  std::string message;
  char buffer[512];
  for (;;) {
    const ssize_t n = ::read(reader.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (message.size() < 4096) message.append(buffer, static_cast<std::size_t>(std::min<ssize_t>(n, 4096)));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  // "error <code> <description>" on its first line.
  const std::string line = message.substr(0, message.find('\n'));
  std::int64_t code = 0;
  std::size_t used = 0;
  if (line.starts_with("error ")) {
    try {
      code = std::stoll(line.substr(6), &used);
    } catch (const std::exception&) {
      code = 0;
    }
  }
  if (code > 0 && 6 + used < line.size()) fail(code, line.substr(6 + used + 1));
  fail(kServiceUnavailable, "The Quillet Helper could not be started: its launcher ended " +
                                (WIFEXITED(status) ? "with status " + std::to_string(WEXITSTATUS(status))
                                                   : std::string("by a signal")) +
                                ".");
}

}  // namespace

fs::path onDemandLauncherPath(const Paths& paths) {
  return paths.systemRoot() / "usr" / "libexec" / "quillet-launch-on-demand";
}

std::string_view statusText(ServiceStatus status) {
  switch (status) {
    case ServiceStatus::notRegistered:
      return "notRegistered";
    case ServiceStatus::enabled:
      return "enabled";
    case ServiceStatus::requiresApproval:
      return "requiresApproval";
    case ServiceStatus::notFound:
      return "notFound";
  }
  return "notRegistered";
}

fs::path registrationDirectory(const Paths& paths) {
  return paths.systemRoot() / "private" / "var" / "db" / "ServiceManagement";
}

DaemonService::DaemonService(const Paths& paths, fs::path bundle, std::string plistName, DaemonServiceOptions options)
    : paths_(paths), bundle_(std::move(bundle)), plistName_(std::move(plistName)), options_(options) {}

DaemonService DaemonService::daemonServiceWithPlistName(const Paths& paths, fs::path applicationBundle,
                                                        std::string plistName, DaemonServiceOptions options) {
  return DaemonService(paths, std::move(applicationBundle), std::move(plistName), options);
}

ServiceStatus DaemonService::status() const {
  if (!isPlainName(plistName_)) return ServiceStatus::notFound;
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(bundlePlistPath(bundle_, plistName_), ec))) {
    return ServiceStatus::notFound;
  }
  std::optional<Registration> registration;
  try {
    Fd directory = openRegistrationDirectory(paths_, false);
    if (directory) registration = readRegistration(directory.get(), stateFileName(plistName_));
  } catch (const ErrorException&) {
    registration.reset();
  }
  if (registration && registration->bundle == bundle_.string()) {
    if (registration->status == ServiceStatus::enabled) return ServiceStatus::enabled;
    if (registration->status == ServiceStatus::requiresApproval) return ServiceStatus::requiresApproval;
  }
  return isRoot(options_.callerUid) ? ServiceStatus::notRegistered : ServiceStatus::requiresApproval;
}

std::string DaemonService::statusExplanation() const {
  switch (status()) {
    case ServiceStatus::enabled:
      return "";
    case ServiceStatus::notFound:
      return "The application bundle has no launch daemon property list " + plistName_ + ".";
    case ServiceStatus::requiresApproval:
      return approvalSentence();
    case ServiceStatus::notRegistered:
      return "The Quillet Helper is not registered yet.";
  }
  return "";
}

void DaemonService::registerService() const {
  if (!isPlainName(plistName_)) fail(kJobPlistNotFound, "The launch daemon property list name is not valid.");
  if (!isRoot(options_.callerUid)) fail(kOperationNotPermitted, approvalSentence());
  auto [plistBytes, registration] = readBundlePlist(bundle_, plistName_);
  Fd directory = openRegistrationDirectory(paths_, true);
  if (const auto existing = readRegistration(directory.get(), stateFileName(plistName_));
      existing && existing->status == ServiceStatus::enabled && existing->bundle == registration.bundle) {
    fail(kAlreadyRegistered, "The launch daemon " + plistName_ + " is already registered.");
  }
  // First the copy of the property list, then the registration that names it.
  const fs::path launchDaemons = paths_.libraryLaunchDaemons();
  std::error_code ec;
  fs::create_directories(launchDaemons, ec);
  if (ec) failErrno("create " + launchDaemons.string(), ec.value());
  Fd launchDaemonsFd(openDirectory(launchDaemons));
  if (!launchDaemonsFd) failErrno("open " + launchDaemons.string(), errno);
  publishAtomically(launchDaemonsFd.get(), plistName_, plistBytes, 0644);
  registration.status = ServiceStatus::enabled;
  publishAtomically(directory.get(), stateFileName(plistName_), encodeRegistration(registration), 0644);
}

void DaemonService::unregisterService() const {
  if (!isPlainName(plistName_)) fail(kJobNotFound, "The launch daemon property list name is not valid.");
  if (!isRoot(options_.callerUid)) fail(kOperationNotPermitted, approvalSentence());
  Fd directory = openRegistrationDirectory(paths_, false);
  std::optional<Registration> registration;
  if (directory) registration = readRegistration(directory.get(), stateFileName(plistName_));
  if (!registration || registration->status == ServiceStatus::notRegistered) {
    fail(kJobNotFound, "The launch daemon " + plistName_ + " is not registered.");
  }
  // First the registration ends (no new start), then the running daemon, then the copy of the property list.
  registration->status = ServiceStatus::notRegistered;
  publishAtomically(directory.get(), stateFileName(plistName_), encodeRegistration(*registration), 0644);
  {
    StartLock lock(directory.get(), std::chrono::seconds(15));
    stopStartedDaemon(directory.get(), registration->label, options_.stopTimeout);
  }
  Fd launchDaemonsFd(openDirectory(paths_.libraryLaunchDaemons()));
  if (launchDaemonsFd) {
    if (::unlinkat(launchDaemonsFd.get(), plistName_.c_str(), 0) == 0) {
      syncDirectory(launchDaemonsFd.get());
    } else if (errno != ENOENT) {
      failErrno("remove the launch daemon property list", errno);
    }
  }
}

bool machServiceAcceptsConnections(const Paths& paths, std::string_view machServiceName) {
  const auto path = xpc::machServiceSocketPath(paths, machServiceName).string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  int r;
  do {
    r = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (r != 0 && errno == EINTR);
  return r == 0;
}

void ensureMachServiceRunning(const Paths& paths, std::string_view machServiceName, LaunchOptions options) {
  if (machServiceAcceptsConnections(paths, machServiceName)) return;
  Fd directory = openRegistrationDirectory(paths, false);
  std::optional<Registration> found;
  std::string foundName;
  if (directory) {
    Fd listing(::openat(directory.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* dir = listing ? ::fdopendir(listing.get()) : nullptr;
    if (!dir) failErrno("list its registrations", errno);
    listing.release();  // owned by dir now
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.size() > 6 && name.ends_with(".state") && name.front() != '.') names.push_back(name);
      if (names.size() > kMaximumRegistrations) break;
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      auto registration = readRegistration(directory.get(), name);
      if (!registration || registration->status != ServiceStatus::enabled) continue;
      if (std::find(registration->machServices.begin(), registration->machServices.end(), machServiceName) !=
          registration->machServices.end()) {
        found = std::move(registration);
        foundName = name;
        break;
      }
    }
  }
  if (!found) {
    fail(kJobNotFound, "No enabled launch daemon offers the Mach service " + std::string(machServiceName) + ".");
  }
  if (!isRoot(options.callerUid)) {
    if (startThroughLauncher(paths, machServiceName)) return;
    fail(kOperationNotPermitted, "The Quillet Helper is not running, and only root can start it. " + approvalSentence());
  }
  StartLock lock(directory.get(), options.lockTimeout);
  if (machServiceAcceptsConnections(paths, machServiceName)) return;  // another client started it meanwhile
  // Unregistering marks the registration first and then stops what was started under the lock: a registration
  // that changed while this caller waited is not started.
  {
    const auto current = readRegistration(directory.get(), foundName);
    if (!current || current->status != ServiceStatus::enabled || current->program != found->program ||
        current->bundle != found->bundle || current->label != found->label ||
        current->arguments != found->arguments) {
      fail(kJobNotFound, "The launch daemon that offers the Mach service " + std::string(machServiceName) +
                             " changed while it was being started; try again.");
    }
  }
  // Root runs the program: it, its registration and every directory above them must be out of other users'
  // reach.
  for (const fs::path& path : {registrationDirectory(paths) / foundName, fs::path(found->program)}) {
    std::string reason;
    if (!codesign::isProtectedPath(path, 0, &reason)) {
      fail(kServiceUnavailable, "The daemon " + found->label + " is not started: " + reason + ".");
    }
  }
  if (options.checkProgram) options.checkProgram(found->program, found->bundle);

  const std::string logName = found->label + ".log";
  const std::string recordName = found->label + ".pid";
  Fd log(::openat(directory.get(), logName.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
  // The record that unregistering stops the daemon by is durable before the daemon runs; without it nothing
  // is started.
  const pid_t pid = spawnDaemon(*found, paths, log.get(), [&](pid_t child) {
    const auto start = processStartTime(child);
    if (!start) {
      fail(kServiceUnavailable, "The daemon " + found->label + " could not be started: its process vanished.");
    }
    publishAtomically(directory.get(), recordName, std::to_string(child) + " " + std::to_string(*start) + "\n",
                      0644);
  });
  Fd pidfd(pidfdOpen(pid));
  if (!pidfd && errno == ESRCH) {
    ::unlinkat(directory.get(), recordName.c_str(), 0);
    fail(kServiceUnavailable, "The daemon " + found->label + " ended while it was starting; its messages are in " +
                                  (registrationDirectory(paths) / logName).string() + ".");
  }
  const auto deadline = std::chrono::steady_clock::now() + options.startTimeout;
  for (;;) {
    if (machServiceAcceptsConnections(paths, machServiceName)) return;
    if (pidfd && waitReadable(pidfd.get(), std::chrono::milliseconds(0))) {
      ::unlinkat(directory.get(), (found->label + ".pid").c_str(), 0);
      fail(kServiceUnavailable, "The daemon " + found->label + " ended while it was starting; its messages are in " +
                                    (registrationDirectory(paths) / logName).string() + ".");
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      if (pidfd) {
        pidfdSendSignal(pidfd.get(), SIGKILL);
        waitReadable(pidfd.get(), std::chrono::seconds(5));
      }
      ::unlinkat(directory.get(), (found->label + ".pid").c_str(), 0);
      fail(kServiceUnavailable, "The daemon " + found->label + " did not offer its service in time and was stopped.");
    }
    if (pidfd) {
      waitReadable(pidfd.get(), std::chrono::milliseconds(20));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

std::string openSystemSettingsLoginItems(const Paths& paths) {
  try {
    Fd directory = openRegistrationDirectory(paths, false);
    if (directory) {
      Fd log(::openat(directory.get(), "login-items-requests.log",
                      O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (log) {
        const std::string line = "login items settings requested at " + std::to_string(std::time(nullptr)) + "\n";
        (void)!::write(log.get(), line.data(), line.size());
      }
    }
  } catch (const ErrorException&) {
  }
  return approvalSentence();
}

}  // namespace quillet::platform::servicemanagement
