// Start-up helper preparation: the install-location gate, registration at most once per build remembered in the
// real user defaults, the health check before the preflight, the approval-activity refusal, the conflicting
// daemon alert and which failures are logged. The daemon client is scripted; every step's queue is checked.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/Logger.h"
#include "platform/UserDefaults.h"
#include "systemicons/helperclient/ApplicationFinderLayerMutationExecutor.h"
#include "systemicons/ApplyHarness.h"
#include "systemicons/restore/HelperLaunchPreparation.h"
#include "systemicons/helperclient/PrivilegedHelperFailure.h"
#include "systemicons/SystemIconsSupport.h"

namespace quillet::systemicons::testing {
namespace {

// Wires the preparation to roles that refer back to this object, so one event list records the
// order of the steps. Tests change fields such as `build` or `health` between runs, and the roles
// read them at each call.
class PreparationWorld : public SystemIconsWorld {
 public:
  // The main thread is the test's main queue; the alert is noted there; the build and the UUID are the world's.
  class WorldApplication final : public LaunchApplication {
   public:
    explicit WorldApplication(PreparationWorld& world) : world_(world) {}
    void runOnMain(std::function<void()> work) override { world_.mainQueue.async(std::move(work)); }
    void presentConflictingIconDaemonAlert(const platform::Error& error) override {
      EXPECT_TRUE(world_.mainQueue.isCurrent());
      world_.note("alert " + error.description);
    }
    std::string build() override { return world_.build; }
    std::string makeUUID() override { return "11111111-2222-3333-4444-555555555555"; }

   private:
    PreparationWorld& world_;
  };

  // Noted, on the bridge queue, with the world's outcome.
  class WorldHealth final : public IconServicesHealthCheck {
   public:
    explicit WorldHealth(PreparationWorld& world) : world_(world) {}
    IconServicesHealthOutcome checkIconServicesHealth() override {
      EXPECT_TRUE(world_.bridge.isCurrent());
      world_.note("health");
      return world_.health;
    }

   private:
    PreparationWorld& world_;
  };

  // The world's answers; the preflight is noted on the main queue and replies from the replies queue with the
  // next scripted reply (success when none is left).
  class WorldHelper final : public HelperLaunchClient {
   public:
    explicit WorldHelper(PreparationWorld& world) : world_(world) {}
    bool isApplicationAtInstallLocation() override { return world_.atInstallLocation; }
    bool isHelperEnabled() override { return world_.helperEnabled; }
    void preflight(PrivilegedHelperRegistrationPolicy policy, HelperPreparationCompletion completion) override {
      EXPECT_TRUE(world_.mainQueue.isCurrent());
      // Noted before the lock below is taken, because note() locks the same mutex, which isn't
      // recursive.
      world_.note(std::string("preflight ") +
                  (policy == Policy::registerIfNeeded ? "registerIfNeeded" : "requireEnabled"));
      std::optional<platform::Error> reply;
      {
        std::lock_guard lock(world_.mutex);
        if (!world_.preflightReplies.empty()) {
          reply = world_.preflightReplies.front();
          world_.preflightReplies.pop_front();
        }
      }
      // Replying from a third queue keeps the completion from running inside the preflight call.
      // The lambda owns its copies, so nothing refers to this stack frame.
      world_.replies.async([completion, reply] { completion(reply); });
    }

   private:
    PreparationWorld& world_;
  };

  // Noted; an allowed approval-required result runs the operation once more and its result is final.
  class WorldApproval final : public HelperApprovalEntry {
   public:
    explicit WorldApproval(PreparationWorld& world) : world_(world) {}
    void handleHelperApprovalRequired(SystemIconService::ApprovalResult result, bool approvalAllowed,
                                      const std::string& key, SystemIconService::ApprovalOperation retry,
                                      std::function<void(SystemIconService::ApprovalResult)> completion) override {
      // The first 17 characters are exactly "helper-preflight-"; whatever follows in the key is
      // cut off so that the log can be compared as fixed text.
      world_.note(std::string("approval allowed=") + (approvalAllowed ? "1" : "0") + " key=" + key.substr(0, 17));
      // An approval-required error with approval not allowed falls through to the final async and
      // comes back unchanged, as does a success.
      if (approvalAllowed && result && SystemIconService::isApprovalRequired(*result)) {
        // The approval round trip: the operation runs once more and its result is final.
        world_.mainQueue.async([this, retry, completion] {
          // The second run uses registerIfNeeded, whatever policy came first. Its answer goes
          // straight to the completion, so a second approval-required error would end the round
          // instead of starting another.
          retry(Policy::registerIfNeeded, [this, completion](SystemIconService::ApprovalResult again) {
            world_.mainQueue.async([completion, again] { completion(again); });
          });
        });
        return;
      }
      world_.mainQueue.async([completion, result] { completion(result); });
    }

   private:
    PreparationWorld& world_;
  };

  PreparationWorld()
      : defaults(std::make_shared<platform::UserDefaults>("orvex.Quillet", paths().userPreferences())),
        sink(std::make_shared<platform::CapturingLogSink>()) {
    // The sink belongs to the process, not to this world, so the old one is kept and put back by
    // the destructor.
    previousSink = platform::Logger::setSink(sink);
    auto e = std::make_shared<HelperLaunchPreparationEnvironment>();
    e->bridgeQueue = &bridge;
    e->application = std::make_shared<WorldApplication>(*this);
    e->iconServicesHealth = std::make_shared<WorldHealth>(*this);
    e->approvalActivity = &approvalActivity;
    e->helper = std::make_shared<WorldHelper>(*this);
    e->approval = std::make_shared<WorldApproval>(*this);
    e->defaults = defaults;
    environment = e;
  }
  ~PreparationWorld() {
    // Queued work refers to this world, and the event list and its mutex are destroyed before the
    // queues, so the work must have run before the members go.
    settle();
    platform::Logger::setSink(previousSink);
  }

  // prepareHelperAtLaunch; true when its completion ran (exactly once, checked).
  bool prepare() {
    // Counter and condition are shared with the completion, which could still fire after the wait
    // has timed out and this frame has returned.
    auto box = std::make_shared<std::pair<std::mutex, int>>();
    auto done = std::make_shared<std::condition_variable>();
    mainQueue.async([this, box, done] {
      SystemIconService::prepareHelperAtLaunch(environment, [box, done] {
        std::lock_guard lock(box->first);
        ++box->second;
        done->notify_all();
      });
    });
    std::unique_lock lock(box->first);
    const bool ran = done->wait_for(lock, std::chrono::seconds(20), [&] { return box->second > 0; });
    // The completion needs this mutex, so it is released before draining; a second completion then
    // gets through and raises the count to 2.
    lock.unlock();
    settle();
    std::lock_guard again(box->first);
    // Expects 1 after a normal run and 0 after a timeout, so a completion that turns up only
    // during the draining fails too.
    EXPECT_EQ(box->second, ran ? 1 : 0);
    return ran;
  }
  std::optional<platform::Error> schedule(bool registrationAllowed) {
    auto box = std::make_shared<std::pair<std::mutex, std::vector<std::optional<platform::Error>>>>();
    auto done = std::make_shared<std::condition_variable>();
    // Called straight from the test's thread, unlike prepare(), which starts on the main queue.
    // Results are collected in a vector, so a repeated completion shows up as a size of 2.
    SystemIconService::scheduleOnBridgeQueue(environment, registrationAllowed,
                                             [this, box, done](std::optional<platform::Error> result) {
                                               EXPECT_TRUE(mainQueue.isCurrent());
                                               std::lock_guard lock(box->first);
                                               box->second.push_back(std::move(result));
                                               done->notify_all();
                                             });
    std::unique_lock lock(box->first);
    done->wait_for(lock, std::chrono::seconds(20), [&] { return !box->second.empty(); });
    lock.unlock();
    settle();
    std::lock_guard again(box->first);
    EXPECT_EQ(box->second.size(), 1u);
    // An empty optional means success, so a completion that never came has to return an error of
    // its own.
    return box->second.empty() ? errorOf("test", 0, "no completion") : box->second.front();
  }
  void settle() {
    // Each empty sync waits for work already queued there. Work hops between queues, so one pass
    // isn't enough: a reply that the main queue posts after `replies` was drained is caught only
    // in the next pass.
    for (int i = 0; i < 3; ++i) {
      bridge.sync([] {});
      replies.sync([] {});
      mainQueue.sync([] {});
    }
  }
  void note(const std::string& event) {
    std::lock_guard lock(mutex);
    events.push_back(event);
  }
  std::vector<std::string> log() {
    std::lock_guard lock(mutex);
    return events;
  }
  int count(const std::string& prefix) {
    int n = 0;
    // rfind with position 0 looks only at the start, so this is a starts-with test: "preflight"
    // matches both policies, "preflight requireEnabled" just one.
    for (const auto& e : log()) n += e.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  std::optional<std::string> storedBuild() {
    platform::UserDefaults fresh("orvex.Quillet", paths().userPreferences());
    return fresh.string(kStartupHelperInstallRequestedForBuildKey);
  }

  platform::DispatchQueue bridge{"test.bridge"};
  platform::DispatchQueue mainQueue{"test.main"};
  platform::DispatchQueue replies{"test.replies"};
  std::shared_ptr<platform::UserDefaults> defaults;
  std::shared_ptr<platform::CapturingLogSink> sink;
  std::shared_ptr<platform::LogSink> previousSink;
  std::shared_ptr<const HelperLaunchPreparationEnvironment> environment;
  IconServicesHealthOutcome health = IconServicesHealthOutcome::noResetNeeded;
  SystemIconApprovalActivity approvalActivity;
  bool atInstallLocation = true;
  bool helperEnabled = false;
  std::string build = "42";
  std::deque<std::optional<platform::Error>> preflightReplies;
  // Guards `events` and `preflightReplies`, which the queues touch. The tests access them directly
  // only before a run or after it has settled.
  std::mutex mutex;
  std::vector<std::string> events;
};

platform::Error conflictingDaemonsError() {
  return privilegedHelperNSError(PrivilegedHelperFailure::conflictingIconDaemons({"com.other.icons"}));
}

TEST(HelperLaunchPreparation, OutsideInstallLocationTouchesNothing) {
  PreparationWorld w;
  w.atInstallLocation = false;
  // The completion still runs when the gate is closed. The empty log shows that not even the
  // health check was reached, and no build is recorded that could hold back a later registration.
  ASSERT_TRUE(w.prepare());
  EXPECT_TRUE(w.log().empty());
  EXPECT_FALSE(w.storedBuild().has_value());
}

TEST(HelperLaunchPreparation, FirstLaunchOfBuildRegistersOnceAndLaterLaunchesDoNothing) {
  PreparationWorld w;
  ASSERT_TRUE(w.prepare());
  EXPECT_EQ(w.log(), (std::vector<std::string>{"health", "preflight registerIfNeeded",
                                                "approval allowed=1 key=helper-preflight-"}));
  EXPECT_EQ(w.storedBuild(), std::string("42"));
  EXPECT_TRUE(w.sink->contains("Registering the privileged helper at first launch of build 42"));

  w.events.clear();
  w.sink->clear();
  ASSERT_TRUE(w.prepare());
  EXPECT_TRUE(w.log().empty()) << "a second start-up of the same build does nothing";
  EXPECT_FALSE(w.sink->contains("Registering the privileged helper"));

  // 42 is on record, so 43 counts as a new build and the registering route opens again. The events
  // were cleared above, so the count of 1 belongs to this run.
  w.build = "43";
  ASSERT_TRUE(w.prepare());
  EXPECT_EQ(w.count("preflight registerIfNeeded"), 1) << "a new build asks once more";
  EXPECT_EQ(w.storedBuild(), std::string("43"));
}

TEST(HelperLaunchPreparation, EnabledHelperIsCheckedAtEveryStartUpWithoutRegistering) {
  PreparationWorld w;
  w.helperEnabled = true;
  // Build 41 on record and 42 running would call for a registration if the helper weren't enabled.
  // Being enabled wins: both runs only check, with approval refused, and 42 is still recorded.
  w.defaults->set(kStartupHelperInstallRequestedForBuildKey, std::string("41"));
  ASSERT_TRUE(w.prepare());
  ASSERT_TRUE(w.prepare());
  EXPECT_EQ(w.count("preflight requireEnabled"), 2);
  EXPECT_EQ(w.count("preflight registerIfNeeded"), 0);
  EXPECT_EQ(w.count("approval allowed=0"), 2);
  EXPECT_EQ(w.storedBuild(), std::string("42"));
}

TEST(HelperLaunchPreparation, MissingBuildIsTheEmptyString) {
  PreparationWorld w;
  w.build.clear();
  ASSERT_TRUE(w.prepare());
  // The comparison is with an optional, so an unset key would fail here. Once the empty build is
  // stored it equals the current one, and the second start-up adds no preflight.
  EXPECT_EQ(w.storedBuild(), std::string());
  ASSERT_TRUE(w.prepare());
  EXPECT_EQ(w.count("preflight"), 1);
}

TEST(HelperLaunchPreparation, LoggedFailuresAndSilentOnes) {
  struct Case {
    bool enabled;
    platform::Error error;
    std::string line;  // "" when nothing may be logged
  };
  const std::vector<Case> cases = {
      {true, plainHelperError(), "Startup helper preflight failed: The helper said no."},
      {true, conflictingDaemonsError(), ""},
      {false, plainHelperError(), "Startup helper registration failed: The helper said no."},
      {false, errorOf(kIconHelperErrorDomain, 7, "App Management is off."), ""},
  };
  for (const auto& c : cases) {
    // A fresh world for each case: the two cases without an enabled helper both run build 42, and
    // with shared defaults the second would find it recorded and never reach its scripted error.
    PreparationWorld w;
    w.helperEnabled = c.enabled;
    w.preflightReplies.push_back(c.error);
    ASSERT_TRUE(w.prepare());
    const bool anyLine = w.sink->contains("Startup helper preflight failed") ||
                         w.sink->contains("Startup helper registration failed");
    if (c.line.empty()) {
      EXPECT_FALSE(anyLine) << c.error.description;
    } else {
      EXPECT_TRUE(w.sink->contains(c.line)) << c.line;
    }
  }
}

TEST(HelperLaunchPreparation, ConflictingDaemonsPresentTheAlert) {
  PreparationWorld w;
  w.preflightReplies.push_back(conflictingDaemonsError());
  // The alert doesn't swallow the error: the completion still gets it.
  const auto result = w.schedule(false);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->code, 10);
  EXPECT_EQ(w.count("alert "), 1);
}

TEST(HelperLaunchPreparation, ApprovalCycleRefusesAutomaticPreparationWithoutTheDaemon) {
  PreparationWorld w;
  // It stays active for both calls below, so the difference between them comes only from
  // `registrationAllowed`.
  w.approvalActivity.setActive(true);
  const auto refused = w.schedule(false);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->domain, kSystemIconsErrorDomain);
  EXPECT_EQ(refused->description, "A system icon approval is already in progress.");
  EXPECT_EQ(w.count("preflight"), 0);
  // An explicit preparation skips that check.
  EXPECT_FALSE(w.schedule(true).has_value());
  EXPECT_EQ(w.count("preflight registerIfNeeded"), 1);
}

TEST(HelperLaunchPreparation, UnrecoveredIconServicesStopsBeforeTheDaemon) {
  PreparationWorld w;
  // Registration is allowed here, which shows that an explicit request doesn't get past a failed
  // health check either.
  w.health = IconServicesHealthOutcome::notRecovered;
  const auto result = w.schedule(true);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->description,
            "Quillet repaired macOS's icon cache. Quit and reopen Quillet, then apply your icons again.");
  EXPECT_EQ(w.count("preflight"), 0);
  w.health = IconServicesHealthOutcome::recovered;
  EXPECT_FALSE(w.schedule(true).has_value());
}

TEST(HelperLaunchPreparation, ApprovalRequiredIsRetriedOnlyWhenRegistrationIsAllowed) {
  PreparationWorld w;
  // The first preflight takes the approval error and the retry takes the empty optional, which is
  // success: two preflights, no error returned.
  w.preflightReplies = {approvalError(), std::nullopt};
  EXPECT_FALSE(w.schedule(true).has_value());
  EXPECT_EQ(w.count("preflight registerIfNeeded"), 2);

  // Both worlds replace the logger's sink. They are destroyed in reverse order, so this one puts
  // back w's sink before w puts back the original.
  PreparationWorld automatic;
  automatic.preflightReplies = {approvalError()};
  const auto result = automatic.schedule(false);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(SystemIconService::isApprovalRequired(*result));
  EXPECT_EQ(automatic.count("preflight"), 1);
}

}  // namespace
}  // namespace quillet::systemicons::testing
