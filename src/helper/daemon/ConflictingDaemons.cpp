#include "helper/daemon/ConflictingDaemons.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "contract/HelperFingerprint.h"

namespace quillet::helper::daemon {
namespace {

class ProcessLaunchctlRunner final : public LaunchctlRunner {
 public:
  ProcessLaunchctlRunner(std::filesystem::path tool, std::chrono::milliseconds bound)
      : tool_(std::move(tool)), bound_(bound) {}

  int run(const std::vector<std::string>& arguments) override {
    std::vector<std::string> argv{tool_.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char* environment[] = {path, nullptr};
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      if (null >= 0) {
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
      }
      ::execve(args[0], args.data(), environment);
      ::_exit(127);
    }
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    bool ended = false;
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      const auto deadline = std::chrono::steady_clock::now() + bound_;
      for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        const int r = ::poll(&p, 1, static_cast<int>(left));
        if (r > 0) {
          ended = true;
          break;
        }
        if (r < 0 && errno != EINTR) break;
      }
      ::close(pidfd);
    }
    if (!ended) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!ended || !WIFEXITED(status)) return -1;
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

ReconciliationResult reconcileConflictingIconDaemons(bool disable, LaunchctlRunner& launchctl,
                                                     const std::function<bool(const std::string&)>& plistExists) {
  std::vector<std::string> labels;
  for (const auto& [label, name] : contract::conflictingIconDaemonNames()) labels.push_back(label);
  std::sort(labels.begin(), labels.end());
  ReconciliationResult result;
  for (const auto& label : labels) {
    if (!plistExists(label)) continue;
    const std::string target = "system/" + label;
    if (launchctl.run({"print", target}) != 0) continue;
    if (!disable) {
      result.active.push_back(label);
      continue;
    }
    (void)launchctl.run({"bootout", target});
    (void)launchctl.run({"disable", target});
    if (launchctl.run({"print", target}) == 0) {
      result.active.push_back(label);
    } else {
      result.disabled.push_back(label);
    }
  }
  return result;
}

}  // namespace quillet::helper::daemon
