/*
 * Checks how ownership-proof progress reaches the main thread, how render times are logged, and
 * what is reported once an icon operation ends. The outcome tests pass the service an environment
 * of callbacks built by a harness, which records each effect in plain fields that the test then
 * reads. Log lines are captured by swapping the process-wide log sink, so whoever swaps it has to
 * put the earlier one back. The alert tests drive a scripted presenter whose return value stands
 * for the pressed button, so no real dialog is needed.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "contract/HelperFingerprint.h"
#include "platform/Logger.h"
#include "systemicons/helperclient/PrivilegedHelperFailure.h"
#include "systemicons/support/ProofProgress.h"

namespace quillet::systemicons::testing {
namespace {

using Status = SystemIconOwnershipProofProgress::Status;

TEST(OwnershipProofProgress, ProgressTextClampsThePercent) {
  const std::string dots = "\xe2\x80\xa6";
  // A total of zero gives no percentage at all, which also keeps the division from being reached.
  EXPECT_EQ((Status{"Verifying", 3, 0}).progressText(), "Verifying" + dots);
  // One of three is 33.3 percent and is cut to 33. The next two cases leave the range: 5 of 4
  // would be 125 and is held at 100, -2 of 4 would be -50 and is held at 0.
  EXPECT_EQ((Status{"Verifying", 1, 3}).progressText(), "Verifying (33%)" + dots);
  EXPECT_EQ((Status{"Verifying", 5, 4}).progressText(), "Verifying (100%)" + dots);
  EXPECT_EQ((Status{"Verifying", -2, 4}).progressText(), "Verifying (0%)" + dots);
}

TEST(OwnershipProofProgress, UpdatesFromOtherThreadsArriveOnTheMainThreadInOrder) {
  // Queued work runs only when the test calls runPending, so the moment of delivery is under the
  // test's control.
  platform::ManualMainExecutor main;
  SystemIconOwnershipProofProgress progress(main);
  std::vector<std::optional<Status>> seen;
  progress.addObserver([&](const std::optional<Status>& status) {
    EXPECT_TRUE(main.isMainThread());
    seen.push_back(status);
  });
  std::thread bridge([&] {
    progress.postUpdate("Verifying", 1, 3);
    progress.postUpdate("Verifying", 2, 3);
    progress.scheduleClear();
  });
  // Joining first means that all three posts are queued and that no other thread is running when
  // the vector is read.
  bridge.join();
  EXPECT_TRUE(seen.empty()) << "nothing happens off the main thread";
  main.runPending();
  // Two updates and the clear make three. Registering the observer adds no entry of its own, and
  // the two updates are not merged into one.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1], (Status{"Verifying", 2, 3}));
  EXPECT_FALSE(seen[2]);
  EXPECT_FALSE(progress.status());
}

TEST(LegacySlotDictionary, CarriesTheSlotWithTypedNumbers) {
  const auto dictionary =
      SystemIconService::legacySlotDictionary(contract::QuilletIconCacheStoreUnitSlot{"UUID-1", 32, 16.5, 2});
  // The key order is fixed because the JSON library sorts object keys. The width given as 32 must
  // come out as 32.0, a floating-point number, while the scale stays the integer 2.
  EXPECT_EQ(dictionary.dump(), R"({"logicalHeight":16.5,"logicalWidth":32.0,"scale":2,"uuid":"UUID-1"})");
}

TEST(RenderDuration, LogsWholeMillisecondsAtDebugLevel) {
  auto sink = std::make_shared<platform::CapturingLogSink>();
  auto previous = platform::Logger::setSink(sink);
  // The two times are nanoseconds. Their difference of 12,999,999 is just short of 13 ms, so the
  // expected 12 shows that the value is cut, not rounded.
  SystemIconService::logRenderDuration(platform::Logger("orvex.Quillet", "timing"), "Mail", 1'000'000,
                                       1'000'000 + 12'999'999);
  // Restored before the assertions, because a failing ASSERT leaves the test at once and would
  // keep the capturing sink installed for later tests.
  platform::Logger::setSink(previous);
  const auto records = sink->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "Rendered Mail in 12ms");
  EXPECT_EQ(records[0].level, platform::LogLevel::debug);
  EXPECT_EQ(records[0].category, "timing");
}

class RecordingAlerts final : public finder::AlertPresenter {
 public:
  // Index into the request's buttons, returned as the user's answer. The default 1 picks the
  // second button, which is "Not Now" in the conflict alert.
  int choice = 1;
  std::vector<finder::AlertRequest> shown;
  // Called from inside runModal, after the request is recorded, to imitate something happening
  // while the alert is open.
  std::function<void()> whileShown;
  int runModal(const finder::AlertRequest& request) override {
    shown.push_back(request);
    // Runs once; taken out first so that the hook may show alerts itself.
    auto hook = std::move(whileShown);
    // A moved-from std::function has an unspecified value, so it is emptied explicitly to make
    // sure the hook cannot run again.
    whileShown = nullptr;
    if (hook) hook();
    return choice;
  }
};

// The callbacks from environment() capture this harness by pointer, so it must outlive each
// environment it hands out and stay where it is. When two harnesses are alive, the later one must
// be destroyed first, as scoping does, or the wrong sink is restored.
struct OutcomeHarness {
  std::vector<std::string> invalidated;
  int cacheEmptied = 0;
  std::vector<platform::Error> presented;
  std::vector<std::pair<std::string, nlohmann::json>> notifications;
  std::shared_ptr<RecordingAlerts> alerts = std::make_shared<RecordingAlerts>();
  int disableRequests = 0;
  std::vector<std::string> failureAlerts;
  std::shared_ptr<platform::CapturingLogSink> sink = std::make_shared<platform::CapturingLogSink>();
  // Must stay declared after sink, since members are initialized in declaration order and this
  // initializer installs that sink.
  std::shared_ptr<platform::LogSink> previous = platform::Logger::setSink(sink);
  ~OutcomeHarness() { platform::Logger::setSink(previous); }

  OutcomeReportingEnvironment environment() {
    OutcomeReportingEnvironment e;
    e.invalidateCachedImages = [this](const std::string& url) { invalidated.push_back(url); };
    e.removeAllCachedImages = [this] { ++cacheEmptied; };
    e.presentOperationFailure = [this](const platform::Error& error) { presented.push_back(error); };
    e.postNotification = [this](const std::string& name, const nlohmann::json& info) {
      notifications.emplace_back(name, info);
    };
    e.alerts = alerts;
    e.disableConflictingIconDaemons = [this](auto completion) {
      ++disableRequests;
      // Answers synchronously with two labels and no error, so the resulting log line exists by
      // the time the presenting call returns.
      completion(std::vector<std::string>{"a.label", "b.label"}, std::nullopt);
    };
    e.presentFailureAlert = [this](const std::string& message) { failureAlerts.push_back(message); };
    return e;
  }
};

TEST(OutcomeReport, SuccessRefreshesTheItemEmptiesTheCacheAndCompletes) {
  OutcomeHarness h;
  std::vector<std::optional<platform::Error>> results;
  // The flag decides whether a failure is presented to the user, and the text names the operation
  // in the failure's log line.
  auto completion = std::make_shared<SystemIconBoolCompletion>([&](auto r) { results.push_back(r); }, true, "Apply Mail");
  SystemIconService::reportOutcomeOnMainThread(h.environment(), std::string("file:///Applications/Mail.app"),
                                               std::nullopt, completion);
  EXPECT_EQ(h.invalidated, std::vector<std::string>{"file:///Applications/Mail.app"});
  ASSERT_EQ(h.notifications.size(), 1u);
  EXPECT_EQ(h.notifications[0].first, "RefreshFolderIcons");
  EXPECT_EQ(h.notifications[0].second.dump(), R"({"changedItems":["file:///Applications/Mail.app"]})");
  EXPECT_EQ(h.cacheEmptied, 1);
  ASSERT_EQ(results.size(), 1u);
  // An empty optional means success; a failure would carry the error.
  EXPECT_FALSE(results[0]);

  OutcomeHarness without;
  auto other = std::make_shared<SystemIconBoolCompletion>([](auto) {}, true, "Apply");
  // Without an item URL there is nothing to refresh, so no notification is posted.
  SystemIconService::reportOutcomeOnMainThread(without.environment(), std::nullopt, std::nullopt, other);
  EXPECT_TRUE(without.notifications.empty());
}

TEST(OutcomeReport, FailuresAreLoggedWithTheirDetailAndShownOnlyWhenAsked) {
  struct Case {
    std::string detail;
    bool shows;
    std::string expectedLine;
  };
  const Case cases[] = {
      {"", true, "Restore Mail failed: It broke."},
      {"daemon said no", false, "Restore Mail failed: It broke. [detail: daemon said no]"},
  };
  for (const auto& c : cases) {
    // A fresh harness for each case starts the counts at zero and captures only that case's log
    // records.
    OutcomeHarness h;
    platform::Error error{"d", 4, {}, "It broke."};
    // The key is set even when the detail is empty, so the first case shows that an empty detail
    // adds no bracketed suffix.
    error.userInfo[kDebugDescriptionErrorKey] = c.detail;
    std::vector<std::optional<platform::Error>> results;
    auto completion = std::make_shared<SystemIconBoolCompletion>([&](auto r) { results.push_back(r); }, c.shows,
                                                                 "Restore Mail");
    SystemIconService::reportOutcomeOnMainThread(h.environment(), std::string("file:///A.app"), error, completion);
    const auto records = h.sink->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, c.expectedLine);
    EXPECT_EQ(records[0].level, platform::LogLevel::error);
    EXPECT_EQ(h.presented.size(), c.shows ? 1u : 0u);
    EXPECT_EQ(h.cacheEmptied, 0);
    EXPECT_EQ(h.notifications.size(), 1u) << "the item is refreshed on failure too";
    ASSERT_EQ(results.size(), 1u);
    // The completion gets the error unchanged whether or not it was presented.
    EXPECT_EQ(results[0], error);
  }
}

TEST(ConflictingHelperAlert, NamesTheProductsAndTurnsThemOffOnlyWhenChosen) {
  OutcomeHarness h;
  auto environment = h.environment();
  environment.applicationDisplayName = "Quillet";
  // This error carries no daemon labels, so the alert falls back to the generic product wording.
  SystemIconService::presentConflictingIconDaemonAlert(environment, platform::Error{"orvex.Quillet.PrivilegedHelper", 10, {}, "x"});
  ASSERT_EQ(h.alerts->shown.size(), 1u);
  EXPECT_EQ(h.alerts->shown[0].messageText, "Another icon tool Is Overwriting the Icon Cache");
  EXPECT_EQ(h.alerts->shown[0].informativeText,
            "Another icon tool installs a background helper that rewrites the macOS icon cache every few seconds, "
            "which undoes every icon Quillet applies.\n\nQuillet can turn that helper off now. Another icon tool stays "
            "installed and can turn it back on from its own settings.");
  EXPECT_EQ(h.alerts->shown[0].buttons, (std::vector<std::string>{"Turn Off Another icon tool Helper", "Not Now"}));
  EXPECT_EQ(h.disableRequests, 0) << "Not Now sends nothing";

  const auto& table = contract::conflictingIconDaemonNames();
  ASSERT_FALSE(table.empty());
  const std::string known = table.begin()->first;
  platform::Error error{"orvex.Quillet.PrivilegedHelper", 10, {}, "x"};
  // One label from the table and one outside it: the first is shown by its product name, the
  // second as the raw label, joined with a comma and a space.
  error.userInfo[kConflictingIconDaemonLabelsKey] = {known, "org.unknown.daemon"};
  h.alerts->choice = 0;
  // A second failure while the alert is on screen shows nothing more.
  h.alerts->whileShown = [&] { SystemIconService::presentConflictingIconDaemonAlert(environment, error); };
  SystemIconService::presentConflictingIconDaemonAlert(environment, error);
  // One alert from the first half and one from here. A nested alert would have made it three.
  ASSERT_EQ(h.alerts->shown.size(), 2u);
  const std::string product = table.begin()->second + ", org.unknown.daemon";
  EXPECT_EQ(h.alerts->shown[1].messageText, product + " Is Overwriting the Icon Cache");
  EXPECT_EQ(h.alerts->shown[1].buttons[0], "Turn Off " + product + " Helper");
  EXPECT_EQ(h.disableRequests, 1);
  EXPECT_TRUE(h.sink->contains("Disabled conflicting icon daemons: a.label,b.label"));
}

TEST(ConflictingHelperAlert, AFailureToTurnThemOffShowsTheFailureAlert) {
  OutcomeHarness h;
  // No labels together with an error is the failure result; the alert shows the error's own
  // description.
  SystemIconService::logConflictingDaemonsDisabled(h.environment(), std::nullopt,
                                                   platform::Error{"d", 1, {}, "Could not disable."});
  EXPECT_EQ(h.failureAlerts, std::vector<std::string>{"Could not disable."});
}

}  // namespace
}  // namespace quillet::systemicons::testing
