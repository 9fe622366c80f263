// quillet-servicemanager's command line: it takes no argument, so only the empty one is accepted.
#include <cstdlib>

#include "CommandLineInput.h"
#include "ToolArguments.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto arguments = quillet::fuzz::commandLineOf(data, size);
  if (quillet::tools::parseServiceManagerArguments(arguments).has_value() != arguments.empty()) std::abort();
  return 0;
}
