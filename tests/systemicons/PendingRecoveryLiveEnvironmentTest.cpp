// The environments the settlement of an older pending override runs with in the application: the retirement's
// (its settlement through the recovery pipeline of the services it is made for, its queues) and the explicit
// reconciliation's (the process's recovery services, the path resolution, the running system's version).
#include <gtest/gtest.h>

#include <unistd.h>

#include <mutex>

#include "systemicons/helperclient/ApplicationPathText.h"
#include "systemicons/ApplyRoleFakes.h"
#include "systemicons/apply/ExplicitPendingReconciliation.h"
#include "systemicons/PendingRecoveryWorld.h"
#include "systemicons/apply/TransactionRetirement.h"

namespace quillet::systemicons::testing {
namespace {

// The world's recovery services with each Finder-layer mutation's kind and generation written down.
struct RecordingServices {
  // The services are copied before anything is replaced, so the world keeps its own objects and
  // only the copies carry the recorder. The recorder wraps the helper of the copied apply
  // services, so replies scripted on the world's helper still answer the calls.
  explicit RecordingServices(PendingRecoveryWorld& world) {
    auto apply = std::make_shared<SystemIconApplyServices>(*world.services);
    apply->helper = std::make_shared<Recording>(*this, apply->helper);
    auto recovery = std::make_shared<PendingRecoveryServices>(*world.recovery);
    // The recovery services must point at the copied apply services. Left with the world's own,
    // the pipeline would reach the scripted helper directly and nothing would be recorded.
    recovery->apply = apply;
    services = recovery;
  }
  // Returns a copy taken under the lock, so a caller compares a list that no later mutation can
  // change.
  std::vector<std::string> recorded() {
    std::lock_guard guard(lock);
    return mutations;
  }

  PendingRecoveryServicesPtr services;
  std::mutex lock;
  std::vector<std::string> mutations;

 private:
  class Recording final : public ForwardingApplyHelperClient {
   public:
    Recording(RecordingServices& owner, std::shared_ptr<SystemIconApplyHelperClient> scripted)
        : ForwardingApplyHelperClient(std::move(scripted)), owner_(owner) {}
    // The mutation is written down before it is forwarded, so an attempt that ends in an error
    // counts too. An entry is the kind's raw text, a space and the generation, for example "abort
    // aaa...".
    void performApplicationFinderLayerMutation(QuilletApplicationFinderLayerMutationKind kind,
                                               const std::string& applicationURL, const std::string& bundleIdentifier,
                                               const std::string& generation, Policy policy,
                                               HelperCompletion completion) override {
      {
        // The inner block releases the lock before the call is forwarded. A completion that ran at
        // once and started a retry would come back here, and a std::mutex cannot be taken twice by
        // the same thread.
        std::lock_guard guard(owner_.lock);
        owner_.mutations.push_back(rawText(kind) + " " + generation);
      }
      ForwardingApplyHelperClient::performApplicationFinderLayerMutation(kind, applicationURL, bundleIdentifier,
                                                                         generation, policy, std::move(completion));
    }

   private:
    // This reference does not own the recorder, so the RecordingServices must outlive every
    // mutation sent through its services.
    RecordingServices& owner_;
  };
};

// The result has two levels: the outer optional is empty when no completion arrived, and the inner
// one holds the error, or nothing when the settlement succeeded. Callers must check the outer
// level before they read the inner one.
std::optional<std::optional<platform::Error>> settle(PendingRecoveryWorld& world, const PendingRecoveryServicesPtr& services,
                                                     const SystemIconOverridePending& pending,
                                                     const PendingAbortSettlement& settlement) {
  const auto environment = TransactionRetirementEnvironment::live(services);
  return world.run([environment, pending, settlement](PendingRecoveryCompletion done) {
    environment->settlement->settleWithFinderAbort(pending, ApplyHarness::kBundle, settlement, std::move(done));
  });
}

// The abort generation of 64 times 'a' differs from the generation the override was staged with. A
// pipeline that took the generation from the pending override instead of the settlement would
// therefore show up in the recorded calls.
TEST(PendingRecoveryLiveEnvironment, TheRetirementSettlesThroughThePipelineOfItsOwnServicesWithItsSettlement) {
  struct Case {
    const char* name;
    bool retryAllowed;
    bool otherConfirmGeneration;  // a generation other than the pending override's own
    std::vector<HelperReply> aborts;
    int attempts;
    // none: settled; else the error's domain and code
    std::optional<std::pair<std::string, std::int64_t>> error;
  };
  // In the third case the daemon's abort succeeds and the settlement still fails. The generation
  // to be recorded, 64 times 'b', is not the pending override's own, so the confirmed rollback
  // cannot be written and error 2 comes back after a single attempt.
  const std::vector<Case> cases = {
      {"retried once after the application was replaced", true, false, {replacedError(), HelperReply()}, 2, std::nullopt},
      {"no retry where not allowed", false, false, {replacedError()}, 1,
       std::make_pair(std::string(kApplicationFinderLayerStoreErrorDomain),
                      std::int64_t(kApplicationReplacedDuringFinderTransactionCode))},
      {"the confirmed rollback records the settlement's generation", false, true, {HelperReply()}, 1,
       std::make_pair(std::string(kPendingRecoveryErrorDomain), std::int64_t(2))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PendingRecoveryWorld world;
    RecordingServices recording(world);
    const auto pending = world.stage(world.generation);
    // The snapshot is taken after staging, so the comparison at the end covers the pending
    // override and its marker.
    const auto before = world.durableState();
    world.helper.script("abort", c.aborts);
    const std::string abortGeneration(64, 'a');
    const PendingAbortSettlement settlement{
        abortGeneration, c.retryAllowed,
        c.otherConfirmGeneration ? std::optional<std::string>(std::string(64, 'b')) : std::nullopt};

    const auto result = settle(world, recording.services, pending, settlement);
    ASSERT_TRUE(result.has_value()) << "the settlement completed";
    // The vector holds as many equal entries as there were attempts. For the retried case that is
    // "abort aaa..." twice, which also proves that the retry repeats the first attempt's
    // generation.
    EXPECT_EQ(recording.recorded(), std::vector<std::string>(c.attempts, "abort " + abortGeneration));
    // Counted at the scripted helper behind the recorder: each recorded abort really was
    // forwarded, and no other helper call came with it.
    EXPECT_EQ(world.helper.callNames(), std::vector<std::string>(c.attempts, "abort"));
    for (const auto& call : world.helper.callsOf("abort")) EXPECT_EQ(call.policy, Policy::requireEnabled);
    if (!c.error) {
      EXPECT_FALSE(result->has_value()) << (*result)->description;
      EXPECT_FALSE(world.pending().has_value()) << "discarded";
      EXPECT_FALSE(world.hasMarker()) << "the marker went with it";
    } else {
      ASSERT_TRUE(result->has_value());
      EXPECT_EQ((*result)->domain, c.error->first) << (*result)->description;
      EXPECT_EQ((*result)->code, c.error->second) << (*result)->description;
      EXPECT_EQ(world.durableState(), before) << "the pending override and its marker stay as they were";
    }
  }
}

// The first world's environment is made before the second's. If live() kept the services of its
// first caller, the abort would arrive at the first world's helper, which has to stay untouched.
TEST(PendingRecoveryLiveEnvironment, EachRetirementEnvironmentSettlesThroughTheServicesItWasMadeFor) {
  PendingRecoveryWorld first;
  PendingRecoveryWorld second;
  const auto firstEnvironment = TransactionRetirementEnvironment::live(first.recovery);
  const auto secondEnvironment = TransactionRetirementEnvironment::live(second.recovery);
  const auto pending = second.stage(second.generation);
  second.helper.script("abort", {HelperReply()});
  const auto result = second.run([secondEnvironment, pending](PendingRecoveryCompletion done) {
    secondEnvironment->settlement->settleWithFinderAbort(pending, ApplyHarness::kBundle,
                                             PendingAbortSettlement{pending.targetGenerationIdentifier.value_or(""),
                                                                    false, std::nullopt},
                                             std::move(done));
  });
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value());
  EXPECT_EQ(second.helper.callNames(), std::vector<std::string>{"abort"});
  EXPECT_TRUE(first.helper.callNames().empty()) << "the other environment's services were not used";
  EXPECT_FALSE(second.pending().has_value());
  // Rendering and the candidate test run on the bridge queue; every decision and completion on the service queue.
  EXPECT_EQ(firstEnvironment->bridgeQueue, &SystemIconService::bridgeQueue());
  // Addresses are compared: the environment has to refer to the process's own queue, since an
  // equivalent queue of its own would not keep the settlement in order with the other work there.
  EXPECT_EQ(firstEnvironment->serviceQueue, &SystemIconService::systemIconQueue());
}

// Only the wiring of the live environment is examined, mostly by identity of the objects it points
// to. No reconciliation is started here.
TEST(PendingRecoveryLiveEnvironment, TheExplicitReconciliationUsesTheProcessServicesAndResolvesTheApplicationPath) {
  const auto environment = ExplicitPendingReconciliationEnvironment::live();
  ASSERT_TRUE(environment);
  EXPECT_EQ(ExplicitPendingReconciliationEnvironment::live(), environment) << "one environment per process";
  ASSERT_TRUE(environment->recovery);
  EXPECT_EQ(environment->recovery->apply, SystemIconApplyServices::live());
  EXPECT_TRUE(environment->recovery->retirement) << "without it every retirement would be refused";
  EXPECT_EQ(environment->recovery->daemon, &livePendingRecoveryDaemon());
  EXPECT_EQ(environment->system->operatingSystemVersion(), SystemIconService::operatingSystemVersionString());
  EXPECT_EQ(environment->restart, &liveApplyRestart()) << "a new apply goes through the live entry";
  EXPECT_EQ(environment->outcomes, &liveApplicationOutcomeReporting());

  // A link to the application and a path with "." and ".." resolve to the application itself.
  SystemIconsWorld world;
  const fs::path real = fs::path(world.home()) / "real" / "Editor.app";
  fs::create_directories(real / "Contents");
  const fs::path link = fs::path(world.home()) / "Linked.app";
  fs::create_symlink(real, link);
  // The expected path goes through the same resolution as the results, because the world's home
  // directory may itself lie behind a link.
  const std::string expected = resolvedStandardizedPath(real.string());
  EXPECT_EQ(environment->paths->resolvedApplicationPath(link.string()), expected);
  // "real/./../real/Editor.app" steps into the folder, out of it and in again, so it must reduce
  // to "real/Editor.app".
  EXPECT_EQ(environment->paths->resolvedApplicationPath(
                (fs::path(world.home()) / "real" / "." / ".." / "real" / "Editor.app").string()),
            expected);
}

}  // namespace
}  // namespace quillet::systemicons::testing
