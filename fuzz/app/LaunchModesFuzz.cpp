// The application's command line as its entry reads it (NUL-separated, the executable's path first): the number
// of maintenance flags present (each counted once, exact and case-sensitive, whatever its place) and whether the
// tool-server proxy is asked for. Both are checked against a count made here over the arguments one by one; and
// the launch migrations never run when a flag is present.
#include <cstdlib>
#include <set>
#include <string>

#include "../tools/CommandLineInput.h"
#include "app/LaunchModes.h"

namespace app = quillet::app;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto arguments = quillet::fuzz::commandLineOf(data, size);
  std::set<std::string> flagsSeen;
  bool proxy = false;
  for (const std::string& argument : arguments) {
    for (const auto flag : app::kMaintenanceModeFlags) {
      if (argument == flag) flagsSeen.insert(argument);
    }
    proxy = proxy || argument == app::kToolServerFlag;
  }
  const int count = app::maintenanceModeFlagCount(arguments);
  if (count < 0 || count > static_cast<int>(app::kMaintenanceModeFlags.size())) std::abort();
  if (count != static_cast<int>(flagsSeen.size())) std::abort();
  if (app::requestsToolServerProxy(arguments) != proxy) std::abort();
  if (count > 0 && app::shouldRunLaunchMigrations(count, false, std::string(app::kProductionBundleIdentifier))) {
    std::abort();
  }
  return 0;
}
