#include "toolserver/QuilletMCPBridge.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "platform/Json.h"
#include "toolserver/ToolDefinitions.h"
#include "toolserver/ToolErrors.h"

namespace quillet::toolserver {

using nlohmann::json;

struct QuilletMCPBridge::AcceptState {
  int listener = -1;
  QuilletMCPRequestHandler handler;
  platform::MainExecutor* mainExecutor = nullptr;
  std::chrono::milliseconds socketTimeout{};
  std::chrono::milliseconds acceptRetryPause{};
  std::function<int(int)> acceptConnection;
  std::mutex mutex;
  std::condition_variable wake;
  bool stopped = false;

  bool isStopped() {
    std::lock_guard lock(mutex);
    return stopped;
  }
};

namespace {

using SharedDescriptor = std::shared_ptr<UniqueDescriptor>;

void sendReply(const SharedDescriptor& connection, const json& reply) {
  std::string bytes;
  try {
    bytes = compactJSON(reply);
  } catch (const std::exception&) {
    connection->reset();
    return;
  }
  try {
    writeMCPFrame(platform::byteView(bytes), connection->get());
  } catch (const platform::ErrorException&) {
    // The peer has gone (or timed out); nobody is waiting for this reply.
  }
  connection->reset();
}

void handleClient(const SharedDescriptor& connection, const QuilletMCPRequestHandler& handler,
                  platform::MainExecutor& mainExecutor) {
  const std::optional<uid_t> peer = peerUserID(connection->get());
  if (!peer || *peer != ::getuid()) return;
  json request;
  try {
    const platform::Bytes payload = readMCPFrame(connection->get());
    request = platform::json::parse(platform::stringFromBytes(payload));
  } catch (const std::exception&) {
    return;
  }
  if (!request.is_object()) return;
  mainExecutor.post([connection, handler, request = std::move(request)]() mutable {
    auto once = std::make_shared<platform::OneShot<json>>([connection](json reply) {
      platform::DispatchQueue::global(platform::QualityOfService::userInitiated)
          .async([connection, reply = std::move(reply)] { sendReply(connection, reply); });
    });
    try {
      handler(std::move(request), [once](json reply) { (*once)(std::move(reply)); });
    } catch (const std::exception&) {
      // A handler must answer; one that throws leaves the connection to close unanswered.
    }
  });
}

void acceptLoop(const std::shared_ptr<QuilletMCPBridge::AcceptState>& state) {
  for (;;) {
    const int client = state->acceptConnection ? state->acceptConnection(state->listener)
                                               : ::accept4(state->listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) {
      applyMCPSocketOptions(client, state->socketTimeout);
      auto connection = std::make_shared<UniqueDescriptor>(client);
      platform::DispatchQueue::global(platform::QualityOfService::userInitiated)
          .async([connection, handler = state->handler, executor = state->mainExecutor] {
            handleClient(connection, handler, *executor);
          });
      continue;
    }
    if (errno == EINTR) continue;
    // Only the teardown ends the loop. Any other failure (EMFILE, ENFILE, ENOBUFS, ECONNABORTED, ...) passes:
    // rest a moment so that a lasting one does not spin, then serve again.
    std::unique_lock lock(state->mutex);
    if (state->stopped) return;
    state->wake.wait_for(lock, state->acceptRetryPause, [&] { return state->stopped; });
    if (state->stopped) return;
  }
}

}  // namespace

QuilletMCPBridge::QuilletMCPBridge(std::string path, QuilletMCPRequestHandler handler)
    : QuilletMCPBridge(std::move(path), std::move(handler), Options{}) {}

QuilletMCPBridge::QuilletMCPBridge(std::string path, QuilletMCPRequestHandler handler, Options options)
    : path_(std::move(path)) {
  try {
    const sockaddr_un address = makeMCPSocketAddress(path_);
    // Another live server of this user already answers here: only the first copy serves.
    try {
      UniqueDescriptor probe(connectMCPSocket(path_, options.socketTimeout));
      throwError(mcpAlreadyConnectedError());
    } catch (const platform::ErrorException& error) {
      if (error.error().code == 2 && error.error().description == kAlreadyConnectedText) throw;
    }
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0) {
      if (st.st_uid != ::getuid() || !S_ISSOCK(st.st_mode)) throwError(mcpConnectionClosedError(EEXIST));
      // A leftover of an earlier run of this user.
      if (::unlink(path_.c_str()) != 0 && errno != ENOENT) throwError(mcpConnectionClosedError(errno));
    } else if (errno != ENOENT) {
      throwError(mcpConnectionClosedError(errno));
    }
    descriptor_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor_ < 0) throwError(mcpConnectionClosedError(errno));
    // Linux's accept honours the receive time-out, so the listener gets none: an idle listener must not end
    // the loop. Accepted connections get both time-outs.
    if (::bind(descriptor_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      throwError(mcpConnectionClosedError(errno));
    }
    ownsSocket_ = true;
    if (::chmod(path_.c_str(), 0600) != 0) throwError(mcpConnectionClosedError(errno));
    if (::listen(descriptor_, 8) != 0) throwError(mcpConnectionClosedError(errno));
  } catch (...) {
    teardown();
    throw;
  }
  acceptState_ = std::make_shared<AcceptState>();
  acceptState_->listener = descriptor_;
  acceptState_->handler = std::move(handler);
  acceptState_->mainExecutor = options.mainExecutor ? options.mainExecutor : &platform::MainExecutor::shared();
  acceptState_->socketTimeout = options.socketTimeout;
  acceptState_->acceptRetryPause = options.acceptRetryPause;
  acceptState_->acceptConnection = std::move(options.acceptConnection);
  acceptQueue_ = std::make_unique<platform::DispatchQueue>("orvex.Quillet.mcp.accept");
  acceptQueue_->async([state = acceptState_] { acceptLoop(state); });
}

QuilletMCPBridge::~QuilletMCPBridge() { teardown(); }

void QuilletMCPBridge::teardown() {
  if (acceptState_) {
    std::lock_guard lock(acceptState_->mutex);
    acceptState_->stopped = true;
  }
  if (acceptState_) acceptState_->wake.notify_all();
  if (descriptor_ >= 0) ::shutdown(descriptor_, SHUT_RDWR);
  // The loop sees the shut-down listener (or the stop flag) and ends; the descriptor is closed only after it
  // has, so its number cannot be reused under a running accept.
  acceptQueue_.reset();
  if (descriptor_ >= 0) {
    ::close(descriptor_);
    descriptor_ = -1;
  }
  if (ownsSocket_) {
    ::unlink(path_.c_str());
    ownsSocket_ = false;
  }
}

}  // namespace quillet::toolserver
