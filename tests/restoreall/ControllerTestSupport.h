/*
 * Builds a controller whose stores, defaults and coordinator are real and whose other dependencies
 * are callbacks into one FakeWorld, where a test scripts answers before a step and reads recorded
 * requests after it. SetUp makes the parts, dependencies() wires them, and makeController creates
 * the controller, so that anything read at launch must be arranged before that call. Code on the
 * main executor moves on only while a test turns it, which runToEnd, await and settle do with a
 * limit of 20 seconds. Expectations on arguments sit inside the fakes, so a wrong flag or policy
 * fails the test at the call. TearDown waits for running work before it removes the scratch
 * folder.
 */
#pragma once
// Shared fixture of the Restore All controller tests: the real plan store and Finder icon backup store on a
// scratch folder, real user defaults, a manual main executor and clock, a mutation coordinator of its own, and
// scripted fakes of everything else the run reaches (the appearance store, the category icons, the saved
// application icons, the privileged helper, the classifier and the Finder restore). Every fake records its calls.
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Dispatch.h"
#include "platform/Error.h"
#include "platform/Logger.h"
#include "platform/UserDefaults.h"
#include "mutations/MutationsTestSupport.h"
#include "restoreall/IconRestoreAllController.h"
#include "rules/MainActorClock.h"

namespace quillet::restoreall::testing {

namespace fs = std::filesystem;
using Status = IconRestoreAllStatus;
using Item = contract::QuilletHelperTransactionInventoryItem;
using State = contract::QuilletIconCacheTransactionState;
using Source = IconRestoreAllDirectTarget::Source;

// The description is the part the tests look for, since it ends up in the messages shown to the
// user.
inline platform::Error testError(const std::string& description, std::int64_t code = 1) {
  return platform::Error{"test", code, nlohmann::json::object(), description};
}

// Only the inode varies, so the same number names the same file in a ledger record, an override
// and a direct target.
inline rules::RuleTargetIdentity fileIdentity(std::uint64_t inode) {
  return rules::RuleTargetIdentity::fileSystem(1, inode, 100, 0, 1);
}

// Time passes only when the test advances it (the item action tests' clock).
using mutations::testing::ManualClock;

// Holds the live appearance in memory and changes it the way a run expects: prepareRestoreAll
// drops the wishes (theme, overrides, enabled rules) and reconcileAll then deals with the ledger
// of applied icons. Tests edit current directly to arrange a state.
class FakeAppearance final : public RestoreAllAppearance {
 public:
  rules::AppearanceSnapshot current;
  rules::UUID identity = rules::UUID::random();
  std::optional<platform::Error> prepareError;
  int prepareCalls = 0;
  // The report is scripted apart from the ledger, so a test can pair any report with any remaining
  // records.
  rules::AppearanceReconciliationReport report;
  // What the reconciliation does to the ledger; default: every live record is restored and removed.
  std::function<void(rules::AppearanceSnapshot&)> reconcileEffect;
  int reconcileCalls = 0;

  rules::AppearanceSnapshot snapshot() const override { return current; }
  rules::UUID desiredStateMutationIdentity() const override { return identity; }
  // A theme, an override or an enabled rule counts at once. Otherwise the ledger decides, filtered
  // by restoreAllLedgerSet, so a store holding just a failed record counts as unchanged.
  bool hasAppearanceChanged() const override {
    if (current.activeTheme || !current.itemOverrides.empty()) return true;
    for (const rules::IconRule& rule : current.userRules)
      if (rule.isEnabled) return true;
    return !restoreAllLedgerSet(current.appliedLedger).empty();
  }
  void prepareRestoreAll(const rules::AppearanceDesiredStateToken& expected, rules::Date) override {
    ++prepareCalls;
    // Thrown before anything is altered, so a failed preparation leaves the wishes and the
    // identity as they were, while the call is still counted.
    if (prepareError) throw platform::ErrorException(*prepareError);
    // The token must carry the identity that is current now; one taken before another change would
    // not match.
    EXPECT_EQ(expected.mutationIdentity, identity);
    current.itemOverrides.clear();
    current.activeTheme.reset();
    // Rules are switched off and not deleted, and the ledger is left alone, because the applied
    // icons still have to be restored by reconcileAll.
    for (rules::IconRule& rule : current.userRules) rule.isEnabled = false;
    // A new identity marks the state as changed, so a token taken before this call no longer
    // matches.
    identity = rules::UUID::random();
  }
  QCoro::Task<rules::AppearanceReconciliationReport> reconcileAll(bool allowsRegistration) override {
    EXPECT_TRUE(allowsRegistration);
    ++reconcileCalls;
    // A scripted effect replaces the default clearing completely. An effect that does nothing
    // therefore leaves the records behind.
    if (reconcileEffect) {
      reconcileEffect(current);
    } else {
      current.appliedLedger.clear();
    }
    co_return rules::AppearanceReconciliationReport(report);  // a copy: co_return moves from what it names
  }

  // Adds a ledger record and, when a path is given, an override for the same identity. Without a
  // path there is a record but no wish behind it.
  void addLedger(const rules::RuleTargetIdentity& identity, rules::AppliedTargetStatus status,
                 std::optional<std::string> overridePath = std::nullopt) {
    rules::AppliedTargetRecord record;
    record.targetIdentity = identity;
    record.status = std::move(status);
    current.appliedLedger.push_back(record);
    if (overridePath) {
      rules::ItemIconOverride value;
      value.targetIdentity = identity;
      value.pathHint = *overridePath;
      current.itemOverrides.push_back(value);
    }
  }
};

// Stands in for the category icons. What is held in memory and what is saved are two independent
// numbers, because the audit reports them on separate lines and either can remain without the
// other.
class FakeCategories final : public RestoreAllCategories {
 public:
  bool busy = false;
  std::size_t held = 0;
  std::vector<std::string> marked;
  std::optional<platform::Error> markError;
  categories::BulkRestoreReport report;
  std::optional<platform::Error> restoreError;
  std::size_t saved = 0;
  std::optional<platform::Error> savedError;
  int markCalls = 0;

  bool isBusy() const override { return busy; }
  std::size_t overrideCount() const override { return held; }
  // The call is counted even when it fails, so a test can tell a failed marking from one that was
  // never tried.
  std::vector<std::string> markAllForRestore() override {
    ++markCalls;
    if (markError) throw platform::ErrorException(*markError);
    return marked;
  }
  QCoro::Task<categories::BulkRestoreReport> restoreAllPendingOverrides(bool a, bool b, bool c, bool d, bool e) override {
    // Pins the exact combination of flags the controller passes: true, false, true, false, false.
    EXPECT_TRUE(a);
    EXPECT_FALSE(b);
    EXPECT_TRUE(c);
    EXPECT_FALSE(d);
    EXPECT_FALSE(e);
    // Inside a coroutine the exception is delivered to whoever awaits the task. It comes before
    // held is cleared, so a failed restore still leaves overrides for the audit to count.
    if (restoreError) throw platform::ErrorException(*restoreError);
    // Clears just the number in memory; saved keeps its scripted value, so a test can have saved
    // icons left over after a restore.
    held = 0;
    co_return categories::BulkRestoreReport(report);
  }
  std::size_t savedOverrideCount() override {
    if (savedError) throw platform::ErrorException(*savedError);
    return saved;
  }
};

// The scripted neighbours of the controller.
struct FakeWorld {
  // Serves twice: it is what the preparation step returns and what the restore step is expected to
  // receive back unchanged.
  systemicons::SystemIconOverrideRestoreInventory prepared;
  std::optional<platform::Error> prepareSavedError;
  systemicons::SystemIconRestoreAllResult savedResult;
  std::optional<platform::Error> savedRestoreError;
  // Separate from prepared, so a run can restore one set and the audit can still find another.
  systemicons::SystemIconOverrideRestoreInventory savedInventory;
  std::optional<platform::Error> savedInventoryError;
  std::function<void()> onSavedInventory;  // runs at the audit's read

  std::optional<platform::Error> preflightError;
  std::vector<bool> preflightRegistration;
  // Each inventory request takes the front answer; the last answer repeats.
  std::deque<HelperInventoryResult> inventories{HelperInventoryResult(std::vector<Item>{})};
  std::vector<std::string> helperRequests;   // "restore OP gen path|-" / "abort OP gen path"
  // Shared by restore and abort requests. An operation without an entry succeeds, since no value
  // stands for success.
  std::map<std::string, HelperResult> helperResults;  // by OP
  // A missing path and a path mapped to no value both mean that the application could not be
  // found.
  std::map<std::string, std::optional<rules::RuleTarget>> installed;  // recorded path -> resolved target
  std::map<std::string, std::string> generations;                    // resolved path -> current generation

  std::map<std::string, rules::RuleTarget> classified;               // path -> target
  // Looked up before classified, so an error can be set for a path that fileTarget has already
  // registered.
  std::map<std::string, platform::Error> classifyErrors;
  std::map<std::string, HelperResult> restoreIconResults;            // path -> result (default success)
  std::vector<std::pair<std::string, std::optional<std::string>>> restoredIcons;
  std::vector<std::string> invalidated;
  std::vector<std::vector<std::string>> posted;

  rules::AppearanceSnapshot savedAppearance;
  std::optional<platform::Error> savedAppearanceError;
  // The store probe runs on the utility queue: what it reads and counts is shared with it and atomic.
  struct Probe {
    std::atomic<bool> answer{true};
    std::atomic<int> calls{0};
  };
  // Held by shared pointer so that a probe still running on the utility queue keeps its data when
  // a test replaces the world.
  std::shared_ptr<Probe> probe = std::make_shared<Probe>();
  std::vector<systemicons::SystemIconRefreshTarget> refreshed;
  int waitedForReplay = 0;
};

class ControllerFixture : public ::testing::Test {
 public:
  void SetUp() override {
    // A random folder name keeps tests that run at the same time from sharing stores or
    // preferences.
    dir = fs::temp_directory_path() / ("quillet-restoreall-" + rules::UUID::random().string());
    fs::create_directories(dir / "Preferences");
    main = std::make_shared<platform::ManualMainExecutor>();
    // Installed before the coordinator, clock and stores are made, so that shared users and the
    // fixture's own objects work with the same executor.
    platform::MainExecutor::setShared(main);
    sink = std::make_shared<platform::CapturingLogSink>();
    // The sink is global to the process, so the old one is kept for TearDown to put back.
    previousSink = platform::Logger::setSink(sink);
    coordinator = mutations::IconMutationCoordinator::make(*main);
    clock = std::make_shared<ManualClock>(*main);
    defaults = std::make_shared<platform::UserDefaults>("orvex.Quillet", dir / "Preferences");
    // Just the path is chosen here; the Preferences folder is the only one SetUp creates itself.
    // Tests rely on the backup folder not existing at the start.
    planStore = std::make_shared<IconRestoreAllPlanStore>(dir / "Appearance" / "RestoreAll");
    backupStore = std::make_shared<finder::FinderIconBackupStore>(dir / "FinderIconBackups");
    appearance = std::make_shared<FakeAppearance>();
    categories = std::make_shared<FakeCategories>();
  }
  void TearDown() override {
    // The order matters: work in progress may still use the stores, so it must end before the
    // controller is released and the folder removed. Callbacks queued by the release are run while
    // the fixture still exists.
    if (controller) settle(*controller);
    controller.reset();
    main->runPending();
    platform::Logger::setSink(previousSink);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  // Shared stores are copied into the result, so replacing a fixture member later does not affect
  // a controller already made. The executor and the coordinator are passed as bare pointers and
  // must outlive the controller.
  IconRestoreAllController::Dependencies dependencies() {
    IconRestoreAllController::Dependencies d;
    d.defaults = defaults;
    d.planStore = planStore;
    d.finderBackupStore = backupStore;
    d.coordinator = coordinator.get();
    d.mainExecutor = main.get();
    d.clock = clock;
    d.logSubsystem = "orvex.Quillet";
    // The callbacks keep the address of the world and not a copy, so changes a test makes after
    // makeController are seen at the next call. Assigning a new FakeWorld to the member keeps that
    // address.
    FakeWorld* w = &world;
    d.waitForStartupReapply = [w]() -> QCoro::Task<void> {
      ++w->waitedForReplay;
      co_return;
    };
    d.prepareRestoreAllSavedIcons = [w]() -> QCoro::Task<systemicons::SystemIconOverrideRestoreInventory> {
if (w->prepareSavedError) throw platform::ErrorException(*w->prepareSavedError);
      co_return systemicons::SystemIconOverrideRestoreInventory(w->prepared);
    };
    d.restorePreparedSavedIcons = [w](const systemicons::SystemIconOverrideRestoreInventory& inventory,
                                      bool showsErrors, bool allowsRegistration,
                                      const finder::SystemIconRefreshDisposition& disposition)
        -> QCoro::Task<systemicons::SystemIconRestoreAllResult> {
      EXPECT_FALSE(showsErrors);
      EXPECT_TRUE(allowsRegistration);
      EXPECT_EQ(disposition.kind, finder::SystemIconRefreshDisposition::Kind::batched);
EXPECT_EQ(inventory, w->prepared);
      if (w->savedRestoreError) throw platform::ErrorException(*w->savedRestoreError);
      co_return systemicons::SystemIconRestoreAllResult(w->savedResult);
    };
    d.savedRestoreInventory = [w]() -> QCoro::Task<systemicons::SystemIconOverrideRestoreInventory> {
      // The hook runs before the error and the inventory are read, so it can look at the state at
      // the moment of the audit or still change the answer.
      if (w->onSavedInventory) w->onSavedInventory();
      if (w->savedInventoryError) throw platform::ErrorException(*w->savedInventoryError);
      co_return systemicons::SystemIconOverrideRestoreInventory(w->savedInventory);
    };
    d.makeRefreshBatch = [w] {
      return finder::SystemIconRefreshBatch::make(
          [w](std::vector<systemicons::SystemIconRefreshTarget> targets,
              std::shared_ptr<systemicons::SystemIconRefreshCompletion> completion) {
            // Targets of all batches are appended to one list, and the batch is reported finished
            // at once, so a run never waits here.
            w->refreshed.insert(w->refreshed.end(), targets.begin(), targets.end());
            completion->finish();
          });
    };
    d.allowNewApprovalCycle = [] {};
    d.prepareHelper = [w](bool registrationAllowed, IconRestoreAllController::HelperCompletion completion) {
      w->preflightRegistration.push_back(registrationAllowed);
      // Answers before the call returns, so the controller must cope with a completion that runs
      // inside its own request.
      completion(w->preflightError);
    };
    d.inventoryTransactions = [w](IconRestoreAllController::RegistrationPolicy policy,
                                  std::function<void(HelperInventoryResult)> completion) {
      EXPECT_EQ(policy, IconRestoreAllController::RegistrationPolicy::requireEnabled);
      HelperInventoryResult answer = w->inventories.front();
      // The answer is copied first and removed only if another follows. With A and B scripted, the
      // requests get A, B, B and so on.
      if (w->inventories.size() > 1) w->inventories.pop_front();
      completion(std::move(answer));
    };
    d.restoreTransaction = [w](const std::string& op, const std::string& gen,
                               const std::optional<fs::path>& applicationURL,
                               IconRestoreAllController::RegistrationPolicy policy,
                               IconRestoreAllController::HelperCompletion completion) {
      EXPECT_EQ(policy, IconRestoreAllController::RegistrationPolicy::requireEnabled);
      // Written down before the result is looked up, so failed requests appear in the list too. A
      // dash stands for a restore sent without an application path.
      w->helperRequests.push_back("restore " + op + " " + gen + " " +
                                  (applicationURL ? applicationURL->string() : std::string("-")));
      completion(w->helperResults.count(op) ? w->helperResults[op] : std::nullopt);
    };
    d.abortFinderLayerMutation = [w](const fs::path& applicationURL, const std::string& op, const std::string& gen,
                                     IconRestoreAllController::RegistrationPolicy policy,
                                     IconRestoreAllController::HelperCompletion completion) {
      EXPECT_EQ(policy, IconRestoreAllController::RegistrationPolicy::requireEnabled);
      w->helperRequests.push_back("abort " + op + " " + gen + " " + applicationURL.string());
      completion(w->helperResults.count(op) ? w->helperResults[op] : std::nullopt);
    };
    // Returns the path up to the first component ending in ".app":
    // "/Applications/A.app/Contents/B.app" gives "/Applications/A.app". A path without such a
    // component, or no path, gives an empty string.
    d.helperApplicationPath = [](const std::optional<fs::path>& url) -> std::string {
      if (!url) return "";
      fs::path cut;
      for (const fs::path& part : *url) {
        cut /= part;
        const std::string name = part.string();
        // The length must exceed 4, so a component that is just ".app" does not count as an
        // application.
        if (name.size() > 4 && name.substr(name.size() - 4) == ".app") return cut.string();
      }
      return "";
    };
    d.isHelperEnabled = [] { return true; };
    d.resolveInstalledApplicationTarget = [w](const std::string& path,
                                              const std::string&) -> std::optional<rules::RuleTarget> {
      const auto found = w->installed.find(path);
      return found == w->installed.end() ? std::nullopt : found->second;
    };
    d.targetGenerationIdentifier = [w](const std::string& path, const std::string&) -> std::string {
      const auto found = w->generations.find(path);
      // An application without a scripted generation is an error and not an empty identifier, so a
      // test has to state the generation it wants compared.
      if (found == w->generations.end()) throw platform::ErrorException(testError("no generation for " + path));
      return found->second;
    };
    d.classify = [w](const std::string& path) -> rules::RuleTarget {
      if (w->classifyErrors.count(path)) throw platform::ErrorException(w->classifyErrors.at(path));
      const auto found = w->classified.find(path);
      // Unknown paths fail as missing items do, so a target has to be registered, usually through
      // fileTarget, before the controller can classify it.
      if (found == w->classified.end()) throw platform::ErrorException(testError("The item is missing: " + path));
      return found->second;
    };
    d.restoreIcon = [w](const std::string& path, const std::optional<std::string>& bundleIdentifier,
                        finder::SystemIconRefreshDisposition, IconRestoreAllController::HelperCompletion completion) {
      // The path and the optional bundle identifier are recorded in call order, before success or
      // failure is decided.
      w->restoredIcons.emplace_back(path, bundleIdentifier);
      completion(w->restoreIconResults.count(path) ? w->restoreIconResults[path] : std::nullopt);
    };
    d.invalidateCachedImages = [w](const std::string& path) { w->invalidated.push_back(path); };
    d.postRefreshFolderIcons = [w](const std::vector<std::string>& items) { w->posted.push_back(items); };
    d.loadSavedAppearance = [w] {
      if (w->savedAppearanceError) throw platform::ErrorException(*w->savedAppearanceError);
      return w->savedAppearance;
    };
    // Captures the probe and not the world, because this callback runs on another queue, where
    // touching the world's plain members would race with the test.
    d.probeIndexedStoreWork = [probe = w->probe] {
      ++probe->calls;
      return probe->answer.load();
    };
    return d;
  }

  std::shared_ptr<IconRestoreAllController> makeController() {
    controller = IconRestoreAllController::make(dependencies());
    // Connected after the controller is made, so changes during construction are not in statuses.
    // The controller's current status is stored at each signal, which keeps the order of the
    // changes.
    QObject::connect(controller.get(), &IconRestoreAllController::statusChanged, [this] {
      statuses.push_back(controller->status());
    });
    return controller;
  }

  // Starts a run and waits until it has ended.
  void runToEnd(bool otherBusy = false) {
    controller->beginRestoreAll(appearance, categories, otherBusy);
    // A fatal failure leaves just this helper; the calling test goes on with its next line.
    ASSERT_TRUE(main->runUntil([&] { return !controller->isRestoring(); }, std::chrono::seconds(20)));
    // Runs what the end of the run has queued, so that a test sees the settled state.
    main->runPending();
  }

  // Waits until the controller's run and every store refresh it started have ended.
  void settle(const IconRestoreAllController& settling) {
    // Both conditions are needed: a refresh of the store work can still be going on after the run
    // itself has ended.
    EXPECT_TRUE(main->runUntil([&] { return !settling.isRestoring() && !settling.isRefreshingIndexedStoreWork(); },
                               std::chrono::seconds(20)));
  }

  template <class T>
  T await(QCoro::Task<T> task) {
    auto result = std::make_shared<std::optional<T>>();
    // Captures nothing and takes everything as parameters, since parameters are kept in the
    // coroutine's own frame while captures would live in the local lambda. The shared result stays
    // valid even if the task finishes after the wait was given up.
    auto runner = [](QCoro::Task<T> inner, std::shared_ptr<std::optional<T>> out) -> QCoro::Task<void> {
      out->emplace(co_await std::move(inner));
    };
    [[maybe_unused]] QCoro::Task<void> running = runner(std::move(task), result);
    EXPECT_TRUE(main->runUntil([&] { return result->has_value(); }, std::chrono::seconds(20)));
    return std::move(**result);
  }

  // A task without a value cannot fill an optional, so a shared flag marks its end instead.
  void await(QCoro::Task<void> task) {
    auto done = std::make_shared<bool>(false);
    auto runner = [](QCoro::Task<void> inner, std::shared_ptr<bool> finished) -> QCoro::Task<void> {
      co_await std::move(inner);
      *finished = true;
    };
    [[maybe_unused]] QCoro::Task<void> running = runner(std::move(task), done);
    EXPECT_TRUE(main->runUntil([&] { return *done; }, std::chrono::seconds(20)));
  }

  // A file target that the fake classifier knows at its path.
  IconRestoreAllDirectTarget fileTarget(std::uint64_t inode, const std::string& path, Source source = Source::appearanceOverride) {
    rules::RuleTarget target;
    target.identity = fileIdentity(inode);
    target.url = path;
    // The fake classifier gets the same identity that goes into the target, so the item looks
    // unchanged on disk. A test that wants a replaced or missing item changes this entry
    // afterwards.
    world.classified[path] = target;
    return IconRestoreAllDirectTarget{fileIdentity(inode), path, source};
  }

  void setStrings(const char* key, const std::vector<std::string>& values) {
    platform::plist::Array array;
    for (const std::string& value : values) array.push_back(platform::plist::Value(value));
    defaults->set(key, platform::plist::Value(std::move(array)));
  }
  std::optional<std::vector<std::string>> strings(const char* key) const {
    const std::optional<platform::plist::Array> array = defaults->array(key);
    // A missing list is kept apart from an empty one, so a test can tell a removed key from a list
    // that was emptied.
    if (!array) return std::nullopt;
    std::vector<std::string> values;
    // Expects strings throughout; an element of another type makes std::get throw and fails the
    // test.
    for (const platform::plist::Value& value : *array) values.push_back(std::get<std::string>(value.storage));
    return values;
  }

  fs::path dir;
  std::shared_ptr<platform::ManualMainExecutor> main;
  std::shared_ptr<platform::CapturingLogSink> sink;
  std::shared_ptr<platform::LogSink> previousSink;
  std::shared_ptr<mutations::IconMutationCoordinator> coordinator;
  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<platform::UserDefaults> defaults;
  std::shared_ptr<IconRestoreAllPlanStore> planStore;
  std::shared_ptr<finder::FinderIconBackupStore> backupStore;
  std::shared_ptr<FakeAppearance> appearance;
  std::shared_ptr<FakeCategories> categories;
  // Declared before the controller, so it is destroyed after it and the address held by the
  // callbacks stays valid.
  FakeWorld world;
  std::shared_ptr<IconRestoreAllController> controller;
  // Every signalled status in order, with an empty entry for each time the status was cleared.
  // Making another controller does not reset the list.
  std::vector<std::optional<Status>> statuses;
};

}  // namespace quillet::restoreall::testing
