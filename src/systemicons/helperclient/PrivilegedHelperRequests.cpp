// The request pipeline of the manager: the request gate, the registration check, the daemon's requirement and
// health text, and the connection request that carries the caller's operation.
#include <chrono>

#include "contract/CodeSigningIdentity.h"
#include "contract/HelperFingerprint.h"
#include "systemicons/helperclient/PrivilegedHelperConnectionRequest.h"
#include "systemicons/helperclient/PrivilegedHelperManager.h"

namespace quillet::systemicons {

using Phase = PrivilegedHelperRequestTiming::Phase;

void PrivilegedHelperManager::writeTimingLine(const PrivilegedHelperRequestTiming& timing,
                                              const std::optional<platform::Error>& error) const {
  environment_.timingLog.debug("{}", {platform::pub(timing.line(error))});
}

// Ends a request that never got as far as a connection request. The finished mark comes before the
// line is written so that the line can include it. releaseGate must be true exactly when this
// request holds the gate.
void PrivilegedHelperManager::endRequestEarly(const std::shared_ptr<PrivilegedHelperRequestTiming>& timing,
                                              const platform::Error& error, bool releaseGate,
                                              const Completion& completion) {
  timing->mark(Phase::finished);
  writeTimingLine(*timing, error);
  // The gate is freed before the caller hears the result, so a completion that starts another
  // request does not leave it waiting on this one.
  if (releaseGate) requestGate_.release();
  completion(error);
}

namespace {

// A request whose manager went away while it waited still completes, once.
void completeWithoutManager(const PrivilegedHelperManager::Completion& completion) {
  completion(privilegedHelperNSError(PrivilegedHelperFailure::requestFailed("The helper client is no longer available.")));
}

}  // namespace

// Takes a request through three queue hops: preparation queue, gate queue, preparation queue
// again. The blocking wait sits on the gate queue, so preparation work is not held up by an
// earlier request. Operation and completion are moved from hop to hop, which is why the lambdas
// are mutable.
void PrivilegedHelperManager::performRequest(std::shared_ptr<PrivilegedHelperRequestTiming> timing,
                                             PrivilegedHelperRegistrationPolicy policy, Operation operation,
                                             Completion completion) {
  // Queued blocks hold the manager weakly, so waiting requests don't prolong its life; each hop
  // locks it afresh and completes with an error if it is gone.
  std::weak_ptr<PrivilegedHelperManager> weak = weak_from_this();
  preparationQueue_.async([weak, timing, policy, operation = std::move(operation),
                           completion = std::move(completion)]() mutable {
    auto self = weak.lock();
    if (!self) return completeWithoutManager(completion);
    // The wait for the gate is bounded and happens on its own queue, in submission order; the request then
    // comes back to the preparation queue.
    self->gateQueue_.async([weak, timing, policy, operation = std::move(operation),
                            completion = std::move(completion)]() mutable {
      auto manager = weak.lock();
      if (!manager) return completeWithoutManager(completion);
      // The timeout is in seconds and is cut to whole milliseconds: 1.2345 waits for up to 1234
      // ms.
      const auto limit = std::chrono::duration<double>(manager->environment_.requestGateTimeout);
      const bool acquired =
          manager->requestGate_.try_acquire_for(std::chrono::duration_cast<std::chrono::milliseconds>(limit));
      manager->preparationQueue_.async([weak, acquired, timing, policy, operation = std::move(operation),
                                        completion = std::move(completion)]() mutable {
        auto again = weak.lock();
        if (!again) return completeWithoutManager(completion);
        again->continueRequest(acquired, timing, policy, std::move(operation), std::move(completion));
      });
    });
  });
}

// Runs back on the preparation queue once the gate wait is over. When the gate was acquired, every
// path from here must release it once: the early exits through endRequestEarly, the normal path in
// the completion handed to the connection request.
void PrivilegedHelperManager::continueRequest(bool gateAcquired, std::shared_ptr<PrivilegedHelperRequestTiming> timing,
                                              PrivilegedHelperRegistrationPolicy policy, Operation operation,
                                              Completion completion) {
  if (!gateAcquired) {
    // The gate still belongs to the earlier request, so false is passed; releasing it here would
    // let a further request in beside that one.
    return endRequestEarly(
        timing, privilegedHelperNSError(PrivilegedHelperFailure::requestFailed(
                    "An earlier helper request did not finish in time.")),
        false, completion);
  }
  timing->mark(Phase::gateAcquired);
  try {
    if (policy == PrivilegedHelperRegistrationPolicy::requireEnabled) {
      checkEnabled();
    } else {
      ensureRegistered();
    }
  } catch (const platform::ErrorException& failure) {
    // A platform error reaches the caller unchanged, while any other standard exception keeps only
    // its text, wrapped as enableFailed.
    return endRequestEarly(timing, failure.error(), true, completion);
  } catch (const std::exception& failure) {
    return endRequestEarly(timing, privilegedHelperNSError(PrivilegedHelperFailure::enableFailed(failure.what())), true,
                           completion);
  }
  timing->mark(Phase::validated);

  std::string requirement;
  std::string health;
  try {
    // Both derived strings share this key and are told apart by their names in the memo. Each
    // lambda must return a std::string, because any_cast throws on another type, and that would
    // end the request in the catch below.
    const auto key = derivedMemoKey();
    const auto helper = environment_.helperExecutable();
    requirement = std::any_cast<std::string>(helperDerivedMemo_.value("requirement", key, [&]() -> std::any {
      return contract::helperConnectionRequirement(*environment_.codeSigning, helper);
    }));
    health = std::any_cast<std::string>(helperDerivedMemo_.value("health", key, [&]() -> std::any {
      return contract::packagedHelperHealthString(*environment_.codeSigning, helper);
    }));
  } catch (const std::exception& failure) {
    return endRequestEarly(timing, privilegedHelperNSError(PrivilegedHelperFailure::requestFailed(failure.what())),
                           true, completion);
  }

  std::weak_ptr<PrivilegedHelperManager> weak = weak_from_this();
  PrivilegedHelperConnectionRequest::Configuration configuration;
  configuration.helperRequirement = std::move(requirement);
  configuration.expectedHealthResponse = std::move(health);
  configuration.connectionTimeout = environment_.connectionTimeout;
  configuration.operationTimeout = environment_.operationTimeout;
  configuration.reconnectDelay = environment_.reconnectDelay;
  configuration.callTimeout = environment_.callTimeout;
  configuration.serviceManager = environment_.serviceManager;
  // The callbacks hold the manager weakly too. Once it is gone they answer with no fingerprint, do
  // nothing, or recommend no restart.
  configuration.currentFingerprint = [weak]() -> std::optional<std::string> {
    auto self = weak.lock();
    return self ? self->currentFingerprint() : std::nullopt;
  };
  configuration.markVerified = [weak](const std::string& fingerprint) {
    if (auto self = weak.lock()) self->markVerified(fingerprint);
  };
  configuration.shouldRecommendSystemRestart = [weak] {
    auto self = weak.lock();
    return self ? self->shouldRecommendSystemRestart() : false;
  };
  // The first mark wins, so if the operation is run more than once the measured span still begins
  // at its first start.
  configuration.operation = [timing, operation = std::move(operation)](HelperProxy proxy, Reply reply) {
    timing->mark(Phase::operationStarted);
    operation(std::move(proxy), std::move(reply));
  };
  // Same order as in endRequestEarly: mark, log line, gate, caller. The log line and the release
  // need the manager, but the caller's completion runs without it.
  configuration.completion = [weak, timing, completion = std::move(completion)](std::optional<platform::Error> result) {
    timing->mark(Phase::finished);
    if (auto self = weak.lock()) {
      self->writeTimingLine(*timing, result);
      self->requestGate_.release();
    }
    completion(std::move(result));
  };
  PrivilegedHelperConnectionRequest::make(std::move(configuration))->start();
}

}  // namespace quillet::systemicons
