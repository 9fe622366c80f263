// quillet-finder-icon's command line: any arguments give a command or a usage error, and a command holds the
// words it was given in their places.
#include <cstdlib>

#include "CommandLineInput.h"
#include "ToolArguments.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto arguments = quillet::fuzz::commandLineOf(data, size);
  const auto command = quillet::tools::parseFinderIconArguments(arguments);
  if (!command) return 0;
  const bool placed = command->apply ? arguments.size() == 3 && arguments[0] == "apply" && command->image == arguments[1] &&
                                           command->item == arguments[2]
                                     : arguments.size() == 2 && arguments[0] == "restore" && command->image.empty() &&
                                           command->item == arguments[1];
  if (!placed) std::abort();
  return 0;
}
