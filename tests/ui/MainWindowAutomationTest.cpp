// The automated theme apply on a manual clock: which defaults values request an apply (read from the domain's
// file on disk), that the request is consumed, the once-per-process flag, the wait for the start-up replay, the
// 25 second settle time, the 90 second polling deadline at four looks a second, a running theme operation that
// delays the apply, the log lines, and cancellation.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Crypto.h"
#include "platform/Dispatch.h"
#include "platform/Logger.h"
#include "platform/Paths.h"
#include "platform/UserDefaults.h"
#include "rules/AppearanceStoreAwaiting.h"
#include "rules/MainActorClock.h"
#include "rules/ReconciliationTestSupport.h"
#include "ui/model/MainWindowAutomation.h"

namespace quillet::ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::plist::Value;

using ManualClock = rules::testing::ManualClock;

// Moves the clock forward in steps of at most `step`, so that waits scheduled on the way fall due in time.
void passTime(ManualClock& clock, std::chrono::nanoseconds by, std::chrono::nanoseconds step = 50ms) {
  // The end is fixed before the loop, and the last step is cut to what remains, so the clock lands
  // on it exactly: 24900 ms takes 498 steps of 50 ms. A single jump would pass over waits that are
  // scheduled only after an earlier one has ended.
  const std::chrono::nanoseconds end = clock.now + by;
  while (clock.now < end) clock.advance(std::min(step, end - clock.now));
}

// The gate is taken by value, so the suspended coroutine shares its ownership and the gate cannot
// disappear while something waits on it.
QCoro::Task<void> waitOn(std::shared_ptr<rules::awaiting::MainActorContinuation<bool>> gate) { co_await *gate; }

// The parameters are values for the same reason: they must live as long as the coroutine. The mark
// is set after the apply has returned, whichever way it ended.
QCoro::Task<void> runMarked(AutomatedThemeApplyTargets targets, AutomatedThemeApplyEnvironment environment,
                            std::shared_ptr<bool> done) {
  co_await runAutomatedThemeApply(std::move(targets), std::move(environment));
  *done = true;
}

library::RemoteTheme theme(std::int64_t id, const std::string& name) {
  library::RemoteTheme value;
  value.id = id;
  value.name = name;
  return value;
}

class MainWindowAutomation : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("quillet-automation-" + platform::makeUUIDString());
    fs::create_directories(root_);
    // Preferences are kept below the temporary directory, so the tests neither read nor change
    // those of the user.
    paths_.emplace(root_ / "System", root_ / "Library");
    defaults_ = std::make_shared<platform::UserDefaults>(kBundle, paths_->userPreferences());
    // The log sink is shared by the whole process. The earlier one is kept so that TearDown can
    // put it back for the tests that follow.
    previousSink_ = platform::Logger::setSink(logs_);
  }
  void TearDown() override {
    platform::Logger::setSink(previousSink_);
    fs::remove_all(root_);
  }

  // Starts from the live environment, so reading and consuming the request are real, and then
  // replaces the start-up wait, the time source, the log name and the once flag.
  AutomatedThemeApplyEnvironment environment() {
    AutomatedThemeApplyEnvironment e = AutomatedThemeApplyEnvironment::live(kBundle, *paths_, defaults_, stop_.get_token());
    e.waitForStartupReapply = [this] {
      ++startupWaits;
      return waitOn(startupGate);
    };
    e.clock = clock_;
    e.now = [clock = clock_] { return clock->now; };
    e.logSubsystem = "test.automation";
    // The flag belongs to the fixture, so a test begins with it clear whatever ran earlier in this
    // process.
    e.started = &started;
    return e;
  }
  AutomatedThemeApplyTargets targets() {
    AutomatedThemeApplyTargets t;
    t.findTheme = [this](std::int64_t id) -> std::optional<library::RemoteTheme> {
      // Counts the question before the search, so looks that find nothing are included. The first
      // match in the list is returned.
      ++looks;
      for (const library::RemoteTheme& item : catalog) {
        if (item.id == id) return item;
      }
      return std::nullopt;
    };
    t.isThemePhaseActive = [this] { return phaseActive; };
    t.applyTheme = [this](const library::RemoteTheme& item) {
      applied.push_back(item.name);
      appliedAt.push_back(clock_->now);
    };
    return t;
  }
  // The task runs at once up to its first wait. A hook that has nothing to do is therefore
  // finished when this returns, and the tests check the mark right away.
  void start() { task_.emplace(runMarked(targets(), environment(), done_)); }
  void finishStartupReplay() {
    // Resuming only queues the continuation on the manual executor. Without runPending the hook
    // would stay at the start-up wait.
    startupGate->resume(true);
    main_.runPending();
  }
  std::vector<platform::LogRecord> hookLogs() const {
    std::vector<platform::LogRecord> out;
    for (const platform::LogRecord& record : logs_->records()) {
      // The sink receives everything logged in the process, so the records are narrowed to the
      // subsystem name set in environment().
      if (record.subsystem == "test.automation") out.push_back(record);
    }
    return out;
  }
  std::optional<Value> storedRequest() const {
    // A new object on the same file shows what was written to disk and not what the fixture's own
    // object may still hold.
    platform::UserDefaults fresh(kBundle, paths_->userPreferences());
    return fresh.object(kAutoApplyThemeIDOnceKey);
  }

  static constexpr const char* kBundle = "orvex.Quillet.Tests";
  fs::path root_;
  std::optional<platform::Paths> paths_;
  std::shared_ptr<platform::UserDefaults> defaults_;
  // Must be declared before the start-up gate, whose initializer uses it: members are initialized
  // in the order of their declaration.
  platform::ManualMainExecutor main_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<rules::awaiting::MainActorContinuation<bool>> startupGate =
      std::make_shared<rules::awaiting::MainActorContinuation<bool>>(main_);
  std::stop_source stop_;
  std::atomic<bool> started{false};
  std::shared_ptr<platform::CapturingLogSink> logs_ = std::make_shared<platform::CapturingLogSink>();
  std::shared_ptr<platform::LogSink> previousSink_;
  std::vector<library::RemoteTheme> catalog;
  bool phaseActive = false;
  int startupWaits = 0;
  int looks = 0;
  std::vector<std::string> applied;
  std::vector<std::chrono::nanoseconds> appliedAt;
  std::shared_ptr<bool> done_ = std::make_shared<bool>(false);
  // Declared last and so destroyed first, while the members that its callbacks use still exist.
  std::optional<QCoro::Task<void>> task_;
};

TEST(MainWindowAutomationRequest, OnlyAPositiveNumberIsARequest) {
  struct Case {
    const char* name;
    std::optional<Value> value;
    std::optional<std::int64_t> expected;
  };
  // Reals lose their fraction before the test for being positive: 7.9 becomes 7, while 0.5 becomes
  // 0 and is no request. The unsigned case, 2 to the power of 63, is one more than the largest
  // signed 64-bit value.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, std::nullopt},
      {"integer", Value{std::int64_t{42}}, 42},
      {"zero", Value{std::int64_t{0}}, std::nullopt},
      {"negative", Value{std::int64_t{-7}}, std::nullopt},
      {"real taken toward zero", Value{7.9}, 7},
      {"real below one", Value{0.5}, std::nullopt},
      {"text", Value{std::string("42")}, std::nullopt},
      {"boolean", Value{true}, std::nullopt},
      {"unsigned beyond the integer range", Value{std::uint64_t{1} << 63}, std::nullopt},
      {"real beyond the integer range", Value{1e300}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The domain holds an unrelated key throughout, so the missing case means an absent key and
    // not an empty domain.
    platform::plist::Dictionary domain{{"other", Value{std::int64_t{1}}}};
    if (c.value) domain[kAutoApplyThemeIDOnceKey] = *c.value;
    EXPECT_EQ(requestedAutomatedThemeID(domain), c.expected);
  }
}

TEST_F(MainWindowAutomation, ValuesThatAreNoRequestEndSilentlyAndStayStored) {
  const std::vector<Value> values = {Value{std::int64_t{0}}, Value{std::int64_t{-3}}, Value{std::string("5")}};
  for (const Value& value : values) {
    defaults_->set(kAutoApplyThemeIDOnceKey, value);
    // The flag is set by each run. Left set, it would end the second and third rounds early, and
    // their values would not be examined at all.
    started = false;
    *done_ = false;
    start();
    EXPECT_TRUE(*done_);
    EXPECT_TRUE(started.load());
    EXPECT_EQ(startupWaits, 0);
    // Only a valid request is consumed. A value that is none stays in the file unchanged.
    EXPECT_EQ(storedRequest(), value);
  }
  EXPECT_TRUE(hookLogs().empty());
}

TEST_F(MainWindowAutomation, NoDomainOnDiskOrNoBundleIdentifierEndsTheHook) {
  // No file at all for the domain.
  start();
  EXPECT_TRUE(*done_);
  EXPECT_EQ(startupWaits, 0);

  // A request in the file, but no bundle identifier: nothing is read.
  defaults_->set(kAutoApplyThemeIDOnceKey, Value{std::int64_t{5}});
  started = false;
  *done_ = false;
  // Built by hand and not through start(), because the bundle identifier has to be removed before
  // the run.
  AutomatedThemeApplyEnvironment e = environment();
  e.bundleIdentifier.reset();
  task_.emplace(runMarked(targets(), std::move(e), done_));
  EXPECT_TRUE(*done_);
  EXPECT_TRUE(storedRequest().has_value());
  EXPECT_TRUE(hookLogs().empty());
}

TEST_F(MainWindowAutomation, ARequestInAnotherDomainIsNotSeen) {
  // The request lies in another application's domain file; this application's file holds other keys only.
  platform::UserDefaults other("orvex.Other", paths_->userPreferences());
  // Written to the same preferences directory under another bundle name, so only the choice of the
  // domain keeps the hook from finding it.
  other.set(kAutoApplyThemeIDOnceKey, Value{std::int64_t{5}});
  defaults_->set("unrelated", Value{true});
  start();
  EXPECT_TRUE(*done_);
  EXPECT_EQ(startupWaits, 0);
}

TEST_F(MainWindowAutomation, AThemeInTheCatalogIsAppliedTwentyFiveSecondsAfterTheStartupReplay) {
  defaults_->set(kAutoApplyThemeIDOnceKey, Value{std::int64_t{12}});
  // Two entries share the requested id. The first in the catalog's order is the one expected to be
  // applied.
  catalog = {theme(3, "Other"), theme(12, "Pastel"), theme(12, "Second with the same id")};
  start();
  // Consumed before any wait, and the request line is written before the wait.
  EXPECT_FALSE(storedRequest().has_value());
  ASSERT_EQ(hookLogs().size(), 1u);
  EXPECT_EQ(hookLogs()[0].category, "themes");
  EXPECT_EQ(hookLogs()[0].level, platform::LogLevel::defaultLevel);
  EXPECT_EQ(hookLogs()[0].message, "Automated apply requested for theme 12");
  EXPECT_EQ(startupWaits, 1);

  // The replay has not finished: time passes, nothing is looked at.
  passTime(*clock_, 60s);
  EXPECT_EQ(looks, 0);
  // No timed wait exists while the replay is running. The 25 seconds start when it ends, so a slow
  // replay does not use them up.
  EXPECT_EQ(clock_->pending(), 0u);

  finishStartupReplay();
  const std::chrono::nanoseconds replayEnd = clock_->now;
  // The replay ended at 60 s, so this stops at 84.9 s, just short of the settle time. The next 100
  // ms reach 85 s, and the apply follows at that moment.
  passTime(*clock_, 24900ms);
  EXPECT_EQ(looks, 0);
  EXPECT_TRUE(applied.empty());
  passTime(*clock_, 100ms);
  ASSERT_EQ(applied, std::vector<std::string>{"Pastel"});
  EXPECT_EQ(appliedAt[0] - replayEnd, std::chrono::nanoseconds(25s));
  EXPECT_EQ(looks, 1);
  EXPECT_TRUE(*done_);
  const auto records = hookLogs();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].category, "timing");
  EXPECT_EQ(records[1].level, platform::LogLevel::debug);
  EXPECT_EQ(records[1].message, "Theme 12 automated click");
}

TEST_F(MainWindowAutomation, AThemeListedTooLateGivesUpAtNinetySecondsAndTheRequestIsGone) {
  defaults_->set(kAutoApplyThemeIDOnceKey, Value{std::int64_t{8}});
  start();
  finishStartupReplay();
  passTime(*clock_, 25s);
  // The first look comes as soon as the settle time is over, without a further quarter second.
  EXPECT_EQ(looks, 1);
  passTime(*clock_, 89750ms);
  // Four looks a second, none after the deadline: the look at 0 s and one after each 250 ms up to 89.75 s.
  EXPECT_EQ(looks, 360);
  EXPECT_FALSE(*done_);
  // The wait that began after the last look ends exactly at the deadline. The hook then gives up
  // without looking once more, so the count stays at 360.
  passTime(*clock_, 250ms);
  EXPECT_TRUE(*done_);
  EXPECT_EQ(looks, 360);
  // Listed only at 100 s: too late.
  catalog = {theme(8, "Late")};
  passTime(*clock_, 20s);
  EXPECT_TRUE(applied.empty());
  EXPECT_EQ(clock_->pending(), 0u);
  const auto records = hookLogs();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].category, "themes");
  EXPECT_EQ(records[1].level, platform::LogLevel::error);
  EXPECT_EQ(records[1].message, "Automated apply gave up: theme 8 not available");
  EXPECT_FALSE(storedRequest().has_value());
}

TEST_F(MainWindowAutomation, ARunningThemeOperationDelaysTheApplyUntilItEnds) {
  defaults_->set(kAutoApplyThemeIDOnceKey, Value{std::int64_t{4}});
  catalog = {theme(4, "Mint")};
  // The theme is in the catalog from the start, so the running operation is the only thing that
  // holds the apply back.
  phaseActive = true;
  start();
  finishStartupReplay();
  passTime(*clock_, 25s);
  passTime(*clock_, 10s);
  EXPECT_TRUE(applied.empty());
  // The theme is looked up again on each round: one look at 25 s, then 10 s at four a second, 1 +
  // 40 = 41.
  EXPECT_EQ(looks, 41);
  phaseActive = false;
  passTime(*clock_, 250ms);
  EXPECT_EQ(applied, std::vector<std::string>{"Mint"});
  // The clock started at zero and the replay ended there: 25 s to settle, 10 s blocked and one
  // more round of 0.25 s.
  EXPECT_EQ(clock_->now, std::chrono::nanoseconds(35250ms));
}

TEST_F(MainWindowAutomation, TheHookRunsOncePerProcessEvenWhenItFoundNothing) {
  start();
  EXPECT_TRUE(*done_);
  // A valid request written later in the same process is left for the next launch.
  defaults_->set(kAutoApplyThemeIDOnceKey, Value{std::int64_t{9}});
  catalog = {theme(9, "Dusk")};
  *done_ = false;
  // The started flag is deliberately not reset here, unlike in the tests above, so this second run
  // meets it already set.
  start();
  EXPECT_TRUE(*done_);
  EXPECT_EQ(startupWaits, 0);
  EXPECT_TRUE(storedRequest().has_value());
  EXPECT_TRUE(applied.empty());
}

TEST_F(MainWindowAutomation, ACancelledHookEndsAtItsNextWakeWithoutApplying) {
  defaults_->set(kAutoApplyThemeIDOnceKey, Value{std::int64_t{6}});
  catalog = {theme(6, "Ocean")};
  start();
  finishStartupReplay();
  passTime(*clock_, 10s);
  // The request alone does not wake the hook, which is 10 s into its settle time. The remaining 15
  // s let that wait end, and the stop is noticed then, before the first look at the catalog.
  stop_.request_stop();
  passTime(*clock_, 15s);
  EXPECT_TRUE(*done_);
  EXPECT_TRUE(applied.empty());
  EXPECT_EQ(looks, 0);
  EXPECT_EQ(clock_->pending(), 0u);
}

}  // namespace
}  // namespace quillet::ui
