#include "toolserver/QuilletMCPBridge.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/Json.h"
#include "platform/Logger.h"
#include "toolserver/ToolDefinitions.h"
#include "toolserver/ToolErrors.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUILLET_ADDRESS_SANITIZER 1
#endif
#endif
#if !defined(QUILLET_ADDRESS_SANITIZER) && defined(__SANITIZE_ADDRESS__)
#define QUILLET_ADDRESS_SANITIZER 1
#endif
#ifndef QUILLET_ADDRESS_SANITIZER
#define QUILLET_ADDRESS_SANITIZER 0
#endif
#if QUILLET_ADDRESS_SANITIZER
#include <sanitizer/allocator_interface.h>
#endif

namespace quillet::toolserver {

using nlohmann::json;

namespace {

using Clock = std::chrono::steady_clock;

// Where a served connection stands. Only a connection waiting for its peer (for the rest of its request, or
// for its peer to take the reply) can be reclaimed; one whose request the handler has runs to its end.
enum class ConnectionPhase { readingRequest, handling, writingReply };

struct OpenConnection {
  int descriptor = -1;
  ConnectionPhase phase = ConnectionPhase::readingRequest;
  Clock::time_point since;  // when this phase began
  bool reclaimed = false;   // shut down to make room; its thread is ending
};

}  // namespace

struct QuilletMCPBridge::AcceptState {
  int listener = -1;
  // Written when a connection ends or moves on, and by the teardown: wakes an accept loop that waits for room.
  int wakeup = -1;
  QuilletMCPRequestHandler handler;
  QuilletMCPRequestScreen screen;
  platform::MainExecutor* mainExecutor = nullptr;
  std::chrono::milliseconds socketTimeout{};
  std::chrono::milliseconds acceptRetryPause{};
  std::size_t maximumConnections = kMaximumMCPConnections;
  std::chrono::milliseconds reclaimAfter{};
  std::function<int(int)> acceptConnection;
  std::mutex mutex;
  std::condition_variable wake;
  bool stopped = false;
  // The connections being served, by number; guarded by mutex. A descriptor here is open: its thread takes it
  // out before it closes it.
  std::map<std::uint64_t, OpenConnection> connections;
  std::uint64_t nextConnection = 0;
  // Refused and reclaimed connections are logged at most once per interval, with the counts since the last line.
  std::chrono::steady_clock::time_point lastRefusalLog{};
  std::size_t unloggedRefusals = 0;
  std::size_t unloggedReclaims = 0;
  // Large frames are decoded one at a time, so that a few peers cannot multiply the memory a decode takes.
  std::mutex largeFrameMutex;

  bool isStopped() {
    std::lock_guard lock(mutex);
    return stopped;
  }

  void signal() const {
    const std::uint64_t one = 1;
    if (wakeup >= 0) (void)!::write(wakeup, &one, sizeof one);
  }

  void enter(std::uint64_t connection, ConnectionPhase phase) {
    {
      std::lock_guard lock(mutex);
      const auto entry = connections.find(connection);
      if (entry == connections.end()) return;
      entry->second.phase = phase;
      entry->second.since = Clock::now();
    }
    signal();
  }

  ~AcceptState() {
    if (wakeup >= 0) ::close(wakeup);
  }
};

namespace {

// A request frame from this size on is decoded under largeFrameMutex and its memory handed back afterwards.
constexpr std::size_t kLargeFrame = 1024 * 1024;
constexpr auto kRefusalLogInterval = std::chrono::seconds(10);

const platform::Logger& bridgeLog() {
  static const platform::Logger logger("orvex.Quillet", "mcp");
  return logger;
}

// The reply of the handler, handed from the main actor to the connection's thread. When the handler drops its
// reply function without calling it, the slot is marked answered with no reply.
struct ReplySlot {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  std::optional<json> reply;

  void finish(std::optional<json> value) {
    std::lock_guard lock(mutex);
    if (done) return;
    reply = std::move(value);
    done = true;
    changed.notify_all();
  }
};

struct DropGuard {
  explicit DropGuard(std::shared_ptr<ReplySlot> target) : slot(std::move(target)) {}
  DropGuard(const DropGuard&) = delete;
  DropGuard& operator=(const DropGuard&) = delete;
  ~DropGuard() { slot->finish(std::nullopt); }
  const std::shared_ptr<ReplySlot> slot;
};

// Hands the memory of a large frame back to the system once it is no longer used.
void returnFreedMemory() {
#if QUILLET_ADDRESS_SANITIZER
  // The sanitizer's allocator replaces the C library's, whose trim would touch arenas never set up.
  __sanitizer_purge_allocator();
#elif defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

void sendReply(int connection, const json& reply, std::chrono::milliseconds timeout) {
  std::string bytes;
  try {
    bytes = compactJSON(reply);
  } catch (const std::exception&) {
    return;
  }
  try {
    writeMCPFrame(platform::byteView(bytes), connection, Clock::now() + timeout);
  } catch (const platform::ErrorException&) {
    // The peer has gone, or did not read its reply in time; nobody is waiting for it.
  }
  if (bytes.size() >= kLargeFrame) {
    bytes = std::string();
    returnFreedMemory();
  }
}

// The request object of the frame, or nothing for a frame that is not one.
std::optional<json> decodeRequest(platform::Bytes payload) {
  json request;
  try {
    request = platform::json::parse(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!request.is_object()) return std::nullopt;
  return request;
}

void handleClient(const UniqueDescriptor& connection, std::uint64_t number, QuilletMCPBridge::AcceptState& state,
                  Clock::time_point accepted) {
  const std::optional<uid_t> peer = peerUserID(connection.get());
  if (!peer || *peer != ::getuid()) return;
  const Clock::time_point deadline = accepted + state.socketTimeout;
  platform::Bytes payload;
  try {
    payload = readMCPFrame(connection.get(), deadline);
  } catch (const platform::ErrorException&) {
    return;
  }
  const bool large = payload.size() >= kLargeFrame;
  std::optional<json> request;
  std::optional<json> refusal;
  {
    std::unique_lock largeLock(state.largeFrameMutex, std::defer_lock);
    if (large) largeLock.lock();
    request = decodeRequest(std::move(payload));
    if (request && state.screen) {
      try {
        refusal = state.screen(*request);
      } catch (const std::exception&) {
        request.reset();
      }
    }
    if (!request || refusal) {
      request.reset();
      if (large) returnFreedMemory();
    }
  }
  if (refusal) {
    state.enter(number, ConnectionPhase::writingReply);
    return sendReply(connection.get(), *refusal, state.socketTimeout);
  }
  if (!request) return;
  state.enter(number, ConnectionPhase::handling);

  auto slot = std::make_shared<ReplySlot>();
  {
    auto guard = std::make_shared<DropGuard>(slot);
    state.mainExecutor->post([guard, handler = state.handler, request = std::move(*request)]() mutable {
      auto once = std::make_shared<platform::OneShot<json>>(
          [guard](json reply) { guard->slot->finish(std::move(reply)); });
      try {
        handler(std::move(request), [once](json reply) { (*once)(std::move(reply)); });
      } catch (const std::exception&) {
        // A handler must answer; one that throws leaves the connection to close unanswered.
      }
    });
    request.reset();
  }
  std::optional<json> reply;
  {
    std::unique_lock lock(slot->mutex);
    slot->changed.wait(lock, [&] { return slot->done; });
    reply = std::move(slot->reply);
  }
  if (!reply) return;
  state.enter(number, ConnectionPhase::writingReply);
  sendReply(connection.get(), *reply, state.socketTimeout);
}

// Logs the refused and reclaimed connections since the last line, at most once per interval.
void logDroppedConnections(QuilletMCPBridge::AcceptState& state, std::size_t refused, std::size_t reclaimed) {
  const Clock::time_point now = Clock::now();
  std::size_t refusedCount = 0;
  std::size_t reclaimedCount = 0;
  {
    std::lock_guard lock(state.mutex);
    state.unloggedRefusals += refused;
    state.unloggedReclaims += reclaimed;
    if (state.lastRefusalLog != Clock::time_point{} && now - state.lastRefusalLog < kRefusalLogInterval) return;
    state.lastRefusalLog = now;
    refusedCount = std::exchange(state.unloggedRefusals, 0);
    reclaimedCount = std::exchange(state.unloggedReclaims, 0);
  }
  if (refusedCount > 0) {
    bridgeLog().error("Closed {} tool connection(s): no thread could be started for them", {platform::pub(refusedCount)});
  }
  if (reclaimedCount > 0) {
    bridgeLog().error("Closed {} idle tool connection(s) to serve waiting ones: {} are open at most",
                      {platform::pub(reclaimedCount), platform::pub(state.maximumConnections)});
  }
}

void refuseConnection(QuilletMCPBridge::AcceptState& state, int client) {
  ::close(client);
  logDroppedConnections(state, 1, 0);
}

// Waits up to timeout (forever when negative) for the listener to have a connection waiting or for a wake-up.
// A wake-up seen is consumed: the caller looks at the connections again. Returns whether each one was ready.
struct Readiness {
  bool pending = false;
  bool woken = false;
};
Readiness awaitEvent(const QuilletMCPBridge::AcceptState& state, bool listener, int timeout) {
  pollfd entries[2] = {{state.wakeup, POLLIN, 0}, {state.listener, POLLIN, 0}};
  int result;
  do {
    result = ::poll(entries, listener ? 2 : 1, timeout);
  } while (result < 0 && errno == EINTR);
  Readiness ready;
  if (result <= 0) return ready;
  ready.woken = entries[0].revents != 0;
  ready.pending = listener && entries[1].revents != 0;
  if (ready.woken) {
    std::uint64_t count = 0;
    while (::read(state.wakeup, &count, sizeof count) > 0) {
    }
  }
  return ready;
}

// The connection that has waited longest for its peer and is not given up yet, or none; state.mutex is held.
OpenConnection* longestWaitingForItsPeer(QuilletMCPBridge::AcceptState& state) {
  OpenConnection* oldest = nullptr;
  for (auto& [number, connection] : state.connections) {
    if (connection.reclaimed || connection.phase == ConnectionPhase::handling) continue;
    if (oldest == nullptr || connection.since < oldest->since) oldest = &connection;
  }
  return oldest;
}

// Returns once fewer than the most connections are served (true), or when the bridge stops (false). While every
// place is taken, new connections wait in the listen backlog (and, past it, in their connect). Once one of them
// waits, the connection that has waited longest for its peer (its request unsent, or its reply untaken) gives way
// when it has waited reclaimAfter: well-behaved calls are not kept out by idle ones. Connections being handled
// are never cut.
bool awaitRoom(QuilletMCPBridge::AcceptState& state) {
  for (;;) {
    std::optional<Clock::time_point> nextReclaim;
    {
      std::unique_lock lock(state.mutex);
      if (state.stopped) return false;
      if (state.connections.size() < state.maximumConnections) return true;
      if (const OpenConnection* oldest = longestWaitingForItsPeer(state)) nextReclaim = oldest->since + state.reclaimAfter;
    }
    // Full: wait for a connection to come in, or for a connection to end or move on (then look again).
    const Readiness ready = awaitEvent(state, true, -1);
    if (ready.woken || !ready.pending) continue;
    if (!nextReclaim) {
      // Nothing can give way yet: wait for a connection to end or move on.
      awaitEvent(state, false, -1);
      continue;
    }
    const Clock::time_point now = Clock::now();
    if (now < *nextReclaim) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*nextReclaim - now).count() + 1;
      awaitEvent(state, false, static_cast<int>(std::min<std::int64_t>(left, 60'000)));
      continue;
    }
    std::size_t reclaimed = 0;
    {
      std::lock_guard lock(state.mutex);
      if (state.stopped) return false;
      OpenConnection* oldest = longestWaitingForItsPeer(state);
      if (oldest != nullptr && Clock::now() - oldest->since >= state.reclaimAfter) {
        // Its thread sees the end of its connection and ends; the descriptor stays open until then.
        ::shutdown(oldest->descriptor, SHUT_RDWR);
        oldest->reclaimed = true;
        reclaimed = 1;
      }
    }
    if (reclaimed > 0) logDroppedConnections(state, 0, reclaimed);
  }
}

void acceptLoop(const std::shared_ptr<QuilletMCPBridge::AcceptState>& state) {
  for (;;) {
    if (!awaitRoom(*state)) return;
    const int client = state->acceptConnection ? state->acceptConnection(state->listener)
                                               : ::accept4(state->listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) {
      const Clock::time_point accepted = Clock::now();
      applyMCPSocketOptions(client, state->socketTimeout);
      std::uint64_t number = 0;
      {
        std::lock_guard lock(state->mutex);
        number = state->nextConnection++;
        state->connections.emplace(number, OpenConnection{client, ConnectionPhase::readingRequest, accepted, false});
      }
      const auto forget = [&state, number] {
        std::lock_guard lock(state->mutex);
        state->connections.erase(number);
      };
      try {
        std::thread([state, client, number, accepted] {
          pthread_setname_np(pthread_self(), "mcp.connection");
          {
            UniqueDescriptor connection(client);
            handleClient(connection, number, *state, accepted);
            // Out of the table before the descriptor closes, so that no reclaim can reach a reused number.
            {
              std::lock_guard lock(state->mutex);
              state->connections.erase(number);
            }
          }
          state->signal();
        }).detach();
      } catch (const std::system_error&) {
        forget();
        refuseConnection(*state, client);
      }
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
  acceptState_->screen = std::move(options.screen);
  acceptState_->maximumConnections = std::max<std::size_t>(options.maximumConnections, 1);
  acceptState_->reclaimAfter = options.reclaimIdleAfter;
  acceptState_->wakeup = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (acceptState_->wakeup < 0) {
    const int code = errno;
    acceptState_.reset();
    teardown();
    throwError(mcpConnectionClosedError(code));
  }
  acceptQueue_ = std::make_unique<platform::DispatchQueue>("orvex.Quillet.mcp.accept");
  acceptQueue_->async([state = acceptState_] { acceptLoop(state); });
}

QuilletMCPBridge::~QuilletMCPBridge() { teardown(); }

void QuilletMCPBridge::teardown() {
  if (acceptState_) {
    std::lock_guard lock(acceptState_->mutex);
    acceptState_->stopped = true;
  }
  if (acceptState_) {
    acceptState_->wake.notify_all();
    acceptState_->signal();
  }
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
