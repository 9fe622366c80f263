// The system root's service manager and the real daemon against hostile members of the admin group (accounts made
// with useradd, entered with setpriv) and a flood of strangers, in the real daemon's world with the manager run as
// the set-up runs it:
//  - a member asks for the daemon from each hostile process state (lowered limits, idle scheduling, nice 19, one
//    CPU, the idle I/O class, OOM score adjustment 1000, umask 0, 100 s of timer slack, all at once): the daemon's
//    state is that of a start by the manager, the manager's own, never the member's;
//  - a member that starts the application from a cgroup it owns and freezes it freezes nothing of the daemon:
//    another member is served, and unregistering really ends the daemon;
//  - an application whose parent has exited (re-parented, as a desktop launcher that double-forks leaves it) is
//    served;
//  - a registration edited to name another program, or arguments, is refused when starting;
//  - a flood of refused connections of a stranger keeps the daemon's log small and the daemon serving members;
//  - the manager killed at every durable call of a start, each followed by an unregistration that ends
//    whatever runs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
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

#include "contract/TestAccounts.h"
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


// What a process inherits that a caller could set, read from outside.
struct ProcessState {
  std::string limits, policy, nice, cpus, memories, ioPriority, oomScoreAdjustment, umask, cwd, terminal, timerSlack,
      cgroups, groups;
  bool operator==(const ProcessState&) const = default;
};
std::ostream& operator<<(std::ostream& out, const ProcessState& s) {
  return out << "policy " << s.policy << " nice " << s.nice << " cpus " << s.cpus << " memories " << s.memories
             << " io " << s.ioPriority << " oom " << s.oomScoreAdjustment << " umask " << s.umask << " cwd " << s.cwd
             << " tty " << s.terminal << " slack " << s.timerSlack << " groups " << s.groups << "\ncgroups "
             << s.cgroups << "\n" << s.limits;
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
  s.timerSlack = slurp(proc + "/timerslack_ns");
  s.cgroups = slurp(proc + "/cgroup");
  s.memories = statusLine(pid, "Mems_allowed_list");
  s.groups = statusLine(pid, "Groups");
  return s;
}

// The parent of a process.
pid_t parentOf(pid_t pid) { return static_cast<pid_t>(std::atoi(statusLine(pid, "PPid").c_str())); }

class ServiceManagerTest : public testing::RealDaemonFixture {
 protected:
  ServiceManagerTest() : RealDaemonFixture(QUILLET_CLIENT_DRIVER) {}

  void SetUp() override {
    RealDaemonFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(::system("command -v setpriv prlimit chrt taskset ionice >/dev/null 2>&1"), 0)
        << "setpriv, prlimit, chrt, taskset and ionice are needed";
    ASSERT_NO_THROW(accounts_ = quillet::testing::TestAccounts::ensure());
    for (fs::path level = root; level != level.root_path(); level = level.parent_path()) {
      if (level.string().size() <= fs::temp_directory_path().string().size()) break;
      ::chmod(level.c_str(), 0755);
    }
    // What the set-up lays out: the recorded accounts, the anchor, the registration, the service manager.
    testing::writeText(root / "etc" / "quillet-system-identity", "iconservices-uid=" +
                                                                     std::to_string(kIconServicesUID) +
                                                                     "\nadmin-gid=" + std::to_string(kAdminGID) + "\n");
    fs::create_directories(root / "Library" / "Security");
    fs::copy_file(workspace.anchorPublicKeyPath(), root / "Library" / "Security" / "QuilletCodeSigningAnchor.pem");
    service().registerService();
    ASSERT_NO_THROW(ensureServiceManager());
    ASSERT_FALSE(sm::runningDaemon(paths(), kService));
    // The tool, where the members can run it (the build may lie in a closed folder).
    tool_ = workspace.root() / "quillet-servicemanagement";
    fs::copy_file(QUILLET_SERVICEMANAGEMENT_TOOL, tool_);
    ::chmod(tool_.c_str(), 0755);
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

  // setpriv as a member of the admin group (a real account, in the world's admin group), or as root (none).
  std::vector<std::string> as(const std::optional<quillet::testing::TestAccount>& member) const {
    if (!member) return {};
    return {"/usr/bin/setpriv", "--reuid=" + std::to_string(member->uid), "--regid=" + std::to_string(member->gid),
            "--groups=" + std::to_string(kAdminGID), "--"};
  }
  // `quillet-servicemanagement ensure` run by root or a member, after the member's own tools set its process
  // state (the prefix: a command that ends by running the rest).
  ProgramResult ensure(const std::optional<quillet::testing::TestAccount>& member,
                       std::vector<std::string> prefix = {}) const {
    auto argv = as(member);
    argv.insert(argv.end(), prefix.begin(), prefix.end());
    argv.push_back(tool_.string());
    argv.push_back("ensure");
    argv.push_back(kService);
    return runProgram(argv, {"QUILLET_PLATFORM_ROOT=" + root.string()}, std::chrono::seconds(120));
  }
  // The application's driver run by a member: two health checks.
  ProgramResult served(const quillet::testing::TestAccount& member) const {
    const fs::path home = workspace.root() / ("home-" + member.name);
    fs::create_directories(home);
    ::chown(home.c_str(), member.uid, member.gid);
    auto settings = environment();
    settings.push_back("QUILLET_USER_LIBRARY=" + (home / "Library").string());
    settings.push_back("HOME=" + home.string());
    auto argv = as(member);
    argv.insert(argv.end(), {executable().string(), "preflight", "preflight"});
    return runProgram(argv, settings, std::chrono::seconds(240));
  }

  // The daemon the manager runs.
  pid_t runningDaemon() const { return sm::runningDaemon(paths(), kService).value_or(0); }
  // Ends the daemon the way the administrator does (returning once it has ended), and registers it again.
  void restartRegistration() {
    const pid_t daemon = runningDaemon();
    service().unregisterService();
    if (daemon > 0) {
      EXPECT_NE(::kill(daemon, 0), 0) << "unregistering returned before the daemon ended";
    }
    service().registerService();
  }
  // Nothing was started: no record, no daemon, no process of the daemon's program.
  void expectNothingRunning() const {
    EXPECT_FALSE(fs::exists(recordFile()));
    EXPECT_EQ(runningDaemon(), 0);
    EXPECT_TRUE(processesRunning(helperProgram()).empty());
  }

  quillet::testing::TestAccounts accounts_;
  fs::path tool_;
};

TEST_F(ServiceManagerTest, TheDaemonHasTheManagersStateWhateverStateTheMemberAsksFrom) {
  // The reference: root asks.
  auto result = ensure(std::nullopt);
  ASSERT_EQ(result.status, 0) << result.err << daemonLog();
  pid_t daemon = runningDaemon();
  ASSERT_GT(daemon, 0);
  EXPECT_EQ(parentOf(daemon), manager.pid()) << "the daemon is the manager's child";
  const ProcessState reference = stateOf(daemon);
  // What the manager passes on of its own: limits, CPUs, memories, cgroups, timer slack and scheduling; the
  // daemon's own start sets umask 022, / and no terminal, and no supplementary groups.
  ProcessState expected = stateOf(manager.pid());
  expected.umask = "\t0022";
  expected.cwd = "/";
  expected.terminal = "0";
  expected.groups = "";
  ProcessState daemonSide = reference;
  daemonSide.groups = daemonSide.groups.find_first_not_of(" \t") == std::string::npos ? "" : daemonSide.groups;
  EXPECT_EQ(daemonSide, expected);
  restartRegistration();

  const std::string lastCpu = std::to_string(std::thread::hardware_concurrency() - 1);
  // 100 s of timer slack (PR_SET_TIMERSLACK), which any process may set on itself and its children inherit.
  const std::vector<std::string> slack = {
      "/usr/bin/python3", "-c",
      "import ctypes, os, sys; ctypes.CDLL(None).prctl(29, ctypes.c_ulong(100000000000), 0, 0, 0); "
      "os.execvp(sys.argv[1], sys.argv[1:])"};
  struct Case {
    const char* name;
    std::vector<std::string> prefix;
  };
  std::vector<Case> cases{
      {"soft limits of 1 KiB file size and 64 open files", {"prlimit", "--fsize=1024:", "--nofile=64:"}},
      {"hard limits of 1 KiB file size and 64 open files", {"prlimit", "--fsize=1024", "--nofile=64"}},
      {"idle scheduling", {"chrt", "--idle", "0"}},
      {"nice 19", {"nice", "-n", "19"}},
      {"one CPU", {"taskset", "-c", lastCpu}},
      {"idle I/O class", {"ionice", "-c", "3"}},
      {"OOM score adjustment 1000", {"/bin/sh", "-c", "echo 1000 >/proc/self/oom_score_adj && exec \"$@\"", "sh"}},
      {"umask 0 in /tmp", {"/bin/sh", "-c", "umask 0 && cd /tmp && exec \"$@\"", "sh"}},
      {"100 s of timer slack", slack},
  };
  Case everything{"everything at once",
                  {"/bin/sh", "-c", "echo 1000 >/proc/self/oom_score_adj && umask 0 && exec \"$@\"", "sh", "prlimit",
                   "--fsize=1024", "--nofile=64", "chrt", "--idle", "0", "nice", "-n", "19", "taskset", "-c", lastCpu,
                   "ionice", "-c", "3"}};
  everything.prefix.insert(everything.prefix.end(), slack.begin(), slack.end());
  cases.push_back(everything);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    result = ensure(accounts_.admin, c.prefix);
    ASSERT_EQ(result.status, 0) << result.err << daemonLog();
    daemon = runningDaemon();
    ASSERT_GT(daemon, 0);
    EXPECT_EQ(stateOf(daemon), reference);
    EXPECT_EQ(parentOf(daemon), manager.pid());
    EXPECT_NE(slurp("/proc/" + std::to_string(daemon) + "/status").find("Uid:\t0\t0\t0\t0\n"), std::string::npos);
    restartRegistration();
  }
}

// A cgroup of the member's own (cgroup v2 where the kernel offers it, else a v1 freezer cgroup), delegated to it as
// systemd delegates one to every user session: the member may move its processes there and freeze them.
class OwnedCgroup {
 public:
  OwnedCgroup(const std::string& name, uid_t uid, gid_t gid) {
    const fs::path unified = fs::exists("/sys/fs/cgroup/cgroup.controllers") ? fs::path("/sys/fs/cgroup")
                             : fs::exists("/sys/fs/cgroup/unified/cgroup.procs") ? fs::path("/sys/fs/cgroup/unified")
                                                                                 : fs::path();
    if (!unified.empty()) {
      path_ = unified / name;
      freeze_ = "cgroup.freeze";
      frozen_ = "1";
      thawed_ = "0";
    } else {
      path_ = fs::path("/sys/fs/cgroup/freezer") / name;
      freeze_ = "freezer.state";
      frozen_ = "FROZEN";
      thawed_ = "THAWED";
    }
    std::error_code ec;
    fs::create_directory(path_, ec);
    if (ec) throw std::runtime_error("cannot make the cgroup " + path_.string() + ": " + ec.message());
    for (const fs::path& owned : {path_, path_ / procs(), path_ / freeze_}) ::chown(owned.c_str(), uid, gid);
  }
  ~OwnedCgroup() {
    set(thawed_);
    // Its processes go back to the root cgroup, then it goes.
    std::istringstream in(slurp(path_ / procs()));
    for (std::string pid; std::getline(in, pid);) {
      std::ofstream(path_.parent_path() / procs()) << pid << "\n";
    }
    ::rmdir(path_.c_str());
  }
  std::string procs() const { return freeze_ == "cgroup.freeze" ? "cgroup.procs" : "tasks"; }
  const fs::path& path() const { return path_; }
  // The cgroup as /proc/<pid>/cgroup names it (the part below the hierarchy's mount).
  std::string name() const { return "/" + path_.filename().string(); }
  void thaw() const { set(thawed_); }
  void set(const std::string& state) const { std::ofstream(path_ / freeze_) << state << "\n"; }
  fs::path freezeFile() const { return path_ / freeze_; }
  const std::string& frozenValue() const { return frozen_; }
  bool isFrozen() const {
    const std::string state = slurp(path_ / (freeze_ == "cgroup.freeze" ? "cgroup.events" : "freezer.state"));
    return freeze_ == "cgroup.freeze" ? state.find("frozen 1") != std::string::npos
                                      : state.find("FROZEN") != std::string::npos;
  }

 private:
  fs::path path_;
  std::string freeze_, frozen_, thawed_;
};

TEST_F(ServiceManagerTest, AMemberThatFreezesItsOwnCgroupFreezesNothingOfTheDaemon) {
  std::unique_ptr<OwnedCgroup> cgroup;
  ASSERT_NO_THROW(cgroup = std::make_unique<OwnedCgroup>("quillet-member-" + std::to_string(::getpid()),
                                                         accounts_.admin.uid, accounts_.admin.gid));
  // The member moves itself into its cgroup, has the daemon started from there and then stays, as the
  // application does; then it freezes the cgroup.
  const fs::path stay = workspace.root() / "stay";
  ASSERT_EQ(::mkfifo(stay.c_str(), 0666), 0);
  // (Moving a process between cgroups needs the common ancestor's consent, so root puts the member's shell there,
  // as a session manager does.)
  std::vector<std::string> argv{"/bin/sh", "-c",
                                "echo $$ >" + testing::shellQuote((cgroup->path() / cgroup->procs()).string()) +
                                    " && exec \"$@\"",
                                "sh"};
  const auto member = as(accounts_.admin);
  argv.insert(argv.end(), member.begin(), member.end());
  argv.insert(argv.end(), {"/bin/sh", "-c",
                           testing::shellQuote(tool_.string()) + " ensure " + kService +
                               " && echo started && exec cat " + testing::shellQuote(stay.string())});
  auto starter = std::async(std::launch::async, [&] {
    return runProgram(argv, {"QUILLET_PLATFORM_ROOT=" + root.string()}, std::chrono::seconds(240));
  });
  // The daemon runs once the member's request is answered.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  pid_t daemon = 0;
  while ((daemon = runningDaemon()) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GT(daemon, 0) << daemonLog();
  EXPECT_EQ(slurp("/proc/" + std::to_string(daemon) + "/cgroup").find(cgroup->name()), std::string::npos)
      << "the daemon is in the member's cgroup";
  // The member freezes its cgroup (it may: the cgroup is its own).
  auto freezer = as(accounts_.admin);
  freezer.insert(freezer.end(), {"/bin/sh", "-c", "echo " + cgroup->frozenValue() + " >" +
                                                      testing::shellQuote(cgroup->freezeFile().string())});
  const auto froze = runProgram(freezer, {}, std::chrono::seconds(60));
  ASSERT_EQ(froze.status, 0) << froze.err;
  for (int i = 0; i < 6000 && !cgroup->isFrozen(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(cgroup->isFrozen());
  EXPECT_NE(statField(daemon, 3), "D");
  // Another member is served meanwhile by the same daemon.
  const auto other = served(accounts_.admin);
  EXPECT_EQ(other.status, 0) << other.out << other.err << daemonLog();
  EXPECT_EQ(other.out, "preflight ok\npreflight ok\n");
  EXPECT_EQ(runningDaemon(), daemon);
  // Unregistering really ends the daemon: it has ended when the call returns.
  service().unregisterService();
  EXPECT_NE(::kill(daemon, 0), 0);
  EXPECT_TRUE(processesRunning(helperProgram()).empty());
  // The member's own processes go on once thawed.
  cgroup->thaw();
  std::ofstream(stay) << "end\n";
  const auto ended = starter.get();
  EXPECT_EQ(ended.status, 0) << ended.err;
  EXPECT_EQ(ended.out, "started\nend\n");
}

TEST_F(ServiceManagerTest, AnApplicationWhoseParentHasExitedIsServed) {
  // A desktop launcher that double-forks: the application's parent ends at once and the application is
  // re-parented; it waits until that has happened, then asks for the daemon.
  const fs::path out = workspace.root() / "orphan.out";
  const fs::path home = workspace.root() / "orphan-home";
  fs::create_directories(home);
  ASSERT_EQ(::chown(home.c_str(), accounts_.admin.uid, accounts_.admin.gid), 0);
  ASSERT_EQ(::chown(workspace.root().c_str(), 0, 0), 0);
  testing::writeText(out, "");
  ASSERT_EQ(::chown(out.c_str(), accounts_.admin.uid, accounts_.admin.gid), 0);
  auto settings = environment();
  settings.push_back("QUILLET_USER_LIBRARY=" + (home / "Library").string());
  settings.push_back("HOME=" + home.string());
  auto argv = as(accounts_.admin);
  const std::string script =
      "parent=$$; ( while kill -0 $parent 2>/dev/null; do sleep 0.01; done; "
      "echo \"parent $(sed -n 's/^PPid:\\t//p' /proc/self/status)\" >>" + testing::shellQuote(out.string()) + "; " +
      testing::shellQuote(executable().string()) + " preflight >>" + testing::shellQuote(out.string()) +
      " 2>&1; echo done >>" + testing::shellQuote(out.string()) + " ) </dev/null >/dev/null 2>&1 & exit 0";
  argv.insert(argv.end(), {"/bin/sh", "-c", script});
  const auto launcher = runProgram(argv, settings, std::chrono::seconds(60));
  ASSERT_EQ(launcher.status, 0) << launcher.err;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  while (slurp(out).find("done\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string text = slurp(out);
  EXPECT_NE(text.find("preflight ok\ndone\n"), std::string::npos) << text << daemonLog();
  EXPECT_EQ(text.find("parent " + std::to_string(::getpid()) + "\n"), std::string::npos) << text;
}

// A client that finds no control socket takes the manager's lock shared for a moment to see whether a manager is
// starting. A manager that starts meanwhile does not take that client for another manager: it waits until the lock
// is free and then serves. (The test holds the lock until the manager is seen waiting, in its sleep between tries.)
TEST_F(ServiceManagerTest, AManagerStartedWhileAClientLooksForOneWaitsForTheLockAndServes) {
  manager.stop();
  const fs::path lockPath = sm::registrationDirectory(paths()) / ".manager.lock";
  platform::UniqueFd lock(::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(lock);
  ASSERT_EQ(::flock(lock.get(), LOCK_SH), 0);
  std::vector<std::string> variables = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  for (const auto& setting : environment()) {
    if (setting.starts_with("QUILLET_")) variables.push_back(setting);
  }
  const std::string program = QUILLET_SERVICE_MANAGER;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setsid();
    std::vector<char*> envp;
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  // Waiting: the manager sleeps (nanosleep or clock_nanosleep) only between its tries for the lock.
  const fs::path syscallFile = "/proc/" + std::to_string(child) + "/syscall";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  bool waiting = false, ended = false;
  while (!waiting && !ended && std::chrono::steady_clock::now() < deadline) {
    const std::string call = slurp(syscallFile);
    waiting = call.starts_with(std::to_string(SYS_nanosleep) + " ") || call.starts_with(std::to_string(SYS_clock_nanosleep) + " ");
    ended = ::waitpid(child, nullptr, WNOHANG) == child;
    if (!waiting && !ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  lock.reset();
  EXPECT_FALSE(ended) << "the manager took the client's look for another manager";
  EXPECT_TRUE(waiting);
  if (!ended) {
    bool answers = false;
    while (!answers && std::chrono::steady_clock::now() < deadline) {
      answers = sm::serviceManagerRunning(paths());
      if (!answers) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(answers);
    EXPECT_NO_THROW(sm::ensureMachServiceRunning(paths(), kService));
    EXPECT_TRUE(sm::runningDaemon(paths(), kService));
    EXPECT_NO_THROW(sm::stopServiceManager(paths()));
    ::kill(child, SIGKILL);  // nothing when it has ended
    ::waitpid(child, nullptr, 0);
  }
}

TEST_F(ServiceManagerTest, OnlyTheDaemonOfTheInstalledApplicationIsStartedWithoutArguments) {
  const std::string registration = slurp(stateFile());
  const std::string named = "\"program\":\"" + helperProgram().string() + "\"";
  ASSERT_NE(registration.find(named), std::string::npos) << registration;
  // A copy of the signed daemon outside the bundle, where only root writes.
  const fs::path outside = root / "usr" / "libexec" / "QuilletHelper";
  fs::create_directories(outside.parent_path());
  fs::copy_file(helperProgram(), outside);
  ::chmod(outside.c_str(), 0755);
  struct Case {
    const char* name;
    std::string program;
    std::string arguments;
    std::string refusal;
  };
  const std::vector<Case> cases{
      {"the application itself, signed with the anchor", executable().string(), "[]",
       "is not the daemon of the installed application"},
      {"the signed daemon outside the bundle", outside.string(), "[]", "is not the daemon of the installed application"},
      {"the daemon with arguments", helperProgram().string(), "[\"--mcp\",\"x\"]", "it passes arguments to the daemon"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string edited = registration;
    edited.replace(edited.find(named), named.size(), "\"program\":\"" + c.program + "\"");
    edited.replace(edited.find("\"arguments\":[]"), 14, "\"arguments\":" + c.arguments);
    testing::writeText(stateFile(), edited);
    const auto result = ensure(accounts_.admin);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find(c.refusal), std::string::npos) << result.err;
    expectNothingRunning();
    EXPECT_TRUE(processesRunning(executable()).empty());
    EXPECT_TRUE(processesRunning(outside).empty());
  }
  // The registration as the administrator made it starts.
  testing::writeText(stateFile(), registration);
  const auto result = ensure(accounts_.admin);
  EXPECT_EQ(result.status, 0) << result.err << daemonLog();
  EXPECT_GT(runningDaemon(), 0);
}

TEST_F(ServiceManagerTest, AFloodOfRefusedConnectionsKeepsTheLogSmallAndTheDaemonServing) {
  auto result = ensure(accounts_.admin);
  ASSERT_EQ(result.status, 0) << result.err;
  const pid_t daemon = runningDaemon();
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
  const auto member = served(accounts_.admin);
  EXPECT_EQ(member.status, 0) << member.out << member.err << daemonLog();
  EXPECT_EQ(member.out, "preflight ok\npreflight ok\n");
  const auto flooded = strangers.get();
  ASSERT_EQ(flooded.status, 0) << flooded.err;
  EXPECT_EQ(flooded.out, "2000\n");
  // At most the per-user allowance of lines, and the daemon still runs and serves.
  EXPECT_LE(refusedLines() - refusedBefore, 5) << slurp(log);
  EXPECT_GE(refusedLines() - refusedBefore, 1) << slurp(log);
  EXPECT_LT(fs::file_size(log) - before, 4096u) << slurp(log);
  EXPECT_EQ(runningDaemon(), daemon);
  const auto again = served(accounts_.admin);
  EXPECT_EQ(again.out, "preflight ok\npreflight ok\n") << again.err;
}

// The manager's start of the daemon killed, and the power cut, at every durable call of it, of the daemon it
// starts and of the unregistration that follows. The action starts the manager, asks it for the daemon as a member
// does, unregisters (which must end whatever runs, with the manager or, when it was killed, without it: the
// daemon's record is durable before the daemon runs) and ends the manager. The check comes after the action (a
// power cut ends every process of the action, and the check must see what the cut left): it unregisters again,
// notes any daemon or manager left running, and registers again, each of which must succeed. The kill's and the
// cut's points come from one run (crashpoint both), in the shipped build's run of the sweep (cutInShippedBuild()).
// The sweep runs under ptrace, so "Crash" is in its suite's name.
using ServiceManagerCrashTest = ServiceManagerTest;

TEST_F(ServiceManagerCrashTest, AManagerKilledAtEveryDurableCallOfAStartLeavesNothingThatUnregisteringCannotEnd) {
  manager.stop();  // the sweep runs its own
  const fs::path work = workspace.root() / "sweep";
  fs::create_directories(work);
  const fs::path marker = work / "left-running";
  testing::writeText(marker, "");
  const std::string env = "QUILLET_PLATFORM_ROOT=" + testing::shellQuote(root.string()) + " ";
  auto q = [](const fs::path& path) { return testing::shellQuote(path.string()); };
  const std::string managerProgram = QUILLET_SERVICE_MANAGER;
  // The processes of that program that serve this test's system root (other tests run managers of the same
  // program for their own roots meanwhile).
  auto running = [&](const fs::path& program) {
    return "for p in /proc/[0-9]*; do [ \"$(readlink $p/exe 2>/dev/null)\" = " + q(program) +
           " ] && tr '\\0' '\\n' <$p/environ 2>/dev/null | grep -qxF " + q("QUILLET_PLATFORM_ROOT=" + root.string()) +
           " && echo ${p#/proc/}; done";
  };
  std::string settings;
  for (const auto& setting : environment()) {
    if (setting.starts_with("QUILLET_")) settings += testing::shellQuote(setting) + " ";
  }
  std::string asMember;
  for (const auto& word : as(accounts_.admin)) asMember += testing::shellQuote(word) + " ";
  const std::string tool = env + q(tool_);
  // Every run starts from the same state: no record, no socket a killed manager left, the daemon registered (the
  // action unregisters it, and the first run of the sweep, which counts the calls, and the cut at the action's end
  // have no check after them that registers it again).
  const std::string setup = "rm -f " + q(recordFile()) + " " + q(sm::registrationDirectory(paths()).parent_path().parent_path() /
                                                                  "run" / "servicemanager" / "control") +
                            " " + q(root / "private" / "var" / "run" / "servicemanager" / "notify") + " " +
                            q(platform::xpc::machServiceSocketPath(paths(), kService)) + " && { " + tool + " register " +
                            q(bundle) + " >/dev/null 2>&1 || true; }";
  // The manager is asked once it serves (or not at all when it ended first). A quit that did not come (its tool
  // killed) is asked once more: the manager must end for the action to end.
  const std::string action = "env -i PATH=/usr/bin:/bin " + settings + q(managerProgram) + " 2>/dev/null & m=$!\n"
                             "until " + tool + " ping 2>/dev/null; do kill -0 $m 2>/dev/null || break; sleep 0.01; done\n" +
                             env + asMember + q(tool_) + " ensure " + kService + " >/dev/null 2>&1\n" +
                             tool + " unregister " + q(bundle) + " >/dev/null 2>&1\n" +
                             tool + " quit >/dev/null 2>&1 || " + tool + " quit >/dev/null 2>&1\n"
                             "wait $m\n";
  const std::string verify =
      // (Not registered: the action's own unregistration came through.)
      "out=$(" + tool + " unregister " + q(bundle) + " 2>&1) || case $out in *' is not registered.'*) ;; *) echo "
      "\"unregister failed: $out\" >>" + q(marker) + ";; esac\n"
      "for p in $(" + running(helperProgram()) + "); do echo \"left running: $p\" >>" + q(marker) + "; kill -9 $p; done\n"
      "for p in $(" + running(managerProgram) + "); do echo \"manager left: $p\" >>" + q(marker) + "; kill -9 $p; done\n"
      "out=$(" + tool + " register " + q(bundle) + " 2>&1) || echo \"register failed: $out\" >>" + q(marker) + "\n"
      "[ ! -s " + q(marker) + " ] || { cat " + q(marker) + "; exit 1; }";
  // One whole start and stop first: what a first start makes (the log, folders) every later one finds.
  const auto warm = testing::runShell(setup + " && { " + action + "} 2>&1 && " + verify);
  ASSERT_EQ(warm.status, 0) << warm.output;
  const auto result = crashProbe(setup, action, verify, "write,fsync,rename,renameat,renameat2,unlink,unlinkat", 25,
                                 cutInShippedBuild(root), true);
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_NE(result.output.find("failed: 0"), std::string::npos) << result.output;
  EXPECT_EQ(testing::readText(marker), "");
}

}  // namespace
}  // namespace quillet::systemicons
#endif
