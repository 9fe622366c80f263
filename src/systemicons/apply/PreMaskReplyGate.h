#pragma once
// The small objects that make the Finder pre-mask chains safe: a gate that lets only the first reply of a step
// through, a completion that runs its body at most once, the chain's outcome, and the reply handlers that link
// the mask step, the next step and the rollback into one outcome. Replies may arrive on any thread, two at once
// for one step; no callback is ever called with a lock held.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "platform/Error.h"
#include "systemicons/helperclient/PrivilegedHelperMemos.h"

namespace quillet::systemicons {

inline constexpr const char* kFinderPreMaskErrorDomain = "orvex.Quillet.SystemIconFinderPreMask";
inline constexpr const char* kPendingRecoveryErrorDomain = "orvex.Quillet.SystemIconPendingRecovery";

// A step's reply: its value or its error.
template <class T>
using PreMaskReply = std::variant<T, platform::Error>;

// One per step; open until the first reply consumes it (consume() answers true for the first caller only).
using SystemIconFinderPreMaskReplyGate = PrivilegedHelperSingleReplyGate;

template <class T>
struct SystemIconFinderPreMaskOutcome {
  struct Ready {
    T value;
  };
  struct Failed {
    platform::Error error;
    bool rollbackConfirmed = false;
  };
  std::variant<Ready, Failed> storage;

  static SystemIconFinderPreMaskOutcome ready(T value) { return {Ready{std::move(value)}}; }
  static SystemIconFinderPreMaskOutcome failed(platform::Error error, bool rollbackConfirmed) {
    return {Failed{std::move(error), rollbackConfirmed}};
  }
  const Ready* readyValue() const { return std::get_if<Ready>(&storage); }
  const Failed* failure() const { return std::get_if<Failed>(&storage); }
};

// The error of a rollback that could not be confirmed (domain "orvex.Quillet.SystemIconFinderPreMask", code 1).
platform::Error unconfirmedRollbackError(const platform::Error& stepError, const platform::Error& rollbackError);
// The confirmed-rollback recording errors (domain "orvex.Quillet.SystemIconPendingRecovery", codes 1 and 2).
platform::Error pendingRecoveryError(int code);

// The rollback step: undoes the mask and reports no error on success.
using PreMaskRollbackStep = std::function<void(std::function<void(std::optional<platform::Error>)>)>;
using PreMaskNeedsRollback = std::function<bool(const platform::Error&)>;

template <class T>
class SystemIconFinderPreMaskCompletion final
    : public std::enable_shared_from_this<SystemIconFinderPreMaskCompletion<T>> {
 public:
  using Outcome = SystemIconFinderPreMaskOutcome<T>;
  using Body = std::function<void(Outcome)>;
  using Gate = std::shared_ptr<SystemIconFinderPreMaskReplyGate>;
  using Self = std::shared_ptr<SystemIconFinderPreMaskCompletion>;
  using NextStep = std::function<void(std::function<void(PreMaskReply<T>)>)>;

  explicit SystemIconFinderPreMaskCompletion(Body body) : body_(std::move(body)) {}

  // Runs the body with the first outcome only.
  void complete(Outcome outcome) {
    Body body;
    {
      std::lock_guard guard(lock_);
      body = std::move(body_);
      body_ = nullptr;
    }
    if (body) body(std::move(outcome));
  }

  // The mask step's reply. V is the mask's value; next receives it and starts the next step.
  template <class V>
  static void handleHelperReply(PreMaskReply<V> reply, const Gate& gate,
                                std::function<void(V, std::function<void(PreMaskReply<T>)>)> next,
                                const Self& completion, PreMaskRollbackStep rollback, PreMaskNeedsRollback needsRollback) {
    if (!gate->consume()) return;
    if (auto* error = std::get_if<platform::Error>(&reply)) {
      if (!needsRollback || !needsRollback(*error)) {
        completion->complete(Outcome::failed(*error, true));
        return;
      }
      startRollback(*error, completion, std::move(rollback));
      return;
    }
    V value = std::move(std::get<V>(reply));
    auto nextGate = std::make_shared<SystemIconFinderPreMaskReplyGate>();
    next(std::move(value), [nextGate, completion, rollback](PreMaskReply<T> nextReply) {
      handleNextStepReply(std::move(nextReply), nextGate, completion, rollback);
    });
  }

  static void handleNextStepReply(PreMaskReply<T> reply, const Gate& gate, const Self& completion,
                                  PreMaskRollbackStep rollback) {
    if (!gate->consume()) return;
    if (auto* error = std::get_if<platform::Error>(&reply)) {
      startRollback(*error, completion, std::move(rollback));
      return;
    }
    completion->complete(Outcome::ready(std::move(std::get<T>(reply))));
  }

  static void completeAfterRollback(std::optional<platform::Error> rollbackError, const Gate& gate,
                                    const Self& completion, const platform::Error& stepError) {
    if (!gate->consume()) return;
    if (!rollbackError) {
      completion->complete(Outcome::failed(stepError, true));
    } else {
      completion->complete(Outcome::failed(unconfirmedRollbackError(stepError, *rollbackError), false));
    }
  }

 private:
  static void startRollback(const platform::Error& stepError, const Self& completion, PreMaskRollbackStep rollback) {
    auto gate = std::make_shared<SystemIconFinderPreMaskReplyGate>();
    rollback([gate, completion, stepError](std::optional<platform::Error> rollbackError) {
      completeAfterRollback(std::move(rollbackError), gate, completion, stepError);
    });
  }

  std::mutex lock_;
  Body body_;
};

// A confirmation step tried at most twice: a retryable failure (while retry is allowed) runs the operation once
// more with a fresh gate; any other outcome goes to onSuccess or onFailure.
template <class V>
void handleConfirmationReply(PreMaskReply<V> reply, const std::shared_ptr<SystemIconFinderPreMaskReplyGate>& gate,
                             bool retryAllowed, std::function<bool(const platform::Error&)> retryable,
                             std::function<void(std::function<void(PreMaskReply<V>)>)> operation,
                             std::function<void(platform::Error)> onFailure, std::function<void(V)> onSuccess) {
  if (!gate->consume()) return;
  if (auto* error = std::get_if<platform::Error>(&reply)) {
    if (retryAllowed && retryable && retryable(*error)) {
      auto nextGate = std::make_shared<SystemIconFinderPreMaskReplyGate>();
      auto again = operation;
      operation([nextGate, retryable, again, onFailure, onSuccess](PreMaskReply<V> nextReply) {
        handleConfirmationReply<V>(std::move(nextReply), nextGate, false, retryable, again, onFailure, onSuccess);
      });
      return;
    }
    onFailure(*error);
    return;
  }
  onSuccess(std::move(std::get<V>(reply)));
}

// Records a confirmed Finder rollback: stillStaged tells whether the staged icon is still the one whose rollback
// was confirmed (false: code 2), record (optional) writes the record, finalized checks again (false: code 1).
// Errors thrown by any of them go to the completion; success completes with none.
void recordConfirmedRollback(const std::function<bool()>& stillStaged, const std::function<void()>& record,
                             const std::function<bool()>& finalized,
                             const std::function<void(std::optional<platform::Error>)>& completion);

}  // namespace quillet::systemicons
