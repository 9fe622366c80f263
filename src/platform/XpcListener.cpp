// The listener: the socket it listens on (its own or the service manager's), its connections and their requests.
#include "platform/XpcConnection.h"
#include "platform/XpcWire.h"

#include "platform/KeepAside.h"

namespace quillet::platform::xpc {
namespace fs = std::filesystem;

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
      writer->send(r);
    } catch (...) {
      // The connection ends either way.
    }
  }

  void refuse(const std::shared_ptr<ConnectionWriter>& writer, std::uint64_t id, const std::string& why) {
    Reply r;
    r.id = id;
    r.refusal = fromPlatformError(transportError(kMessageRefused, "The message was refused: " + why + "."));
    writer->send(r);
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
  bool imageUnchanged(Verdict& verdict, Clock::time_point now) {
    if (now - verdict.probedAt < options.imageProbeInterval) return true;
    if (!verdict.process->sameImage()) return false;
    verdict.probedAt = now;
    return true;
  }

  // Whether the pinned sender's verdict still holds; examines again when the image, the credentials or the
  // verdict's age say so. A pinned process that has exited is never replaced by a later holder of its pid.
  bool stillAuthorised(std::optional<Verdict>& verdict, const Sender& sender, Clock::time_point now) {
    if (!verdict || verdict->sender.pid != sender.pid) return false;
    if (verdict->sender == sender && verdict->probeArmed && imageUnchanged(*verdict, now) &&
        now - verdict->examinedAt < options.verdictLifetime) {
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
      } else if (!(sender == verdict->sender) && !stillAuthorised(verdict, sender, Clock::now())) {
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
      // One reading of the clock for the connection's activity and the verdict's age.
      const auto receivedAt = Clock::now();
      session.lastActivity = receivedAt.time_since_epoch().count();
      // The sender of every message, checked when it is served.
      if (!frameSender || !stillAuthorised(verdict, *frameSender, receivedAt)) break;
      // A request in the form this transport writes is read straight into its parts; any other body is decoded
      // whole and then parsed.
      std::optional<Request> request(std::in_place);
      const auto form = decodeRequestEnvelope(frame.structure, frame.outOfLine, *request);
      if (form == EnvelopeForm::undecodable) break;  // the stream cannot be trusted any more
      std::optional<Value> message;
      if (form == EnvelopeForm::other) message = decodeCbor(frame.structure, frame.outOfLine);
      if (frame.structure.capacity() > kReceiveBuffer) frame = ReceivedFrame();  // keep only a small buffer
      if (form == EnvelopeForm::other) {
        if (!message) break;  // undecodable: the stream cannot be trusted any more
        auto id = messageId(*message);
        if (!id) break;
        request = parseRequestMessage(std::move(*message));
        if (!request) {
          refuse(writer, *id, "malformed request");
          continue;
        }
      }
      const std::uint64_t id = request->id;
      if (auto why = interface.checkArguments(request->selector, request->arguments)) {
        refuse(writer, id, *why);
        continue;
      }
      auto state = std::make_shared<ReplyHandle::State>(writer, id);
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
    // The name is made free below the folder checked above, reached again without following a link: a socket
    // another process serves is left to it and refused by name, a stale one replaced, and anything else moved
    // aside (platform/KeepAside.h), never removed, so that nothing planted there keeps this service down for good.
    const UniqueFd folder(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat opened {};
    if (!folder || ::fstat(folder.get(), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
      throw ErrorException(transportError(kConnectionInvalid, "The service directory " + directory.string() +
                                                                  " changed while it was checked."));
    }
    std::optional<std::string> movedAside;
    if (auto refusal = clearSocketName(folder.get(), impl_->socketPath, SOCK_STREAM, movedAside)) {
      throw ErrorException(transportError(kConnectionInvalid, *refusal + "."));
    }
    if (movedAside) Logger(impl_->socketPath.filename().string(), "listener").error("{}", {pub(*movedAside)});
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

}  // namespace quillet::platform::xpc
