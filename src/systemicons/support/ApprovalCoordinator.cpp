/*
 * Takes requests that failed for want of the user's approval through one cycle at a time: idle,
 * presenting, waiting for the user to leave, waiting for the return, polling, replaying, and back
 * to idle. handleHelperApprovalRequired is the entry: it fetches the token, hops to the main
 * thread and enqueues a retry together with the caller's completion. The presenter must then call
 * beginWaitingForResign, and the application must report its resign and activate events, or the
 * cycle does not move on. A ready answer replays the waiting operations, while a timeout or
 * refusal fails them together. Each start and end of a cycle raises the generation, which turns
 * older timers and replies into no-ops.
 */
#include "systemicons/support/ApprovalCoordinator.h"

#include <chrono>

#include "platform/Crypto.h"
#include "platform/Dispatch.h"
#include "systemicons/support/HelperApprovalSettings.h"
#include "systemicons/helperclient/PrivilegedHelperFailure.h"
#include "systemicons/helperclient/SetupGuide.h"

namespace quillet::systemicons {

// The object is allocated once and never deleted, so a thread that still asks during process exit
// finds a live mutex.
SystemIconApprovalActivity& SystemIconApprovalActivity::shared() {
  static SystemIconApprovalActivity* activity = new SystemIconApprovalActivity();
  return *activity;
}

bool SystemIconApprovalActivity::isActive() const {
  std::lock_guard guard(lock_);
  return active_;
}

void SystemIconApprovalActivity::setActive(bool active) {
  std::lock_guard guard(lock_);
  active_ = active;
}

// Pauses between state queries, indexed by the attempt that was just answered with "waiting".
// Together they allow six queries with 7.75 seconds of pauses, not counting the time each reply
// takes.
const std::vector<double>& SystemIconApprovalCoordinator::retryDelays() {
  static const std::vector<double> delays{0.25, 0.5, 1, 2, 4};
  return delays;
}

SystemIconApprovalCoordinator& SystemIconApprovalCoordinator::shared() {
  static const std::shared_ptr<SystemIconApprovalCoordinator> coordinator = [] {
    Environment environment;
    environment.stateProvider = [](const std::string& token, std::function<void(PrivilegedHelperApprovalState)> reply) {
      PrivilegedHelperManager::shared().approvalState(token, std::move(reply));
    };
    // Seconds become whole milliseconds and any fraction is cut off, so 0.25 gives 250.
    environment.scheduler = [](double seconds, std::function<void()> block) {
      // The delay runs on a utility queue; the block itself on the main thread.
      platform::DispatchQueue::global(platform::QualityOfService::utility)
          .asyncAfter(std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0)),
                      [block = std::move(block)] { platform::MainExecutor::shared().post(block); });
    };
    environment.runOnMain = [](std::function<void()> block) { platform::MainExecutor::shared().post(std::move(block)); };
    environment.cycleStateChanged = [](bool active) { SystemIconApprovalActivity::shared().setActive(active); };
    return make(std::move(environment));
  }();
  return *coordinator;
}

// The constructor is private, which rules out make_shared. Shared ownership is required, because
// every timer and reply reaches the coordinator through weak_from_this().
std::shared_ptr<SystemIconApprovalCoordinator> SystemIconApprovalCoordinator::make(Environment environment) {
  return std::shared_ptr<SystemIconApprovalCoordinator>(new SystemIconApprovalCoordinator(std::move(environment)));
}

// Main thread only. A refused request gets its completion called with false before this returns,
// so the caller must be ready for an answer on its own stack.
bool SystemIconApprovalCoordinator::enqueue(const std::string& key, const std::string& token, Retry retry,
                                            Completion completion) {
  // After a failed cycle new requests are refused until allowNewCycleIfIdle() lifts the block;
  // otherwise each failing request would send the user to the settings again.
  if (suppressesNewCycle_) {
    if (completion) completion(false);
    return false;
  }
  // The helper is polled with the one stored token, so a request that carries another token cannot
  // share the running cycle.
  if (phase_ != Phase::idle && (!token_ || *token_ != token)) {
    if (completion) completion(false);
    return false;
  }
  // Results are matched by this fresh id and not by the key, since a key may come back in a later
  // request.
  PendingOperation operation{platform::makeUUIDString(), key, std::move(retry), std::move(completion)};
  switch (phase_) {
    case Phase::idle:
      pending_.push_back(std::move(operation));
      token_ = token;
      phase_ = Phase::presenting;
      ++generation_;
      if (environment_.cycleStateChanged) environment_.cycleStateChanged(true);
      return true;
    case Phase::presenting:
    case Phase::waitingForResign:
    case Phase::waitingForReturn:
    case Phase::polling: {
      // Before replay starts, the newest request for a key wins. The older one is taken out of the
      // list first and then told false, so each key waits at most once.
      for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (it->key == key) {
          Completion superseded = std::move(it->completion);
          pending_.erase(it);
          if (superseded) superseded(false);
          break;
        }
      }
      pending_.push_back(std::move(operation));
      return false;
    }
    case Phase::replaying:
      // During replay the older request wins instead, because its retry may already be running.
      // Answered operations stay in the list until the cycle ends, so a key that has already
      // finished is refused too.
      for (const auto& existing : pending_) {
        if (existing.key == key) {
          if (operation.completion) operation.completion(false);
          return false;
        }
      }
      // The operation must be in the list before it is replayed: its result is looked up there,
      // and an operation without a retry is answered inside replay(). The longer list also keeps
      // the cycle open until this one is answered.
      pending_.push_back(operation);
      replay(operation);
      return false;
  }
  return false;
}

// Starts the time limits for leaving and returning; it has an effect only right after a cycle was
// created.
void SystemIconApprovalCoordinator::beginWaitingForResign() {
  if (phase_ != Phase::presenting) return;
  phase_ = Phase::waitingForResign;
  const std::uint64_t generation = generation_;
  std::weak_ptr<SystemIconApprovalCoordinator> weak = weak_from_this();
  // The second limit starts when the first timer fires, not when the user leaves. Someone who
  // leaves after 3 seconds and stays away fails the cycle at about 310 seconds. If polling has
  // already begun by the 10 second mark, neither branch applies.
  environment_.scheduler(resignTimeout, [weak, generation] {
    auto self = weak.lock();
    if (!self || self->generation_ != generation) return;
    if (self->phase_ == Phase::waitingForResign) {
      self->failCycle();
    } else if (self->phase_ == Phase::waitingForReturn) {
      self->environment_.scheduler(returnTimeout, [weak, generation] {
        auto inner = weak.lock();
        if (!inner || inner->generation_ != generation || inner->phase_ != Phase::waitingForReturn) return;
        inner->failCycle();
      });
    }
  });
}

void SystemIconApprovalCoordinator::noteApplicationDidResignActive() {
  if (phase_ == Phase::waitingForResign) phase_ = Phase::waitingForReturn;
}

// An activation counts only after a recorded resign, so one that arrives while the settings are
// still opening does not start the polling.
void SystemIconApprovalCoordinator::noteApplicationDidBecomeActive() {
  if (phase_ != Phase::waitingForReturn) return;
  phase_ = Phase::polling;
  requestApprovalState(0, generation_);
}

void SystemIconApprovalCoordinator::allowNewCycleIfIdle() {
  if (phase_ == Phase::idle) suppressesNewCycle_ = false;
}

// Unlike failCycle(), this leaves new cycles allowed. The operations are moved out before reset()
// clears the list, and they are answered after it, so a completion already sees an idle
// coordinator.
void SystemIconApprovalCoordinator::cancelPendingOperations() {
  if (phase_ == Phase::idle) return;
  std::vector<PendingOperation> taken = std::move(pending_);
  reset();
  for (auto& operation : taken) {
    if (operation.completion) operation.completion(false);
  }
}

void SystemIconApprovalCoordinator::requestApprovalState(int attempt, std::uint64_t generation) {
  if (generation != generation_ || phase_ != Phase::polling || !token_) return;
  // Attempts within a cycle share one generation, so the generation cannot tell a late timer of
  // attempt 0 from attempt 1. This gate, new for each attempt, does: whichever of reply and
  // timeout comes first uses it up, and the other does nothing.
  auto gate = std::make_shared<SystemIconApprovalReplyGate>();
  std::weak_ptr<SystemIconApprovalCoordinator> weak = weak_from_this();
  environment_.scheduler(stateReplyTimeout, [weak, gate, generation] {
    if (!gate->consume()) return;
    auto self = weak.lock();
    if (!self || self->generation_ != generation || self->phase_ != Phase::polling) return;
    self->failCycle();
  });
  auto runOnMain = environment_.runOnMain;
  environment_.stateProvider(*token_, [weak, gate, attempt, generation, runOnMain](PrivilegedHelperApprovalState state) {
    if (!gate->consume()) return;
    // The reply may arrive on any thread, so only the gate is touched here; phase and generation
    // are checked again on the main thread.
    runOnMain([weak, state, attempt, generation] {
      if (auto self = weak.lock()) self->handleStateReply(state, attempt, generation);
    });
  });
}

void SystemIconApprovalCoordinator::handleStateReply(PrivilegedHelperApprovalState state, int attempt,
                                                     std::uint64_t generation) {
  if (generation != generation_ || phase_ != Phase::polling) return;
  switch (state) {
    case PrivilegedHelperApprovalState::none:
      failCycle();
      return;
    case PrivilegedHelperApprovalState::waiting: {
      const auto& delays = retryDelays();
      // Attempt 0 waits 0.25 seconds before attempt 1, and attempt 4 waits 4 seconds before
      // attempt 5. If attempt 5 still hears "waiting", no delay is left and the cycle fails.
      if (attempt < static_cast<int>(delays.size())) {
        std::weak_ptr<SystemIconApprovalCoordinator> weak = weak_from_this();
        environment_.scheduler(delays[static_cast<std::size_t>(attempt)], [weak, attempt, generation] {
          if (auto self = weak.lock()) self->requestApprovalState(attempt + 1, generation);
        });
      } else {
        failCycle();
      }
      return;
    }
    case PrivilegedHelperApprovalState::ready:
      beginReplay();
      return;
  }
}

void SystemIconApprovalCoordinator::beginReplay() {
  // The cycle normally ends when a replay result arrives. With an empty list none would come, so
  // it is ended here.
  if (phase_ != Phase::polling || pending_.empty()) {
    std::vector<PendingOperation> taken = std::move(pending_);
    reset();
    for (auto& operation : taken) {
      if (operation.completion) operation.completion(false);
    }
    return;
  }
  phase_ = Phase::replaying;
  completedReplayIDs_.clear();
  // The loop runs over a copy because replay() can answer an operation at once, and that may
  // append to the member list or clear it.
  const std::vector<PendingOperation> operations = pending_;
  for (const auto& operation : operations) replay(operation);
}

void SystemIconApprovalCoordinator::replay(const PendingOperation& operation) {
  auto gate = std::make_shared<SystemIconApprovalReplyGate>();
  std::weak_ptr<SystemIconApprovalCoordinator> weak = weak_from_this();
  const std::uint64_t generation = generation_;
  auto runOnMain = environment_.runOnMain;
  // An operation without a retry counts as failed at once; left unanswered, it would keep the
  // cycle in the replaying phase.
  if (!operation.retry) {
    handleReplayResult(operation, false, generation);
    return;
  }
  operation.retry([weak, gate, operation, generation, runOnMain](bool success) {
    if (!gate->consume()) return;
    runOnMain([weak, operation, success, generation] {
      if (auto self = weak.lock()) self->handleReplayResult(operation, success, generation);
    });
  });
}

void SystemIconApprovalCoordinator::handleReplayResult(const PendingOperation& operation, bool success,
                                                       std::uint64_t generation) {
  if (generation != generation_ || phase_ != Phase::replaying) return;
  // An id counts once. A second result for it would otherwise call the completion again.
  if (!completedReplayIDs_.insert(operation.id).second) return;
  for (const auto& each : pending_) {
    if (each.id == operation.id) {
      if (each.completion) each.completion(success);
      break;
    }
  }
  if (generation != generation_ || phase_ != Phase::replaying) return;  // a completion may have cancelled
  // Answered operations are not removed, so the two sizes can be compared. With two waiting
  // operations and one added during replay, the cycle ends at the third result.
  if (completedReplayIDs_.size() >= pending_.size()) reset();
}

// The block on new cycles is set before any completion runs, so a completion that enqueues again
// at once is refused and does not open a new cycle.
void SystemIconApprovalCoordinator::failCycle() {
  suppressesNewCycle_ = true;
  std::vector<PendingOperation> taken = std::move(pending_);
  reset();
  for (auto& operation : taken) {
    if (operation.completion) operation.completion(false);
  }
}

void SystemIconApprovalCoordinator::reset() {
  phase_ = Phase::idle;
  token_.reset();
  pending_.clear();
  completedReplayIDs_.clear();
  // Timers and replies still under way hold the old number and are dropped when they arrive.
  ++generation_;
  if (environment_.cycleStateChanged) environment_.cycleStateChanged(false);
}

namespace SystemIconService {

// Both parts must match, since the same number in another error domain means something else.
bool isApprovalRequired(const platform::Error& error) {
  return error.domain == kPrivilegedHelperErrorDomain &&
         error.code == static_cast<std::int64_t>(PrivilegedHelperFailure::Case::approvalRequired);
}

ApprovalEntryEnvironment ApprovalEntryEnvironment::live() {
  ApprovalEntryEnvironment environment;
  environment.coordinator = &SystemIconApprovalCoordinator::shared();
  environment.verifiedHelperFingerprint = [](std::function<void(std::optional<std::string>)> completion) {
    PrivilegedHelperManager::shared().verifiedHelperFingerprint(std::move(completion));
  };
  environment.runOnMain = [](std::function<void()> block) { platform::MainExecutor::shared().post(std::move(block)); };
  // The coordinator waits for the user to leave, the guide opens Login Items.
  environment.openHelperApprovalSettings = [] { SystemIconService::openHelperApprovalSettings(); };
  return environment;
}

// The completion runs through runOnMain on every path. A success, a different error, or a request
// that may not enter the cycle is passed on unchanged.
void handleHelperApprovalRequired(const ApprovalEntryEnvironment& environment, ApprovalResult result,
                                  bool approvalCycleAllowed, bool interactive, const std::string& key,
                                  ApprovalOperation operation, std::function<void(ApprovalResult)> completion) {
  if (!result || !approvalCycleAllowed || !interactive || !isApprovalRequired(*result)) {
    environment.runOnMain([completion = std::move(completion), result] {
      if (completion) completion(result);
    });
    return;
  }
  // The coordinator reports only true or false. The relay carries the error beside it, beginning
  // with the approval error and then given the replay's result, so that a failed cycle can still
  // deliver an error.
  auto relay = std::make_shared<ApprovalResultRelay>(*result);
  const ApprovalEntryEnvironment env = environment;
  auto wrapped = [relay, env, completion](bool success) {
    const ApprovalResult delivered = success ? ApprovalResult() : ApprovalResult(relay->resolvedError());
    env.runOnMain([completion, delivered] {
      if (completion) completion(delivered);
    });
  };
  auto retry = [env, key, operation, relay](std::function<void(bool)> answer) {
    operation(PrivilegedHelperRegistrationPolicy::registerIfNeeded,
              [env, key, operation, relay, answer](ApprovalResult replayResult) {
                // The replay's result comes back through this function with the cycle disallowed.
                // A second approval-required error is therefore recorded as the result and cannot
                // start a cycle inside a cycle.
                handleHelperApprovalRequired(env, replayResult, false, true, key, operation,
                                             [relay, answer](ApprovalResult delivered) { relay->record(delivered, answer); });
              });
  };
  environment.verifiedHelperFingerprint([env, key, retry, wrapped](std::optional<std::string> token) {
    env.runOnMain([env, key, retry, wrapped, token] {
      // Without a token the helper could not be asked about its approval, so the request ends with
      // its original error instead of waiting.
      if (!token || !env.coordinator) {
        wrapped(false);
        return;
      }
      // Requests that join a running cycle get false here and simply wait, so the settings open
      // once for all of them.
      if (env.coordinator->enqueue(key, *token, retry, wrapped) && env.openHelperApprovalSettings) {
        env.openHelperApprovalSettings();
      }
    });
  });
}

void handleHelperApprovalRequired(ApprovalResult result, bool approvalCycleAllowed, bool interactive,
                                  const std::string& key, ApprovalOperation operation,
                                  std::function<void(ApprovalResult)> completion) {
  handleHelperApprovalRequired(ApprovalEntryEnvironment::live(), std::move(result), approvalCycleAllowed, interactive,
                               key, std::move(operation), std::move(completion));
}

void noteHelperApprovalPending() {
  platform::MainExecutor::shared().post([] { SetupGuideController::shared().markHelperApprovalPending(); });
}

}  // namespace SystemIconService

}  // namespace quillet::systemicons
