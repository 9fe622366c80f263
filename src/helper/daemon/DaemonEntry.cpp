/*
 * Turns a freshly started root process into the icon helper service. The start checks feed each
 * other: the attested executable path yields the bundle, the bundle yields the signing
 * requirement, and that requirement goes into the policy by which the listener judges its peers.
 * Requests then flow from the listener to the one HelperService, which reaches the stores and
 * launchctl through its options. The main thread does nothing after activation but wait for a
 * signal to stop.
 */
#include "helper/daemon/DaemonEntry.h"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "contract/HelperAttestation.h"
#include "contract/HelperClientAuthorisation.h"
#include "contract/HelperProtocol.h"
#include "helper/daemon/ConflictingDaemons.h"
#include "helper/daemon/DaemonLog.h"
#include "helper/daemon/DaemonStores.h"
#include "helper/daemon/HelperService.h"
#include "platform/Paths.h"
#include "platform/MainBundle.h"
#include "platform/SystemIdentity.h"
#include "platform/XpcConnection.h"

namespace quillet::helper::daemon {
namespace {

namespace fs = std::filesystem;
namespace cs = platform::codesign;

int startFailure(const std::string& message) {
  std::fputs((message + "\n").c_str(), stderr);
  std::fflush(stderr);
  return 1;
}

// CFBundleIdentifier of the bundle's Contents/Info.plist (a regular file, not a link, of bounded size); empty
// when the bundle cannot be read.
std::string bundleIdentifierOf(const fs::path& bundle) {
  // The reader takes a program inside Contents/MacOS and reads the Info.plist beside that folder.
  return platform::MainBundle::readInfo(bundle / "Contents" / "MacOS" / "QuilletHelper").identifier.value_or("");
}

// Only an absolute path is taken from the environment; an unset, empty or relative value falls
// back to /bin/launchctl.
std::string launchctlToolPath() {
  const char* configured = std::getenv("QUILLET_LAUNCHCTL");
  return configured && *configured == '/' ? configured : "/bin/launchctl";
}

}  // namespace

int runHelperDaemon() {
  if (::geteuid() != 0) return startFailure("Quillet Helper must be launched as root.");
  // A log file at its size limit fails a write instead of ending the process; the log itself stays bounded.
  ::signal(SIGXFSZ, SIG_IGN);
  // Installed ahead of the remaining start steps so that what they log already goes to the bounded
  // sink. Start failures bypass it, as startFailure writes to stderr directly.
  installDaemonLog();

  // The daemon needs no user Library.
  const platform::Paths paths(platform::Paths::systemRootFromEnvironment(), "/nonexistent");
  const cs::CodeSigning codeSigning(cs::Settings::fromEnvironment(paths));
  fs::path executable;
  std::string health;
  try {
    executable = contract::runningExecutableURL(codeSigning);
    health = contract::runningHelperHealthString(codeSigning);
  } catch (const std::exception& e) {
    return startFailure(std::string("Quillet Helper could not attest to its executable: ") + e.what());
  }

  static const std::array<std::string, 4> kExpectedSuffix{"Contents", "Library", "HelperTools", "QuilletHelper"};
  std::vector<std::string> components;
  // Iterating an absolute path yields "/" first, which is dropped.
  // "/Applications/Quillet.app/Contents/Library/HelperTools/QuilletHelper" gives six components,
  // and the last four must equal the suffix.
  for (const auto& component : executable) {
    if (component != "/") components.push_back(component.string());
  }
  const std::string notInBundle = "Quillet Helper is not inside the expected Quillet application bundle.";
  // The size test must come first: with fewer than four components, end() - 4 would point before
  // the start of the vector.
  if (components.size() < kExpectedSuffix.size() ||
      !std::equal(kExpectedSuffix.begin(), kExpectedSuffix.end(), components.end() - 4)) {
    return startFailure(notInBundle);
  }
  fs::path bundle = executable;
  // One parent per suffix component: four steps up from the example above leave
  // "/Applications/Quillet.app".
  for (std::size_t i = 0; i < kExpectedSuffix.size(); ++i) bundle = bundle.parent_path();
  // An unreadable bundle gives an empty identifier, which fails this comparison like a wrong one.
  if (bundleIdentifierOf(bundle) != "orvex.Quillet") return startFailure(notInBundle);

  std::string requirement;
  try {
    requirement = contract::applicationConnectionRequirement(codeSigning, bundle);
  } catch (const std::exception& e) {
    return startFailure(std::string("Quillet Helper could not validate its application: ") + e.what());
  }

  // Serving. Signals that would end the process are waited for on the main thread only.
  sigset_t set;
  // Threads inherit the signal mask, so blocking has to happen before the service and listener are
  // made; a thread with these signals unblocked could take one and end the process by the default
  // action. sigwait below also needs them blocked.
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  auto identity = platform::ConfiguredSystemIdentity::fromSettings(paths.systemRoot());
  HelperServiceOptions options;
  options.healthResponse = health;
  options.stores = makeProductionDaemonStores(paths, identity);
  // The bound applies to each run, not to a whole reconciliation: a loaded label being disabled
  // takes four runs (print, bootout, disable, print), so up to about 40 seconds.
  options.launchctl = makeProcessLaunchctlRunner(launchctlToolPath(), std::chrono::seconds(10));
  // paths is captured by value because the service keeps this function in static storage, beyond
  // the life of this function's locals.
  options.launchDaemonPlistExists = [paths](const std::string& label) {
    return launchDaemonPropertyListExists(paths.libraryLaunchDaemons(), label);
  };
  // Static, so the message handler can use it without a capture. It is built before the listener
  // and therefore destroyed after it when a failed activation leads to a normal exit.
  static auto service = std::make_shared<HelperService>(std::move(options));

  contract::HelperClientPolicy policy;
  policy.systemIdentity = identity;
  policy.clientRequirement = requirement;
  const platform::xpc::PeerCheck clientCheck = contract::makeHelperClientCheck(codeSigning, policy);
  platform::xpc::ListenerOptions listenerOptions;
  listenerOptions.userCheck = contract::makeHelperUserCheck(identity);
  static platform::xpc::Listener listener(
      platform::xpc::machServiceSocketPath(paths, kHelperMachServiceName), contract::makeHelperXPCInterface(),
      [clientCheck](const platform::xpc::PeerIdentity& peer) -> std::optional<std::string> {
        // Root is tested again at each peer check, since the test at the start says nothing about
        // the process's later identity.
        if (::geteuid() != 0) return std::string("Quillet Helper no longer runs as root.");
        return clientCheck(peer);
      },
      [](const std::string& selector, platform::xpc::Array arguments, platform::xpc::ReplyHandle reply) {
        service->handle(selector, std::move(arguments), std::move(reply));
      },
      listenerOptions);
  try {
    listener.activate();
  } catch (const std::exception& e) {
    return startFailure(std::string("Quillet Helper could not offer its service: ") + e.what());
  }
  for (;;) {
    int signal = 0;
    if (::sigwait(&set, &signal) == 0) {
      // _exit does not flush stdio, hence the explicit flush of all output streams. It also skips
      // static destructors, so the service and listener are not torn down while a request may
      // still be running.
      std::fflush(nullptr);
      ::_exit(0);
    }
  }
}

}  // namespace quillet::helper::daemon
