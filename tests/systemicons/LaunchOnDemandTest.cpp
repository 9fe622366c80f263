// The set-user-ID on-demand launcher and the real daemon against a hostile member of the admin group and a
// flood of strangers, in the real daemon's world with the launcher installed as the set-up installs it:
//  - a member starts the daemon from each hostile process state (lowered limits, idle scheduling, nice 19, one
//    CPU, the idle I/O class, OOM score adjustment 1000): the daemon's state equals that of a start by root and
//    that of a daemon started at boot (process 1's limits and CPUs), or the launcher refuses and nothing runs;
//  - a member that runs it as a terminal's foreground job cannot stop it with ^Z, another member's start goes
//    through meanwhile, and a ^C that ends the caller leaves a started daemon that unregistering stops;
//  - a registration naming a program outside the bundle, or another program of the bundle, is refused;
//  - a flood of refused connections of a stranger keeps the daemon's log small and the daemon serving members.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "platform/UniqueFd.h"
#include "platform/XpcConnection.h"
#include "systemicons/RealDaemonWorld.h"

#if defined(QUILLET_HAS_REAL_DAEMON_WORLD) && defined(QUILLET_CLIENT_DRIVER)

namespace quillet::systemicons {
namespace {

namespace fs = std::filesystem;
namespace sm = platform::servicemanagement;
using quillet::testing::ProgramResult;
using quillet::testing::runProgram;

constexpr const char* kService = "orvex.Quillet.IconHelper";
constexpr const char* kPlistName = "orvex.Quillet.IconHelper.plist";
constexpr uid_t kMember = 64999;
constexpr uid_t kOtherMember = 64997;
constexpr uid_t kStranger = 64998;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Field n (1-based, as proc(5) counts) of /proc/<pid>/stat.
std::string statField(pid_t pid, int n) {
  const std::string text = slurp("/proc/" + std::to_string(pid) + "/stat");
  const auto close = text.rfind(')');
  if (close == std::string::npos) return "";
  std::istringstream in(text.substr(close + 2));
  std::string field;
  for (int i = 3; i <= n && (in >> field); ++i) {
  }
  return field;
}

std::string statusLine(pid_t pid, const std::string& key) {
  std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return line.substr(key.size() + 1);
  }
  return "";
}

// Whether the bounding set of this machine's processes holds a capability (a container may lack some).
bool boundingSetHas(int capability) {
  const std::string bounding = statusLine(::getpid(), "CapBnd");
  return (std::stoull(bounding, nullptr, 16) >> capability) & 1;
}
constexpr int kCapSysNice = 23;
constexpr int kCapSysResource = 24;

// What a process inherits that a caller could set, read from outside.
struct ProcessState {
  std::string limits, policy, nice, cpus, ioPriority, oomScoreAdjustment, umask, cwd, terminal;
  bool operator==(const ProcessState&) const = default;
};
std::ostream& operator<<(std::ostream& out, const ProcessState& s) {
  return out << "policy " << s.policy << " nice " << s.nice << " cpus " << s.cpus << " io " << s.ioPriority
             << " oom " << s.oomScoreAdjustment << " umask " << s.umask << " cwd " << s.cwd << " tty " << s.terminal
             << "\n" << s.limits;
}
ProcessState stateOf(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  ProcessState s;
  s.limits = slurp(proc + "/limits");
  s.policy = statField(pid, 41);
  s.nice = statField(pid, 19);
  s.cpus = statusLine(pid, "Cpus_allowed_list");
  s.ioPriority = std::to_string(::syscall(SYS_ioprio_get, 1, pid));
  s.oomScoreAdjustment = slurp(proc + "/oom_score_adj");
  s.umask = statusLine(pid, "Umask");
  std::error_code ec;
  s.cwd = fs::read_symlink(proc + "/cwd", ec).string();
  s.terminal = statField(pid, 7);
  return s;
}

class LaunchOnDemandTest : public testing::RealDaemonFixture {
 protected:
  LaunchOnDemandTest() : RealDaemonFixture(QUILLET_CLIENT_DRIVER) {}

  void SetUp() override {
    RealDaemonFixture::SetUp();
    ASSERT_EQ(::system("command -v setpriv prlimit chrt taskset ionice >/dev/null 2>&1"), 0)
        << "setpriv, prlimit, chrt, taskset and ionice are needed";
    for (fs::path level = root; level != level.root_path(); level = level.parent_path()) {
      if (level.string().size() <= fs::temp_directory_path().string().size()) break;
      ::chmod(level.c_str(), 0755);
    }
    // What the set-up lays out: the recorded accounts, the anchor, the launcher, the registration.
    testing::writeText(root / "etc" / "quillet-system-identity", "iconservices-uid=" +
                                                                     std::to_string(kIconServicesUID) +
                                                                     "\nadmin-gid=" + std::to_string(kAdminGID) + "\n");
    fs::create_directories(root / "Library" / "Security");
    fs::copy_file(workspace.anchorPublicKeyPath(), root / "Library" / "Security" / "QuilletCodeSigningAnchor.pem");
    launcher_ = sm::onDemandLauncherPath(paths());
    fs::create_directories(launcher_.parent_path());
    fs::copy_file(fs::path(QUILLET_BINARY_DIR) / "tools" / "quillet-launch-on-demand", launcher_);
    ASSERT_EQ(::chown(launcher_.c_str(), 0, kAdminGID), 0);
    ASSERT_EQ(::chmod(launcher_.c_str(), 04750), 0);
    service().registerService();
    ASSERT_FALSE(sm::machServiceAcceptsConnections(paths(), kService));
  }
  void TearDown() override {
    RealDaemonFixture::TearDown();
    killStrayDaemons();
  }

  platform::Paths paths() const { return platform::Paths(root, root / "user"); }
  sm::DaemonService service() const { return sm::DaemonService::daemonServiceWithPlistName(paths(), bundle, kPlistName); }
  fs::path helperProgram() const { return bundle / "Contents" / "Library" / "HelperTools" / "QuilletHelper"; }
  fs::path recordFile() const { return sm::registrationDirectory(paths()) / (std::string(kService) + ".pid"); }
  fs::path stateFile() const { return sm::registrationDirectory(paths()) / (std::string(kPlistName) + ".state"); }

  // The processes running the program (of this world only: the path names its temporary folder).
  std::vector<pid_t> processesRunning(const fs::path& program) const {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code ec;
      if (fs::read_symlink(entry.path() / "exe", ec) == program) found.push_back(std::stoi(name));
    }
    return found;
  }
  void killStrayDaemons() const {
    for (pid_t pid : processesRunning(helperProgram())) ::kill(pid, SIGKILL);
  }

  // The launcher run as root (no prefix) or as a member of the admin group, after the member's own tools set
  // its process state (the prefix: a command that ends by running the rest).
  std::vector<std::string> launcherCommand(std::optional<uid_t> member, std::vector<std::string> prefix = {}) const {
    std::vector<std::string> argv;
    if (member) {
      argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(*member), "--regid=" + std::to_string(*member),
              "--groups=" + std::to_string(kAdminGID), "--"};
    }
    argv.insert(argv.end(), prefix.begin(), prefix.end());
    argv.push_back(launcher_.string());
    argv.push_back(kService);
    return argv;
  }
  ProgramResult launch(std::optional<uid_t> member, std::vector<std::string> prefix = {}) const {
    return runProgram(launcherCommand(member, std::move(prefix)), {}, std::chrono::seconds(120));
  }

  // The daemon the record names, running.
  pid_t recordedDaemon() const {
    const pid_t pid = static_cast<pid_t>(std::atoll(slurp(recordFile()).c_str()));
    return pid > 1 && ::kill(pid, 0) == 0 ? pid : 0;
  }
  // Stops the daemon the way the administrator does, and registers it again.
  void restartRegistration() {
    service().unregisterService();
    service().registerService();
  }
  // Nothing was started: no record, nothing listening, no process of the daemon's program.
  void expectNothingRunning() const {
    EXPECT_FALSE(fs::exists(recordFile()));
    EXPECT_FALSE(sm::machServiceAcceptsConnections(paths(), kService));
    EXPECT_TRUE(processesRunning(helperProgram()).empty());
  }

  fs::path launcher_;
};

TEST_F(LaunchOnDemandTest, AMemberStartsTheDaemonWithTheStateOfABootStartFromEveryHostileState) {
  // The reference: root starts it.
  auto result = launch(std::nullopt);
  ASSERT_EQ(result.status, 0) << result.err << daemonLog();
  pid_t daemon = recordedDaemon();
  ASSERT_GT(daemon, 0);
  const ProcessState reference = stateOf(daemon);
  // That of a daemon started at boot: process 1's limits (where root here cannot raise a hard limit to process
  // 1's, root's own: no process root starts here has more) and CPUs, the normal policy at nice 0, the I/O class
  // that follows the nice value, no OOM adjustment, umask 022, /, no terminal.
  const bool raisesLimits = boundingSetHas(kCapSysResource);
  for (int resource = 0; resource < RLIM_NLIMITS; ++resource) {
    SCOPED_TRACE("resource " + std::to_string(resource));
    const auto which = static_cast<__rlimit_resource>(resource);
    struct rlimit boot {}, mine {}, got {};
    ASSERT_EQ(::prlimit(1, which, nullptr, &boot), 0);
    ASSERT_EQ(::getrlimit(which, &mine), 0);
    ASSERT_EQ(::prlimit(daemon, which, nullptr, &got), 0);
    const rlim_t hard = raisesLimits ? boot.rlim_max : std::min(boot.rlim_max, mine.rlim_max);
    EXPECT_EQ(got.rlim_max, hard);
    EXPECT_EQ(got.rlim_cur, std::min(boot.rlim_cur, hard));
  }
  EXPECT_EQ(reference.cpus, statusLine(1, "Cpus_allowed_list"));
  EXPECT_EQ(reference.policy, "0");
  EXPECT_EQ(reference.nice, "0");
  EXPECT_EQ(reference.ioPriority, "0");
  EXPECT_EQ(reference.oomScoreAdjustment, "0\n");
  EXPECT_EQ(reference.umask, "\t0022");
  EXPECT_EQ(reference.cwd, "/");
  EXPECT_EQ(reference.terminal, "0");
  restartRegistration();

  const bool raisesPriority = boundingSetHas(kCapSysNice);
  const std::string lastCpu = std::to_string(std::thread::hardware_concurrency() - 1);
  struct Case {
    const char* name;
    std::vector<std::string> prefix;
    bool restorable;
    const char* what;  // what a refusal names
  };
  const std::vector<Case> cases{
      {"soft limits of 1 KiB file size and 64 open files", {"prlimit", "--fsize=1024:", "--nofile=64:"}, true, ""},
      {"hard limits of 1 KiB file size and 64 open files", {"prlimit", "--fsize=1024", "--nofile=64"}, raisesLimits,
       "limit"},
      {"idle scheduling", {"chrt", "--idle", "0"}, raisesPriority, "scheduling"},
      {"nice 19", {"nice", "-n", "19"}, raisesPriority, "scheduling priority"},
      {"one CPU", {"taskset", "-c", lastCpu}, true, ""},
      {"idle I/O class", {"ionice", "-c", "3"}, true, ""},
      {"OOM score adjustment 1000", {"/bin/sh", "-c", "echo 1000 >/proc/self/oom_score_adj && exec \"$@\"", "sh"}, true,
       ""},
      {"umask 0 in /tmp", {"/bin/sh", "-c", "umask 0 && cd /tmp && exec \"$@\"", "sh"}, true, ""},
      {"everything at once",
       {"/bin/sh", "-c", "echo 1000 >/proc/self/oom_score_adj && umask 0 && exec \"$@\"", "sh", "prlimit",
        "--fsize=1024", "--nofile=64", "chrt", "--idle", "0", "nice", "-n", "19", "taskset", "-c", lastCpu, "ionice",
        "-c", "3"},
       raisesLimits && raisesPriority, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    result = launch(kMember, c.prefix);
    if (c.restorable) {
      ASSERT_EQ(result.status, 0) << result.err << daemonLog();
      daemon = recordedDaemon();
      ASSERT_GT(daemon, 0);
      EXPECT_EQ(stateOf(daemon), reference);
      EXPECT_EQ(slurp("/proc/" + std::to_string(daemon) + "/status").find("Uid:\t0\t0\t0\t0\n") != std::string::npos,
                true);
      restartRegistration();
    } else {
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.err.rfind("error 7 The on-demand launcher could not give the daemon the ", 0), 0u) << result.err;
      EXPECT_NE(result.err.find(c.what), std::string::npos) << result.err;
      EXPECT_NE(result.err.find("so it is not started."), std::string::npos) << result.err;
      expectNothingRunning();
    }
  }
}

// Writes bytes to the terminal's master side: what a person types.
void type(int master, const std::string& keys) { (void)!::write(master, keys.data(), keys.size()); }

// Waits until a process of the program has the file open (the launcher waiting for the start lock).
bool waitForHolder(const std::function<std::vector<pid_t>()>& processes, const fs::path& file) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    for (pid_t pid : processes()) {
      std::error_code ec;
      for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code ignored;
        if (fs::read_symlink(fd.path(), ignored) == file) return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST_F(LaunchOnDemandTest, AMembersTerminalCanNeitherStopTheStartNorInterruptItHalfway) {
  const fs::path lockFile = sm::registrationDirectory(paths()) / ".start.lock";
  for (const bool interrupt : {false, true}) {
    SCOPED_TRACE(interrupt ? "^C" : "^Z");
    // Another client is starting the daemon: the member's launcher waits for the lock.
    const platform::UniqueFd lock(::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(lock);
    ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
    const auto argv = launcherCommand(kMember);
    int master = -1;
    const pid_t job = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(job, 0);
    if (job == 0) {
      // The foreground job of the terminal (forkpty made it the session leader with the terminal).
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    const platform::UniqueFd terminal(master);
    ASSERT_TRUE(waitForHolder([&] { return processesRunning(launcher_); }, lockFile)) << "the launcher never waited";
    ASSERT_EQ(::tcgetpgrp(master), job) << "the launcher is the terminal's foreground job";

    std::future<ProgramResult> other;
    if (!interrupt) {
      // ^Z while it waits, while it holds the lock and while it starts the daemon; another member starts too.
      type(master, "\x1a");
      ::flock(lock.get(), LOCK_UN);
      other = std::async(std::launch::async, [&] { return launch(kOtherMember); });
      int status = 0;
      pid_t ended = 0;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while ((ended = ::waitpid(job, &status, WNOHANG | WUNTRACED)) == 0 &&
             std::chrono::steady_clock::now() < deadline) {
        type(master, "\x1a");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      if (ended == 0 || WIFSTOPPED(status)) {
        ::kill(job, SIGKILL);
        ::waitpid(job, nullptr, 0);
        FAIL() << (ended == 0 ? "the launcher did not end" : "the launcher was stopped");
      }
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << daemonLog();
      const auto second = other.get();
      EXPECT_EQ(second.status, 0) << second.err;
      EXPECT_EQ(second.err, "");
    } else {
      // ^C ends the member's side while the start waits; the start goes on and its daemon is recorded.
      type(master, "\x03");
      int status = 0;
      ASSERT_EQ(::waitpid(job, &status, 0), job);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
      ::flock(lock.get(), LOCK_UN);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (!sm::machServiceAcceptsConnections(paths(), kService) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    ASSERT_TRUE(sm::machServiceAcceptsConnections(paths(), kService)) << daemonLog();
    // Wait for the launcher's worker to have finished (it leaves once the daemon listens).
    for (int i = 0; i < 12000 && !processesRunning(launcher_).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(processesRunning(launcher_).empty());
    const pid_t daemon = recordedDaemon();
    ASSERT_GT(daemon, 0);
    EXPECT_EQ(statField(daemon, 7), "0") << "no controlling terminal";
    EXPECT_NE(statField(daemon, 6), std::to_string(job)) << "not in the member's session";
    EXPECT_EQ(processesRunning(helperProgram()), std::vector<pid_t>{daemon});
    // Unregistering stops what was started.
    service().unregisterService();
    for (int i = 0; i < 12000 && ::kill(daemon, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(::kill(daemon, 0), 0);
    EXPECT_TRUE(processesRunning(helperProgram()).empty());
    service().registerService();
  }
}

TEST_F(LaunchOnDemandTest, OnlyTheDaemonInsideTheRegisteredBundleIsStarted) {
  const std::string registration = slurp(stateFile());
  const std::string named = "\"program\":\"" + helperProgram().string() + "\"";
  ASSERT_NE(registration.find(named), std::string::npos) << registration;
  // A copy of the signed daemon outside the bundle, where only root writes.
  const fs::path outside = root / "usr" / "libexec" / "QuilletHelper";
  fs::copy_file(helperProgram(), outside);
  ::chmod(outside.c_str(), 0755);
  struct Case {
    const char* name;
    std::string program;
    std::string arguments;
    std::string refusal;
  };
  const std::vector<Case> cases{
      {"the application itself, signed with the anchor", executable().string(), "[\"--mcp\"]",
       "its code signature is not valid for the daemon's requirement"},
      {"the signed daemon outside the bundle", outside.string(), "[]", "it is not inside the registered application"},
      {"the signed daemon reached through the bundle",
       (bundle / "Contents" / ".." / ".." / ".." / "usr" / "libexec" / "QuilletHelper").string(), "[]",
       "it is not inside the registered application"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string edited = registration;
    edited.replace(edited.find(named), named.size(), "\"program\":\"" + c.program + "\"");
    edited.replace(edited.find("\"arguments\":[]"), 14, "\"arguments\":" + c.arguments);
    testing::writeText(stateFile(), edited);
    const auto result = launch(kMember);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err.rfind("error 7 The daemon " + c.program + " is not started: " + c.refusal, 0), 0u)
        << result.err;
    expectNothingRunning();
    EXPECT_TRUE(processesRunning(executable()).empty());
    EXPECT_TRUE(processesRunning(outside).empty());
  }
  // The registration as the administrator made it starts.
  testing::writeText(stateFile(), registration);
  const auto result = launch(kMember);
  EXPECT_EQ(result.status, 0) << result.err << daemonLog();
  EXPECT_GT(recordedDaemon(), 0);
}

TEST_F(LaunchOnDemandTest, AFloodOfRefusedConnectionsKeepsTheLogSmallAndTheDaemonServing) {
  auto result = launch(kMember);
  ASSERT_EQ(result.status, 0) << result.err;
  const pid_t daemon = recordedDaemon();
  ASSERT_GT(daemon, 0);
  const fs::path log = sm::registrationDirectory(paths()) / (std::string(kService) + ".log");
  const auto before = fs::file_size(log);
  auto refusedLines = [&] {
    std::istringstream in(slurp(log));
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.find("Refused a client") != std::string::npos;
    return n;
  };
  const int refusedBefore = refusedLines();
  // A user outside the admin group connects 2000 times and says one byte each time.
  const std::string socket = platform::xpc::machServiceSocketPath(paths(), kService).string();
  const std::string flood =
      "import socket, sys\n"
      "refused = 0\n"
      "for i in range(2000):\n"
      "    s = socket.socket(socket.AF_UNIX)\n"
      "    s.connect(sys.argv[1])\n"
      "    s.sendall(b'\\x00')\n"
      "    while s.recv(4096):\n"
      "        pass\n"
      "    s.close()\n"
      "    refused += 1\n"
      "print(refused)\n";
  auto strangers = std::async(std::launch::async, [&] {
    return runProgram({"/usr/bin/setpriv", "--reuid=" + std::to_string(kStranger),
                       "--regid=" + std::to_string(kStranger), "--clear-groups", "/usr/bin/python3", "-c", flood, socket},
                      {}, std::chrono::minutes(5));
  });
  // A member is served meanwhile.
  const fs::path home = workspace.root() / "member";
  fs::create_directories(home);
  ASSERT_EQ(::chown(home.c_str(), kMember, kMember), 0);
  auto settings = environment();
  settings.push_back("QUILLET_USER_LIBRARY=" + (home / "Library").string());
  settings.push_back("HOME=" + home.string());
  const auto served = runProgram({"/usr/bin/setpriv", "--reuid=" + std::to_string(kMember),
                                  "--regid=" + std::to_string(kMember), "--groups=" + std::to_string(kAdminGID),
                                  executable().string(), "preflight", "preflight"},
                                 settings, std::chrono::seconds(240));
  EXPECT_EQ(served.status, 0) << served.out << served.err << daemonLog();
  EXPECT_EQ(served.out, "preflight ok\npreflight ok\n");
  const auto flooded = strangers.get();
  ASSERT_EQ(flooded.status, 0) << flooded.err;
  EXPECT_EQ(flooded.out, "2000\n");
  // At most the per-user allowance of lines, and the daemon still runs and serves.
  EXPECT_LE(refusedLines() - refusedBefore, 5) << slurp(log);
  EXPECT_GE(refusedLines() - refusedBefore, 1) << slurp(log);
  EXPECT_LT(fs::file_size(log) - before, 4096u) << slurp(log);
  EXPECT_EQ(recordedDaemon(), daemon);
  const auto again = runProgram({"/usr/bin/setpriv", "--reuid=" + std::to_string(kMember),
                                 "--regid=" + std::to_string(kMember), "--groups=" + std::to_string(kAdminGID),
                                 executable().string(), "preflight"},
                                settings, std::chrono::seconds(240));
  EXPECT_EQ(again.out, "preflight ok\n") << again.err;
}

// The launcher's start killed at every durable call of it and of the daemon it starts: unregistering afterwards
// stops whatever runs (the daemon's record is durable before the daemon runs). Each run asks a helper outside
// the sweep to unregister once the launcher's worker (which outlives a killed caller) has ended; the helper
// notes any daemon that unregistering left running. The sweep runs under ptrace, so "Crash" is in its suite's name.
using LaunchOnDemandCrashTest = LaunchOnDemandTest;

TEST_F(LaunchOnDemandCrashTest, AStartKilledAtEveryDurableCallLeavesNothingThatUnregisteringCannotStop) {
  const fs::path work = workspace.root() / "sweep";
  fs::create_directories(work);
  const fs::path request = work / "request", answer = work / "answer", marker = work / "orphans";
  ASSERT_EQ(::mkfifo(request.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(answer.c_str(), 0600), 0);
  testing::writeText(marker, "");
  const std::string tool = QUILLET_SERVICEMANAGEMENT_TOOL;
  const std::string env = "QUILLET_PLATFORM_ROOT=" + testing::shellQuote(root.string()) + " ";
  auto q = [](const fs::path& path) { return testing::shellQuote(path.string()); };
  auto running = [&](const fs::path& program) {
    return "for p in /proc/[0-9]*; do [ \"$(readlink $p/exe 2>/dev/null)\" = " + q(program) + " ] && echo ${p#/proc/}; done";
  };
  const std::string server =
      "exec 3<>" + q(request) + "\n"
      "while read -r _ <&3; do\n"
      "  while [ -n \"$(" + running(launcher_) + ")\" ]; do sleep 0.01; done\n"
      "  " + env + tool + " unregister " + q(bundle) + " >/dev/null 2>&1\n"
      "  for p in $(" + running(helperProgram()) + "); do echo \"left running: $p\" >>" + q(marker) + "; kill -9 $p; done\n"
      "  " + env + tool + " register " + q(bundle) + " >/dev/null 2>&1\n"
      "  echo done >" + q(answer) + "\n"
      "done\n";
  const pid_t helper = ::fork();
  ASSERT_GE(helper, 0);
  if (helper == 0) {
    ::execl("/bin/bash", "bash", "-c", server.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const std::string setup = "rm -f " + q(recordFile());
  const std::string action = q(launcher_) + " " + kService + "; echo go >" + q(request) + "; read -r _ <" + q(answer);
  const std::string verify = "[ ! -s " + q(marker) + " ] || { cat " + q(marker) + "; exit 1; }";
  // One whole start and stop first: a daemon once started and stopped leaves what every later start finds (and
  // removes), so without it the count of the sweep's first run would not be that of the runs it kills.
  const auto warm = testing::runShell(setup + " && " + action + " 2>&1");
  const auto result = warm.status == 0 ? crashProbe(setup, action, verify,
                                                    "write,fsync,rename,renameat,renameat2,unlink,unlinkat", 25)
                                       : testing::ShellResult{};
  ::kill(helper, SIGKILL);
  ::waitpid(helper, nullptr, 0);
  ASSERT_EQ(warm.status, 0) << warm.output;
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_NE(result.output.find("failed: 0"), std::string::npos) << result.output;
  EXPECT_EQ(testing::readText(marker), "");
}

}  // namespace
}  // namespace quillet::systemicons
#endif
