// The service manager's stand-in: registration state below the system root, the copy of the launch-daemon
// property list, the on-demand start of a registered daemon as root, refusals for other users (a real
// unprivileged child), and registration changes killed at every durable call.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "contract/TestAccounts.h"
#include "helper/DaemonProcessSupport.h"
#include "platform/Paths.h"
#include "platform/XpcConnection.h"
#include "platform/servicemanagement/ServiceManagement.h"
#include "support/OtherUserCopies.h"
#include "support/TempDir.h"

namespace sm = quillet::platform::servicemanagement;
namespace fs = std::filesystem;
using quillet::platform::ErrorException;
using quillet::platform::Paths;

namespace {

constexpr const char* kPlistName = "orvex.Quillet.IconHelper.plist";
constexpr const char* kService = "orvex.Quillet.IconHelper";

void writeFile(const fs::path& path, const std::string& text, mode_t mode = 0644) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string launchPlist(const std::string& program, const std::vector<std::string>& arguments) {
  std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
      "<key>Label</key><string>orvex.Quillet.IconHelper</string>\n"
      "<key>BundleProgram</key><string>" + program + "</string>\n"
      "<key>MachServices</key><dict><key>orvex.Quillet.IconHelper</key><true/></dict>\n";
  if (!arguments.empty()) {
    text += "<key>ProgramArguments</key><array><string>QuilletHelper</string>";
    for (const auto& a : arguments) text += "<string>" + a + "</string>";
    text += "</array>\n";
  }
  return text + "</dict>\n</plist>\n";
}

// A stand-in daemon: records "<uid> <pid> <sid>" in the marker file, then accepts connections on the Mach
// service's socket until it is stopped. With "fail" it writes to standard error and exits 3 at once.
constexpr const char* kFakeDaemon = R"(#!/usr/bin/python3
import os, socket, sys
if sys.argv[1] == "fail":
    sys.stderr.write("fake daemon refuses to start\n")
    sys.exit(3)
with open(sys.argv[1], "a") as f:
    f.write("%d %d %d\n" % (os.geteuid(), os.getpid(), os.getsid(0)))
d = os.path.join(os.environ["QUILLET_PLATFORM_ROOT"], "private/var/run/xpc")
os.makedirs(d, exist_ok=True)
p = os.path.join(d, "orvex.Quillet.IconHelper")
try:
    os.unlink(p)
except FileNotFoundError:
    pass
s = socket.socket(socket.AF_UNIX)
s.bind(p)
s.listen(8)
while True:
    c, _ = s.accept()
    c.close()
)";

class ServiceManagementTest : public ::testing::Test {
 protected:
  ServiceManagementTest() : dir_("quillet-sm"), paths_(dir_.path() / "root", dir_.path() / "user") {
    ::chmod(dir_.path().c_str(), 0755);
    fs::create_directories(paths_.systemRoot());
    bundle_ = dir_.path() / "Applications" / "Quillet.app";
    writeFile(bundle_ / "Contents" / "Library" / "HelperTools" / "QuilletHelper", kFakeDaemon, 0755);
    marker_ = dir_.path() / "starts.txt";
    writePlist({marker_.string()});
  }
  ~ServiceManagementTest() override {
    // Stop whatever a test left running (only daemons this test started are recorded).
    for (const auto& line : startLines()) {
      std::istringstream in(line);
      long long uid = 0, pid = 0;
      in >> uid >> pid;
      if (pid > 1) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
  }

  void writePlist(const std::vector<std::string>& arguments) {
    writeFile(bundle_ / "Contents" / "Library" / "LaunchDaemons" / kPlistName,
              launchPlist("Contents/Library/HelperTools/QuilletHelper", arguments));
  }
  sm::DaemonService service(uid_t caller = 0) const {
    sm::DaemonServiceOptions options;
    options.callerUid = caller;
    return sm::DaemonService::daemonServiceWithPlistName(paths_, bundle_, kPlistName, options);
  }
  // Waits until the service no longer accepts connections (its daemon has ended); false when a generous
  // deadline passes first.
  bool stopsAccepting() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (sm::machServiceAcceptsConnections(paths_, kService)) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  std::vector<std::string> startLines() const {
    std::vector<std::string> lines;
    std::istringstream in(readFile(marker_));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  static std::int64_t codeOf(const std::function<void()>& work) {
    try {
      work();
    } catch (const ErrorException& e) {
      return e.error().code;
    }
    return 0;
  }

  quillet::testsupport::ScopedTempDir dir_;
  Paths paths_;
  fs::path bundle_;
  fs::path marker_;
};

TEST_F(ServiceManagementTest, StatusFollowsTheBundleAndTheRecordedRegistration) {
  EXPECT_EQ(service().status(), sm::ServiceStatus::notRegistered);
  EXPECT_EQ(service(1000).status(), sm::ServiceStatus::requiresApproval);
  EXPECT_NE(service(1000).statusExplanation().find("administrator"), std::string::npos);

  service().registerService();
  EXPECT_EQ(service().status(), sm::ServiceStatus::enabled);
  EXPECT_EQ(service(1000).status(), sm::ServiceStatus::enabled);
  // The property list is copied to the system root's LaunchDaemons.
  EXPECT_EQ(readFile(paths_.libraryLaunchDaemons() / kPlistName),
            readFile(bundle_ / "Contents" / "Library" / "LaunchDaemons" / kPlistName));
  // A registration made by another bundle is not this bundle's.
  const auto other = sm::DaemonService::daemonServiceWithPlistName(paths_, dir_.path() / "Other.app", kPlistName);
  EXPECT_EQ(other.status(), sm::ServiceStatus::notFound);

  EXPECT_EQ(codeOf([&] { service().registerService(); }), sm::kAlreadyRegistered);
  EXPECT_EQ(service().status(), sm::ServiceStatus::enabled);

  service().unregisterService();
  EXPECT_EQ(service().status(), sm::ServiceStatus::notRegistered);
  EXPECT_FALSE(fs::exists(paths_.libraryLaunchDaemons() / kPlistName));
  EXPECT_EQ(codeOf([&] { service().unregisterService(); }), sm::kJobNotFound);

  fs::remove(bundle_ / "Contents" / "Library" / "LaunchDaemons" / kPlistName);
  EXPECT_EQ(service().status(), sm::ServiceStatus::notFound);
  EXPECT_EQ(codeOf([&] { service().registerService(); }), sm::kJobPlistNotFound);
}

TEST_F(ServiceManagementTest, RefusesPropertyListsThatNameNoProgramOrService) {
  const fs::path plist = bundle_ / "Contents" / "Library" / "LaunchDaemons" / kPlistName;
  const std::vector<std::string> broken = {
      "not a property list",
      "<plist version=\"1.0\"><dict><key>Label</key><string>x</string></dict></plist>",
      "<plist version=\"1.0\"><dict><key>Label</key><string>x</string><key>BundleProgram</key>"
      "<string>../../bin/sh</string><key>MachServices</key><dict><key>s</key><true/></dict></dict></plist>",
      "<plist version=\"1.0\"><dict><key>Label</key><string>x</string><key>BundleProgram</key>"
      "<string>Contents/x</string><key>MachServices</key><dict/></dict></plist>",
  };
  for (const auto& text : broken) {
    writeFile(plist, text);
    EXPECT_EQ(codeOf([&] { service().registerService(); }), sm::kInvalidPlist) << text;
    EXPECT_EQ(service().status(), sm::ServiceStatus::notRegistered);
  }
  // A property list that is a link is not followed.
  fs::remove(plist);
  writeFile(dir_.path() / "elsewhere.plist", launchPlist("Contents/Library/HelperTools/QuilletHelper", {}));
  fs::create_symlink(dir_.path() / "elsewhere.plist", plist);
  EXPECT_NE(codeOf([&] { service().registerService(); }), 0);
  EXPECT_EQ(service().status(), sm::ServiceStatus::notFound);
}

TEST_F(ServiceManagementTest, StartsTheRegisteredDaemonAsRootOnDemandAndAgainAfterItExits) {
  EXPECT_EQ(codeOf([&] { sm::ensureMachServiceRunning(paths_, kService); }), sm::kJobNotFound);
  service().registerService();
  EXPECT_FALSE(sm::machServiceAcceptsConnections(paths_, kService));

  sm::ensureMachServiceRunning(paths_, kService);
  EXPECT_TRUE(sm::machServiceAcceptsConnections(paths_, kService));
  auto lines = startLines();
  ASSERT_EQ(lines.size(), 1u);
  long long uid = -1, pid = 0, sid = 0;
  std::istringstream(lines[0]) >> uid >> pid >> sid;
  EXPECT_EQ(uid, 0);
  EXPECT_NE(sid, ::getsid(0));  // a session of its own, not the client's

  // Running: nothing is started again, also not by several clients at once.
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) clients.emplace_back([&] { sm::ensureMachServiceRunning(paths_, kService); });
  for (auto& t : clients) t.join();
  EXPECT_EQ(startLines().size(), 1u);

  // After the daemon ended (as after a restart), the next client starts it again.
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  EXPECT_TRUE(stopsAccepting()) << "the killed daemon still accepts connections";
  clients.clear();
  for (int i = 0; i < 3; ++i) clients.emplace_back([&] { sm::ensureMachServiceRunning(paths_, kService); });
  for (auto& t : clients) t.join();
  lines = startLines();
  ASSERT_EQ(lines.size(), 2u);
  std::istringstream(lines[1]) >> uid >> pid >> sid;

  // Unregistering stops the daemon it started and no later client starts it.
  service().unregisterService();
  EXPECT_TRUE(stopsAccepting()) << "the daemon still accepts connections after the unregistration";
  EXPECT_EQ(codeOf([&] { sm::ensureMachServiceRunning(paths_, kService); }), sm::kJobNotFound);
  EXPECT_EQ(startLines().size(), 2u);
}

// A caller that holds a pipe open (as a shell's "3>&1" does) hears the end of it as soon as the daemon is
// started: the daemon inherits no descriptor of the caller.
TEST_F(ServiceManagementTest, TheStartedDaemonInheritsNoDescriptorOfTheCaller) {
  service().registerService();
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);  // deliberately inheritable
  sm::ensureMachServiceRunning(paths_, kService);
  ASSERT_TRUE(sm::machServiceAcceptsConnections(paths_, kService));
  ::close(pipeEnds[1]);
  // The end of the pipe is an event: it comes at once, or (with a leaked writer) never.
  pollfd p{pipeEnds[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 60000), 1) << "the daemon still holds the caller's pipe";
  char byte = 0;
  EXPECT_EQ(::read(pipeEnds[0], &byte, 1), 0);
  ::close(pipeEnds[0]);
  // And nothing else above standard error.
  const auto lines = startLines();
  ASSERT_EQ(lines.size(), 1u);
  long long uid = -1, pid = 0;
  std::istringstream(lines[0]) >> uid >> pid;
  std::vector<std::string> inherited;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    if (fd <= 2) continue;
    std::error_code ec;
    const auto target = fs::read_symlink(entry.path(), ec).string();
    // The daemon's own listening socket is the only other descriptor it has.
    if (target.rfind("socket:", 0) != 0) inherited.push_back(target);
  }
  EXPECT_TRUE(inherited.empty()) << inherited.front();
}

TEST_F(ServiceManagementTest, RootStartsNoProgramThatOtherUsersCouldReplace) {
  service().registerService();
  const auto program = bundle_ / "Contents" / "Library" / "HelperTools" / "QuilletHelper";
  const struct {
    fs::path path;
    mode_t mode;
    const char* whom;
  } cases[] = {{program, 0775, " is writable by its group"},
               {program.parent_path(), 0777, " is writable by its group and others"},
               {program.parent_path(), 0757, " is writable by others"}};
  for (const auto& c : cases) {
    ::chmod(c.path.c_str(), c.mode);
    try {
      sm::ensureMachServiceRunning(paths_, kService);
      ADD_FAILURE() << c.path << " started";
    } catch (const ErrorException& e) {
      EXPECT_EQ(e.error().code, sm::kServiceUnavailable);
      EXPECT_NE(e.error().description.find(": " + c.path.string() + c.whom + "."), std::string::npos)
          << e.error().description;
    }
    ::chmod(c.path.c_str(), 0755);
  }
  EXPECT_TRUE(startLines().empty());
  sm::ensureMachServiceRunning(paths_, kService);
  EXPECT_EQ(startLines().size(), 1u);
}

TEST_F(ServiceManagementTest, ADaemonThatEndsWhileStartingIsReportedWithItsLog) {
  writePlist({"fail"});
  service().registerService();
  try {
    sm::ensureMachServiceRunning(paths_, kService);
    FAIL() << "no error";
  } catch (const ErrorException& e) {
    EXPECT_EQ(e.error().domain, sm::kErrorDomain);
    EXPECT_EQ(e.error().code, sm::kServiceUnavailable);
  }
  EXPECT_NE(readFile(sm::registrationDirectory(paths_) / "orvex.Quillet.IconHelper.log").find("refuses to start"),
            std::string::npos);
}

TEST_F(ServiceManagementTest, AnUnprivilegedCallerGetsRequiresApprovalAndCannotStartTheDaemon) {
  const auto accounts = quillet::testing::TestAccounts::ensure();
  ::chmod(dir_.path().c_str(), 0755);
  service().registerService();
  // The outsider runs a copy of the tool: the build may lie where only root can enter.
  const quillet::testsupport::OtherUserCopies copies("quillet-servicemanagement");
  const std::string tool = copies.file(QUILLET_SERVICEMANAGEMENT_TOOL).string();
  auto asOutsider = [&](std::vector<std::string> arguments) {
    auto argv = quillet::testing::TestAccounts::runAs(accounts.outsider);
    argv.push_back(tool);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return quillet::testing::runProgram(argv, {"QUILLET_PLATFORM_ROOT=" + paths_.systemRoot().string()});
  };
  // Registered by root: the other user sees it enabled, but cannot start the daemon.
  auto result = asOutsider({"status", bundle_.string()});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "enabled\n");
  result = asOutsider({"ensure", kService});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("error 1 The Quillet Helper is not running, and only root can start it."),
            std::string::npos)
      << result.err;
  EXPECT_TRUE(startLines().empty());

  // Not registered: the other user is told that an administrator must approve, and cannot register.
  service().unregisterService();
  result = asOutsider({"status", bundle_.string()});
  EXPECT_EQ(result.out.substr(0, result.out.find('\n')), "requiresApproval");
  EXPECT_NE(result.out.find("needs an administrator's approval"), std::string::npos);
  result = asOutsider({"register", bundle_.string()});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("error 1 The Quillet Helper needs an administrator's approval"), std::string::npos);
  EXPECT_EQ(service().status(), sm::ServiceStatus::notRegistered);
}

// Register and unregister killed at every durable call: the next status is either the old or the new
// registration, a registered one has its property list copy, and the next change succeeds.
// The sweep runs its driver under ptrace (crashpoint), so it keeps "Crash" in its suite's name (the sanitized run leaves those out).
using ServiceManagementCrashTest = ServiceManagementTest;

TEST_F(ServiceManagementCrashTest, RegistrationChangesKilledAtEveryDurableCallLeaveAUsableRegistration) {
  const std::string tool = QUILLET_SERVICEMANAGEMENT_TOOL;
  const std::string script = std::string(QUILLET_SOURCE_DIR) + "/tests/tools/crashprobe.sh";
  const std::string root = paths_.systemRoot().string();
  const std::string env = "QUILLET_PLATFORM_ROOT='" + root + "' ";
  const std::string copy = root + "/Library/LaunchDaemons/" + kPlistName;
  const std::string original = (bundle_ / "Contents" / "Library" / "LaunchDaemons" / kPlistName).string();
  const std::string verify =
      "s=$(" + env + tool + " status '" + bundle_.string() + "' | head -1); "
      "case $s in enabled) cmp -s '" + copy + "' '" + original + "' || { echo 'copy missing'; exit 1; }; " +
      env + tool + " unregister '" + bundle_.string() + "' || exit 1; " +
      "[ \"$(" + env + tool + " status '" + bundle_.string() + "' | head -1)\" = notRegistered ] || exit 1;; "
      "notRegistered) " + env + tool + " register '" + bundle_.string() + "' || exit 1; " +
      "[ \"$(" + env + tool + " status '" + bundle_.string() + "' | head -1)\" = enabled ] || exit 1;; "
      "*) echo \"status $s\"; exit 1;; esac";
  const std::string reset = "rm -rf '" + root + "' && mkdir -p '" + root + "'";
  for (const bool registering : {true, false}) {
    const std::string setup =
        registering ? reset : reset + " && " + env + tool + " register '" + bundle_.string() + "'";
    const std::string action = env + tool + (registering ? " register '" : " unregister '") + bundle_.string() + "'";
    const auto result = quillet::testing::runProgram(
        {"/bin/bash", script, setup, action, verify, "write,fsync,rename,renameat,renameat2,unlink,unlinkat,fchmod"},
        {}, std::chrono::minutes(5));
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("failed: 0"), std::string::npos) << result.out;
  }
}

}  // namespace
