#include "finder/FinderIconStateFolderEntries.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillet::finder {

namespace {

constexpr std::uint32_t kWatchedEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// Events after which the names no longer follow the folder the caller opens.
constexpr std::uint32_t kWatchLost = IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;

bool isHidden(const std::string& name) { return !name.empty() && name.front() == '.'; }

}  // namespace

FinderIconStateFolderEntries::~FinderIconStateFolderEntries() { reset(); }

std::optional<std::int64_t> FinderIconStateFolderEntries::visibleCount(int directoryFd) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!refresh(directoryFd)) return std::nullopt;
  return visible_;
}

std::optional<bool> FinderIconStateFolderEntries::hasEntryBeginningWith(const std::string& prefix, int directoryFd) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!refresh(directoryFd)) return std::nullopt;
  const auto it = names_.lower_bound(prefix);
  return it != names_.end() && it->starts_with(prefix);
}

bool FinderIconStateFolderEntries::refresh(int directoryFd) {
  struct stat st {};
  if (::fstat(directoryFd, &st) != 0 || !S_ISDIR(st.st_mode)) {
    reset();
    return false;
  }
  if (watching_ && static_cast<std::uint64_t>(st.st_dev) == device_ &&
      static_cast<std::uint64_t>(st.st_ino) == inode_ && drainEvents()) {
    return true;
  }
  if (!rebuild(directoryFd)) return false;
  device_ = static_cast<std::uint64_t>(st.st_dev);
  inode_ = static_cast<std::uint64_t>(st.st_ino);
  return true;
}

bool FinderIconStateFolderEntries::rebuild(int directoryFd) {
  reset();
  inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_ < 0) return false;
  // The watch is set on the open directory itself (its descriptor's link), not on a path another folder could
  // take in the meantime; it is in place before the listing, so nothing made during the listing is missed.
  const std::string self = "/proc/self/fd/" + std::to_string(directoryFd);
  if (::inotify_add_watch(inotify_, self.c_str(), kWatchedEvents) < 0) {
    reset();
    return false;
  }
  const int listingFd = ::openat(directoryFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listingFd < 0) {
    reset();
    return false;
  }
  DIR* listing = ::fdopendir(listingFd);
  if (!listing) {
    ::close(listingFd);
    reset();
    return false;
  }
  bool complete = true;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (!entry) {
      complete = errno == 0;
      break;
    }
    const std::string name = entry->d_name;
    if (name != "." && name != "..") insert(name);
  }
  ::closedir(listing);
  // What changed while the listing ran is in the queue, in order: applied after it, each name ends as its last
  // event left it, and a name without an event is as the listing found it.
  if (!complete || !drainEvents()) {
    reset();
    return false;
  }
  watching_ = true;
  return true;
}

bool FinderIconStateFolderEntries::drainEvents() {
  alignas(struct inotify_event) char buffer[16384];
  for (;;) {
    const ssize_t length = ::read(inotify_, buffer, sizeof buffer);
    if (length < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    if (length == 0) return false;
    for (ssize_t offset = 0; offset < length;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + offset);
      offset += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      if (event->mask & kWatchLost) return false;
      if (event->len == 0) continue;
      const std::string name(event->name, ::strnlen(event->name, event->len));
      if (event->mask & (IN_CREATE | IN_MOVED_TO)) {
        insert(name);
      } else if (event->mask & (IN_DELETE | IN_MOVED_FROM)) {
        erase(name);
      }
    }
  }
}

void FinderIconStateFolderEntries::insert(const std::string& name) {
  if (names_.insert(name).second && !isHidden(name)) ++visible_;
}

void FinderIconStateFolderEntries::erase(const std::string& name) {
  if (names_.erase(name) != 0 && !isHidden(name)) --visible_;
}

void FinderIconStateFolderEntries::reset() {
  if (inotify_ >= 0) ::close(inotify_);
  inotify_ = -1;
  watching_ = false;
  device_ = inode_ = 0;
  names_.clear();
  visible_ = 0;
}

}  // namespace quillet::finder
