#pragma once
// Runs a program as a child process with its own environment, feeds its standard input and collects its exit
// status and its standard output and error byte for byte. Every wait has a deadline.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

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

// A running child with standard input and output closed; killed and reaped when destroyed.
class RunningChild final {
 public:
  RunningChild(const std::string& program, const std::vector<std::string>& arguments,
               const ChildEnvironment& environment);
  ~RunningChild();
  RunningChild(const RunningChild&) = delete;
  RunningChild& operator=(const RunningChild&) = delete;
  // True while the child has not ended.
  bool isRunning();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

}  // namespace quillet::testing
