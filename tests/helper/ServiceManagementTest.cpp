// The service manager's stand-in: registration state below the system root, the copy of the launch-daemon
// property list, registrations of anything but the system root's installed daemon refused, refusals for other
// users (a real unprivileged child), a caller told at once when no service manager runs, and registration
// changes killed at every durable call. The starts themselves are the service manager's
// (tests/systemicons/ServiceManagerTest.cpp).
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

class ServiceManagementTest : public ::testing::Test {
 protected:
  ServiceManagementTest() : dir_("quillet-sm"), paths_(dir_.path() / "root", dir_.path() / "user") {
    ::chmod(dir_.path().c_str(), 0755);
    fs::create_directories(paths_.systemRoot());
    // The system root's installed application: the only bundle whose daemon may be registered.
    bundle_ = paths_.systemRoot() / "Applications" / "Quillet.app";
    writeFile(bundle_ / "Contents" / "Library" / "HelperTools" / "QuilletHelper", "#!/bin/sh\nexit 0\n", 0755);
    writePlist({});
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

TEST_F(ServiceManagementTest, RegistersOnlyTheSystemRootsInstalledDaemonWithoutArguments) {
  const fs::path plist = bundle_ / "Contents" / "Library" / "LaunchDaemons" / kPlistName;
  // A protected copy of the bundle elsewhere, and "/" itself as a bundle.
  const fs::path elsewhere = dir_.path() / "Applications" / "Quillet.app";
  fs::create_directories(elsewhere.parent_path());
  fs::copy(bundle_, elsewhere, fs::copy_options::recursive);
  writeFile(fs::path(dir_.path()) / "slash" / "Contents" / "Library" / "LaunchDaemons" / kPlistName,
            launchPlist("Contents/Library/HelperTools/QuilletHelper", {}));
  struct Case {
    const char* name;
    fs::path bundle;
    std::string plist;  // empty: the bundle's own
    const char* refusal;
  };
  const std::string absolute =
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Label</key><string>orvex.Quillet.IconHelper</string>"
      "<key>Program</key><string>" + (bundle_ / "Contents" / "Library" / "HelperTools" / "QuilletHelper").string() +
      "</string><key>ProgramArguments</key><array><string>QuilletHelper</string><string>--mcp</string></array>"
      "<key>MachServices</key><dict><key>orvex.Quillet.IconHelper</key><true/></dict></dict></plist>";
  const std::vector<Case> cases{
      {"a copy of the application outside the system root", elsewhere, "", "names the application"},
      {"\"/\" as the application", dir_.path() / "slash", "", "names the application"},
      {"another program of the application", bundle_, launchPlist("Contents/MacOS/Quillet", {}),
       "is not the daemon of the installed application"},
      {"arguments to the daemon", bundle_, launchPlist("Contents/Library/HelperTools/QuilletHelper", {"--mcp", "x"}),
       "passes arguments to the daemon"},
      {"the daemon by its absolute path, with arguments", bundle_, absolute, "passes arguments to the daemon"},
  };
  const std::string own = readFile(plist);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(plist, c.plist.empty() ? own : c.plist);
    const auto candidate = sm::DaemonService::daemonServiceWithPlistName(paths_, c.bundle, kPlistName);
    try {
      candidate.registerService();
      ADD_FAILURE() << "registered";
    } catch (const ErrorException& e) {
      EXPECT_EQ(e.error().code, sm::kInvalidPlist);
      EXPECT_NE(e.error().description.find(c.refusal), std::string::npos) << e.error().description;
    }
    EXPECT_NE(candidate.status(), sm::ServiceStatus::enabled);
    EXPECT_FALSE(fs::exists(paths_.libraryLaunchDaemons() / kPlistName));
  }
  writeFile(plist, own);
  service().registerService();
  EXPECT_EQ(service().status(), sm::ServiceStatus::enabled);
}

TEST_F(ServiceManagementTest, WithoutAServiceManagerEveryCallerIsToldAtOnceWhoStartsIt) {
  service().registerService();
  const std::string sentence = "The service manager of " + paths_.systemRoot().string() +
                               " is not running; an administrator starts it with scripts/setup-platform-root.";
  try {
    sm::ensureMachServiceRunning(paths_, kService);
    ADD_FAILURE() << "no error";
  } catch (const ErrorException& e) {
    EXPECT_EQ(e.error().code, sm::kServiceUnavailable);
    EXPECT_EQ(e.error().description, sentence);
  }
  EXPECT_FALSE(sm::serviceManagerRunning(paths_));
  // Unregistering needs no manager either: nothing runs that it would have to end.
  service().unregisterService();
  EXPECT_EQ(service().status(), sm::ServiceStatus::notRegistered);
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
  // Without a service manager the other user is told so in one sentence, at once.
  result = asOutsider({"ensure", kService});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "error 7 The service manager of " + paths_.systemRoot().string() +
                            " is not running; an administrator starts it with scripts/setup-platform-root.\n");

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

// Register and unregister killed, or cut off by a power cut of the system root, at every durable call: the next
// status is either the old or the new registration, a registered one has its property list copy, and the next
// change succeeds; and once a change has returned, what it wrote is durable (the power cut at its end).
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
  const std::string reset = "rm -rf '" + root + "/private' '" + root + "/Library'";
  for (const bool registering : {true, false}) {
    const std::string setup =
        registering ? reset : reset + " && " + env + tool + " register '" + bundle_.string() + "'";
    const std::string action = env + tool + (registering ? " register '" : " unregister '") + bundle_.string() + "'";
    const auto result = quillet::testing::runProgram(
        {"/bin/bash", script, setup, action, verify, "write,fsync,rename,renameat,renameat2,unlink,unlinkat,fchmod"},
        {"CRASHPROBE_POWER_CUT=" + root}, std::chrono::minutes(5));
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("failed: 0"), std::string::npos) << result.out;
  }
}

}  // namespace
