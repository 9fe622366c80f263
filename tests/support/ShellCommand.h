#pragma once
// Runs a shell command and collects everything it wrote to standard output (as bytes, NULs included):
//  - readShellCommand answers the wait status as pclose gives it, or nothing when the command could not be started;
//  - runShellCommand answers the wait status as pclose gives it (-1 with a note when the command could not be
//    started);
//  - runShell answers the exit status (-1 when the command did not exit normally; -1 and no output when it could
//    not be started);
//  - runShellWithErrors is runShell with the command's standard error collected with its output.
// shellQuote makes a text one word of the shell.
#include <sys/wait.h>

#include <cstdio>
#include <optional>
#include <string>
#include <utility>

namespace quillet::testsupport {

// Everything the command wrote to standard output, with its wait status; nothing when it could not be started.
inline std::optional<std::pair<int, std::string>> readShellCommand(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string output;
  char buffer[4096];
  std::size_t count;
  while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, count);
  return std::make_pair(::pclose(pipe), std::move(output));
}

inline std::pair<int, std::string> runShellCommand(const std::string& command) {
  auto ran = readShellCommand(command);
  if (!ran) return {-1, "popen failed"};
  return std::move(*ran);
}

struct ShellResult {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string output;
};

inline ShellResult runShell(const std::string& command) {
  auto ran = readShellCommand(command);
  if (!ran) return {};
  return {WIFEXITED(ran->first) ? WEXITSTATUS(ran->first) : -1, std::move(ran->second)};
}

inline ShellResult runShellWithErrors(const std::string& command) { return runShell("(" + command + ") 2>&1"); }

inline std::string shellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

}  // namespace quillet::testsupport
