#include "platform/servicemanagement/ServiceManager.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/CodeSigning.h"
#include "platform/KeepAside.h"
#include "platform/StoreLock.h"
#include "platform/SystemIdentity.h"
#include "platform/XpcConnection.h"
#include "platform/servicemanagement/Registrations.h"

extern char** environ;

namespace quillet::platform::servicemanagement {
namespace {

using namespace detail;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaximumClients = 64;
constexpr std::size_t kRequestCap = 512;
constexpr auto kClientDeadline = std::chrono::seconds(5);

void note(const std::string& line) {
  const std::string text = "servicemanager[" + std::to_string(::getpid()) + "]: " + line + "\n";
  (void)!::write(STDERR_FILENO, text.data(), text.size());
}

void sendLine(int fd, const std::string& line) {
  const std::string text = line + "\n";
  (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

std::string errorLine(std::int64_t code, const std::string& description) {
  std::string flat = description;
  std::replace(flat.begin(), flat.end(), '\n', ' ');
  return "error " + std::to_string(code) + " " + flat;
}

// A Unix socket bound at `path` (a stale socket there is replaced, anything else but a socket another process
// serves moved aside), listening when it is a stream socket. The reason when it cannot be made.
Fd bindSocket(const fs::path& path, int type, mode_t mode, bool blocking, std::string* reason) {
  std::error_code ec;
  const fs::path directory = path.parent_path();
  if (!fs::is_directory(fs::symlink_status(directory, ec))) {
    fs::create_directories(directory, ec);
    if (ec) {
      *reason = "cannot create " + directory.string() + ": " + ec.message();
      return Fd();
    }
  }
  for (fs::path p = directory; p != path.root_path() && !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) break;
    if (st.st_uid == 0 && (st.st_mode & 022) != 0 && !(st.st_mode & S_ISVTX)) ::chmod(p.c_str(), 0755);
    if (p == directory.parent_path().parent_path()) break;  // the folders this manager makes
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof address.sun_path) {
    *reason = "the socket path " + text + " is too long";
    return Fd();
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  // The shared keep-aside makes the name free (platform/KeepAside.h); what it moved aside is noted here, once.
  const Fd parent(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!parent) {
    *reason = "cannot open " + directory.string() + ": " + std::strerror(errno);
    return Fd();
  }
  std::optional<std::string> moved;
  if (auto refusal = platform::clearSocketName(parent.get(), path, type, moved)) {
    *reason = *refusal;
    return Fd();
  }
  if (moved) note(*moved);
  // A service's socket is passed on as systemd passes one, blocking (its file status is shared with the daemon);
  // this manager accepts on it only when poll(2) has found a connection waiting.
  Fd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0));
  const int on = 1;
  // Set before listening, so that bytes sent before the daemon accepts carry their sender too.
  if (!fd || ::setsockopt(fd.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
      ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(text.c_str(), mode) != 0 || (type == SOCK_STREAM && ::listen(fd.get(), 128) != 0)) {
    *reason = "cannot listen on " + text + ": " + std::strerror(errno);
    return Fd();
  }
  return fd;
}

// The last non-empty line of a log (at most its last 4 KiB are read).
std::string lastLogLine(int directoryFd, const std::string& name) {
  Fd fd(::openat(directoryFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  const off_t from = std::max<off_t>(0, st.st_size - 4096);
  std::string text(4096, '\0');
  const ssize_t n = ::pread(fd.get(), text.data(), text.size(), from);
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  const auto start = text.rfind('\n');
  return start == std::string::npos ? text : text.substr(start + 1);
}

std::string exitText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal ") + ::strsignal(WTERMSIG(status));
  return "status " + std::to_string(status);
}

struct Job {
  enum class State { waiting, starting, running };
  std::string stateName;
  Registration registration;
  std::optional<std::string> refusal;  // why this registration is not started
  std::vector<Fd> listeners;           // one per Mach service, in the registration's order
  State state = State::waiting;
  pid_t pid = -1;
  Fd pidfd;
  Clock::time_point deadline;
  std::vector<Fd> waiters;  // clients asking "ensure" while it starts
};

struct Client {
  Fd fd;
  uid_t uid = static_cast<uid_t>(-1);
  std::vector<gid_t> groups;  // primary and supplementary
  std::string request;
  Clock::time_point deadline;
};

class Manager final {
 public:
  Manager(const Paths& paths, ServiceManagerOptions options) : paths_(paths), options_(std::move(options)) {
    clients_.reserve(kMaximumClients);  // a turn keeps pointers to its clients while it accepts new ones
  }

  int run() {
    // Nothing of whoever started this manager beyond root's identity: no supplementary groups, umask 022.
    if (::setgroups(0, nullptr) != 0) {
      note(std::string("cannot drop its supplementary groups: ") + std::strerror(errno));
      return 1;
    }
    ::umask(022);
    ::signal(SIGPIPE, SIG_IGN);
    try {
      directory_ = openRegistrationDirectory(paths_, true);
    } catch (const ErrorException& e) {
      note(e.error().description);
      return 1;
    }
    // A client that finds no control socket takes the lock shared for a moment to see whether a manager is
    // starting, and an unregistration made while no manager runs holds it while it ends the recorded daemon:
    // neither is another manager, and a start waits them out. Only a manager that answers on the control socket
    // (or a holder that keeps the lock past the bound) ends this one.
    // The lock is taken as every store takes its lock: whatever stands at its name that nobody holds and that is no
    // lock file (a link, a FIFO, a device, a directory, a second link) is moved aside and the lock made anew; an
    // entry someone holds is never moved.
    const auto lockDeadline = Clock::now() + std::chrono::seconds(30);
    for (;;) {
      try {
        lock_ = takeManagerLock(paths_, directory_.get(), std::chrono::milliseconds(0));
        break;
      } catch (const platform::LockWaitExpired&) {
      } catch (const ErrorException& e) {
        note("cannot take its lock: " + e.error().description);
        return 1;
      }
      if (serviceManagerRunning(paths_) || Clock::now() >= lockDeadline) {
        note("another service manager already runs for " + paths_.systemRoot().string());
        return 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Daemons a manager that ended left running: their sockets are this manager's now.
    for (const auto& name : registrationFileNames(directory_.get())) {
      if (const auto registration = readRegistration(directory_.get(), name)) {
        if (auto failure = stopRecordedDaemon(directory_.get(), registration->label, options_.stopTimeout)) {
          note(*failure);
        }
      }
    }
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&signals, s);
    ::sigprocmask(SIG_BLOCK, &signals, nullptr);
    signals_ = Fd(::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));
    std::string reason;
    control_ = bindSocket(managerSocketPath(paths_), SOCK_STREAM, 0666, false, &reason);
    if (control_) notify_ = bindSocket(notifySocketPath(paths_), SOCK_DGRAM, 0600, false, &reason);
    if (!control_ || !notify_ || !signals_) {
      note(reason.empty() ? std::string("cannot watch its signals") : reason);
      return 1;
    }
    reload();
    note("serving " + paths_.systemRoot().string());
    while (!quitting_) turn();
    quit();
    return 0;
  }

 private:
  // ---- registrations ----

  void reload() {
    std::vector<std::string> names;
    try {
      names = registrationFileNames(directory_.get());
    } catch (const ErrorException& e) {
      note(e.error().description);
      return;
    }
    std::map<std::string, Registration> enabled;
    for (const auto& name : names) {
      auto registration = readRegistration(directory_.get(), name);
      if (!registration) setAsideUnusable(name);
      if (registration && registration->status == ServiceStatus::enabled) enabled[name] = std::move(*registration);
    }
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      const auto found = enabled.find(it->first);
      const bool same = found != enabled.end() && found->second == it->second->registration;
      if (!same && it->second->state == Job::State::waiting) {
        release(*it->second);
        it = jobs_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& [name, registration] : enabled) {
      if (jobs_.count(name)) continue;
      auto job = std::make_unique<Job>();
      job->stateName = name;
      job->registration = registration;
      job->refusal = registrationRefusal(paths_, registration);
      if (!job->refusal) {
        for (const auto& service : registration.machServices) {
          std::string reason;
          Fd fd = bindSocket(xpc::machServiceSocketPath(paths_, service), SOCK_STREAM, 0666, true, &reason);
          if (!fd) {
            job->refusal = reason;
            break;
          }
          job->listeners.push_back(std::move(fd));
        }
      }
      if (job->refusal) {
        note("not serving " + registration.label + ": " + *job->refusal);
        job->listeners.clear();
      }
      jobs_[name] = std::move(job);
    }
  }

  // What stands at one of the manager's names and is no regular file holds nothing of it: moved aside. The shared
  // stores log (this manager's standard error too) says so; only a failure is noted here.
  void setAsideUnusable(const std::string& name) {
    try {
      (void)platform::moveUnusableEntryAside(directory_.get(), name, false);
    } catch (const ErrorException& e) {
      note(e.error().description);
    }
  }

  // Gives up a registration's sockets: connections that waited are closed, the socket files removed.
  void release(Job& job) {
    drain(job);
    job.listeners.clear();
    for (const auto& service : job.registration.machServices) {
      if (isPlainName(service)) ::unlink(xpc::machServiceSocketPath(paths_, service).c_str());
    }
  }

  // Takes the sockets back from a daemon that ended: listening again makes this manager, which is running, the
  // listening peer that connecting clients see (the daemon listened last, and its process is gone).
  static void reclaim(Job& job) {
    for (const auto& listener : job.listeners) ::listen(listener.get(), 128);
  }

  // Closes the connections waiting in the backlog of a daemon that could not be started.
  static void drain(Job& job) {
    for (const auto& listener : job.listeners) {
      for (int i = 0; i < 1024; ++i) {
        pollfd waiting{listener.get(), POLLIN, 0};
        if (::poll(&waiting, 1, 0) != 1 || !(waiting.revents & POLLIN)) break;
        const int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) break;
        ::close(fd);
      }
    }
  }

  Job* jobOffering(const std::string& service) {
    for (auto& [name, job] : jobs_) {
      const auto& services = job->registration.machServices;
      if (std::find(services.begin(), services.end(), service) != services.end()) return job.get();
    }
    return nullptr;
  }
  Job* jobLabelled(const std::string& label) {
    for (auto& [name, job] : jobs_) {
      if (job->registration.label == label) return job.get();
    }
    return nullptr;
  }

  // ---- starting and ending daemons ----

  void failStart(Job& job, std::int64_t code, const std::string& reason) {
    note(reason);
    for (auto& waiter : job.waiters) sendLine(waiter.get(), errorLine(code, reason));
    job.waiters.clear();
    drain(job);
    job.state = Job::State::waiting;
    job.pid = -1;
    job.pidfd.reset();
  }

  std::optional<std::string> startRefusal(const Job& job) {
    if (job.refusal) return job.refusal;
    if (auto refusal = registrationRefusal(paths_, job.registration)) return refusal;
    for (const fs::path& path : {registrationDirectory(paths_) / job.stateName, fs::path(job.registration.program)}) {
      std::string reason;
      if (!codesign::isProtectedPath(path, 0, &reason)) return reason;
    }
    if (options_.checkProgram) return options_.checkProgram(job.registration.program);
    return std::nullopt;
  }

  std::vector<std::string> daemonEnvironment(const Job& job) const {
    std::vector<std::string> environment{"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                         "QUILLET_PLATFORM_ROOT=" + paths_.systemRoot().string()};
    for (char** entry = environ; entry && *entry; ++entry) {
      const std::string_view variable(*entry);
      if (variable.starts_with("QUILLET_") && !variable.starts_with("QUILLET_PLATFORM_ROOT=")) {
        environment.emplace_back(variable);
      }
    }
    std::string names;
    for (const auto& service : job.registration.machServices) names += (names.empty() ? "" : ":") + service;
    environment.push_back("LISTEN_FDS=" + std::to_string(job.listeners.size()));
    environment.push_back("LISTEN_FDNAMES=" + names);
    environment.push_back("NOTIFY_SOCKET=" + notifySocketPath(paths_).string());
    return environment;
  }

  void start(Job& job) {
    // The registration as it is now: one that ended or changed since it was taken up is not started.
    const auto current = readRegistration(directory_.get(), job.stateName);
    if (!current || current->status != ServiceStatus::enabled || !(*current == job.registration)) {
      failStart(job, kJobNotFound, "The launch daemon " + job.registration.label + " changed or ended; try again.");
      reload();
      return;
    }
    if (auto refusal = startRefusal(job)) {
      failStart(job, kServiceUnavailable, "The daemon " + job.registration.program + " is not started: " + *refusal + ".");
      return;
    }
    const std::string label = job.registration.label;
    const std::string logName = label + ".log";
    std::vector<std::string> logNotes;
    Fd log = openAppendedLog(directory_.get(), logName, logNotes);
    for (const auto& line : logNotes) note(line);
    const auto environment = daemonEnvironment(job);
    const std::string program = job.registration.program;
    int go[2], report[2];
    if (::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) {
      failStart(job, kServiceUnavailable, std::string("The service manager could not make a pipe: ") +
                                              std::strerror(errno) + ".");
      return;
    }
    Fd goReader(go[0]), goWriter(go[1]), reportReader(report[0]), reportWriter(report[1]);
    const pid_t child = ::fork();
    if (child < 0) {
      failStart(job, kServiceUnavailable, std::string("The service manager could not fork: ") + std::strerror(errno));
      return;
    }
    if (child == 0) {
      // The manager's ends go: with the manager gone, the word's pipe ends and nothing runs.
      goWriter.reset();
      reportReader.reset();
      runChild(job, goReader.get(), reportWriter.get(), log.get(), program, environment);
    }
    goReader.reset();
    reportWriter.reset();
    Fd pidfd(pidfdOpen(child));
    // The record that ends this daemon after a crash of this manager is durable before the daemon runs.
    const auto startTime = processStartTime(child);
    bool recorded = false;
    if (startTime && pidfd) {
      try {
        publishAtomically(directory_.get(), label + ".pid",
                          std::to_string(child) + " " + std::to_string(*startTime) + "\n", 0644);
        recorded = true;
      } catch (const ErrorException& e) {
        note(e.error().description);
      }
    }
    const char word = 1;
    if (!recorded || ::write(goWriter.get(), &word, 1) != 1) {
      goWriter.reset();
      int status = 0;
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      if (auto failure = removeRecord(directory_.get(), label + ".pid")) note(*failure);
      failStart(job, kServiceUnavailable, "The daemon " + label + " could not be started: its record was not written.");
      return;
    }
    goWriter.reset();
    long long execFailure = 0;
    ssize_t n;
    do {
      n = ::read(reportReader.get(), &execFailure, sizeof execFailure);
    } while (n < 0 && errno == EINTR);
    job.pid = child;
    job.pidfd = std::move(pidfd);
    job.state = Job::State::starting;
    job.deadline = Clock::now() + options_.startTimeout;
    if (n == static_cast<ssize_t>(sizeof execFailure)) {
      // It ends at once; its end is handled as any early end, with this reason.
      execFailure_[child] = std::strerror(static_cast<int>(-execFailure));
    }
    note("started " + label + " (pid " + std::to_string(child) + ")");
  }

  // In the child: waits for the manager's word, then becomes the daemon with the listening sockets as
  // descriptors 3, 4, ...; reports an exec failure as -errno.
  [[noreturn]] void runChild(const Job& job, int goFd, int reportFd, int logFd, const std::string& program,
                             const std::vector<std::string>& environment) {
    char word = 0;
    ssize_t got;
    do {
      got = ::read(goFd, &word, 1);
    } while (got < 0 && errno == EINTR);
    if (got != 1) ::_exit(0);
    ::setsid();
    for (int s = 1; s < NSIG; ++s) {
      if (s != SIGKILL && s != SIGSTOP) ::signal(s, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::umask(022);
    if (::chdir("/") != 0) ::_exit(127);
    const int count = static_cast<int>(job.listeners.size());
    // Everything that must survive is moved above the descriptors it is placed at first.
    const int high = 3 + count + 16;
    std::vector<int> moved;
    for (const auto& listener : job.listeners) moved.push_back(::fcntl(listener.get(), F_DUPFD_CLOEXEC, high));
    const int report = ::fcntl(reportFd, F_DUPFD_CLOEXEC, high);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const int log = logFd >= 0 ? ::fcntl(logFd, F_DUPFD_CLOEXEC, high) : -1;
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(log >= 0 ? log : null, STDERR_FILENO);
    for (int i = 0; i < count; ++i) ::dup2(moved[static_cast<std::size_t>(i)], 3 + i);  // dup2 clears close-on-exec
    const int reportAt = ::fcntl(report, F_DUPFD_CLOEXEC, 3 + count);
    ::syscall(SYS_close_range, static_cast<unsigned>(reportAt + 1), ~0U, 0U);
    for (int fd = 3 + count; fd < reportAt; ++fd) ::close(fd);
    std::vector<std::string> variables = environment;
    variables.push_back("LISTEN_PID=" + std::to_string(::getpid()));
    std::vector<char*> envp;
    for (auto& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string argv0 = program;
    char* argv[] = {argv0.data(), nullptr};
    ::execve(program.c_str(), argv, envp.data());
    const long long value = -static_cast<long long>(errno);
    (void)!::write(reportAt, &value, sizeof value);
    ::_exit(127);
  }

  // The daemon of `job` has ended: its record goes, and its sockets are listened on again.
  void ended(Job& job) {
    int status = 0;
    while (::waitpid(job.pid, &status, 0) < 0 && errno == EINTR) {
    }
    const std::string label = job.registration.label;
    if (auto failure = removeRecord(directory_.get(), label + ".pid")) note(*failure);
    const auto execFailure = execFailure_.find(job.pid);
    if (job.state == Job::State::starting) {
      std::string reason = "The daemon " + label + " ended while it was starting (";
      if (execFailure != execFailure_.end()) {
        reason += "it could not be run: " + execFailure->second;
      } else {
        reason += exitText(status);
      }
      reason += "); its messages are in " + (registrationDirectory(paths_) / (label + ".log")).string();
      const auto last = lastLogLine(directory_.get(), label + ".log");
      reason += last.empty() ? "." : ": " + last;
      if (execFailure != execFailure_.end()) execFailure_.erase(execFailure);
      failStart(job, kServiceUnavailable, reason);
    } else {
      note(label + " (pid " + std::to_string(job.pid) + ") ended with " + exitText(status));
      job.state = Job::State::waiting;
      job.pid = -1;
      job.pidfd.reset();
    }
    reclaim(job);
    reload();  // a registration that changed while it ran is taken up now
  }

  // Ends the daemon of `job` now; the reason when it does not end.
  std::optional<std::string> stop(Job& job) {
    if (job.state == Job::State::waiting) return std::nullopt;
    if (auto failure = endProcess(job.pidfd.get(), job.pid, job.registration.label, options_.stopTimeout)) {
      return failure;
    }
    for (auto& waiter : job.waiters) {
      sendLine(waiter.get(), errorLine(kJobNotFound, "The launch daemon " + job.registration.label + " was stopped."));
    }
    job.waiters.clear();
    job.state = Job::State::running;  // not a failed start
    ended(job);
    return std::nullopt;
  }

  // ---- requests ----

  void answer(Client& client) {
    const std::string request = client.request.substr(0, client.request.find('\n'));
    const auto space = request.find(' ');
    const std::string verb = request.substr(0, space);
    const std::string argument = space == std::string::npos ? "" : request.substr(space + 1);
    const int fd = client.fd.get();
    if (verb == "ping") return sendLine(fd, "ok");
    if (verb == "ensure" || verb == "print") {
      if (!isPlainName(argument)) return sendLine(fd, errorLine(kJobNotFound, "The Mach service name is not valid."));
      reload();  // the registrations as they are now
      Job* job = jobOffering(argument);
      if (verb == "print") {
        return sendLine(fd, job && job->state == Job::State::running ? "running " + std::to_string(job->pid)
                                                                      : std::string("waiting"));
      }
      if (!job) {
        return sendLine(fd, errorLine(kJobNotFound, "No enabled launch daemon offers the Mach service " + argument + "."));
      }
      if (!mayStart(client)) {
        return sendLine(fd, errorLine(kOperationNotPermitted,
                                      "Only root and members of the admin group can start the Quillet Helper."));
      }
      if (job->refusal) {
        return sendLine(fd, errorLine(kInvalidPlist, "The daemon " + job->registration.program +
                                                         " is not started: " + *job->refusal + "."));
      }
      if (job->state == Job::State::running) return sendLine(fd, "ok");
      // Answered once the daemon listens, or with the reason its start failed.
      job->waiters.push_back(std::move(client.fd));
      if (job->state == Job::State::waiting) start(*job);
      return;
    }
    if (client.uid != 0) {
      return sendLine(fd, errorLine(kOperationNotPermitted, "Only root can " + verb + " the service manager's jobs."));
    }
    if (verb == "reload") {
      reload();
      return sendLine(fd, "ok");
    }
    if (verb == "stop") {
      reload();
      Job* job = jobLabelled(argument);
      std::optional<std::string> failure;
      if (job) {
        failure = stop(*job);
      } else if (isPlainName(argument)) {
        failure = stopRecordedDaemon(directory_.get(), argument, options_.stopTimeout);
      }
      if (failure) return sendLine(fd, errorLine(kServiceUnavailable, *failure));
      reload();
      return sendLine(fd, "ok");
    }
    if (verb == "quit") {
      quitting_ = true;
      quitClient_ = std::move(client.fd);
      return;
    }
    sendLine(fd, errorLine(kInternalFailure, "The service manager does not know the request " + verb + "."));
  }

  // Root and members of the system root's admin group have a daemon started on request. (A connection to the
  // service's socket itself starts it for anyone, as socket activation does; the daemon decides whom it serves.)
  bool mayStart(const Client& client) const {
    if (client.uid == 0) return true;
    const auto admin = ConfiguredSystemIdentity::fromSettings(paths_.systemRoot())->adminGroupID();
    return admin && std::find(client.groups.begin(), client.groups.end(), *admin) != client.groups.end();
  }

  void readClient(Client& client) {
    char buffer[256];
    const ssize_t n = ::recv(client.fd.get(), buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
      client.fd.reset();
      return;
    }
    client.request.append(buffer, static_cast<std::size_t>(n));
    if (client.request.find('\n') == std::string::npos) {
      if (client.request.size() > kRequestCap) client.fd.reset();
      return;
    }
    answer(client);
    client.fd.reset();  // answered (or handed to a job that answers it)
  }

  void acceptClients() {
    for (;;) {
      Fd fd(::accept4(control_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!fd) return;
      ucred credentials{};
      socklen_t size = sizeof credentials;
      if (clients_.size() >= kMaximumClients ||
          ::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
        continue;
      }
      Client client;
      client.fd = std::move(fd);
      client.uid = credentials.uid;
      client.groups.push_back(credentials.gid);
      gid_t groups[256];
      socklen_t groupsSize = sizeof groups;
      if (::getsockopt(client.fd.get(), SOL_SOCKET, SO_PEERGROUPS, groups, &groupsSize) == 0) {
        client.groups.insert(client.groups.end(), groups, groups + groupsSize / sizeof(gid_t));
      }
      client.deadline = Clock::now() + kClientDeadline;
      clients_.push_back(std::move(client));
    }
  }

  void readNotifications() {
    for (;;) {
      char buffer[512];
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
      iovec io{buffer, sizeof buffer - 1};
      msghdr message{};
      message.msg_iov = &io;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(notify_.get(), &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
      if (n < 0) return;
      std::optional<pid_t> sender;
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len == CMSG_LEN(sizeof(ucred))) {
          ucred credentials{};
          std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
          sender = credentials.pid;
        }
      }
      const std::string text(buffer, static_cast<std::size_t>(n));
      if (!sender || ("\n" + text + "\n").find("\nREADY=1\n") == std::string::npos) continue;
      for (auto& [name, job] : jobs_) {
        if (job->state != Job::State::starting || job->pid != *sender) continue;
        job->state = Job::State::running;
        for (auto& waiter : job->waiters) sendLine(waiter.get(), "ok");
        job->waiters.clear();
        note(job->registration.label + " (pid " + std::to_string(job->pid) + ") listens");
      }
    }
  }

  // ---- the loop ----

  void turn() {
    std::vector<pollfd> polled;
    enum class Kind { control, notify, signals, listener, daemon, client };
    std::vector<std::pair<Kind, void*>> owners;
    const auto watch = [&](int fd, Kind kind, void* owner) {
      polled.push_back(pollfd{fd, POLLIN, 0});
      owners.emplace_back(kind, owner);
    };
    watch(control_.get(), Kind::control, nullptr);
    watch(notify_.get(), Kind::notify, nullptr);
    watch(signals_.get(), Kind::signals, nullptr);
    auto next = Clock::now() + std::chrono::hours(1);
    for (auto& [name, job] : jobs_) {
      if (job->state == Job::State::waiting) {
        for (auto& listener : job->listeners) watch(listener.get(), Kind::listener, job.get());
      } else {
        watch(job->pidfd.get(), Kind::daemon, job.get());
        if (job->state == Job::State::starting) next = std::min(next, job->deadline);
      }
    }
    for (auto& client : clients_) {
      watch(client.fd.get(), Kind::client, &client);
      next = std::min(next, client.deadline);
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
    const int ready = ::poll(polled.data(), polled.size(), static_cast<int>(std::clamp<long long>(wait, 0, 3600000)));
    if (ready < 0 && errno != EINTR) {
      note(std::string("cannot wait: ") + std::strerror(errno));
      quitting_ = true;
      return;
    }
    std::vector<Job*> toStart;
    std::vector<Job*> toEnd;
    for (std::size_t i = 0; ready > 0 && i < polled.size(); ++i) {
      if (!polled[i].revents) continue;
      auto [kind, owner] = owners[i];
      switch (kind) {
        case Kind::control:
          acceptClients();
          break;
        case Kind::notify:
          readNotifications();
          break;
        case Kind::signals: {
          signalfd_siginfo info{};
          while (::read(signals_.get(), &info, sizeof info) == sizeof info) quitting_ = true;
          break;
        }
        case Kind::listener:
          if (std::find(toStart.begin(), toStart.end(), owner) == toStart.end()) toStart.push_back(static_cast<Job*>(owner));
          break;
        case Kind::daemon:
          toEnd.push_back(static_cast<Job*>(owner));
          break;
        case Kind::client:
          readClient(*static_cast<Client*>(owner));
          break;
      }
    }
    // Readiness read above comes before an end seen in the same turn.
    for (Job* job : toEnd) {
      if (alive(job) && job->state != Job::State::waiting) ended(*job);
    }
    for (Job* job : toStart) {
      if (alive(job) && job->state == Job::State::waiting && !job->listeners.empty()) start(*job);
    }
    const auto now = Clock::now();
    for (auto& [name, job] : jobs_) {
      if (job->state == Job::State::starting && now >= job->deadline) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(options_.startTimeout).count();
        const pid_t pid = job->pid;
        if (auto failure = endProcess(job->pidfd.get(), pid, job->registration.label, options_.stopTimeout)) {
          note(*failure);
          job->deadline = now + options_.startTimeout;  // answered below; looked at again later
        } else {
          int status = 0;
          while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
          }
          if (auto failure = removeRecord(directory_.get(), job->registration.label + ".pid")) note(*failure);
        }
        failStart(*job, kServiceUnavailable, "The daemon " + job->registration.label + " did not offer its service within " +
                                                 std::to_string(seconds) + " seconds and was stopped.");
      }
    }
    std::erase_if(clients_, [&](const Client& client) { return !client.fd || now >= client.deadline; });
  }

  bool alive(Job* job) const {
    for (const auto& [name, candidate] : jobs_) {
      if (candidate.get() == job) return true;
    }
    return false;
  }

  void quit() {
    for (auto& [name, job] : jobs_) {
      if (auto failure = stop(*job)) note(*failure);
    }
    for (auto& [name, job] : jobs_) release(*job);
    jobs_.clear();
    ::unlink(managerSocketPath(paths_).c_str());
    ::unlink(notifySocketPath(paths_).c_str());
    note("ended");
    if (quitClient_) sendLine(quitClient_.get(), "ok");
  }

  const Paths paths_;
  const ServiceManagerOptions options_;
  Fd directory_;
  Fd lock_;
  Fd control_;
  Fd notify_;
  Fd signals_;
  Fd quitClient_;
  bool quitting_ = false;
  std::map<std::string, std::unique_ptr<Job>> jobs_;
  std::vector<Client> clients_;
  std::map<pid_t, std::string> execFailure_;
};

}  // namespace

int runServiceManager(const Paths& paths, ServiceManagerOptions options) {
  Manager manager(paths, std::move(options));
  return manager.run();
}

}  // namespace quillet::platform::servicemanagement
