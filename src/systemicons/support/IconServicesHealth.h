#pragma once
// IconServices health: IconServices can end up serving placeholder images for every icon, and replacement
// cache entries rendered then are useless. The health check detects that and repairs it (the per-user index
// marked and moved aside, never over anything; older copies a reset marked removed, but for what a keep-aside set
// aside in them; the icon services agent killed, the cache clear requested, the index reloaded until placeholders
// stop or 8 s pass), at most once per 600 s and under one process-wide lock.
// Also the guarded prewarms that warm IconServices ahead of real work, each under a durable crash marker.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace quillet::systemicons {

enum class IconServicesHealthOutcome { noResetNeeded, recovered, notRecovered };

inline constexpr double kIconServicesResetInterval = 600.0;
inline constexpr double kIconServicesRecoveryWait = 8.0;
inline constexpr double kIconServicesReloadPause = 0.5;
inline constexpr const char* kLiveIconServicesIndexName = "com.apple.iconservices";
inline constexpr const char* kStaleIconServicesIndexPrefix = "com.apple.iconservices.stale-";
// The mark a reset leaves in the index it moves aside: a later reset removes only a moved-aside folder holding it.
inline constexpr const char* kStaleIndexMarkName = ".quillet-reset-moved-aside";

// What the health check reaches outside itself; live() is the bridge, the helper client's agent kill (the
// simulated killall: no real process is signalled), the user's cache directory and the real clock.
struct IconServicesHealthEnvironment {
  std::function<bool()> iconServicesIndexWasReset;
  std::function<void()> noteIconServicesIndexReset;
  std::function<bool()> servesPlaceholderImages;
  std::function<bool()> reloadIconServicesIndex;
  std::function<void()> requestIconServicesCacheClear;
  std::function<void(bool forced)> killIconServicesAgent;
  std::function<std::optional<std::filesystem::path>()> darwinUserCacheDirectory;
  // Seconds since 1970 (the reset window, the deadline and the stale name all read it) and a sleep that lets it
  // advance.
  std::function<double()> now;
  std::function<void(double seconds)> sleep;

  static IconServicesHealthEnvironment live();
};

// The health state: its lock and the time of the last reset attempt. One shared instance serves the process.
class IconServicesHealthMonitor final {
 public:
  explicit IconServicesHealthMonitor(IconServicesHealthEnvironment environment) : environment_(std::move(environment)) {}
  static IconServicesHealthMonitor& shared();

  // Blocking (up to about 8 s); never throws. Concurrent checks wait for each other.
  IconServicesHealthOutcome check();
  std::optional<double> lastResetAttempt() const;

 private:
  void moveIndexAside(const std::filesystem::path& cacheDirectory, double now);

  IconServicesHealthEnvironment environment_;
  mutable std::mutex lock_;
  std::optional<double> lastIconServicesResetAttempt_;
};

// The ownership-proof prewarm: at most one scheduled or running at a time.
class OwnershipProofPrewarm final {
 public:
  struct Environment {
    std::function<bool()> isHelperEnabled;
    // Queues the work on the ownership-prewarm queue.
    std::function<void(std::function<void()>)> enqueue;
    // The guarded prewarm; answers whether the proof is ready.
    std::function<bool()> prewarmOwnershipProofWithCrashMarker;
    std::function<void(bool ready, std::uint64_t elapsedMilliseconds)> logTiming;
    std::function<std::uint64_t()> monotonicNanoseconds;
    static Environment live();
  };
  explicit OwnershipProofPrewarm(Environment environment) : environment_(std::move(environment)) {}
  static OwnershipProofPrewarm& shared();

  // Main thread: schedules a prewarm unless the helper is not enabled or one is already in flight.
  void scheduleIfHelperEnabled();
  // The scheduled work.
  void run();
  bool inFlight() const;

 private:
  Environment environment_;
  mutable std::mutex lock_;
  bool ownershipPrewarmInFlight_ = false;
};

namespace SystemIconService {

// The shared monitor's check; called on the bridge queue.
IconServicesHealthOutcome checkIconServicesHealth();

// The icon-family prewarm of one application under the marker "prewarm." + bundle identifier (the bundle
// identifier's own marker is read too); run on the prewarm queue.
void prewarmApplicationIconFamiliesWithCrashMarker(const std::string& bundleIdentifier,
                                                   const std::optional<std::string>& applicationURL);
void prewarmApplicationIconFamilies(const std::string& bundleIdentifier, const std::optional<std::string>& applicationURL);

// The store units IconServices serves for the application, under the marker "verify." + bundle identifier;
// none when skipped or when the bridge answered none.
std::optional<std::set<std::string>> servedStoreUnitUUIDsWithCrashMarker(const std::string& bundleIdentifier,
                                                                         const std::optional<std::string>& applicationURL);
std::optional<std::set<std::string>> servedStoreUnitUUIDs(const std::string& bundleIdentifier,
                                                          const std::optional<std::string>& applicationURL);

// The shared ownership-proof prewarm.
void schedulePrewarmIfHelperEnabled();
void runOwnershipProofPrewarm();

}  // namespace SystemIconService

}  // namespace quillet::systemicons
