#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/TempDir.h"
#include "systemicons/support/IconServicesHealth.h"

namespace quillet::systemicons::testing {
namespace {

namespace fs = std::filesystem;

constexpr double kStart = 1'800'000'000.25;  // seconds since 1970

// IconServices, the agent and the clock as the health check sees them; time moves only through sleep() and
// advance().
struct SimulatedIconServices {
  double now = kStart;
  bool placeholders = true;
  bool indexWasReset = false;
  // Reloads after which IconServices stops serving placeholders (none: never).
  std::optional<int> recoversAfterReloads;
  int reloads = 0;
  int kills = 0;
  bool lastKillForced = false;
  int cacheClears = 0;
  int sleeps = 0;
  std::optional<fs::path> cacheDirectory;

  IconServicesHealthEnvironment environment() {
    IconServicesHealthEnvironment e;
    e.iconServicesIndexWasReset = [this] { return indexWasReset; };
    e.noteIconServicesIndexReset = [this] { indexWasReset = true; };
    e.servesPlaceholderImages = [this] { return placeholders; };
    e.reloadIconServicesIndex = [this] {
      ++reloads;
      if (recoversAfterReloads && reloads >= *recoversAfterReloads) placeholders = false;
      return true;
    };
    e.requestIconServicesCacheClear = [this] { ++cacheClears; };
    e.killIconServicesAgent = [this](bool forced) {
      ++kills;
      lastKillForced = forced;
    };
    e.darwinUserCacheDirectory = [this] { return cacheDirectory; };
    e.now = [this] { return now; };
    e.sleep = [this](double seconds) {
      ++sleeps;
      now += seconds;
    };
    return e;
  }
};

std::set<std::string> names(const fs::path& folder) {
  std::set<std::string> result;
  for (const auto& entry : fs::directory_iterator(folder)) result.insert(entry.path().filename().string());
  return result;
}

void makeIndex(const fs::path& folder, const std::string& marker) {
  fs::create_directories(folder);
  std::ofstream(folder / "store.index") << marker;
}

TEST(HealthReset, AHealthyIconServicesNeedsNoResetAndNothingIsTouched) {
  testsupport::ScopedTempDir temp("quillet-health");
  makeIndex(temp.path() / "com.apple.iconservices", "live");
  SimulatedIconServices services;
  services.placeholders = false;
  services.cacheDirectory = temp.path();
  IconServicesHealthMonitor monitor(services.environment());
  EXPECT_EQ(monitor.check(), IconServicesHealthOutcome::noResetNeeded);
  EXPECT_EQ(services.kills, 0);
  EXPECT_EQ(services.reloads, 0);
  EXPECT_FALSE(monitor.lastResetAttempt());
  EXPECT_EQ(names(temp.path()), std::set<std::string>{"com.apple.iconservices"});
}

TEST(HealthReset, TheIndexIsMovedAsideOlderStaleCopiesRemovedAndARecoveryAfterTheFirstReloadDoesNotWait) {
  testsupport::ScopedTempDir temp("quillet-health");
  makeIndex(temp.path() / "com.apple.iconservices", "live");
  makeIndex(temp.path() / "com.apple.iconservices.stale-1700000000", "old one");
  makeIndex(temp.path() / "com.apple.iconservices.stale-1700000600", "old two");
  std::ofstream(temp.path() / "com.apple.iconservices.stalemate") << "not a stale copy";
  fs::create_directories(temp.path() / "com.apple.dock.iconcache");
  SimulatedIconServices services;
  services.cacheDirectory = temp.path();
  services.recoversAfterReloads = 1;
  IconServicesHealthMonitor monitor(services.environment());

  EXPECT_EQ(monitor.check(), IconServicesHealthOutcome::recovered);
  const std::string staleName = "com.apple.iconservices.stale-1800000000";
  EXPECT_EQ(names(temp.path()),
            (std::set<std::string>{staleName, "com.apple.iconservices.stalemate", "com.apple.dock.iconcache"}));
  std::ifstream moved(temp.path() / staleName / "store.index");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(moved), {}), "live") << "the live index was moved, not copied";
  EXPECT_EQ(services.kills, 1);
  EXPECT_TRUE(services.lastKillForced);
  EXPECT_EQ(services.cacheClears, 1);
  EXPECT_EQ(services.reloads, 1);
  EXPECT_EQ(services.sleeps, 0);
  EXPECT_EQ(monitor.lastResetAttempt(), kStart);
  EXPECT_FALSE(services.indexWasReset);
}

TEST(HealthReset, WithoutALiveIndexTheStaleCopiesGoAndTheResetStillRuns) {
  testsupport::ScopedTempDir temp("quillet-health");
  makeIndex(temp.path() / "com.apple.iconservices.stale-12", "old");
  SimulatedIconServices services;
  services.cacheDirectory = temp.path();
  services.recoversAfterReloads = 3;
  IconServicesHealthMonitor monitor(services.environment());
  EXPECT_EQ(monitor.check(), IconServicesHealthOutcome::recovered);
  EXPECT_TRUE(names(temp.path()).empty());
  EXPECT_EQ(services.kills, 1);
  EXPECT_EQ(services.reloads, 3);
  EXPECT_EQ(services.sleeps, 2) << "0.5 s between reloads";
}

TEST(HealthReset, WithoutACacheDirectoryTheAgentIsStillKilledAndTheIndexReloaded) {
  SimulatedIconServices services;
  services.recoversAfterReloads = 2;
  IconServicesHealthMonitor monitor(services.environment());
  EXPECT_EQ(monitor.check(), IconServicesHealthOutcome::recovered);
  EXPECT_EQ(services.kills, 1);
  EXPECT_EQ(services.cacheClears, 1);
  EXPECT_EQ(services.reloads, 2);
}

TEST(HealthReset, ANeverRecoveringIconServicesGivesUpAfterEightSecondsAndTheProcessRemembersIt) {
  SimulatedIconServices services;
  IconServicesHealthMonitor monitor(services.environment());
  EXPECT_EQ(monitor.check(), IconServicesHealthOutcome::notRecovered);
  EXPECT_DOUBLE_EQ(services.now - kStart, 8.0);
  EXPECT_EQ(services.reloads, 16);
  EXPECT_TRUE(services.indexWasReset);

  // Any later check in the process answers at once, even after the reset window.
  services.now += 3600;
  const int reloads = services.reloads;
  EXPECT_EQ(monitor.check(), IconServicesHealthOutcome::notRecovered);
  EXPECT_EQ(services.reloads, reloads);
  EXPECT_EQ(services.kills, 1);
}

TEST(HealthReset, OneResetPerTenMinutesCountedFromTheStartOfTheAttempt) {
  struct Case {
    const char* name;
    double gap;  // seconds from the first attempt's start to the second check
    IconServicesHealthOutcome second;
    int kills;
  };
  const std::vector<Case> cases = {
      {"five minutes later", 300, IconServicesHealthOutcome::noResetNeeded, 1},
      {"just inside the window", 599.75, IconServicesHealthOutcome::noResetNeeded, 1},
      {"exactly ten minutes later", 600, IconServicesHealthOutcome::recovered, 2},
      {"ten minutes later", 610, IconServicesHealthOutcome::recovered, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScopedTempDir temp("quillet-health");
    SimulatedIconServices services;
    services.cacheDirectory = temp.path();
    services.recoversAfterReloads = 2;  // the first attempt takes 0.5 s
    IconServicesHealthMonitor monitor(services.environment());
    ASSERT_EQ(monitor.check(), IconServicesHealthOutcome::recovered);
    const std::set<std::string> afterFirst = names(temp.path());

    services.placeholders = true;
    services.reloads = 0;
    services.now = kStart + c.gap;
    EXPECT_EQ(monitor.check(), c.second);
    EXPECT_EQ(services.kills, c.kills);
    if (c.kills == 1) {
      EXPECT_EQ(names(temp.path()), afterFirst) << "nothing is touched inside the window";
      EXPECT_EQ(monitor.lastResetAttempt(), kStart);
    } else {
      EXPECT_EQ(monitor.lastResetAttempt(), kStart + c.gap);
    }
  }
}

TEST(OwnershipProofPrewarm, OnePrewarmInFlightAtATimeAndNoneWithoutTheHelper) {
  std::vector<std::function<void()>> queued;
  int prewarms = 0;
  bool enabled = false;
  std::vector<std::pair<bool, std::uint64_t>> timings;
  std::uint64_t clock = 5'000'000;
  OwnershipProofPrewarm::Environment environment;
  environment.isHelperEnabled = [&] { return enabled; };
  environment.enqueue = [&](std::function<void()> work) { queued.push_back(std::move(work)); };
  environment.prewarmOwnershipProofWithCrashMarker = [&] {
    ++prewarms;
    clock += 42'000'000;
    return prewarms == 1;
  };
  environment.logTiming = [&](bool ready, std::uint64_t ms) { timings.emplace_back(ready, ms); };
  environment.monotonicNanoseconds = [&] { return clock; };
  OwnershipProofPrewarm prewarm(environment);

  prewarm.scheduleIfHelperEnabled();
  EXPECT_TRUE(queued.empty()) << "the helper is not enabled";
  EXPECT_FALSE(prewarm.inFlight());

  enabled = true;
  prewarm.scheduleIfHelperEnabled();
  prewarm.scheduleIfHelperEnabled();
  ASSERT_EQ(queued.size(), 1u) << "a request while one is in flight is dropped";
  EXPECT_TRUE(prewarm.inFlight());
  queued[0]();
  EXPECT_FALSE(prewarm.inFlight());
  EXPECT_EQ(timings, (std::vector<std::pair<bool, std::uint64_t>>{{true, 42}}));

  prewarm.scheduleIfHelperEnabled();
  ASSERT_EQ(queued.size(), 2u) << "after the run a new prewarm is scheduled";
  queued[1]();
  EXPECT_EQ(prewarms, 2);
  EXPECT_EQ(timings.back(), (std::pair<bool, std::uint64_t>{false, 42}));
}

}  // namespace
}  // namespace quillet::systemicons::testing
