/*
 * Works out where the tool socket lives, checks and prepares its folder, opens client connections,
 * and moves length-prefixed frames over a connected stream socket. Path building runs from folder
 * to file name to socket address, and each connection made here is checked for the user at its
 * other end before it is handed out. Frames share one layout for both directions and come in two
 * variants: one bounded by the socket's own time-outs per call, one by a single absolute deadline.
 * System call failures in connecting and transfer surface as connection-closed errors carrying an
 * errno value, with 0 standing for a peer that ended the stream.
 */
#include "toolserver/SocketTransport.h"

#include <fcntl.h>
#include <pwd.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/MainBundle.h"
#include "platform/SharedTemporaryDirectory.h"
#include "toolserver/ToolErrors.h"

namespace quillet::toolserver {

namespace {

[[noreturn]] void fail(int code) { throwError(mcpConnectionClosedError(code)); }

// Splits milliseconds into whole seconds and the rest in microseconds: 1500 ms becomes 1 s and
// 500000 µs. Zero stays zero, which the socket time-out options take as no limit.
timeval toTimeval(std::chrono::milliseconds timeout) {
  timeval value{};
  value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  return value;
}

}  // namespace

// Builds the name from its arguments alone, without touching the file system. With folder
// /run/user/1000, user 1000 and no identifier the result is
// /run/user/1000/quillet-1000-release.sock. Only an identifier ending in exactly ".Local" selects
// the other name, so the two variants can listen side by side.
std::string mcpSocketPath(const std::optional<std::string>& bundleIdentifier, uid_t realUserID,
                          const std::string& directory) {
  const bool local = bundleIdentifier && bundleIdentifier->ends_with(".Local");
  std::string path = directory;
  if (path.empty() || path.back() != '/') path += '/';
  return path + "quillet-" + std::to_string(realUserID) + "-" + (local ? "local" : "release") + ".sock";
}

namespace {

// A directory (not a link) of the user that nobody else may enter.
bool isPrivateDirectory(const struct stat& status, uid_t user) {
  // The mask covers all group and other bits: mode 0700 passes, while 0750 leaves 050 and is
  // turned down.
  return S_ISDIR(status.st_mode) && status.st_uid == user && (status.st_mode & 077) == 0;
}

}  // namespace

// Only chooses a folder and creates nothing. The runtime folder is used as it stands; the fallback
// is a per-user subfolder of the shared temporary folder, which may not exist yet.
std::string mcpSocketDirectory(uid_t realUserID) {
  // Merely being set, even to an empty value, makes this variable skip the runtime folder.
  if (std::getenv("QUILLET_SHARED_TMPDIR") == nullptr) {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
      struct stat status {};
      // Because lstat does not follow links, a runtime path that is itself a link fails the
      // directory test and the fallback is used.
      if (::lstat(runtime, &status) == 0 && isPrivateDirectory(status, realUserID)) return runtime;
    }
  }
  std::string directory = platform::sharedTemporaryDirectory();
  if (directory.empty() || directory.back() != '/') directory += '/';
  return directory + "quillet-" + std::to_string(realUserID);
}

// Creates the last path component only, so the parent must exist. A folder already there is
// accepted if this user owns it, and its mode is tightened if needed.
void prepareMCPSocketDirectory(const std::string& directory, uid_t realUserID) {
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) fail(errno);
  int raw;
  do {
    // The owner check and the mode change below go through this descriptor, so they concern the
    // same folder even if the name is replaced meanwhile. A link in the last component is refused
    // rather than followed.
    raw = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) fail(errno == ELOOP || errno == ENOTDIR ? EPERM : errno);
  const UniqueDescriptor folder(raw);
  struct stat status {};
  if (::fstat(folder.get(), &status) != 0) fail(errno);
  if (!S_ISDIR(status.st_mode) || status.st_uid != realUserID) fail(EPERM);
  // An existing folder with mode 0755 has 055 left under the mask and is narrowed to 0700; one
  // already at 0700 is left alone.
  if ((status.st_mode & 077) != 0 && ::fchmod(folder.get(), 0700) != 0) fail(EPERM);
}

namespace {

// "name (uid n)", or "uid n" alone when the user database has no name for it.
std::string describeUser(uid_t user) {
  // The strings of the entry point into this buffer, so the name is copied into the result before
  // the buffer goes. A lookup that fails, also for lack of room, falls through to the bare number.
  std::string buffer(16384, '\0');
  passwd entry {};
  passwd* found = nullptr;
  const std::string uid = "uid " + std::to_string(user);
  if (::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr && found->pw_name[0] != '\0') {
    return std::string(found->pw_name) + " (" + uid + ")";
  }
  return uid;
}

// Returns a sentence saying why the entry cannot be used, or nothing when it raises no objection.
// Ownership is tested before type, so a foreign regular file is reported as foreign. A root-owned
// folder of mode 1777 counts as shared and passes.
std::optional<std::string> takenEntry(const std::string& path, uid_t realUserID, bool folder) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return std::nullopt;  // nothing there, or nothing this user can see
  // A shared folder that anyone may write to but nobody may empty of others' entries (a temporary folder) is
  // nobody's to take.
  const bool sharedFolder = folder && S_ISDIR(status.st_mode) && (status.st_mode & S_ISVTX) != 0 &&
                            (status.st_mode & S_IWOTH) != 0;
  if (status.st_uid != realUserID && !sharedFolder) {
    return path + " belongs to another user, " + describeUser(status.st_uid);
  }
  if (folder && !S_ISDIR(status.st_mode)) return path + " is not a folder";
  if (!folder && !S_ISSOCK(status.st_mode)) return path + " is not a socket";
  return std::nullopt;
}

}  // namespace

// The folder is examined first, since its problem explains more than one of the socket inside it.
// A bare file name has no parent part, so only the entry itself is checked.
std::optional<std::string> takenMCPSocketName(const std::string& path, uid_t realUserID) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  if (!folder.empty()) {
    if (std::optional<std::string> taken = takenEntry(folder, realUserID, true)) return taken;
  }
  return takenEntry(path, realUserID, false);
}

std::string mcpSocketPath() {
  return mcpSocketPath(platform::MainBundle::identifier(), ::getuid(), mcpSocketDirectory(::getuid()));
}

sockaddr_un makeMCPSocketAddress(std::string_view path) {
  sockaddr_un address{};
  // The extra byte is the terminator, which the zeroed address already supplies after the copy. An
  // embedded null is refused because the path would end early there, and a leading one would name
  // an abstract socket instead of a file.
  if (path.size() + 1 > kMaximumSocketPathField || path.find('\0') != std::string_view::npos) fail(ENAMETOOLONG);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

// These time-outs limit each blocking call, not a whole frame. The deadline variants below pass
// MSG_DONTWAIT and so do their waiting in poll instead.
void applyMCPSocketOptions(int descriptor, std::chrono::milliseconds timeout) {
  const timeval value = toTimeval(timeout);
  ::setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
  ::setsockopt(descriptor, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
  ::fcntl(descriptor, F_SETFD, FD_CLOEXEC);
}

// The kernel records these credentials when the connection is set up, so the peer cannot choose
// them by what it sends.
std::optional<uid_t> peerUserID(int descriptor) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials) {
    return std::nullopt;
  }
  return credentials.uid;
}

// Returns a connected descriptor that the caller must close. The holder keeps it until the last
// check has passed, so a throw on the way does not leak it.
int connectMCPSocket(const std::string& path, std::chrono::milliseconds timeout) {
  const sockaddr_un address = makeMCPSocketAddress(path);
  UniqueDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) fail(errno);
  // Set before connecting because the send time-out also bounds a connect that waits on a full
  // backlog.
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
    // MSG_NOSIGNAL turns a write to a vanished peer into an EPIPE error instead of a SIGPIPE that
    // could end the process. A short send just advances the offset.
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
    // End of stream before the count is reached is a failure, even between frames; bytes received
    // so far are not reported.
    if (result == 0) fail(0);
    received += static_cast<std::size_t>(result);
  }
}

void writeMCPFrame(platform::ByteView payload, int descriptor) {
  if (payload.size() > kMaximumFrameLength) fail(EMSGSIZE);
  platform::Bytes frame;
  frame.reserve(4 + payload.size());
  const auto length = static_cast<std::uint32_t>(payload.size());
  // Most significant byte first: a payload of 300 bytes gets the header 0, 0, 1, 44. The size
  // check above comes before the narrowing to 32 bits.
  frame.push_back(static_cast<std::uint8_t>(length >> 24));
  frame.push_back(static_cast<std::uint8_t>(length >> 16));
  frame.push_back(static_cast<std::uint8_t>(length >> 8));
  frame.push_back(static_cast<std::uint8_t>(length));
  frame.insert(frame.end(), payload.begin(), payload.end());
  writeAll(descriptor, frame);
}

namespace {

// One frame read with `receive(buffer, count)`: the big-endian length, then the payload.
template <typename ReadExactly>
platform::Bytes readFrame(ReadExactly receive) {
  std::uint8_t header[4];
  receive(header, sizeof header);
  // Each byte is widened to unsigned 32 bits before shifting; otherwise it would be promoted to
  // signed int, and a top byte of 128 or more would reach the sign bit.
  const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                               (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  // The length is checked before anything is read for it, and memory grows with the bytes that actually
  // arrive: a peer that only announces a large frame costs nothing.
  if (length == 0 || length > kMaximumFrameLength) fail(EMSGSIZE);
  constexpr std::size_t kStep = 64 * 1024;
  platform::Bytes payload;
  while (payload.size() < length) {
    const std::size_t done = payload.size();
    // A payload of 150000 bytes arrives in steps of 65536, 65536 and 18928. The receiver must fill
    // each step completely or throw, so a returned payload is never partial.
    const std::size_t step = std::min<std::size_t>(kStep, length - done);
    payload.resize(done + step);
    receive(payload.data() + done, step);
  }
  return payload;
}

}  // namespace

platform::Bytes readMCPFrame(int descriptor) {
  return readFrame([descriptor](std::uint8_t* buffer, std::size_t count) { readExactly(descriptor, buffer, count); });
}

namespace {

// Waits until the descriptor is ready for events or the deadline passes (then fails with ETIMEDOUT).
void awaitReady(int descriptor, short events, FrameDeadline deadline) {
  for (;;) {
    // Recomputed on each pass, so interrupted or capped waits do not extend the deadline. The
    // conversion drops fractions: with 0.7 ms left the count is 0 and the wait ends as timed out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) fail(ETIMEDOUT);
    pollfd entry{descriptor, events, 0};
    // One millisecond is added to make up for the dropped fraction, so 250.7 ms left polls for
    // 251. The cap keeps the value within int; a longer wait simply goes round again.
    const int timeout = static_cast<int>(std::min<std::int64_t>(left.count() + 1, 60'000));
    const int result = ::poll(&entry, 1, timeout);
    if (result < 0 && errno == EINTR) continue;
    if (result < 0) fail(errno);
    if (result > 0) return;  // ready, or an error or hang-up that the next transfer reports
  }
}

// Sends first and polls only when the socket buffer is full, so the deadline is consulted just
// when progress stops.
void writeAllBefore(int descriptor, platform::ByteView bytes, FrameDeadline deadline) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t count =
        ::send(descriptor, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      awaitReady(descriptor, POLLOUT, deadline);
      continue;
    }
    if (count < 0) fail(errno);
    if (count == 0) fail(0);
    written += static_cast<std::size_t>(count);
  }
}

// Counterpart of writeAllBefore: takes what has already arrived and waits only when nothing is
// there.
void readExactlyBefore(int descriptor, std::uint8_t* buffer, std::size_t count, FrameDeadline deadline) {
  std::size_t received = 0;
  while (received < count) {
    const ssize_t result = ::recv(descriptor, buffer + received, count - received, MSG_DONTWAIT);
    if (result < 0 && errno == EINTR) continue;
    if (result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      awaitReady(descriptor, POLLIN, deadline);
      continue;
    }
    if (result < 0) fail(errno);
    if (result == 0) fail(0);
    received += static_cast<std::size_t>(result);
  }
}

}  // namespace

void writeMCPFrame(platform::ByteView payload, int descriptor, FrameDeadline deadline) {
  if (payload.size() > kMaximumFrameLength) fail(EMSGSIZE);
  const auto length = static_cast<std::uint32_t>(payload.size());
  const std::uint8_t header[4] = {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                                  static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  // Header and payload go out separately: no copy of a large reply is made for the header's sake.
  writeAllBefore(descriptor, platform::ByteView(header, sizeof header), deadline);
  writeAllBefore(descriptor, payload, deadline);
}

platform::Bytes readMCPFrame(int descriptor, FrameDeadline deadline) {
  // The deadline is a fixed point in time, so the header and all payload steps draw on one
  // allowance rather than each starting anew.
  return readFrame([descriptor, deadline](std::uint8_t* buffer, std::size_t count) {
    readExactlyBefore(descriptor, buffer, count, deadline);
  });
}

}  // namespace quillet::toolserver
