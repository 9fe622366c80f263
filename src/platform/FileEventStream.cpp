#include "platform/FileEventStream.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "platform/Dispatch.h"
#include "platform/Error.h"

namespace quillet::platform {

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                                     IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                                     IN_EXCL_UNLINK;

// A limit of the system, not a property of one path: the stream cannot be made.
bool isLimitError(int code) { return code == ENOSPC || code == ENOMEM || code == EMFILE || code == ENFILE; }

std::string parentOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

std::string lastComponent(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

struct FileEventStream::State {
  Options options;
  Callback callback;
  const int inotifyFd;  // owned
  const int wakeFd;     // owned
  std::vector<std::string> roots;

  // Reader thread only (and create, before the thread runs).
  struct Watch {
    std::string path;
    bool tree = false;                // everything in it counts and its new directories are added
    std::set<std::string> rootNames;  // a root's parent: only events naming these roots count
  };
  std::map<int, Watch> watches;

  std::mutex mutex;  // guards stopped and watchCount for other threads
  bool stopped = false;
  std::size_t watchCount = 0;
  std::thread reader;
  std::unique_ptr<DispatchQueue> queue;

  State(Options o, Callback c, int inotifyDescriptor, int wakeDescriptor)
      : options(std::move(o)), callback(std::move(c)), inotifyFd(inotifyDescriptor), wakeFd(wakeDescriptor) {}
  ~State() {
    ::close(inotifyFd);
    ::close(wakeFd);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  void publishCount() {
    std::lock_guard lock(mutex);
    watchCount = watches.size();
  }

  // Returns the watch descriptor, or -1 for a path that cannot be watched now (gone, not a directory, not
  // readable). Throws on a system limit.
  int addWatch(const std::string& path, bool followLinks) {
    const std::uint32_t mask = kWatchMask | (followLinks ? 0 : IN_DONT_FOLLOW);
    const int wd = ::inotify_add_watch(inotifyFd, path.c_str(), mask);
    if (wd < 0) {
      const int code = errno;
      if (isLimitError(code)) throwPosixFileError(path, code);
      return -1;
    }
    return wd;
  }

  // Watches dir and every directory below it, without following symbolic links below it.
  void addTree(const std::string& top, bool isRoot) {
    std::vector<std::pair<std::string, bool>> pending{{top, isRoot}};
    while (!pending.empty()) {
      auto [path, followLinks] = std::move(pending.back());
      pending.pop_back();
      const int wd = addWatch(path, followLinks);
      if (wd < 0) continue;
      Watch& watch = watches[wd];
      watch.path = path;
      watch.tree = true;
      std::error_code error;
      fs::directory_iterator it(path, fs::directory_options::skip_permission_denied, error);
      for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        std::error_code statusError;
        if (it->symlink_status(statusError).type() == fs::file_type::directory)
          pending.emplace_back(it->path().string(), false);
      }
    }
  }

  void addRoot(const std::string& root) {
    addTree(root, true);
    if (root == "/") return;
    const std::string parent = parentOf(root);
    const int wd = addWatch(parent, true);
    if (wd < 0) return;
    Watch& watch = watches[wd];
    if (watch.path.empty()) watch.path = parent;
    watch.rootNames.insert(lastComponent(root));
  }

  // Reads what is there; returns true when some event counts as a change.
  bool drain() {
    alignas(inotify_event) char buffer[16384];
    bool changed = false;
    for (;;) {
      const ssize_t n = ::read(inotifyFd, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;  // EAGAIN: nothing more for now
      }
      if (n == 0) break;
      for (ssize_t offset = 0; offset < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        changed = handle(*event) || changed;
      }
    }
    publishCount();
    return changed;
  }

  bool handle(const inotify_event& event) {
    if (event.mask & IN_Q_OVERFLOW) return true;
    auto it = watches.find(event.wd);
    if (it == watches.end()) return false;
    if (event.mask & IN_IGNORED) {
      watches.erase(it);
      return false;
    }
    const std::string name = event.len > 0 ? std::string(event.name) : std::string();
    const Watch watch = it->second;  // copied: adding watches below changes the map
    bool counts = watch.tree;
    if (!name.empty() && watch.rootNames.contains(name)) {
      counts = true;
      // A root made anew (or moved back) at its path: watch its tree again.
      if (event.mask & (IN_CREATE | IN_MOVED_TO)) addTreeSafely(watch.path == "/" ? "/" + name : watch.path + "/" + name, true);
    }
    if (watch.tree && !name.empty() && (event.mask & IN_ISDIR) && (event.mask & (IN_CREATE | IN_MOVED_TO)))
      addTreeSafely(watch.path + "/" + name, false);
    return counts;
  }

  // After the stream is made a system limit only means that part of a new tree goes unwatched.
  void addTreeSafely(const std::string& path, bool isRoot) {
    try {
      addTree(path, isRoot);
    } catch (const ErrorException&) {
    }
  }

  bool isStopped() {
    std::lock_guard lock(mutex);
    return stopped;
  }

  void run() {
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> deadline;
    pollfd fds[2] = {{inotifyFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    while (!isStopped()) {
      int timeout = -1;
      if (deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        timeout = left > 0 ? static_cast<int>(left) : 0;
      }
      const int ready = ::poll(fds, 2, timeout);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents & POLLIN) return;
      if ((fds[0].revents & POLLIN) && drain() && !deadline) deadline = Clock::now() + options.latency;
      if (deadline && Clock::now() >= *deadline) {
        deadline.reset();
        std::lock_guard lock(mutex);
        if (stopped) return;
        queue->async(callback);
      }
    }
  }
};

FileEventStream::FileEventStream(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<FileEventStream> FileEventStream::create(const std::vector<std::string>& paths, Options options,
                                                         Callback callback) {
  const int inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotifyFd < 0) throwPosixFileError("inotify", errno);
  const int wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd < 0) {
    const int code = errno;
    ::close(inotifyFd);
    throwPosixFileError("eventfd", code);
  }
  auto state = std::make_shared<State>(std::move(options), std::move(callback), inotifyFd, wakeFd);
  state->roots = paths;
  for (const std::string& path : paths) state->addRoot(path);  // a limit throws; the state closes both
  state->publishCount();
  state->queue = std::make_unique<DispatchQueue>(state->options.queueLabel);
  return std::unique_ptr<FileEventStream>(new FileEventStream(std::move(state)));
}

FileEventStream::~FileEventStream() {
  stop();
  state_->queue.reset();  // runs a delivery already queued
}

void FileEventStream::start() {
  if (state_->reader.joinable()) return;
  State* state = state_.get();
  state_->reader = std::thread([state] { state->run(); });
}

void FileEventStream::stop() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped) return;
    state_->stopped = true;
  }
  const std::uint64_t one = 1;
  while (::write(state_->wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
  }
  if (state_->reader.joinable()) state_->reader.join();
}

std::size_t FileEventStream::watchCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->watchCount;
}

}  // namespace quillet::platform
