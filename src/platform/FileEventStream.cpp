#include "platform/FileEventStream.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/Dispatch.h"

namespace quillet::platform {

namespace {

constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                                     IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                                     IN_EXCL_UNLINK;

// A limit of the system, not a property of one path: the trees cannot be watched.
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

std::string joined(const std::string& folder, const char* name) {
  std::string path = folder == "/" ? std::string() : folder;
  path += '/';
  path += name;
  return path;
}

// The walk was ended by stop().
struct Stopped {};

}  // namespace

bool isDirectoryEntry(int directoryFd, const char* name, unsigned char type) {
  if (type != DT_UNKNOWN) return type == DT_DIR;
  struct stat status {};
  return ::fstatat(directoryFd, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode);
}

void walkDirectoryTree(const std::string& top, bool followTopLink, const WalkEnter& enter, const WalkEntry& entry) {
  std::vector<std::pair<std::string, bool>> pending{{top, followTopLink}};
  while (!pending.empty()) {
    auto [path, followLinks] = std::move(pending.back());
    pending.pop_back();
    if (!enter(path, followLinks)) continue;
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW));
    if (fd < 0) continue;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      ::close(fd);
      continue;
    }
    struct Closer {
      DIR* dir;
      ~Closer() { ::closedir(dir); }
    } closer{dir};
    while (const dirent* listed = ::readdir(dir)) {
      const char* name = listed->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      if (entry(fd, name, listed->d_type)) pending.emplace_back(joined(path, name), false);
    }
  }
}

struct FileEventStream::State {
  Options options;
  Callback callback;
  const int inotifyFd;  // owned
  const int wakeFd;     // owned
  std::vector<std::string> roots;

  // Reader thread only.
  struct Watch {
    std::string path;
    bool tree = false;                // everything in it counts and its new directories are added
    std::set<std::string> rootNames;  // a root's parent: only events naming these roots count
    std::uint64_t mark = 0;           // the walk that last reached it as part of a tree
  };
  std::unordered_map<int, Watch> watches;
  std::map<std::string, int> treeIndex;  // path of every tree watch -> its descriptor
  std::uint64_t walk = 0;

  std::atomic<bool> stopped{false};
  mutable std::mutex mutex;  // guards the published values below and the queue hand-over
  std::size_t watchCount = 0;
  bool ready = false;
  std::size_t rescans = 0;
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

  // Queues work on the delivery queue unless the stream was stopped.
  void deliver(std::function<void()> work) {
    std::lock_guard lock(mutex);
    if (stopped.load()) return;
    queue->async(std::move(work));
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

  // Ends one watch; a watch that also holds roots stays for them.
  void forget(int wd) {
    auto it = watches.find(wd);
    if (it == watches.end()) return;
    Watch& watch = it->second;
    if (watch.tree) {
      auto indexed = treeIndex.find(watch.path);
      if (indexed != treeIndex.end() && indexed->second == wd) treeIndex.erase(indexed);
      watch.tree = false;
    }
    if (!watch.rootNames.empty()) return;
    ::inotify_rm_watch(inotifyFd, wd);
    watches.erase(it);
  }

  void registerTree(int wd, const std::string& path) {
    Watch& watch = watches[wd];
    if (watch.tree && watch.path != path) {
      auto indexed = treeIndex.find(watch.path);
      if (indexed != treeIndex.end() && indexed->second == wd) treeIndex.erase(indexed);
    }
    watch.path = path;
    watch.tree = true;
    watch.mark = walk;
    auto [indexed, inserted] = treeIndex.try_emplace(path, wd);
    if (!inserted && indexed->second != wd) {
      const int stale = indexed->second;  // a directory that used to be at this path
      indexed->second = wd;
      auto old = watches.find(stale);
      if (old != watches.end() && old->second.path == path) {
        old->second.tree = false;
        if (old->second.rootNames.empty()) {
          ::inotify_rm_watch(inotifyFd, stale);
          watches.erase(old);
        }
      }
    }
  }

  // Watches top and every directory below it, without following symbolic links below it. A watch is added
  // before its folder is listed, so a folder made meanwhile is either listed or reported.
  void addTree(const std::string& top, bool isRoot) {
    walkDirectoryTree(
        top, isRoot,
        [this](const std::string& path, bool followLinks) {
          if (stopped.load(std::memory_order_relaxed)) throw Stopped{};
          const int wd = addWatch(path, followLinks);
          if (wd < 0) return false;
          registerTree(wd, path);
          return true;
        },
        isDirectoryEntry);
  }

  // Drops the watches of path and of every directory below it.
  void dropTree(const std::string& path) {
    std::vector<int> dropped;
    if (auto exact = treeIndex.find(path); exact != treeIndex.end()) dropped.push_back(exact->second);
    const std::string prefix = path == "/" ? "/" : path + "/";
    for (auto it = treeIndex.lower_bound(prefix); it != treeIndex.end() && it->first.starts_with(prefix); ++it)
      dropped.push_back(it->second);
    for (int wd : dropped) forget(wd);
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

  bool isRoot(const std::string& path) const {
    for (const std::string& root : roots)
      if (root == path) return true;
    return false;
  }

  // Walks every tree again (after lost events): new directories are watched, those no longer in any tree
  // are dropped.
  void rescan() {
    ++walk;
    for (const std::string& root : roots) {
      try {
        addRoot(root);
      } catch (const ErrorException&) {
        // A system limit: what could not be watched stays unwatched.
      }
    }
    std::vector<int> unreached;
    for (const auto& [wd, watch] : watches)
      if (watch.tree && watch.mark != walk) unreached.push_back(wd);
    for (int wd : unreached) forget(wd);
    std::lock_guard lock(mutex);
    ++rescans;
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
    if (event.mask & IN_Q_OVERFLOW) {
      rescan();
      return true;
    }
    auto it = watches.find(event.wd);
    if (it == watches.end()) return false;
    if (event.mask & IN_IGNORED) {
      auto indexed = treeIndex.find(it->second.path);
      if (indexed != treeIndex.end() && indexed->second == event.wd) treeIndex.erase(indexed);
      watches.erase(it);
      return false;
    }
    const std::string name = event.len > 0 ? std::string(event.name) : std::string();
    const Watch watch = it->second;  // copied: the handling below changes the map
    bool counts = watch.tree;
    if (!name.empty() && watch.rootNames.contains(name)) {
      counts = true;
      const std::string root = joined(watch.path, name.c_str());
      // A root made anew (or moved back) at its path is watched again; one moved away is not followed.
      if (event.mask & (IN_MOVED_FROM | IN_DELETE)) dropTree(root);
      if (event.mask & (IN_CREATE | IN_MOVED_TO)) addTreeSafely(root, true);
    }
    if (watch.tree && !name.empty() && (event.mask & IN_ISDIR)) {
      const std::string child = joined(watch.path, name.c_str());
      if (event.mask & IN_MOVED_FROM) dropTree(child);
      if (event.mask & (IN_CREATE | IN_MOVED_TO)) addTreeSafely(child, false);
    }
    // A root renamed away whose folder could not be watched: its tree is left behind.
    if (watch.tree && (event.mask & IN_MOVE_SELF) && isRoot(watch.path)) dropTree(watch.path);
    return counts;
  }

  // After the first walk a system limit only means that part of a new tree goes unwatched.
  void addTreeSafely(const std::string& path, bool isRootPath) {
    try {
      addTree(path, isRootPath);
    } catch (const ErrorException&) {
    }
  }

  void run() {
    try {
      for (const std::string& path : roots) addRoot(path);
    } catch (const Stopped&) {
      return;
    } catch (const ErrorException& failure) {
      publishCount();
      if (options.onReady) deliver([onReady = options.onReady, error = failure.error()] { onReady(error); });
      return;
    }
    publishCount();
    {
      std::lock_guard lock(mutex);
      ready = true;
    }
    if (options.onReady) deliver([onReady = options.onReady] { onReady(std::nullopt); });
    try {
      readEvents();
    } catch (const Stopped&) {
    }
  }

  void readEvents() {
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> deadline;
    pollfd fds[2] = {{inotifyFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    while (!stopped.load()) {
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
      if ((fds[0].revents & POLLIN) && options.willRead) options.willRead();
      if ((fds[0].revents & POLLIN) && drain() && !deadline) deadline = Clock::now() + options.latency;
      if (deadline && Clock::now() >= *deadline) {
        deadline.reset();
        deliver(callback);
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
  state->queue = std::make_unique<DispatchQueue>(state->options.queueLabel);
  return std::unique_ptr<FileEventStream>(new FileEventStream(std::move(state)));
}

FileEventStream::~FileEventStream() {
  stop();
  state_->queue.reset();  // runs a delivery already queued
}

void FileEventStream::start() {
  if (state_->reader.joinable() || state_->stopped.load()) return;
  State* state = state_.get();
  state_->reader = std::thread([state] { state->run(); });
}

void FileEventStream::stop() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped.load()) return;
    state_->stopped.store(true);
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

bool FileEventStream::isReady() const {
  std::lock_guard lock(state_->mutex);
  return state_->ready;
}

std::size_t FileEventStream::rescanCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->rescans;
}

}  // namespace quillet::platform
