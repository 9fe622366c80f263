#pragma once
// Runs a program as a child process with its own environment, feeds its standard input and collects its exit
// status and its standard output and error byte for byte. Every wait has a deadline.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "support/ProcessWatch.h"

namespace quillet::testing {

struct ChildResult {
  bool timedOut = false;
  std::optional<int> exitStatus;  // absent when ended by a signal
  std::string standardOutput;
  std::string standardError;
};

// The environment of the child: exactly these variables plus PATH and HOME of this process.
using ChildEnvironment = std::map<std::string, std::string>;

ChildResult runChild(const std::string& program, const std::vector<std::string>& arguments,
                     const ChildEnvironment& environment, const std::string& input,
                     std::chrono::seconds timeout = std::chrono::seconds(60));

// A running child, watched from its start to the test's stop (tests/support/ProcessWatch.h): it is to run until the
// test stops it (stop(), or the end of its scope) or awaits its end (awaitEnd()), and any other end fails the test
// with its exit status or signal and the last lines of its output. Standard input is /dev/null; standard output
// and error go together to a file of the child's own that output() reads.
class RunningChild final {
 public:
  RunningChild(const std::string& program, const std::vector<std::string>& arguments,
               const ChildEnvironment& environment);
  ~RunningChild();
  RunningChild(const RunningChild&) = delete;
  RunningChild& operator=(const RunningChild&) = delete;

  pid_t pid() const { return watch_->pid(); }
  // True while the child has not ended; an end seen here fails the test unless the test awaited it.
  bool isRunning() { return watch_->running(); }
  // What the child wrote so far to its standard output and error.
  std::string output() const;
  // Waits until predicate holds; stops when the child ends (a failure) or after deadline. The predicate's answer.
  bool waitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds deadline) {
    return watch_->waitUntil(predicate, deadline);
  }
  // Waits until the child's output holds fragment, as waitUntil does.
  bool waitForOutput(const std::string& fragment, std::chrono::milliseconds deadline);
  // Holds the child for duration: true when it still runs afterwards (its end meanwhile fails the test).
  bool staysRunning(std::chrono::milliseconds duration) { return watch_->staysRunning(duration); }
  // The end is the test's own concern from now on; the wait status once it ended within the deadline.
  std::optional<int> awaitEnd(std::chrono::milliseconds deadline) { return watch_->awaitEnd(deadline); }
  // The test's stop: fails the test if the child already ended on its own, then kills (SIGKILL) and reaps it.
  void stop() { watch_->stop(); }
  // For the application run with debug logging: waits for the end of its start-up replay in its output, holds it
  // testsupport::kHoldPastTheStartup more and succeeds when it still runs then.
  ::testing::AssertionResult runsPastItsStartup();

 private:
  int output_ = -1;  // the child's standard output and error (a memory file)
  std::unique_ptr<testsupport::ProcessWatch> watch_;
};

}  // namespace quillet::testing
