#pragma once
// The XPC stand-in's connections: a listener on a Unix-domain stream socket named after the Mach service,
// and client connections to it. Messages are frames (XpcCbor.h); every request carries an id and gets exactly
// one reply with that id: the reply block's arguments, or the transport's refusal when the request names an
// unknown selector or holds a value outside the classes its interface allows (the handler never sees such a
// request). Before any message each side checks its peer (XpcPeerCheck.h). A frame whose declared length is
// above the cap, a truncated frame or an undecodable body ends that one connection; the listener goes on.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "platform/Error.h"
#include "platform/Paths.h"
#include "platform/XpcCbor.h"
#include "platform/XpcInterface.h"

namespace quillet::platform::xpc {

// Transport errors, in the domain and with the codes of Foundation's XPC connection errors.
inline constexpr const char* kTransportErrorDomain = "NSCocoaErrorDomain";
inline constexpr std::int64_t kConnectionInterrupted = 4097;
inline constexpr std::int64_t kConnectionInvalid = 4099;
inline constexpr std::int64_t kReplyInvalid = 4101;
inline constexpr std::int64_t kMessageRefused = 4864;  // the receiver could not decode the message
inline constexpr std::int64_t kReplyTimedOut = 4102;

// <system root>/private/var/run/xpc/<service name>; the directory is root-owned with mode 0755.
std::filesystem::path machServiceSocketPath(const Paths& paths, std::string_view serviceName);

struct PeerIdentity {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  // The peer's executable as /proc/<pid>/exe names it; empty when the kernel does not let this process see
  // it (a process of another user, when this one is not privileged).
  std::filesystem::path executable;
  std::uint64_t startTime = 0;  // clock ticks after boot (/proc/<pid>/stat), guards against pid reuse
};

// std::nullopt accepts the peer; otherwise the reason for refusing it.
using PeerCheck = std::function<std::optional<std::string>(const PeerIdentity&)>;

// SO_PEERCRED, /proc/<pid>/exe (the path must still name the running image) and the start time.
std::optional<PeerIdentity> readPeerIdentity(int socketFd, std::string* reason);
// True when the process still has the start time that was read with its identity.
bool peerStillRunning(const PeerIdentity& identity);

// One-shot reply to one request. Sending twice is ignored; a handle dropped without a reply sends the
// transport's refusal, so the caller always hears back exactly once.
class ReplyHandle final {
 public:
  struct State;
  explicit ReplyHandle(std::shared_ptr<State> state);
  ReplyHandle(ReplyHandle&&) noexcept;
  ReplyHandle& operator=(ReplyHandle&&) noexcept;
  ReplyHandle(const ReplyHandle&) = delete;
  ReplyHandle& operator=(const ReplyHandle&) = delete;
  ~ReplyHandle();

  void send(Array replyArguments);
  bool sent() const;

 private:
  std::shared_ptr<State> state_;
};

using RequestHandler = std::function<void(const std::string& selector, Array arguments, ReplyHandle reply)>;

struct ListenerOptions {
  std::uint32_t maximumFrameLength = kMaximumFrameLength;
};

class Listener final {
 public:
  Listener(std::filesystem::path socketPath, Interface exportedInterface, PeerCheck clientCheck,
           RequestHandler handler, ListenerOptions options = {});
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Creates the socket directory (mode 0755) when missing, requires it to belong to this process's user and
  // not be writable by others, replaces a stale socket, binds, and starts accepting. Throws ErrorException.
  void activate();
  // Stops accepting, ends every connection and waits for their threads.
  void invalidate();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct CallResult {
  std::optional<Array> reply;           // the reply block's arguments, checked against the interface
  std::optional<platform::Error> error;  // transport failure or refusal
};

struct ConnectOptions {
  std::uint32_t maximumFrameLength = kMaximumFrameLength;
};

class Connection final {
 public:
  // Connects and checks the listening peer before anything is sent. Throws ErrorException (domain
  // kTransportErrorDomain, kConnectionInvalid) when it cannot connect or the peer is refused.
  static std::unique_ptr<Connection> connect(const std::filesystem::path& socketPath, Interface remoteInterface,
                                             PeerCheck serverCheck, ConnectOptions options = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends one request and waits for its reply. One call at a time per connection (calls are serialised).
  // A timeout or a broken stream invalidates the connection; later calls fail at once.
  CallResult call(const std::string& selector, Array arguments, std::chrono::milliseconds timeout);
  void invalidate();
  const PeerIdentity& peer() const;

 private:
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

platform::Error transportError(std::int64_t code, const std::string& description);

}  // namespace quillet::platform::xpc
