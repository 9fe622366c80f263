#include "systemicons/support/IconServicesHealth.h"

#include <chrono>
#include <cmath>
#include <system_error>
#include <thread>

#include "iconservices/KavroIconServicesBridge.h"
#include "platform/DurableDirectories.h"
#include "platform/FileURL.h"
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
  const fs::path live = cacheDirectory / kLiveIconServicesIndexName;
  const std::string staleName = kStaleIconServicesIndexPrefix + std::to_string(static_cast<long long>(std::trunc(now)));
  std::error_code error;
  if (fs::symlink_status(live, error).type() != fs::file_type::not_found && !error) {
    // A failure of the move is ignored: the reset goes on with the agent and the reload.
    fs::rename(live, cacheDirectory / staleName, error);
    if (!error) syncCacheDirectory(cacheDirectory);
  }
  error.clear();
  fs::directory_iterator entries(cacheDirectory, error);
  if (error) return;
  std::vector<fs::path> stale;
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(kStaleIconServicesIndexPrefix) && name != staleName) stale.push_back(entry.path());
  }
  for (const auto& path : stale) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  if (!stale.empty()) syncCacheDirectory(cacheDirectory);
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
