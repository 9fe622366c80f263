// HelperService driven in process through fakes of the engine and the Finder-layer store: the front halves'
// argument bounds and codes, the one serial queue, the health check while the queue is busy, the restart with
// exactly one reply per request, the batch rules, the install's rollback, and the inventory merge.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <signal.h>

#include <condition_variable>
#include <fstream>
#include <sstream>
#include <thread>
#include <future>
#include <mutex>

#include "contract/HelperProtocol.h"
#include "contract/HelperWireRecords.h"
#include "helper/DaemonProcessSupport.h"
#include "helper/daemon/ConflictingDaemons.h"
#include "helper/daemon/HelperErrors.h"
#include "helper/daemon/HelperService.h"
#include "helper/daemon/TransactionInventoryMerge.h"
#include "platform/Crypto.h"
#include "platform/Logger.h"
#include "support/TempDir.h"

namespace quillet::helper::daemon {
namespace {

namespace xpc = platform::xpc;
namespace sel = contract::selectors;
using platform::Bytes;

// Sixty-four lower-case hex digits, a form the front halves accept as a generation. The refusal
// table breaks it one rule at a time, with 63 characters or with upper-case letters, so a refusal
// there can only come from that change.
const std::string kGeneration(64, 'a');
const std::string kUUID = "0A0B0C0D-1111-2222-3333-444455556666";

// Builds a failure as a store would throw it. The message goes into the user info and into the
// description, so it reads the same from either place, and the domain differs from the Helper's
// own, which lets a test tell a passed-on store failure from a refusal by the service.
platform::Error storeError(std::int64_t code, const std::string& message) {
  platform::Error e;
  e.domain = "orvex.Quillet.IconCacheStore";
  e.code = code;
  e.userInfo = nlohmann::json::object({{platform::kLocalizedDescriptionKey, message}});
  e.description = message;
  return e;
}

// One call log shared by the engine, Finder and store fakes, so the order across them is kept. The
// mutex is there because the fakes append from the service's queue while the test thread counts.
struct Calls {
  std::mutex mutex;
  std::vector<std::string> log;
  void add(std::string s) {
    std::lock_guard lock(mutex);
    log.push_back(std::move(s));
  }
  // Matches only at position 0, as rfind with start 0 cannot look further on. A shorter prefix
  // therefore counts more: "install" counts every install, "install a.b" those of one bundle, and
  // "install a.b 2" also fixes the number of entries.
  std::size_t count(const std::string& prefix) {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (const auto& s : log) n += s.rfind(prefix, 0) == 0;
    return n;
  }
};

// What the fakes answer. They hold a reference to it and read it during each call, so a test can
// change a field between two requests without building a new service. Left at its defaults it
// makes installs, commits and restores succeed, and inventories and inspections come back empty.
struct Behaviour {
  std::optional<platform::Error> installFailure;
  std::optional<platform::Error> commitFailure;
  std::optional<platform::Error> restoreFailure;
  std::vector<IconCacheTransactionInventoryRecord> records;
  std::vector<ApplicationFinderLayerJournalInspection> journals;
  std::map<std::string, IconCacheTransactionInspection> inspections;
  std::optional<ApplicationFinderLayerMutationTicketPayload> payload;
  std::shared_future<void> installGate;  // an install waits for it when set
  std::function<void()> unexpected;      // inspect, install and restore call it first when set (it may throw)
  std::function<void(const std::string&)> installOf;  // install and commit call it with the bundle (it may throw)
  std::function<void(const std::string&)> commitOf;
};

// Stands in for the cache engine. FakeStores makes a new one at each request for a store, so it
// keeps no state of its own: whatever must outlive it is in the shared log and settings.
class FakeEngine final : public IconCacheEngine {
 public:
  FakeEngine(Calls& calls, Behaviour& b) : calls_(calls), b_(b) {}
  IconCacheTransactionInspection inspectTransaction(const std::string& bundle) override {
    calls_.add("inspect " + bundle);
    if (b_.unexpected) b_.unexpected();
    // A bundle without a prepared inspection gets a default-built one rather than a failure, so a
    // test that only needs the request to succeed has nothing to set up.
    auto it = b_.inspections.find(bundle);
    return it == b_.inspections.end() ? IconCacheTransactionInspection{} : it->second;
  }
  std::vector<IconCacheTransactionInventoryRecord> inventoryTransactions() override { return b_.records; }
  // The order matters to the tests. The gate comes before the log entry, so a count of zero
  // installs shows that the install is still held. The log entry comes before the failures, so an
  // install that throws is still counted as tried.
  void installBatch(EntryMap entries, const std::string& bundle, const std::string&, std::int64_t) override {
    if (b_.installGate.valid()) b_.installGate.wait();
    calls_.add("install " + bundle + " " + std::to_string(entries.size()));
    if (b_.unexpected) b_.unexpected();
    if (b_.installOf) b_.installOf(bundle);
    if (b_.installFailure) throw platform::ErrorException(*b_.installFailure);
  }
  // Fixed stage times, which the timing test expects to find as "validate=1,write=2" after a
  // successful install.
  std::vector<std::pair<std::string, std::uint64_t>> lastInstallStageMilliseconds() const override {
    return {{"validate", 1}, {"write", 2}};
  }
  // The suffix "expected" appears only when the caller passed units to compare with. A count of
  // "restore a.b" covers both forms.
  void restoreTransaction(const std::string& bundle, const std::string&,
                          const std::optional<std::vector<ValidatedStoreUnit>>& expected) override {
    calls_.add("restore " + bundle + (expected ? " expected" : ""));
    if (b_.unexpected) b_.unexpected();
    if (b_.restoreFailure) throw platform::ErrorException(*b_.restoreFailure);
  }
  // Refuses an empty request with a store failure of code 10. The table of refusals expects code 2
  // in the Helper's domain for empty entries, so that check has to happen before this fake is
  // reached.
  std::vector<ValidatedStoreUnit> validateInstallRequestEntries(const EntryMap& entries) override {
    if (entries.empty()) throw platform::ErrorException(storeError(10, "empty"));
    return {};
  }
  // Puts the variant into the log line: the number of UUIDs, then "auth" when authentication was
  // asked for, then "obsolete" when a target generation was given or "legacy" when not. One UUID
  // with both set reads "retire c.d 1 auth obsolete".
  void retireDisjointTransaction(const std::string& bundle, const std::vector<std::string>& uuids, const EntryMap&,
                                 bool authenticate, const std::optional<std::string>& target) override {
    calls_.add("retire " + bundle + " " + std::to_string(uuids.size()) + (authenticate ? " auth" : "") +
               (target ? " obsolete" : " legacy"));
  }

 private:
  Calls& calls_;
  Behaviour& b_;
};

// Stands in for the Finder-layer store. Prepare, commit and begin are logged with the application
// path, but confirm with the bundle identifier, so a test has to count each by the right one.
class FakeFinder final : public FinderLayerStore {
 public:
  FakeFinder(Calls& calls, Behaviour& b) : calls_(calls), b_(b) {}
  void prepare(const std::string& path, const std::string&, const std::string&) override { calls_.add("prepare " + path); }
  // Logged before either failure, so a commit that throws is counted too. The hook gets the
  // bundle, because items of a batch may share one application path and the path alone could not
  // pick out the item that should fail.
  void commit(const std::string& path, const std::string& bundle, const std::string&) override {
    calls_.add("commit " + path);
    if (b_.commitOf) b_.commitOf(bundle);
    if (b_.commitFailure) throw platform::ErrorException(*b_.commitFailure);
  }
  // Hands out the payload the test has set, whatever the arguments were. Without one it returns no
  // value, which the service must answer as "nothing to write" and not as an error.
  std::optional<ApplicationFinderLayerMutationTicketPayload> beginMutation(const std::string& path, const std::string&,
                                                                           const std::string&,
                                                                           ApplicationFinderLayerMutationKind) override {
    calls_.add("begin " + path);
    return b_.payload;
  }
  void confirmMutation(const ApplicationFinderLayerMutationTicketPayload& p) override {
    calls_.add("confirm " + p.bundleIdentifier);
  }
  std::vector<ApplicationFinderLayerJournalInspection> inventory() override {
    calls_.add("finder-inventory");
    return b_.journals;
  }

 private:
  Calls& calls_;
  Behaviour& b_;
};

// Logs each engine it makes and both ends of the digest memo scope. The tests use this to show
// that a refused request made no store and that a scope is closed on the failure paths as well.
class FakeStores final : public DaemonStores {
 public:
  FakeStores(Calls& calls, Behaviour& b) : calls_(calls), b_(b) {}
  std::unique_ptr<IconCacheEngine> makeIconCacheStore() override {
    calls_.add("store");
    return std::make_unique<FakeEngine>(calls_, b_);
  }
  std::unique_ptr<FinderLayerStore> makeFinderLayerStore() override { return std::make_unique<FakeFinder>(calls_, b_); }
  void beginDigestMemoScope() override { calls_.add("memo+"); }
  void endDigestMemoScope() override { calls_.add("memo-"); }
  // Accepts any generation and logs nothing, so a malformed generation that is still refused in
  // these tests was refused by the service's own argument checks.
  void validateTargetGenerationIdentifier(const std::string&) override {}

 private:
  Calls& calls_;
  Behaviour& b_;
};

// Records the arguments of each run and answers with a status instead of starting a process. The
// default status 0 also answers "print", which the service reads as a loaded daemon.
class RecordingLaunchctl final : public LaunchctlRunner {
 public:
  std::vector<std::vector<std::string>> runs;
  std::function<int(const std::vector<std::string>&)> answer = [](const auto&) { return 0; };
  int run(const std::vector<std::string>& arguments) override {
    runs.push_back(arguments);
    return answer(arguments);
  }
};

// The values of one reply. In a failed reply the error is the last value, after a nil when the
// operation answers two values, so both helpers look at the back of the array.
struct Reply {
  xpc::Array value;
  // No value means that the reply carries no error in its last place. An empty reply is checked
  // first, because back() on an empty array is undefined.
  std::optional<std::int64_t> errorCode() const {
    if (value.empty()) return std::nullopt;
    const auto* e = value.back().asError();
    if (!e) return std::nullopt;
    return e->code;
  }
  // Needs a reply with at least one value, unlike errorCode(). The error is converted from its
  // wire form first, so the text is the one a client would read.
  std::string errorDescription() const {
    const auto* e = value.back().asError();
    return e ? platform::xpc::toPlatformError(*e).description : "";
  }
};

class HelperServiceTest : public ::testing::Test {
 protected:
  // The lambdas capture the fixture and read its fields when they are called, so a test can change
  // plistExists or uid after the service exists. Ending the process only raises a counter, as a
  // real exit would end the test run, and the zero delay keeps the restart test short.
  HelperServiceTest() {
    launchctl = std::make_shared<RecordingLaunchctl>();
    HelperServiceOptions options;
    options.healthResponse = "16:" + std::string(64, 'f');
    options.stores = std::make_shared<FakeStores>(calls, behaviour);
    options.launchctl = launchctl;
    options.launchDaemonPlistExists = [this](const std::string&) { return plistExists; };
    options.effectiveUid = [this] { return uid; };
    options.exitProcess = [this] { ++exits; };
    options.restartDelay = std::chrono::milliseconds(0);
    service = std::make_shared<HelperService>(std::move(options));
  }

  // Sends and waits for the one reply; counts every reply the callback receives.
  Reply call(const std::string& selector, xpc::Array arguments) {
    // The callback shares ownership of the promise, so it stays valid however long the service
    // keeps the callback. A promise takes one value only: a second reply would throw in set_value.
    auto promise = std::make_shared<std::promise<xpc::Array>>();
    auto future = promise->get_future();
    service->handle(selector, std::move(arguments), [this, promise](xpc::Array value) {
      // Counted before the promise is set, so a test that has seen the future become ready also
      // sees this reply in the count.
      ++replies;
      promise->set_value(std::move(value));
    });
    EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready) << selector;
    return Reply{future.get()};
  }
  // Runs an empty job on the serial queue and waits for it, so the jobs queued earlier have
  // finished. A reply can arrive before its job has ended; tests call this before they compare
  // scope counts or take the log sink away.
  void drain() {
    service->operationQueue().sync([] {});
  }

  Calls calls;
  Behaviour behaviour;
  std::shared_ptr<RecordingLaunchctl> launchctl;
  bool plistExists = true;
  uid_t uid = 0;
  std::atomic<int> exits{0};
  std::atomic<int> replies{0};
  // Declared last so that it is destroyed first, while the log, the settings and the counters that
  // its fakes and callbacks refer to still exist.
  std::shared_ptr<HelperService> service;
};

// Makes count entries with three bytes each. With distinctKeys 0 the keys all differ; otherwise
// they repeat, as i % distinctKeys. So entries(3, 1) is three pairs under the one key ending in
// 000000000000. The dictionary is filled by appending pairs, which is what lets a repeated key get
// as far as the service.
xpc::Value entries(std::size_t count, std::size_t distinctKeys = 0) {
  xpc::Dictionary d;
  for (std::size_t i = 0; i < count; ++i) {
    char key[48];
    std::snprintf(key, sizeof key, "0A0B0C0D-1111-2222-3333-%012zu", distinctKeys ? i % distinctKeys : i);
    d.emplace_back(xpc::Value(std::string(key)), xpc::Value(Bytes{1, 2, 3}));
  }
  return xpc::Value(std::move(d));
}

xpc::Value uuidList(std::vector<std::string> uuids) {
  xpc::Array a;
  for (auto& u : uuids) a.push_back(xpc::Value(u));
  return xpc::Value(std::move(a));
}

// One element of a batch request, with the four keys the service looks for. The default path suits
// tests that are not about the path, and an empty one stands for an item without an application
// path.
xpc::Value batchItem(const std::string& bundle, xpc::Value itemEntries, std::string path = "/Applications/A.app") {
  return xpc::Value(xpc::Dictionary{{xpc::Value("entries"), std::move(itemEntries)},
                                    {xpc::Value("bundleIdentifier"), xpc::Value(bundle)},
                                    {xpc::Value("targetGenerationIdentifier"), xpc::Value(kGeneration)},
                                    {xpc::Value("applicationPath"), xpc::Value(std::move(path))}});
}

TEST_F(HelperServiceTest, FrontHalvesRefuseOutOfBoundsArgumentsWithTheirCodesBeforeAnyStoreWork) {
  // Two dictionaries of the wrong type, one in the value and one in the key. Both are well-formed
  // on the wire, so it is the service that must refuse them.
  xpc::Dictionary numberValue{{xpc::Value(kUUID), xpc::Value(std::int64_t{5})}};
  xpc::Dictionary numberKey{{xpc::Value(std::int64_t{5}), xpc::Value(Bytes{1})}};
  // One refused request. The name is printed with each failed check, since the rows share the same
  // loop.
  struct Row {
    std::string name;
    std::string selector;
    xpc::Array arguments;
    std::int64_t code;
  };
  const std::string app = "/Applications/A.app";
  // In this table 4 answers a policy other than 1, 3 answers 65 entries, 9 answers a retired
  // operation and 2 the rest. Two rows hold two mistakes at once and so fix the order of the
  // checks: a wrong policy is reported even when a value or the UUID list is bad as well. The long
  // path is 1 + 1020 + 4 = 1025 bytes, one more than its row's name allows.
  const std::vector<Row> rows = {
      {"install policy 2 wins over a bad value", std::string(sel::installIconCacheEntries),
       {xpc::Value(numberValue), "a.b", kGeneration, app, std::int64_t{2}}, 4},
      {"install 65 entries", std::string(sel::installIconCacheEntries),
       {entries(65), "a.b", kGeneration, app, std::int64_t{1}}, 3},
      {"install relative path", std::string(sel::installIconCacheEntries),
       {entries(1), "a.b", kGeneration, "Applications/A.app", std::int64_t{1}}, 2},
      {"install path with ..", std::string(sel::installIconCacheEntries),
       {entries(1), "a.b", kGeneration, "/Applications/../A.app", std::int64_t{1}}, 2},
      {"install path not an application", std::string(sel::installIconCacheEntries),
       {entries(1), "a.b", kGeneration, "/etc/shadow", std::int64_t{1}}, 2},
      {"install path over 1024 bytes", std::string(sel::installIconCacheEntries),
       {entries(1), "a.b", kGeneration, "/" + std::string(1020, 'a') + ".app", std::int64_t{1}}, 2},
      {"install number value", std::string(sel::installIconCacheEntries),
       {xpc::Value(numberValue), "a.b", kGeneration, app, std::int64_t{1}}, 2},
      {"install number key", std::string(sel::installIconCacheEntries),
       {xpc::Value(numberKey), "a.b", kGeneration, app, std::int64_t{1}}, 2},
      {"batch policy 0", std::string(sel::installIconCacheEntriesBatch),
       {xpc::Value(xpc::Array{batchItem("a.b", entries(1))}), std::int64_t{0}}, 4},
      {"batch empty", std::string(sel::installIconCacheEntriesBatch), {xpc::Value(xpc::Array{}), std::int64_t{1}}, 2},
      {"batch of 5", std::string(sel::installIconCacheEntriesBatch),
       {xpc::Value(xpc::Array{batchItem("a.a", entries(1)), batchItem("a.b", entries(1)), batchItem("a.c", entries(1)),
                              batchItem("a.d", entries(1)), batchItem("a.e", entries(1))}),
        std::int64_t{1}},
       2},
      {"batch duplicate identifiers", std::string(sel::installIconCacheEntriesBatch),
       {xpc::Value(xpc::Array{batchItem("a.b", entries(1)), batchItem("a.b", entries(2))}), std::int64_t{1}}, 2},
      {"batch element missing a key", std::string(sel::installIconCacheEntriesBatch),
       {xpc::Value(xpc::Array{xpc::Value(xpc::Dictionary{{xpc::Value("entries"), entries(1)}})}), std::int64_t{1}}, 2},
      {"begin kind Mask", std::string(sel::beginApplicationFinderLayerMutation), {"a.b", kGeneration, app, "Mask"}, 2},
      {"begin 63-character generation", std::string(sel::beginApplicationFinderLayerMutation),
       {"a.b", std::string(63, 'a'), app, "mask"}, 2},
      {"begin upper-case generation", std::string(sel::beginApplicationFinderLayerMutation),
       {"a.b", std::string(64, 'A'), app, "mask"}, 2},
      {"begin invalid bundle identifier", std::string(sel::beginApplicationFinderLayerMutation),
       {"a..b", kGeneration, app, "mask"}, 2},
      {"begin empty path", std::string(sel::beginApplicationFinderLayerMutation), {"a.b", kGeneration, "", "mask"}, 2},
      {"begin path without .app", std::string(sel::beginApplicationFinderLayerMutation),
       {"a.b", kGeneration, "/Applications/A", "mask"}, 2},
      {"prepare retired", std::string(sel::prepareApplicationFinderLayer), {"", "", ""}, 9},
      {"abort retired", std::string(sel::abortApplicationFinderLayer), {"", "", ""}, 9},
      {"restore with Finder layer retired", std::string(sel::restoreIconCacheEntriesAndFinderLayer), {"", "", ""}, 9},
      {"restore expected 65", std::string(sel::restoreIconCacheEntriesExpecting), {"a.b", kGeneration, entries(65)}, 3},
      {"restore expected collapsing keys", std::string(sel::restoreIconCacheEntriesExpecting),
       {"a.b", kGeneration, entries(2, 1)}, 2},
      {"legacy retire policy 0 with a bad list", std::string(sel::retireDisjointLegacyIconCacheTransaction),
       {"a.b", uuidList({"bad"}), entries(1), std::int64_t{0}}, 4},
      {"legacy retire bad list", std::string(sel::retireDisjointLegacyIconCacheTransaction),
       {"a.b", uuidList({"bad"}), entries(1), std::int64_t{1}}, 2},
      {"legacy retire duplicate UUIDs", std::string(sel::retireDisjointLegacyIconCacheTransaction),
       {"a.b", uuidList({kUUID, kUUID}), entries(1), std::int64_t{1}}, 2},
      {"legacy retire empty entries", std::string(sel::retireDisjointLegacyIconCacheTransaction),
       {"a.b", uuidList({kUUID}), entries(0), std::int64_t{1}}, 2},
      {"legacy retire 65 entries", std::string(sel::retireDisjointLegacyIconCacheTransaction),
       {"a.b", uuidList({kUUID}), entries(65), std::int64_t{1}}, 3},
      {"obsolete retire bad bundle", std::string(sel::retireDisjointObsoleteManifestedIconCacheTransaction),
       {"nodots", uuidList({kUUID}), kGeneration, entries(1), std::int64_t{1}}, 2},
      {"obsolete retire upper-case generation", std::string(sel::retireDisjointObsoleteManifestedIconCacheTransaction),
       {"a.b", uuidList({kUUID}), std::string(64, 'A'), entries(1), std::int64_t{1}}, 2},
      {"authenticating retire collapsing keys", std::string(sel::retireDisjointObsoleteManifestedAuthenticating),
       {"a.b", uuidList({kUUID}), kGeneration, entries(3, 1), std::int64_t{1}}, 2},
      {"unknown selector", "eraseEverythingWithReply:", {}, 2},
      {"install without its arguments", std::string(sel::installIconCacheEntries), {}, 2},
      {"authenticating retire policy 3", std::string(sel::retireDisjointObsoleteManifestedAuthenticating),
       {"a.b", uuidList({kUUID}), kGeneration, entries(1), std::int64_t{3}}, 4},
  };
  for (const auto& row : rows) {
    // The size of the log before the request. It must be the same afterwards, which rules out a
    // store, a memo scope or any other logged call before the refusal.
    const auto before = calls.log.size();
    const auto reply = call(row.selector, row.arguments);
    ASSERT_TRUE(reply.errorCode()) << row.name;
    EXPECT_EQ(*reply.errorCode(), row.code) << row.name;
    EXPECT_EQ(reply.value.back().asError()->domain, kHelperErrorDomain) << row.name;
    // A refusal carries no value beside the error: whatever comes before it (the value of a two-value reply)
    // is nil.
    for (std::size_t i = 0; i + 1 < reply.value.size(); ++i) {
      EXPECT_TRUE(reply.value[i].isNil()) << row.name << ": value " << i;
    }
    EXPECT_EQ(calls.log.size(), before) << row.name << ": store work before the refusal";
  }
  // One reply for each row over the whole table; a request answered twice would make the total too
  // high.
  EXPECT_EQ(replies.load(), static_cast<int>(rows.size()));
}

TEST_F(HelperServiceTest, SharedErrorsAreOneValueWithTheirExactTexts) {
  // Compares addresses, not texts: both calls must return a reference to the same object.
  EXPECT_EQ(&helperRestartingError(), &helperRestartingError());
  EXPECT_EQ(helperRestartingError().description, "Quillet Helper is restarting.");
  EXPECT_EQ(finderLayerProtocolTooOldError().description,
            "This Finder icon operation requires Quillet Helper protocol 12 or newer.");
  EXPECT_EQ(helperNotRootError().code, 25);
  // The failure that started the rollback comes first and the rollback's own failure second,
  // joined by a semicolon, so the reader learns the cause before the consequence.
  EXPECT_EQ(finderLayerRollbackFailedError(storeError(1, "first"), storeError(2, "second")).description,
            "The application Finder icon layer could not be prepared, and the cache rollback also failed: first; second");
}

TEST_F(HelperServiceTest, HealthCheckAnswersAtOnceWhileTheQueueIsBusy) {
  std::promise<void> release;
  // The install will block inside the fake engine, on the service's queue, until the promise is
  // set. The health check below can be answered in the meantime only if it does not wait for that
  // queue.
  behaviour.installGate = release.get_future().share();
  std::promise<xpc::Array> installReply;
  // Sent through handle() and not through call(), which would wait for the reply and never get to
  // the health check. The callback refers to a local promise, so the test has to wait for this
  // reply before it returns.
  service->handle(std::string(sel::installIconCacheEntries),
                  {entries(1), "a.b", kGeneration, "", std::int64_t{1}},
                  [&](xpc::Array v) { installReply.set_value(std::move(v)); });
  const auto health = call(std::string(sel::healthCheck), {});
  EXPECT_EQ(*health.value[0].as<std::string>(), "16:" + std::string(64, 'f'));
  EXPECT_EQ(calls.count("install"), 0u);  // the install is still waiting
  // Lets the install go on. Its normal, nil reply then shows that the health check in between did
  // not disturb it.
  release.set_value();
  auto done = installReply.get_future();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(done.get()[0].isNil());
}

TEST_F(HelperServiceTest, RestartAnswersQueuedRequestsOnceEachThenEndsTheProcessOnce) {
  // Hold the queue so that everything below waits behind the first job.
  std::promise<void> release;
  auto gate = release.get_future().share();
  // This job occupies the serial queue until the gate opens. Without it the first restart could
  // run before the later requests were sent, and the test would not show how waiting requests are
  // answered.
  service->operationQueue().async([gate] { gate.wait(); });
  std::vector<std::future<xpc::Array>> pending;
  // Sends without waiting and keeps the futures in the order of sending, so the checks below can
  // go by index: 0 and 1 are the restarts, 2 to 6 the inspections, 7 the restore and 8 the batch.
  auto send = [&](const std::string& selector, xpc::Array arguments) {
    auto promise = std::make_shared<std::promise<xpc::Array>>();
    pending.push_back(promise->get_future());
    service->handle(selector, std::move(arguments), [this, promise](xpc::Array v) {
      ++replies;
      promise->set_value(std::move(v));
    });
  };
  send(std::string(sel::restartAfterPendingOperations), {});
  send(std::string(sel::restartAfterPendingOperations), {});
  for (int i = 0; i < 5; ++i) send(std::string(sel::inspectIconCacheTransaction), {"a.b"});
  send(std::string(sel::restoreIconCacheEntries), {"a.b", kGeneration});
  send(std::string(sel::installIconCacheEntriesBatch), {xpc::Value(xpc::Array{batchItem("a.b", entries(1))}), std::int64_t{1}});
  release.set_value();
  for (auto& f : pending) ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  drain();
  // The process ends from the queue once the replies are out: wait for it (a generous deadline, not a count).
  const auto exitDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (exits.load() == 0 && std::chrono::steady_clock::now() < exitDeadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(pending[0].get()[0].isNil());
  EXPECT_TRUE(pending[1].get()[0].isNil());  // the second restart is a success too
  // Covers the five inspections and the restore. An inspection replies with two values and a
  // restore with one, so the error is taken from the back in both cases.
  for (std::size_t i = 2; i < 8; ++i) {
    auto v = pending[i].get();
    EXPECT_EQ(v.back().asError()->code, kHelperRestartingCode);
  }
  auto batch = pending[8].get();
  // A batch reports the restart within its result list, as the error of its item, and not as the
  // error of the whole request.
  ASSERT_TRUE(batch[0].as<xpc::Array>());
  EXPECT_EQ((*batch[0].as<xpc::Array>())[0].asError()->code, kHelperRestartingCode);
  EXPECT_EQ(calls.count("store"), 0u);  // no store was made for a gated request
  // Two restarts were accepted, but the process may end only once.
  EXPECT_EQ(exits.load(), 1);
  // Once the process is ending, a new request is answered at once, once.
  const auto late = call(std::string(sel::inventoryIconCacheTransactions), {});
  EXPECT_EQ(*late.errorCode(), kHelperRestartingCode);
  // Two restarts, five inspections, one restore, one batch and the late inventory make ten
  // replies.
  EXPECT_EQ(replies.load(), 10);
  EXPECT_EQ(exits.load(), 1);
}

TEST_F(HelperServiceTest, BatchWithA65EntryItemInstallsTheOthersAndReportsCode3ForIt) {
  // Four items of which only the second is too large. The result list keeps the order of the
  // request, so slot 1 must hold the error and the other slots a null, which stands for installed.
  const auto reply = call(std::string(sel::installIconCacheEntriesBatch),
                          {xpc::Value(xpc::Array{batchItem("a.a", entries(1)), batchItem("a.b", entries(65)),
                                                 batchItem("a.c", entries(2)), batchItem("a.d", entries(3), "")}),
                           std::int64_t{1}});
  // The second value is the error of the batch as a whole. It stays nil here, because a failed
  // item is reported only in its own slot.
  ASSERT_TRUE(reply.value[1].isNil());
  const auto* results = reply.value[0].as<xpc::Array>();
  ASSERT_TRUE(results);
  ASSERT_EQ(results->size(), 4u);
  EXPECT_TRUE((*results)[0].as<xpc::Null>());
  EXPECT_EQ((*results)[1].asError()->code, kTooManyRequestEntriesCode);
  EXPECT_TRUE((*results)[2].as<xpc::Null>());
  EXPECT_TRUE((*results)[3].as<xpc::Null>());
  EXPECT_EQ(calls.count("install a.a 1"), 1u);
  // The oversized item must be stopped before the engine sees it, since the fake would have logged
  // even a failed install.
  EXPECT_EQ(calls.count("install a.b"), 0u);
  EXPECT_EQ(calls.count("install a.c 2"), 1u);
  EXPECT_EQ(calls.count("install a.d 3"), 1u);
  EXPECT_EQ(calls.count("prepare "), 3u);  // an empty path still runs prepare and commit
}

// An exception no store converts, in the middle item of a batch (in its cache install, or in its Finder commit
// after the cache entries were installed): that item answers the internal failure, the items before it are
// reported installed, the item after it is still installed, and a commit that failed had its cache entries
// rolled back, so the daemon keeps no transaction that the reply leaves out.
TEST_F(HelperServiceTest, ABatchAnswersEveryItemWhenItsMiddleItemThrowsAnUnexpectedException) {
  // One way to fail. inCommit chooses the hook, and with it whether the cache entries of the
  // middle item are already installed when the exception comes.
  struct Case {
    const char* name;
    bool inCommit;
    std::function<void()> raise;
  };
  // bad_alloc and out_of_range derive from std::exception, but the thrown integer does not, so a
  // handler for std::exception alone would miss it. Calling at() on an empty map is a plain way to
  // get a real out_of_range.
  const std::vector<Case> cases{
      {"bad_alloc in the install", false, [] { throw std::bad_alloc(); }},
      {"unknown exception in the install", false, [] { throw 42; }},
      {"bad_alloc in the commit", true, [] { throw std::bad_alloc(); }},
      {"out_of_range in the commit", true, [] { (void)std::map<int, int>().at(1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls.log.clear();
    auto sink = std::make_shared<platform::CapturingLogSink>();
    auto previous = platform::Logger::setSink(sink);
    // Throws for the middle item only, so the items before and after it show whether the batch
    // goes on. It refers to this turn's case, which is why both hooks are cleared before the turn
    // ends.
    auto raiseFor = [&](const std::string& bundle) {
      if (bundle == "a.b") c.raise();
    };
    (c.inCommit ? behaviour.commitOf : behaviour.installOf) = raiseFor;
    const int before = replies;
    const auto reply = call(std::string(sel::installIconCacheEntriesBatch),
                            {xpc::Value(xpc::Array{batchItem("a.a", entries(1)), batchItem("a.b", entries(2)),
                                                   batchItem("a.c", entries(3))}),
                             std::int64_t{1}});
    behaviour.installOf = nullptr;
    behaviour.commitOf = nullptr;
    // Waits for the job to finish before the old sink is put back, so that lines written after the
    // reply still reach the capturing sink and the memo scope has been closed.
    drain();
    platform::Logger::setSink(previous);
    EXPECT_EQ(replies, before + 1);
    ASSERT_EQ(reply.value.size(), 2u);
    EXPECT_TRUE(reply.value[1].isNil()) << "the batch as a whole is not refused";
    const auto* results = reply.value[0].as<xpc::Array>();
    ASSERT_TRUE(results);
    ASSERT_EQ(results->size(), 3u);
    EXPECT_TRUE((*results)[0].as<xpc::Null>()) << "a.a was installed and is reported so";
    ASSERT_TRUE((*results)[1].asError());
    EXPECT_EQ((*results)[1].asError()->code, kHelperInternalFailureCode);
    EXPECT_EQ((*results)[1].asError()->domain, kHelperErrorDomain);
    EXPECT_TRUE((*results)[2].as<xpc::Null>()) << "a.c was still tried";
    EXPECT_EQ(calls.count("install a.a 1"), 1u);
    EXPECT_EQ(calls.count("install a.b 2"), 1u);
    EXPECT_EQ(calls.count("install a.c 3"), 1u);
    // The fake logs a commit before it throws, so a failing commit still makes three. When the
    // install throws, a.b never gets as far as its commit and two remain.
    EXPECT_EQ(calls.count("commit "), c.inCommit ? 3u : 2u);
    // Only the failed commit's cache entries are rolled back.
    EXPECT_EQ(calls.count("restore a.b"), c.inCommit ? 1u : 0u);
    EXPECT_EQ(calls.count("restore a.a") + calls.count("restore a.c"), 0u);
    EXPECT_EQ(calls.count("memo+"), calls.count("memo-"));
    EXPECT_TRUE(sink->contains("a.b")) << "the log names the item";
  }
}

TEST_F(HelperServiceTest, FinderCommitFailureRollsTheCacheBackAndRepliesTheRightError) {
  // The settings build up over this test: the commit failure stays in force when the restore
  // failure is added, and both are still set when the install failure comes on top.
  behaviour.commitFailure = storeError(7, "commit refused");
  auto reply = call(std::string(sel::installIconCacheEntries), {entries(1), "a.b", kGeneration, "/Applications/A.app", std::int64_t{1}});
  // The client gets the commit's own error, because the rollback worked and there is nothing more
  // to report.
  EXPECT_EQ(reply.errorDescription(), "commit refused");
  EXPECT_EQ(calls.count("restore a.b"), 1u);
  EXPECT_EQ(calls.count("memo+"), 1u);
  EXPECT_EQ(calls.count("memo-"), 1u);

  // Now the rollback fails too. The reply changes to the Helper's own code, with both texts in it,
  // since the cache entries may have stayed installed.
  behaviour.restoreFailure = storeError(8, "restore refused");
  reply = call(std::string(sel::installIconCacheEntries), {entries(1), "a.b", kGeneration, "/Applications/A.app", std::int64_t{1}});
  EXPECT_EQ(*reply.errorCode(), kFinderLayerRollbackFailedCode);
  EXPECT_EQ(reply.errorDescription(),
            "The application Finder icon layer could not be prepared, and the cache rollback also failed: commit "
            "refused; restore refused");
  EXPECT_EQ(calls.count("memo-"), 2u);

  // A failing install is replied unchanged and nothing is rolled back.
  behaviour.installFailure = storeError(85, "An interrupted icon preparation belongs to a different request.");
  reply = call(std::string(sel::installIconCacheEntries), {entries(1), "a.b", kGeneration, "", std::int64_t{1}});
  EXPECT_EQ(*reply.errorCode(), 85);
  EXPECT_EQ(reply.value.back().asError()->domain, "orvex.Quillet.IconCacheStore");
  EXPECT_EQ(calls.count("restore"), 2u);
}

TEST_F(HelperServiceTest, TicketsAreBuiltOnlyFromPayloadsThatKeepTheTicketRules) {
  const std::string app = "/Applications/A.app";
  auto begin = [&] { return call(std::string(sel::beginApplicationFinderLayerMutation), {"a.b", kGeneration, app, "mask"}); };
  // Nothing to write: neither a ticket nor an error.
  const auto nothing = begin();
  ASSERT_EQ(nothing.value.size(), 2u);
  EXPECT_TRUE(nothing.value[0].isNil());
  EXPECT_TRUE(nothing.value[1].isNil());
  // A payload that fits the request: same bundle, generation and path, with a nonce and two Finder
  // info values of 32 bytes each.
  ApplicationFinderLayerMutationTicketPayload payload;
  payload.nonce = Bytes(32, 7);
  payload.bundleIdentifier = "a.b";
  payload.targetGenerationIdentifier = kGeneration;
  payload.applicationPath = app;
  payload.expectedFinderInfo = Bytes(32, 0);
  payload.desiredFinderInfo = Bytes(32, 0);
  behaviour.payload = payload;
  auto reply = begin();
  ASSERT_TRUE(reply.value[0].asObject());
  // Decodes the ticket from its wire form, as a client would, so the check covers encoding as well
  // as the fields.
  const auto ticket = contract::QuilletApplicationFinderLayerMutationTicket::decode(*reply.value[0].asObject());
  ASSERT_TRUE(ticket);
  EXPECT_EQ(ticket->operationKind, "mask");
  EXPECT_EQ(ticket->nonce, payload.nonce);

  // The ticket comes back: confirmed by the store.
  reply = call(std::string(sel::confirmApplicationFinderLayerMutation), {reply.value[0]});
  EXPECT_TRUE(reply.value[0].isNil());
  EXPECT_EQ(calls.count("confirm a.b"), 1u);

  // Changes only the copy held by the settings. A nonce of 31 bytes breaks the length rule, so the
  // service must refuse to build a ticket and answer with an error.
  behaviour.payload->nonce = Bytes(31, 7);
  EXPECT_EQ(*begin().errorCode(), kUnsupportedRequestValueCode);
}

TEST_F(HelperServiceTest, ObsoleteRetirementIsRefusedWhileTheApplicationHasAFinderJournal) {
  // Only a.b has a journal. The refusal therefore depends on the bundle in the request: the same
  // kind of retirement for c.d goes through below.
  behaviour.journals = {{"a.b", "/Applications/A.app", kGeneration, std::nullopt}};
  auto reply = call(std::string(sel::retireDisjointObsoleteManifestedIconCacheTransaction),
                    {"a.b", uuidList({kUUID}), kGeneration, entries(1), std::int64_t{1}});
  EXPECT_EQ(*reply.errorCode(), kObsoleteTransactionOwnsFinderLayerCode);
  // The journal has to be looked up before the engine is asked, because a retirement that had
  // already run could not be refused any more.
  EXPECT_EQ(calls.count("retire"), 0u);
  reply = call(std::string(sel::retireDisjointObsoleteManifestedAuthenticating),
               {"c.d", uuidList({kUUID}), kGeneration, entries(1), std::int64_t{1}});
  EXPECT_TRUE(reply.value[0].isNil());
  EXPECT_EQ(calls.count("retire c.d 1 auth obsolete"), 1u);
  // The legacy form takes "x", an identifier without a dot, while the table above expects the
  // obsolete form to refuse "nodots". The two check the identifier by different rules.
  reply = call(std::string(sel::retireDisjointLegacyIconCacheTransaction), {"x", uuidList({kUUID}), entries(1), std::int64_t{1}});
  EXPECT_EQ(calls.count("retire x 1 legacy"), 1u);
}

TEST_F(HelperServiceTest, InspectSortsEntriesAndSlotsAndConvertsTheStateByName) {
  const std::string a = "0A0B0C0D-1111-2222-3333-000000000001";
  const std::string b = "0A0B0C0D-1111-2222-3333-000000000002";
  IconCacheTransactionInspection found;
  // This state has different positions in the two enums, so converting it by its number would give
  // another state. The check on the decoded state catches that.
  found.state = IconCacheTransactionInspectionState::manifestedPreSafetyPolicy;  // engine order 4, wire order 3
  // UUIDs and slots are given in descending order, so a reply that merely copied them would fail
  // the checks.
  found.entryUUIDs = {b, a};
  found.targetGenerationIdentifier = kGeneration;
  found.storeUnitSlots = {{b, 16, 16, 2}, {a, 32, 32, 1}};
  behaviour.inspections["a.b"] = found;
  const auto reply = call(std::string(sel::inspectIconCacheTransaction), {"a.b"});
  ASSERT_TRUE(reply.value[1].isNil());
  const auto decoded = contract::QuilletIconCacheTransactionInspection::decodeReply(reply.value[0]);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->state, contract::QuilletIconCacheTransactionState::manifestedPreSafetyPolicy);
  EXPECT_EQ(decoded->entryUUIDs, (std::vector<std::string>{a, b}));
  ASSERT_EQ(decoded->storeUnitSlots.size(), 2u);
  EXPECT_EQ(decoded->storeUnitSlots[0].uuid, a);
  // The width 32 belongs to slot a. Finding it in first place shows that the whole slot moved with
  // its UUID, and not just the UUID.
  EXPECT_EQ(decoded->storeUnitSlots[0].logicalWidth, 32);
  EXPECT_EQ(decoded->targetGenerationIdentifier, kGeneration);
}

// An exception that no operation expects (a failed .at(), memory exhausted, any other) answers only its own
// request, with the daemon's internal failure, is logged with what happened, and the daemon goes on serving.
TEST_F(HelperServiceTest, AnUnexpectedExceptionAnswersItsRequestAndTheDaemonGoesOnServing) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    // Text that must appear in the log. For out_of_range it is part of the library's own message;
    // for the thrown integer, which carries no message, the service has to supply words of its
    // own.
    const char* logged;
  };
  const std::vector<Case> cases{
      {"out_of_range", [] { (void)std::map<int, int>().at(1); }, "map::at"},
      {"bad_alloc", [] { throw std::bad_alloc(); }, "memory exhausted"},
      {"other", [] { throw 42; }, "unknown type"},
  };
  xpc::Dictionary entries{{xpc::Value(kUUID), xpc::Value(Bytes{1})}};
  // Three operations with different surroundings: an inspection, which answers two values, and a
  // restore and an install, which answer one. The error must be at the back in each case.
  const std::vector<std::pair<std::string, xpc::Array>> requests{
      {std::string(sel::inspectIconCacheTransaction), {"a.b"}},
      {std::string(sel::restoreIconCacheEntries), {"a.b", kGeneration}},
      {std::string(sel::installIconCacheEntries), {xpc::Value(entries), "a.b", kGeneration, "", std::int64_t{1}}},
  };
  for (const auto& c : cases) {
    for (const auto& [selector, arguments] : requests) {
      SCOPED_TRACE(std::string(c.name) + " in " + selector);
      auto sink = std::make_shared<platform::CapturingLogSink>();
      auto previous = platform::Logger::setSink(sink);
      behaviour.unexpected = c.raise;
      const int before = replies;
      // The number of scopes open before the request. The same difference afterwards shows that
      // the exception did not skip the closing call.
      const auto memoBefore = calls.count("memo+") - calls.count("memo-");
      const auto failed = call(selector, arguments);
      // Cleared before the follow-up requests, which would otherwise throw as well and prove
      // nothing about the service.
      behaviour.unexpected = nullptr;
      drain();
      platform::Logger::setSink(previous);
      ASSERT_TRUE(failed.errorCode());
      EXPECT_EQ(*failed.errorCode(), kHelperInternalFailureCode);
      EXPECT_EQ(failed.value.back().asError()->domain, kHelperErrorDomain);
      EXPECT_EQ(failed.errorDescription(),
                "Quillet Helper could not complete the request because of an unexpected internal failure.");
      EXPECT_EQ(replies, before + 1);  // exactly one answer
      EXPECT_EQ(calls.count("memo+") - calls.count("memo-"), memoBefore);  // no scope left open
      EXPECT_TRUE(sink->contains(selector)) << "the log names the request";
      EXPECT_TRUE(sink->contains(c.logged)) << "the log names the failure";
      // Still serving: the health check, and a request on the same queue.
      const auto health = call(std::string(sel::healthCheck), {});
      ASSERT_EQ(health.value.size(), 2u);
      EXPECT_TRUE(health.value[0].as<std::string>());
      // An inspection goes through the same queue as the failed request, so its normal answer
      // shows that the queue still runs jobs. The health check alone could not show this, as it
      // does not wait for the queue.
      const auto next = call(std::string(sel::inspectIconCacheTransaction), {"c.d"});
      EXPECT_FALSE(next.errorCode());
    }
  }
}

TEST_F(HelperServiceTest, TheInstallTimingLineIsWrittenOnEveryOutcome) {
  auto sink = std::make_shared<platform::CapturingLogSink>();
  auto previous = platform::Logger::setSink(sink);
  // Names "B" then "A": the set fingerprint is the first 4 bytes of SHA-256("AB") whatever the order sent.
  xpc::Dictionary names{{xpc::Value("B"), xpc::Value(Bytes{1})}, {xpc::Value("A"), xpc::Value(Bytes{2, 3})}};
  call(std::string(sel::installIconCacheEntries), {xpc::Value(names), "a.b", kGeneration, "", std::int64_t{1}});
  behaviour.installFailure = storeError(85, "refused");
  call(std::string(sel::installIconCacheEntries), {xpc::Value(names), "c.d", kGeneration, "", std::int64_t{1}});
  platform::Logger::setSink(previous);
  const auto digest = platform::sha256(std::string_view("AB"));
  // Eight hex digits for four bytes, and the terminating zero.
  char set[9];
  std::snprintf(set, sizeof set, "%02x%02x%02x%02x", digest[0], digest[1], digest[2], digest[3]);
  const auto records = sink->records();
  // Exactly two lines, one for the install that succeeded and one for the install that failed.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].subsystem, "orvex.Quillet.IconHelper");
  EXPECT_EQ(records[0].category, "timing");
  EXPECT_NE(records[0].message.find("install a.b: finderValidate="), std::string::npos) << records[0].message;
  EXPECT_NE(records[0].message.find("stages=validate=1,write=2 entries=2 set=" + std::string(set) + " bytes=3"),
            std::string::npos)
      << records[0].message;
  // After a failed install the list of stages is empty, although the fake would still hand out its
  // fixed times: the service must not report stages for an install that did not complete.
  EXPECT_NE(records[1].message.find(" store=0ms "), std::string::npos) << records[1].message;
  EXPECT_NE(records[1].message.find(" stages= entries=2"), std::string::npos) << records[1].message;
}

TEST_F(HelperServiceTest, ReconciliationListsLoadedDaemonsAndDisablesThemOnRequest) {
  const std::string label = contract::conflictingIconDaemonNames().begin()->first;
  auto reply = call(std::string(sel::reconcileConflictingIconDaemons), {false});
  // Every run answers 0, so the label counts as loaded. The property list exists for any label
  // here, and the single run shows that one label was looked at.
  EXPECT_EQ(*reply.value[0].get("active")->as<xpc::Array>(), xpc::Array{xpc::Value(label)});
  EXPECT_EQ(launchctl->runs.size(), 1u);
  // Disabling: gone after bootout and disable.
  launchctl->runs.clear();
  int prints = 0;
  // The first "print" answers 0, loaded, and later ones 113, no longer loaded; "bootout" and
  // "disable" answer 0. This plays a daemon that really goes away when it is told to.
  launchctl->answer = [&](const std::vector<std::string>& a) { return a[0] == "print" ? (prints++ == 0 ? 0 : 113) : 0; };
  reply = call(std::string(sel::reconcileConflictingIconDaemons), {true});
  EXPECT_EQ(*reply.value[0].get("disabled")->as<xpc::Array>(), xpc::Array{xpc::Value(label)});
  // The order is part of the check: look, stop, disable, look again. The last "print" is what
  // allows the reply to list the label as disabled, rather than trusting the status of the two
  // commands.
  EXPECT_EQ(launchctl->runs, (std::vector<std::vector<std::string>>{{"print", "system/" + label},
                                                                    {"bootout", "system/" + label},
                                                                    {"disable", "system/" + label},
                                                                    {"print", "system/" + label}}));
  // No property list: no run at all. Not root: code 25.
  launchctl->runs.clear();
  plistExists = false;
  reply = call(std::string(sel::reconcileConflictingIconDaemons), {true});
  EXPECT_TRUE(reply.value[0].get("active")->as<xpc::Array>()->empty());
  EXPECT_TRUE(launchctl->runs.empty());
  // Listing alone is refused too when the process is not root, as the request passes false for
  // disabling.
  uid = 1000;
  reply = call(std::string(sel::reconcileConflictingIconDaemons), {false});
  EXPECT_EQ(*reply.errorCode(), kHelperNotRootCode);
}

TEST(ConflictingDaemonRunnerTest, AHungLaunchctlIsKilledAfterItsBoundAndCountsAsFailed) {
  testsupport::ScopedTempDir dir("quillet-launchctl");
  const auto tool = dir.path() / "launchctl";
  const auto pidFile = dir.path() / "pid";
  {
    // The script writes its process id and then replaces itself with sleep, which keeps that id,
    // so the id in the file is that of the hanging process. The stream is a temporary and is
    // closed at the end of the statement; a script still open for writing could not be started.
    // Commands other than "print" exit with 4.
    std::ofstream(tool) << "#!/bin/sh\necho $$ > '" << pidFile.string() << "'\n"
                        << "[ \"$1\" = print ] && exec sleep 600\nexit 4\n";
  }
  ::chmod(tool.c_str(), 0755);
  // The hung run must have reached its hang (the tool wrote its pid) before the bound ends it; a bound that
  // passed while a loaded machine was still starting the tool proves nothing, so the run is tried again with
  // twice the bound. The run's end is never timed: the tool never ends on its own, so its end is the kill.
  pid_t pid = 0;
  // The bound doubles from 500 ms to 64 s, which makes at most eight tries, since the next value
  // of 128 s is beyond two minutes. The loop stops at the first try in which the tool wrote its
  // id.
  for (std::chrono::milliseconds bound(500); pid <= 0 && bound <= std::chrono::minutes(2); bound *= 2) {
    // Removes what an earlier try may have left, so an id read below comes from this run. When
    // there is no file the read fails and pid keeps its zero, which leads to the next try.
    std::filesystem::remove(pidFile);
    EXPECT_EQ(makeProcessLaunchctlRunner(tool, bound)->run({"print", "system/x"}), -1) << "bound " << bound.count();
    std::ifstream in(pidFile);
    in >> pid;
  }
  ASSERT_GT(pid, 0) << "the tool never started within the bound";
  // Signal 0 sends nothing and only asks whether the process exists. A killed child that nobody
  // has waited for would still exist, so a failure here shows that the runner collected it as
  // well.
  EXPECT_NE(::kill(pid, 0), 0);  // killed and reaped
  // A run that ends by itself answers its exit status; the bound only has to outlast a loaded machine.
  EXPECT_EQ(makeProcessLaunchctlRunner(tool, std::chrono::minutes(2))->run({"bootout", "system/x"}), 4);
  // A tool that cannot be started gives -1, the same as one that was killed at its bound, so
  // callers have one value for "no exit status".
  EXPECT_EQ(makeProcessLaunchctlRunner(dir.path() / "missing", std::chrono::minutes(2))->run({"print"}), -1);
}

TEST(TransactionInventoryMergeTest, MergesRecordsWithJournalsAndRefusesInconsistentStories) {
  using S = IconCacheTransactionInspectionState;
  const std::string other(64, 'b');
  const std::string app = "/Applications/A.app";
  // Builds an inventory record with one cache entry unless told otherwise, so that each case below
  // spells out only what matters to it.
  auto record = [](std::string id, S state, std::optional<std::string> target, std::int64_t count = 1) {
    IconCacheTransactionInventoryRecord r;
    r.operationIdentifier = std::move(id);
    r.state = state;
    r.targetGenerationIdentifier = std::move(target);
    r.cacheEntryCount = count;
    return r;
  };
  // Empty.
  EXPECT_TRUE(mergeTransactionInventory({}, {}).empty());
  // A manifested record with its journal's pending generation.
  auto items = mergeTransactionInventory({record("b.b", S::manifested, kGeneration)}, {{"b.b", app, std::nullopt, kGeneration}});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].finderLayerApplicationPath(), app);
  EXPECT_EQ(items[0].finderLayerGenerationIdentifier(), kGeneration);
  // A journal of only pending work without a record: state none.
  items = mergeTransactionInventory({record("c.c", S::manifested, kGeneration)}, {{"a.a", app, std::nullopt, other}});
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].operationIdentifier(), "a.a");
  EXPECT_EQ(items[0].state(), contract::QuilletIconCacheTransactionState::none);
  EXPECT_EQ(items[0].targetGenerationIdentifier(), other);

  // Returns the text of the refusal and checks its code on the way. If the merge succeeds it
  // returns "no refusal", which equals none of the expected texts, so the comparison fails with a
  // readable reason.
  auto refusal = [](const std::function<void()>& work) {
    try {
      work();
    } catch (const platform::ErrorException& e) {
      EXPECT_EQ(e.error().code, kInventoryFailureCode);
      return e.error().description;
    }
    return std::string("no refusal");
  };
  // The record is for the generation of a's, while the journal names the one of b's as not
  // pending. The two contradict each other, so the merge refuses instead of choosing one.
  EXPECT_EQ(refusal([&] {
              mergeTransactionInventory({record("b.b", S::manifested, kGeneration)}, {{"b.b", app, other, std::nullopt}});
            }),
            "A Finder icon journal does not match its cache transaction generation.");
  // Unlike the journal with only pending work above, this one also names a generation that is not
  // pending. That needs a cache transaction to go with it, and there is none.
  EXPECT_EQ(refusal([&] { mergeTransactionInventory({}, {{"a.a", app, kGeneration, kGeneration}}); }),
            "A Finder icon journal has no matching restorable cache transaction.");
  EXPECT_EQ(refusal([&] { mergeTransactionInventory({record("r.r", S::restored, std::nullopt, 0)}, {}); }),
            "A cache transaction has invalid bounded inventory metadata.");
  EXPECT_EQ(refusal([&] {
              mergeTransactionInventory({record("a.a", S::legacy, std::nullopt), record("a.a", S::legacy, std::nullopt)}, {});
            }),
            "The Helper transaction inventory contains duplicate operation identifiers.");
  std::vector<IconCacheTransactionInventoryRecord> many;
  // The identifiers are all different and the records otherwise follow the legacy form used above,
  // so it is the number, 1025, that is refused and not a duplicate.
  for (int i = 0; i < 1025; ++i) many.push_back(record("a.r" + std::to_string(i), S::legacy, std::nullopt));
  EXPECT_EQ(refusal([&] { mergeTransactionInventory(many, {}); }),
            "The Helper transaction inventory exceeds the supported bound.");
}

}  // namespace
}  // namespace quillet::helper::daemon

// The production binding of the stores, end to end on an engine tree: install, inspect, inventory, restore.
#include "helper/IconCacheEngineSupport.h"

namespace quillet::helper::daemon {
namespace {

TEST(HelperServiceProductionStoresTest, InstallInspectInventoryAndRestoreReachTheRealEngine) {
  test::EngineTree tree;
  const auto uuids = test::entryUUIDs(2);
  test::materialize(tree, uuids);
  HelperServiceOptions options;
  options.healthResponse = "16:x";
  // The production stores, pointed at the paths and the system identity of a temporary engine
  // tree. Requests run through the real engine and real files, but outside the system's own icon
  // cache.
  options.stores = makeProductionDaemonStores(
      tree.paths(), std::make_shared<platform::StaticSystemIdentity>(tree.identity()));
  options.launchctl = std::make_shared<RecordingLaunchctl>();
  options.launchDaemonPlistExists = [](const std::string&) { return false; };
  options.exitProcess = [] {};
  auto service = std::make_shared<HelperService>(std::move(options));
  // Waits for the reply before it returns, which is what allows the callback to refer to a promise
  // on the stack.
  auto call = [&](const std::string& selector, xpc::Array arguments) {
    std::promise<xpc::Array> promise;
    service->handle(selector, std::move(arguments), [&](xpc::Array v) { promise.set_value(std::move(v)); });
    return promise.get_future().get();
  };
  xpc::Dictionary request;
  for (const auto& [uuid, bytes] : test::desiredRequest(uuids)) request.emplace_back(xpc::Value(uuid), xpc::Value(bytes));

  auto reply = call(std::string(sel::installIconCacheEntries),
                    {xpc::Value(request), test::kBundle, kGeneration, "", std::int64_t{1}});
  ASSERT_TRUE(reply[0].isNil()) << platform::xpc::toPlatformError(*reply[0].asError()).description;
  // Reads the live entry itself, because a nil reply only says that the service believes the
  // install took place.
  EXPECT_EQ(tree.live(uuids[0]), test::desiredRequest(uuids).at(uuids[0]));

  reply = call(std::string(sel::inspectIconCacheTransaction), {test::kBundle});
  auto inspection = contract::QuilletIconCacheTransactionInspection::decodeReply(reply[0]);
  ASSERT_TRUE(inspection);
  EXPECT_EQ(inspection->state, contract::QuilletIconCacheTransactionState::manifested);
  EXPECT_EQ(inspection->entryUUIDs, uuids);

  reply = call(std::string(sel::inventoryIconCacheTransactions), {});
  ASSERT_TRUE(reply[1].isNil()) << platform::xpc::toPlatformError(*reply[1].asError()).description;
  ASSERT_EQ(reply[0].as<xpc::Array>()->size(), 1u);
  // Decodes the item as a client would. Its entry count of 2 comes from the transaction on disk,
  // as the request did not state a number.
  const auto item = contract::QuilletHelperTransactionInventoryItem::decode(*(*reply[0].as<xpc::Array>())[0].asObject());
  ASSERT_TRUE(item);
  EXPECT_EQ(item->operationIdentifier(), test::kBundle);
  EXPECT_EQ(item->cacheEntryCount(), 2);

  // A restore the store refuses (a generation other than the transaction's) is answered with the store's failure,
  // never as done, and changes nothing.
  reply = call(std::string(sel::restoreIconCacheEntries), {test::kBundle, std::string(64, 'b')});
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_TRUE(reply[0].asError()) << "a refused restore was answered as done";
  // The entry must still hold the installed bytes. Together with the error above, this separates a
  // refusal from a restore that ran and then failed.
  EXPECT_EQ(tree.live(uuids[0]), test::desiredRequest(uuids).at(uuids[0]));

  reply = call(std::string(sel::restoreIconCacheEntries), {test::kBundle, kGeneration});
  ASSERT_TRUE(reply[0].isNil()) << platform::xpc::toPlatformError(*reply[0].asError()).description;
  // Units are numbered from 1, so the entry at index 0 has the original unit 1.
  EXPECT_EQ(tree.live(uuids[0]), test::originalUnit(1));

  // A store failure keeps its own domain and code.
  reply = call(std::string(sel::inspectIconCacheTransaction), {"not an identifier"});
  ASSERT_TRUE(reply[1].asError());
  EXPECT_EQ(reply[1].asError()->domain, "orvex.Quillet.IconCacheStore");
}

}  // namespace
}  // namespace quillet::helper::daemon

namespace quillet::helper::daemon {
namespace {

// The systemd install's launchctl adapter, run through the bounded runner against a recording systemctl.
TEST(ConflictingDaemonRunnerTest, TheSystemdAdapterMapsLaunchctlRunsToSystemctl) {
  testsupport::ScopedTempDir dir("quillet-systemctl");
  const auto bin = dir.path() / "bin";
  std::filesystem::create_directories(bin);
  const auto record = dir.path() / "runs";
  {
    std::ofstream(bin / "systemctl") << "#!/bin/sh\necho \"$*\" >> '" << record.string() << "'\n"
                                     << "[ \"$1\" = is-active ] && exit 3\nexit 0\n";
  }
  ::chmod((bin / "systemctl").c_str(), 0755);
  const std::string adapter = std::string(QUILLET_SOURCE_DIR) + "/packaging/systemd/launchctl-systemctl";
  auto run = [&](std::vector<std::string> arguments) {
    std::vector<std::string> argv{"/usr/bin/env", "PATH=" + bin.string() + ":/usr/bin:/bin", adapter};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return quillet::testing::runProgram(argv).status;
  };
  // The status 3 comes back unchanged from "is-active". As it is not zero, the service would take
  // the daemon for not loaded.
  EXPECT_EQ(run({"print", "system/com.example.icon-daemon"}), 3);
  EXPECT_EQ(run({"bootout", "system/com.example.icon-daemon"}), 0);
  EXPECT_EQ(run({"disable", "system/com.example.icon-daemon"}), 0);
  // Nothing else reaches systemctl.
  EXPECT_EQ(run({"print", "system/../../etc/passwd"}), 64);
  EXPECT_EQ(run({"print", "system/a b"}), 64);
  EXPECT_EQ(run({"kickstart", "system/x"}), 64);
  EXPECT_EQ(run({"print", "user/x"}), 64);
  std::ifstream in(record);
  std::stringstream s;
  s << in.rdbuf();
  // Three lines for seven runs: the four refused ones left no trace. The label becomes a unit name
  // by adding ".service", and the "--" before it keeps a label from being read as an option.
  EXPECT_EQ(s.str(),
            "is-active --quiet -- com.example.icon-daemon.service\nstop -- com.example.icon-daemon.service\n"
            "disable --quiet -- com.example.icon-daemon.service\n");
}

}  // namespace
}  // namespace quillet::helper::daemon
