#pragma once
// What the programs the kill-at-every-point tests drive share (a sweep runs a driver's steps one process each and
// kills the step under test at every durable call):
//  - runDriverStep: the command line of one step on a world folder ("<program> <step> <folder>", or
//    "<program> <folder> <step>"), handed to the step of that name; a command line of another shape, or a step
//    the driver does not have, ends with the driver's misuse status (after a note on standard error when the driver
//    names its usage);
//  - driverFailure: what went wrong, on standard error, and the exit status 1;
//  - startDriverMainExecutor: no core dumps of a process the sweep kills, and a manual main executor that the
//    driver's thread serves, made the shared one;
//  - waitForDriverCommand: a command's completion, waited for on that executor within a bound; "<label> error
//    timeout" is said when it does not come.
#include <sys/prctl.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/Dispatch.h"

namespace quillet::testsupport {

using DriverStep = std::function<int(const std::filesystem::path& folder)>;

struct DriverCommandLine {
  enum class Order { stepThenFolder, folderThenStep };
  Order order = Order::stepThenFolder;
  int misuseStatus = 2;
  // When set ("<program> <steps> DIR"), a misuse says "usage: <usage>" and an unknown step "unknown command <step>".
  std::string usage;
};

inline int driverFailure(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

inline int runDriverStep(int argc, char** argv, const DriverCommandLine& commandLine,
                         const std::vector<std::pair<std::string, DriverStep>>& steps) {
  if (argc != 3) {
    if (!commandLine.usage.empty()) driverFailure("usage: " + commandLine.usage);
    return commandLine.misuseStatus;
  }
  const bool stepFirst = commandLine.order == DriverCommandLine::Order::stepThenFolder;
  const std::string step = argv[stepFirst ? 1 : 2];
  const std::filesystem::path folder = argv[stepFirst ? 2 : 1];
  for (const auto& [name, run] : steps) {
    if (name == step) return run(folder);
  }
  if (!commandLine.usage.empty()) driverFailure("unknown command " + step);
  return commandLine.misuseStatus;
}

inline std::shared_ptr<platform::ManualMainExecutor> startDriverMainExecutor() {
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  auto main = std::make_shared<platform::ManualMainExecutor>();
  platform::MainExecutor::setShared(main);
  return main;
}

inline bool waitForDriverCommand(platform::ManualMainExecutor& main, const std::shared_ptr<bool>& done,
                                 const std::string& label, const std::function<void(const std::string&)>& say,
                                 std::chrono::seconds bound = std::chrono::seconds(200)) {
  if (main.runUntil([done] { return *done; }, bound)) return true;
  say(label + " error timeout");
  return false;
}

}  // namespace quillet::testsupport
