// quillet-iconservices' command line: setup and show take nothing, register takes one bundle or more, in order.
#include <cstdlib>

#include "CommandLineInput.h"
#include "ToolArguments.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto arguments = quillet::fuzz::commandLineOf(data, size);
  const auto command = quillet::tools::parseIconServicesToolArguments(arguments);
  if (!command) return 0;
  using Mode = quillet::tools::IconServicesToolCommand::Mode;
  if (command->mode == Mode::registerBundles) {
    if (arguments[0] != "register" || command->bundles != std::vector<std::string>(arguments.begin() + 1, arguments.end()))
      std::abort();
  } else if (arguments.size() != 1 || !command->bundles.empty()) {
    std::abort();
  }
  return 0;
}
