/*
 * Runs programs with fork and execve and gathers what they write, in two ways that share spawn.
 * runChild gives the child three pipes, writes its whole input, then polls both output pipes until
 * they close or the deadline passes, and reaps the child itself. RunningChild points both output
 * streams at one memory file and hands the pid to a ProcessWatch, so its output can be read again
 * from the start at any moment while the child runs on.
 */
#include "ChildProcess.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quillet::testing {

namespace {

std::vector<std::string> environmentStrings(const ChildEnvironment& environment) {
  // The caller's variables win: PATH or HOME is copied in only when the map lacks it, and stays
  // absent when this process has none either.
  ChildEnvironment all = environment;
  for (const char* name : {"PATH", "HOME"}) {
    if (const char* value = std::getenv(name); value != nullptr && all.count(name) == 0) all[name] = value;
  }
  std::vector<std::string> strings;
  for (const auto& [name, value] : all) strings.push_back(name + "=" + value);
  return strings;
}

// The pointers lead into the strings' own buffers, so the vector must outlive the result
// unchanged; execve finds the end of the list by the null entry.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (std::string& text : strings) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// Forks and execs; fds[0..2] become the child's standard input, output and error (-1: /dev/null).
pid_t spawn(const std::string& program, const std::vector<std::string>& arguments,
            const ChildEnvironment& environment, const int fds[3], const std::vector<int>& closeInChild) {
  // Everything that allocates is done before the fork: in the child of a process with several
  // threads, another thread may have held the allocator's lock.
  std::vector<std::string> argv = arguments;
  argv.insert(argv.begin(), program);
  std::vector<std::string> envp = environmentStrings(environment);
  std::vector<char*> argvPointers = pointers(argv);
  std::vector<char*> envPointers = pointers(envp);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    // The copies dup2 makes are without the close-on-exec flag, so they outlast execve while the
    // originals opened with that flag disappear.
    for (int target = 0; target < 3; ++target) ::dup2(fds[target] >= 0 ? fds[target] : null, target);
    for (int fd : closeInChild) ::close(fd);
    ::execve(program.c_str(), argvPointers.data(), envPointers.data());
    ::_exit(127);
  }
  return pid;
}

// Everything written to fd so far (a file both the child and this process hold).
std::string readAll(int fd) {
  std::string text;
  char buffer[8192];
  for (off_t offset = 0;;) {
    // pread leaves the file position alone. The child shares that position, so an ordinary read or
    // seek here would move the place of its next write.
    const ssize_t count = ::pread(fd, buffer, sizeof buffer, offset);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    text.append(buffer, static_cast<std::size_t>(count));
    offset += count;
  }
  return text;
}

}  // namespace

ChildResult runChild(const std::string& program, const std::vector<std::string>& arguments,
                     const ChildEnvironment& environment, const std::string& input, std::chrono::seconds timeout) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const int childFds[3] = {in[0], out[1], err[1]};
  // The parent then closes its own copies of the child's ends: as long as it held out[1] or
  // err[1], the reads below would never see an end of file.
  const pid_t pid = spawn(program, arguments, environment, childFds, {in[1], out[0], err[0]});
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // Writing to a child that has closed its input would otherwise end this process; with the signal
  // ignored, write fails and the loop stops.
  std::signal(SIGPIPE, SIG_IGN);
  std::size_t written = 0;
  while (written < input.size()) {
    const ssize_t count = ::write(in[1], input.data() + written, input.size() - written);
    if (count <= 0) break;
    written += static_cast<std::size_t>(count);
  }
  ::close(in[1]);

  ChildResult result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // When poll times out, no revents are set and the loop comes back here, where the child is
    // killed; waitpid below still reaps it.
    if (left.count() <= 0) {
      result.timedOut = true;
      ::kill(pid, SIGKILL);
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int index = 0; index < 2; ++index) {
      if (fds[index].fd < 0 || fds[index].revents == 0) continue;
      char buffer[4096];
      const ssize_t count = ::read(fds[index].fd, buffer, sizeof buffer);
      if (count > 0) {
        (index == 0 ? result.standardOutput : result.standardError).append(buffer, static_cast<std::size_t>(count));
      } else if (count == 0 || errno != EINTR) {
        ::close(fds[index].fd);
        // poll skips a negative descriptor and clears its revents, so the other stream is read on
        // alone.
        fds[index].fd = -1;
        --open;
      }
    }
  }
  for (const pollfd& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  return result;
}

RunningChild::RunningChild(const std::string& program, const std::vector<std::string>& arguments,
                           const ChildEnvironment& environment) {
  output_ = ::memfd_create("quillet-child-output", MFD_CLOEXEC);
  if (output_ < 0) throw std::runtime_error("memfd_create failed");
  const int fds[3] = {-1, output_, output_};
  const pid_t pid = spawn(program, arguments, environment, fds, {});
  std::string what = program;
  for (const std::string& argument : arguments) what += " " + argument;
  // The closure copies the descriptor number and so does not depend on this object.
  const int output = output_;
  watch_ = std::make_unique<testsupport::ProcessWatch>(pid, what, [output] { return testsupport::lastLines(readAll(output)); });
}

RunningChild::~RunningChild() {
  // The watch goes first, because its report reads the output through the descriptor closed next.
  watch_->stop();
  ::close(output_);
}

std::string RunningChild::output() const { return readAll(output_); }

::testing::AssertionResult RunningChild::runsPastItsStartup() {
  if (!waitForOutput(testsupport::kStartupReplayEnded, std::chrono::seconds(60))) {
    // An end of the program has been reported with its output already.
    if (!isRunning()) return ::testing::AssertionFailure() << "the program ended before its start-up replay did";
    return ::testing::AssertionFailure() << "the start-up replay did not end; the output:\n" << output();
  }
  if (!staysRunning(testsupport::kHoldPastTheStartup))
    return ::testing::AssertionFailure() << "the program ended within " << testsupport::kHoldPastTheStartup.count()
                                         << " s of its start-up replay's end";
  return ::testing::AssertionSuccess();
}

bool RunningChild::waitForOutput(const std::string& fragment, std::chrono::milliseconds deadline) {
  // The whole output is searched each time, so a fragment written before the call counts too.
  return waitUntil([&] { return output().find(fragment) != std::string::npos; }, deadline);
}

}  // namespace quillet::testing
