// quillet-helper-request's command line: a socket, an anchor and the requests in order; each request is one of
// the daemon's argument-less calls or an inspection of the bundle identifier after "inspect:".
#include <cstdlib>

#include "CommandLineInput.h"
#include "ToolArguments.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto arguments = quillet::fuzz::commandLineOf(data, size);
  const auto command = quillet::tools::parseHelperRequestArguments(arguments);
  if (command.has_value() != (arguments.size() >= 3)) std::abort();
  if (!command) return 0;
  if (command->socket != arguments[0] || command->anchor != arguments[1] ||
      command->requests != std::vector<std::string>(arguments.begin() + 2, arguments.end()))
    std::abort();
  for (const std::string& text : command->requests) {
    const auto request = quillet::tools::parseHelperRequest(text);
    if (!request) continue;
    if (request->selector.empty()) std::abort();
    if (request->argument.has_value() != (text.rfind("inspect:", 0) == 0)) std::abort();
    if (request->argument && *request->argument != text.substr(8)) std::abort();
  }
  return 0;
}
