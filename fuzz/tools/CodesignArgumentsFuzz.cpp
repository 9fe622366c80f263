// quillet-codesign's options: every word is an option with its value, a named flag or a positional word (never
// one starting with "--"); an option in the last place and a missing required option are refused with
// std::runtime_error.
#include <cstdlib>
#include <stdexcept>

#include "CommandLineInput.h"
#include "ToolArguments.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto arguments = quillet::fuzz::commandLineOf(data, size);
  try {
    const auto parsed = quillet::tools::parseCodesignOptions(arguments, 1, {"--no-team"});
    for (const std::string& word : parsed.positional) {
      if (word.rfind("--", 0) == 0) std::abort();
    }
    for (const std::string& flag : parsed.flags) {
      if (flag != "--no-team") std::abort();
    }
    const std::size_t words = arguments.empty() ? 0 : arguments.size() - 1;
    if (parsed.positional.size() + parsed.flags.size() + parsed.options.size() > words) std::abort();
    for (const auto& [name, value] : parsed.options) {
      if (name.rfind("--", 0) != 0 || quillet::tools::requiredCodesignOption(parsed, name) != value) std::abort();
    }
    quillet::tools::requiredCodesignOption(parsed, "--key");
  } catch (const std::runtime_error&) {
  }
  return 0;
}
