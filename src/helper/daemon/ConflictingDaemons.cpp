/*
 * Finds out which known icon daemons are loaded by running launchctl and reading nothing but its
 * exit status. reconcileConflictingIconDaemons drives an abstract runner and a property-list
 * predicate, so its decisions involve no process or file access of their own. The process runner
 * forks once per call and blocks the caller until the tool ends or the bound passes.
 */
#include "helper/daemon/ConflictingDaemons.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "contract/HelperFingerprint.h"
#include "platform/ChildProcess.h"

namespace quillet::helper::daemon {
namespace {

class ProcessLaunchctlRunner final : public LaunchctlRunner {
 public:
  ProcessLaunchctlRunner(std::filesystem::path tool, std::chrono::milliseconds bound)
      : tool_(std::move(tool)), bound_(bound) {}

  int run(const std::vector<std::string>& arguments) override {
    std::vector<std::string> argv{tool_.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // execve wants mutable, null-terminated pointers. They point into the strings of argv, so argv
    // must not change after this loop. The arrays are built before the fork, which leaves the
    // child no memory to allocate for them.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char* environment[] = {path, nullptr};
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
      // Its own process group, so that the bound ends whatever the tool started as well.
      ::setpgid(0, 0);
      // If /dev/null cannot be opened, the tool still runs, with the daemon's own standard
      // descriptors.
      const int null = ::open("/dev/null", O_RDWR);
      if (null >= 0) {
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
      }
      platform::closeDescriptorsAboveStandardError();
      ::execve(args[0], args.data(), environment);
      ::_exit(127);
    }
    // Also from here: the child may not have run yet when the bound passes.
    ::setpgid(pid, pid);
    const auto waited = platform::waitForProcessGroupLeader(pid, bound_);
    // A run that passed the bound or was ended by a signal has no exit status to report, so it
    // becomes -1, which no real exit status (0 to 255) can equal.
    if (!waited.exited || !WIFEXITED(waited.status)) return -1;
    const int status = waited.status;
    // An exec failure is the child's 127: the tool could not be started.
    return WEXITSTATUS(status) == 127 ? -1 : WEXITSTATUS(status);
  }

 private:
  std::filesystem::path tool_;
  std::chrono::milliseconds bound_;
};

}  // namespace

std::shared_ptr<LaunchctlRunner> makeProcessLaunchctlRunner(std::filesystem::path toolPath,
                                                            std::chrono::milliseconds bound) {
  return std::make_shared<ProcessLaunchctlRunner>(std::move(toolPath), bound);
}

bool launchDaemonPropertyListExists(const std::filesystem::path& launchDaemonsDirectory, const std::string& label) {
  std::error_code ec;
  // The error_code overload makes a failed lookup, such as an unreadable folder, answer false
  // instead of throwing.
  return std::filesystem::exists(launchDaemonsDirectory / (label + ".plist"), ec);
}

ReconciliationResult reconcileConflictingIconDaemons(bool disable, LaunchctlRunner& launchctl,
                                                     const std::function<bool(const std::string&)>& plistExists) {
  std::vector<std::string> labels;
  for (const auto& [label, name] : contract::conflictingIconDaemonNames()) labels.push_back(label);
  // Sorting fixes the order of the launchctl runs and of both result lists, whatever order the
  // names come in.
  std::sort(labels.begin(), labels.end());
  ReconciliationResult result;
  for (const auto& label : labels) {
    if (!plistExists(label)) continue;
    const std::string target = "system/" + label;
    // Any non-zero result, -1 included, leaves the label out of both lists.
    if (launchctl.run({"print", target}) != 0) continue;
    if (!disable) {
      result.active.push_back(label);
      continue;
    }
    (void)launchctl.run({"bootout", target});
    (void)launchctl.run({"disable", target});
    // The results of "bootout" and "disable" are ignored because only the state afterwards counts:
    // a label that still prints with status 0 is reported active even though disabling was asked
    // for.
    if (launchctl.run({"print", target}) == 0) {
      result.active.push_back(label);
    } else {
      result.disabled.push_back(label);
    }
  }
  return result;
}

}  // namespace quillet::helper::daemon
