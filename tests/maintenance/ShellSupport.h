#pragma once
// Shell helpers of the maintenance tests: a single-quoted word, and a command's standard output.
#include <string>
#include <utility>

#include "support/ShellCommand.h"

namespace quillet::maintenance::testing {

inline constexpr auto& quote = ::quillet::testsupport::shellQuote;

// The command's standard output; status receives its wait status when given (and when the command was started).
inline std::string output(const std::string& command, int* status = nullptr) {
  auto ran = ::quillet::testsupport::readShellCommand(command);
  if (!ran) return "";
  if (status != nullptr) *status = ran->first;
  return std::move(ran->second);
}

}  // namespace quillet::maintenance::testing
