/*
 * Drives the IconServices health check and the ownership-proof prewarm through environments made
 * of callbacks, so that no real agent, clock or queue is involved. A check that finds placeholder
 * images resets the index: it tidies and renames folders in the cache directory, kills the agent,
 * then reloads until the placeholders stop or the time runs out. The files are real ones in a
 * temporary folder, while the simulated services count the calls and move the time. The tests
 * change the simulation between two checks of one monitor to see what it remembers from the first.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/Logger.h"
#include "support/PlantedEntries.h"
#include "support/TempDir.h"
#include "systemicons/support/IconServicesHealth.h"

namespace quillet::systemicons::testing {
namespace {

namespace fs = std::filesystem;

// The quarter second shows that the names of moved indexes use whole seconds: this start gives the
// suffix 1800000000. Quarters and halves are exact in a double at this size, so the sums made from
// it can be compared for equality.
constexpr double kStart = 1'800'000'000.25;  // seconds since 1970

// IconServices, the agent and the clock as the health check sees them; time moves only through sleep() and
// advance().
struct SimulatedIconServices {
  double now = kStart;
  // True is the sick state: the check resets the index only while placeholders are being served.
  bool placeholders = true;
  // The memory of a reset that did not help. The monitor sets it through the environment and asks
  // for it in later checks, so it stands for state that belongs to the whole process and not to
  // one monitor.
  bool indexWasReset = false;
  // Reloads after which IconServices stops serving placeholders (none: never).
  std::optional<int> recoversAfterReloads;
  int reloads = 0;
  int kills = 0;
  bool lastKillForced = false;
  int cacheClears = 0;
  int sleeps = 0;
  // Empty means that the system names no cache directory; the reset must then do without moving
  // anything.
  std::optional<fs::path> cacheDirectory;

  // The callbacks hold a pointer to this object, so it must stay where it is and outlive the
  // monitor; the tests declare it first for that reason. It also means that a field changed after
  // the monitor was built is seen by the next check.
  IconServicesHealthEnvironment environment() {
    IconServicesHealthEnvironment e;
    e.iconServicesIndexWasReset = [this] { return indexWasReset; };
    e.noteIconServicesIndexReset = [this] { indexWasReset = true; };
    e.servesPlaceholderImages = [this] { return placeholders; };
    e.reloadIconServicesIndex = [this] {
      ++reloads;
      // The count runs on over all resets, so with a value of 2 a second reset would recover at
      // its first reload. Tests that check twice set the count back to 0 in between.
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
    // Advances the simulated clock without waiting, so a reset that takes eight seconds is over at
    // once.
    e.sleep = [this](double seconds) {
      ++sleeps;
      now += seconds;
    };
    return e;
  }
};

// Lists the direct entries only, as a set, because the order in which a folder is read is not
// fixed.
std::set<std::string> names(const fs::path& folder) {
  std::set<std::string> result;
  for (const auto& entry : fs::directory_iterator(folder)) result.insert(entry.path().filename().string());
  return result;
}

// The text in store.index tells one index from another after a rename, which the folder's name
// alone could not do.
void makeIndex(const fs::path& folder, const std::string& marker) {
  fs::create_directories(folder);
  std::ofstream(folder / "store.index") << marker;
}

// An index an earlier reset moved aside: it holds the reset's mark.
void makeMovedIndex(const fs::path& folder, const std::string& marker) {
  makeIndex(folder, marker);
  std::ofstream(folder / kStaleIndexMarkName) << "";
}

// The live index is there and could be moved, so its unchanged name shows that the check stopped
// before the reset. With no attempt made, there is no start time either.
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
  makeMovedIndex(temp.path() / "com.apple.iconservices.stale-1700000000", "old one");
  makeMovedIndex(temp.path() / "com.apple.iconservices.stale-1700000600", "old two");
  // Shares the beginning of the stale name but has no dash after it, so it must not be taken for a
  // moved index.
  std::ofstream(temp.path() / "com.apple.iconservices.stalemate") << "not a stale copy";
  fs::create_directories(temp.path() / "com.apple.dock.iconcache");
  SimulatedIconServices services;
  services.cacheDirectory = temp.path();
  services.recoversAfterReloads = 1;
  IconServicesHealthMonitor monitor(services.environment());

  EXPECT_EQ(monitor.check(), IconServicesHealthOutcome::recovered);
  // The start time, 1800000000.25, without its fraction.
  const std::string staleName = "com.apple.iconservices.stale-1800000000";
  EXPECT_EQ(names(temp.path()),
            (std::set<std::string>{staleName, "com.apple.iconservices.stalemate", "com.apple.dock.iconcache"}));
  std::ifstream moved(temp.path() / staleName / "store.index");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(moved), {}), "live") << "the live index was moved, not copied";
  EXPECT_EQ(services.kills, 1);
  EXPECT_TRUE(services.lastKillForced);
  EXPECT_EQ(services.cacheClears, 1);
  EXPECT_EQ(services.reloads, 1);
  // The first reload is followed at once by a look at the images, so a recovery there costs no
  // wait.
  EXPECT_EQ(services.sleeps, 0);
  EXPECT_EQ(monitor.lastResetAttempt(), kStart);
  // The note for the whole process is made only when a reset fails; after a recovery a later reset
  // stays possible.
  EXPECT_FALSE(services.indexWasReset);
}

// With no live index there is nothing to rename, so the folder ends up empty. Recovery comes at
// the third reload, and a wait falls between two reloads, not after the last one: 3 reloads, 2
// sleeps.
TEST(HealthReset, WithoutALiveIndexTheStaleCopiesGoAndTheResetStillRuns) {
  testsupport::ScopedTempDir temp("quillet-health");
  makeMovedIndex(temp.path() / "com.apple.iconservices.stale-12", "old");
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

// The reset removes only the indexes a reset marked and moved aside, and in them keeps what a keep-aside set aside
// (with the folder); anything put under a stale name (a folder no reset marked, a FIFO, a socket, a device, a link,
// a file) stays as it is, named in the log; the live index is moved aside under a free name, never over what has
// its stale name.
TEST(HealthReset, OnlyAnIndexAResetMovedAsideIsRemovedAndNothingElseUnderAStaleName) {
  testsupport::ScopedTempDir temp("quillet-health");
  const fs::path cache = temp.path() / "cache";
  fs::create_directories(cache);
  const fs::path outside = temp.path() / "outside";
  std::ofstream(outside) << "someone else's bytes";
  const std::string prefix = kStaleIconServicesIndexPrefix;
  makeIndex(cache / "com.apple.iconservices", "live");
  fs::create_directories(cache / "com.apple.iconservices" / "sub");
  std::ofstream(cache / "com.apple.iconservices" / "sub" / "c") << "x";
  // Removable: indexes earlier resets moved aside (with what a rewrite cut short left, a folder, a link inside).
  makeMovedIndex(cache / (prefix + "1700000000"), "old");
  std::ofstream(cache / (prefix + "1700000000") / ".store.index.0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9") << "half";
  fs::create_directories(cache / (prefix + "1700000000") / "d");
  std::ofstream(cache / (prefix + "1700000000") / "d" / "e") << "y";
  // Removing the index must remove this link and not follow it; the bytes of the outside file are
  // compared further down.
  fs::create_symlink(outside, cache / (prefix + "1700000000") / "d" / "link");
  // The form a moved index gets when its plain name is taken. It carries the mark as well, so it
  // has to go like the others.
  makeMovedIndex(cache / (prefix + "1700000000-2"), "old too");
  const std::string setAside = "store.index.unsafe-20261220T011500Z";
  // An entry that must survive: how to plant it, and the words the log must use for it. The makers
  // return nothing because the fatal checks inside them can be used only in functions without a
  // result.
  struct Kept {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string cause;  // empty: the kind the entry turned out to be
  };
  const std::string unmarked = "a folder no reset moved aside";
  const std::string notAnIndex = ", not an icon index a reset moved aside";
  const std::vector<Kept> kept = {
      {prefix + "1700000300",
       [&](const fs::path& at) {
         // Has the mark, so the index's own files are removed, but the set-aside entry keeps
         // itself and its folder in place.
         makeMovedIndex(at, "old");
         ASSERT_EQ(::mkfifo((at / setAside).c_str(), 0600), 0);
       },
       "a moved-aside index holding " + setAside + ", which was set aside; the index's own files went"},
      {prefix + "1700000400",
       [](const fs::path& at) {
         fs::create_directory(at);
         std::ofstream(at / "inside") << "kept";
       },
       unmarked},
      {prefix + "1700000500",
       [&outside](const fs::path& at) {
         // A hard link shares its inode with the outside file, so writing through it would change
         // that file. Without the mark the folder is left alone, whatever the name of the file in
         // it.
         fs::create_directory(at);
         fs::create_hard_link(outside, at / "store.index");
       },
       unmarked},
      {prefix + "1700000600", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, "a FIFO" + notAnIndex},
      {prefix + "1700000700", [](const fs::path& at) { testsupport::plantDeviceOrFifo(at); }, ""},
      {prefix + "1700000800", [](const fs::path& at) { testsupport::plantSocket(at); }, "a socket" + notAnIndex},
      {prefix + "1700000900", [&outside](const fs::path& at) { fs::create_symlink(outside.parent_path(), at); },
       "a symbolic link" + notAnIndex},
      {prefix + "1700001000", [](const fs::path& at) { std::ofstream(at) << "a file"; }, "a regular file" + notAnIndex},
      {prefix + "not-a-time", [](const fs::path& at) { makeMovedIndex(at, "old"); }, unmarked},
      // What has this reset's stale name already: the live index goes under the next free name.
      {prefix + "1800000000",
       [](const fs::path& at) {
         fs::create_directory(at);
         std::ofstream(at / "inside") << "someone's";
       },
       unmarked},
  };
  std::map<std::string, struct stat> planted;
  for (const Kept& entry : kept) {
    entry.make(cache / entry.name);
    // Uses lstat so that a link is recorded as itself and not as its target. Inode and mode are
    // compared after the reset to tell an untouched entry from one that was removed and made anew.
    ASSERT_EQ(::lstat((cache / entry.name).c_str(), &planted[entry.name]), 0) << entry.name;
  }
  struct stat setAsideEntry {};
  ASSERT_EQ(::lstat((cache / (prefix + "1700000300") / setAside).c_str(), &setAsideEntry), 0);
  const auto sink = std::make_shared<platform::CapturingLogSink>();
  // The sink is shared by the whole process, so the previous one is kept and put back after the
  // second check.
  const auto previous = platform::Logger::setSink(sink);
  SimulatedIconServices services;
  services.cacheDirectory = cache;
  services.recoversAfterReloads = 1;
  IconServicesHealthMonitor monitor(services.environment());
  EXPECT_EQ(monitor.check(), IconServicesHealthOutcome::recovered);

  // The plain name for this second is held by a planted folder, so the live index ends up under
  // the same name with "-2".
  std::set<std::string> expected = {prefix + "1800000000-2"};
  for (const Kept& entry : kept) expected.insert(entry.name);
  EXPECT_EQ(names(cache), expected) << "the earlier indexes went, everything else stayed";
  std::ifstream moved(cache / (prefix + "1800000000-2") / "store.index");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(moved), {}), "live") << "the live index, moved aside";
  std::ifstream taken(cache / (prefix + "1800000000") / "inside");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(taken), {}), "someone's") << "not replaced";
  for (const Kept& entry : kept) {
    SCOPED_TRACE(entry.name);
    struct stat now {};
    ASSERT_EQ(::lstat((cache / entry.name).c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, planted[entry.name].st_ino) << "the same entry";
    EXPECT_EQ(now.st_mode, planted[entry.name].st_mode);
    // The device entry may have been planted as a FIFO instead, so its wording is chosen from the
    // mode found on disk.
    const std::string cause =
        !entry.cause.empty() ? entry.cause : (S_ISCHR(now.st_mode) ? "a device" : "a FIFO") + notAnIndex;
    const std::string sentence = (cache / entry.name).string() + " is " + cause + "; it was left in place";
    EXPECT_TRUE(sink->contains(sentence)) << sentence;
  }
  // In a moved index, what a keep-aside set aside stays (the very entry), and the index's own file went.
  struct stat stillSetAside {};
  ASSERT_EQ(::lstat((cache / (prefix + "1700000300") / setAside).c_str(), &stillSetAside), 0);
  EXPECT_EQ(stillSetAside.st_ino, setAsideEntry.st_ino);
  EXPECT_FALSE(fs::exists(cache / (prefix + "1700000300") / "store.index"));
  std::ifstream inside(cache / (prefix + "1700000400") / "inside");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(inside), {}), "kept");
  std::ifstream other(outside);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(other), {}), "someone else's bytes") << "nothing outside touched";

  // The next reset removes the index this one moved aside, and still keeps the rest.
  services.placeholders = true;
  services.reloads = 0;
  services.now = kStart + 700;
  makeIndex(cache / "com.apple.iconservices", "rebuilt");
  EXPECT_EQ(monitor.check(), IconServicesHealthOutcome::recovered);
  platform::Logger::setSink(previous);
  expected.erase(prefix + "1800000000-2");
  expected.insert(prefix + "1800000700");
  EXPECT_EQ(names(cache), expected);
  EXPECT_TRUE(fs::is_regular_file(outside));
}

// No directory is set, so the part that moves files has nothing to work on. The kill, the cache
// clear and the reloads do not depend on it and must still happen.
TEST(HealthReset, WithoutACacheDirectoryTheAgentIsStillKilledAndTheIndexReloaded) {
  SimulatedIconServices services;
  services.recoversAfterReloads = 2;
  IconServicesHealthMonitor monitor(services.environment());
  EXPECT_EQ(monitor.check(), IconServicesHealthOutcome::recovered);
  EXPECT_EQ(services.kills, 1);
  EXPECT_EQ(services.cacheClears, 1);
  EXPECT_EQ(services.reloads, 2);
}

// Each round is one reload and a wait of 0.5 seconds, so 16 rounds make 8.0 seconds. Giving up
// sets the note for the process.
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

// The first attempt lasts 0.5 seconds, which lets the table tell its start from its end: at 600
// seconds after the start only 599.5 have passed since the end, and a reset is still due. At
// 599.75 it is not. The limit itself counts as outside the window.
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

    // Makes the services sick again, so that only the window can explain a second check that does
    // nothing.
    services.placeholders = true;
    services.reloads = 0;
    services.now = kStart + c.gap;
    EXPECT_EQ(monitor.check(), c.second);
    EXPECT_EQ(services.kills, c.kills);
    if (c.kills == 1) {
      // Inside the window the start time must stay at the first attempt; if a refused check moved
      // it, frequent checks could put off the next reset for ever.
      EXPECT_EQ(names(temp.path()), afterFirst) << "nothing is touched inside the window";
      EXPECT_EQ(monitor.lastResetAttempt(), kStart);
    } else {
      EXPECT_EQ(monitor.lastResetAttempt(), kStart + c.gap);
    }
  }
}

// The queue is a plain vector, so scheduled work waits until the test calls it, and the state
// between scheduling and running can be examined. The callbacks refer to the locals above, which
// are declared before the prewarm and so outlive it.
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
    // The clock moves only while the proof runs: 42,000,000 nanoseconds, which must be logged as
    // 42 milliseconds.
    clock += 42'000'000;
    // True for the first run and false for the second, so the log is seen with both answers.
    return prewarms == 1;
  };
  environment.logTiming = [&](bool ready, std::uint64_t ms) { timings.emplace_back(ready, ms); };
  environment.monotonicNanoseconds = [&] { return clock; };
  OwnershipProofPrewarm prewarm(environment);

  prewarm.scheduleIfHelperEnabled();
  EXPECT_TRUE(queued.empty()) << "the helper is not enabled";
  EXPECT_FALSE(prewarm.inFlight());

  enabled = true;
  // Two requests before the queue has run anything: the first marks a prewarm as in flight and the
  // second finds that mark and adds nothing.
  prewarm.scheduleIfHelperEnabled();
  prewarm.scheduleIfHelperEnabled();
  ASSERT_EQ(queued.size(), 1u) << "a request while one is in flight is dropped";
  EXPECT_TRUE(prewarm.inFlight());
  queued[0]();
  EXPECT_FALSE(prewarm.inFlight());
  EXPECT_EQ(timings, (std::vector<std::pair<bool, std::uint64_t>>{{true, 42}}));

  prewarm.scheduleIfHelperEnabled();
  ASSERT_EQ(queued.size(), 2u) << "after the run a new prewarm is scheduled";
  // A proof that is not ready is logged with its time too, and does not count as a reason to skip
  // the timing.
  queued[1]();
  EXPECT_EQ(prewarms, 2);
  EXPECT_EQ(timings.back(), (std::pair<bool, std::uint64_t>{false, 42}));
}

}  // namespace
}  // namespace quillet::systemicons::testing
