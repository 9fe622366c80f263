#pragma once
// The host accounts and groups a test makes (useradd, groupadd, or a program it runs that makes them), removed
// when the guard ends, also when a check failed midway: a name registered before it is made is removed at the end
// unless it existed when it was registered. An account tool is retried while another process holds the lock of
// the account files (tests on other cores make accounts at the same time); any other failure, or a lock that stays
// taken, is reported as a failure of the running test, never passed over.
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/RunLeftovers.h"
#include "support/ShellCommand.h"

namespace quillet::testsupport {

class ScopedAccounts final {
 public:
  ScopedAccounts() = default;
  ScopedAccounts(const ScopedAccounts&) = delete;
  ScopedAccounts& operator=(const ScopedAccounts&) = delete;
  ~ScopedAccounts() {
    if (::getpid() != owner_) return;  // a forked child that ends is not the guard's owner
    // The users first (userdel also takes the group useradd --user-group made), then the groups; the latest first.
    for (auto user = users_.rbegin(); user != users_.rend(); ++user) {
      if (userExists(*user)) removed("userdel " + *user);
    }
    for (auto group = groups_.rbegin(); group != groups_.rend(); ++group) {
      if (groupExists(*group)) removed("groupdel " + *group);
    }
  }

  // Registers an account or group the test is about to make (or have made); one that exists now is left alone.
  // A killed run's accounts are removed at the next run's start (support/RunLeftovers.h).
  void user(const std::string& name) {
    if (userExists(name)) return;
    leftovers::note("user", name);
    users_.push_back(name);
  }
  void group(const std::string& name) {
    if (groupExists(name)) return;
    leftovers::note("group", name);
    groups_.push_back(name);
  }

  static bool userExists(const std::string& name) { return ::getpwnam(name.c_str()) != nullptr; }
  static bool groupExists(const std::string& name) { return ::getgrnam(name.c_str()) != nullptr; }

  // Runs an account tool (a shell command), again while the account files are locked by another process, for up
  // to a minute. Returns its exit status (-1 when it could not run) and what it printed.
  static std::pair<int, std::string> run(const std::string& command) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
      const ShellResult ran = runShellWithErrors(command);
      const std::pair<int, std::string> result{ran.status, ran.output};
      const bool locked = result.second.find("cannot lock") != std::string::npos ||
                          result.second.find("try again later") != std::string::npos;
      if (result.first == 0 || !locked || std::chrono::steady_clock::now() >= deadline) return result;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // run(), reporting a failure of the running test when the tool did not succeed.
  static bool expectRan(const std::string& command) {
    const auto [status, output] = run(command);
    EXPECT_EQ(status, 0) << command << ": " << output;
    return status == 0;
  }

 private:
  // A failed removal fails the running test; a guard that ends with the process (no test running) says so on
  // standard error.
  static void removed(const std::string& command) {
    if (::testing::UnitTest::GetInstance()->current_test_info() != nullptr) {
      expectRan(command);
      return;
    }
    const auto [status, output] = run(command);
    if (status != 0) std::fprintf(stderr, "%s failed: %s\n", command.c_str(), output.c_str());
  }

  pid_t owner_ = ::getpid();
  std::vector<std::string> users_;
  std::vector<std::string> groups_;
};

}  // namespace quillet::testsupport
