#pragma once
// Helpers of the reconciliation tests: a manual clock, a scripted applier that records every call and can
// hold an apply or a batch end open, a persistence wrapper over the real file store that can refuse chosen
// saves, a counting scanner over the real scanner, and a fixture that builds a store over all of them on a
// temporary tree with a manual main executor.
#include <chrono>
#include <deque>
#include <future>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include "platform/Dispatch.h"
#include "platform/Error.h"
#include "rules/AppearancePersistence.h"
#include "rules/AppearanceStore.h"
#include "rules/AppearanceStoreAwaiting.h"
#include "rules/LocalIconTargetScanner.h"
#include "rules/MainActorClock.h"
#include "RulesTestSupport.h"

namespace quillet::rules::testing {

using namespace std::chrono_literals;

// Time passes only when the test says so; due work runs on the calling thread (the main actor).
class ManualClock final : public MainActorClock {
 public:
  std::chrono::nanoseconds now{0};
  std::vector<std::chrono::nanoseconds> requestedDelays;

  std::shared_ptr<ScheduledMainActorWork> schedule(std::chrono::nanoseconds delay, std::function<void()> work) override {
    auto handle = std::make_shared<ScheduledMainActorWork>();
    entries_.push_back({now + delay, handle, std::move(work)});
    requestedDelays.push_back(delay);
    return handle;
  }
  // Work scheduled and neither run nor cancelled.
  std::size_t pending() const {
    std::size_t n = 0;
    for (const Entry& e : entries_) n += e.handle->isCancelled() ? 0 : 1;
    return n;
  }
  // Moves time forward and runs what fell due, earliest first; returns how many ran.
  int advance(std::chrono::nanoseconds by) {
    now += by;
    int ran = 0;
    for (;;) {
      auto due = entries_.end();
      for (auto it = entries_.begin(); it != entries_.end(); ++it)
        if (it->due <= now && (due == entries_.end() || it->due < due->due)) due = it;
      if (due == entries_.end()) return ran;
      Entry entry = std::move(*due);
      entries_.erase(due);
      if (entry.handle->isCancelled()) continue;
      entry.work();
      ++ran;
    }
  }

 private:
  struct Entry {
    std::chrono::nanoseconds due;
    std::shared_ptr<ScheduledMainActorWork> handle;
    std::function<void()> work;
  };
  std::vector<Entry> entries_;
};

inline platform::Error helperError(std::int64_t code) {
  return platform::Error{kPrivilegedHelperErrorDomain, code, nlohmann::json::object(),
                         "Helper failure " + std::to_string(code) + "."};
}

// What one apply or restore does.
struct ScriptedOutcome {
  std::optional<platform::Error> error;
  bool hold = false;                // stays open until release()
  std::function<void()> during;     // runs on the main actor when the call starts
};

inline ScriptedOutcome failWith(platform::Error error) {
  ScriptedOutcome outcome;
  outcome.error = std::move(error);
  return outcome;
}
inline ScriptedOutcome holdOpen() {
  ScriptedOutcome outcome;
  outcome.hold = true;
  return outcome;
}
inline ScriptedOutcome whileRunning(std::function<void()> during) {
  ScriptedOutcome outcome;
  outcome.during = std::move(during);
  return outcome;
}

// The applier of the tests. Targets are named by their bundle identifier or their file name.
class FakeApplier final : public IconRuleApplying {
 public:
  explicit FakeApplier(platform::MainExecutor& main) : main_(main) {}

  std::vector<std::string> calls;  // "begin:0|1", "end", "apply:<name>", "restore:<name>", "ahead:<n1>,<n2>"
  std::map<std::string, std::deque<ScriptedOutcome>> scripted;
  std::optional<std::string> epoch;
  bool holdEnd = false;
  std::function<void()> duringEnd;

  static std::string nameOf(const RuleTarget& target) {
    if (const auto* application = target.identity.application()) return application->bundleIdentifier.str();
    const std::size_t slash = target.url.find_last_of('/');
    return target.url.substr(slash + 1);
  }
  void script(const std::string& name, ScriptedOutcome outcome) { scripted[name].push_back(std::move(outcome)); }
  bool isHolding() const { return held_ != nullptr && !held_->isResumed(); }
  void release() {
    if (auto gate = std::exchange(held_, nullptr)) gate->resume(true);
  }
  std::vector<std::string> callsStartingWith(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& c : calls)
      if (c.starts_with(prefix)) out.push_back(c);
    return out;
  }

  void beginReconciliationBatch(bool allows) override { calls.push_back(std::string("begin:") + (allows ? "1" : "0")); }
  std::optional<std::string> iconServicesIndexEpoch() const override { return epoch; }
  QCoro::Task<void> apply(RuleIconReference, RuleTarget target) override {
    co_await run("apply:", target);
  }
  QCoro::Task<void> restore(RuleTarget target) override { co_await run("restore:", target); }
  QCoro::Task<void> endReconciliationBatch() override {
    calls.push_back("end");
    if (duringEnd) std::exchange(duringEnd, nullptr)();
    if (holdEnd) {
      holdEnd = false;
      held_ = std::make_shared<awaiting::MainActorContinuation<bool>>(main_);
      auto gate = held_;
      co_await *gate;
    }
  }
  void applyAhead(std::vector<UpcomingIconApplication> upcoming) override {
    std::string line = "ahead:";
    for (std::size_t i = 0; i < upcoming.size(); ++i) {
      if (i) line += ',';
      line += nameOf(upcoming[i].target);
    }
    calls.push_back(line);
  }

 private:
  QCoro::Task<void> run(const char* kind, const RuleTarget& target) {
    const std::string name = nameOf(target);
    calls.push_back(kind + name);
    ScriptedOutcome outcome;
    auto it = scripted.find(name);
    if (it != scripted.end() && !it->second.empty()) {
      outcome = std::move(it->second.front());
      it->second.pop_front();
    }
    if (outcome.during) outcome.during();
    if (outcome.hold) {
      held_ = std::make_shared<awaiting::MainActorContinuation<bool>>(main_);
      auto gate = held_;
      co_await *gate;
    }
    if (outcome.error) throw platform::ErrorException(*outcome.error);
  }

  platform::MainExecutor& main_;
  std::shared_ptr<awaiting::MainActorContinuation<bool>> held_;
};

// The real file store; chosen saves (counted from 1) fail before anything is written.
class FaultyPersistence final : public AppearancePersisting {
 public:
  explicit FaultyPersistence(std::shared_ptr<AppearancePersistence> real) : real(std::move(real)) {}
  std::shared_ptr<AppearancePersistence> real;
  std::set<int> failingSaves;
  int saves = 0;
  int loads = 0;

  AppearanceSnapshot load() override {
    ++loads;
    return real->load();
  }
  AppearanceSnapshot save(const AppearanceSnapshot& snapshot, std::uint64_t expectedRevision) override {
    ++saves;
    if (failingSaves.contains(saves))
      throw platform::ErrorException(platform::posixFileError((real->directoryURL() / "appearance-v1.json").string(), 28));
    return real->save(snapshot, expectedRevision);
  }
  // The checkpoints' save: counted and refused alike, then the real store's own.
  std::optional<AppearanceSnapshot> saveLedger(AppearanceSnapshot base, const AppearanceLedgerDocument& ledger,
                                               std::uint64_t expectedRevision) override {
    ++saves;
    if (failingSaves.contains(saves))
      throw platform::ErrorException(platform::posixFileError((real->directoryURL() / "appearance-v1.json").string(), 28));
    return real->saveLedger(std::move(base), ledger, expectedRevision);
  }
};

// The real scanner, counted, with a hook that runs on the scanning thread before the result is returned.
class CountingScanner final : public IconRuleTargetScanning {
 public:
  explicit CountingScanner(std::shared_ptr<LocalIconTargetScanner> real) : real(std::move(real)) {}
  std::shared_ptr<LocalIconTargetScanner> real;
  mutable std::mutex mutex;
  mutable std::vector<RuleScanRequirements> requests;
  mutable std::function<void()> beforeReturn;  // runs once

  RuleScanResult scanTargets(const std::vector<RuleRoot>& roots, const RuleScanRequirements& requirements) const override {
    RuleScanResult result = real->scanTargets(roots, requirements);
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex);
      requests.push_back(requirements);
      hook = std::exchange(beforeReturn, nullptr);
    }
    if (hook) hook();
    return result;
  }
  RuleScanResult resolveInstalledApplications(const std::set<std::string>& ids) const override {
    return real->resolveInstalledApplications(ids);
  }
  std::size_t scans() const {
    std::lock_guard lock(mutex);
    return requests.size();
  }
};

// Holds a scan open (on its thread) until the test opens the gate; never longer than 60 s.
class ScanGate final {
 public:
  void holdNextScan(CountingScanner& scanner) {
    std::shared_future<void> opened = opened_.get_future().share();
    std::lock_guard lock(scanner.mutex);
    scanner.beforeReturn = [opened] { opened.wait_for(std::chrono::seconds(60)); };
  }
  void open() { opened_.set_value(); }

 private:
  std::promise<void> opened_;
};

// What a started reconciliation produced.
struct Served {
  bool done = false;
  AppearanceReconciliationReport report;
};

inline QCoro::Task<void> serveInto(QCoro::Task<AppearanceReconciliationReport> task, std::shared_ptr<Served> out,
                                   std::vector<std::string>* order = nullptr, std::string name = {}) {
  out->report = co_await std::move(task);
  out->done = true;
  if (order) order->push_back(name);
}

class ReconciliationFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir->path() / "root";
    apps = dir->path() / "Applications";
    fs::create_directories(root);
    fs::create_directories(apps);
    fs::create_directories(dir->path() / "home");
    classifier = std::make_shared<IconTargetClassifier>();
    classifier->homeDirectory = (dir->path() / "home").string();
    classifier->installedApplicationSearchRoots = {apps.string()};
    classifier->installedApplicationURLCandidatesResolver = [this](const std::string& id) {
      auto it = locations.find(id);
      return it == locations.end() ? std::vector<std::string>{} : std::vector<std::string>{it->second};
    };
    auto scannerImpl = std::make_shared<LocalIconTargetScanner>();
    scannerImpl->classifier = *classifier;
    scannerImpl->homeDirectory = classifier->homeDirectory;
    scannerImpl->discoveryFolders = {apps.string()};
    scanner = std::make_shared<CountingScanner>(scannerImpl);
    AppearancePersistence::Options persistenceOptions;
    persistenceOptions.searchRoots = std::vector<std::string>{apps.string()};
    persistence = std::make_shared<FaultyPersistence>(
        std::make_shared<AppearancePersistence>(supportFolder(), persistenceOptions));
    applier = std::make_shared<FakeApplier>(main);
    clock = std::make_shared<ManualClock>();
  }

  fs::path supportFolder() const { return dir->path() / "Support" / "Appearance"; }

  // A second writer of the same document on disk.
  AppearancePersistence otherWriter() const {
    AppearancePersistence::Options options;
    options.searchRoots = std::vector<std::string>{apps.string()};
    return AppearancePersistence(supportFolder(), options);
  }

  // Stores the document before the store loads it.
  void seed(const std::function<void(AppearanceSnapshot&)>& change) {
    AppearanceSnapshot s = persistence->real->load();
    change(s);
    persistence->real->save(s, s.revision);
  }

  // The document size the store's passes plan within (0: the stored document's cap).
  std::size_t maximumDocumentBytes = 0;
  // Whether the store reads its document on its worker (as the application's does).
  bool loadsInBackground = false;
  // The store over the fake applier, or over the given one.
  AppearanceStore& makeStore(std::shared_ptr<IconRuleApplying> with = nullptr) {
    AppearanceStore::Options options;
    options.ownershipSearchRoots = std::vector<std::string>{apps.string()};
    options.classifier = classifier;
    options.logSubsystem = "orvex.Quillet";
    options.mainExecutor = &main;
    options.clock = clock;
    if (maximumDocumentBytes) options.maximumDocumentBytes = maximumDocumentBytes;
    if (loadsInBackground) options.loadsInBackground = true;
    store = std::make_unique<AppearanceStore>(persistence, scanner, with ? with : applier, std::move(options));
    return *store;
  }

  // An application bundle that the classifier finds by its identifier.
  fs::path makeApplication(const std::string& bundleIdentifier) {
    fs::path bundle = makeBundle(apps, bundleIdentifier + ".app", R"({"CFBundleIdentifier":")" + bundleIdentifier + R"("})");
    locations[bundleIdentifier] = bundle.string();
    return bundle;
  }

  RuleRoot ruleRoot(const char* id, const fs::path& path) const {
    return RuleRoot{uuid(id), "Root", path.string(), std::nullopt, false, std::nullopt};
  }

  std::shared_ptr<Served> start(QCoro::Task<AppearanceReconciliationReport> task, std::vector<std::string>* order = nullptr,
                                std::string name = {}) {
    auto out = std::make_shared<Served>();
    [[maybe_unused]] auto runner = serveInto(std::move(task), out, order, std::move(name));
    return out;
  }
  // Runs main-actor work and polls predicate (which may depend on other threads) for at most 60 s.
  bool pumpUntil(const std::function<bool()>& predicate) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline)
      if (main.runUntil(predicate, 5ms)) return true;
    return predicate();
  }
  AppearanceReconciliationReport reconcileAll(bool allows = false) {
    auto served = start(store->reconcile(AppearanceReconciliationScope::all(), allows));
    EXPECT_TRUE(pumpUntil([&] { return served->done; }));
    return served->report;
  }
  // The target of an item on disk as the classifier sees it.
  RuleTarget targetOf(const fs::path& path) const { return classifier->classify(path.string(), {}, true); }
  std::vector<AppliedTargetRecord> storedLedger() { return persistence->real->load().appliedLedger; }
  const AppliedTargetRecord* storedRecord(const std::vector<AppliedTargetRecord>&&, const fs::path&) const = delete;
  const AppliedTargetRecord* storedRecord(const std::vector<AppliedTargetRecord>& ledger, const fs::path& path) const {
    for (const AppliedTargetRecord& r : ledger)
      if (r.pathHint.str() == path.string()) return &r;
    return nullptr;
  }

  // Starts the test over in a new temporary tree with a new store (for tables of cases).
  void freshStart() {
    store.reset();
    locations.clear();
    main.runPending();
    dir = std::make_unique<TemporaryDirectory>();
    SetUp();
  }

  std::unique_ptr<TemporaryDirectory> dir = std::make_unique<TemporaryDirectory>();
  fs::path root;
  fs::path apps;
  std::map<std::string, std::string> locations;
  platform::ManualMainExecutor main;
  std::shared_ptr<IconTargetClassifier> classifier;
  std::shared_ptr<CountingScanner> scanner;
  std::shared_ptr<FaultyPersistence> persistence;
  std::shared_ptr<FakeApplier> applier;
  std::shared_ptr<ManualClock> clock;
  std::unique_ptr<AppearanceStore> store;
};

// A user rule for files of a content type, or for an application.
inline IconRule textRule(const char* id, const char* icon) {
  return rule(id, RuleMatcher::contentType("public.plain-text"), icon);
}
inline IconRule applicationRule(const char* id, const std::string& bundleIdentifier, const char* icon) {
  return rule(id, RuleMatcher::application(bundleIdentifier), icon);
}

}  // namespace quillet::rules::testing
