// quillet-servicemanagement's command line: status, register and unregister take a bundle and perhaps a plist
// name (the daemon's own otherwise), ensure and print a Mach service name, ping and quit nothing.
#include <cstdlib>

#include "CommandLineInput.h"
#include "ToolArguments.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto arguments = quillet::fuzz::commandLineOf(data, size);
  const auto command = quillet::tools::parseServiceManagementArguments(arguments);
  if (!command) return 0;
  using Mode = quillet::tools::ServiceManagementCommand::Mode;
  static const char* const names[] = {"status", "register", "unregister", "ensure", "print", "ping", "quit"};
  if (arguments.empty() || arguments[0] != names[static_cast<int>(command->mode)]) std::abort();
  switch (command->mode) {
    case Mode::status:
    case Mode::registerService:
    case Mode::unregisterService:
      if (arguments.size() < 2 || arguments.size() > 3 || command->bundle != arguments[1] ||
          command->plistName != (arguments.size() == 3 ? arguments[2] : "orvex.Quillet.IconHelper.plist") ||
          !command->service.empty())
        std::abort();
      break;
    case Mode::ensure:
    case Mode::print:
      if (arguments.size() != 2 || command->service != arguments[1] || !command->bundle.empty()) std::abort();
      break;
    case Mode::ping:
    case Mode::quit:
      if (arguments.size() != 1) std::abort();
      break;
  }
  return 0;
}
