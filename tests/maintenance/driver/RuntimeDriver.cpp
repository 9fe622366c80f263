// The self-test's modes as the application runs them, for the end-to-end tests against the real daemon: this
// program is the signed application's executable installed at /Applications/Quillet.app of a temporary system
// root, so the daemon serves it and the laboratory checks pass. It starts the way the application starts a
// maintenance run (file-creation mask 077, the live host, the live run dependencies: the daemon client, the
// system icon service's apply and restore, fresh render probes of this same executable) and adds only what this
// platform has no other way to provide: the process's simulated IconServices, in which LaunchServices knows the
// target and a viewer application and the target's two slots are served by the store units the test laid out.
//
//   --runtime-system-icon-smoke | --runtime-system-icon-recover | --runtime-icon-render-probe
//       the mode, exactly as the application runs it
//   --driver-preflight
//       registers and starts the daemon (run as root), prints "preflight ok" or "preflight error <text>"
//
// Settings (environment):
//   QUILLET_RUNTIME_DRIVER_KILL    "<phase>:<n>": the process kills itself (SIGKILL) at the n-th daemon or
//                                  service call it makes while the saved state shows that phase
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "maintenance/MaintenanceArguments.h"
#include "maintenance/SystemIconRuntimeEntry.h"
#include "systemicons/driver/DriverLines.h"

namespace R = quillet::maintenance::QuilletSystemIconRuntime;
using quillet::systemicons::testing::split;
using quillet::systemicons::testing::startDriver;

namespace {

// The kill point of QUILLET_RUNTIME_DRIVER_KILL, counted over every call of the run's services.
struct KillPoint {
  std::string phase;
  int call = 0;
  std::atomic<int> seen{0};
};

void maybeKill(KillPoint& point, const R::Storage& storage) {
  if (point.phase.empty()) return;
  std::string phase;
  try {
    phase = std::string(R::rawText(R::loadState(storage).phase));
  } catch (const std::exception&) {
    return;
  }
  if (phase == point.phase && ++point.seen == point.call) ::raise(SIGKILL);
}

// Wraps every service call of the run with the kill check.
void armKillPoint(R::RuntimeServices& services, const R::RuntimeHost& host) {
  const char* setting = std::getenv("QUILLET_RUNTIME_DRIVER_KILL");
  if (!setting) return;
  const auto parts = split(setting, ':');
  if (parts.size() != 2) return;
  auto point = std::make_shared<KillPoint>();
  point->phase = parts[0];
  point->call = std::stoi(parts[1]);
  const R::Storage storage = R::Storage::make(host.paths);
  auto check = [point, storage] { maybeKill(*point, storage); };
  auto wrap = [check](auto& function) {
    auto inner = function;
    function = [check, inner](auto&&... arguments) {
      check();
      return inner(std::forward<decltype(arguments)>(arguments)...);
    };
  };
  wrap(services.preflight);
  wrap(services.inspect);
  wrap(services.inventory);
  wrap(services.savedRestoreInventory);
  wrap(services.applyReplacement);
  wrap(services.restoreReplacement);
  wrap(services.removeSavedOverride);
  wrap(services.targetGenerationIdentifier);
  wrap(services.freshRenderProbe);
}

int preflight(const std::shared_ptr<quillet::platform::ManualMainExecutor>& main) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto failure = std::make_shared<std::optional<quillet::platform::Error>>();
  quillet::systemicons::PrivilegedHelperManager::shared().preflight(
      quillet::systemicons::PrivilegedHelperRegistrationPolicy::registerIfNeeded,
      [done, failure, main](std::optional<quillet::platform::Error> error) {
        main->post([done, failure, error] {
          *failure = error;
          *done = true;
        });
      });
  if (!main->runUntil([done] { return done->load(); }, std::chrono::seconds(60))) {
    std::cout << "preflight error timeout" << std::endl;
    return 3;
  }
  if (*failure) {
    std::cout << "preflight error " << (*failure)->description << std::endl;
    return 1;
  }
  std::cout << "preflight ok" << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto main = startDriver();
  const std::vector<std::string> arguments(argv, argv + argc);
  if (argc == 2 && arguments[1] == "--driver-preflight") return preflight(main);

  const auto mode = R::requestedMode(arguments);
  if (!mode) {
    std::cerr << "no single self-test mode requested" << std::endl;
    return 64;
  }
  // As the application: the system root's IconServices opened at start; then, as its runner, the mask and the mode.
  quillet::platform::iconservices::SimulatedIconServices::openShared();
  ::umask(077);
  const R::RuntimeHost host = R::RuntimeHost::live();
  if (*mode == R::Mode::renderProbe) R::runRenderProbe(host, R::liveTargetIconSource());
  std::thread([host, mode = *mode] {
    R::RunDependencies dependencies = R::liveRunDependencies(host);
    armKillPoint(dependencies.services, host);
    if (mode == R::Mode::smoke) R::runSmokeTest(host, dependencies);
    R::runRecovery(host, dependencies);
  }).detach();
  // The runs end the process; until then this thread serves the main executor for the system icon service.
  main->runUntil([] { return false; }, std::chrono::hours(1));
  return 70;
}
