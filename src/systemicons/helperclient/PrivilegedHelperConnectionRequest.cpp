/*
 * Drives one helper request from connection to completion: a health check, at most one restart of
 * the helper, then the caller's operation on the connection that passed the check. Once started,
 * state changes run as blocks on the request's state queue, so the fields need no lock; connection
 * threads and timers hop there first. Every connection gets a token, and a callback whose token is
 * no longer active is dropped, which keeps late news of a closed connection from steering the
 * current one. A timeout covers each phase, and finish() delivers the result once.
 */
#include "systemicons/helperclient/PrivilegedHelperConnectionRequest.h"

#include <chrono>
#include <cmath>

#include "contract/HelperClientAuthorisation.h"
#include "contract/HelperFingerprint.h"
#include "contract/HelperProtocol.h"
#include "platform/MainBundle.h"

namespace quillet::systemicons {

namespace xpc = platform::xpc;
namespace sel = contract::selectors;

namespace {

// Delayed work of every request (timeouts, reconnect delays) waits here rather than on the request's own
// queue, so a finished request's queue never waits for a cancelled timeout. Never destroyed.
platform::DispatchQueue& timerQueue() {
  static auto* queue = new platform::DispatchQueue("orvex.Quillet.helper-request-timers");
  return *queue;
}

std::chrono::milliseconds toMilliseconds(double seconds) {
  // Rounds to the nearest millisecond and lifts negative values to zero: 0.25 becomes 250 and -1
  // becomes 0.
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(std::max(0.0, seconds) * 1000.0)));
}

std::string secondsText(double seconds) {
  // 30.0 reads "30"; 2.5 is first written "2.500000" and loses its trailing zeros to read "2.5".
  if (seconds == std::floor(seconds)) return std::to_string(static_cast<long long>(seconds));
  std::string text = std::to_string(seconds);
  while (!text.empty() && text.back() == '0') text.pop_back();
  return text;
}

std::optional<platform::Error> replyError(const xpc::Array& reply, std::size_t index) {
  // The position of the error depends on the message: 1 for the health check, after the text, and
  // 0 for the restart. A shorter reply or a value of another type there yields no error.
  if (index < reply.size()) {
    if (const auto* error = reply[index].asError()) return xpc::toPlatformError(*error);
  }
  return std::nullopt;
}

}  // namespace

std::shared_ptr<PrivilegedHelperConnectionRequest> PrivilegedHelperConnectionRequest::make(Configuration configuration) {
  // shared_from_this() and weak_from_this() work only on an object already owned by a shared_ptr,
  // so requests are created through here.
  return std::shared_ptr<PrivilegedHelperConnectionRequest>(new PrivilegedHelperConnectionRequest(std::move(configuration)));
}

PrivilegedHelperConnectionRequest::PrivilegedHelperConnectionRequest(Configuration configuration)
    : configuration_(std::move(configuration)),
      stateQueue_(std::make_shared<platform::DispatchQueue>("orvex.Quillet.helper-request")) {}

PrivilegedHelperUpgradeAction PrivilegedHelperConnectionRequest::upgradeAction(const std::string& health,
                                                                                const std::string& expected,
                                                                                RestartStage stage) {
  if (health == expected) return PrivilegedHelperUpgradeAction::proceed;
  const auto version = contract::parseHelperHealthResponse(health);
  // A differing helper is restarted only if its version parses, lies in 2 to 16 and no restart was
  // tried. Version 5 with a differing text gives gracefulRestart at stage none and reject
  // afterwards; version 1 or unreadable text is rejected at once.
  if (version && *version >= 2 && *version <= 16 && stage == RestartStage::none) {
    return PrivilegedHelperUpgradeAction::gracefulRestart;
  }
  return PrivilegedHelperUpgradeAction::reject;
}

void PrivilegedHelperConnectionRequest::onStateQueue(std::function<void(PrivilegedHelperConnectionRequest&)> body) {
  // The block holds a strong reference, so the request outlives the queued body even if finish()
  // releases keepAlive_ first.
  stateQueue_->async([self = shared_from_this(), body = std::move(body)] { body(*self); });
}

std::function<void(std::function<void(PrivilegedHelperConnectionRequest&)>)>
PrivilegedHelperConnectionRequest::weakOnStateQueue() {
  // Weak references are used for timers and connection handlers: a pending timer does not prolong
  // a finished request, and the request, its connection and the connection's handlers form no
  // ownership cycle. Once the request is gone, the body is silently dropped.
  std::weak_ptr<PrivilegedHelperConnectionRequest> weak = weak_from_this();
  std::weak_ptr<platform::DispatchQueue> queue = stateQueue_;
  return [weak, queue](std::function<void(PrivilegedHelperConnectionRequest&)> body) {
    auto strongQueue = queue.lock();
    if (!strongQueue || weak.expired()) return;
    strongQueue->async([weak, body = std::move(body)] {
      if (auto self = weak.lock()) body(*self);
    });
  };
}

void PrivilegedHelperConnectionRequest::start() {
  // The request owns itself from here until finish(), so the caller may let go of its pointer. A
  // request that never reached finish() would not be freed.
  keepAlive_ = shared_from_this();
  onStateQueue([](PrivilegedHelperConnectionRequest& self) {
    self.scheduleTimeout("The helper did not connect within " + secondsText(self.configuration_.connectionTimeout) +
                             " seconds.",
                         self.configuration_.connectionTimeout);
    self.connect();
  });
}

void PrivilegedHelperConnectionRequest::scheduleTimeout(std::string message, double seconds) {
  // One timeout is in force at a time: arming a new one cancels the last through its shared flag.
  // The timer still fires, but its block reads the flag on the state queue and returns.
  if (timeoutCancelled_) *timeoutCancelled_ = true;
  auto cancelled = std::make_shared<bool>(false);
  timeoutCancelled_ = cancelled;
  auto post = weakOnStateQueue();
  timerQueue().asyncAfter(toMilliseconds(seconds), [post, cancelled, message = std::move(message)] {
    post([cancelled, message](PrivilegedHelperConnectionRequest& self) {
      if (*cancelled || self.finished_) return;
      // A system restart is suggested only while the helper has not answered a health check in any
      // attempt; an answer shows that it can be reached.
      const bool restart = !self.operationStarted_ && !self.hasReceivedHealthResponse_ &&
                           self.configuration_.shouldRecommendSystemRestart();
      self.fail(restart ? PrivilegedHelperFailure::systemRestartRequired(message)
                        : PrivilegedHelperFailure::requestFailed(message));
    });
  });
}

std::shared_ptr<HelperXpcConnection> PrivilegedHelperConnectionRequest::openConnection(std::int64_t token,
                                                                                       const char* invalidatedText,
                                                                                       const char* interruptedText) {
  auto connection =
      std::make_shared<HelperXpcConnection>(configuration_.serviceManager, configuration_.helperRequirement,
                                            contract::makeHelperXPCInterface(), toMilliseconds(configuration_.callTimeout));
  auto post = weakOnStateQueue();
  // The handlers carry the token of this connection, so the caller must have made it the active
  // one before opening; otherwise a failure would be ignored.
  connection->setInvalidationHandler([post, token, text = std::string(invalidatedText)] {
    post([token, text](PrivilegedHelperConnectionRequest& self) { self.connectionFailed(token, text); });
  });
  connection->setInterruptionHandler([post, token, text = std::string(interruptedText)] {
    post([token, text](PrivilegedHelperConnectionRequest& self) { self.connectionFailed(token, text); });
  });
  activeConnection_ = connection;
  return connection;
}

void PrivilegedHelperConnectionRequest::connect() {
  if (finished_) return;
  const std::int64_t token = ++nextToken_;
  activeToken_ = token;
  // These two flags belong to one attempt and start afresh. restartStage_ and
  // hasReceivedHealthResponse_ are left alone, since they describe the whole request and limit it
  // to one restart.
  healthHandled_ = false;
  operationStarted_ = false;
  auto connection =
      openConnection(token, "The XPC connection was invalidated.", "The XPC connection was interrupted.");
  auto post = weakOnStateQueue();
  // One broken call can report twice, through this error handler and then through the invalidation
  // or interruption handler. Both bring the same token, and the first one handled retires it, so
  // the second has no effect.
  HelperProxy proxy(connection, [post, token](const platform::Error& error) {
    const bool notAuthorised = contract::isHelperNotAuthorisedError(error);
    post([token, notAuthorised, description = error.description](PrivilegedHelperConnectionRequest& self) {
      if (notAuthorised) return self.userNotAuthorised(token);
      self.connectionFailed(token, description);
    });
  });
  auto self = shared_from_this();
  // The reply callback keeps a copy of the proxy, and with it the connection, so that the
  // operation can later run on the connection whose health was checked.
  proxy.send(std::string(sel::healthCheck), {}, [self, token, proxy](xpc::Array reply) {
    std::optional<std::string> health;
    if (!reply.empty()) {
      if (const auto* text = reply[0].as<std::string>()) health = *text;
    }
    auto error = replyError(reply, 1);
    self->onStateQueue([token, proxy, health, error](PrivilegedHelperConnectionRequest& request) {
      request.handleHealthReply(token, proxy, health, error);
    });
  });
}

void PrivilegedHelperConnectionRequest::handleHealthReply(std::int64_t token, HelperProxy proxy,
                                                          std::optional<std::string> health,
                                                          std::optional<platform::Error> error) {
  if (finished_ || !activeToken_ || *activeToken_ != token || healthHandled_) return;
  healthHandled_ = true;
  if (error) return connectionFailed(token, error->description);
  if (!health) return connectionFailed(token, "The helper returned an invalid health response.");
  hasReceivedHealthResponse_ = true;
  switch (upgradeAction(*health, configuration_.expectedHealthResponse, restartStage_)) {
    case PrivilegedHelperUpgradeAction::proceed:
      return runOperation(token, std::move(proxy));
    case PrivilegedHelperUpgradeAction::gracefulRestart: {
      restartStage_ = RestartStage::graceful;
      // Remembering the token lets connectionFailed() read a connection lost during the restart as
      // the helper going down, and reconnect instead of failing.
      gracefulRestartToken_ = token;
      scheduleTimeout("The helper did not finish pending work before restarting.", configuration_.operationTimeout);
      auto self = shared_from_this();
      proxy.send(std::string(sel::restartAfterPendingOperations), {}, [self, token](xpc::Array reply) {
        auto error = replyError(reply, 0);
        self->onStateQueue([token, error](PrivilegedHelperConnectionRequest& request) {
          request.handleGracefulRestartReply(token, error);
        });
      });
      return;
    }
    case PrivilegedHelperUpgradeAction::reject: {
      if (restartStage_ == RestartStage::graceful) {
        return fail(PrivilegedHelperFailure::requestFailed("The restarted helper still does not match the packaged helper."));
      }
      const auto version = contract::parseHelperHealthResponse(*health);
      return fail(PrivilegedHelperFailure::requestFailed("The running helper uses unsupported protocol version " +
                                                         (version ? std::to_string(*version) : std::string("unknown")) +
                                                         "."));
    }
  }
}

void PrivilegedHelperConnectionRequest::runOperation(std::int64_t token, HelperProxy proxy) {
  const auto fingerprint = configuration_.currentFingerprint();
  if (!fingerprint) {
    return fail(PrivilegedHelperFailure::requestFailed(platform::MainBundle::displayName() +
                                                       " could not verify the packaged helper after launch."));
  }
  configuration_.markVerified(*fingerprint);
  // Set before the operation is called: from here on a lost connection must not lead to a retry,
  // because the operation may already have had an effect.
  operationStarted_ = true;
  scheduleTimeout("The helper operation did not finish within " + secondsText(configuration_.operationTimeout) +
                      " seconds. Its final state is unknown; wait before trying again.",
                  configuration_.operationTimeout);
  auto self = shared_from_this();
  // The operation may complete on any thread, so its result is moved to the state queue. A
  // completion that arrives after the timeout has ended the request is discarded by the check
  // below.
  configuration_.operation(std::move(proxy), [self, token](std::optional<platform::Error> error) {
    self->onStateQueue([token, error](PrivilegedHelperConnectionRequest& request) {
      if (request.finished_ || !request.activeToken_ || *request.activeToken_ != token) return;
      request.finish(error);
    });
  });
}

void PrivilegedHelperConnectionRequest::handleGracefulRestartReply(std::int64_t token,
                                                                   std::optional<platform::Error> error) {
  if (finished_ || !activeToken_ || *activeToken_ != token) return;
  gracefulRestartToken_.reset();
  if (error) {
    return fail(PrivilegedHelperFailure::requestFailed("The helper could not restart after pending work: " +
                                                       error->description));
  }
  reconnect(token);
}

void PrivilegedHelperConnectionRequest::userNotAuthorised(std::int64_t token) {
  if (finished_ || !activeToken_ || *activeToken_ != token) return;
  // The daemon serves this user on no connection: no restart or retry can help.
  fail(PrivilegedHelperFailure::requestFailed(
      contract::helperNotAuthorisedMessage(platform::MainBundle::displayName() + " Helper")));
}

void PrivilegedHelperConnectionRequest::connectionFailed(std::int64_t token, const std::string& message) {
  if (finished_ || !activeToken_ || *activeToken_ != token) return;
  // This comes before the other cases because losing the connection is an expected result of
  // asking for a restart. An empty optional equals no token, so outside a restart neither
  // comparison holds.
  if (token == recoveryRestartToken_ || token == gracefulRestartToken_) return reconnect(token);
  const bool restart = configuration_.shouldRecommendSystemRestart();
  if (!operationStarted_) {
    if (restart && !hasReceivedHealthResponse_) return fail(PrivilegedHelperFailure::systemRestartRequired(message));
    // The first failure before the operation leads to one recovery restart; a failure after that,
    // with the stage already graceful, falls through to the final error.
    if (restartStage_ == RestartStage::none) return recoveryRestart(token);
  }
  if (operationStarted_) {
    return fail(PrivilegedHelperFailure::requestFailed(
        message + " The helper operation may already have changed the cache; its final state is unknown."));
  }
  fail(PrivilegedHelperFailure::requestFailed(
      "macOS could not start or connect to the signed packaged helper after one safe retry. " + message));
}

void PrivilegedHelperConnectionRequest::recoveryRestart(std::int64_t token) {
  if (restartStage_ != RestartStage::none || operationStarted_) {
    return fail(PrivilegedHelperFailure::requestFailed("The helper could not be safely restarted before the request."));
  }
  // Moving the stage on before anything is sent means that a further failed connection cannot
  // start a second recovery.
  restartStage_ = RestartStage::graceful;
  closeConnection(token);
  scheduleTimeout("The helper did not finish pending work before restarting.", configuration_.operationTimeout);
  // If the failed attempt had token 4, this connection gets 5 and the next connect() gets 6, so
  // callbacks from the three cannot be confused.
  const std::int64_t restartToken = ++nextToken_;
  activeToken_ = restartToken;
  recoveryRestartToken_ = restartToken;
  // The restart message's reply carries only an error, so the interface's collection classes do not matter.
  auto connection = openConnection(restartToken, "The helper restart connection was invalidated.",
                                   "The helper restart connection was interrupted.");
  auto post = weakOnStateQueue();
  // A restart message that could not be delivered still leads to a reconnect, since the next
  // health check decides whether the helper is usable. Only an error inside the helper's reply
  // ends the request here.
  HelperProxy proxy(connection, [post, restartToken](const platform::Error&) {
    post([restartToken](PrivilegedHelperConnectionRequest& self) { self.reconnect(restartToken); });
  });
  auto self = shared_from_this();
  proxy.send(std::string(sel::restartAfterPendingOperations), {}, [self, restartToken](xpc::Array reply) {
    auto error = replyError(reply, 0);
    self->onStateQueue([restartToken, error](PrivilegedHelperConnectionRequest& request) {
      if (request.finished_ || !request.activeToken_ || *request.activeToken_ != restartToken) return;
      if (!error) return request.reconnect(restartToken);
      request.recoveryRestartToken_.reset();
      request.fail(PrivilegedHelperFailure::requestFailed("The helper could not restart after pending work: " +
                                                          error->description));
    });
  });
}

void PrivilegedHelperConnectionRequest::reconnect(std::int64_t token) {
  if (finished_ || !activeToken_ || *activeToken_ != token) return;
  gracefulRestartToken_.reset();
  recoveryRestartToken_.reset();
  closeConnection(token);
  // The time starts before the reconnect delay and includes it: with a timeout of 10 seconds and a
  // delay of 1, about 9 remain for connecting.
  scheduleTimeout("The restarted helper did not connect within " + secondsText(configuration_.connectionTimeout) +
                      " seconds.",
                  configuration_.connectionTimeout);
  auto post = weakOnStateQueue();
  timerQueue().asyncAfter(toMilliseconds(configuration_.reconnectDelay), [post] {
    // No token is active during the delay, so callbacks of the old connection are ignored. If the
    // timeout ends the request meanwhile, connect() returns at its first check.
    post([](PrivilegedHelperConnectionRequest& self) { self.connect(); });
  });
}

void PrivilegedHelperConnectionRequest::closeConnection(std::int64_t token) {
  if (!activeToken_ || *activeToken_ != token) return;
  // The token is retired before the connection is invalidated, so callbacks already queued for it
  // find no match.
  activeToken_.reset();
  auto connection = std::move(activeConnection_);
  activeConnection_.reset();
  if (connection) connection->invalidate();
}

void PrivilegedHelperConnectionRequest::finish(Result result) {
  if (finished_) return;
  // Set before the completion runs, so a timeout, reply or failure handled later cannot report a
  // second result.
  finished_ = true;
  if (timeoutCancelled_) *timeoutCancelled_ = true;
  timeoutCancelled_.reset();
  if (activeToken_) closeConnection(*activeToken_);
  // Moving the completion out and clearing the field frees what it captured when this call
  // returns, even if someone still holds the request.
  auto completion = std::move(configuration_.completion);
  configuration_.completion = nullptr;
  if (completion) completion(std::move(result));
  // Released last, because the self-reference may be what keeps the request alive; the running
  // state queue block still holds its own.
  keepAlive_.reset();
}

}  // namespace quillet::systemicons
