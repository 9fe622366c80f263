// The frames on the socket: one frame read as it arrives, and sent whole.
#include "platform/XpcWire.h"

namespace quillet::platform::xpc::wire {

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
// straight into their own buffers (or appended to them through a small buffer), committed as their bytes arrive.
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
          // The rest is appended as it arrives: nothing is zero-filled before the bytes are written.
          const std::size_t rest = static_cast<std::size_t>(argument) - held;
          if (rest > remaining) return ReadResult::failed;
          remaining -= rest;
          if ((r = fail(reader.append(payload.bytes, rest))) != ReadResult::ok) return r;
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

// Sends a frame whole with as few system calls as the socket takes: the inline bytes around each out-of-line
// payload and the payloads where they lie, gathered (sendmsg) rather than copied into one buffer first.
bool sendFrame(int fd, const EncodedFrame& frame) {
  if (frame.outOfLine.empty()) return sendAll(fd, frame.inlineBytes.data(), frame.inlineBytes.size());
  std::vector<iovec> pieces;
  pieces.reserve(2 * frame.outOfLine.size() + 1);
  const auto add = [&](const std::uint8_t* data, std::size_t size) {
    if (size > 0) pieces.push_back({const_cast<std::uint8_t*>(data), size});
  };
  std::size_t at = 0;
  for (const auto& piece : frame.outOfLine) {
    add(frame.inlineBytes.data() + at, piece.offset - at);
    add(piece.bytes.data(), piece.bytes.size());
    at = piece.offset;
  }
  add(frame.inlineBytes.data() + at, frame.inlineBytes.size() - at);
  for (std::size_t next = 0; next < pieces.size();) {
    msghdr message{};
    message.msg_iov = pieces.data() + next;
    message.msg_iovlen = std::min<std::size_t>(pieces.size() - next, IOV_MAX);
    const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // Past the pieces sent whole, into the one sent in part.
    for (auto sent = static_cast<std::size_t>(n); sent > 0;) {
      iovec& piece = pieces[next];
      const std::size_t step = std::min(sent, piece.iov_len);
      piece.iov_base = static_cast<std::uint8_t*>(piece.iov_base) + step;
      piece.iov_len -= step;
      sent -= step;
      if (piece.iov_len == 0) ++next;
    }
  }
  return true;
}

std::optional<std::uint64_t> messageId(const Value& message) {
  const auto* id = message.get("id");
  if (!id || !id->as<std::int64_t>() || *id->as<std::int64_t>() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*id->as<std::int64_t>());
}

}  // namespace quillet::platform::xpc::wire
