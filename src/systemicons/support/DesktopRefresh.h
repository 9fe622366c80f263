#pragma once
// Making new system icons visible: the Dock's icon cache is deleted and the icon services agent, the Dock and
// Finder are restarted with the system's killall tool, then the refresh waits for a new Dock. Refreshes are
// coalesced: batches collect the targets of a group of operations, and one process-wide coordinator waits for
// a quiet period of 0.6 s after the request that woke it, performs one refresh for everything that arrived and
// then reports activation work as suppressed for 1.0 s.
//
// Batches and the coordinator may be used from any thread; each guards its bookkeeping with its own lock and
// never holds it while a callback, the performer or a completion runs. Flushes and the performer run on the
// coordinator's serial queue "orvex.Quillet.desktop-refresh", so at most one refresh runs at a time.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

#include "finder/SystemIconService.h"
#include "platform/Dispatch.h"
#include "platform/Logger.h"
#include "systemicons/support/OperationLease.h"

namespace quillet::systemicons {

inline constexpr const char* kDesktopIconRefreshDidFinishNotification = "DesktopIconRefreshDidFinish";

// A changed application to refresh. Equality and ordering over all three fields.
struct SystemIconRefreshTarget {
  std::string bundleIdentifier;
  std::optional<std::string> applicationPath;          // standardised absolute path, when one was known
  std::optional<std::string> resolvedApplicationPath;  // with links resolved, only when it differs

  SystemIconRefreshTarget() = default;
  // An absent, empty or relative path gives no paths.
  SystemIconRefreshTarget(std::string bundleIdentifier, const std::optional<std::string>& path);
  static SystemIconRefreshTarget withPaths(std::string bundleIdentifier, std::optional<std::string> applicationPath,
                                           std::optional<std::string> resolvedApplicationPath);

  bool operator==(const SystemIconRefreshTarget&) const = default;
  auto operator<=>(const SystemIconRefreshTarget&) const = default;
};

// Refresh order: by bundle identifier, then by application path (absent counts as empty), texts compared by
// Unicode scalar values after NFC normalisation.
bool refreshOrderPrecedes(const SystemIconRefreshTarget& a, const SystemIconRefreshTarget& b);
std::vector<SystemIconRefreshTarget> inRefreshOrder(const std::set<SystemIconRefreshTarget>& targets);

using RefreshAction =
    std::function<void(std::vector<SystemIconRefreshTarget>, std::shared_ptr<SystemIconRefreshCompletion>)>;

}  // namespace quillet::systemicons

namespace quillet::finder {

// The refresh batch that the Finder roads pass through opaquely: collects the targets of one group of
// operations and hands them to its refresh action in one piece when the group closes.
class SystemIconRefreshBatch final : public std::enable_shared_from_this<SystemIconRefreshBatch> {
 public:
  enum class State { open, flushing, finished };
  using Target = systemicons::SystemIconRefreshTarget;
  using Completion = systemicons::SystemIconRefreshCompletion;

  // refreshAction: the shared coordinator's enqueue when none is given.
  static std::shared_ptr<SystemIconRefreshBatch> make(systemicons::RefreshAction refreshAction = nullptr);

  // Ignores an empty bundle identifier; collects while open; afterwards hands the target on at once alone.
  void add(const Target& target);
  // Ends collection; the completion is finished once everything collected has been refreshed (at once when
  // nothing was collected or the batch had already finished).
  void close(std::shared_ptr<Completion> completion);
  void closeWithCompletion(std::function<void()> body);
  State state() const;

 private:
  explicit SystemIconRefreshBatch(systemicons::RefreshAction refreshAction) : refreshAction_(std::move(refreshAction)) {}
  void finishFlush();

  mutable std::mutex lock_;
  systemicons::RefreshAction refreshAction_;
  State state_ = State::open;
  std::set<Target> pendingTargets_;
  std::vector<std::shared_ptr<Completion>> closeCompletions_;
};

}  // namespace quillet::finder

namespace quillet::systemicons {

using finder::SystemIconRefreshBatch;
using finder::SystemIconRefreshDisposition;

// What the blocking Dock refresh reaches outside itself.
struct DockRefreshEnvironment {
  std::function<std::vector<pid_t>()> dockProcessIdentifiers;
  std::vector<std::filesystem::path> cacheDirectories;
  std::function<void(const std::string& name)> runKillall;
  std::function<double()> uptime;
  std::function<void(double seconds)> sleep;
  platform::Logger log{"orvex.Quillet", "icons"};

  // The simulated system processes, the user's caches and per-user cache directory, the real clock.
  static DockRefreshEnvironment live();
};

// What the coordinator reaches outside itself.
struct DesktopRefreshEnvironment {
  std::function<double()> uptime;
  // Runs the work on the refresh queue after the delay.
  std::function<void(double seconds, std::function<void()> work)> schedule;
  RefreshAction performer;
  // Posts "DesktopIconRefreshDidFinish" from the main thread.
  std::function<void()> postDidFinish;
};

class SystemIconDesktopRefreshCoordinator final
    : public std::enable_shared_from_this<SystemIconDesktopRefreshCoordinator> {
 public:
  enum class State { idle, scheduled, running };
  static constexpr double quietDelay = 0.6;
  static constexpr double activationSuppressionInterval = 1.0;

  static SystemIconDesktopRefreshCoordinator& shared();
  static std::shared_ptr<SystemIconDesktopRefreshCoordinator> make(DesktopRefreshEnvironment environment);

  void enqueue(const std::vector<SystemIconRefreshTarget>& targets, std::shared_ptr<SystemIconRefreshCompletion> completion);
  bool isSuppressingActivation() const;
  State state() const;

  // The blocking refresh itself; never fails.
  static void refreshDock(const DockRefreshEnvironment& environment);
  static void refreshDock();

 private:
  explicit SystemIconDesktopRefreshCoordinator(DesktopRefreshEnvironment environment)
      : environment_(std::move(environment)) {}
  void flush();
  void finishRefresh(std::vector<std::shared_ptr<SystemIconRefreshCompletion>> completions);
  void checkEndOfRefresh();

  DesktopRefreshEnvironment environment_;
  mutable std::mutex lock_;
  State state_ = State::idle;
  std::set<SystemIconRefreshTarget> pendingTargets_;
  std::vector<std::shared_ptr<SystemIconRefreshCompletion>> pendingCompletions_;
  double activationSuppressionDeadline_ = 0;
};

namespace SystemIconService {
// Hands the targets and the completion to the shared coordinator; the refresh action of every batch.
void enqueueDesktopRefresh(std::vector<SystemIconRefreshTarget> targets,
                           std::shared_ptr<SystemIconRefreshCompletion> completion);
}  // namespace SystemIconService

}  // namespace quillet::systemicons
