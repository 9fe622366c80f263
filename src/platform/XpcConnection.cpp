#include "platform/XpcConnection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <list>
#include <mutex>
#include <sstream>
#include <thread>

namespace quillet::platform::xpc {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kReadChunk = 16 * 1024 * 1024;

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

using Clock = std::chrono::steady_clock;

enum class ReadResult { ok, endOfStream, failed, timedOut };

// Reads exactly `length` bytes, waiting until the deadline when one is given.
ReadResult readExact(int fd, std::uint8_t* out, std::size_t length, std::optional<Clock::time_point> deadline) {
  std::size_t done = 0;
  while (done < length) {
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return ReadResult::timedOut;
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return ReadResult::failed;
      if (ready == 0) return ReadResult::timedOut;
    }
    const ssize_t n = ::recv(fd, out + done, length - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ReadResult::failed;
    if (n == 0) return done == 0 ? ReadResult::endOfStream : ReadResult::failed;
    done += static_cast<std::size_t>(n);
  }
  return ReadResult::ok;
}

bool writeAll(int fd, const Bytes& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads one frame. The declared length is checked against the cap before any body memory is allocated,
// and the body grows only as its bytes arrive.
ReadResult readFrame(int fd, std::uint32_t cap, Bytes& body, std::optional<Clock::time_point> deadline) {
  std::uint8_t header[kFrameHeaderLength];
  auto r = readExact(fd, header, sizeof header, deadline);
  if (r != ReadResult::ok) return r;
  auto length = frameBodyLength(ByteView(header, sizeof header), cap);
  if (!length) return ReadResult::failed;
  body.clear();
  std::size_t done = 0;
  while (done < *length) {
    const std::size_t chunk = std::min<std::size_t>(kReadChunk, *length - done);
    body.resize(done + chunk);
    r = readExact(fd, body.data() + done, chunk, deadline);
    if (r == ReadResult::endOfStream) return ReadResult::failed;
    if (r != ReadResult::ok) return r;
    done += chunk;
  }
  return ReadResult::ok;
}

std::optional<std::uint64_t> processStartTime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  std::string token;
  // Field 3 (state) is the first after the command; the start time is field 22.
  for (int field = 3; field <= 22; ++field) {
    if (!(rest >> token)) return std::nullopt;
  }
  try {
    return std::stoull(token);
  } catch (const std::exception&) {
    return std::nullopt;
  }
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

std::optional<PeerIdentity> readPeerIdentity(int socketFd, std::string* reason) {
  auto refuse = [&](const std::string& why) -> std::optional<PeerIdentity> {
    if (reason) *reason = why;
    return std::nullopt;
  };
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials) {
    return refuse("the peer's credentials are unavailable");
  }
  PeerIdentity identity;
  identity.pid = credentials.pid;
  identity.uid = credentials.uid;
  identity.gid = credentials.gid;
  auto before = processStartTime(identity.pid);
  if (!before) return refuse("the peer process is gone");
  identity.startTime = *before;

  const std::string exeLink = "/proc/" + std::to_string(identity.pid) + "/exe";
  UniqueFd image(::open(exeLink.c_str(), O_PATH | O_CLOEXEC));
  if (image.get() < 0) {
    if (errno == EACCES || errno == EPERM) return identity;  // another user's process: executable unknown
    return refuse("the peer's executable is unavailable");
  }
  std::string target(4096, '\0');
  const ssize_t n = ::readlink(exeLink.c_str(), target.data(), target.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return refuse("the peer's executable path is unavailable");
  target.resize(static_cast<std::size_t>(n));
  struct stat running {}, named {};
  if (::fstat(image.get(), &running) != 0 || ::stat(target.c_str(), &named) != 0 || running.st_dev != named.st_dev ||
      running.st_ino != named.st_ino) {
    return refuse("the peer's executable was replaced or removed");
  }
  auto after = processStartTime(identity.pid);
  if (!after || *after != *before) return refuse("the peer process changed while it was examined");
  identity.executable = target;
  return identity;
}

bool peerStillRunning(const PeerIdentity& identity) {
  auto now = processStartTime(identity.pid);
  return now && *now == identity.startTime;
}

// ---- ReplyHandle ----

// Owns the connection's descriptor: replies sent later from other threads keep it alive.
struct ConnectionWriter {
  int fd = -1;
  std::mutex mutex;
  ConnectionWriter() = default;
  ConnectionWriter(const ConnectionWriter&) = delete;
  ConnectionWriter& operator=(const ConnectionWriter&) = delete;
  ~ConnectionWriter() {
    if (fd >= 0) ::close(fd);
  }
  bool send(const Value& message) {
    Bytes frame;
    try {
      frame = encodeFrame(message);
    } catch (const std::exception&) {
      return false;
    }
    std::lock_guard lock(mutex);
    return writeAll(fd, frame);
  }
};

struct ReplyHandle::State {
  std::shared_ptr<ConnectionWriter> writer;
  std::uint64_t id = 0;
  std::atomic<bool> sent{false};
};

ReplyHandle::ReplyHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
ReplyHandle::ReplyHandle(ReplyHandle&&) noexcept = default;
ReplyHandle& ReplyHandle::operator=(ReplyHandle&& other) noexcept {
  if (this != &other) {
    if (state_ && !state_->sent.exchange(true)) {
      Reply r;
      r.id = state_->id;
      r.refusal = fromPlatformError(transportError(kReplyInvalid, "The reply block was never called."));
      state_->writer->send(makeReplyMessage(r));
    }
    state_ = std::move(other.state_);
  }
  return *this;
}

ReplyHandle::~ReplyHandle() {
  if (state_ && !state_->sent.exchange(true)) {
    Reply r;
    r.id = state_->id;
    r.refusal = fromPlatformError(transportError(kReplyInvalid, "The reply block was never called."));
    state_->writer->send(makeReplyMessage(r));
  }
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
  std::thread acceptThread;
  std::mutex mutex;
  struct Session {
    std::shared_ptr<ConnectionWriter> writer;
    std::thread thread;
    std::atomic<bool> finished{false};
  };
  std::list<Session> sessions;
  std::atomic<bool> stopping{false};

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
      std::lock_guard lock(mutex);
      reapFinishedLocked();
      if (stopping) {
        ::close(fd);
        break;
      }
      auto& session = sessions.emplace_back();
      session.writer = std::make_shared<ConnectionWriter>();
      session.writer->fd = fd;
      Session* s = &session;
      session.thread = std::thread([this, s] {
        serve(s->writer);
        s->finished = true;
      });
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

  void refuse(const std::shared_ptr<ConnectionWriter>& writer, std::uint64_t id, const std::string& why) {
    Reply r;
    r.id = id;
    r.refusal = fromPlatformError(transportError(kMessageRefused, "The message was refused: " + why + "."));
    writer->send(makeReplyMessage(r));
  }

  void serve(const std::shared_ptr<ConnectionWriter>& writer) {
    const int fd = writer->fd;
    std::string reason;
    auto identity = readPeerIdentity(fd, &reason);
    if (!identity) {
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
    if (auto refusal = clientCheck ? clientCheck(*identity) : std::optional<std::string>("no peer check");
        refusal || !peerStillRunning(*identity)) {
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
    Bytes body;
    while (!stopping) {
      if (readFrame(fd, options.maximumFrameLength, body, std::nullopt) != ReadResult::ok) break;
      auto message = decodeCbor(body);
      body = Bytes();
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
      auto state = std::make_shared<ReplyHandle::State>();
      state->writer = writer;
      state->id = *id;
      try {
        handler(request->selector, std::move(request->arguments), ReplyHandle(std::move(state)));
      } catch (const std::exception&) {
        // The dropped reply handle has already answered the request with the transport's refusal.
      }
    }
    ::shutdown(fd, SHUT_RDWR);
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
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH))) {
    throw ErrorException(transportError(kConnectionInvalid, "The service directory " + directory.string() +
                                                                " is not owned by this user or is writable by others."));
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = impl_->socketPath.string();
  if (path.size() >= sizeof address.sun_path) {
    throw ErrorException(transportError(kConnectionInvalid, "The service socket path is too long: " + path));
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      throw ErrorException(transportError(kConnectionInvalid, path + " exists and is not a socket."));
    }
    ::unlink(path.c_str());
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) throwPosixFileError(path, errno);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throwPosixFileError(path, errno);
  // Any local user may connect; the peer check decides who is served.
  ::chmod(path.c_str(), 0666);
  if (::listen(fd.get(), 64) != 0) throwPosixFileError(path, errno);
  impl_->listenFd = std::move(fd);
  impl_->stopping = false;
  impl_->acceptThread = std::thread([impl = impl_.get()] { impl->acceptLoop(); });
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
  ::unlink(impl_->socketPath.c_str());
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
  return std::unique_ptr<Connection>(new Connection(std::move(impl)));
}

const PeerIdentity& Connection::peer() const { return impl_->peer; }

void Connection::invalidate() {
  std::lock_guard lock(impl_->mutex);
  impl_->valid = false;
  if (impl_->fd.get() >= 0) ::shutdown(impl_->fd.get(), SHUT_RDWR);
}

CallResult Connection::call(const std::string& selector, Array arguments, std::chrono::milliseconds timeout) {
  std::lock_guard lock(impl_->mutex);
  CallResult result;
  if (!impl_->valid) {
    result.error = transportError(kConnectionInvalid, "The connection is invalid.");
    return result;
  }
  const std::uint64_t id = impl_->nextId++;
  Bytes frame;
  try {
    frame = encodeFrame(makeRequestMessage(Request{id, selector, std::move(arguments)}));
  } catch (const std::exception&) {
    result.error = transportError(kMessageRefused, "The message is too large to send.");
    return result;
  }
  if (!writeAll(impl_->fd.get(), frame)) {
    impl_->valid = false;
    result.error = transportError(kConnectionInterrupted, "The connection was interrupted.");
    return result;
  }
  frame = Bytes();
  const auto deadline = Clock::now() + timeout;
  Bytes body;
  for (;;) {
    const auto r = readFrame(impl_->fd.get(), impl_->options.maximumFrameLength, body, deadline);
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
    auto message = decodeCbor(body);
    auto reply = message ? parseReplyMessage(std::move(*message)) : std::nullopt;
    if (!reply) {
      impl_->valid = false;
      result.error = transportError(kReplyInvalid, "The reply could not be decoded.");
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
