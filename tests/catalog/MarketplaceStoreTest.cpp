// The catalog store's state machine against a scripted catalog service and a clock moved by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>

#include "CatalogTestSupport.h"
#include "catalog/MarketplaceStore.h"

namespace quillet::catalog {
namespace {

using namespace testsupport;

// Keeps every request's completion until the test answers it.
class ScriptedCatalog final : public CatalogService {
 public:
  // Keeps force next to the completion, so a test can tell a normal request from the forced one
  // that follows it.
  struct AssignmentsCall {
    std::int64_t id;
    bool force;
    ServiceCompletion<ThemeAssignmentsData> completion;
  };
  void fetchThemes(ServiceCompletion<std::vector<RemoteTheme>> completion) override {
    themeCalls.push_back(std::move(completion));
  }
  void fetchIcons(std::int64_t id, ServiceCompletion<std::vector<RemoteIcon>> completion) override {
    iconCalls.push_back({id, std::move(completion)});
  }
  void fetchAssignments(std::int64_t id, bool force, ServiceCompletion<ThemeAssignmentsData> completion) override {
    assignmentCalls.push_back({id, force, std::move(completion)});
  }
  using CatalogService::downloadIcon;
  // Fails inside the call and hands back no task. The tests in this file script lists and
  // assignments, not image downloads.
  std::shared_ptr<platform::URLSessionTask> downloadIcon(const std::string&, IconDownloadCachePolicy,
                                                         ServiceCompletion<platform::Bytes> completion) override {
    completion(NetworkError::of(NetworkError::Kind::invalidURL));
    return nullptr;
  }

  // New requests join at the back and are answered from the front. An answered entry is removed,
  // so an empty queue means no request is waiting.
  std::deque<ServiceCompletion<std::vector<RemoteTheme>>> themeCalls;
  std::deque<std::pair<std::int64_t, ServiceCompletion<std::vector<RemoteIcon>>>> iconCalls;
  std::deque<AssignmentsCall> assignmentCalls;
};

// Time stands still until a test calls advance(), and due work then runs inside that call, on the
// test's own thread.
class ManualClock final : public CatalogClock {
 public:
  std::shared_ptr<ScheduledWork> asyncAfter(double delay, std::function<void()> work) override {
    // The caller and the pending entry share this item. Cancelling through the returned pointer
    // just marks it; the entry stays queued until advance() reaches it.
    auto item = std::make_shared<ScheduledWork>();
    pending.push_back({now + delay, item, std::move(work)});
    // Also keeps delays whose work ran or was cancelled, so back() is the latest wait the store
    // asked for.
    delays.push_back(delay);
    return item;
  }
  void advance(double seconds) {
    // The clock jumps the whole distance before work runs. Work that schedules more work counts
    // from the new time: after advance(100) from 0, a fresh 3 s delay is due at 103, not at 4.
    now += seconds;
    for (;;) {
      // Takes the first due entry in the order of scheduling, not the earliest due. The 1e-9
      // absorbs rounding when steps such as 0.99 and 0.01 should add up to exactly 1.
      auto due = std::find_if(pending.begin(), pending.end(), [&](const Entry& e) { return e.due <= now + 1e-9; });
      if (due == pending.end()) return;
      // Moved out and erased before it runs: the work may call asyncAfter(), whose push_back could
      // invalidate the iterator. For the same reason the search starts over on each pass.
      Entry entry = std::move(*due);
      pending.erase(due);
      if (!entry.item->isCancelled()) entry.work();
    }
  }
  // pending.size() would not do, because cancelled entries stay in the list until their time
  // comes.
  std::size_t live() const {
    return std::count_if(pending.begin(), pending.end(), [](const Entry& e) { return !e.item->isCancelled(); });
  }
  struct Entry {
    double due;
    std::shared_ptr<ScheduledWork> item;
    std::function<void()> work;
  };
  double now = 0;
  std::vector<Entry> pending;
  std::vector<double> delays;
};

RemoteTheme theme(std::int64_t id) {
  RemoteTheme t;
  t.id = id;
  t.name = "Theme " + std::to_string(id);
  return t;
}

// The version serves as a marker: comparing it tells which of several answers a callback or the
// cache received.
ThemeAssignmentsData assignments(std::int64_t id, std::int64_t version) {
  ThemeAssignmentsData data;
  data.themeId = id;
  data.assignmentVersion = version;
  return data;
}

// Its description, "Could not connect to the server.", is the tail of the log lines the tests
// count.
const ServiceError kOffline = platform::urlError(platform::URLErrorCode::cannotConnectToHost);

// A test makes a store, which puts requests into catalog_ and delayed work into clock_. The answer
// helpers complete the oldest request and then run main_, so the store's state can be checked as
// soon as they return.
class MarketplaceStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    main_ = std::make_shared<platform::ManualMainExecutor>();
    // The store gets this executor as an argument too; with both set, work sent through the shared
    // one lands in the same hand-run queue.
    platform::MainExecutor::setShared(main_);
  }
  std::unique_ptr<MarketplaceStore> makeStore(bool autoLoad = false, std::vector<double> delays = {1, 3, 10, 30, 60}) {
    auto store = std::make_unique<MarketplaceStore>(catalog_, std::move(delays), autoLoad, clock_, main_.get());
    // Connected after construction, so changes signalled while the constructor starts an automatic
    // load are not counted. Several stores in one test add to the same counter.
    QObject::connect(store.get(), &MarketplaceStore::objectWillChange, [this] { ++changes_; });
    return store;
  }
  // Answers the oldest theme-list request and lets the store handle the result.
  void answerThemes(ServiceResult<std::vector<RemoteTheme>> result) {
    // A failed ASSERT leaves just this helper, not the calling test, which goes on with its next
    // line.
    ASSERT_FALSE(catalog_->themeCalls.empty());
    auto completion = std::move(catalog_->themeCalls.front());
    catalog_->themeCalls.pop_front();
    completion(std::move(result));
    main_->runPending();
  }
  void answerIcons(ServiceResult<std::vector<RemoteIcon>> result) {
    ASSERT_FALSE(catalog_->iconCalls.empty());
    auto completion = std::move(catalog_->iconCalls.front().second);
    catalog_->iconCalls.pop_front();
    completion(std::move(result));
    main_->runPending();
  }
  void answerAssignments(ServiceResult<ThemeAssignmentsData> result) {
    ASSERT_FALSE(catalog_->assignmentCalls.empty());
    auto completion = std::move(catalog_->assignmentCalls.front().completion);
    // Removed before the completion runs, because the answer can make the store send a queued
    // forced request, which must then be the front entry.
    catalog_->assignmentCalls.pop_front();
    completion(std::move(result));
    main_->runPending();
  }

  std::shared_ptr<platform::ManualMainExecutor> main_;
  std::shared_ptr<ScriptedCatalog> catalog_ = std::make_shared<ScriptedCatalog>();
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  int changes_ = 0;
};

TEST_F(MarketplaceStoreTest, AutoLoadStartsOneLoadAndTestsStartNone) {
  auto quiet = makeStore(false);
  // The state reads loading before a request exists; isRefreshingCatalog() is what tells whether
  // one is in flight.
  EXPECT_EQ(quiet->catalogState(), CollectionCatalogState::loading);
  EXPECT_FALSE(quiet->isRefreshingCatalog());
  EXPECT_TRUE(catalog_->themeCalls.empty());
  auto loading = makeStore(true);
  EXPECT_EQ(loading->catalogState(), CollectionCatalogState::loading);
  EXPECT_TRUE(loading->isRefreshingCatalog());
  // Both stores share catalog_, so a single call also shows that the first store sent nothing.
  EXPECT_EQ(catalog_->themeCalls.size(), 1u);
}

TEST_F(MarketplaceStoreTest, FailedLoadsRetryOnTheScheduleUntilItIsSpent) {
  CapturedLog log;
  auto store = makeStore(true);
  answerThemes(kOffline);
  EXPECT_EQ(store->catalogState(), CollectionCatalogState::failed);
  EXPECT_TRUE(store->catalogRefreshFailed());
  EXPECT_FALSE(store->isRefreshingCatalog());
  const double expected[] = {1, 3, 10, 30, 60};
  for (double delay : expected) {
    // Stops a hundredth of a second short and then completes the delay, which pins each retry to
    // its time: too early fails the first check, too late the second.
    clock_->advance(delay - 0.01);
    EXPECT_TRUE(catalog_->themeCalls.empty()) << "retried before " << delay << " s";
    clock_->advance(0.01);
    ASSERT_EQ(catalog_->themeCalls.size(), 1u) << "no retry after " << delay << " s";
    EXPECT_TRUE(store->isRefreshingCatalog());
    EXPECT_EQ(store->catalogState(), CollectionCatalogState::failed) << "an automatic retry shows no loading state";
    answerThemes(kOffline);
  }
  EXPECT_EQ(clock_->live(), 0u) << "after six failures nothing more is scheduled";
  EXPECT_TRUE(store->catalogRefreshFailed());
  // The initial load plus five retries make six failures, each with its own line.
  EXPECT_EQ(log.count("themes", "Failed to fetch collections: Could not connect to the server."), 6u);

  store->retryCatalogNow();
  // With no themes held, a retry asked for by the user goes back to the loading state, unlike the
  // automatic ones above.
  EXPECT_EQ(store->catalogState(), CollectionCatalogState::loading);
  ASSERT_EQ(catalog_->themeCalls.size(), 1u);
  answerThemes(kOffline);
  EXPECT_EQ(clock_->delays.back(), 1) << "a manual retry restarts the schedule";
}

TEST_F(MarketplaceStoreTest, SuccessResetsTheScheduleAndKeepsThemesAcrossFailures) {
  auto store = makeStore(true);
  answerThemes(kOffline);
  clock_->advance(1);
  answerThemes(kOffline);  // the next would wait 10 s
  // The second failure had scheduled the 3 s step, so this starts the third load, the one that
  // succeeds.
  clock_->advance(3);
  answerThemes(std::vector<RemoteTheme>{});
  EXPECT_EQ(store->catalogState(), CollectionCatalogState::empty);
  EXPECT_FALSE(store->catalogRefreshFailed());
  // Two steps of the schedule were used up; the success sets the position back to the start, even
  // though the list was empty.
  EXPECT_EQ(store->nextCatalogRetryIndex(), 0u);
  store->retryCatalogNow();
  answerThemes(std::vector<RemoteTheme>{theme(1), theme(2)});
  EXPECT_EQ(store->catalogState(), CollectionCatalogState::loaded);
  ASSERT_EQ(store->collections().size(), 2u);
  store->retryCatalogNow();
  EXPECT_EQ(store->catalogState(), CollectionCatalogState::loaded) << "themes held: no loading state";
  answerThemes(kOffline);
  EXPECT_EQ(store->catalogState(), CollectionCatalogState::loaded);
  EXPECT_TRUE(store->catalogRefreshFailed());
  EXPECT_EQ(store->collections().size(), 2u);
  EXPECT_EQ(clock_->delays.back(), 1) << "the first failure after a success waits 1 s again";
}

TEST_F(MarketplaceStoreTest, ManualRetryWhileLoadingSendsNothingButResetsTheSchedule) {
  auto store = makeStore(true);
  answerThemes(kOffline);
  // Starts the automatic retry and leaves it unanswered, so the manual retry below meets a load in
  // flight.
  clock_->advance(1);
  EXPECT_EQ(store->nextCatalogRetryIndex(), 1u);
  store->retryCatalogNow();
  EXPECT_EQ(catalog_->themeCalls.size(), 1u);
  EXPECT_EQ(store->nextCatalogRetryIndex(), 0u);
  // This answers the automatic request. Without the reset its failure would have waited 3 s, the
  // second step.
  answerThemes(kOffline);
  EXPECT_EQ(clock_->delays.back(), 1);
  // A pending retry that a manual retry replaced never starts a load of its own.
  store->retryCatalogNow();
  answerThemes(kOffline);
  // Two retries were scheduled. The one from the earlier failure was cancelled by the manual
  // retry, so just the one from the last failure fires, giving a single request.
  clock_->advance(100);
  EXPECT_EQ(catalog_->themeCalls.size(), 1u);
}

TEST_F(MarketplaceStoreTest, UnusableDelaysAreDropped) {
  // Negative, infinite and NaN entries go, the rest keep their order. Zero is a usable delay and
  // stays.
  auto store = makeStore(false, {-1, std::numeric_limits<double>::infinity(), std::nan(""), 0, 2});
  EXPECT_EQ(store->catalogRetryDelays(), (std::vector<double>{0, 2}));
  auto never = makeStore(false, {-1, std::nan("")});
  never->retryCatalogNow();
  // With an empty schedule, the first failure already finds nothing to wait for.
  answerThemes(kOffline);
  EXPECT_FALSE(never->hasScheduledCatalogRetry());
}

TEST_F(MarketplaceStoreTest, IconsAreCachedRequestedOnceAndKeptOnFailure) {
  CapturedLog log;
  auto store = makeStore();
  store->loadIcons(4, false);
  store->loadIcons(4, true);  // the request in flight answers it
  EXPECT_EQ(catalog_->iconCalls.size(), 1u);
  answerIcons(std::vector<RemoteIcon>{});
  EXPECT_EQ(store->iconsByCollection().at(4).size(), 0u);
  store->loadIcons(4, false);
  EXPECT_TRUE(catalog_->iconCalls.empty()) << "an empty cached list still counts as cached";
  store->loadIcons(4, true);
  ASSERT_EQ(catalog_->iconCalls.size(), 1u);
  EXPECT_TRUE(store->iconsByCollection().count(4)) << "forced loads keep the cached list until replaced";
  answerIcons(kOffline);
  EXPECT_TRUE(store->iconsByCollection().count(4));
  // A failed refresh is not marked as long as an older list can be shown, even an empty one.
  // Collection 9 below has no list, so its failure is marked.
  EXPECT_FALSE(store->failedCollectionIDs().count(4));
  store->loadIcons(9, false);  // not among the collections: requested like any other
  answerIcons(kOffline);
  EXPECT_TRUE(store->failedCollectionIDs().count(9));
  store->loadIcons(9, false);
  EXPECT_FALSE(store->failedCollectionIDs().count(9)) << "a new request clears the mark";
  EXPECT_TRUE(store->loadingCollectionIDs().count(9));
  EXPECT_EQ(log.count("themes", "Failed to fetch collection 4: Could not connect to the server."), 1u);
}

TEST_F(MarketplaceStoreTest, CachedAssignmentsAnswerAtOnceWithoutChanges) {
  auto store = makeStore();
  // A null completion is accepted; the call is made here just to fill the cache.
  store->loadAssignments(3, false, nullptr);
  answerAssignments(assignments(3, 1));
  const int before = changes_;
  std::optional<ThemeAssignmentsData> got;
  store->loadAssignments(3, false, [&](auto value) { got = value; });
  // Set without main_ being run, so the cached value was delivered inside the call.
  ASSERT_TRUE(got);
  EXPECT_EQ(got->assignmentVersion, 1);
  EXPECT_EQ(changes_, before);
  EXPECT_TRUE(catalog_->assignmentCalls.empty());
}

TEST_F(MarketplaceStoreTest, CallersShareOneRequestAndHearInOrder) {
  CapturedLog log;
  auto store = makeStore();
  for (const bool fails : {false, true}) {
    std::vector<std::pair<int, std::optional<std::int64_t>>> heard;
    for (int caller = 0; caller < 3; ++caller) {
      // The failing round uses another id, because collection 7 is cached by then and would be
      // answered without a request. caller is copied, as the loop variable is gone when the
      // callbacks run.
      store->loadAssignments(fails ? 8 : 7, false, [&, caller](auto value) {
        heard.emplace_back(caller, value ? value->assignmentVersion : std::nullopt);
      });
    }
    ASSERT_EQ(catalog_->assignmentCalls.size(), 1u);
    EXPECT_TRUE(heard.empty());
    if (fails) {
      answerAssignments(kOffline);
    } else {
      answerAssignments(assignments(7, 5));
    }
    const std::optional<std::int64_t> value = fails ? std::nullopt : std::optional<std::int64_t>(5);
    EXPECT_EQ(heard, (std::vector<std::pair<int, std::optional<std::int64_t>>>{{0, value}, {1, value}, {2, value}}));
  }
  EXPECT_TRUE(store->failedAssignmentCollectionIDs().count(8));
  EXPECT_EQ(log.count("themes", "Failed to fetch assignments for collection 8: Could not connect to the server."), 1u);
}

TEST_F(MarketplaceStoreTest, AForcedCallQueuesBehindANormalRequest) {
  for (const bool normalFails : {false, true}) {
    SCOPED_TRACE(normalFails ? "normal request fails" : "normal request succeeds");
    catalog_ = std::make_shared<ScriptedCatalog>();
    auto store = makeStore();
    // -1 means the callback has not run; nullopt already stands for a failed request, so the two
    // cases stay apart.
    std::optional<std::int64_t> normal = -1, forced = -1, joined = -1, late = -1;
    store->loadAssignments(2, false, [&](auto v) { normal = v ? v->assignmentVersion : std::nullopt; });
    store->loadAssignments(2, true, [&](auto v) { forced = v ? v->assignmentVersion : std::nullopt; });
    store->loadAssignments(2, true, [&](auto v) { joined = v ? v->assignmentVersion : std::nullopt; });
    // Not forced itself, but it arrives after a forced call is queued, so it waits for the newer
    // value and hears 2, not 1.
    store->loadAssignments(2, false, [&](auto v) { late = v ? v->assignmentVersion : std::nullopt; });
    ASSERT_EQ(catalog_->assignmentCalls.size(), 1u);
    EXPECT_FALSE(catalog_->assignmentCalls.front().force);
    if (normalFails) {
      answerAssignments(kOffline);
    } else {
      answerAssignments(assignments(2, 1));
    }
    // The first answer reaches just the caller that came before the forced calls, success or
    // failure alike.
    EXPECT_EQ(normal, normalFails ? std::nullopt : std::optional<std::int64_t>(1));
    EXPECT_EQ(forced, -1);
    EXPECT_FALSE(store->assignmentsByCollection().count(2)) << "the normal value is not cached";
    // Even when the normal request fails no mark is set, because the forced request that follows
    // decides the outcome.
    EXPECT_FALSE(store->failedAssignmentCollectionIDs().count(2));
    EXPECT_TRUE(store->loadingAssignmentCollectionIDs().count(2)) << "the forced request started at once";
    ASSERT_EQ(catalog_->assignmentCalls.size(), 1u);
    EXPECT_TRUE(catalog_->assignmentCalls.front().force);
    store->loadAssignments(2, true, nullptr);  // joins the forced request in flight
    EXPECT_EQ(catalog_->assignmentCalls.size(), 1u);
    answerAssignments(assignments(2, 2));
    EXPECT_EQ(forced, 2);
    EXPECT_EQ(joined, 2);
    EXPECT_EQ(late, 2);
    EXPECT_EQ(store->assignmentsByCollection().at(2).assignmentVersion, 2);
    EXPECT_TRUE(catalog_->assignmentCalls.empty());
  }
}

TEST_F(MarketplaceStoreTest, ResultsArrivingAfterTheStoreIsGoneChangeNothing) {
  auto store = makeStore(true);
  store->loadIcons(1, false);
  store->loadAssignments(1, false, [](auto) { ADD_FAILURE() << "a completion ran for a destroyed store"; });
  // The scripted catalog still holds the three completions, so the answers below call them with
  // their store already destroyed.
  store.reset();
  answerThemes(kOffline);
  answerIcons(std::vector<RemoteIcon>{});
  answerAssignments(assignments(1, 1));
  // A living store would have scheduled a retry after the failed theme list; a hundred seconds
  // later there is still no request.
  clock_->advance(100);
  EXPECT_TRUE(catalog_->themeCalls.empty());
}

}  // namespace
}  // namespace quillet::catalog
