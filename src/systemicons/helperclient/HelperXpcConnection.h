#pragma once
// One connection to the privileged daemon as the request pipeline uses it: messages are sent asynchronously
// and their replies, the proxy's error handler and the connection's invalidation and interruption handlers
// arrive as callbacks on the connection's own threads (as XPC delivers them on its queues).
//
// The XPC stand-in's client is synchronous (one call at a time per connection), so each message is carried by
// a short-lived thread that makes the call; calls on one connection are serialised by the stand-in. The
// connection is opened with the first message. A call is bounded by callTimeout; invalidate() ends a call that
// is waiting, so closing an attempt never waits for the daemon.
//
// A failed call reports the transport error to the message's error handler, then (for a broken or timed-out
// connection, or one that could not be opened) the invalidation or interruption handler. A refusal of one
// message (the daemon dropped its reply, or the reply did not fit the interface) reaches only the error
// handler; the connection stays usable.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/Error.h"
#include "platform/XpcConnection.h"
#include "platform/XpcInterface.h"
#include "systemicons/helperclient/HelperRoles.h"

namespace quillet::systemicons {

class HelperXpcConnection final : public std::enable_shared_from_this<HelperXpcConnection> {
 public:
  using ReplyHandler = std::function<void(platform::xpc::Array reply)>;
  using ErrorHandler = std::function<void(const platform::Error& error)>;

  // The connection is opened through the service manager's connect().
  HelperXpcConnection(std::shared_ptr<HelperServiceManager> serviceManager, std::string requirement,
                      platform::xpc::Interface interface, std::chrono::milliseconds callTimeout);
  ~HelperXpcConnection();

  void setInvalidationHandler(std::function<void()> handler);
  void setInterruptionHandler(std::function<void()> handler);

  // Sends one message; exactly one of reply and errorHandler runs, unless the connection was invalidated
  // first (then neither runs).
  void send(const std::string& selector, platform::xpc::Array arguments, ReplyHandler reply,
            ErrorHandler errorHandler);

  // Drops the handlers and closes the connection; messages still waiting end without callbacks.
  void invalidate();

 private:
  void deliver(const std::string& selector, platform::xpc::Array arguments, const ReplyHandler& reply,
               const ErrorHandler& errorHandler);
  std::shared_ptr<platform::xpc::Connection> openedConnection(platform::Error* error);

  std::shared_ptr<HelperServiceManager> serviceManager_;
  std::string requirement_;
  platform::xpc::Interface interface_;
  std::chrono::milliseconds callTimeout_;

  std::mutex mutex_;
  bool invalidated_ = false;
  bool opened_ = false;
  std::shared_ptr<platform::xpc::Connection> connection_;
  std::mutex openMutex_;
  std::function<void()> invalidationHandler_;
  std::function<void()> interruptionHandler_;
};

// A proxy of one connection with its error handler, the way an operation sees the daemon.
class HelperProxy final {
 public:
  HelperProxy(std::shared_ptr<HelperXpcConnection> connection, HelperXpcConnection::ErrorHandler errorHandler)
      : connection_(std::move(connection)), errorHandler_(std::move(errorHandler)) {}

  void send(const std::string& selector, platform::xpc::Array arguments, HelperXpcConnection::ReplyHandler reply) {
    connection_->send(selector, std::move(arguments), std::move(reply), errorHandler_);
  }

 private:
  std::shared_ptr<HelperXpcConnection> connection_;
  HelperXpcConnection::ErrorHandler errorHandler_;
};

}  // namespace quillet::systemicons
