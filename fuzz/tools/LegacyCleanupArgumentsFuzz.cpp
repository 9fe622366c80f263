// quillet-legacy-cleanup's command line: a run has a home, a recovery folder and at least one target (each
// once, each given after --target); an option without its value is refused with std::invalid_argument.
#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "CommandLineInput.h"
#include "ToolArguments.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto arguments = quillet::fuzz::commandLineOf(data, size);
  try {
    const auto command = quillet::tools::parseLegacyCleanupArguments(arguments);
    if (!command) return 0;
    if (command->seedStore) {
      if (arguments.size() != 3 || command->storeDirectory != arguments[1] || command->item != arguments[2]) std::abort();
      return 0;
    }
    if (command->home.empty() || command->recovery.empty() || command->targets.empty()) std::abort();
    if (!std::is_sorted(command->targets.begin(), command->targets.end()) ||
        std::adjacent_find(command->targets.begin(), command->targets.end()) != command->targets.end())
      std::abort();
    for (const std::string& target : command->targets) {
      bool given = false;
      for (std::size_t i = 1; i + 1 < arguments.size() && !given; ++i) given = arguments[i] == "--target" && arguments[i + 1] == target;
      if (!given) std::abort();
    }
    if (3 * command->stores.size() > arguments.size()) std::abort();
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
