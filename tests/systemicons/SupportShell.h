#pragma once
// Runs a shell command for the support-object tests and collects its standard output and exit status.
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/wait.h>

namespace quillet::systemicons::testing {

struct ShellResult {
  int status = -1;
  std::string output;
};

inline ShellResult runShell(const std::string& command) {
  ShellResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  std::size_t count;
  while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, count);
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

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

// flock(1) holding a file from another process until the test ends it.
class ShellLockHolder final {
 public:
  explicit ShellLockHolder(const std::filesystem::path& file) {
    pipe_ = ::popen(("exec flock -x " + shellQuote(file.string()) + " sh -c 'echo $$; exec sleep 60'").c_str(), "r");
    if (pipe_ && std::fscanf(pipe_, "%d", &pid_) != 1) pid_ = -1;
  }
  ~ShellLockHolder() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    if (pipe_) ::pclose(pipe_);
  }
  ShellLockHolder(const ShellLockHolder&) = delete;
  ShellLockHolder& operator=(const ShellLockHolder&) = delete;
  bool holds() const { return pid_ > 0; }

 private:
  FILE* pipe_ = nullptr;
  int pid_ = -1;
};

}  // namespace quillet::systemicons::testing
