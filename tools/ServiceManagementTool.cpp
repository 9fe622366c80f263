// quillet-servicemanagement: the service manager's stand-in from the command line, for an administrator of a
// platform root and for the tests (the kill-at-every-point sweep of registration drives it).
//
//   quillet-servicemanagement status|register|unregister <application bundle> [plist name]
//   quillet-servicemanagement ensure <Mach service name>
//
// The system root comes from QUILLET_PLATFORM_ROOT. Prints the status (status), nothing (register, unregister,
// ensure) or "error <code> <description>" on standard error with exit status 1.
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
  std::cerr << "usage: quillet-servicemanagement status|register|unregister <bundle> [plist] | ensure <service>\n";
  return 64;
}
