// The walk of the Applications folders, kept per process and system root and followed by inotify.
//
// Every watch is added on the descriptor the walk opened (through /proc/self/fd), before what it watches is read:
// a change made before the watch is seen by the read, one made after it by a notification. A folder is watched for
// its entries and itself, a bundle for its Contents entry and itself, a Contents folder for its Info.plist entry
// and itself, an Info.plist (its inode, so a hard link written elsewhere counts too) for any write or attribute
// change. Entries the walk skips (names starting with a dot) are not followed.
#include "platform/iconservices/InstalledApplicationScan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "platform/BoundedFile.h"
#include "platform/UniqueFd.h"

namespace quillet::platform::iconservices::simulated {
namespace fs = std::filesystem;

std::optional<InstalledApplication> applicationFromInfo(const plist::Value& info, const fs::path& canonical) {
  const auto identifier = info.string("CFBundleIdentifier");
  if (!identifier || identifier->empty() || identifier->size() > 255) return std::nullopt;
  ApplicationSpec spec{*identifier, canonical.stem().string(), {}, false};
  std::size_t claimed = 0;
  if (const plist::Value* documents = info.get("CFBundleDocumentTypes")) {
    if (const auto* list = documents->as<plist::Array>()) {
      for (const plist::Value& document : *list) {
        const plist::Value* types = document.get("LSItemContentTypes");
        const auto* typeList = types ? types->as<plist::Array>() : nullptr;
        if (!typeList) continue;
        ClaimSpec claim;
        for (const plist::Value& type : *typeList) {
          // A bundle anyone may have written: at most 256 claimed types of at most 255 bytes each.
          if (const auto* text = type.as<std::string>(); text && !text->empty() && text->size() <= 255 &&
                                                           ++claimed <= 256)
            claim.typeIdentifiers.push_back(*text);
        }
        if (!claim.typeIdentifiers.empty()) spec.claims.push_back(std::move(claim));
      }
    }
  }
  return std::make_pair(std::move(spec), canonical);
}

namespace {

constexpr std::size_t kMaximumApplications = 4096;
constexpr std::size_t kMaximumFolderEntries = 65536;
constexpr int kMaximumDepth = 4;
// Kept roots per process (each holds an inotify instance, of which a user has few): a process that looks at more
// roots (tests) walks the least recently used one again.
constexpr std::size_t kMaximumRoots = 4;
// A scan without notifications tries to have them again after this many walks.
constexpr std::uint64_t kWalksBeforeWatchingAgain = 32;

constexpr std::uint32_t kFolderEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr std::uint32_t kFileEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;

std::atomic<std::uint64_t> generations{1};
std::atomic<std::uint64_t> walkCount{0};
std::atomic<std::uint64_t> bundleReadCount{0};

std::uint64_t newGeneration() { return generations.fetch_add(1); }

struct InfoStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified = 0;
  std::int64_t changed = 0;
  bool operator==(const InfoStamp&) const = default;
};

struct ParsedInfo {
  InfoStamp stamp;
  std::optional<InstalledApplication> application;
};

// The parsed Info.plists of this process's scans, by bundle path (at most as many as a walk finds).
struct InfoCache {
  std::mutex mutex;
  std::map<fs::path, ParsedInfo> entries;
};
InfoCache& infoCache() {
  static InfoCache* const cache = new InfoCache;  // never destroyed, like the notification center
  return *cache;
}

std::int64_t nanoseconds(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1000000000LL + time.tv_nsec;
}

bool sameClaims(const std::vector<ClaimSpec>& a, const std::vector<ClaimSpec>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const ClaimSpec& x, const ClaimSpec& y) {
    return x.typeIdentifiers == y.typeIdentifiers && x.iconResourceBundle == y.iconResourceBundle;
  });
}

bool sameApplication(const InstalledApplication& a, const InstalledApplication& b) {
  return a.second == b.second && a.first.bundleIdentifier == b.first.bundleIdentifier && a.first.name == b.first.name &&
         a.first.showsGenericIcon == b.first.showsGenericIcon && sameClaims(a.first.claims, b.first.claims);
}
bool sameApplication(const std::optional<InstalledApplication>& a, const std::optional<InstalledApplication>& b) {
  if (!a || !b) return a.has_value() == b.has_value();
  return sameApplication(*a, *b);
}

UniqueFd openFolderAt(int folder, const char* name) {
  return UniqueFd(::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

// The walk of one root's two folders, and what it watches.
class RootScan {
 public:
  explicit RootScan(std::vector<fs::path> tops) : owner_(::getpid()) {
    for (fs::path& top : tops) tops_.push_back(Top{std::move(top), {}, 0, 0});
  }
  ~RootScan() { closeNotifications(); }
  RootScan(const RootScan&) = delete;
  RootScan& operator=(const RootScan&) = delete;

  InstalledApplicationScan scan() {
    std::lock_guard lock(mutex_);
    if (owner_ != ::getpid()) {
      // A forked child: the notifications are its parent's (a read here would take them from it).
      closeNotifications();
      owner_ = ::getpid();
    }
    if (!notifications_ || topsMoved()) {
      walk();
    } else {
      followChanges();
    }
    return InstalledApplicationScan{published_, generation_};
  }

 private:
  enum class Kind { folder, bundle, contents, info };
  struct Top {
    fs::path given;
    fs::path real;  // empty when it does not resolve
    dev_t device = 0;
    ino_t inode = 0;
  };
  // One bundle folder the walk found, in walk order.
  struct Slot {
    std::size_t top = 0;
    std::vector<std::string> folders;  // the folders between the top and the bundle
    fs::path folderPath;               // the real path of the folder it lies in
    std::string name;
    std::optional<InstalledApplication> application;
  };
  struct Watch {
    Kind kind = Kind::folder;
    std::vector<std::size_t> slots;           // bundle, contents, info: whose
    std::set<std::string> childrenWatched;  // folder: entries that have watches of their own
  };

  void closeNotifications() {
    notifications_.reset();
    watches_.clear();
  }

  // Whether an Applications folder resolves elsewhere (or at all) since the walk.
  bool topsMoved() const {
    for (const Top& top : tops_) {
      std::error_code error;
      const fs::path real = fs::canonical(top.given, error);
      if (error) {
        if (!top.real.empty()) return true;
        continue;
      }
      struct stat status {};
      if (real != top.real || ::stat(real.c_str(), &status) != 0 || status.st_dev != top.device ||
          status.st_ino != top.inode)
        return true;
    }
    return false;
  }

  // Watches what `fd` is open on; a watch that cannot be had ends the notifications (every scan walks).
  int watch(int fd, Kind kind) {
    if (!notifications_) return -1;
    char path[48];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    const int descriptor = ::inotify_add_watch(notifications_.get(), path, kind == Kind::info ? kFileEvents : kFolderEvents);
    if (descriptor < 0) {
      closeNotifications();
      return -1;
    }
    // One inode under two kinds (which a walk cannot make) is followed as a folder: any change walks again.
    auto [watched, added] = watches_.try_emplace(descriptor);
    if (added) watched->second.kind = kind;
    else if (watched->second.kind != kind) watched->second.kind = Kind::folder;
    return descriptor;
  }
  void watchFor(int fd, Kind kind, std::size_t slot) {
    const int descriptor = watch(fd, kind);
    if (descriptor < 0) return;
    auto& slots = watches_[descriptor].slots;
    if (std::find(slots.begin(), slots.end(), slot) == slots.end()) slots.push_back(slot);
  }
  void childWatched(int folderWatch, const std::string& name) {
    if (folderWatch < 0) return;
    if (auto found = watches_.find(folderWatch); found != watches_.end()) found->second.childrenWatched.insert(name);
  }

  void walk() {
    walkCount.fetch_add(1);
    closeNotifications();
    if (unwatchedWalks_ == 0 || unwatchedWalks_ >= kWalksBeforeWatchingAgain) {
      notifications_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
      unwatchedWalks_ = 0;
    }
    slots_.clear();
    found_ = 0;
    capped_ = false;
    for (std::size_t index = 0; index < tops_.size(); ++index) {
      Top& top = tops_[index];
      top.real.clear();
      std::error_code error;
      fs::path real = fs::canonical(top.given, error);
      if (error) continue;
      UniqueFd folder(::open(real.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      struct stat status {};
      if (!folder || ::fstat(folder.get(), &status) != 0) continue;
      top.real = real;
      top.device = status.st_dev;
      top.inode = status.st_ino;
      const int watched = watch(folder.get(), Kind::folder);
      std::vector<std::string> folders;
      walkFolder(folder.get(), watched, real, index, folders, 1);
    }
    // Folders that are not there need no instance: their coming back is seen by the next scan's look at them.
    if (std::all_of(tops_.begin(), tops_.end(), [](const Top& top) { return top.real.empty(); })) closeNotifications();
    else if (!notifications_) ++unwatchedWalks_;
    publish();
  }

  void walkFolder(int folder, int folderWatch, const fs::path& folderPath, std::size_t top,
                  std::vector<std::string>& folders, int depth) {
    std::vector<std::string> entries;
    {
      const int listing = ::dup(folder);
      if (listing < 0) return;
      DIR* stream = ::fdopendir(listing);
      if (!stream) {
        ::close(listing);
        return;
      }
      while (const dirent* entry = ::readdir(stream)) {
        if (entry->d_name[0] == '.') continue;
        entries.emplace_back(entry->d_name);
        if (entries.size() > kMaximumFolderEntries) break;
      }
      ::closedir(stream);
    }
    std::sort(entries.begin(), entries.end());
    for (const std::string& name : entries) {
      if (found_ >= kMaximumApplications) {
        capped_ = true;
        return;
      }
      struct stat status {};
      if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(status.st_mode)) continue;
      if (fs::path(name).extension() == ".app") {
        slots_.push_back(Slot{top, folders, folderPath, name, std::nullopt});
        readBundle(folder, slots_.size() - 1);
        childWatched(folderWatch, name);
        if (slots_.back().application) ++found_;
      } else if (depth < kMaximumDepth) {
        UniqueFd inner = openFolderAt(folder, name.c_str());
        if (!inner) continue;
        const int innerWatch = watch(inner.get(), Kind::folder);
        childWatched(folderWatch, name);
        folders.push_back(name);
        walkFolder(inner.get(), innerWatch, folderPath / name, top, folders, depth + 1);
        folders.pop_back();
      }
    }
  }

  // The bundle of `slot` in `folder` as an application: opened without following a link, its Contents/Info.plist
  // read as a bounded regular file, parsed only when it changed since this process last read it.
  void readBundle(int folder, std::size_t index) {
    bundleReadCount.fetch_add(1);
    Slot& slot = slots_[index];
    slot.application.reset();
    UniqueFd bundle = openFolderAt(folder, slot.name.c_str());
    if (!bundle) return;
    watchFor(bundle.get(), Kind::bundle, index);
    UniqueFd contents = openFolderAt(bundle.get(), "Contents");
    if (!contents) return;
    watchFor(contents.get(), Kind::contents, index);
    UniqueFd info(::openat(contents.get(), "Info.plist", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!info) return;
    watchFor(info.get(), Kind::info, index);
    struct stat status {};
    if (::fstat(info.get(), &status) != 0 || !S_ISREG(status.st_mode)) return;
    const InfoStamp stamp{status.st_dev, status.st_ino, status.st_size, nanoseconds(status.st_mtim),
                          nanoseconds(status.st_ctim)};
    const fs::path path = slot.folderPath / slot.name;
    auto& cache = infoCache();
    {
      std::lock_guard lock(cache.mutex);
      auto found = cache.entries.find(path);
      if (found != cache.entries.end() && found->second.stamp == stamp) {
        slot.application = found->second.application;
        return;
      }
    }
    std::optional<InstalledApplication> application;
    if (status.st_size > 0 && static_cast<std::uint64_t>(status.st_size) <= plist::kDefaultMaximumSize) {
      if (const std::optional<Bytes> bytes =
              readBoundedRegularFileAt(contents.get(), "Info.plist", plist::kDefaultMaximumSize)) {
        try {
          application = applicationFromInfo(plist::parse(*bytes), path);
        } catch (const std::exception&) {
        }
      }
    }
    slot.application = application;
    std::lock_guard lock(cache.mutex);
    if (cache.entries.size() >= 8192) cache.entries.clear();
    cache.entries[path] = ParsedInfo{stamp, std::move(application)};
  }

  // Reads the notifications since the last scan: the bundles they name are read again, anything else walks.
  void followChanges() {
    std::set<std::size_t> changedSlots;
    bool everything = false;
    alignas(inotify_event) std::array<char, 16384> buffer;
    for (;;) {
      const ssize_t length = ::read(notifications_.get(), buffer.data(), buffer.size());
      if (length < 0 && errno == EINTR) continue;
      if (length < 0 && errno == EAGAIN) break;
      if (length <= 0) {
        everything = true;
        break;
      }
      for (ssize_t offset = 0; offset < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + offset);
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->mask & IN_Q_OVERFLOW) {
          everything = true;
          continue;
        }
        auto found = watches_.find(event->wd);
        if (found == watches_.end()) continue;
        const Watch& watched = found->second;
        const std::string_view name = event->len ? std::string_view(event->name) : std::string_view();
        bool affects = false;
        switch (watched.kind) {
          case Kind::folder:
            if (name.empty()) {
              everything = true;  // the folder itself changed, or went
            } else if (name[0] != '.') {
              // A child's attributes are followed by the child's own watch, when it has one.
              const bool attributesOnly = (event->mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)) == 0;
              if (!attributesOnly || !watched.childrenWatched.count(std::string(name))) everything = true;
            }
            break;
          case Kind::bundle: affects = name.empty() || name == "Contents"; break;
          case Kind::contents: affects = name.empty() || name == "Info.plist"; break;
          case Kind::info: affects = true; break;
        }
        if (affects) changedSlots.insert(watched.slots.begin(), watched.slots.end());
        if (event->mask & IN_IGNORED) {
          if (watched.kind == Kind::folder) everything = true;
          changedSlots.insert(watched.slots.begin(), watched.slots.end());
          watches_.erase(found);
        }
      }
    }
    // Watches left behind by bundles read again (an Info.plist that still exists elsewhere) are bounded.
    if (watches_.size() > 4 * slots_.size() + 4096) everything = true;
    if (!everything && !changedSlots.empty() && capped_) everything = true;
    if (everything) {
      walk();
      return;
    }
    bool changed = false;
    for (const std::size_t index : changedSlots) {
      if (index >= slots_.size()) continue;
      const std::optional<InstalledApplication> before = slots_[index].application;
      // A bundle whose folder cannot be reached, or whose watches cannot be had: everything is walked.
      if (!reReadBundle(index) || !notifications_) {
        walk();
        return;
      }
      changed = changed || !sameApplication(before, slots_[index].application);
    }
    if (changed) publish();
  }

  // Reads one bundle again, from its Applications folder down without following a link. False when its folder
  // cannot be reached that way any more (its folder's own watch says why; everything is walked then).
  bool reReadBundle(std::size_t index) {
    const Slot& slot = slots_[index];
    const Top& top = tops_[slot.top];
    if (top.real.empty()) return false;
    UniqueFd folder(::open(top.real.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    if (!folder || ::fstat(folder.get(), &status) != 0 || status.st_dev != top.device || status.st_ino != top.inode)
      return false;
    for (const std::string& name : slot.folders) {
      folder = openFolderAt(folder.get(), name.c_str());
      if (!folder) return false;
    }
    readBundle(folder.get(), index);
    return true;
  }

  // The bundles found, at most as many as a walk takes (the first in walk order); once that many are found, any
  // change walks again.
  void publish() {
    auto list = std::make_shared<InstalledApplicationList>();
    for (const Slot& slot : slots_)
      if (slot.application && list->size() < kMaximumApplications) list->push_back(*slot.application);
    found_ = list->size();
    if (found_ >= kMaximumApplications) capped_ = true;
    const bool same = std::equal(list->begin(), list->end(), published_->begin(), published_->end(),
                                 [](const InstalledApplication& a, const InstalledApplication& b) {
                                   return sameApplication(a, b);
                                 });
    if (same && generation_ != 0) return;
    published_ = std::move(list);
    generation_ = newGeneration();
  }

  std::mutex mutex_;
  pid_t owner_;
  std::vector<Top> tops_;
  UniqueFd notifications_;
  std::unordered_map<int, Watch> watches_;
  std::vector<Slot> slots_;
  std::size_t found_ = 0;
  bool capped_ = false;  // the walk stopped at the most bundles it takes
  std::uint64_t unwatchedWalks_ = 0;
  std::shared_ptr<const InstalledApplicationList> published_ = std::make_shared<InstalledApplicationList>();
  std::uint64_t generation_ = 0;
};

struct Roots {
  std::mutex mutex;
  std::uint64_t uses = 0;
  std::map<std::pair<fs::path, fs::path>, std::pair<std::shared_ptr<RootScan>, std::uint64_t>> scans;
};
Roots& roots() {
  static Roots* const kept = new Roots;  // never destroyed: a scan may run while the process exits
  return *kept;
}

}  // namespace

InstalledApplicationScan scanInstalledApplications(const Paths& paths) {
  std::shared_ptr<RootScan> scan;
  {
    Roots& kept = roots();
    std::lock_guard lock(kept.mutex);
    auto key = std::make_pair(paths.applications(), paths.systemApplications());
    auto found = kept.scans.find(key);
    if (found == kept.scans.end()) {
      if (kept.scans.size() >= kMaximumRoots) {
        auto oldest = std::min_element(kept.scans.begin(), kept.scans.end(),
                                       [](const auto& a, const auto& b) { return a.second.second < b.second.second; });
        kept.scans.erase(oldest);
      }
      std::vector<fs::path> tops = {key.first, key.second};
      found = kept.scans.emplace(key, std::make_pair(std::make_shared<RootScan>(std::move(tops)), 0)).first;
    }
    found->second.second = ++kept.uses;
    scan = found->second.first;
  }
  return scan->scan();
}

InstalledApplicationScanCounts installedApplicationScanCounts() {
  return InstalledApplicationScanCounts{walkCount.load(), bundleReadCount.load()};
}

}  // namespace quillet::platform::iconservices::simulated
