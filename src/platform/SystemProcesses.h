#pragma once
// The stand-in for the system processes that the application restarts with the system's killall tool (the
// icon services agent, the Dock and Finder) and for the workspace's list of them. Linux has none of them, so the
// table is simulated: killall of a name records the run and replaces each process of that name by a new one
// with a fresh identifier, as the system starts them again. It never signals a real process of the machine.
// Every run is recorded in the log (and in a record file when one is given). Thread safe.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quillet::platform {

class SimulatedSystemProcesses final {
 public:
  struct Process {
    std::string name;              // "Dock"
    std::string bundleIdentifier;  // "com.apple.dock"; empty for a process without a bundle
    pid_t processIdentifier = 0;
  };

  // The usual three: "iconservicesagent", "Dock" ("com.apple.dock") and "Finder" ("com.apple.finder").
  // recordFile: a file that receives one line "killall <name>" per run (appended); none: the log only.
  explicit SimulatedSystemProcesses(std::optional<std::filesystem::path> recordFile = std::nullopt);
  // Shared by the application; its record file is <system root>/private/var/log/quillet-killall.log.
  static SimulatedSystemProcesses& shared();

  // The identifiers of the running applications with this bundle identifier.
  std::vector<pid_t> processIdentifiers(const std::string& bundleIdentifier) const;
  // "/usr/bin/killall <name>": records the run; every process of that name is replaced by a new one (when
  // restartsAfterKill) or removed. Answers the tool's exit status: 0 when a process matched, else 1.
  int killall(const std::string& name);
  // Whether killed processes come back (the system restarts them); tests switch it off.
  void setRestartsAfterKill(bool restarts);
  // Starts a process (tests), returning its identifier.
  pid_t launch(const std::string& name, const std::string& bundleIdentifier);
  std::vector<std::string> recordedRuns() const;

 private:
  mutable std::mutex lock_;
  std::optional<std::filesystem::path> recordFile_;
  std::vector<Process> processes_;
  std::vector<std::string> runs_;
  pid_t nextIdentifier_ = 100000;
  bool restarts_ = true;
};

}  // namespace quillet::platform
