#pragma once
// The start of a benchmark against the real daemon: the daemon serves only the signed application, so the program
// lays out a temporary platform root with the daemon (RealDaemonWorld), copies itself into the signed bundle as
// its executable and runs there again with the world's settings and insideVariable naming the platform root.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "systemicons/RealDaemonWorld.h"

namespace quillet::systemicons::testing {

// Returns the inner run's exit status (2 without root). `extraEnvironment` ("NAME=value") is added to the inner
// run's environment.
inline int runAsSignedApplication(int argc, char** argv, const char* insideVariable, const std::string& name,
                                  const std::vector<std::string>& extraEnvironment = {}) {
  if (::geteuid() != 0) {
    std::cerr << name << " needs root (the daemon checks its own location as root)" << std::endl;
    return 2;
  }
  RealDaemonWorld world;
  world.setUpWith(0, std::filesystem::read_symlink("/proc/self/exe"));
  std::vector<std::string> arguments = {world.executable().string(), "--benchmark_enable_random_interleaving=true",
                                        "--benchmark_repetitions=3"};
  for (int i = 1; i < argc; ++i) arguments.push_back(argv[i]);
  std::vector<std::string> environment = world.environment();
  world.ensureServiceManager();  // the system root's service manager starts the daemon the benchmark asks for
  environment.push_back(std::string(insideVariable) + "=" + world.root.string());
  environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
  const pid_t child = ::fork();
  if (child == 0) {
    std::vector<char*> childArgv, childEnvironment;
    for (auto& argument : arguments) childArgv.push_back(argument.data());
    childArgv.push_back(nullptr);
    for (auto& assignment : environment) childEnvironment.push_back(assignment.data());
    childEnvironment.push_back(nullptr);
    ::execve(childArgv[0], childArgv.data(), childEnvironment.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  world.tearDown();
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace quillet::systemicons::testing
