#pragma once
// Runs a shell command and answers its wait status (as pclose gives it) with everything it wrote to standard
// output; -1 with a note when the command could not be started.
#include <cstdio>
#include <string>
#include <utility>

namespace quillet::testsupport {

inline std::pair<int, std::string> runShellCommand(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {-1, "popen failed"};
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  return {::pclose(pipe), output};
}

}  // namespace quillet::testsupport
