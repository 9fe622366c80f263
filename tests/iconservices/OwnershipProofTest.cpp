/*
 * Tests the proof of which cached store units belong to protected file types, and the ways such a
 * proof is stopped. A request gets a snapshot of the protected types, scans their live icons for
 * the units they own and compares the requested UUIDs with that set; a cache index that changes on
 * the way fails it. Proofs run inside scopes that may nest, with the deadline, the cancellation
 * and the stop reason kept for the whole process, so the control tests begin by resetting that
 * state. Hooks on simulated messages, a settable clock and the progress handler let a test
 * interfere at a chosen point of the proof.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "BridgeTestSupport.h"

namespace quillet::iconservices::test {
namespace {

using nlohmann::json;

class OwnershipProofTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    addStandardApplications();
  }
  // Asks the world for the UUID it gives the document type's icon in that slot, so a
  // classification of it must find an owner.
  std::string documentUnit(const char* slot) { return world->unitUUID(std::string("type:") + kDocumentType, slot); }
};

TEST_F(OwnershipProofTest, ClassificationAnswersTheRequestedUUIDsThatProtectedTypesOwnSorted) {
  const std::string a = documentUnit("16x16@1");
  const std::string b = documentUnit("64x64@2");
  const std::string foreign = "00000000-0000-4000-8000-000000000000";
  platform::Error error;
  // The foreign UUID is left out of the answer without failing it, and the order of the request
  // does not matter.
  auto shared = Bridge::protectedFileTypeStoreUnitUUIDsSharedWithUUIDs(json::array({b, foreign, a}), &error);
  ASSERT_TRUE(shared) << error.description;
  std::vector<std::string> expected{a, b};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(*shared, expected);

  shared = Bridge::protectedFileTypeStoreUnitUUIDsSharedWithUUIDs(json::array({foreign}), &error);
  // Owning none of the UUIDs is a successful answer with an empty list; a missing value is kept
  // for failures.
  ASSERT_TRUE(shared);
  EXPECT_TRUE(shared->empty());
}

TEST_F(OwnershipProofTest, ClassificationRefusesMalformedInput) {
  json many = json::array();
  for (int i = 0; i < 65; ++i) {
    // 36 characters and the terminating null. The padded number keeps the UUIDs distinct and well
    // formed (7 ends in 000000000007), so their count is the only fault.
    char uuid[37];
    std::snprintf(uuid, sizeof uuid, "00000000-0000-4000-8000-%012d", i);
    many.push_back(uuid);
  }
  const std::string invalid = "The cache UUID set to classify is invalid.";
  const std::string canonical = "Cache UUIDs must be unique canonical uppercase UUID strings.";
  // The first message covers the shape of the input: its container, its size and the type of its
  // elements. The second covers strings that are malformed, lower-case or repeated.
  const std::pair<json, std::string> cases[] = {
      {many, invalid},
      {json::array(), invalid},
      {json::object(), invalid},
      {json("00000000-0000-4000-8000-000000000000"), invalid},
      {json::array({1}), invalid},
      {json::array({"0000000a-0000-4000-8000-000000000000"}), canonical},
      {json::array({"00000000-0000-4000-8000-000000000000", "00000000-0000-4000-8000-000000000000"}), canonical},
      {json::array({"not a uuid"}), canonical},
  };
  for (const auto& [input, message] : cases) {
    SCOPED_TRACE(input.dump().substr(0, 60));
    platform::Error error;
    EXPECT_FALSE(Bridge::protectedFileTypeStoreUnitUUIDsSharedWithUUIDs(input, &error));
    EXPECT_EQ(error.code, 2);
    EXPECT_EQ(error.description, message);
  }
}

TEST_F(OwnershipProofTest, AnIndexRewriteBetweenTheScanAndTheComparisonFailsTheClassification) {
  int cachePaths = 0;
  // Depends on how often a proof sends cachePath: one more or one fewer reading before the
  // comparison would move the rewrite to another step, and this test would then check something
  // else.
  world->setMessageHook([&](std::string_view, std::string_view selector) {
    if (selector == "cachePath" && ++cachePaths == 3) world->rewriteIndex();  // scan start, scan end, comparison
  });
  platform::Error error;
  EXPECT_FALSE(Bridge::protectedFileTypeStoreUnitUUIDsSharedWithUUIDs(json::array({documentUnit("16x16@1")}), &error));
  EXPECT_EQ(error.code, 1);
  EXPECT_EQ(error.description,
            "The IconServices cache index changed while Quillet was validating legacy cache ownership. Try again.");
}

TEST_F(OwnershipProofTest, AScanWhoseTypeIdentitiesKeepChangingGivesUp) {
  ASSERT_TRUE(Bridge::isAvailable());
  auto descriptors = *detail::icnsImageDescriptors();
  const std::string identity = *detail::publicItemDatabaseIdentity();
  auto snapshot = detail::refreshedProtectedTypeSnapshot(descriptors, identity, false);
  ASSERT_TRUE(snapshot);
  // One changed identity per type stays within twice the number of types...
  world->setMessageHook([&](std::string_view cls, std::string_view selector) {
    // One provider request renews the identity of every protected type, not just the one being
    // asked about. The hook reads the list through the snapshot variable, so that must hold a
    // snapshot whenever the hook runs.
    if (cls == "ISTypeIcon" && selector == "makeResourceProvider") {
      for (const auto& type : snapshot->protectedFileTypeIdentifiers) world->setIconIdentity("type:" + type, platform::makeUUIDString());
    }
  });
  EXPECT_TRUE(detail::scanLiveOwnedStoreUnits(snapshot.get(), descriptors, identity));

  // ...a second change during the descriptor lookups does not.
  snapshot = detail::refreshedProtectedTypeSnapshot(descriptors, identity, false);
  world->setMessageHook([&](std::string_view cls, std::string_view selector) {
    // With _identity included, reading an identity already makes it stale, so trying again never
    // settles. The scan must then give up with no answer instead of repeating without end.
    if (cls == "ISTypeIcon" && (selector == "makeResourceProvider" || selector == "_identity")) {
      for (const auto& type : snapshot->protectedFileTypeIdentifiers) world->setIconIdentity("type:" + type, platform::makeUUIDString());
    }
  });
  EXPECT_FALSE(detail::scanLiveOwnedStoreUnits(snapshot.get(), descriptors, identity));
}

TEST_F(OwnershipProofTest, TheScanSkipsDescriptorsWithoutAnEntryAndRefusesAnEntryWithoutUUID) {
  ASSERT_TRUE(Bridge::isAvailable());
  auto descriptors = *detail::icnsImageDescriptors();
  const std::string identity = *detail::publicItemDatabaseIdentity();
  auto snapshot = detail::refreshedProtectedTypeSnapshot(descriptors, identity, false);
  ASSERT_TRUE(snapshot);
  // Returning nothing leaves a lookup to the world; only 64x64@2 is answered as having no entry.
  // That slot is then missing from the owned units while the scan as a whole succeeds.
  world->setLookupHook([](const std::string&, const std::string& slot, std::uint64_t) -> std::optional<sim::LookupAnswer> {
    if (slot == "64x64@2") return sim::LookupAnswer{false, ""};
    return std::nullopt;
  });
  auto owned = detail::scanLiveOwnedStoreUnits(snapshot.get(), descriptors, identity);
  ASSERT_TRUE(owned);
  EXPECT_EQ(owned->count(documentUnit("32x32@1")), 1u);
  EXPECT_EQ(owned->count(documentUnit("64x64@2")), 0u);

  // The memo answers while the index is unchanged.
  world->setLookupHook([](const std::string&, const std::string&, std::uint64_t) -> std::optional<sim::LookupAnswer> {
    return sim::LookupAnswer{true, ""};
  });
  // The hook just set would make a new scan fail, as the last check shows, so an equal answer can
  // only come from the earlier result.
  EXPECT_EQ(detail::scanLiveOwnedStoreUnits(snapshot.get(), descriptors, identity), owned);
  world->rewriteIndex();
  EXPECT_FALSE(detail::scanLiveOwnedStoreUnits(snapshot.get(), descriptors, identity));
}

TEST_F(OwnershipProofTest, CancellingDuringTheSnapshotBuildReportsCodeEight) {
  // Cancels from within the report because a cancellation outside a running proof is dropped. The
  // stage text must match the reported one exactly, or nothing is cancelled.
  Bridge::setOwnershipProofProgressHandler([](const std::string& stage, std::uint64_t, std::uint64_t) {
    if (stage == "Verifying file and folder icon ownership") Bridge::cancelOwnershipProof();
  });
  platform::Error error;
  EXPECT_FALSE(Bridge::protectedFileTypeStoreUnitUUIDsSharedWithUUIDs(json::array({documentUnit("16x16@1")}), &error));
  EXPECT_EQ(error.code, 8);
  EXPECT_EQ(error.description, "The icon ownership check was cancelled. No icon was changed.");
  EXPECT_FALSE(Bridge::isOwnershipProofInProgress());

  // The application road reports the same stop.
  error = {};
  // The progress handler is still set and cancels this proof as well; the earlier cancellation
  // does not carry over into a new outermost scope.
  EXPECT_FALSE(Bridge::replacementStoreUnitsForImage(&image, std::vector<std::string>{kTargetIdentifier}, &error));
  EXPECT_EQ(error.code, 8);
}

TEST_F(OwnershipProofTest, ABudgetThatRunsOutReportsCodeSevenWithTheBudget) {
  double now = 700000000.0;
  // Each reading of the clock moves it on by 0.75 seconds, so the budget of 1 second runs out
  // without waiting: from a start at x, the next reading is x + 0.75, still inside, and the one
  // after is x + 1.5, past the deadline.
  detail::setClockForTesting([&] { return now += 0.75; });
  Bridge::setOwnershipProofTimeBudget(1);
  platform::Error error;
  EXPECT_FALSE(Bridge::protectedFileTypeStoreUnitUUIDsSharedWithUUIDs(json::array({documentUnit("16x16@1")}), &error));
  EXPECT_EQ(error.code, 7);
  EXPECT_EQ(error.description,
            "Quillet could not finish verifying file and folder icon ownership within 1 seconds. No icon was changed. "
            "Try again; the completed part of the check is reused.");
  // The reason outlives the proof until the next one begins.
  EXPECT_FALSE(Bridge::isOwnershipProofInProgress());
  ASSERT_TRUE(detail::ownershipProofStopError());
  // The test clock refers to the local variable now, so it must not stay installed after this test
  // returns.
  detail::setClockForTesting(nullptr);
  { detail::KavroOwnershipProofScope next; }
  EXPECT_FALSE(detail::ownershipProofStopError());
}

TEST_F(OwnershipProofTest, PrewarmLoadsOrBuildsTheSnapshot) {
  EXPECT_TRUE(Bridge::prewarmOwnershipProof());
  EXPECT_FALSE(Bridge::isOwnershipProofInProgress());
  world->unregisterApplication(kViewerIdentifier);  // no provider any more: nothing can be proved
  // Moves the database on, so that the snapshot from the first call no longer fits it and a new
  // one has to be built.
  world->bumpDatabaseSequence();
  EXPECT_FALSE(Bridge::prewarmOwnershipProof());
}

TEST(OwnershipProofControl, BudgetSetterIgnoresValuesBelowOneAndNonFiniteOnes) {
  Bridge::resetProcessStateForTesting();
  EXPECT_EQ(Bridge::ownershipProofTimeBudget(), 600);
  // A check for values below 1 alone would let infinity and NaN through, since neither compares
  // less than 1.
  for (double ignored : {0.5, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(), -3.0})
    Bridge::setOwnershipProofTimeBudget(ignored);
  EXPECT_EQ(Bridge::ownershipProofTimeBudget(), 600);
  Bridge::setOwnershipProofTimeBudget(1);
  EXPECT_EQ(Bridge::ownershipProofTimeBudget(), 1);

  ::setenv(kOwnershipProofBudgetEnvironmentVariable, "45.5", 1);
  configureOwnershipProofBudgetFromEnvironment();
  EXPECT_EQ(Bridge::ownershipProofTimeBudget(), 45.5);
  ::setenv(kOwnershipProofBudgetEnvironmentVariable, "12 seconds", 1);
  // The text has to be a number to its end. A parse that stopped after the 12 would set a budget
  // of 12; instead 45.5 stays.
  configureOwnershipProofBudgetFromEnvironment();
  EXPECT_EQ(Bridge::ownershipProofTimeBudget(), 45.5);
  ::setenv(kOwnershipProofBudgetEnvironmentVariable, "0.2", 1);
  // This one parses, but falls under the same lower limit of 1 as the setter's values.
  configureOwnershipProofBudgetFromEnvironment();
  EXPECT_EQ(Bridge::ownershipProofTimeBudget(), 45.5);
  ::unsetenv(kOwnershipProofBudgetEnvironmentVariable);
  Bridge::resetProcessStateForTesting();
}

TEST(OwnershipProofControl, ScopesNestAndACancellationWithoutAProofIsDropped) {
  Bridge::resetProcessStateForTesting();
  double now = 1000;
  detail::setClockForTesting([&] { return now; });
  Bridge::cancelOwnershipProof();  // nothing runs: dropped
  {
    detail::KavroOwnershipProofScope outer;
    // The reasons are 0 for none, 1 for a budget that ran out and 2 for a cancellation. 0 here
    // also shows that the cancellation before the scope left nothing behind.
    EXPECT_EQ(detail::ownershipProofStopReason(), 0);
    EXPECT_TRUE(Bridge::isOwnershipProofInProgress());
    now += 300;
    {
      detail::KavroOwnershipProofScope inner;  // keeps the outer deadline (1600)
      // The clock now stands at 1601, one second past the outer deadline. Had the inner scope
      // begun its own budget at 1300, it would run until 1900 and the reason would still be 0.
      now += 301;
      EXPECT_EQ(detail::ownershipProofStopReason(), 1);
    }
    EXPECT_TRUE(Bridge::isOwnershipProofInProgress());
  }
  EXPECT_FALSE(Bridge::isOwnershipProofInProgress());
  EXPECT_EQ(detail::ownershipProofStopError()->code, 7);
  EXPECT_NE(detail::ownershipProofStopError()->description.find("within 600 seconds"), std::string::npos);
  {
    detail::KavroOwnershipProofScope next;  // clears the reason; the deadline is over when it ends
    // The clock is still at 1601, past the old deadline, so 0 proves that a new outermost scope
    // gets a budget of its own.
    EXPECT_EQ(detail::ownershipProofStopReason(), 0);
    Bridge::cancelOwnershipProof();
    EXPECT_EQ(detail::ownershipProofStopReason(), 2);
  }
  { detail::KavroOwnershipProofScope later; EXPECT_EQ(detail::ownershipProofStopReason(), 0); }
  Bridge::resetProcessStateForTesting();
}

TEST(OwnershipProofControl, AReplacedProgressHandlerLivesUntilItsReportReturns) {
  Bridge::resetProcessStateForTesting();
  auto witness = std::make_shared<int>(7);
  std::weak_ptr<int> alive = witness;
  bool sawWitness = false;
  Bridge::setOwnershipProofProgressHandler([witness, &alive, &sawWitness](const std::string&, std::uint64_t, std::uint64_t) {
    Bridge::setOwnershipProofProgressHandler(nullptr);  // replaces (and would release) this very handler
    sawWitness = !alive.expired() && *witness == 7;
  });
  // Leaves the handler's capture as the only owner, so that the weak pointer tells exactly when
  // the handler is destroyed.
  witness.reset();
  // The report has to keep the handler alive while it runs; otherwise the replacement inside would
  // destroy the captures that its next line reads.
  detail::reportOwnershipProofProgress("stage", 1, 2);
  EXPECT_TRUE(sawWitness);
  EXPECT_TRUE(alive.expired());  // released after the report
  Bridge::resetProcessStateForTesting();
}

TEST(OwnershipProofControl, CancellationFromAnotherThreadStopsTheRunningProof) {
  Bridge::resetProcessStateForTesting();
  detail::KavroOwnershipProofScope scope;
  // The scope is opened before the thread starts, since a cancellation with no proof running would
  // be dropped. Joining first makes sure the cancellation is complete before the reason is read.
  std::thread other([] { Bridge::cancelOwnershipProof(); });
  other.join();
  EXPECT_EQ(detail::ownershipProofStopReason(), 2);
  EXPECT_EQ(detail::ownershipProofStopError()->code, 8);
}

}  // namespace
}  // namespace quillet::iconservices::test
