/*
 * Opens a client connection over a Unix stream socket, identifies and checks the process at the
 * other end, and then runs calls over it one at a time. The path starts in connect, which yields a
 * Connection only after the caller's check has accepted the peer and the peer is still running.
 * Each call then writes one request frame and reads frames until the one bearing its id arrives. A
 * failure that leaves the stream unusable marks the connection invalid, and later calls fail at
 * once. ReplyHandle covers the answering side: a shared flag allows one answer per request and
 * turns an abandoned handle into a refusal.
 */
#include "platform/XpcConnection.h"
#include "platform/XpcWire.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/CodeSigning.h"
#include "platform/LargeBuffers.h"
#include "platform/Logger.h"
#include "platform/XpcPeerCheck.h"
#include "platform/UniqueFd.h"

namespace quillet::platform::xpc {
namespace fs = std::filesystem;

platform::Error transportError(std::int64_t code, const std::string& description) {
  platform::Error e;
  e.domain = kTransportErrorDomain;
  e.code = code;
  e.description = description;
  e.userInfo[kLocalizedDescriptionKey] = description;
  return e;
}

// The parts carry no leading slash because joining an absolute path would discard the system root.
// With root /r and service a.b the result is /r/private/var/run/xpc/a.b.
fs::path machServiceSocketPath(const Paths& paths, std::string_view serviceName) {
  return paths.systemRoot() / "private" / "var" / "run" / "xpc" / std::string(serviceName);
}

// Success does not imply a known executable: when access to the image is denied but the process
// still runs, the identity comes back with executable empty, and the caller's check has to decide
// about that. On failure the cause goes to reason, which may be null.
std::optional<PeerIdentity> examinePeer(pid_t pid, uid_t uid, gid_t gid, std::string* reason) {
  auto refuse = [&](const std::string& why) -> std::optional<PeerIdentity> {
    if (reason) *reason = why;
    return std::nullopt;
  };
  PeerIdentity identity;
  identity.pid = pid;
  identity.uid = uid;
  identity.gid = gid;
  identity.process = PeerProcess::open(pid, reason);
  if (!identity.process) return std::nullopt;
  // Armed before anything is read, so that an exec during the examination shows afterwards.
  identity.process->armImageProbe();
  auto statText = identity.process->readFile("stat", 4096);
  auto stat = statText ? parseProcessStat(*statText) : std::nullopt;
  if (!stat) return refuse("the peer process is gone");
  identity.startTime = stat->startTime;
  auto statusText = identity.process->readFile("status", 64 * 1024);
  auto status = statusText ? parseProcessStatus(*statusText) : std::nullopt;
  if (!status) return refuse("the peer process is gone");
  identity.groups = std::move(status->groups);
  int error = 0;
  auto image = identity.process->image(&error);
  if (!image) {
    // Another user's process when this one is not privileged: the executable stays unknown.
    if ((error == EACCES || error == EPERM) && identity.process->running()) return identity;
    if (error == ESTALE) return refuse("the peer's executable was replaced or removed");
    return refuse("the peer's executable is unavailable");
  }
  identity.executable = image->path;
  return identity;
}

// On Linux these credentials are the ones the kernel recorded when the socket was connected or
// began listening, not ones the peer sends. The pid may therefore belong to a process that has
// since ended, which examinePeer has to find out.
std::optional<PeerIdentity> readPeerIdentity(int socketFd, std::string* reason) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials) {
    if (reason) *reason = "the peer's credentials are unavailable";
    return std::nullopt;
  }
  return examinePeer(credentials.pid, credentials.uid, credentials.gid, reason);
}

bool peerStillRunning(const PeerIdentity& identity) { return identity.process && identity.process->running(); }

// ---- ReplyHandle ----

namespace {

// The caller must already have claimed state.sent; this function does not look at the flag. The
// result of the send is dropped, since no handle is left to report to.
void sendDroppedReply(ReplyHandle::State& state) {
  Reply r;
  r.id = state.id;
  r.refusal = fromPlatformError(transportError(kReplyInvalid, "The reply block was never called."));
  state.writer->send(r);
}

}  // namespace

ReplyHandle::ReplyHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
ReplyHandle::ReplyHandle(ReplyHandle&&) noexcept = default;
// A request still unanswered in the overwritten handle gets its refusal before its state is
// released, or its caller would wait in vain. Self-assignment is skipped because it would refuse
// the live request.
ReplyHandle& ReplyHandle::operator=(ReplyHandle&& other) noexcept {
  if (this != &other) {
    if (state_ && !state_->sent.exchange(true)) sendDroppedReply(*state_);
    state_ = std::move(other.state_);
  }
  return *this;
}

// A moved-from handle has a null state and sends nothing, so the duty to answer travels with the
// move.
ReplyHandle::~ReplyHandle() {
  if (state_ && !state_->sent.exchange(true)) sendDroppedReply(*state_);
}

// The exchange claims the reply before sending, so of two racing calls one proceeds and the other
// returns silently. The fallback refusal goes directly to the writer, as the flag is already set
// by then.
void ReplyHandle::send(Array replyArguments) {
  if (!state_ || state_->sent.exchange(true)) return;
  Reply r;
  r.id = state_->id;
  r.arguments = std::move(replyArguments);
  if (!state_->writer->send(r)) {
    // The reply could not be framed (too large) or the peer is gone; tell the peer what we can.
    Reply refusal;
    refusal.id = state_->id;
    refusal.refusal = fromPlatformError(transportError(kReplyInvalid, "The reply could not be sent."));
    state_->writer->send(refusal);
  }
}

bool ReplyHandle::sent() const { return state_ && state_->sent.load(); }

// ---- Connection ----

struct Connection::Impl {
  Interface interface;
  ConnectOptions options;
  UniqueFd fd;
  PeerIdentity peer;
  // Held for the whole of a call, including the wait for its reply, so it also guards the buffers
  // and counters below.
  std::mutex mutex;
  // Starts at 1 because id 0 marks the listener's refusal of the whole connection.
  std::uint64_t nextId = 1;
  bool valid = true;
  // Atomic and separate from valid, since invalidate sets it without taking the mutex.
  std::atomic<bool> invalidated{false};
  std::unique_ptr<SocketReader> reader;
  ReceivedFrame received;  // its small structure buffer is kept for the next reply
  EncodedFrame sending;    // likewise the inline bytes of the requests it sends
  std::chrono::milliseconds receiveTimeout{0};
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::~Connection() = default;

std::unique_ptr<Connection> Connection::connect(const fs::path& socketPath, Interface remoteInterface,
                                                PeerCheck serverCheck, ConnectOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->interface = std::move(remoteInterface);
  impl->options = options;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socketPath.string();
  // The terminating null must fit as well: with Linux's 108-byte sun_path, 107 characters pass and
  // 108 are refused.
  if (path.size() >= sizeof address.sun_path) {
    throw ErrorException(transportError(kConnectionInvalid, "The service socket path is too long: " + path));
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  impl->fd = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (impl->fd.get() < 0 || ::connect(impl->fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw ErrorException(transportError(kConnectionInvalid, "Couldn’t communicate with a helper application."));
  }
  std::string reason;
  auto identity = readPeerIdentity(impl->fd.get(), &reason);
  if (!identity) throw ErrorException(transportError(kConnectionInvalid, "The service was refused: " + reason + "."));
  if (!serverCheck) throw ErrorException(transportError(kConnectionInvalid, "The service was refused: no peer check."));
  if (auto refusal = serverCheck(*identity)) {
    throw ErrorException(transportError(kConnectionInvalid, "The service was refused: " + *refusal + "."));
  }
  // Asked again after the check, so that the verdict applies to a process that is still the one
  // examined.
  if (!peerStillRunning(*identity)) {
    throw ErrorException(transportError(kConnectionInvalid, "The service was refused: the process changed."));
  }
  impl->peer = *identity;
  impl->reader = std::make_unique<SocketReader>(impl->fd.get(), false);
  return std::unique_ptr<Connection>(new Connection(std::move(impl)));
}

const PeerIdentity& Connection::peer() const { return impl_->peer; }

void Connection::invalidate() {
  // Not under the call mutex: shutting the socket down is what ends a call that is waiting for its reply.
  impl_->invalidated.store(true);
  // Only shut down, not closed: the descriptor number stays owned while another thread may be
  // reading from it.
  if (impl_->fd.get() >= 0) ::shutdown(impl_->fd.get(), SHUT_RDWR);
}

CallResult Connection::call(const std::string& selector, Array arguments, std::chrono::milliseconds timeout) {
  std::lock_guard lock(impl_->mutex);
  CallResult result;
  if (!impl_->valid || impl_->invalidated.load()) {
    result.error = transportError(kConnectionInvalid, "The connection is invalid.");
    return result;
  }
  const std::uint64_t id = impl_->nextId++;
  if (timeout != impl_->receiveTimeout) {
    setTimeouts(impl_->fd.get(), timeout);
    impl_->receiveTimeout = timeout;
  }
  {
    EncodedFrame& frame = impl_->sending;
    try {
      encodeRequestFrame(frame, id, selector, arguments);
    } catch (const std::exception&) {
      // Nothing has reached the socket yet, so the connection stays valid and the next call may
      // use it.
      frame.clearForReuse();
      result.error = transportError(kMessageRefused, "The message is too large to send.");
      return result;
    }
    const bool sent = sendFrame(impl_->fd.get(), frame);
    // Its views point into the arguments, which go next.
    frame.clearForReuse();
    if (!sent) {
      // Part of the frame may have gone out, and a further frame would then be read as the rest of
      // this one.
      impl_->valid = false;
      result.error = transportError(kConnectionInterrupted, "The connection was interrupted.");
      return result;
    }
  }
  // Sent: the request's payloads are freed while the service works on it, not after its reply.
  Array().swap(arguments);
  FrameTiming timing;
  // Fixed once, before the loop, so skipping a frame with another id does not restart the wait:
  // with a 5 s timeout and such a frame after 3 s, 2 s remain.
  timing.firstByteDeadline = Clock::now() + timeout;
  ReceivedFrame& frame = impl_->received;
  // A large reply's buffer is not kept.
  struct KeepSmall {
    ReceivedFrame& frame;
    ~KeepSmall() {
      if (frame.structure.capacity() > kReceiveBuffer) frame = ReceivedFrame();
      frame.outOfLine.clear();
    }
  } keepSmall{frame};
  for (;;) {
    const auto r = readFrame(*impl_->reader, impl_->options.maximumFrameLength, frame, timing);
    if (r == ReadResult::timedOut) {
      impl_->valid = false;
      result.error = transportError(kReplyTimedOut, "The reply did not arrive in time.");
      return result;
    }
    if (r != ReadResult::ok) {
      impl_->valid = false;
      result.error = transportError(kConnectionInterrupted, "The connection was interrupted.");
      return result;
    }
    // A reply in the form the listener writes is read straight into its parts; any other body is decoded whole
    // and then parsed.
    std::optional<Reply> reply(std::in_place);
    // The form other consumes nothing, so the out-of-line payloads are still there for decodeCbor
    // below.
    const auto form = decodeReplyEnvelope(frame.structure, frame.outOfLine, *reply);
    if (form == EnvelopeForm::undecodable) {
      reply.reset();
    } else if (form == EnvelopeForm::other) {
      auto message = decodeCbor(frame.structure, frame.outOfLine);
      reply = message ? parseReplyMessage(std::move(*message)) : std::nullopt;
    }
    if (!reply) {
      impl_->valid = false;
      result.error = transportError(kReplyInvalid, "The reply could not be decoded.");
      return result;
    }
    // Must come before the id comparison, which would skip this frame, as no call has id 0.
    if (reply->id == 0 && reply->refusal) {
      // The listener refused this client and ends the connection.
      impl_->valid = false;
      result.error = toPlatformError(*reply->refusal);
      return result;
    }
    if (reply->id != id) continue;  // a late reply to an earlier call
    // This refusal concerns one request; the connection stays valid, as it does when checkReply
    // rejects the arguments below, because the frame was read in full.
    if (reply->refusal) {
      result.error = toPlatformError(*reply->refusal);
      return result;
    }
    if (auto why = impl_->interface.checkReply(selector, *reply->arguments)) {
      result.error = transportError(kReplyInvalid, "The reply was refused: " + *why + ".");
      return result;
    }
    result.reply = std::move(reply->arguments);
    return result;
  }
}

}  // namespace quillet::platform::xpc
