// quillet-xpc-probe's command line: call takes a socket, an anchor, a requirement, and perhaps a uid (read as a
// number; one that is not is refused by the exceptions std::stoul throws) and an executable; serve takes the
// three and a health text.
#include <cstdlib>
#include <stdexcept>

#include "CommandLineInput.h"
#include "ToolArguments.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto arguments = quillet::fuzz::commandLineOf(data, size);
  try {
    const auto command = quillet::tools::parseXpcProbeArguments(arguments);
    if (!command) return 0;
    if (command->socket != arguments[1] || command->anchor != arguments[2] || command->requirement != arguments[3])
      std::abort();
    if (command->serve ? arguments.size() != 5 || command->health != arguments[4] || command->requiredUid
                       : arguments.size() < 4 || command->requiredUid.has_value() != (arguments.size() > 4) ||
                             command->expectedExecutable.has_value() != (arguments.size() > 5))
      std::abort();
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  }
  return 0;
}
