#pragma once
// Reconciliation of the known conflicting icon daemons through the launchctl tool: which are loaded, and,
// when asked, unloading and disabling them. The tool runs with a time bound so that a hung run cannot block
// the daemon's only operation queue.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quillet::helper::daemon {

class LaunchctlRunner {
 public:
  virtual ~LaunchctlRunner() = default;
  // The tool's exit status, or -1 when it could not be started, was ended by a signal or ran past its bound.
  virtual int run(const std::vector<std::string>& arguments) = 0;
};

// Runs the tool at `toolPath` with standard output and error on /dev/null, no other inherited descriptor and an
// empty environment but PATH, as the leader of its own process group; after `bound` the whole group is killed
// and the run counts as failed (-1).
std::shared_ptr<LaunchctlRunner> makeProcessLaunchctlRunner(std::filesystem::path toolPath,
                                                            std::chrono::milliseconds bound);

// Whether "<label>.plist" exists in the launch-daemons directory, following a symbolic link as the file
// manager does: a link to nothing is no property list.
bool launchDaemonPropertyListExists(const std::filesystem::path& launchDaemonsDirectory, const std::string& label);

struct ReconciliationResult {
  std::vector<std::string> active;
  std::vector<std::string> disabled;
};

// For every known label in ascending order whose launch-daemon property list exists: "print system/<label>";
// loaded and not disabling: active; loaded and disabling: "bootout", "disable", then "print" again decides.
ReconciliationResult reconcileConflictingIconDaemons(bool disable, LaunchctlRunner& launchctl,
                                                     const std::function<bool(const std::string& label)>& plistExists);

}  // namespace quillet::helper::daemon
