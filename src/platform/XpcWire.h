#pragma once
// What the listener (XpcListener.cpp) and the connection (XpcConnection.cpp) share: the frames on the socket,
// read and sent by XpcWire.cpp, and the writer that replies go through. Included by those three files only.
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

namespace wire {

// Received bytes collect here before they are parsed; larger pieces are read straight into their buffers.
constexpr std::size_t kReceiveBuffer = 64 * 1024;
// The bytes of an out-of-line payload that go beyond the buffer it was given pass through a buffer of this size,
// small enough to stay in the cache.
constexpr std::size_t kPayloadBounce = 256 * 1024;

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

  // Exactly n bytes appended to `into`, which has room for them (its capacity is not exceeded): read through a
  // small buffer and copied in, so that fresh memory is written once, by the copy, and is committed only as the
  // bytes arrive.
  ReadResult append(Bytes& into, std::size_t n) {
    while (n > 0) {
      if (begin_ < end_) {
        const std::size_t take = std::min(n, end_ - begin_);
        into.insert(into.end(), buffer_.data() + begin_, buffer_.data() + begin_ + take);
        begin_ += take;
        n -= take;
        continue;
      }
      if (bounce_.empty()) bounce_.resize(kPayloadBounce);
      std::size_t got = 0;
      auto r = receive(bounce_.data(), std::min(n, bounce_.size()), got);
      if (r != ReadResult::ok) return r;
      into.insert(into.end(), bounce_.data(), bounce_.data() + got);
      n -= got;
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
  std::vector<std::uint8_t> bounce_;  // made when the first large payload arrives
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
void setTimeouts(int fd, std::chrono::milliseconds timeout);
// Reads one frame (XpcWire.cpp tells how).
ReadResult readFrame(SocketReader& reader, std::uint32_t cap, ReceivedFrame& out, const FrameTiming& timing);
// Sends one frame whole; false when the peer stopped reading or left.
bool sendFrame(int fd, const EncodedFrame& frame);
// The id of a request or reply message, if it has one.
std::optional<std::uint64_t> messageId(const Value& message);

}  // namespace wire

using namespace wire;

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
  bool send(const Reply& message) {
    std::lock_guard lock(mutex);
    bool sent = false;
    try {
      encodeReplyFrame(frame_, message);
      sent = sendFrame(fd, frame_);
    } catch (const std::exception&) {
      frame_.clearForReuse();
      return false;
    }
    // Its views point into the message, which the caller frees next.
    frame_.clearForReuse();
    if (sent) return true;
    // The peer stopped reading (or left): nothing more can be said on this connection.
    ::shutdown(fd, SHUT_RDWR);
    return false;
  }

 private:
  EncodedFrame frame_;  // the replies' inline bytes, written under the mutex and kept for the next one
};

struct ReplyHandle::State {
  std::shared_ptr<ConnectionWriter> writer;
  std::uint64_t id = 0;
  std::atomic<bool> sent{false};
  State(std::shared_ptr<ConnectionWriter> w, std::uint64_t i) : writer(std::move(w)), id(i) { ++writer->outstandingReplies; }
  ~State() { --writer->outstandingReplies; }
};

}  // namespace quillet::platform::xpc
