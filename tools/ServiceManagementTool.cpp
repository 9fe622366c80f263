// quillet-servicemanagement: the service manager's stand-in from the command line, for an administrator of a
// platform root and for the tests (the kill-at-every-point sweep of registration drives it).
//
//   quillet-servicemanagement status|register|unregister <application bundle> [plist name]
//   quillet-servicemanagement ensure|print <Mach service name>
//   quillet-servicemanagement ping|quit
//
// ensure has the system root's service manager start the daemon and returns once it listens; print shows the
// daemon the manager runs ("running <pid>" or "waiting"); ping succeeds when the service manager answers; quit
// (root) ends it and its daemons and returns once it has ended. The system root comes from QUILLET_PLATFORM_ROOT.
// Prints the status (status, print), nothing (the others) or "error <code> <description>" on standard error with
// exit status 1.
#include <iostream>
#include <string>

#include "platform/Paths.h"
#include "platform/servicemanagement/ServiceManagement.h"

namespace sm = quillet::platform::servicemanagement;

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const quillet::platform::Paths paths(quillet::platform::Paths::systemRootFromEnvironment(), "/nonexistent");
  try {
    if (mode == "ensure" && argc == 3) {
      sm::ensureMachServiceRunning(paths, argv[2]);
      return 0;
    }
    if (mode == "print" && argc == 3) {
      const auto pid = sm::runningDaemon(paths, argv[2]);
      std::cout << (pid ? "running " + std::to_string(*pid) : std::string("waiting")) << "\n";
      return 0;
    }
    if (mode == "ping" && argc == 2) return sm::serviceManagerRunning(paths) ? 0 : 1;
    if (mode == "quit" && argc == 2) {
      sm::stopServiceManager(paths);
      return 0;
    }
    if ((mode == "status" || mode == "register" || mode == "unregister") && (argc == 3 || argc == 4)) {
      const auto service = sm::DaemonService::daemonServiceWithPlistName(
          paths, argv[2], argc == 4 ? argv[3] : "orvex.Quillet.IconHelper.plist");
      if (mode == "status") {
        std::cout << sm::statusText(service.status()) << "\n";
        const auto explanation = service.statusExplanation();
        if (!explanation.empty()) std::cout << explanation << "\n";
      } else if (mode == "register") {
        service.registerService();
      } else {
        service.unregisterService();
      }
      return 0;
    }
  } catch (const quillet::platform::ErrorException& e) {
    std::cerr << "error " << e.error().code << " " << e.error().description << "\n";
    return 1;
  }
  std::cerr << "usage: quillet-servicemanagement status|register|unregister <bundle> [plist] | ensure|print <service>"
               " | ping | quit\n";
  return 64;
}
