// Scheduling of reconciliation: requests joining a running sequence, waiting isolated, follow-up batches when
// helper registration is wanted, the deferred scope, the one transient retry and the early answer for blank
// application identifiers.
#include <algorithm>

#include <gtest/gtest.h>

#include "ReconciliationTestSupport.h"

namespace quillet::rules {
namespace {

using namespace testing;

const char* kRootA = "0000000A-0000-0000-0000-000000000000";
const char* kRule = "00000001-0000-0000-0000-000000000000";

// Fixture for the scheduling tests: one root holding a.txt and one text rule are seeded before the
// store is created, so a test that asks for the whole scope has exactly this file to work on.
class SchedulingTest : public ReconciliationFixture {
 protected:
  void SetUp() override {
    ReconciliationFixture::SetUp();
    writeFile(root / "a.txt", "a");
    seed([&](AppearanceSnapshot& s) {
      s.roots = {ruleRoot(kRootA, root)};
      s.userRules = {textRule(kRule, "t")};
    });
    makeStore();
  }
  // Reduces the applier's call log to its batch boundaries and drops the apply calls between them.
  // The log begin:0, apply:com.example.a, end becomes "begin:0,end". The digit follows the helper
  // registration flag of the pass that opened the batch.
  std::string batches() const {
    std::string out;
    for (const std::string& c : applier->calls)
      if (c.starts_with("begin") || c == "end") out += (out.empty() ? "" : ",") + c;
    return out;
  }
  std::shared_ptr<Served> all(bool allows, std::vector<std::string>* order = nullptr, std::string name = {}) {
    return start(store->reconcile(AppearanceReconciliationScope::all(), allows), order, std::move(name));
  }
  std::shared_ptr<Served> applications(std::set<std::string> ids, bool allows = false,
                                       std::vector<std::string>* order = nullptr, std::string name = {}) {
    return start(store->reconcileApplications(std::move(ids), allows), order, std::move(name));
  }
  // Copies the set under the scanner's lock. at() throws for a scan that has not happened, so
  // tests assert the scan count first. A request without identifiers comes back as an empty set
  // and cannot be told apart from one carrying an empty set.
  std::set<std::string> scannedApplications(std::size_t scan) const {
    std::lock_guard lock(scanner->mutex);
    return scanner->requests.at(scan).applicationBundleIdentifiers.value_or(std::set<std::string>{});
  }
};

TEST_F(SchedulingTest, JoiningRequestsMergeAndGetTheFinalReportAndRegistrationOpensANewBatch) {
  struct Case {
    bool joinAllows;
    const char* batches;
  };
  for (const Case& c : {Case{false, "begin:0,end"}, Case{true, "begin:0,end,begin:1,end"}}) {
    SCOPED_TRACE(c.joinAllows);
    // Each case needs a clean start, because the batch string and the scan count below are
    // compared as totals.
    freshStart();
    // Holding the apply of a.txt keeps the first pass inside its open batch, so both later
    // requests are certain to arrive while the sequence is running.
    applier->script("a.txt", holdOpen());
    auto first = all(false);
    ASSERT_TRUE(pumpUntil([&] { return applier->isHolding(); }));
    EXPECT_TRUE(store->isReconciling());
    auto second = all(c.joinAllows);
    auto third = all(false);
    EXPECT_EQ(store->followUpReconciliationScope(), AppearanceReconciliationScope::all());
    // The third request passes false, yet the flag stays as the second one set it: once a joiner
    // has allowed registration, a later joiner does not withdraw it.
    EXPECT_EQ(store->followUpAllowsPrivilegedHelperRegistration(), c.joinAllows);
    applier->release();
    ASSERT_TRUE(pumpUntil([&] { return first->done && second->done && third->done; }));
    EXPECT_EQ(batches(), c.batches);
    // Both cases take two passes. With false the second pass reuses the open batch; with true it
    // needs a batch begun with registration allowed, so the first is ended and begin:1 follows.
    EXPECT_EQ(scanner->scans(), 2u);
    // Everybody gets the report of the sequence's last pass (the one that ran after the joins).
    EXPECT_EQ(first->report.unchanged, 1);
    EXPECT_EQ(second->report, first->report);
    EXPECT_EQ(third->report, first->report);
    EXPECT_EQ(store->lastReport(), first->report);
    EXPECT_FALSE(store->isReconciling());
    EXPECT_FALSE(store->activeReconciliationScope());
  }
}

TEST_F(SchedulingTest, ApplicationRequestsDuringAnApplicationsPassMakeExactlyOneFurtherPass) {
  ScanGate gate;
  gate.holdNextScan(*scanner);
  auto c = applications({"com.example.c"});
  ASSERT_TRUE(pumpUntil([&] { return scanner->scans() == 1; }));
  // The first scan is held, so its identifiers are already fixed and these two requests can only
  // be served by a later pass.
  auto a = applications({"com.example.a"});
  auto b = applications({"com.example.b"});
  gate.open();
  ASSERT_TRUE(pumpUntil([&] { return a->done && b->done && c->done; }));
  ASSERT_EQ(scanner->scans(), 2u);
  EXPECT_EQ(scannedApplications(0), (std::set<std::string>{"com.example.c"}));
  // The further pass scans the union, including c again, which lets one final report answer all
  // three callers.
  EXPECT_EQ(scannedApplications(1), (std::set<std::string>{"com.example.a", "com.example.b", "com.example.c"}));
  EXPECT_EQ(c->report.unavailableApplicationBundleIdentifiers,
            (std::vector<std::string>{"com.example.a", "com.example.b", "com.example.c"}));
  EXPECT_EQ(a->report, c->report);
  EXPECT_EQ(b->report, c->report);
}

TEST_F(SchedulingTest, AnotherKindWaitsIsolatedAndRunsAfterwardsInArrivalOrder) {
  std::vector<std::string> order;
  ScanGate gate;
  gate.holdNextScan(*scanner);
  auto running = all(false, &order, "all");
  ASSERT_TRUE(pumpUntil([&] { return scanner->scans() == 1; }));
  // An applications request does not join a running pass over the whole scope; it waits until that
  // sequence is over.
  auto first = applications({"com.example.a"}, false, &order, "a");
  auto second = applications({"com.example.b"}, false, &order, "b");
  // Not folded into the running sequence.
  EXPECT_FALSE(store->followUpReconciliationScope());
  EXPECT_FALSE(store->deferredReconciliationScope());
  gate.open();
  ASSERT_TRUE(pumpUntil([&] { return running->done && first->done && second->done; }));
  // The first woken runs its own sequence; the second joins it.
  ASSERT_EQ(scanner->scans(), 3u);
  EXPECT_EQ(scannedApplications(1), (std::set<std::string>{"com.example.a"}));
  // Scan 0 is the whole scope, scan 1 has a alone, and scan 2 has a and b after the second waiter
  // joined. Scans 1 and 2 share one batch, hence two batches for three scans.
  EXPECT_EQ(scannedApplications(2), (std::set<std::string>{"com.example.a", "com.example.b"}));
  EXPECT_EQ(order.front(), "all");
  EXPECT_EQ(first->report, second->report);
  EXPECT_EQ(batches(), "begin:0,end,begin:0,end");
}

TEST_F(SchedulingTest, AFollowUpRequestedWhileTheBatchClosesRunsInANewBatch) {
  // Holds the applier at the end call, when the first pass has finished its work but the batch is
  // not yet closed.
  applier->holdEnd = true;
  auto first = all(false);
  ASSERT_TRUE(pumpUntil([&] { return applier->isHolding(); }));
  auto second = all(true);
  applier->release();
  ASSERT_TRUE(pumpUntil([&] { return first->done && second->done; }));
  EXPECT_EQ(batches(), "begin:0,end,begin:1,end");
  EXPECT_EQ(scanner->scans(), 2u);
  EXPECT_EQ(first->report, second->report);
}

TEST_F(SchedulingTest, TheDeferredScopeRunsAfterTheSequenceWithoutHelperRegistration) {
  ScanGate gate;
  gate.holdNextScan(*scanner);
  auto running = all(true);
  ASSERT_TRUE(pumpUntil([&] { return scanner->scans() == 1; }));
  // This call returns nothing to wait on, so the test later polls the scan count and
  // isReconciling() as well as the running request.
  store->requestFollowUpReconciliation(AppearanceReconciliationScope::applications({"com.example.a"}));
  EXPECT_EQ(store->deferredReconciliationScope(), AppearanceReconciliationScope::applications({"com.example.a"}));
  EXPECT_FALSE(store->followUpReconciliationScope());
  gate.open();
  ASSERT_TRUE(pumpUntil([&] { return running->done && scanner->scans() == 2 && !store->isReconciling(); }));
  // The running request allowed registration, but the permission does not carry over: the deferred
  // pass begins with 0.
  EXPECT_EQ(batches(), "begin:1,end,begin:0,end");
  EXPECT_EQ(scannedApplications(1), (std::set<std::string>{"com.example.a"}));
  EXPECT_FALSE(store->deferredReconciliationScope());
}

TEST_F(SchedulingTest, BlankApplicationIdentifiersAnswerAtOnceWithAnEmptyReport) {
  ScanGate gate;
  gate.holdNextScan(*scanner);
  auto running = all(false);
  ASSERT_TRUE(pumpUntil([&] { return scanner->scans() == 1; }));
  // Answered without suspending, whether or not a sequence runs.
  auto blank = applications({" ", "\n\t", ""});
  // Checked without pumping while the scan is still held, so a request that had queued behind the
  // sequence would fail here.
  EXPECT_TRUE(blank->done);
  EXPECT_EQ(blank->report, AppearanceReconciliationReport::empty());
  EXPECT_EQ(store->lastReport(), AppearanceReconciliationReport::empty());
  gate.open();
  ASSERT_TRUE(pumpUntil([&] { return running->done; }));
  // The single scan and batch belong to the running request; the blank one caused no pass of its
  // own.
  EXPECT_EQ(scanner->scans(), 1u);
  EXPECT_EQ(batches(), "begin:0,end");
}

TEST_F(SchedulingTest, ARequestThatJoinsDuringTheRetryWaitIsServedByTheRetry) {
  if (!hasPython()) GTEST_SKIP() << "python3 with plistlib is needed to write Info.plist fixtures";
  makeApplication("com.example.a");
  makeApplication("com.example.b");
  store->commit(std::nullopt, [](AppearanceSnapshot& s) {
    s.userRules.push_back(applicationRule("00000002-0000-0000-0000-000000000000", "com.example.a", "p"));
    s.userRules.push_back(applicationRule("00000003-0000-0000-0000-000000000000", "com.example.b", "p"));
  });
  applier->script("com.example.a", failWith(helperError(3)));
  auto first = applications({"com.example.a"});
  // One pending timer on the test clock means the first apply has failed and the retry is waiting.
  // The join must land in this window, before the clock is advanced.
  ASSERT_TRUE(pumpUntil([&] { return clock->pending() == 1; }));
  auto joined = applications({"com.example.b"}, true);
  clock->advance(2s);
  ASSERT_TRUE(pumpUntil([&] { return first->done && joined->done; }));
  ASSERT_EQ(scanner->scans(), 2u);
  EXPECT_EQ(scannedApplications(1), (std::set<std::string>{"com.example.a", "com.example.b"}));
  // The scripted failure hits only the first apply of a. The retry pass applies a again and then
  // b, giving three calls.
  EXPECT_EQ(applier->callsStartingWith("apply:"),
            (std::vector<std::string>{"apply:com.example.a", "apply:com.example.a", "apply:com.example.b"}));
  EXPECT_EQ(batches(), "begin:0,end,begin:1,end");
  // Counts the retry pass alone, where a and b both succeed; the failed attempt leaves no trace in
  // the total. The joiner's permission is why that pass opened with begin:1.
  EXPECT_EQ(first->report.applied, 2);
  EXPECT_EQ(joined->report, first->report);
}

}  // namespace
}  // namespace quillet::rules
