/*
 * Carries messages to the helper daemon, giving each its own detached thread that opens the
 * connection if necessary, makes the blocking call and runs the callbacks. The first message to
 * arrive opens the connection, and later ones reuse that outcome, even a failed one. mutex_ guards
 * the flags, the handlers and the connection pointer, and it is released before a blocking call or
 * a callback.
 */
#include "systemicons/helperclient/HelperXpcConnection.h"

#include <thread>

namespace quillet::systemicons {

namespace xpc = platform::xpc;

HelperXpcConnection::HelperXpcConnection(std::shared_ptr<HelperServiceManager> serviceManager, std::string requirement,
                                         xpc::Interface interface, std::chrono::milliseconds callTimeout)
    : serviceManager_(std::move(serviceManager)),
      requirement_(std::move(requirement)),
      interface_(std::move(interface)),
      callTimeout_(callTimeout) {}

HelperXpcConnection::~HelperXpcConnection() {
  if (connection_) connection_->invalidate();
}

void HelperXpcConnection::setInvalidationHandler(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  invalidationHandler_ = std::move(handler);
}

void HelperXpcConnection::setInterruptionHandler(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  interruptionHandler_ = std::move(handler);
}

void HelperXpcConnection::send(const std::string& selector, xpc::Array arguments, ReplyHandler reply,
                               ErrorHandler errorHandler) {
  // The captured shared pointer keeps this object alive until the detached thread is done, so the
  // object must itself be owned by a shared_ptr before send() is called.
  std::thread([self = shared_from_this(), selector, arguments = std::move(arguments), reply = std::move(reply),
               errorHandler = std::move(errorHandler)]() mutable {
    self->deliver(selector, std::move(arguments), reply, errorHandler);
  }).detach();
}

std::shared_ptr<xpc::Connection> HelperXpcConnection::openedConnection(platform::Error* error) {
  // Messages sent together queue here, so one of them connects and the others find opened_ set.
  // mutex_ is not held during connect(), which lets invalidate() get through meanwhile; where both
  // locks are held, openMutex_ is taken first.
  std::lock_guard opening(openMutex_);
  {
    std::lock_guard lock(mutex_);
    if (invalidated_) {
      *error = xpc::transportError(xpc::kConnectionInvalid, "The connection was invalidated.");
      return nullptr;
    }
    if (opened_) {
      if (!connection_) *error = xpc::transportError(xpc::kConnectionInvalid, "The connection could not be opened.");
      return connection_;
    }
  }
  std::shared_ptr<xpc::Connection> connection;
  try {
    connection = serviceManager_->connect(requirement_, interface_);
  } catch (const platform::ErrorException& failure) {
    *error = failure.error();
  } catch (const std::exception& failure) {
    *error = xpc::transportError(xpc::kConnectionInvalid, failure.what());
  }
  std::lock_guard lock(mutex_);
  opened_ = true;
  // invalidate() may have run during connect(), when connection_ was still null and there was
  // nothing for it to close, so the new connection is closed here.
  if (invalidated_) {
    if (connection) connection->invalidate();
    *error = xpc::transportError(xpc::kConnectionInvalid, "The connection was invalidated.");
    return nullptr;
  }
  connection_ = connection;
  return connection;
}

void HelperXpcConnection::deliver(const std::string& selector, xpc::Array arguments, const ReplyHandler& reply,
                                  const ErrorHandler& errorHandler) {
  platform::Error error;
  auto connection = openedConnection(&error);
  bool broken = true;
  bool interrupted = false;
  if (connection) {
    auto result = connection->call(selector, std::move(arguments), callTimeout_);
    if (result.reply) {
      {
        std::lock_guard lock(mutex_);
        if (invalidated_) return;
      }
      reply(std::move(*result.reply));
      return;
    }
    error = result.error.value_or(xpc::transportError(xpc::kReplyInvalid, "The reply could not be decoded."));
    // A refused message leaves the connection as it was; anything else has ended it.
    broken = error.code != xpc::kMessageRefused && error.code != xpc::kReplyInvalid;
    interrupted = error.code == xpc::kConnectionInterrupted;
  }
  std::function<void()> handler;
  {
    std::lock_guard lock(mutex_);
    if (invalidated_) return;
    // The handler is copied under the lock but called after it is released, because a callback may
    // call invalidate() or a setter, and those take the same non-recursive mutex.
    if (broken) handler = interrupted ? interruptionHandler_ : invalidationHandler_;
  }
  errorHandler(error);
  if (handler) handler();
}

void HelperXpcConnection::invalidate() {
  std::shared_ptr<xpc::Connection> connection;
  {
    std::lock_guard lock(mutex_);
    invalidated_ = true;
    invalidationHandler_ = nullptr;
    interruptionHandler_ = nullptr;
    connection = connection_;
  }
  if (connection) connection->invalidate();
}

}  // namespace quillet::systemicons
