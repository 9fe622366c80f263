#pragma once
// The XPC stand-in's connections: a listener on a Unix-domain stream socket named after the Mach service,
// and client connections to it. Messages are frames (XpcCbor.h); every request carries an id and gets exactly
// one reply with that id: the reply block's arguments, or the transport's refusal when the request names an
// unknown selector or holds a value outside the classes its interface allows (the handler never sees such a
// request).
//
// The listener checks the sender of every message, not the connecting process: the socket passes credentials
// (SO_PASSCRED), so every chunk of bytes arrives with the kernel-verified pid, uid and gid of the process that
// wrote it. The first sender on a connection is pinned (pidfd) and examined with the client check; its verdict
// is kept while the same process runs the same image (a cheap probe per message, and a full examination again
// when the image changes, the credentials change, or the verdict is older than its lifetime). Bytes from any
// other process end the connection. A client checks the listening peer once, at connect.
//
// A refused sender hears why in one unsolicited message (request id 0) before its connection ends; a client
// that receives it ends its call with that error (XpcConnection's kSenderNotAuthorised or kSenderRefused).
//
// A frame whose declared length is above the cap, a truncated or stalled frame (a deadline per frame), an
// undecodable body or anything thrown while serving ends that one connection; the listener goes on.
// Connections are bounded in total and per user; when a bound is reached the oldest idle connection (waiting
// for a message, no reply outstanding) of that user, or of all, is closed to make room, so a new client's
// health check is still answered.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "platform/Error.h"
#include "platform/Paths.h"
#include "platform/XpcCbor.h"
#include "platform/XpcInterface.h"
#include "platform/XpcProcess.h"

namespace quillet::platform::xpc {

// Transport errors, in the domain and with the codes of Foundation's XPC connection errors.
inline constexpr const char* kTransportErrorDomain = "NSCocoaErrorDomain";
inline constexpr std::int64_t kConnectionInterrupted = 4097;
inline constexpr std::int64_t kConnectionInvalid = 4099;
inline constexpr std::int64_t kReplyInvalid = 4101;
inline constexpr std::int64_t kMessageRefused = 4864;  // the receiver could not decode the message
inline constexpr std::int64_t kReplyTimedOut = 4102;
// The stand-in's own refusals of a client, sent before the listener ends the connection so that the client can
// tell them from a broken connection: the sender's user may not use the service at all (ListenerOptions::
// userCheck), or the sender's code was refused (the client check).
inline constexpr std::int64_t kSenderNotAuthorised = 4870;
inline constexpr std::int64_t kSenderRefused = 4871;

// <system root>/private/var/run/xpc/<service name>; the directory is root-owned with mode 0755.
std::filesystem::path machServiceSocketPath(const Paths& paths, std::string_view serviceName);

struct PeerIdentity {
  pid_t pid = 0;
  uid_t uid = 0;  // kernel-verified (SO_PEERCRED, or the message's SCM_CREDENTIALS)
  gid_t gid = 0;
  std::vector<gid_t> groups;  // the process's supplementary groups (/proc/<pid>/status)
  // The peer's executable as /proc/<pid>/exe names it; empty when the kernel does not let this process see
  // it (a process of another user, when this one is not privileged).
  std::filesystem::path executable;
  std::uint64_t startTime = 0;  // clock ticks after boot (/proc/<pid>/stat)
  // The pinned process, for further examination (XpcPeerCheck.h).
  std::shared_ptr<PeerProcess> process;
};

// std::nullopt accepts the peer; otherwise the reason for refusing it.
using PeerCheck = std::function<std::optional<std::string>(const PeerIdentity&)>;

// Pins the process and reads its groups, start time and executable (the path must still name the running
// image). Never throws; std::nullopt with the reason when the process is gone or changed while examined.
std::optional<PeerIdentity> examinePeer(pid_t pid, uid_t uid, gid_t gid, std::string* reason);
// examinePeer for the process that connected the socket (SO_PEERCRED).
std::optional<PeerIdentity> readPeerIdentity(int socketFd, std::string* reason);
// True while the pinned process runs.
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
  // From the first byte of a frame to its last.
  std::chrono::milliseconds frameDeadline = std::chrono::seconds(30);
  std::size_t maximumConnections = 128;
  std::size_t maximumConnectionsPerUser = 16;
  // Frame bodies being received at once, over all connections; a frame that does not fit ends its connection.
  std::uint64_t maximumBufferedFrameBytes = 2ull * kMaximumFrameLength;
  // How long a sender's verdict is trusted before the sender is examined again in full (code mapped or a tracer
  // attached since the last examination is seen then; an exec or changed credentials are seen at once).
  std::chrono::milliseconds verdictLifetime = std::chrono::seconds(30);
  // The pinned sender's image is probed (has it exited or exec'd?) before a message is served unless it was
  // probed less than this long ago; zero probes before every message. A new image must start and write within
  // this interval after a probed message to be served on the old verdict.
  std::chrono::microseconds imageProbeInterval = std::chrono::microseconds(500);
  // Whether the sender's user may use the service at all; examined before the client check. A sender refused by
  // either is told so in one last message (kSenderNotAuthorised or kSenderRefused, with the reason) before the
  // connection ends, and the refusal is logged with the sender's pid, user and reason.
  PeerCheck userCheck;
};

class Listener final {
 public:
  Listener(std::filesystem::path socketPath, Interface exportedInterface, PeerCheck clientCheck,
           RequestHandler handler, ListenerOptions options = {});
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Takes the socket a service manager passed (LISTEN_FDS), or else: creates the socket directory (mode 0755) when
  // missing, requires it and every directory above it to be protected (codesign::isProtectedPath with this
  // process's user as trusted owner), makes the name free as platform::clearSocketName does (a stale socket
  // replaced, anything that is no socket moved aside and logged, a socket another process serves left to it and
  // refused by name: "<path> is a socket another process serves; it was left in place."), binds, and starts
  // accepting. Throws ErrorException.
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
  // May be called from any thread, also while a call waits: that call then ends with a transport error.
  void invalidate();
  const PeerIdentity& peer() const;

 private:
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

platform::Error transportError(std::int64_t code, const std::string& description);

}  // namespace quillet::platform::xpc
