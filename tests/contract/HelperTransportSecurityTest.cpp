// The daemon transport as a hostile local user meets it: `quillet-xpc-probe serve` running as root with the
// daemon listener's authorisation, and clients run as unprivileged users made by the test: the signed client
// with and without an admin group, with a preloaded library, under a tracer, and connections inherited across
// exec by an unsigned child.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "contract/ChildProcess.h"
#include "contract/CodeSigningIdentity.h"
#include "contract/HelperProtocol.h"
#include "contract/SigningFixture.h"
#include "contract/TestAccounts.h"
#include "platform/XpcCbor.h"

namespace quillet::contract {
namespace {

namespace fs = std::filesystem;
namespace xpc = platform::xpc;
using testing::ChildProcess;
using testing::SigningWorkspace;
using testing::TestAccount;
using testing::TestAccounts;

#ifdef QUILLET_XPC_PROBE

const std::string kHealth = "16:" + std::string(64, 'a');

// The first loaded file of this process whose name ends with `suffix` (a system library to copy).
fs::path loadedLibrary(const std::string& suffix) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const auto slash = line.find('/');
    if (slash != std::string::npos && line.size() >= suffix.size() &&
        line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return line.substr(slash);
    }
  }
  return {};
}

class TransportSecurityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the service runs as root and clients as users made by the test";
    accounts = TestAccounts::ensure();
    signedClient = workspace.makeBundle("signed", "orvex.Quillet", std::string("1"), fs::path(QUILLET_XPC_PROBE));
    workspace.sign(signedClient, "orvex.Quillet", workspace.identity("7QHM4RKX2V"));
    // A folder of the admin user's own, for a library of their own.
    home = workspace.root() / "home";
    fs::create_directories(home);
    ASSERT_EQ(::chown(home.c_str(), accounts.admin.uid, accounts.admin.gid), 0);
  }

  fs::path clientExecutable() const { return signedClient / "Contents" / "MacOS" / "Quillet"; }

  // The root service with the daemon's authorisation: the admin group through the system-identity settings.
  std::unique_ptr<ChildProcess> startService() {
    auto service = std::make_unique<ChildProcess>(std::vector<std::string>{
        "/usr/bin/env", "QUILLET_ADMIN_GID=" + std::to_string(accounts.adminGroup), QUILLET_XPC_PROBE, "serve",
        socket.string(), workspace.anchorPublicKeyPath().string(), applicationSigningRequirement(), kHealth});
    EXPECT_TRUE(service->waitForOutput("ready")) << service->output();
    return service;
  }

  // Runs `prefix… <signed client> call <socket> <anchor> -`; the exit status and output.
  std::pair<int, std::string> callThrough(std::vector<std::string> prefix) {
    for (const auto& part : std::vector<std::string>{clientExecutable().string(), "call", socket.string(),
                                                     workspace.anchorPublicKeyPath().string(), "-"}) {
      prefix.push_back(part);
    }
    ChildProcess client(prefix);
    const int status = client.wait();
    return {status, client.output()};
  }

  // In a sanitized build the leak scan at a client's exit stops the client with ptrace, which a client that
  // strace already traces refuses: a traced client runs without that scan (every other check stays on).
  static std::vector<std::string> withoutLeakScan() {
    const char* options = std::getenv("ASAN_OPTIONS");
    return {"/usr/bin/env", std::string("ASAN_OPTIONS=") + (options != nullptr ? std::string(options) + ":" : "") +
                                "detect_leaks=0"};
  }

  static std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  SigningWorkspace workspace;
  TestAccounts accounts;
  fs::path signedClient;
  fs::path home;
  fs::path socket = workspace.root() / "run" / "orvex.Quillet.IconHelper";
};

TEST_F(TransportSecurityTest, OnlyAdminGroupMembersRunningTheUntouchedSignedClientAreServed) {
  auto service = startService();
  const fs::path libm = loadedLibrary("/libm.so.6");
  ASSERT_FALSE(libm.empty());
  const fs::path ownLibrary = home / "libm.so.6";
  fs::copy_file(libm, ownLibrary);
  ASSERT_EQ(::chown(ownLibrary.c_str(), accounts.admin.uid, accounts.admin.gid), 0);
  const auto admin = TestAccounts::runAs(accounts.admin);
  const auto outsider = TestAccounts::runAs(accounts.outsider);
  const std::vector<std::string> adminTracer =
      join(withoutLeakScan(), join(admin, {"/usr/bin/strace", "-f", "-o", "/dev/null"}));
  const std::vector<std::string> rootTracer =
      join(withoutLeakScan(), join({"/usr/bin/strace", "-f", "-o", "/dev/null"}, admin));
  struct Case {
    const char* name;
    std::vector<std::string> prefix;
    bool served;
  };
  const Case cases[] = {
      {"admin-group user", admin, true},
      {"root", {}, true},
      {"user outside the admin group", outsider, false},
      {"admin-group user preloading a library of their own", join(admin, {"/usr/bin/env", "LD_PRELOAD=" + ownLibrary.string()}),
       false},
      {"admin-group user auditing the loader", join(admin, {"/usr/bin/env", "LD_AUDIT=" + ownLibrary.string()}), false},
      {"admin-group user with a library path", join(admin, {"/usr/bin/env", "LD_LIBRARY_PATH=" + home.string()}), false},
      {"admin-group user tracing the client", adminTracer, false},
      {"admin-group client traced by root", rootTracer, true},
  };
  for (const auto& c : cases) {
    auto [status, output] = callThrough(c.prefix);
    if (c.served) {
      EXPECT_EQ(status, 0) << c.name << ": " << output;
      EXPECT_NE(output.find("health " + kHealth), std::string::npos) << c.name << ": " << output;
    } else {
      // Refused (2); under a sanitizer runtime a preloaded library may stop the client even earlier.
      EXPECT_NE(status, 0) << c.name << ": " << output;
      EXPECT_EQ(output.find("health"), std::string::npos) << c.name << ": " << output;
    }
  }
  service->terminate();
  EXPECT_EQ(service->wait(), 0);
}

// Connections made by an unsigned process and inherited by its child, while the process itself becomes the
// signed program (same pid, same start time): the child's messages come from another process and are refused.
// The service is stopped while the connections are made so that it looks at them only after the exec.
TEST_F(TransportSecurityTest, ConnectionsInheritedAcrossExecAreRefusedToTheUnsignedChild) {
  auto service = startService();
  const fs::path script = workspace.root() / "inherit.py";
  testing::writeTextFile(script, R"(import os, socket, sys, time
path, frame, signed, anchor, idle, go = sys.argv[1:7]
frame = bytes.fromhex(frame)
sockets = []
for _ in range(60):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    os.set_inheritable(s.fileno(), True)
    sockets.append(s)
if os.fork() == 0:
    for _ in range(400):
        if os.path.exists(go):
            break
        time.sleep(0.05)
    # Served means a reply to the request; a refused sender is only told why ("refusal") before the end.
    answered = 0
    for s in sockets:
        data = b""
        try:
            s.settimeout(10)
            s.sendall(frame)
            while len(data) < (1 << 20) and b"reply" not in data:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        except OSError:
            pass
        if b"reply" in data:
            answered += 1
    os.write(1, ("answered %d end\n" % answered).encode())
    os._exit(0)
os.execv(signed, [signed, "serve", idle, anchor, "-", "idle"])
)");
  const fs::path idleDirectory = workspace.root() / "idle";
  fs::create_directories(idleDirectory);
  ASSERT_EQ(::chown(idleDirectory.c_str(), accounts.admin.uid, accounts.admin.gid), 0);
  const fs::path go = workspace.root() / "go";
  const auto frame = xpc::encodeFrame(xpc::makeRequestMessage({1, std::string(selectors::healthCheck), {}}));
  std::string hex;
  for (auto byte : frame) {
    static const char* digits = "0123456789abcdef";
    hex += digits[byte >> 4];
    hex += digits[byte & 15];
  }

  ::kill(service->pid(), SIGSTOP);
  auto attacker = std::make_unique<ChildProcess>(join(
      TestAccounts::runAs(accounts.admin),
      {"/usr/bin/python3", script.string(), socket.string(), hex, clientExecutable().string(),
       workspace.anchorPublicKeyPath().string(), (idleDirectory / "socket").string(), go.string()}));
  // "ready" comes from the signed program that the connecting process has become.
  EXPECT_TRUE(attacker->waitForOutput("ready")) << attacker->output();
  ::kill(service->pid(), SIGCONT);
  testing::writeTextFile(go, "");
  EXPECT_TRUE(attacker->waitForOutput(" end")) << attacker->output();
  EXPECT_NE(attacker->output().find("answered 0"), std::string::npos) << attacker->output();
  attacker.reset();

  // The service goes on serving the signed client.
  auto [status, output] = callThrough(TestAccounts::runAs(accounts.admin));
  EXPECT_EQ(status, 0) << output;
  service->terminate();
  EXPECT_EQ(service->wait(), 0);
}

#endif

}  // namespace
}  // namespace quillet::contract
