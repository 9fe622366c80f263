#include "platform/XpcConnection.h"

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

namespace {

// Received bytes collect here before they are parsed; larger pieces are read straight into their buffers.
constexpr std::size_t kReceiveBuffer = 64 * 1024;
// Out-of-line payloads are committed in steps as their bytes arrive.
constexpr std::size_t kPayloadStep = 8 * 1024 * 1024;
// Frames with out-of-line payloads are sent through a buffer of this size (two of them from kPipelinedFrame up).
constexpr std::size_t kSendStaging = 1024 * 1024;
constexpr std::size_t kPipelinedFrame = 8 * kSendStaging;

using UniqueFd = platform::UniqueFd;

using Clock = std::chrono::steady_clock;

enum class ReadResult { ok, endOfStream, failed, timedOut, refused };

struct Sender {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  bool operator==(const Sender&) const = default;
};

// Reads a stream socket through a small buffer. With credentials, every recvmsg names the process that wrote
// its bytes (the kernel never joins bytes of two writers in one read) and onSender decides whether to go on.
class SocketReader {
 public:
  SocketReader(int fd, bool withCredentials) : fd_(fd), withCredentials_(withCredentials), buffer_(kReceiveBuffer) {}

  std::function<bool(const Sender&)> onSender;
  std::optional<Clock::time_point> deadline;

  bool hasBufferedBytes() const { return begin_ < end_; }

  // Exactly n bytes: buffered ones first, the rest read into dst directly when large.
  ReadResult read(std::uint8_t* dst, std::size_t n) {
    while (n > 0) {
      if (begin_ < end_) {
        const std::size_t take = std::min(n, end_ - begin_);
        std::memcpy(dst, buffer_.data() + begin_, take);
        begin_ += take;
        dst += take;
        n -= take;
        continue;
      }
      std::size_t got = 0;
      if (n >= buffer_.size() / 2) {
        auto r = receive(dst, n, got);
        if (r != ReadResult::ok) return r;
        dst += got;
        n -= got;
      } else {
        begin_ = end_ = 0;
        auto r = receive(buffer_.data(), buffer_.size(), got);
        if (r != ReadResult::ok) return r;
        end_ = got;
      }
    }
    return ReadResult::ok;
  }

 private:
  // One recvmsg. The socket's receive timeout (SO_RCVTIMEO, set by the owner near the deadlines it uses) ends
  // a blocking wait; past the deadline the read times out, and close to it the rest is waited with poll, so the
  // common case costs one system call.
  ReadResult receive(std::uint8_t* dst, std::size_t capacity, std::size_t& got) {
    for (;;) {
      iovec io{dst, capacity};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
      msghdr message{};
      message.msg_iov = &io;
      message.msg_iovlen = 1;
      if (withCredentials_) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
      }
      const ssize_t n = ::recvmsg(fd_, &message, MSG_CMSG_CLOEXEC);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!deadline) continue;  // waiting for the next message takes as long as it takes
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        if (left <= 0) return ReadResult::timedOut;
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
        if (ready < 0 && errno != EINTR) return ReadResult::failed;
        if (ready == 0) return ReadResult::timedOut;
        continue;
      }
      if (n < 0) return ReadResult::failed;
      if (n == 0) return ReadResult::endOfStream;
      if (withCredentials_) {
        std::optional<Sender> sender;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
          if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len == CMSG_LEN(sizeof(ucred))) {
            ucred credentials;
            std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
            sender = Sender{credentials.pid, credentials.uid, credentials.gid};
          } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            // Descriptors are never part of this protocol: close whatever arrived.
            const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t k = 0; k < count; ++k) {
              int fd;
              std::memcpy(&fd, CMSG_DATA(c) + k * sizeof(int), sizeof fd);
              ::close(fd);
            }
          }
        }
        if (!sender || sender->pid <= 0 || !onSender || !onSender(*sender)) return ReadResult::refused;
      }
      got = static_cast<std::size_t>(n);
      return ReadResult::ok;
    }
  }

  int fd_;
  bool withCredentials_;
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

struct ReceivedFrame {
  Bytes structure;
  std::vector<OutOfLineBytes> outOfLine;
};

struct FrameTiming {
  std::optional<Clock::time_point> firstByteDeadline;  // none: wait for the next message as long as it takes
  std::optional<std::chrono::milliseconds> frameTimeout;
  std::function<bool()> onFrameStart;                  // after the first byte; false ends the connection
  std::function<bool(std::uint32_t)> reserveBody;      // the declared body length; false ends the connection
};

// Sets the socket's receive and send timeouts: a blocking read returns EAGAIN after it, and a blocking write to
// a peer that stopped reading fails.
void setTimeouts(int fd, std::chrono::milliseconds timeout) {
  const auto ms = std::max<std::int64_t>(timeout.count(), 1);
  timeval value{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
}

std::uint8_t* growBy(Bytes& bytes, std::size_t n) {
  const std::size_t old = bytes.size();
  bytes.resize(old + n);
  return bytes.data() + old;
}

// Reads one frame. The declared length is checked against the cap before anything else; the body is parsed as
// it arrives, every declared length and count checked against the bytes of the frame that remain, the
// structure collected in one buffer that grows only with the bytes received and large byte strings read
// straight into their own buffers, committed as their bytes arrive.
ReadResult readFrame(SocketReader& reader, std::uint32_t cap, ReceivedFrame& out, const FrameTiming& timing) {
  out.structure.clear();
  out.outOfLine.clear();
  std::uint8_t header[kFrameHeaderLength];
  reader.deadline = timing.firstByteDeadline;
  auto r = reader.read(header, 1);
  if (r != ReadResult::ok) return r;
  if (timing.onFrameStart && !timing.onFrameStart()) return ReadResult::refused;
  if (timing.frameTimeout) {
    const auto frameDeadline = Clock::now() + *timing.frameTimeout;
    reader.deadline = reader.deadline ? std::min(*reader.deadline, frameDeadline) : frameDeadline;
  }
  auto fail = [](ReadResult result) { return result == ReadResult::endOfStream ? ReadResult::failed : result; };
  r = reader.read(header + 1, sizeof header - 1);
  if (r != ReadResult::ok) return fail(r);
  auto length = frameBodyLength(ByteView(header, sizeof header), cap);
  if (!length) return ReadResult::failed;
  if (timing.reserveBody && !timing.reserveBody(*length)) return ReadResult::refused;
  if (*length < kOutOfLineThreshold) {
    // Too short for an out-of-line byte string: the whole body is structure (the decoder checks it).
    return fail(reader.read(growBy(out.structure, *length), *length));
  }

  std::uint64_t remaining = *length;
  auto take = [&](std::uint8_t* dst, std::size_t n) {
    if (n > remaining) return ReadResult::failed;
    remaining -= n;
    return fail(reader.read(dst, n));
  };
  std::vector<std::uint64_t> pending{1};  // items still to read at each open level
  std::size_t items = 0;
  while (!pending.empty()) {
    if (pending.back() == 0) {
      pending.pop_back();
      continue;
    }
    --pending.back();
    if (++items > 4 * kMaximumItemCount || pending.size() > 4 * kMaximumNestingDepth + 4) return ReadResult::failed;
    if ((r = take(growBy(out.structure, 1), 1)) != ReadResult::ok) return r;
    const std::uint8_t major = out.structure.back() >> 5;
    const std::uint8_t info = out.structure.back() & 0x1f;
    std::size_t argumentLength = 0;
    if (info >= 24 && info <= 27) {
      argumentLength = std::size_t{1} << (info - 24);
    } else if (info > 27 && !(major == 7 && info < 24)) {
      return ReadResult::failed;  // reserved or indefinite
    }
    std::uint64_t argument = info;
    if (argumentLength > 0) {
      if ((r = take(growBy(out.structure, argumentLength), argumentLength)) != ReadResult::ok) return r;
      argument = 0;
      for (std::size_t k = out.structure.size() - argumentLength; k < out.structure.size(); ++k) {
        argument = (argument << 8) | out.structure[k];
      }
    }
    switch (major) {
      case 2:
        if (argument > remaining) return ReadResult::failed;
        if (argument >= kOutOfLineThreshold) {
          auto& payload = out.outOfLine.emplace_back();
          payload.offset = out.structure.size();
          // Checked against the bytes of the frame that remain: a buffer given back by an earlier request when
          // one fits (its pages are touched already; the bytes it holds are overwritten), else address space
          // only, committed as the bytes arrive.
          payload.bytes = ReusableBuffers::received().takeForOverwrite(static_cast<std::size_t>(argument));
          const std::size_t held = payload.bytes.size();
          if ((r = take(payload.bytes.data(), held)) != ReadResult::ok) return r;
          for (std::size_t done = held; done < argument;) {
            const std::size_t step = std::min<std::size_t>(kPayloadStep, static_cast<std::size_t>(argument) - done);
            if ((r = take(growBy(payload.bytes, step), step)) != ReadResult::ok) return r;
            done += step;
          }
        } else if ((r = take(growBy(out.structure, argument), argument)) != ReadResult::ok) {
          return r;
        }
        break;
      case 3:
        if (argument > remaining) return ReadResult::failed;
        if ((r = take(growBy(out.structure, argument), argument)) != ReadResult::ok) return r;
        break;
      case 4:
        if (argument > remaining || argument > kMaximumItemCount) return ReadResult::failed;
        pending.push_back(argument);
        break;
      case 5:
        if (argument > remaining / 2 || argument > kMaximumItemCount) return ReadResult::failed;
        pending.push_back(argument * 2);
        break;
      case 6:
        pending.push_back(1);
        break;
      default:
        break;  // integers and simple values are complete
    }
  }
  return remaining == 0 ? ReadResult::ok : ReadResult::failed;
}

bool sendAll(int fd, const std::uint8_t* data, std::size_t size) {
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Hands the frame's bytes in order to put(data, size): the inline bytes around each out-of-line payload.
template <class Put>
bool walkFrame(const EncodedFrame& frame, Put&& put) {
  std::size_t at = 0;
  for (const auto& piece : frame.outOfLine) {
    if (!put(frame.inlineBytes.data() + at, piece.offset - at) || !put(piece.bytes.data(), piece.bytes.size())) {
      return false;
    }
    at = piece.offset;
  }
  return put(frame.inlineBytes.data() + at, frame.inlineBytes.size() - at);
}

// Copies the frame's bytes in order into chunks of kSendStaging bytes: chunk() is where the chunk being filled
// starts, full() takes a filled chunk (false ends the copy). The length of the last, partly filled chunk; nothing
// when full() ended the copy.
template <class Chunk, class Full>
std::optional<std::size_t> copyInChunks(const EncodedFrame& frame, Chunk&& chunk, Full&& full) {
  std::size_t filled = 0;
  const bool copied = walkFrame(frame, [&](const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
      const std::size_t n = std::min(size, kSendStaging - filled);
      std::memcpy(chunk() + filled, data, n);
      filled += n;
      data += n;
      size -= n;
      if (filled == kSendStaging) {
        if (!full()) return false;
        filled = 0;
      }
    }
    return true;
  });
  if (!copied) return std::nullopt;
  return filled;
}

// A frame with out-of-line payloads through one staging buffer of kSendStaging bytes.
bool sendFrameStaged(int fd, const EncodedFrame& frame, Bytes& staging) {
  if (staging.size() < kSendStaging) staging.assign(kSendStaging, 0);
  const std::optional<std::size_t> last = copyInChunks(
      frame, [&] { return staging.data(); }, [&] { return sendAll(fd, staging.data(), kSendStaging); });
  return last && sendAll(fd, staging.data(), *last);
}

// A large frame through two halves of `staging`: a helper thread sends one half while this thread copies the next
// bytes into the other, so that the copy and the socket's own copy run side by side.
bool sendFramePipelined(int fd, const EncodedFrame& frame, Bytes& staging) {
  if (staging.size() != 2 * kSendStaging) staging.assign(2 * kSendStaging, 0);
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t waiting[2] = {0, 0};  // bytes of each half handed over and not yet sent
  bool finished = false;            // nothing more will be handed over
  bool failed = false;
  std::thread sender;
  try {
    sender = std::thread([&] {
      for (int half = 0;; half ^= 1) {
        std::size_t length = 0;
        {
          std::unique_lock lock(mutex);
          changed.wait(lock, [&] { return waiting[half] > 0 || finished; });
          if (waiting[half] == 0) return;  // finished, and the halves go over in turn: nothing is left
          length = waiting[half];
        }
        const bool sent = sendAll(fd, staging.data() + half * kSendStaging, length);
        {
          std::lock_guard lock(mutex);
          waiting[half] = 0;
          failed = failed || !sent;
        }
        changed.notify_all();
        if (!sent) return;
      }
    });
  } catch (const std::system_error&) {
    return sendFrameStaged(fd, frame, staging);  // no thread to send with: one buffer
  }
  int half = 0;
  // Hands the filled half over and waits until the other one is free.
  auto handOver = [&] {
    std::unique_lock lock(mutex);
    waiting[half] = kSendStaging;
    half ^= 1;
    changed.notify_all();
    changed.wait(lock, [&] { return waiting[half] == 0 || failed; });
    return !failed;
  };
  const std::optional<std::size_t> last =
      copyInChunks(frame, [&] { return staging.data() + half * kSendStaging; }, handOver);
  {
    std::lock_guard lock(mutex);
    if (last && *last > 0) waiting[half] = *last;
    finished = true;
  }
  changed.notify_all();
  sender.join();
  return last && !failed;
}

// Sends a frame. One with out-of-line payloads is copied piece by piece through `staging` (made on first use and
// kept by the caller for its next frames) instead of being handed to the socket where it lies: the payloads are
// usually fresh memory, and where the kernel's first access to every page of a buffer is expensive (virtual
// machines) reading 128 MiB of fresh pages in the kernel costs far more than copying them here into pages it has
// read before. Frames from kPipelinedFrame up are copied and sent side by side (sendFramePipelined).
bool sendFrame(int fd, const EncodedFrame& frame, Bytes& staging) {
  if (frame.outOfLine.empty()) return sendAll(fd, frame.inlineBytes.data(), frame.inlineBytes.size());
  if (frame.size() >= kPipelinedFrame) return sendFramePipelined(fd, frame, staging);
  return sendFrameStaged(fd, frame, staging);
}

std::optional<std::uint64_t> messageId(const Value& message) {
  const auto* id = message.get("id");
  if (!id || !id->as<std::int64_t>() || *id->as<std::int64_t>() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*id->as<std::int64_t>());
}

}  // namespace

platform::Error transportError(std::int64_t code, const std::string& description) {
  platform::Error e;
  e.domain = kTransportErrorDomain;
  e.code = code;
  e.description = description;
  e.userInfo[kLocalizedDescriptionKey] = description;
  return e;
}

fs::path machServiceSocketPath(const Paths& paths, std::string_view serviceName) {
  return paths.systemRoot() / "private" / "var" / "run" / "xpc" / std::string(serviceName);
}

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

// Owns the connection's descriptor: replies sent later from other threads keep it alive.
struct ConnectionWriter {
  int fd = -1;
  std::mutex mutex;
  std::atomic<int> outstandingReplies{0};
  ConnectionWriter() = default;
  ConnectionWriter(const ConnectionWriter&) = delete;
  ConnectionWriter& operator=(const ConnectionWriter&) = delete;
  ~ConnectionWriter() {
    if (fd >= 0) ::close(fd);
  }
  bool send(const Value& message) {
    try {
      const auto frame = encodeFrameInPlace(message);
      Bytes staging;  // replies with large payloads are rare: nothing is kept between them
      std::lock_guard lock(mutex);
      if (sendFrame(fd, frame, staging)) return true;
      // The peer stopped reading (or left): nothing more can be said on this connection.
      ::shutdown(fd, SHUT_RDWR);
      return false;
    } catch (const std::exception&) {
      return false;
    }
  }
};

struct ReplyHandle::State {
  std::shared_ptr<ConnectionWriter> writer;
  std::uint64_t id = 0;
  std::atomic<bool> sent{false};
  State(std::shared_ptr<ConnectionWriter> w, std::uint64_t i) : writer(std::move(w)), id(i) { ++writer->outstandingReplies; }
  ~State() { --writer->outstandingReplies; }
};

namespace {

void sendDroppedReply(ReplyHandle::State& state) {
  Reply r;
  r.id = state.id;
  r.refusal = fromPlatformError(transportError(kReplyInvalid, "The reply block was never called."));
  state.writer->send(makeReplyMessage(r));
}

}  // namespace

ReplyHandle::ReplyHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
ReplyHandle::ReplyHandle(ReplyHandle&&) noexcept = default;
ReplyHandle& ReplyHandle::operator=(ReplyHandle&& other) noexcept {
  if (this != &other) {
    if (state_ && !state_->sent.exchange(true)) sendDroppedReply(*state_);
    state_ = std::move(other.state_);
  }
  return *this;
}

ReplyHandle::~ReplyHandle() {
  if (state_ && !state_->sent.exchange(true)) sendDroppedReply(*state_);
}

void ReplyHandle::send(Array replyArguments) {
  if (!state_ || state_->sent.exchange(true)) return;
  Reply r;
  r.id = state_->id;
  r.arguments = std::move(replyArguments);
  if (!state_->writer->send(makeReplyMessage(r))) {
    // The reply could not be framed (too large) or the peer is gone; tell the peer what we can.
    Reply refusal;
    refusal.id = state_->id;
    refusal.refusal = fromPlatformError(transportError(kReplyInvalid, "The reply could not be sent."));
    state_->writer->send(makeReplyMessage(refusal));
  }
}

bool ReplyHandle::sent() const { return state_ && state_->sent.load(); }

// ---- Listener ----

struct Listener::Impl {
  fs::path socketPath;
  Interface interface;
  PeerCheck clientCheck;
  RequestHandler handler;
  ListenerOptions options;

  UniqueFd listenFd;
  bool socketFromServiceManager = false;  // its file belongs to the service manager: never removed here
  std::thread acceptThread;
  std::mutex mutex;
  struct Session {
    std::shared_ptr<ConnectionWriter> writer;
    uid_t connectingUid = 0;
    std::thread thread;
    std::atomic<bool> finished{false};
    std::atomic<bool> waitingForMessage{true};
    std::atomic<bool> evicted{false};
    std::atomic<std::int64_t> lastActivity{0};
  };
  std::list<Session> sessions;
  std::atomic<bool> stopping{false};
  std::atomic<std::uint64_t> bufferedFrameBytes{0};
  RefusalLogLimiter refusalLog;

  static std::int64_t now() { return Clock::now().time_since_epoch().count(); }

  void acceptLoop() {
    while (!stopping) {
      const int fd = ::accept4(listenFd.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (stopping) break;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
        }
        break;
      }
      UniqueFd connection(fd);
      const int on = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
      setTimeouts(fd, options.frameDeadline);
      ucred credentials{};
      socklen_t size = sizeof credentials;
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) continue;
      std::lock_guard lock(mutex);
      reapFinishedLocked();
      if (stopping) break;
      if (!makeRoomLocked(credentials.uid)) continue;  // every connection at the bound is busy
      try {
        auto& session = sessions.emplace_back();
        session.writer = std::make_shared<ConnectionWriter>();
        session.writer->fd = connection.release();
        session.connectingUid = credentials.uid;
        session.lastActivity = now();
        Session* s = &session;
        session.thread = std::thread([this, s] {
          try {
            serve(*s);
          } catch (...) {
            // A failure while serving ends this connection only.
          }
          ::shutdown(s->writer->fd, SHUT_RDWR);
          s->finished = true;
        });
      } catch (const std::exception&) {
        sessions.pop_back();  // no thread could be started for it
      }
    }
  }

  void reapFinishedLocked() {
    for (auto it = sessions.begin(); it != sessions.end();) {
      if (it->finished) {
        it->thread.join();
        it = sessions.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Closes the oldest idle connection of the user when the user is at its bound, or the oldest idle one of
  // all when the total is at its bound. False when a bound is reached and no connection is idle.
  bool makeRoomLocked(uid_t uid) {
    auto live = [](const Session& s) { return !s.finished && !s.evicted; };
    auto idle = [&](const Session& s) {
      return live(s) && s.waitingForMessage && s.writer->outstandingReplies.load() == 0;
    };
    auto evictOldest = [&](auto&& eligible) {
      Session* oldest = nullptr;
      for (auto& s : sessions) {
        if (eligible(s) && (!oldest || s.lastActivity < oldest->lastActivity)) oldest = &s;
      }
      if (!oldest) return false;
      oldest->evicted = true;
      ::shutdown(oldest->writer->fd, SHUT_RDWR);
      return true;
    };
    const auto ofUser = std::count_if(sessions.begin(), sessions.end(),
                                      [&](const Session& s) { return live(s) && s.connectingUid == uid; });
    if (static_cast<std::size_t>(ofUser) >= options.maximumConnectionsPerUser &&
        !evictOldest([&](const Session& s) { return idle(s) && s.connectingUid == uid; })) {
      return false;
    }
    const auto total = std::count_if(sessions.begin(), sessions.end(), live);
    if (static_cast<std::size_t>(total) >= options.maximumConnections && !evictOldest(idle)) return false;
    return true;
  }

  // A refusal of the sender: the check that refused it (kSenderNotAuthorised or kSenderRefused) and why.
  struct Refusal {
    std::int64_t code = kSenderRefused;
    std::string reason;
  };

  // Logs the refusal of a sender and tells it why in one message with request id 0 (no request of a client has
  // that id); the caller then ends the connection.
  // Refusals reach the log at a limited rate per user, with a count of those left out.
  void refuseSender(const std::shared_ptr<ConnectionWriter>& writer, const Sender& sender, const Refusal& refusal) {
    try {
      const auto decision = refusalLog.admit(sender.uid, Clock::now());
      if (decision.log) {
        const std::string omitted =
            decision.omitted == 0 ? std::string()
                                  : " (" + std::to_string(decision.omitted) + " more refusals of user " +
                                        std::to_string(sender.uid) + " were left out of the log)";
        Logger(socketPath.filename().string(), "listener")
            .error("Refused a client (pid {}, user {}): {}{}",
                   {pub(static_cast<std::int64_t>(sender.pid)), pub(static_cast<std::int64_t>(sender.uid)),
                    pub(refusal.reason), pub(omitted)});
      }
      Reply r;
      r.id = 0;
      r.refusal = fromPlatformError(transportError(
          refusal.code, (refusal.code == kSenderNotAuthorised ? "The sender is not authorised to use the service: "
                                                              : "The service refused the sender: ") +
                            refusal.reason + "."));
      writer->send(makeReplyMessage(r));
    } catch (...) {
      // The connection ends either way.
    }
  }

  void refuse(const std::shared_ptr<ConnectionWriter>& writer, std::uint64_t id, const std::string& why) {
    Reply r;
    r.id = id;
    r.refusal = fromPlatformError(transportError(kMessageRefused, "The message was refused: " + why + "."));
    writer->send(makeReplyMessage(r));
  }

  // The sender pinned on a connection and its verdict.
  struct Verdict {
    Sender sender;
    std::shared_ptr<PeerProcess> process;
    Clock::time_point examinedAt;
    bool probeArmed = false;
    Clock::time_point probedAt{};
  };

  // Examines the sender in full with the client check. The image probe was armed when the process was pinned,
  // before the examination; the verdict holds only when the image is still the one that was examined.
  std::optional<Verdict> examine(const Sender& sender, Refusal* refusal = nullptr) {
    Refusal ignored;
    Refusal& why = refusal ? *refusal : ignored;
    auto identity = examinePeer(sender.pid, sender.uid, sender.gid, &why.reason);
    if (!identity) return std::nullopt;
    if (options.userCheck) {
      if (auto refused = options.userCheck(*identity)) {
        why = Refusal{kSenderNotAuthorised, *refused};
        return std::nullopt;
      }
    }
    if (!clientCheck) {
      why.reason = "no client check";
      return std::nullopt;
    }
    if (auto refused = clientCheck(*identity)) {
      why.reason = *refused;
      return std::nullopt;
    }
    why.reason = "the process changed while it was examined";
    const bool probeArmed = identity->process->imageProbeArmed();
    if (probeArmed && !identity->process->sameImage()) return std::nullopt;  // exec while examined
    if (!probeArmed) {
      // Without a probe (memory not readable) the image is compared by its identity instead.
      auto image = identity->process->image();
      if (!identity->executable.empty() && (!image || image->path != identity->executable.string())) return std::nullopt;
    }
    if (!identity->process->running()) return std::nullopt;
    const auto now = Clock::now();
    return Verdict{sender, identity->process, now, probeArmed, now};
  }

  // The image probe, at most once per probe interval (a system call per message would dominate a round trip).
  bool imageUnchanged(Verdict& verdict) {
    const auto now = Clock::now();
    if (now - verdict.probedAt < options.imageProbeInterval) return true;
    if (!verdict.process->sameImage()) return false;
    verdict.probedAt = now;
    return true;
  }

  // Whether the pinned sender's verdict still holds; examines again when the image, the credentials or the
  // verdict's age say so. A pinned process that has exited is never replaced by a later holder of its pid.
  bool stillAuthorised(std::optional<Verdict>& verdict, const Sender& sender) {
    if (!verdict || verdict->sender.pid != sender.pid) return false;
    if (verdict->sender == sender && verdict->probeArmed && imageUnchanged(*verdict) &&
        Clock::now() - verdict->examinedAt < options.verdictLifetime) {
      return true;
    }
    if (!verdict->process->running()) return false;
    verdict = examine(sender);
    return verdict.has_value();
  }

  void serve(Session& session) {
    const auto& writer = session.writer;
    const int fd = writer->fd;
    std::optional<Verdict> verdict;
    std::optional<Sender> frameSender;  // the sender of the frame being read
    SocketReader reader(fd, true);
    // Every chunk: the first sender on the connection is examined before anything it sent is looked at; any
    // other process ends the connection.
    reader.onSender = [&](const Sender& sender) {
      if (!verdict) {
        Refusal refusal;
        verdict = examine(sender, &refusal);
        if (!verdict) {
          refuseSender(writer, sender, refusal);
          return false;
        }
      } else if (sender.pid != verdict->sender.pid) {
        return false;
      } else if (!(sender == verdict->sender) && !stillAuthorised(verdict, sender)) {
        return false;
      }
      frameSender = sender;
      return true;
    };
    std::uint64_t reserved = 0;
    auto release = [&] {
      bufferedFrameBytes -= reserved;
      reserved = 0;
    };
    FrameTiming timing;
    timing.frameTimeout = options.frameDeadline;
    timing.onFrameStart = [&] {
      session.waitingForMessage = false;
      return !session.evicted.load();
    };
    timing.reserveBody = [&](std::uint32_t length) {
      std::uint64_t current = bufferedFrameBytes.load();
      do {
        if (current + length > options.maximumBufferedFrameBytes) return false;
      } while (!bufferedFrameBytes.compare_exchange_weak(current, current + length));
      reserved = length;
      return true;
    };
    ReceivedFrame frame;
    while (!stopping && !session.evicted) {
      session.waitingForMessage = !reader.hasBufferedBytes();
      const auto r = readFrame(reader, options.maximumFrameLength, frame, timing);
      release();
      if (r != ReadResult::ok) break;
      session.lastActivity = now();
      // The sender of every message, checked when it is served.
      if (!frameSender || !stillAuthorised(verdict, *frameSender)) break;
      auto message = decodeCbor(frame.structure, frame.outOfLine);
      if (frame.structure.capacity() > kReceiveBuffer) frame = ReceivedFrame();  // keep only a small buffer
      if (!message) break;  // undecodable: the stream cannot be trusted any more
      auto id = messageId(*message);
      if (!id) break;
      auto request = parseRequestMessage(std::move(*message));
      if (!request) {
        refuse(writer, *id, "malformed request");
        continue;
      }
      if (auto why = interface.checkArguments(request->selector, request->arguments)) {
        refuse(writer, *id, *why);
        continue;
      }
      auto state = std::make_shared<ReplyHandle::State>(writer, *id);
      try {
        handler(request->selector, std::move(request->arguments), ReplyHandle(std::move(state)));
      } catch (...) {
        // The dropped reply handle has already answered the request with the transport's refusal.
      }
    }
    release();
  }
};

Listener::Listener(fs::path socketPath, Interface exportedInterface, PeerCheck clientCheck, RequestHandler handler,
                   ListenerOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->socketPath = std::move(socketPath);
  impl_->interface = std::move(exportedInterface);
  impl_->clientCheck = std::move(clientCheck);
  impl_->handler = std::move(handler);
  impl_->options = options;
}

Listener::~Listener() { invalidate(); }

namespace {

// A service manager that listens in our place (socket activation) passes its socket as descriptor 3, with
// LISTEN_PID naming this process. The variables are consumed so that no child takes them for its own. Nothing
// when this process was not started that way; an error when the passed descriptor is not a listening Unix stream
// socket bound to the service path.
std::optional<UniqueFd> takeSocketFromServiceManager(const std::string& path) {
  const char* pid = std::getenv("LISTEN_PID");
  const char* count = std::getenv("LISTEN_FDS");
  if (!pid || !count) return std::nullopt;
  const bool ours = std::strtoll(pid, nullptr, 10) == static_cast<long long>(::getpid()) &&
                    std::strtol(count, nullptr, 10) >= 1;
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  if (!ours) return std::nullopt;
  constexpr int kFirstPassedDescriptor = 3;
  const auto refuse = [&] {
    return ErrorException(transportError(
        kConnectionInvalid, "The socket passed by the service manager is not a listening socket at " + path + "."));
  };
  int type = 0, domain = 0, accepting = 0;
  socklen_t length = sizeof type;
  if (::getsockopt(kFirstPassedDescriptor, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) {
    throw refuse();
  }
  length = sizeof domain;
  if (::getsockopt(kFirstPassedDescriptor, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 || domain != AF_UNIX) {
    throw refuse();
  }
  length = sizeof accepting;
  if (::getsockopt(kFirstPassedDescriptor, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length) != 0 || !accepting) {
    throw refuse();
  }
  sockaddr_un bound{};
  socklen_t boundLength = sizeof bound;
  if (::getsockname(kFirstPassedDescriptor, reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0 ||
      boundLength <= offsetof(sockaddr_un, sun_path) ||
      std::string(bound.sun_path, ::strnlen(bound.sun_path, boundLength - offsetof(sockaddr_un, sun_path))) != path) {
    throw refuse();
  }
  ::fcntl(kFirstPassedDescriptor, F_SETFD, FD_CLOEXEC);
  // Listening again makes this process the one a connecting client sees as the listening peer (the credentials
  // a connection takes are those of the socket's last listen), not the service manager that bound it.
  if (::listen(kFirstPassedDescriptor, 128) != 0) throw refuse();
  return UniqueFd(kFirstPassedDescriptor);
}

// Tells a service manager that passed the socket and asked to hear of it (NOTIFY_SOCKET, as systemd's notify
// protocol) that this process now accepts connections. The variable is consumed.
void notifyServiceManagerReady() {
  const char* target = std::getenv("NOTIFY_SOCKET");
  if (!target) return;
  const std::string path = target;
  ::unsetenv("NOTIFY_SOCKET");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  if (path.front() == '@') {
    address.sun_path[0] = '\0';  // an abstract name
  } else {
    ++length;
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return;
  static constexpr char kReady[] = "READY=1";
  (void)!::sendto(fd.get(), kReady, sizeof kReady - 1, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
                  length);
}

}  // namespace

void Listener::activate() {
  const fs::path directory = impl_->socketPath.parent_path();
  std::error_code ec;
  if (!fs::exists(directory, ec)) {
    fs::create_directories(directory, ec);
    if (ec) throwPosixFileError(directory.string(), ec.value());
    ::chmod(directory.c_str(), 0755);
  }
  struct stat st {};
  if (::lstat(directory.c_str(), &st) != 0) throwPosixFileError(directory.string(), errno);
  std::string why;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || !codesign::isProtectedPath(directory, ::geteuid(), &why)) {
    throw ErrorException(transportError(
        kConnectionInvalid, "The service directory " + directory.string() +
                                " or a directory above it is not owned by this user or root, or is writable by its "
                                "group or others" +
                                (why.empty() ? std::string() : " (" + why + ")") + "."));
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = impl_->socketPath.string();
  if (path.size() >= sizeof address.sun_path) {
    throw ErrorException(transportError(kConnectionInvalid, "The service socket path is too long: " + path));
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // Every message must carry its sender: on a socket bound here this is set before listening, so bytes sent
  // before accept carry it too; accepted sockets inherit it.
  const auto passCredentials = [&](int fd) {
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) throwPosixFileError(path, errno);
  };
  UniqueFd fd;
  if (auto passed = takeSocketFromServiceManager(path)) {
    passCredentials(passed->get());
    fd = std::move(*passed);
    impl_->socketFromServiceManager = true;
  } else {
    if (::lstat(path.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode)) {
        throw ErrorException(transportError(kConnectionInvalid, path + " exists and is not a socket."));
      }
      ::unlink(path.c_str());
    }
    fd = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) throwPosixFileError(path, errno);
    passCredentials(fd.get());
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throwPosixFileError(path, errno);
    // Any local user may connect; the sender check of every message decides who is served.
    ::chmod(path.c_str(), 0666);
    if (::listen(fd.get(), 128) != 0) throwPosixFileError(path, errno);
  }
  impl_->listenFd = std::move(fd);
  impl_->stopping = false;
  impl_->acceptThread = std::thread([impl = impl_.get()] { impl->acceptLoop(); });
  if (impl_->socketFromServiceManager) notifyServiceManagerReady();
}

void Listener::invalidate() {
  if (!impl_ || impl_->listenFd.get() < 0) return;
  impl_->stopping = true;
  ::shutdown(impl_->listenFd.get(), SHUT_RDWR);
  if (impl_->acceptThread.joinable()) impl_->acceptThread.join();
  std::list<Impl::Session> sessions;
  {
    std::lock_guard lock(impl_->mutex);
    sessions.splice(sessions.end(), impl_->sessions);
  }
  for (auto& s : sessions) ::shutdown(s.writer->fd, SHUT_RDWR);
  for (auto& s : sessions) {
    if (s.thread.joinable()) s.thread.join();
  }
  impl_->listenFd.reset();
  if (!impl_->socketFromServiceManager) ::unlink(impl_->socketPath.c_str());
}

// ---- Connection ----

struct Connection::Impl {
  Interface interface;
  ConnectOptions options;
  UniqueFd fd;
  PeerIdentity peer;
  std::mutex mutex;
  std::uint64_t nextId = 1;
  bool valid = true;
  std::atomic<bool> invalidated{false};
  std::unique_ptr<SocketReader> reader;
  Bytes sendStaging;  // kept for the next request with large payloads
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
    const Value request = makeRequestMessage(Request{id, selector, std::move(arguments)});
    EncodedFrame frame;
    try {
      frame = encodeFrameInPlace(request);
    } catch (const std::exception&) {
      result.error = transportError(kMessageRefused, "The message is too large to send.");
      return result;
    }
    if (!sendFrame(impl_->fd.get(), frame, impl_->sendStaging)) {
      impl_->valid = false;
      result.error = transportError(kConnectionInterrupted, "The connection was interrupted.");
      return result;
    }
  }
  FrameTiming timing;
  timing.firstByteDeadline = Clock::now() + timeout;
  ReceivedFrame frame;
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
    auto message = decodeCbor(frame.structure, frame.outOfLine);
    auto reply = message ? parseReplyMessage(std::move(*message)) : std::nullopt;
    if (!reply) {
      impl_->valid = false;
      result.error = transportError(kReplyInvalid, "The reply could not be decoded.");
      return result;
    }
    if (reply->id == 0 && reply->refusal) {
      // The listener refused this client and ends the connection.
      impl_->valid = false;
      result.error = toPlatformError(*reply->refusal);
      return result;
    }
    if (reply->id != id) continue;  // a late reply to an earlier call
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
