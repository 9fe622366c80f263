#pragma once
// Runs the kill-at-every-point sweep (tests/tools/crashprobe.sh) over a driver program of this folder and
// answers its exit status and output.
#include <cstdio>
#include <string>
#include <utility>

#include "RulesTestSupport.h"
#include "support/ShellCommand.h"

namespace quillet::rules::testing {

// driver setup|ACTION|verify DIRECTORY are run by the sweep; syscalls is its comma-separated list of kinds.
// Every point is also run as a power cut of the directory, and so is the end of the action, unless powerCuts is
// false.
inline std::pair<int, std::string> runCrashProbe(const std::string& driverName, const std::string& action,
                                                 const std::string& directory, const std::string& syscalls,
                                                 bool powerCuts = true) {
  const std::string driver = shellQuote(std::string(QUILLET_BINARY_DIR) + "/tests/rules/" + driverName);
  const std::string folder = shellQuote(directory);
  const std::string probe = shellQuote(std::string(QUILLET_SOURCE_DIR) + "/tests/tools/crashprobe.sh");
  const std::string command = "CRASHPROBE_POWER_CUT=" + (powerCuts ? folder : std::string("0")) + " bash " + probe + " " +
                              shellQuote(driver + " setup " + folder) + " " +
                              shellQuote(driver + " " + action + " " + folder) + " " +
                              shellQuote(driver + " verify " + folder) + " " + syscalls + " 2>&1";
  return testsupport::runShellCommand(command);
}

}  // namespace quillet::rules::testing
