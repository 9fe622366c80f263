// quillet-iconcache-driver's command line: three words give the command, its root and a count read as a number
// (a count that is no number is refused by the exceptions std::stoul throws); anything else is a usage error.
#include <cstdlib>
#include <stdexcept>

#include "CommandLineInput.h"
#include "ToolArguments.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto arguments = quillet::fuzz::commandLineOf(data, size);
  try {
    const auto command = quillet::tools::parseIconCacheDriverArguments(arguments);
    if (command.has_value() != (arguments.size() == 3)) std::abort();
    if (command && (command->command != arguments[0] || command->root != arguments[1])) std::abort();
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  }
  return 0;
}
