#include "toolserver/SocketTransport.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/MainBundle.h"
#include "platform/SharedTemporaryDirectory.h"
#include "toolserver/ToolErrors.h"

namespace quillet::toolserver {

namespace {

[[noreturn]] void fail(int code) { throwError(mcpConnectionClosedError(code)); }

timeval toTimeval(std::chrono::milliseconds timeout) {
  timeval value{};
  value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  return value;
}

}  // namespace

std::string mcpSocketPath(const std::optional<std::string>& bundleIdentifier, uid_t realUserID,
                          const std::string& directory) {
  const bool local = bundleIdentifier && bundleIdentifier->ends_with(".Local");
  std::string path = directory;
  if (path.empty() || path.back() != '/') path += '/';
  return path + "quillet-" + std::to_string(realUserID) + "-" + (local ? "local" : "release") + ".sock";
}

std::string mcpSocketPath() {
  return mcpSocketPath(platform::MainBundle::identifier(), ::getuid(), platform::sharedTemporaryDirectory());
}

sockaddr_un makeMCPSocketAddress(std::string_view path) {
  sockaddr_un address{};
  if (path.size() + 1 > kMaximumSocketPathField || path.find('\0') != std::string_view::npos) fail(ENAMETOOLONG);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

void applyMCPSocketOptions(int descriptor, std::chrono::milliseconds timeout) {
  const timeval value = toTimeval(timeout);
  ::setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
  ::setsockopt(descriptor, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
  ::fcntl(descriptor, F_SETFD, FD_CLOEXEC);
}

std::optional<uid_t> peerUserID(int descriptor) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials) {
    return std::nullopt;
  }
  return credentials.uid;
}

int connectMCPSocket(const std::string& path, std::chrono::milliseconds timeout) {
  const sockaddr_un address = makeMCPSocketAddress(path);
  UniqueDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) fail(errno);
  applyMCPSocketOptions(socket.get(), timeout);
  int result;
  do {
    result = ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  if (result != 0) fail(errno);
  const std::optional<uid_t> peer = peerUserID(socket.get());
  if (!peer) fail(errno);
  if (*peer != ::getuid()) fail(EPERM);
  return socket.release();
}

void writeAll(int descriptor, platform::ByteView bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t count = ::send(descriptor, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) fail(errno);
    if (count == 0) fail(0);
    written += static_cast<std::size_t>(count);
  }
}

void readExactly(int descriptor, std::uint8_t* buffer, std::size_t count) {
  std::size_t received = 0;
  while (received < count) {
    const ssize_t result = ::recv(descriptor, buffer + received, count - received, 0);
    if (result < 0 && errno == EINTR) continue;
    if (result < 0) fail(errno);
    if (result == 0) fail(0);
    received += static_cast<std::size_t>(result);
  }
}

void writeMCPFrame(platform::ByteView payload, int descriptor) {
  if (payload.size() > kMaximumFrameLength) fail(EMSGSIZE);
  platform::Bytes frame;
  frame.reserve(4 + payload.size());
  const auto length = static_cast<std::uint32_t>(payload.size());
  frame.push_back(static_cast<std::uint8_t>(length >> 24));
  frame.push_back(static_cast<std::uint8_t>(length >> 16));
  frame.push_back(static_cast<std::uint8_t>(length >> 8));
  frame.push_back(static_cast<std::uint8_t>(length));
  frame.insert(frame.end(), payload.begin(), payload.end());
  writeAll(descriptor, frame);
}

platform::Bytes readMCPFrame(int descriptor) {
  std::uint8_t header[4];
  readExactly(descriptor, header, sizeof header);
  const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                               (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  // The length is checked before anything is read for it, and memory grows with the bytes that actually
  // arrive: a peer that only announces a large frame costs nothing.
  if (length == 0 || length > kMaximumFrameLength) fail(EMSGSIZE);
  constexpr std::size_t kStep = 64 * 1024;
  platform::Bytes payload;
  while (payload.size() < length) {
    const std::size_t done = payload.size();
    const std::size_t step = std::min<std::size_t>(kStep, length - done);
    payload.resize(done + step);
    readExactly(descriptor, payload.data() + done, step);
  }
  return payload;
}

}  // namespace quillet::toolserver
