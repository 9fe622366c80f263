#pragma once
// The helper approval round trip: a daemon request that the user started and that failed because the daemon
// still awaits approval under Login Items (helper error code 1) does not simply fail. The coordinator opens the
// settings, waits for the user to leave the application and come back, asks the helper client whether the
// daemon is now approved (retrying with growing delays while the answer is "waiting"), and then replays every
// request that was waiting, delivering each caller's result only then.
//
// All coordinator fields live on the main thread; timers and replies carry the generation of their creation and
// are ignored once it changed. SystemIconApprovalActivity is the only state read from other threads.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "systemicons/support/OperationLease.h"
#include "systemicons/helperclient/PrivilegedHelperManager.h"
#include "systemicons/helperclient/PrivilegedHelperMemos.h"

namespace quillet::systemicons {

// Whether an approval cycle is under way; read from any thread.
class SystemIconApprovalActivity final {
 public:
  static SystemIconApprovalActivity& shared();
  bool isActive() const;
  void setActive(bool active);

 private:
  mutable std::mutex lock_;
  bool active_ = false;
};

// Lets the first of two racing deliveries through (a state reply against its timeout, a duplicated replay result).
using SystemIconApprovalReplyGate = PrivilegedHelperSingleReplyGate;

class SystemIconApprovalCoordinator final : public std::enable_shared_from_this<SystemIconApprovalCoordinator> {
 public:
  enum class Phase { idle, presenting, waitingForResign, waitingForReturn, polling, replaying };
  using Retry = std::function<void(std::function<void(bool)>)>;
  using Completion = std::function<void(bool)>;

  struct Environment {
    // Asks the helper client for the approval state of the token's build; replies on any thread.
    std::function<void(const std::string& token, std::function<void(PrivilegedHelperApprovalState)>)> stateProvider;
    // Runs the block on the main thread after the delay.
    std::function<void(double seconds, std::function<void()>)> scheduler;
    // Runs the block on the main thread (replies hop there).
    std::function<void(std::function<void()>)> runOnMain;
    std::function<void(bool)> cycleStateChanged;
  };

  static constexpr double stateReplyTimeout = 10.0;
  static constexpr double resignTimeout = 10.0;
  static constexpr double returnTimeout = 300.0;
  static const std::vector<double>& retryDelays();

  // The shared coordinator: the shared helper client, the main executor, the shared activity flag.
  static SystemIconApprovalCoordinator& shared();
  static std::shared_ptr<SystemIconApprovalCoordinator> make(Environment environment);

  // True exactly when this call started a new approval cycle (the caller then opens the settings).
  bool enqueue(const std::string& key, const std::string& token, Retry retry, Completion completion);
  void beginWaitingForResign();
  void noteApplicationDidResignActive();
  void noteApplicationDidBecomeActive();
  void allowNewCycleIfIdle();
  void cancelPendingOperations();
  void requestApprovalState(int attempt, std::uint64_t generation);

  Phase phase() const { return phase_; }
  bool suppressesNewCycle() const { return suppressesNewCycle_; }
  std::size_t pendingCount() const { return pending_.size(); }

 private:
  struct PendingOperation {
    std::string id;
    std::string key;
    Retry retry;
    Completion completion;
  };

  explicit SystemIconApprovalCoordinator(Environment environment) : environment_(std::move(environment)) {}
  void failCycle();
  void reset();
  void handleStateReply(PrivilegedHelperApprovalState state, int attempt, std::uint64_t generation);
  void beginReplay();
  void replay(const PendingOperation& operation);
  void handleReplayResult(const PendingOperation& operation, bool success, std::uint64_t generation);

  Environment environment_;
  Phase phase_ = Phase::idle;
  std::optional<std::string> token_;
  std::uint64_t generation_ = 0;
  std::vector<PendingOperation> pending_;
  std::set<std::string> completedReplayIDs_;
  bool suppressesNewCycle_ = false;
};

namespace SystemIconService {

using ApprovalResult = std::optional<platform::Error>;  // none: success
using ApprovalOperation =
    std::function<void(PrivilegedHelperRegistrationPolicy, std::function<void(ApprovalResult)>)>;

// What the approval entry reaches outside itself.
struct ApprovalEntryEnvironment {
  SystemIconApprovalCoordinator* coordinator = nullptr;
  // The token of the build awaiting approval (the helper client's verified fingerprint), or none.
  std::function<void(std::function<void(std::optional<std::string>)>)> verifiedHelperFingerprint;
  std::function<void()> openHelperApprovalSettings;
  std::function<void(std::function<void()>)> runOnMain;

  static ApprovalEntryEnvironment live();
};

bool isApprovalRequired(const platform::Error& error);

// Enters the approval cycle for an approval-required failure of an interactive request that allows one;
// otherwise delivers the result to the completion on the main thread.
void handleHelperApprovalRequired(const ApprovalEntryEnvironment& environment, ApprovalResult result,
                                  bool approvalCycleAllowed, bool interactive, const std::string& key,
                                  ApprovalOperation operation, std::function<void(ApprovalResult)> completion);
void handleHelperApprovalRequired(ApprovalResult result, bool approvalCycleAllowed, bool interactive,
                                  const std::string& key, ApprovalOperation operation,
                                  std::function<void(ApprovalResult)> completion);

// The failure presenter's step for the approval-required error: the setup guide marks approval as pending.
void noteHelperApprovalPending();

}  // namespace SystemIconService

}  // namespace quillet::systemicons
