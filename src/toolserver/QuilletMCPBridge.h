#pragma once
// The running application's end of the tool socket. It owns the listening socket at the tool-server path and
// serves each connection once: the peer's user id checked, one request frame read, the request handed to the
// handler on the main actor, the handler's reply written back as one frame, the connection closed. Socket
// input and output never run on the main actor, nor on the shared work queues: each open connection has a
// thread of its own, at most maximumConnections of them. While all are taken, new connections wait in the listen
// backlog (and, past it, in their connect) rather than being closed, and as soon as one waits, the connection
// that has waited longest for its peer (a request not sent, a reply not taken) gives way once it has waited
// reclaimIdleAfter; a connection whose request is being handled is never cut. Reading the request and writing
// the reply each have one deadline for the whole frame, the request's counted from the accept, so a client that
// trickles its request or never reads its reply holds its thread no longer than that even when nobody waits.
// Requests are decoded, and refused when the screen says so, on that thread.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/Dispatch.h"
#include "toolserver/SocketTransport.h"

namespace quillet::toolserver {

// Called on the connection's thread with the decoded request object: the reply for a request refused without
// the main actor (it is written back at once), or nothing to pass the request on to the handler.
using QuilletMCPRequestScreen = std::function<std::optional<nlohmann::json>(const nlohmann::json& request)>;

// Called on the main actor with the request object; it must call reply exactly once, from any thread, with the
// reply object. A reply that is never given closes the connection without an answer.
using QuilletMCPRequestHandler =
    std::function<void(nlohmann::json request, std::function<void(nlohmann::json reply)> reply)>;

inline constexpr std::size_t kMaximumMCPConnections = 32;
inline constexpr std::chrono::milliseconds kReclaimIdleMCPConnectionAfter{2000};

class QuilletMCPBridge final {
 public:
  struct Options {
    // Where the handler runs; the process's main executor when absent.
    platform::MainExecutor* mainExecutor = nullptr;
    // The receive and send time-out of each accepted connection, and the deadline of each whole frame on it.
    std::chrono::milliseconds socketTimeout = kSocketTimeout;
    // The most connections served at once; more wait to be accepted.
    std::size_t maximumConnections = kMaximumMCPConnections;
    // While every place is taken and a connection waits: how long a connection must have waited for its peer
    // before it gives way.
    std::chrono::milliseconds reclaimIdleAfter = kReclaimIdleMCPConnectionAfter;
    // Refuses requests off the main actor; every request reaches the handler when absent.
    QuilletMCPRequestScreen screen = nullptr;
    // How long the accept loop rests after a failure before it accepts again.
    std::chrono::milliseconds acceptRetryPause{100};
    // Accepts one connection on the listener (a close-on-exec descriptor, or -1 with errno); accept4 when
    // absent. Tests inject failures here.
    std::function<int(int listener)> acceptConnection = nullptr;
  };

  // Listens on path, or throws platform::ErrorException with "Quillet is already connected." (code 2) when
  // another live server of this user answers there, or the connection error for anything else. A foreign or
  // non-socket file at the path is never removed; a leftover socket of this user is.
  QuilletMCPBridge(std::string path, QuilletMCPRequestHandler handler);
  QuilletMCPBridge(std::string path, QuilletMCPRequestHandler handler, Options options);
  // Shuts the listener down, waits for the accept loop to end, closes it and removes the socket file when this
  // bridge created it. Connections already accepted run to their end.
  ~QuilletMCPBridge();
  QuilletMCPBridge(const QuilletMCPBridge&) = delete;
  QuilletMCPBridge& operator=(const QuilletMCPBridge&) = delete;

  const std::string& path() const { return path_; }

  // The accept loop's own copy of the listener and the handler (internal).
  struct AcceptState;

 private:
  void teardown();

  int descriptor_ = -1;
  bool ownsSocket_ = false;
  std::string path_;
  std::shared_ptr<AcceptState> acceptState_;
  std::unique_ptr<platform::DispatchQueue> acceptQueue_;
};

}  // namespace quillet::toolserver
