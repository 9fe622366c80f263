#pragma once
// The product as a new user meets it, for the end-to-end tests of tests/product:
//
//  - a fresh system root (QUILLET_PLATFORM_ROOT below a new 0755 folder in /tmp) laid out by
//    scripts/setup-platform-root from this build, exactly as `scripts/run` does it as root;
//  - the privileged daemon started from the installed bundle by the system root's service manager, which the
//    set-up started (`quillet-servicemanagement ensure`), stopped at the end by unregistering it, after which the
//    service manager is ended (`quillet-servicemanagement quit`);
//  - the installed application <root>/Applications/Quillet.app/Contents/MacOS/Quillet run by an ordinary
//    account ("quillet-product-<process id>", made with useradd, put in the set-up's admin group with usermod,
//    removed when the world ends; or left outside that group) through setpriv, with its own Library and home in a
//    folder only it can read;
//  - optionally an X server (Xvfb) on a display of its own that xdotool drives, and a catalog trusted by the
//    application: the installed Info.plist names the local HTTPS peer as "APIBaseURL" (the bundle is re-signed
//    with the build's development identity) and the application runs in a private mount namespace whose system
//    CA bundle also holds the peer's throwaway authority.
//
// Every wait is on an event (a log line, a file, a process end) with a deadline of minutes; every process
// started here is watched from its start (an end the test did not cause or await fails the test, and ends every
// wait at once) and killed by its own id at the end.
#include <fcntl.h>
#include <grp.h>
#include <sys/types.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <QCryptographicHash>
#include <QImage>

#include "iconservices/ApplicationIconLookup.h"
#include "platform/ContentTypes.h"
#include "platform/Paths.h"
#include "platform/UserDefaults.h"
#include "platform/iconservices/SimulatedIconServices.h"
#include "support/ProcessWatch.h"
#include "support/ScopedAccounts.h"
#include "support/ScopedEnvironment.h"
#include "support/ShellCommand.h"

#if defined(QUILLET_SOURCE_DIR) && defined(QUILLET_BINARY_DIR)
#define QUILLET_HAS_PRODUCT_WORLD 1

namespace quillet::product::testing {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using testsupport::shellQuote;
using CommandResult = testsupport::ShellResult;
// Runs a shell command as this process (root) and collects its output (standard output and error together).
inline constexpr auto& shell = testsupport::runShellWithErrors;

inline std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  return std::move(text).str();
}

inline void writeText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Polls predicate every interval (50 ms unless given) until it holds or the deadline passes; the answer is the
// predicate's. A watched program of the world that ended unexpectedly (which fails the test) ends the wait at once.
inline bool waitUntil(const std::function<bool()>& predicate, std::chrono::seconds deadline,
                      std::chrono::milliseconds interval = std::chrono::milliseconds(50)) {
  const auto end = Clock::now() + deadline;
  for (;;) {
    if (predicate()) return true;
    if (Clock::now() >= end || testsupport::ProcessWatch::anyEndedUnexpectedly()) return predicate();
    std::this_thread::sleep_for(interval);
  }
}

// A program started in a process group of its own, standard output and error in files, watched from its start to
// the test's stop (tests/support/ProcessWatch.h): an end the test did not cause (kill()) or await (wait()) fails the
// test with its status and the last lines of its standard error. Killed (the whole group) and reaped when it goes.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& environment, const fs::path& out,
          const fs::path& err, const std::string& what = "") {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    for (const auto& e : environment) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (outFd < 0 || errFd < 0) throw std::runtime_error("cannot open the output files of " + argv.front());
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
      ::setpgid(0, 0);
      // A test process that is itself killed takes its programs along.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      ::dup2(outFd, 1);
      ::dup2(errFd, 2);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(args[0], args.data(), env.data());
      ::_exit(127);
    }
    ::setpgid(pid, pid);
    ::close(outFd);
    ::close(errFd);
    watch_ = std::make_unique<testsupport::ProcessWatch>(pid, what.empty() ? argv.front() : what, [out, err] {
      const std::string output = readText(out);
      return "[standard error]\n" + testsupport::lastLines(readText(err)) +
             (output.empty() ? "" : "\n[standard output]\n" + testsupport::lastLines(output, 10));
    });
  }
  ~Process() { kill(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return watch_->pid(); }

  // True while the program runs; an end seen here fails the test unless the test killed or awaited it.
  bool running() { return watch_->running(); }

  // The test waits for the program's end, which is therefore expected: the exit status (or minus the signal) once
  // it ended within the deadline; none when it still runs.
  std::optional<int> wait(std::chrono::seconds deadline) {
    if (!watch_->awaitEnd(deadline)) return std::nullopt;
    return status();
  }

  // Holds the program for duration: true when it still runs afterwards (an end meanwhile fails the test).
  bool staysRunning(std::chrono::milliseconds duration) { return watch_->staysRunning(duration); }

  // The test's stop: fails the test if the program already ended on its own; SIGKILL to the program and its whole
  // group, reaped.
  void kill() { watch_->stop(true); }

  // The exit status, or minus the signal, once the program ended; -1000 before.
  int status() const {
    const std::optional<int> status = watch_->waitStatus();
    if (!status) return -1000;
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : WIFSIGNALED(*status) ? -WTERMSIG(*status) : -1000;
  }

 private:
  std::unique_ptr<testsupport::ProcessWatch> watch_;
};

// Every regular file below a folder (relative path -> bytes, plus its FinderInfo when it has one).
using TreeSnapshot = std::map<std::string, std::string>;

struct Account {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};

class ProductWorld {
  // The world's account, removed when the world ends (after its processes), also when a check failed; declared
  // first so that it goes last.
  testsupport::ScopedAccounts accounts_;

 public:
  // The ordinary account, of this process alone: worlds side by side neither share nor remove each other's.
  const std::string userName = "quillet-product-" + std::to_string(::getpid());
  static constexpr const char* kHelperService = "orvex.Quillet.IconHelper";
  inline static const std::vector<std::string> kExampleApplications = {"Example Notes", "Example Paint"};

  struct Options {
    bool display = false;          // an Xvfb display (for clicks); otherwise Qt's offscreen platform
    bool adminMember = true;       // the user is a member of the admin group (named to the set-up); else not
    std::string catalogBaseURL;    // when set, the installed Info.plist's "APIBaseURL" (re-signed)
    std::string catalogAuthority;  // PEM the application trusts besides the system's authorities
    // Runs (as root) on the new, still empty system root before the set-up lays it out.
    std::function<void(const fs::path& root)> beforeSetup;
  };

  static fs::path sourceDir() { return QUILLET_SOURCE_DIR; }
  static fs::path buildDir() { return QUILLET_BINARY_DIR; }

  // What is missing on this machine for the tests, or "" when nothing is.
  static std::string missingPrerequisites(bool display) {
    if (::geteuid() != 0) return "the product tests lay out a system root and make an account, which needs root";
    std::string tools = "setpriv useradd usermod unshare mount getfattr setfattr";
    if (display) tools += " Xvfb xdotool xprop xwininfo";
    for (std::istringstream words(tools); !words.eof();) {
      std::string tool;
      words >> tool;
      if (!tool.empty() && shell("command -v " + tool + " >/dev/null").status != 0)
        return tool + " is not installed (scripts/install-deps installs it)";
    }
    if (!fs::exists(buildDir() / "Quillet.app/Contents/MacOS/Quillet"))
      return "the application bundle is not built in " + buildDir().string();
    return "";
  }

  void setUp(Options options) {
    options_ = std::move(options);
    char pattern[] = "/tmp/quillet-product-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    workspace = pattern;
    // A killed test leaves the folder and the programs started from it (the root's service manager and daemon, the
    // display, the application's runs): the test command's cleaner stops them and removes it.
    testsupport::leftovers::note("folder", workspace.string());
    ::chmod(workspace.c_str(), 0755);
    root = workspace / "root";
    // This process asks the root's IconServices what the system shows (one system root per test process).
    environment_.set("QUILLET_PLATFORM_ROOT", root.string());
    logs = workspace / "logs";
    fs::create_directories(logs);

    if (options_.beforeSetup) {
      fs::create_directories(root);
      ::chmod(root.c_str(), 0755);
      options_.beforeSetup(root);
    }
    // The system root as the set-up lays it out, run as `scripts/run` runs it; the ordinary user is one the
    // administrator names as a member of the admin group.
    user = ensureAccount();
    const CommandResult setup = shell("QUILLET_PLATFORM_ROOT=" + shellQuote(root.string()) +
                                      (options_.adminMember ? " QUILLET_SETUP_ADMIN_USER=" + userName : "") + " " +
                                      shellQuote((sourceDir() / "scripts/setup-platform-root").string()) + " " +
                                      shellQuote(buildDir().string()));
    setupOutput = setup.output;
    if (setup.status != 0) throw std::runtime_error("scripts/setup-platform-root failed:\n" + setup.output);
    bundle = root / "Applications/Quillet.app";
    store = root / "Library/Caches/com.apple.iconservices.store";
    if (!options_.catalogBaseURL.empty()) configureCatalog();

    // The ordinary user in the set-up's admin group, with its own Library and home.
    adminGroup = adminGroupName();
    if (options_.adminMember) ensureMembership(adminGroup);
    userHome = workspace / "user";
    library = userHome / "Library";
    home = userHome / "home";
    // The folder the application makes its tool-server socket in: the world's own, so that worlds running side by
    // side (a test run on several cores, all as the same user) do not meet at one socket in /tmp.
    sharedTemporary = userHome / "tmp";
    // The user's runtime folder, as a login gives one: without it Qt makes "/tmp/runtime-<user>", which outlives
    // the world and its account.
    runtime = userHome / "runtime";
    console = userHome / "console";
    for (const fs::path& owned : {userHome, library, home, sharedTemporary, runtime}) {
      fs::create_directories(owned);
      ::chown(owned.c_str(), user.uid, user.gid);
    }
    ::chmod(userHome.c_str(), 0700);
    ::chmod(runtime.c_str(), 0700);
    writeText(console, "");
    ::chown(console.c_str(), user.uid, user.gid);
    ::chmod(console.c_str(), 0600);

    if (options_.display) {
      layBusTrap();
      startDisplay();
    }
    startDaemon();
  }

  void tearDown() {
    for (auto& process : processes_) process->kill();
    const std::string buses = sessionBusesStarted();
    if (!buses.empty()) ADD_FAILURE() << "a run of the application started a session bus of its own:\n" << buses;
    runs_.clear();
    replayEndSeen_.clear();
    processes_.clear();
    if (!root.empty() && fs::exists(bundle)) {
      shell(rootEnvironment() + " " + shellQuote((buildDir() / "tools/quillet-servicemanagement").string()) +
            " unregister " + shellQuote(bundle.string()) + " >/dev/null");
    }
    if (!root.empty()) {
      shell(rootEnvironment() + " " + shellQuote((buildDir() / "tools/quillet-servicemanagement").string()) +
            " quit >/dev/null");
    }
    if (display_) display_->kill();
    display_.reset();
    if (!workspace.empty() && !::getenv("QUILLET_PRODUCT_KEEP")) {
      std::error_code ignored;
      fs::remove_all(workspace, ignored);
    }
  }

  // ---- the daemon ----

  std::string rootEnvironment() const { return "QUILLET_PLATFORM_ROOT=" + shellQuote(root.string()); }

  // Has the service manager start the registered daemon (as root), unless it already answers.
  void startDaemon() {
    const CommandResult ensure =
        shell(rootEnvironment() + " " + shellQuote((buildDir() / "tools/quillet-servicemanagement").string()) +
              " ensure " + kHelperService);
    if (ensure.status != 0)
      throw std::runtime_error("the service manager did not start the daemon: " + ensure.output + "\n" + daemonLog());
  }

  std::string daemonLog() const {
    return readText(root / "private/var/db/ServiceManagement" / (std::string(kHelperService) + ".log"));
  }

  // ---- the application ----

  fs::path executable() const { return bundle / "Contents/MacOS/Quillet"; }

  std::vector<std::string> userEnvironment(const std::vector<std::string>& extra = {}) const {
    // With a display, a dbus-launch that notes its starts comes first on the PATH (see layBusTrap).
    std::vector<std::string> environment = {
        "PATH=" + (display_ ? (workspace / "bus-trap").string() + ":" : std::string()) + "/usr/local/bin:/usr/bin:/bin",
        "QUILLET_PLATFORM_ROOT=" + root.string(),
        "QUILLET_USER_LIBRARY=" + library.string(),
        "HOME=" + home.string(),
        "QUILLET_SHARED_TMPDIR=" + sharedTemporary.string(),
        "XDG_RUNTIME_DIR=" + runtime.string(),
        "USER=" + user.name,
        "LOGNAME=" + user.name,
        "LANG=C.UTF-8",
        "QUILLET_LOG_DEBUG=1",
        // In a sanitized build, library-internal per-thread state of ended threads is not a leak of ours.
        "ASAN_OPTIONS=detect_leaks=0",
    };
    if (display_) {
      // As a user starts it under xvfb-run: no session bus. The application opens none, and starts none (the
      // trapped dbus-launch notes any start: see sessionBusesStarted).
      environment.push_back("DISPLAY=" + displayName);
      environment.push_back("QT_QPA_PLATFORM=xcb");
    } else {
      environment.push_back("QT_QPA_PLATFORM=offscreen");
    }
    // An extra variable takes the place of the world's own of that name.
    for (const std::string& variable : extra) {
      const std::string name = variable.substr(0, variable.find('=') + 1);
      std::erase_if(environment, [&](const std::string& own) { return own.rfind(name, 0) == 0; });
    }
    environment.insert(environment.end(), extra.begin(), extra.end());
    return environment;
  }

  // The argv that runs program as the ordinary user (in its admin group), inside a mount namespace that
  // trusts the catalog's authority when there is one.
  std::vector<std::string> asUser(const std::vector<std::string>& program) const {
    std::vector<std::string> argv;
    if (!caBundle.empty()) {
      argv = {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
              "mount --bind \"$0\" /etc/ssl/certs/ca-certificates.crt && exec \"$@\"", caBundle.string()};
    }
    for (const std::string& word : {std::string("/usr/bin/setpriv"), "--reuid=" + std::to_string(user.uid),
                                    "--regid=" + std::to_string(user.gid), std::string("--init-groups")})
      argv.push_back(word);
    argv.insert(argv.end(), program.begin(), program.end());
    return argv;
  }

  // Starts the installed application as the user; its output goes to logs/<name>.out and .err.
  Process& launch(const std::string& name, const std::vector<std::string>& arguments = {},
                  const std::vector<std::string>& extraEnvironment = {}) {
    std::vector<std::string> program = {executable().string()};
    program.insert(program.end(), arguments.begin(), arguments.end());
    lastRun = name;
    unitsAtMark = storeUnitStamps();
    processes_.push_back(std::make_unique<Process>(asUser(program), userEnvironment(extraEnvironment),
                                                   logs / (name + ".out"), logs / (name + ".err"),
                                                   "the application's run \"" + name + "\""));
    runs_[name] = processes_.back().get();
    replayEndSeen_.erase(name);
    return *processes_.back();
  }

  std::string output(const std::string& name) const { return readText(logs / (name + ".out")); }
  std::string errors(const std::string& name) const { return readText(logs / (name + ".err")); }

  // Waits for a line of the run's standard error containing fragment; stops when the run ended.
  bool waitForLog(const std::string& name, const std::string& fragment, std::chrono::seconds deadline) const {
    const auto run = runs_.find(name);
    const auto logged = [&] { return errors(name).find(fragment) != std::string::npos; };
    return waitUntil([&] { return logged() || (run != runs_.end() && !run->second->running()); }, deadline) && logged();
  }

  // Waits for the end of the run's start-up replay (its debug log names it) and notes when it was first seen
  // (never before its line was written).
  bool waitForStartupReplayEnd(const std::string& name, std::chrono::seconds deadline = std::chrono::minutes(6)) {
    if (replayEndSeen_.count(name)) return true;
    if (!waitForLog(name, testsupport::kStartupReplayEnded, deadline)) return false;
    replayEndSeen_.emplace(name, Clock::now());
    return true;
  }

  // Waits for the end of the run's start-up replay, holds the run until testsupport::kHoldPastTheStartup has
  // passed since that end was first seen and succeeds when it still runs then. (A run that was watched for that
  // end long enough ago is only asked whether it still runs.)
  ::testing::AssertionResult runsPastItsStartup(const std::string& name) {
    using testsupport::kHoldPastTheStartup;
    const auto run = runs_.find(name);
    if (run == runs_.end()) throw std::logic_error("no run named " + name);
    if (!waitForStartupReplayEnd(name)) {
      // An end of the run has been reported with its output already.
      if (!run->second->running())
        return ::testing::AssertionFailure() << "the run " << name << " ended before its start-up replay did";
      return ::testing::AssertionFailure() << "the start-up replay of the run " << name << " did not end"
                                           << diagnostics(name);
    }
    const auto left = std::max(std::chrono::milliseconds(0),
                               std::chrono::duration_cast<std::chrono::milliseconds>(
                                   replayEndSeen_.at(name) + kHoldPastTheStartup - Clock::now()));
    if (!run->second->staysRunning(left))
      return ::testing::AssertionFailure() << "the run " << name << " ended (status " << run->second->status()
                                           << ") within " << kHoldPastTheStartup.count()
                                           << " s of its start-up replay's end";
    return ::testing::AssertionSuccess();
  }

  // Everything worth seeing when a step fails.
  std::string diagnostics(const std::string& name) const {
    return "\n--- " + name + " stderr ---\n" + tail(errors(name)) + "\n--- daemon log ---\n" + tail(daemonLog());
  }
  static std::string tail(const std::string& text, std::size_t bytes = 6000) {
    return text.size() <= bytes ? text : "…" + text.substr(text.size() - bytes);
  }

  // The application's own defaults domain, as the user's files hold it.
  fs::path defaultsFile() const { return library / "Preferences/orvex.Quillet.plist"; }

  // Sets an integer in the application's defaults domain as the user would (`defaults write`): a child process
  // running as the user changes the one key, every other key of the domain stays.
  void writeDefaultsInteger(const std::string& key, std::int64_t value) const {
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork");
    if (child == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0) ::_exit(3);
      try {
        platform::UserDefaults("orvex.Quillet", library / "Preferences").set(key, platform::plist::Value(value));
      } catch (...) {
        ::_exit(4);
      }
      ::_exit(0);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      throw std::runtime_error("cannot write the defaults key " + key + " as the user");
  }

  // The Restore All recovery plan folder of the application's user.
  fs::path restoreAllPlanDirectory() const {
    return library / "Application Support/Quillet/Appearance/RestoreAll";
  }
  // A plan (or its backup) is on disk; a clean end removes both, the lock file stays.
  bool restoreAllPlanPresent() const {
    const fs::path directory = restoreAllPlanDirectory();
    return fs::exists(directory / "restore-all-v1.json") || fs::exists(directory / "restore-all-v1.backup.json");
  }

  // ---- what the system shows ----

  // The store's units by file name, each stamped with its inode, size, change and modification times: a unit
  // rewritten or replaced gets another stamp. Only stat calls, so that a kill point on them is seen at once (the
  // units' bytes are megabytes).
  std::map<std::string, std::string> storeUnitStamps() const {
    std::map<std::string, std::string> stamps;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(store, ec)) {
      if (entry.path().extension() != ".isdata") continue;
      struct stat st {};
      if (::lstat(entry.path().c_str(), &st) != 0) continue;
      stamps[entry.path().filename().string()] =
          std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" + std::to_string(st.st_ctim.tv_sec) + "." +
          std::to_string(st.st_ctim.tv_nsec) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
          std::to_string(st.st_mtim.tv_nsec);
    }
    return stamps;
  }

  // The store's units (file name -> bytes).
  std::map<std::string, std::string> storeUnits() const {
    std::map<std::string, std::string> units;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(store, ec)) {
      if (entry.path().extension() == ".isdata") units[entry.path().filename().string()] = readText(entry.path());
    }
    return units;
  }

  // The store units IconServices lists for a declared type ("type <identifier>" in `quillet-iconservices show`,
  // then its "  unit <descriptor> <UUID> present|missing" lines): the file names of those present in the store.
  std::vector<std::string> typeUnitFiles(const std::string& typeIdentifier) const {
    return unitFilesOf("type " + typeIdentifier);
  }
  // The same for a registered application ("application <bundle identifier> <path>").
  std::vector<std::string> applicationUnitFiles(const std::string& bundleIdentifier) const {
    return unitFilesOf("application " + bundleIdentifier + " ");
  }
  std::vector<std::string> unitFilesOf(const std::string& heading) const {
    const CommandResult shown =
        shell(rootEnvironment() + " " + shellQuote((buildDir() / "tools/quillet-iconservices").string()) + " show");
    std::vector<std::string> files;
    std::istringstream lines(shown.output);
    bool inType = false;
    for (std::string line; std::getline(lines, line);) {
      if (line.empty() || line[0] != ' ') {
        inType = heading.ends_with(' ') ? line.rfind(heading, 0) == 0 : line == heading;
        continue;
      }
      if (!inType || line.rfind("  unit ", 0) != 0 || !line.ends_with(" present")) continue;
      std::istringstream words(line);
      std::string unit, descriptor, uuid;
      words >> unit >> descriptor >> uuid;
      files.push_back(uuid + ".isdata");
    }
    return files;
  }

  static std::string finderInfo(const fs::path& path) {
    return shell("getfattr --absolute-names -e hex -n user.com.apple.FinderInfo " + shellQuote(path.string()) +
                 " 2>/dev/null | grep FinderInfo")
        .output;
  }

  // Every file and folder below an application bundle: its bytes (for files) and FinderInfo.
  static TreeSnapshot treeSnapshot(const fs::path& top) {
    TreeSnapshot snapshot;
    snapshot["."] = "finder-info:" + finderInfo(top);
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(top, ec); it != fs::recursive_directory_iterator(); ++it) {
      const fs::path relative = it->path().lexically_relative(top);
      std::string value = "finder-info:" + finderInfo(it->path());
      if (it->is_regular_file()) value += "\nbytes:" + readText(it->path());
      snapshot[relative.string()] = value;
    }
    return snapshot;
  }

  // Another local account of the ordinary account's kind, removed with the world.
  Account makeAccount(const std::string& name) {
    accounts_.user(name);
    accounts_.group(name);
    if (::getpwnam(name.c_str()) == nullptr) {
      const auto [status, output] = testsupport::ScopedAccounts::run(
          "useradd --system -K SYS_UID_MIN=600 -K SYS_UID_MAX=999 -K SYS_GID_MIN=600 -K SYS_GID_MAX=999 "
          "--no-create-home --shell /usr/sbin/nologin --user-group " + name);
      if (status != 0 && ::getpwnam(name.c_str()) == nullptr)
        throw std::runtime_error("cannot make the account " + name + ": " + output);
    }
    if (const passwd* p = ::getpwnam(name.c_str())) return Account{name, p->pw_uid, p->pw_gid};
    throw std::runtime_error("cannot make the account " + name);
  }

  fs::path exampleApplication(const std::string& name) const { return root / "Applications" / (name + ".app"); }

  // The example applications' files and FinderInfo, and the store's units.
  struct SystemSnapshot {
    std::map<std::string, TreeSnapshot> applications;
    std::map<std::string, std::string> units;
    bool operator==(const SystemSnapshot&) const = default;
  };
  SystemSnapshot systemSnapshot() const {
    SystemSnapshot snapshot;
    for (const std::string& name : kExampleApplications)
      snapshot.applications[name] = treeSnapshot(exampleApplication(name));
    snapshot.units = storeUnits();
    return snapshot;
  }
  // The names of the units that differ between two snapshots (added, removed or changed).
  static std::vector<std::string> changedUnits(const SystemSnapshot& a, const SystemSnapshot& b) {
    std::vector<std::string> changed;
    for (const auto& [name, bytes] : a.units) {
      auto other = b.units.find(name);
      if (other == b.units.end() || other->second != bytes) changed.push_back(name);
    }
    for (const auto& [name, bytes] : b.units) {
      if (!a.units.contains(name)) changed.push_back(name);
    }
    return changed;
  }
  // What differs between two snapshots, for failure messages.
  static std::string difference(const SystemSnapshot& a, const SystemSnapshot& b) {
    std::string text;
    for (const auto& name : changedUnits(a, b)) text += "unit " + name + " differs\n";
    for (const auto& [app, tree] : a.applications) {
      const TreeSnapshot& other = b.applications.at(app);
      for (const auto& [path, value] : tree) {
        auto found = other.find(path);
        if (found == other.end()) text += app + ": " + path + " is gone\n";
        else if (found->second != value) text += app + ": " + path + " differs\n";
      }
      for (const auto& [path, value] : other) {
        if (!tree.contains(path)) text += app + ": " + path + " was added\n";
      }
    }
    return text;
  }

  // The icon the system shows for an application (iconservices::lookUpApplicationIcon in this process, over
  // the system root's IconServices): where it comes from and a digest of its pixels.
  std::string shownIcon(const fs::path& application) const {
    platform::iconservices::SimulatedIconServices::openShared();
    const iconservices::ApplicationIcon icon =
        iconservices::lookUpApplicationIcon(platform::Paths(root, library), application.string(), 512);
    static const char* const origins[] = {"finderCustomIcon", "storeUnits", "bundleIcon", "genericIcon"};
    const QImage image = icon.image.convertToFormat(QImage::Format_RGBA8888);
    const QByteArray pixels(reinterpret_cast<const char*>(image.constBits()), static_cast<int>(image.sizeInBytes()));
    return std::string(origins[static_cast<int>(icon.origin)]) + " " + std::to_string(image.width()) + "x" +
           std::to_string(image.height()) + " " +
           QCryptographicHash::hash(pixels, QCryptographicHash::Sha256).toHex().toStdString();
  }

  // The picture the system shows for an item through its kind (iconservices::lookUpContentTypeIcon in this
  // process, over the system root's IconServices, as the window draws an item without an icon of its own): the
  // colour at its centre, or none when the kind shows the generic icon.
  std::optional<QColor> shownKindColour(const fs::path& item) const {
    platform::iconservices::SimulatedIconServices::openShared();
    const std::optional<std::string> type = platform::ContentTypes::contentTypeOfFile(item.string());
    if (!type) return std::nullopt;
    const std::optional<QImage> picture = iconservices::lookUpContentTypeIcon(platform::Paths(root, library), *type);
    if (!picture) return std::nullopt;
    return picture->pixelColor(picture->width() / 2, picture->height() / 2);
  }

  // ---- the display ----

  std::string displayName;

  // xdotool against the test's display.
  CommandResult xdotool(const std::string& arguments) const {
    return shell("DISPLAY=" + displayName + " xdotool " + arguments);
  }

  // Waits for the visible top-level window named exactly title; its id, or "".
  std::string waitForWindow(const std::string& title, std::chrono::seconds deadline) const {
    std::string id;
    waitUntil([&] { return findVisibleWindow(title, id); }, deadline);
    return id;
  }

  // Whether a visible top-level window is named exactly title; its id in id.
  bool findVisibleWindow(const std::string& title, std::string& id) const {
    const CommandResult found = xdotool("search --onlyvisible --name " + shellQuote("^" + title + "$"));
    std::istringstream lines(found.output);
    std::getline(lines, id);
    return found.status == 0 && !id.empty();
  }

  // Waits for the visible top-level window named exactly title of the run started under name, for as long as that
  // run goes on: a sanitized program on a loaded machine can take minutes before it shows its window, and only its
  // end (or the test's own limit, which bound leaves room under for the failure's report) says it never will.
  // Its id, or "" (the run ended without one, or the bound passed).
  std::string waitForWindowOfRun(const std::string& name, const std::string& title,
                                 std::chrono::seconds bound = std::chrono::minutes(20)) {
    const auto run = runs_.find(name);
    if (run == runs_.end()) throw std::logic_error("no run named " + name);
    std::string id;
    waitUntil(
        [&] {
          if (findVisibleWindow(title, id)) return true;
          id.clear();
          return !run->second->running();
        },
        bound);
    return id;
  }

  // What each thread of a run that goes on is doing (its state and the kernel function it waits in), for a
  // failure's report; "" when the run ended.
  std::string threadsOf(const std::string& name) {
    const auto run = runs_.find(name);
    if (run == runs_.end() || !run->second->running()) return "";
    std::string text = "\n--- " + name + " threads (tid state wchan) ---\n";
    const fs::path tasks = fs::path("/proc") / std::to_string(run->second->pid()) / "task";
    std::error_code error;
    for (const auto& task : fs::directory_iterator(tasks, error)) {
      const std::string stat = readText(task.path() / "stat");
      const std::size_t close = stat.rfind(')');
      const std::string state = close != std::string::npos && close + 2 < stat.size() ? stat.substr(close + 2, 1) : "?";
      text += task.path().filename().string() + " " + state + " " + readText(task.path() / "wchan") + "\n";
    }
    return text;
  }

  // ---- fields ----

  fs::path workspace, root, logs, bundle, store, userHome, library, home, sharedTemporary, runtime, console, caBundle;
  std::string adminGroup;
  Account user;
  std::string setupOutput;
  std::string lastRun;
  // The stamps of the store's units when the last run was started.
  std::map<std::string, std::string> unitsAtMark;

 private:
  std::string adminGroupName() const {
    std::string name = "admin";
    std::istringstream lines(readText(root / "etc/quillet-system-identity"));
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("admin-group=", 0) == 0) name = line.substr(12);
    }
    return name;
  }

  // The ordinary account: a system account with an id of 600 or more, made on first use.
  Account ensureAccount() { return makeAccount(userName); }

  // The account is a member of group in the group database (setpriv --init-groups reads it there).
  void ensureMembership(const std::string& group) const {
    const auto member = [&] {
      const struct group* g = ::getgrnam(group.c_str());
      if (g == nullptr) throw std::runtime_error("the set-up made no group " + group);
      for (char** name = g->gr_mem; name && *name; ++name) {
        if (*name == userName) return true;
      }
      return false;
    };
    if (member()) return;
    const auto [status, output] = testsupport::ScopedAccounts::run("usermod -a -G " + shellQuote(group) + " " + userName);
    if (!member()) throw std::runtime_error("cannot make " + userName + " a member of " + group + ": " + output);
  }

  // Names the catalog in the installed Info.plist (then signs the bundle again with the build's development
  // identity) and makes the CA bundle the application's namespace sees.
  void configureCatalog() {
    const fs::path info = bundle / "Contents/Info.plist";
    std::string text = readText(info);
    const std::string marker = "<dict>";
    const auto at = text.find(marker);
    if (at == std::string::npos) throw std::runtime_error("no <dict> in " + info.string());
    text.insert(at + marker.size(), "\n\t<key>APIBaseURL</key>\n\t<string>" + options_.catalogBaseURL + "</string>");
    writeText(info, text);
    const fs::path signing = buildDir() / "signing";
    const CommandResult sign = shell(shellQuote((buildDir() / "tools/quillet-codesign").string()) + " sign --key " +
                                     shellQuote((signing / "leaf.key").string()) + " --certificate " +
                                     shellQuote((signing / "leaf.cert").string()) + " --identifier orvex.Quillet " +
                                     shellQuote(bundle.string()));
    if (sign.status != 0) throw std::runtime_error("re-signing the installed bundle failed: " + sign.output);
    caBundle = workspace / "ca-certificates.crt";
    writeText(caBundle, readText("/etc/ssl/certs/ca-certificates.crt") + "\n" + options_.catalogAuthority);
    ::chmod(caBundle.c_str(), 0644);
  }

  // A dbus-launch that notes each start in bus-trap-notes/ran (a folder of the user's) and fails: what libdbus runs
  // to start a session bus where none is named.
  void layBusTrap() {
    const fs::path trap = workspace / "bus-trap";
    const fs::path notes = workspace / "bus-trap-notes";
    fs::create_directories(trap);
    fs::create_directories(notes);
    ::chown(notes.c_str(), user.uid, user.gid);
    ::chmod(notes.c_str(), 0700);
    writeText(trap / "dbus-launch", "#!/bin/sh\necho \"dbus-launch $*\" >>" + shellQuote((notes / "ran").string()) +
                                        "\nexit 1\n");
    ::chmod((trap / "dbus-launch").c_str(), 0755);
  }

  // The starts of a session bus the application's runs asked for, a line each; empty when there were none.
  std::string sessionBusesStarted() const {
    return workspace.empty() ? std::string() : readText(workspace / "bus-trap-notes/ran");
  }

  void startDisplay() {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) throw std::runtime_error("pipe");
    // Xvfb writes the display number it picked to the descriptor; it must survive the exec.
    const std::string fd = std::to_string(pipeFds[1]);
    display_ = std::make_unique<Process>(
        // The screen's frame buffer stays in logs/Xvfb_screen0 (an XWD image) for a look after a failure. Without
        // -noreset the server resets when its last client goes (a killed run), and a run started meanwhile cannot
        // connect.
        std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", fd, "-nolisten", "tcp", "-noreset", "-screen", "0",
                                 "1600x1000x24", "-fbdir", logs.string()},
        std::vector<std::string>{"PATH=/usr/bin:/bin"}, logs / "xvfb.out", logs / "xvfb.err", "the display's X server");
    ::close(pipeFds[1]);
    std::string number;
    const auto end = Clock::now() + std::chrono::seconds(60);
    char c;
    while (Clock::now() < end && ::read(pipeFds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(pipeFds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb did not start: " + readText(logs / "xvfb.err"));
    displayName = ":" + number;
  }

  Options options_;
  testsupport::ScopedEnvironment environment_;
  std::unique_ptr<Process> display_;
  std::vector<std::unique_ptr<Process>> processes_;
  std::map<std::string, Process*> runs_;  // the run started last under each name
  std::map<std::string, Clock::time_point> replayEndSeen_;  // when each run's start-up replay end was first seen
};

}  // namespace quillet::product::testing

#endif
