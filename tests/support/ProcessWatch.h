#pragma once
// Watches a program a test started, from its start to the test's own stop. The program is expected to run until
// the test stops it (stop()) or waits for its end (awaitEnd()); any other end, whatever its exit status or signal,
// fails the test once, as soon as it is seen: in running(), in every wait of the watch, in a check of every watch
// (anyEndedUnexpectedly(), which the waits of a test world call) and at the latest at the test's stop. The failure
// names the status or the signal, when it ended (between the last look that saw it running and the one that saw it
// ended) and the last lines of the program's output.
//
// Every wait is on the program's end itself (a pidfd that becomes readable when it ends; where the kernel has
// none, a poll of the child's state every few milliseconds), bounded by the caller's deadline.
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace quillet::testsupport {

// A wait status as a failure message names it: "exit status 3", "signal 11 (Segmentation fault), core dumped".
inline std::string describeWaitStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    const char* name = ::strsignal(signal);
    std::string text = "signal " + std::to_string(signal) + (name != nullptr ? " (" + std::string(name) + ")" : "");
    if (WCOREDUMP(status)) text += ", core dumped";
    return text;
  }
  return "wait status " + std::to_string(status);
}

// The last lines of a text: at most lines of them, and at most the last bytes bytes.
inline std::string lastLines(const std::string& text, std::size_t lines = 40, std::size_t bytes = 8000) {
  std::size_t from = text.size();
  std::size_t seen = 0;
  // A final line feed ends the last line; it starts no line of its own.
  std::size_t at = text.size() > 0 && text.back() == '\n' ? text.size() - 1 : text.size();
  while (at > 0 && seen < lines) {
    const std::size_t feed = text.rfind('\n', at - 1);
    from = feed == std::string::npos ? 0 : feed + 1;
    ++seen;
    if (feed == std::string::npos) break;
    at = feed;
  }
  if (seen == 0) from = 0;
  if (text.size() - from > bytes) from = text.size() - bytes;
  return (from > 0 ? "…" : "") + text.substr(from);
}

// The line of the application's debug log (QUILLET_LOG_DEBUG=1) at the end of its start-up replay, which begins
// half a second after the start; a test of a start holds the application kHoldPastTheStartup past that line and
// then requires it still running: a program that dies of its start does so by then.
inline constexpr const char* kStartupReplayEnded = "Saved-icon startup replay ended";
inline constexpr std::chrono::seconds kHoldPastTheStartup{2};

class ProcessWatch final {
 public:
  using Clock = std::chrono::steady_clock;
  // The last lines of what the program wrote so far (its standard error, its log; see lastLines()), read when a
  // failure is reported.
  using OutputReader = std::function<std::string()>;

  // Watches pid, a child of this process; what names it in a failure message.
  ProcessWatch(pid_t pid, std::string what, OutputReader output)
      : pid_(pid), what_(std::move(what)), output_(std::move(output)), started_(Clock::now()) {
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    std::lock_guard guard(registryMutex());
    registry().push_back(this);
  }
  ~ProcessWatch() {
    stop();
    std::lock_guard guard(registryMutex());
    auto& all = registry();
    all.erase(std::remove(all.begin(), all.end(), this), all.end());
  }
  ProcessWatch(const ProcessWatch&) = delete;
  ProcessWatch& operator=(const ProcessWatch&) = delete;

  pid_t pid() const { return pid_; }
  // The wait status once the program ended (and was reaped).
  std::optional<int> waitStatus() const { return status_; }
  // Whether an end the test neither caused nor awaited was seen (and reported).
  bool endedUnexpectedly() const { return unexpected_; }

  // True while the program runs. An end seen here that the test did not cause or await fails the test.
  bool running() {
    pollEnd(std::chrono::milliseconds(0));
    return !status_.has_value();
  }

  // From now on the program's end is the test's own concern: it is awaited, not a failure. The wait status once
  // the program ended within the deadline; none while it still runs.
  std::optional<int> awaitEnd(std::chrono::milliseconds deadline) {
    expectingEnd_ = true;
    const auto end = Clock::now() + deadline;
    pollEnd(std::chrono::milliseconds(0));
    while (!status_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left.count() <= 0) break;
      pollEnd(left);
    }
    return status_;
  }

  // Waits until predicate holds, checking it every interval; stops at once when the program ends (a failure unless
  // awaited) or when the deadline passes. The predicate's answer.
  bool waitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds deadline,
                 std::chrono::milliseconds interval = std::chrono::milliseconds(50)) {
    const auto end = Clock::now() + deadline;
    for (;;) {
      if (predicate()) return true;
      if (!running()) return predicate();
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left.count() <= 0) return predicate();
      pollEnd(std::min(interval, left));
    }
  }

  // Holds the program for duration, waiting on its end: true when it still runs afterwards (an end meanwhile fails
  // the test unless it was awaited).
  bool staysRunning(std::chrono::milliseconds duration) {
    const auto end = Clock::now() + duration;
    while (running()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left.count() <= 0) return true;
      pollEnd(left);
    }
    return false;
  }

  // The test's own stop: an end seen now that the test did not cause fails the test; then SIGKILL (to the
  // program's whole process group as well when group is set) and the program reaped. Later calls do nothing more.
  void stop(bool group = false) {
    if (!stopped_) {
      pollEnd(std::chrono::milliseconds(0));
      stopped_ = true;
      expectingEnd_ = true;
      if (!status_) ::kill(pid_, SIGKILL);
      if (group) ::kill(-pid_, SIGKILL);
      if (!status_) {
        int status = 0;
        pid_t reaped;
        while ((reaped = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
        }
        if (reaped == pid_) status_ = status;
      }
    }
    if (pidfd_ >= 0) ::close(pidfd_);
    pidfd_ = -1;
  }

  // Looks at every watched program of this process: true when one of them ended unexpectedly (each such end fails
  // its test once, as running() does). Waits of a test world stop early on it, rather than running to their
  // deadline with the program gone.
  static bool anyEndedUnexpectedly() {
    std::lock_guard guard(registryMutex());
    bool any = false;
    for (ProcessWatch* watch : registry()) {
      watch->running();
      any = any || watch->unexpected_;
    }
    return any;
  }

 private:
  // Waits up to timeout for the program's end, reaps it when it ended and reports an end the test did not expect.
  void pollEnd(std::chrono::milliseconds timeout) {
    if (status_) return;
    if (timeout.count() > 0) {
      if (pidfd_ >= 0) {
        pollfd ended{pidfd_, POLLIN, 0};
        ::poll(&ended, 1, static_cast<int>(std::min<std::int64_t>(timeout.count(), 60'000)));
      } else {
        // No pidfd: the child's state every 10 ms.
        const auto end = Clock::now() + timeout;
        while (Clock::now() < end && !reapIfEnded()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    reapIfEnded();
  }

  bool reapIfEnded() {
    if (status_) return true;
    int status = 0;
    const auto now = Clock::now();
    if (::waitpid(pid_, &status, WNOHANG) != pid_) {
      lastSeenRunning_ = now;
      return false;
    }
    status_ = status;
    if (!expectingEnd_) report();
    return true;
  }

  void report() {
    unexpected_ = true;
    // When it ended lies between the last look that saw it running and this one.
    const auto since = [&](Clock::time_point at) { return std::chrono::duration<double>(at - started_).count(); };
    char between[64];
    std::snprintf(between, sizeof between, "between %.2f and %.2f s", since(lastSeenRunning_), since(Clock::now()));
    const std::string output = output_ ? output_() : "";
    ADD_FAILURE() << what_ << " (process " << pid_ << ") ended unexpectedly, " << between
                  << " after its start: " << describeWaitStatus(*status_) << "\n--- the last lines of its output ---\n"
                  << (output.empty() ? "(none)\n" : output);
  }

  static std::mutex& registryMutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::vector<ProcessWatch*>& registry() {
    static std::vector<ProcessWatch*> watches;
    return watches;
  }

  pid_t pid_;
  std::string what_;
  OutputReader output_;
  Clock::time_point started_;
  Clock::time_point lastSeenRunning_ = started_;
  int pidfd_ = -1;
  std::optional<int> status_;
  bool expectingEnd_ = false;
  bool stopped_ = false;
  bool unexpected_ = false;
};

}  // namespace quillet::testsupport
