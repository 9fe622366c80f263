#include "systemicons/support/IconServicesHealth.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>

#include "iconservices/KavroIconServicesBridge.h"
#include "platform/DurableDirectories.h"
#include "platform/FileURL.h"
#include "platform/KeepAside.h"
#include "platform/Logger.h"
#include "platform/MainBundle.h"
#include "systemicons/support/IndexEpoch.h"
#include "systemicons/support/SystemIconServiceState.h"

namespace fs = std::filesystem;

namespace quillet::systemicons {

namespace {

platform::Logger logger(const char* category) {
  return platform::Logger(platform::MainBundle::identifierOrFallback(), category);
}

std::optional<iconservices::BridgeURL> bridgeURL(const std::optional<std::string>& applicationURL) {
  if (!applicationURL || applicationURL->empty()) return std::nullopt;
  const auto path = platform::pathFromFileURL(*applicationURL);
  return iconservices::BridgeURL::file(path ? *path : *applicationURL);
}

// The move aside and the removals are durable once the cache folder is synced; a failure is ignored like theirs.
void syncCacheDirectory(const fs::path& cacheDirectory) {
  try {
    platform::syncDirectoryEntries(cacheDirectory);
  } catch (const std::exception&) {
  }
}

struct UniqueDirectory {
  int fd;
  explicit UniqueDirectory(int opened) : fd(opened) {}
  ~UniqueDirectory() {
    if (fd >= 0) ::close(fd);
  }
  UniqueDirectory(const UniqueDirectory&) = delete;
  UniqueDirectory& operator=(const UniqueDirectory&) = delete;
};

// "<prefix><seconds>" or "<prefix><seconds>-<n>": the names a reset gives the index it moves aside.
bool isStaleIndexName(std::string_view name) {
  std::string_view rest = name.substr(std::string_view(kStaleIconServicesIndexPrefix).size());
  const auto digits = [](std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos) return digits(rest);
  return digits(rest.substr(0, dash)) && digits(rest.substr(dash + 1));
}

// The second name a keep-aside gives what it sets aside: "<name>.<reason>-<YYYYMMDDTHHMMSSZ>", perhaps "-<n>" more.
bool isKeptAsideName(std::string_view name) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  for (int round = 0; round < 2; ++round) {
    if (name.size() > 17 && name.back() == 'Z') {
      const std::string_view stamp = name.substr(name.size() - 16);
      bool shaped = stamp[8] == 'T' && name[name.size() - 17] == '-';
      for (std::size_t i = 0; i < 15 && shaped; ++i) shaped = i == 8 || digit(stamp[i]);
      const std::string_view before = name.substr(0, name.size() - 17);
      const auto dot = before.rfind('.');
      return shaped && dot != std::string_view::npos && dot > 0 && dot + 1 < before.size();
    }
    // "-<n>" after the stamp.
    const auto dash = name.rfind('-');
    if (dash == std::string_view::npos || dash + 1 == name.size() ||
        !std::all_of(name.begin() + static_cast<std::ptrdiff_t>(dash) + 1, name.end(), digit))
      return false;
    name = name.substr(0, dash);
  }
  return false;
}

// Removes what the folder holds, never following a link (a link is removed as itself), except what a keep-aside set
// aside there (left with the folders above it); `kept` gets the first such name. True when the folder is empty.
bool removeContents(int folderFd, int depth, std::optional<std::string>& kept) {
  const int listed = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* listing = listed < 0 ? nullptr : ::fdopendir(listed);
  if (listing == nullptr) {
    if (listed >= 0) ::close(listed);
    return false;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string child = entry->d_name;
    if (child != "." && child != "..") names.push_back(child);
  }
  ::closedir(listing);
  bool empty = true;
  for (const std::string& child : names) {
    if (depth == 0 && child == kStaleIndexMarkName) {
      empty = false;  // removed last, by the caller
      continue;
    }
    if (isKeptAsideName(child)) {
      if (!kept) kept = child;
      empty = false;
      continue;
    }
    struct stat status {};
    if (::fstatat(folderFd, child.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(status.st_mode)) {
      const int inner = depth < 64 ? ::openat(folderFd, child.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
      const bool cleared = inner >= 0 && removeContents(inner, depth + 1, kept);
      if (inner >= 0) ::close(inner);
      if (!cleared || ::unlinkat(folderFd, child.c_str(), AT_REMOVEDIR) != 0) empty = false;
    } else if (::unlinkat(folderFd, child.c_str(), 0) != 0) {
      empty = false;
    }
  }
  return empty;
}

// Removes the stale index at `name` when a reset moved it aside: a folder of this user that holds the reset's mark
// (a regular file, removed last, so that a removal cut short is finished by the next reset). What a keep-aside set
// aside inside it stays, with the folder. Otherwise nothing is removed; the answer says what stands there and why it
// stays.
std::optional<std::string> removeOwnStaleIndex(int cacheFd, const std::string& name) {
  struct stat status {};
  if (::fstatat(cacheFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;  // gone already
  if (!S_ISDIR(status.st_mode)) {
    return (S_ISREG(status.st_mode) ? std::string("a regular file") : platform::unusableEntryKind(status, false)) +
           ", not an icon index a reset moved aside";
  }
  const int opened = ::openat(cacheFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat mark {};
  const bool marked = opened >= 0 && isStaleIndexName(name) && status.st_uid == ::geteuid() &&
                      ::fstatat(opened, kStaleIndexMarkName, &mark, AT_SYMLINK_NOFOLLOW) == 0 &&
                      S_ISREG(mark.st_mode) && mark.st_nlink == 1;
  if (!marked) {
    if (opened >= 0) ::close(opened);
    // An empty folder holds nothing to lose (a removal cut short between the mark and the folder leaves one).
    if (status.st_uid == ::geteuid() && ::unlinkat(cacheFd, name.c_str(), AT_REMOVEDIR) == 0) return std::nullopt;
    return std::string("a folder no reset moved aside");
  }
  std::optional<std::string> kept;
  removeContents(opened, 0, kept);
  // The mark goes last, and only when nothing else stays: a removal cut short is still marked for the next reset.
  if (kept) {
    ::close(opened);
    return "a moved-aside index holding " + *kept + ", which was set aside; the index's own files went";
  }
  const bool unmarked = ::unlinkat(opened, kStaleIndexMarkName, 0) == 0;
  ::close(opened);
  if (!unmarked || ::unlinkat(cacheFd, name.c_str(), AT_REMOVEDIR) != 0) {
    return std::string("a moved-aside index that could not be removed whole");
  }
  return std::nullopt;
}

}  // namespace

IconServicesHealthEnvironment IconServicesHealthEnvironment::live() {
  IconServicesHealthEnvironment environment;
  environment.iconServicesIndexWasReset = [] { return iconservices::KavroIconServicesBridge::iconServicesIndexWasReset(); };
  environment.noteIconServicesIndexReset = [] { iconservices::KavroIconServicesBridge::noteIconServicesIndexReset(); };
  environment.servesPlaceholderImages = [] { return iconservices::KavroIconServicesBridge::servesPlaceholderImages(); };
  environment.reloadIconServicesIndex = [] { return iconservices::KavroIconServicesBridge::reloadIconServicesIndex(); };
  environment.requestIconServicesCacheClear = [] {
    iconservices::KavroIconServicesBridge::requestIconServicesCacheClear();
  };
  // The helper client's kill runs the simulated killall, which never signals a real process.
  environment.killIconServicesAgent = [](bool forced) { PrivilegedHelperManager::shared().killIconServicesAgent(forced); };
  environment.darwinUserCacheDirectory = [] { return systemicons::darwinUserCacheDirectory(); };
  environment.now = [] {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  environment.sleep = [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); };
  return environment;
}

IconServicesHealthMonitor& IconServicesHealthMonitor::shared() {
  static IconServicesHealthMonitor* monitor = new IconServicesHealthMonitor(IconServicesHealthEnvironment::live());
  return *monitor;
}

std::optional<double> IconServicesHealthMonitor::lastResetAttempt() const {
  std::lock_guard guard(lock_);
  return lastIconServicesResetAttempt_;
}

void IconServicesHealthMonitor::moveIndexAside(const fs::path& cacheDirectory, double now) {
  const UniqueDirectory cache(::open(cacheDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (cache.fd < 0) return;
  const std::string base = kStaleIconServicesIndexPrefix + std::to_string(static_cast<long long>(std::trunc(now)));
  std::string staleName = base;
  struct stat live {};
  if (::fstatat(cache.fd, kLiveIconServicesIndexName, &live, AT_SYMLINK_NOFOLLOW) == 0) {
    // A live index folder of this user is marked (the mark synced into it) before it moves: the mark is what tells a
    // later reset that the folder is an index a reset moved aside, and may go. Anything else moves unmarked and stays.
    if (S_ISDIR(live.st_mode) && live.st_uid == ::geteuid()) {
      const int index = ::openat(cache.fd, kLiveIconServicesIndexName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (index >= 0) {
        const int mark = ::openat(index, kStaleIndexMarkName, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (mark >= 0) {
          ::fsync(mark);
          ::close(mark);
          ::fsync(index);
        }
        ::close(index);
      }
    }
    // Never over anything that has the stale name already (another reset's index, or anything else put there):
    // the next free "-2", "-3"... A failure of the move is ignored: the reset goes on with the agent and the reload.
    for (int attempt = 2;; ++attempt) {
      if (::renameat2(cache.fd, kLiveIconServicesIndexName, cache.fd, staleName.c_str(), RENAME_NOREPLACE) == 0) {
        syncCacheDirectory(cacheDirectory);
        break;
      }
      if (errno != EEXIST || attempt > 1000) break;
      staleName = base + "-" + std::to_string(attempt);
    }
  }
  std::vector<std::string> stale;
  {
    const int listed = ::openat(cache.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = listed < 0 ? nullptr : ::fdopendir(listed);
    if (listing == nullptr) {
      if (listed >= 0) ::close(listed);
      return;
    }
    while (const dirent* entry = ::readdir(listing)) {
      const std::string name = entry->d_name;
      if (name.starts_with(kStaleIconServicesIndexPrefix) && name != staleName) stale.push_back(name);
    }
    ::closedir(listing);
  }
  // Only an index a reset moved aside (and marked) is removed: it is rebuilt from the store, and removing it bounds
  // the disk the resets use. Anything else under such a name (a folder no reset marked, a file, a FIFO, a link), and
  // what a keep-aside set aside inside a moved index, is not this system's to delete: it stays, named in the log.
  bool removed = false;
  for (const std::string& name : stale) {
    if (std::optional<std::string> cause = removeOwnStaleIndex(cache.fd, name)) {
      logger("icons").notice("{} is {}; it was left in place",
                             {platform::pub((cacheDirectory / name).string()), platform::pub(*cause)});
    } else {
      removed = true;
    }
  }
  if (removed) syncCacheDirectory(cacheDirectory);
}

IconServicesHealthOutcome IconServicesHealthMonitor::check() {
  std::lock_guard guard(lock_);
  if (environment_.iconServicesIndexWasReset()) return IconServicesHealthOutcome::notRecovered;
  if (lastIconServicesResetAttempt_ && environment_.now() - *lastIconServicesResetAttempt_ < kIconServicesResetInterval) {
    return IconServicesHealthOutcome::noResetNeeded;
  }
  if (!environment_.servesPlaceholderImages()) return IconServicesHealthOutcome::noResetNeeded;

  const double started = environment_.now();
  lastIconServicesResetAttempt_ = started;
  const platform::Logger icons = logger("icons");
  icons.notice("IconServices is serving placeholder images; resetting the per-user icon index", {});
  if (const auto cacheDirectory = environment_.darwinUserCacheDirectory ? environment_.darwinUserCacheDirectory()
                                                                        : std::nullopt) {
    moveIndexAside(*cacheDirectory, started);
  }
  environment_.killIconServicesAgent(true);
  environment_.requestIconServicesCacheClear();

  const double deadline = environment_.now() + kIconServicesRecoveryWait;
  for (;;) {
    if (environment_.reloadIconServicesIndex() && !environment_.servesPlaceholderImages()) {
      icons.notice("IconServices recovered after resetting the per-user icon index", {});
      return IconServicesHealthOutcome::recovered;
    }
    environment_.sleep(kIconServicesReloadPause);
    if (environment_.now() >= deadline) break;
  }
  icons.error("IconServices did not recover in this process after resetting the per-user icon index", {});
  environment_.noteIconServicesIndexReset();
  return IconServicesHealthOutcome::notRecovered;
}

OwnershipProofPrewarm::Environment OwnershipProofPrewarm::Environment::live() {
  Environment environment;
  environment.isHelperEnabled = [] { return PrivilegedHelperManager::shared().isHelperEnabled(); };
  environment.enqueue = [](std::function<void()> work) {
    SystemIconService::ownershipPrewarmQueue().async(std::move(work));
  };
  environment.prewarmOwnershipProofWithCrashMarker = [] {
    bool ready = false;
    SystemIconService::prewarmOwnershipProofWithCrashMarker(kOwnershipProofPrewarmKey, std::nullopt, ready);
    return ready;
  };
  environment.logTiming = [](bool ready, std::uint64_t elapsedMilliseconds) {
    logger("timing").debug("Ownership proof prewarm {} in {}ms",
                           {platform::pub(std::string(ready ? "ready" : "unavailable")), platform::pub(elapsedMilliseconds)});
  };
  environment.monotonicNanoseconds = [] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
  };
  return environment;
}

OwnershipProofPrewarm& OwnershipProofPrewarm::shared() {
  static OwnershipProofPrewarm* prewarm = new OwnershipProofPrewarm(Environment::live());
  return *prewarm;
}

bool OwnershipProofPrewarm::inFlight() const {
  std::lock_guard guard(lock_);
  return ownershipPrewarmInFlight_;
}

void OwnershipProofPrewarm::scheduleIfHelperEnabled() {
  if (!environment_.isHelperEnabled()) return;
  {
    std::lock_guard guard(lock_);
    if (ownershipPrewarmInFlight_) return;
    ownershipPrewarmInFlight_ = true;
  }
  environment_.enqueue([this] { run(); });
}

void OwnershipProofPrewarm::run() {
  const std::uint64_t started = environment_.monotonicNanoseconds();
  const bool ready = environment_.prewarmOwnershipProofWithCrashMarker();
  const std::uint64_t now = environment_.monotonicNanoseconds();
  environment_.logTiming(ready, now > started ? (now - started) / 1000000 : 0);
  std::lock_guard guard(lock_);
  ownershipPrewarmInFlight_ = false;
}

namespace SystemIconService {

IconServicesHealthOutcome checkIconServicesHealth() { return IconServicesHealthMonitor::shared().check(); }

void prewarmApplicationIconFamilies(const std::string& bundleIdentifier, const std::optional<std::string>& applicationURL) {
  iconservices::KavroIconServicesBridge::prewarmApplicationIconFamiliesForBundleIdentifier(bundleIdentifier,
                                                                                          bridgeURL(applicationURL));
}

void prewarmApplicationIconFamiliesWithCrashMarker(const std::string& bundleIdentifier,
                                                   const std::optional<std::string>& applicationURL) {
  std::optional<std::string> path;
  if (applicationURL) path = platform::pathFromFileURL(*applicationURL).value_or(*applicationURL);
  // The guarded prewarm of the bridge wrappers: "prewarm." + identifier, the identifier's marker read too.
  prewarmApplication(bundleIdentifier, path);
}

std::optional<std::set<std::string>> servedStoreUnitUUIDs(const std::string& bundleIdentifier,
                                                          const std::optional<std::string>& applicationURL) {
  return iconservices::KavroIconServicesBridge::servedStoreUnitUUIDsForBundleIdentifier(bundleIdentifier,
                                                                                       bridgeURL(applicationURL));
}

std::optional<std::set<std::string>> servedStoreUnitUUIDsWithCrashMarker(const std::string& bundleIdentifier,
                                                                         const std::optional<std::string>& applicationURL) {
  std::optional<std::set<std::string>> result;
  performWithCrashMarker("verify." + bundleIdentifier, bundleIdentifier,
                         [&] { result = servedStoreUnitUUIDs(bundleIdentifier, applicationURL); });
  return result;
}

void schedulePrewarmIfHelperEnabled() { OwnershipProofPrewarm::shared().scheduleIfHelperEnabled(); }

void runOwnershipProofPrewarm() { OwnershipProofPrewarm::shared().run(); }

}  // namespace SystemIconService

}  // namespace quillet::systemicons
