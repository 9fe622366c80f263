/*
 * Merges requests to refresh desktop icons, so that a burst of them costs one restart of the Dock
 * and its companions. In the coordinator, enqueue collects targets and schedules a flush, flush
 * hands them to the performer, and finishRefresh answers the waiting callers and either schedules
 * another flush or a final check that announces the end. The batch sits in front of it and holds
 * targets back until it is closed. Both classes guard their state with a mutex and release it
 * before they run completions or the refresh itself, because those may call back in.
 */
#include "systemicons/support/DesktopRefresh.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include "platform/MainBundle.h"
#include "platform/NotificationCenter.h"
#include "platform/Paths.h"
#include "platform/SystemProcesses.h"
#include "platform/Unicode.h"
#include "systemicons/support/IndexEpoch.h"
#include "systemicons/helperclient/PrivilegedHelperMemos.h"

namespace quillet::systemicons {

namespace fs = std::filesystem;

namespace {

// Works on the text alone, without touching the disk: "/Applications/./A.app/" becomes
// "/Applications/A.app". The length check keeps the root "/" from becoming empty.
std::string standardizedPath(const std::string& path) {
  std::string text = fs::path(path).lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

// A missing, empty or relative path leaves both path fields unset; the target then stands for its
// bundle identifier only.
SystemIconRefreshTarget::SystemIconRefreshTarget(std::string identifier, const std::optional<std::string>& path)
    : bundleIdentifier(std::move(identifier)) {
  if (!path || path->empty() || path->front() != '/') return;
  applicationPath = standardizedPath(*path);
  std::error_code error;
  // Follows symbolic links in the part of the path that exists, so an application that has been
  // removed still gets a path. On an error the plain text form is used.
  const fs::path resolved = fs::weakly_canonical(fs::path(*applicationPath), error);
  const std::string resolvedText = error ? *applicationPath : standardizedPath(resolved.string());
  // Stored only when it differs. Where /tmp links to /private/tmp, "/tmp/A.app" gets
  // "/private/tmp/A.app" here, while a path without links leaves the field unset.
  if (resolvedText != *applicationPath) resolvedApplicationPath = resolvedText;
}

// Takes the paths exactly as given, with no clean-up and no disk access, so the caller answers for
// their form.
SystemIconRefreshTarget SystemIconRefreshTarget::withPaths(std::string identifier,
                                                           std::optional<std::string> applicationPath,
                                                           std::optional<std::string> resolvedApplicationPath) {
  SystemIconRefreshTarget target;
  target.bundleIdentifier = std::move(identifier);
  target.applicationPath = std::move(applicationPath);
  target.resolvedApplicationPath = std::move(resolvedApplicationPath);
  return target;
}

// Orders by identifier, then by path, both in composed form, so an accented letter sorts the same
// whether it is stored as one code point or two. A missing path counts as empty and comes first.
// The resolved path plays no part.
bool refreshOrderPrecedes(const SystemIconRefreshTarget& a, const SystemIconRefreshTarget& b) {
  // UTF-8 byte order is Unicode scalar order.
  const std::string ai = platform::unicode::nfc(a.bundleIdentifier);
  const std::string bi = platform::unicode::nfc(b.bundleIdentifier);
  if (ai != bi) return ai < bi;
  return platform::unicode::nfc(a.applicationPath.value_or("")) < platform::unicode::nfc(b.applicationPath.value_or(""));
}

std::vector<SystemIconRefreshTarget> inRefreshOrder(const std::set<SystemIconRefreshTarget>& targets) {
  std::vector<SystemIconRefreshTarget> list(targets.begin(), targets.end());
  // Targets that differ only in what the comparison ignores keep the order they had in the set, so
  // equal sets give equal lists.
  std::stable_sort(list.begin(), list.end(), refreshOrderPrecedes);
  return list;
}

// ---- Coordinator ----

SystemIconDesktopRefreshCoordinator& SystemIconDesktopRefreshCoordinator::shared() {
  static const std::shared_ptr<SystemIconDesktopRefreshCoordinator> coordinator = [] {
    // Never destroyed: delayed flushes may still be queued when the process exits.
    static platform::DispatchQueue& queue = *new platform::DispatchQueue("orvex.Quillet.desktop-refresh");
    DesktopRefreshEnvironment environment;
    environment.uptime = monotonicSeconds;
    environment.schedule = [](double seconds, std::function<void()> work) {
      queue.asyncAfter(std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0)), std::move(work));
    };
    // The targets are not used: the Dock refresh covers the whole desktop. refreshDock() blocks
    // this queue until the Dock is back or its time is up, and only then are the callers answered.
    environment.performer = [](std::vector<SystemIconRefreshTarget>,
                               std::shared_ptr<SystemIconRefreshCompletion> completion) {
      refreshDock();
      completion->finish();
    };
    environment.postDidFinish = [] {
      platform::MainExecutor::shared().post(
          [] { platform::NotificationCenter::defaultCenter().post(kDesktopIconRefreshDidFinishNotification); });
    };
    return make(std::move(environment));
  }();
  return *coordinator;
}

std::shared_ptr<SystemIconDesktopRefreshCoordinator> SystemIconDesktopRefreshCoordinator::make(
    DesktopRefreshEnvironment environment) {
  return std::shared_ptr<SystemIconDesktopRefreshCoordinator>(
      new SystemIconDesktopRefreshCoordinator(std::move(environment)));
}

// Callable from any thread. The completion finishes after the refresh that includes these targets,
// or at once on the caller's thread when no target has an identifier.
void SystemIconDesktopRefreshCoordinator::enqueue(const std::vector<SystemIconRefreshTarget>& targets,
                                                  std::shared_ptr<SystemIconRefreshCompletion> completion) {
  std::vector<SystemIconRefreshTarget> kept;
  for (const auto& target : targets) {
    if (!target.bundleIdentifier.empty()) kept.push_back(target);
  }
  if (kept.empty()) {
    if (completion) completion->finish();
    return;
  }
  {
    std::lock_guard guard(lock_);
    pendingTargets_.insert(kept.begin(), kept.end());
    if (completion) pendingCompletions_.push_back(std::move(completion));
    // Work is already on its way in both other states: a scheduled flush will pick these targets
    // up, and a running refresh looks for new ones when it finishes. Only the change from idle
    // schedules a flush, so the delay counts from the first request and later ones do not extend
    // it.
    if (state_ != State::idle) return;
    state_ = State::scheduled;
  }
  auto self = shared_from_this();
  environment_.schedule(quietDelay, [self] { self->flush(); });
}

void SystemIconDesktopRefreshCoordinator::flush() {
  std::vector<SystemIconRefreshTarget> targets;
  std::vector<std::shared_ptr<SystemIconRefreshCompletion>> completions;
  {
    std::lock_guard guard(lock_);
    // A flush that finds nothing to do must put the state back to idle, or later requests would
    // wait for a flush that is not coming.
    if (state_ != State::scheduled || pendingTargets_.empty()) {
      if (pendingTargets_.empty()) state_ = State::idle;
      return;
    }
    state_ = State::running;
    // Targets and completions are taken together under one lock, so a completion is never answered
    // by a refresh that left out its targets. Requests that arrive from here on belong to the next
    // round.
    targets = inRefreshOrder(pendingTargets_);
    completions = std::move(pendingCompletions_);
    pendingTargets_.clear();
    pendingCompletions_.clear();
  }
  auto self = shared_from_this();
  // The performer has to finish this completion. Until it does, the state stays at running and new
  // requests only pile up. The captured pointer keeps the coordinator alive meanwhile.
  auto done = std::make_shared<SystemIconRefreshCompletion>(
      [self, completions = std::move(completions)]() mutable { self->finishRefresh(std::move(completions)); });
  environment_.performer(std::move(targets), done);
}

void SystemIconDesktopRefreshCoordinator::finishRefresh(
    std::vector<std::shared_ptr<SystemIconRefreshCompletion>> completions) {
  bool morePending;
  {
    std::lock_guard guard(lock_);
    morePending = !pendingTargets_.empty();
    // With targets waiting, the state goes straight to scheduled without passing through idle; an
    // enqueue in between would otherwise schedule a second flush.
    state_ = morePending ? State::scheduled : State::idle;
    // The maximum means the deadline can only move forward.
    activationSuppressionDeadline_ =
        std::max(activationSuppressionDeadline_, environment_.uptime() + activationSuppressionInterval);
  }
  // Runs after the lock is released, so a completion may enqueue the next refresh without a
  // deadlock.
  for (const auto& completion : completions) completion->finish();
  auto self = shared_from_this();
  if (morePending) {
    environment_.schedule(quietDelay, [self] { self->flush(); });
  } else {
    environment_.schedule(activationSuppressionInterval, [self] { self->checkEndOfRefresh(); });
  }
}

void SystemIconDesktopRefreshCoordinator::checkEndOfRefresh() {
  double now;
  double deadline;
  {
    std::lock_guard guard(lock_);
    // A newer refresh is waiting or running; its own finishRefresh() will schedule another check.
    if (state_ != State::idle || !pendingTargets_.empty()) return;
    now = environment_.uptime();
    deadline = activationSuppressionDeadline_;
  }
  // Filters out checks that a later refresh has overtaken. If the interval were 3 seconds and
  // refreshes ended at 10 and 11, the check at 13 would find the deadline at 14 and stay silent,
  // and the one at 14 would post.
  if (now >= deadline && environment_.postDidFinish) environment_.postDidFinish();
}

// True from the first request until the interval after the last refresh has run out, which also
// covers the quiet delay before a flush.
bool SystemIconDesktopRefreshCoordinator::isSuppressingActivation() const {
  std::lock_guard guard(lock_);
  if (state_ != State::idle || !pendingTargets_.empty()) return true;
  return environment_.uptime() < activationSuppressionDeadline_;
}

SystemIconDesktopRefreshCoordinator::State SystemIconDesktopRefreshCoordinator::state() const {
  std::lock_guard guard(lock_);
  return state_;
}

// ---- Dock refresh ----

DockRefreshEnvironment DockRefreshEnvironment::live() {
  DockRefreshEnvironment environment;
  environment.dockProcessIdentifiers = [] {
    return platform::SimulatedSystemProcesses::shared().processIdentifiers("com.apple.dock");
  };
  try {
    environment.cacheDirectories.push_back(platform::Paths::fromEnvironment().userCaches());
  } catch (const std::exception&) {
    // No user Library: only the per-user cache directory.
  }
  if (auto perUser = darwinUserCacheDirectory()) environment.cacheDirectories.push_back(*perUser);
  environment.runKillall = [](const std::string& name) { platform::SimulatedSystemProcesses::shared().killall(name); };
  environment.uptime = monotonicSeconds;
  environment.sleep = [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); };
  environment.log = platform::Logger(platform::MainBundle::identifierOrFallback(), "icons");
  return environment;
}

// Blocks the calling thread, for roughly 8 seconds at most in the waiting loop. Running out of
// time is only logged, so callers cannot tell it from a completed restart.
void SystemIconDesktopRefreshCoordinator::refreshDock(const DockRefreshEnvironment& environment) {
  // Must be read before the processes are ended, since a restarted Dock is recognised by a process
  // identifier that is not in this list.
  const std::vector<pid_t> before = environment.dockProcessIdentifiers();
  for (const auto& directory : environment.cacheDirectories) {
    // Removed before the Dock is ended, so that the new process does not start with the old cache.
    // A failure here does not stop the refresh.
    std::error_code ignored;
    fs::remove_all(directory / "com.apple.dock.iconcache", ignored);
  }
  for (const char* name : {"iconservicesagent", "Dock", "Finder"}) {
    try {
      environment.runKillall(name);
    } catch (const std::exception&) {
      // A tool that cannot be started is skipped.
    }
  }
  const double start = environment.uptime();
  while (true) {
    const std::vector<pid_t> now = environment.dockProcessIdentifiers();
    // No old process may be left. With 410 before, the lists {410} and {410, 522} keep the loop
    // waiting, and {522} ends it. An empty list also passes this test, which is why the return
    // below asks for at least one process.
    const bool fresh = std::none_of(now.begin(), now.end(), [&](pid_t pid) {
      return std::find(before.begin(), before.end(), pid) != before.end();
    });
    if (!now.empty() && (before.empty() || fresh)) return;
    // Checked after a look at the processes, so even a slow start gets at least one look before
    // the loop gives up.
    if (environment.uptime() - start >= 8.0) break;
    environment.sleep(0.1);
  }
  environment.log.notice("Quillet finished the icon update before Dock reported a completed restart.");
}

void SystemIconDesktopRefreshCoordinator::refreshDock() { refreshDock(DockRefreshEnvironment::live()); }

namespace SystemIconService {
void enqueueDesktopRefresh(std::vector<SystemIconRefreshTarget> targets,
                           std::shared_ptr<SystemIconRefreshCompletion> completion) {
  SystemIconDesktopRefreshCoordinator::shared().enqueue(targets, std::move(completion));
}
}  // namespace SystemIconService

}  // namespace quillet::systemicons

// ---- Batch ----

namespace quillet::finder {

// An empty action selects the shared coordinator. The batch must be owned by a shared_ptr, because
// close() hands a reference to itself to the completion.
std::shared_ptr<SystemIconRefreshBatch> SystemIconRefreshBatch::make(systemicons::RefreshAction refreshAction) {
  if (!refreshAction) refreshAction = systemicons::SystemIconService::enqueueDesktopRefresh;
  return std::shared_ptr<SystemIconRefreshBatch>(new SystemIconRefreshBatch(std::move(refreshAction)));
}

void SystemIconRefreshBatch::add(const Target& target) {
  if (target.bundleIdentifier.empty()) return;
  {
    std::lock_guard guard(lock_);
    if (state_ == State::open) {
      pendingTargets_.insert(target);
      return;
    }
  }
  // Once closing has begun, a late target is sent on its own. The completions given to close() do
  // not wait for it.
  refreshAction_({target}, std::make_shared<Completion>(nullptr));
}

// May be called more than once. The first call sends the collected targets, calls during the flush
// join its list of completions, and calls after it are answered at once.
void SystemIconRefreshBatch::close(std::shared_ptr<Completion> completion) {
  std::unique_lock guard(lock_);
  switch (state_) {
    case State::open: {
      state_ = State::flushing;
      if (completion) closeCompletions_.push_back(std::move(completion));
      std::vector<Target> targets = systemicons::inRefreshOrder(pendingTargets_);
      pendingTargets_.clear();
      if (!targets.empty()) {
        // The lock has to be released first: the action may finish before it returns, and
        // finishFlush() takes the same lock.
        guard.unlock();
        auto self = shared_from_this();
        refreshAction_(std::move(targets), std::make_shared<Completion>([self] { self->finishFlush(); }));
        return;
      }
      // With no targets there is no refresh to wait for, so the batch skips the flush and answers
      // its callers here.
      state_ = State::finished;
      auto completions = std::move(closeCompletions_);
      closeCompletions_.clear();
      guard.unlock();
      for (const auto& each : completions) each->finish();
      return;
    }
    case State::flushing:
      if (completion) closeCompletions_.push_back(std::move(completion));
      return;
    case State::finished:
      guard.unlock();
      if (completion) completion->finish();
      return;
  }
}

void SystemIconRefreshBatch::closeWithCompletion(std::function<void()> body) {
  close(std::make_shared<Completion>(std::move(body)));
}

void SystemIconRefreshBatch::finishFlush() {
  std::vector<std::shared_ptr<Completion>> completions;
  {
    std::lock_guard guard(lock_);
    // Only the first call after a flush has an effect; a repeated one finds the batch finished and
    // leaves.
    if (state_ != State::flushing) return;
    state_ = State::finished;
    completions = std::move(closeCompletions_);
    closeCompletions_.clear();
  }
  for (const auto& completion : completions) completion->finish();
}

SystemIconRefreshBatch::State SystemIconRefreshBatch::state() const {
  std::lock_guard guard(lock_);
  return state_;
}

}  // namespace quillet::finder
