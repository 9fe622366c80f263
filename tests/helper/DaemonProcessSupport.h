/*
 * Forks and execs the program, then drains both of its pipes in one poll loop until each reaches
 * end of file or the deadline passes, and only then reaps it. Reading the two together keeps a
 * program that fills one pipe from stalling while the other is awaited. Output read before a kill
 * is still returned.
 */
#pragma once
// Runs a program for the daemon and service-management tests: standard output and standard error captured
// apart, extra environment variables, and a time limit after which the program is killed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillet::testing {

struct ProgramResult {
  int status = -1;  // exit status, or -1 when killed by a signal or the time limit
  std::string out;
  std::string err;
};

// argv[0] must be a path, since execv does not search PATH; a failed exec comes back as status
// 127.
inline ProgramResult runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& environment = {},
                                std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  int outPipe[2];
  int errPipe[2];
  // The copies dup2 makes on 1 and 2 lose the close-on-exec flag, so the program keeps those and
  // none of the original pipe ends.
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(outPipe[1], STDOUT_FILENO);
    ::dup2(errPipe[1], STDERR_FILENO);
    // putenv stores the pointer, not a copy; the strings last until execv, and the parent's
    // environment is untouched.
    for (const auto& variable : environment) ::putenv(const_cast<char*>(variable.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  ProgramResult result;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  bool killed = false;
  while (open > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    // A timeout or an interrupted poll returns to the deadline check above.
    if (::poll(fds, 2, static_cast<int>(left)) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        ::close(fds[i].fd);
        // poll ignores a negative descriptor, and the cleanup below skips it.
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  for (auto& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = (!killed && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace quillet::testing
