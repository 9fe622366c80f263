// The application's command line (its maintenance modes): the self-test mode, the values of the options that
// carry one and the paths kept from them, for any arguments (NUL-separated, the executable's path first). Every
// value follows an exact occurrence of its option (the executable's path is walked as well, as the modes do), and a
// kept path is one of the values, absolute.
#include <algorithm>
#include <cstdlib>

#include "../tools/CommandLineInput.h"
#include "maintenance/MaintenanceArguments.h"

namespace M = quillet::maintenance;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto arguments = quillet::fuzz::commandLineOf(data, size);
  (void)M::QuilletSystemIconRuntime::requestedMode(arguments);
  for (const char* option : {"--legacy-finder-cleanup-target", "--legacy-finder-cleanup-evidence-plist",
                             "--legacy-finder-item-cleanup-target", "--legacy-finder-item-cleanup-evidence-plist"}) {
    const auto values = M::maintenanceArgumentValues(arguments, option);
    std::size_t occurrences = 0;
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i) occurrences += arguments[i] == option ? 1 : 0;
    if (values.size() > occurrences) std::abort();
    const auto kept = M::standardFormPathList(values);
    const auto set = M::standardFormPathSet(values);
    for (const std::string& path : kept) {
      if (path.empty() || path.front() != '/' || std::find(values.begin(), values.end(), path) == values.end()) std::abort();
      if (!set.contains(path)) std::abort();
    }
    if (set.size() > kept.size()) std::abort();
  }
  return 0;
}
