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
#include <vector>

#include "ToolArguments.h"
#include "platform/Paths.h"
#include "platform/servicemanagement/ServiceManagement.h"

namespace sm = quillet::platform::servicemanagement;

int main(int argc, char** argv) {
  using Mode = quillet::tools::ServiceManagementCommand::Mode;
  const quillet::platform::Paths paths(quillet::platform::Paths::systemRootFromEnvironment(), "/nonexistent");
  const auto command =
      quillet::tools::parseServiceManagementArguments(std::vector<std::string>(argv + 1, argv + argc));
  if (!command) {
    std::cerr << "usage: quillet-servicemanagement status|register|unregister <bundle> [plist] | ensure|print "
                 "<service> | ping | quit\n";
    return 64;
  }
  try {
    switch (command->mode) {
      case Mode::ensure:
        sm::ensureMachServiceRunning(paths, command->service);
        return 0;
      case Mode::print: {
        const auto pid = sm::runningDaemon(paths, command->service);
        std::cout << (pid ? "running " + std::to_string(*pid) : std::string("waiting")) << "\n";
        return 0;
      }
      case Mode::ping:
        return sm::serviceManagerRunning(paths) ? 0 : 1;
      case Mode::quit:
        sm::stopServiceManager(paths);
        return 0;
      case Mode::status:
      case Mode::registerService:
      case Mode::unregisterService: {
        const auto service = sm::DaemonService::daemonServiceWithPlistName(paths, command->bundle, command->plistName);
        if (command->mode == Mode::status) {
          std::cout << sm::statusText(service.status()) << "\n";
          const auto explanation = service.statusExplanation();
          if (!explanation.empty()) std::cout << explanation << "\n";
        } else if (command->mode == Mode::registerService) {
          service.registerService();
        } else {
          service.unregisterService();
        }
        return 0;
      }
    }
  } catch (const quillet::platform::ErrorException& e) {
    std::cerr << "error " << e.error().code << " " << e.error().description << "\n";
    return 1;
  }
  return 64;
}
