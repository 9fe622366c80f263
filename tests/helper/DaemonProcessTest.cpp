// The QuilletHelper program as a real process: its start checks with their exact messages and exit status 1
// (not root through an unprivileged child, wrong location, wrong bundle identifier, unsigned or foreign
// application, unsigned helper), then serving: the signed client's health check, unsigned and non-admin clients
// refused before any operation, restart ending the process with status 0, and the system root's service manager
// starting the daemon again on the next connection.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "contract/ChildProcess.h"
#include "contract/HelperClientAuthorisation.h"
#include "contract/SigningFixture.h"
#include "contract/TestAccounts.h"
#include "helper/DaemonProcessSupport.h"
#include "platform/Paths.h"
#include "platform/XpcConnection.h"
#include "platform/servicemanagement/ServiceManagement.h"
#include "support/ScopedServiceManager.h"

namespace {

namespace fs = std::filesystem;
namespace sm = quillet::platform::servicemanagement;
using quillet::testing::ProgramResult;
using quillet::testing::SigningWorkspace;
using quillet::testing::TestAccounts;

constexpr const char* kTeam = "7QHM4RKX2V";
constexpr const char* kService = "orvex.Quillet.IconHelper";

std::string helperInfoPlist() {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "<key>CFBundleIdentifier</key><string>orvex.Quillet.IconHelper</string>\n"
         "<key>CFBundleExecutable</key><string>QuilletHelper</string>\n"
         "<key>CFBundleVersion</key><string>24</string>\n</dict>\n</plist>\n";
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class DaemonProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "the daemon's process tests run as root (CI runs as root)";
    accounts_ = TestAccounts::ensure();
    root_ = workspace_.root() / "platform";
    fs::create_directories(root_);
    ::chmod(root_.c_str(), 0755);
  }

  // A bundle whose main executable is the request tool and whose helper is the real daemon.
  // The built helper carries the signature the build gave it at the end of its own file (the signature, its
  // length as 8 little-endian bytes, "QuilletSignature"): an unsigned copy is the file without them.
  static void dropEmbeddedSignature(const fs::path& executable) {
    std::ifstream in(executable, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    in.close();
    const std::string magic = "QuilletSignature";
    if (bytes.size() < magic.size() + 8 || bytes.compare(bytes.size() - magic.size(), magic.size(), magic) != 0) return;
    std::uint64_t length = 0;
    for (int i = 7; i >= 0; --i)
      length = (length << 8) | static_cast<unsigned char>(bytes[bytes.size() - magic.size() - 8 + static_cast<std::size_t>(i)]);
    ASSERT_LE(length + magic.size() + 8, bytes.size());
    fs::resize_file(executable, bytes.size() - magic.size() - 8 - length);
  }

  fs::path bundle(const std::string& name, const std::string& identifier, bool signHelper = true,
                  std::optional<std::string> team = std::string(kTeam)) {
    const auto made = workspace_.makeBundle(name, identifier, std::string("1"), fs::path(QUILLET_HELPER_REQUEST));
    const auto helper = SigningWorkspace::helperOf(made);
    fs::copy_file(QUILLET_HELPER_PROGRAM, helper, fs::copy_options::overwrite_existing);
    ::chmod(helper.c_str(), 0755);
    if (!signHelper) dropEmbeddedSignature(helper);
    const auto plist = made / "Contents" / "Library" / "LaunchDaemons" / "orvex.Quillet.IconHelper.plist";
    fs::create_directories(plist.parent_path());
    fs::copy_file(fs::path(QUILLET_SOURCE_DIR) / "packaging" / "launchd" / "orvex.Quillet.IconHelper.plist", plist,
                  fs::copy_options::overwrite_existing);
    const auto id = workspace_.identity(team.value_or(kTeam));
    if (signHelper) workspace_.sign(helper, "orvex.Quillet.IconHelper", id, true, helperInfoPlist());
    if (team) workspace_.sign(made, identifier, id);
    return made;
  }

  std::vector<std::string> environment() const {
    return {"QUILLET_PLATFORM_ROOT=" + root_.string(),
            "QUILLET_CODESIGN_ANCHOR=" + workspace_.anchorPublicKeyPath().string()};
  }

  ProgramResult runHelper(const fs::path& helper, const std::vector<std::string>& prefix = {}) {
    auto argv = prefix;
    argv.push_back(helper.string());
    return quillet::testing::runProgram(argv, environment(), std::chrono::seconds(60));
  }

  fs::path socket() const { return root_ / "private" / "var" / "run" / "xpc" / kService; }

  ProgramResult request(const fs::path& client, std::vector<std::string> requests,
                        const std::vector<std::string>& prefix = {}) {
    auto argv = prefix;
    argv.push_back(client.string());
    argv.push_back(socket().string());
    argv.push_back(workspace_.anchorPublicKeyPath().string());
    argv.insert(argv.end(), requests.begin(), requests.end());
    return quillet::testing::runProgram(argv, {}, std::chrono::seconds(90));
  }

  quillet::platform::Paths paths() const { return quillet::platform::Paths(root_, root_ / "user"); }

  // Waits until the process has ended (it is the service manager's child, reaped there).
  static bool waitForDaemonEnd(pid_t pid) {
    for (int i = 0; i < 12000; ++i) {
      if (::kill(pid, 0) != 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  bool waitForService(bool accepting) const {
    for (int i = 0; i < 3000; ++i) {
      if (sm::machServiceAcceptsConnections(paths(), kService) == accepting) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  SigningWorkspace workspace_;
  TestAccounts accounts_;
  fs::path root_;
};

TEST_F(DaemonProcessTest, StartChecksStopWithTheirExactMessageAndStatus1) {
  const auto good = bundle("good", "orvex.Quillet");
  const std::string notInBundle = "Quillet Helper is not inside the expected Quillet application bundle.\n";

  // Not root: an unprivileged child.
  auto result = runHelper(SigningWorkspace::helperOf(good), TestAccounts::runAs(accounts_.outsider));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "Quillet Helper must be launched as root.\n");

  // A copy of the signed helper outside every bundle: its signature travels with its executable, so it attests
  // to itself and then stops at the location check.
  const auto copied = workspace_.root() / "usr-local-bin" / "QuilletHelper";
  fs::create_directories(copied.parent_path());
  fs::copy_file(SigningWorkspace::helperOf(good), copied);
  ::chmod(copied.c_str(), 0755);
  result = runHelper(copied);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, notInBundle);

  // A signed helper at another place of a bundle.
  const auto elsewhere = bundle("elsewhere", "orvex.Quillet", false);
  const auto misplaced = elsewhere / "Contents" / "Resources" / "QuilletHelper";
  fs::copy_file(QUILLET_HELPER_PROGRAM, misplaced);
  ::chmod(misplaced.c_str(), 0755);
  workspace_.sign(misplaced, "orvex.Quillet.IconHelper", workspace_.identity(kTeam), true, helperInfoPlist());
  result = runHelper(misplaced);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, notInBundle);

  // The right place in a bundle of another identifier (a case difference counts).
  result = runHelper(SigningWorkspace::helperOf(bundle("lower", "orvex.quillet")));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, notInBundle);

  // The application is unsigned, or signed by another team.
  result = runHelper(SigningWorkspace::helperOf(bundle("unsigned", "orvex.Quillet", true, std::nullopt)));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err.rfind("Quillet Helper could not validate its application: ", 0), 0u) << result.err;
  result = runHelper(SigningWorkspace::helperOf(bundle("foreign", "orvex.Quillet", true, std::string("ABCDE12345"))));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "Quillet Helper could not validate its application: Expected signing team 7QHM4RKX2V, found ABCDE12345.\n");

  // The helper itself is unsigned: it cannot attest to its executable.
  result = runHelper(SigningWorkspace::helperOf(bundle("unsignedHelper", "orvex.Quillet", false)));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err.rfind("Quillet Helper could not attest to its executable: ", 0), 0u) << result.err;

  // None of them offered the service.
  EXPECT_FALSE(fs::exists(socket()));
}

TEST_F(DaemonProcessTest, ServesSignedClientsRefusesOthersAndExitsWith0AfterRestart) {
  const auto good = bundle("good", "orvex.Quillet");
  // The daemon's log (its standard error) is kept in a file.
  const auto log = workspace_.root() / "daemon.log";
  std::string command = "exec /usr/bin/env";
  for (const auto& variable : environment()) command += " '" + variable + "'";
  command += " '" + SigningWorkspace::helperOf(good).string() + "' 2>'" + log.string() + "'";
  quillet::testing::ChildProcess daemon({"/bin/sh", "-c", command});
  ASSERT_TRUE(waitForService(true)) << "the daemon did not offer its service";

  const auto client = good / "Contents" / "MacOS" / "Quillet";
  auto result = request(client, {"health"});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  ASSERT_EQ(result.out.rfind("health ok 16:", 0), 0u) << result.out;
  EXPECT_EQ(result.out.size(), std::string("health ok 16:").size() + 64 + 1);

  // An unsigned client (the same tool outside the bundle) and a signed client run by a user outside the admin
  // group are refused before any operation.
  result = request(QUILLET_HELPER_REQUEST, {"health", "inventory"});
  EXPECT_EQ(result.status, 2) << result.out;
  EXPECT_EQ(result.out.find(" ok"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find(" error "), std::string::npos) << result.out;
  // The user outside the admin group is told that it may not use the daemon and what to do, and the daemon's
  // log names the reason. The client accepts the daemon (the packaged helper of its bundle stands for the root
  // process it cannot examine), so this is the daemon's refusal.
  result = request(client, {"health", "inventory"}, TestAccounts::runAs(accounts_.outsider));
  EXPECT_EQ(result.status, 2) << result.out;
  const std::string notAuthorised = quillet::contract::helperNotAuthorisedMessage("Quillet Helper");
  EXPECT_EQ(notAuthorised,
            "This user is not authorised to use Quillet Helper. Ask an administrator to add this user to the admin "
            "group, then log out, log back in and try again.");
  EXPECT_EQ(result.out, "health not-authorised " + notAuthorised + "\ninventory not-authorised " + notAuthorised + "\n")
      << result.err;
  const std::string outsider = std::to_string(accounts_.outsider.uid);
  const std::string logged = ", user " + outsider + "): user " + outsider + " is neither root nor in the admin group";
  const auto text = readFile(log);
  std::size_t refusals = 0;
  for (std::size_t at = text.find("Refused a client (pid "); at != std::string::npos;
       at = text.find("Refused a client (pid ", at + 1)) {
    const auto line = text.substr(at, text.find('\n', at) - at);
    if (line.find(", user " + outsider + ")") == std::string::npos) continue;  // the unsigned client's
    EXPECT_EQ(line.substr(line.find(", user ")), logged) << line;
    ++refusals;
  }
  EXPECT_EQ(refusals, 2u) << text;  // one per connection of the outsider

  // Restart: answered, then the process ends with status 0.
  result = request(client, {"restart"});
  EXPECT_EQ(result.out, "restart ok\n") << result.err;
  EXPECT_EQ(daemon.wait(std::chrono::seconds(30)), 0);
}

TEST_F(DaemonProcessTest, TheServiceManagerStartsTheRealDaemonAgainAfterARestart) {
  // The system root's installed application, the only one its service manager starts.
  const auto good = bundle("platform/Applications", "orvex.Quillet");
  const auto client = good / "Contents" / "MacOS" / "Quillet";
  const auto service = sm::DaemonService::daemonServiceWithPlistName(paths(), good, "orvex.Quillet.IconHelper.plist");
  service.registerService();
  ASSERT_EQ(service.status(), sm::ServiceStatus::enabled);
  // The settings the started daemon has are the service manager's, not this client's.
  quillet::testsupport::ScopedServiceManager manager;
  ASSERT_NO_THROW(manager.start(root_, environment(), QUILLET_SERVICE_MANAGER));

  const auto log = sm::registrationDirectory(paths()) / "orvex.Quillet.IconHelper.log";
  try {
    sm::ensureMachServiceRunning(paths(), kService);
  } catch (const quillet::platform::ErrorException& e) {
    FAIL() << e.error().description << "\n" << readFile(log) << manager.log();
  }
  const auto first = sm::runningDaemon(paths(), kService);
  ASSERT_TRUE(first);
  auto result = request(client, {"health", "restart"});
  EXPECT_EQ(result.out.rfind("health ok 16:", 0), 0u) << result.out;
  EXPECT_NE(result.out.find("restart ok\n"), std::string::npos) << result.out;
  // The restart's exit 0 gives the socket back to the manager; the next connection starts the daemon again.
  ASSERT_TRUE(waitForDaemonEnd(*first)) << "the daemon did not end after the restart";
  EXPECT_FALSE(sm::runningDaemon(paths(), kService));
  try {
    sm::ensureMachServiceRunning(paths(), kService);  // as the application's client does before it connects
  } catch (const quillet::platform::ErrorException& e) {
    FAIL() << e.error().description << "\n" << readFile(log) << manager.log();
  }
  result = request(client, {"health"});
  EXPECT_EQ(result.out.rfind("health ok 16:", 0), 0u) << result.out << manager.log();
  const auto second = sm::runningDaemon(paths(), kService);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  service.unregisterService();  // returns once the daemon has ended
  EXPECT_NE(::kill(*second, 0), 0);
  EXPECT_FALSE(sm::runningDaemon(paths(), kService));
  EXPECT_FALSE(sm::machServiceAcceptsConnections(paths(), kService)) << "the manager still holds the socket";
}

// On a real install systemd listens on the service socket and starts the daemon on the first connection
// (socket activation). systemd-socket-activate plays that service manager: it binds the socket, waits for a
// client and then becomes the daemon with the socket as descriptor 3. The daemon serves on it, ends with status
// 0 after a restart, and leaves the socket file to the service manager.
TEST_F(DaemonProcessTest, ServesOnTheSocketASocketActivatingServiceManagerPasses) {
  const fs::path activator = "/usr/bin/systemd-socket-activate";
  ASSERT_TRUE(fs::exists(activator)) << "scripts/install-deps installs systemd";
  const auto good = bundle("good", "orvex.Quillet");
  const auto client = good / "Contents" / "MacOS" / "Quillet";
  fs::create_directories(socket().parent_path());
  for (fs::path p = socket().parent_path(); p != root_.parent_path(); p = p.parent_path()) ::chmod(p.c_str(), 0755);

  std::vector<std::string> argv{activator.string(), "-l", socket().string()};
  for (const auto& variable : environment()) argv.push_back("--setenv=" + variable);
  argv.push_back(SigningWorkspace::helperOf(good).string());
  quillet::testing::ChildProcess manager(argv);
  ASSERT_TRUE(waitForService(true)) << "the service manager did not listen";

  auto result = request(client, {"health", "restart"});
  EXPECT_EQ(result.out.rfind("health ok 16:", 0), 0u) << result.out << result.err << manager.output();
  EXPECT_NE(result.out.find("restart ok\n"), std::string::npos) << result.out;
  EXPECT_EQ(manager.wait(std::chrono::seconds(30)), 0) << manager.output();
  struct stat st {};
  ASSERT_EQ(::lstat(socket().c_str(), &st), 0) << "the daemon removed the service manager's socket";
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
}

}  // namespace
