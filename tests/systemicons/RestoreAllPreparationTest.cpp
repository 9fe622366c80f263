// Restore All's two entries: the preparation marks every saved application icon pending restore in one registry
// transaction; the walk restores the candidates one after another and reports each, never failing as a whole.
#include <gtest/gtest.h>

#include "systemicons/restore/RestoreAllPreparation.h"
#include "systemicons/RestoreTestSupport.h"

namespace quillet::systemicons {
namespace {

using namespace testing;
using State = SystemIconOverrideRecord::State;
using Candidate = SystemIconOverrideRestoreCandidate;

// Drives the preparation and the walk of Restore All against the fixture's world, turning each
// asynchronous entry into a call that returns its result. prepare() waits for the registry's
// answer and yields an inventory or an error; walk() takes an inventory, prepared or built by
// hand, and waits for the final result. Tests first save icons through commit() or the world's
// helpers, then compare the result with the registry snapshot and the restore calls the world
// recorded. Both entries must deliver their callback on the main thread.
class RestoreAllPreparationTest : public ::testing::Test {
 protected:
  RestoreAllPreparationTest() {
    environment.serviceQueue = &world.serviceQueue;
    // The explicit reference return type matters: a deduced one would drop the reference and
    // return a copy of the store.
    environment.overrideStore = [this]() -> const SystemIconOverrideStore& {
      return world.environment.overrides->overrideStore();
    };
    environment.runOnMain = [this](std::function<void()> work) { world.main.post(std::move(work)); };
    // Forwards to the real single-application restore with the world's environment, so a walk goes
    // through the same steps as one restore. A test can replace this hook to see only what the
    // walk passes.
    environment.restoreApplicationIcon = [this](bool allows, std::shared_ptr<SystemIconBoolCompletion> completion,
                                                const std::string& bundle, const std::string& url, bool handles,
                                                const SystemIconRefreshDisposition& refresh) {
      SystemIconService::restoreApplicationIcon(world.environment, allows, std::move(completion), bundle, url, handles,
                                                refresh);
    };
  }

  SystemIconService::PreparedInventory prepare() {
    // Shared ownership keeps the box valid for a callback that arrives after the wait below has
    // given up.
    auto box = std::make_shared<std::optional<SystemIconService::PreparedInventory>>();
    SystemIconService::prepareRestoreAllSavedIcons(environment, [this, box](SystemIconService::PreparedInventory value) {
      EXPECT_TRUE(world.main.isMainThread());
      *box = std::move(value);
    });
    EXPECT_TRUE(world.main.runUntil([box] { return box->has_value(); }, 20s));
    // After a timeout the box is empty and an error comes back, so a test expecting an inventory
    // stops at its variant check.
    return box->value_or(platform::Error());
  }

  // The defaults are silent and allowing; the options test passes the opposite of both, so a
  // dropped or swapped argument shows.
  SystemIconRestoreAllResult walk(const SystemIconOverrideRestoreInventory& inventory, bool showsErrors = false,
                                  bool allows = true) {
    auto box = std::make_shared<std::optional<SystemIconRestoreAllResult>>();
    SystemIconService::restorePreparedSavedIcons(environment, inventory, showsErrors, allows,
                                                 SystemIconRefreshDisposition::immediate(),
                                                 [this, box](SystemIconRestoreAllResult result) {
                                                   EXPECT_TRUE(world.main.isMainThread());
                                                   *box = std::move(result);
                                                 });
    EXPECT_TRUE(world.main.runUntil([box] { return box->has_value(); }, 60s));
    world.settle();
    return box->value_or(SystemIconRestoreAllResult{});
  }

  fs::path addApplication(const std::string& name, const std::string& bundle) {
    return world.makeApplication(world.applications(), name, bundle);
  }
  // Stages and then commits, because the commit needs the token that staging returns. A failed
  // ASSERT leaves only this helper, not the calling test, though the test is still marked failed.
  void commit(const fs::path& app, const std::string& bundle, unsigned rgb) {
    const std::string generation =
        SystemIconService::targetGenerationIdentifier(app.string(), bundle, world.home(), world.paths());
    auto token = world.store->stagePendingOverride(pngBytes(24, 24, rgb), bundle, app.string(), generation);
    ASSERT_TRUE(world.store->commitOverride(bundle, token));
  }

  // Declared before the environment, which holds a pointer into it, so it is built first and
  // destroyed last.
  RestoreWorld world;
  RestoreAllEnvironment environment;
};

TEST_F(RestoreAllPreparationTest, PreparationMarksRecordsAndPendingOverridesPendingRestoreInOneTransaction) {
  const fs::path alpha = addApplication("Alpha", "com.example.Alpha");
  commit(alpha, "com.example.Alpha", 0x111111);
  world.commitIcon(0x222222);
  world.stageIcon(0x333333);  // folded into the editor's record
  // Beta is staged but never committed. With Alpha committed only and the editor both committed
  // and staged, four saves must become three candidates.
  const fs::path beta = addApplication("Beta", "com.example.Beta");
  const std::string betaGeneration =
      SystemIconService::targetGenerationIdentifier(beta.string(), "com.example.Beta", world.home(), world.paths());
  world.store->stagePendingOverride(pngBytes(24, 24, 0x444444), "com.example.Beta", beta.string(), betaGeneration);

  const auto prepared = prepare();
  ASSERT_TRUE(std::holds_alternative<SystemIconOverrideRestoreInventory>(prepared));
  const auto& inventory = std::get<SystemIconOverrideRestoreInventory>(prepared);
  ASSERT_EQ(inventory.candidates.size(), 3u);
  // The expected order differs from the order of saving, which was Alpha, the editor, Beta.
  EXPECT_EQ(inventory.candidates[0].bundleIdentifier, "com.example.Alpha");
  EXPECT_EQ(inventory.candidates[1].bundleIdentifier, "com.example.Beta");
  EXPECT_EQ(inventory.candidates[2].bundleIdentifier, kEditorBundle);
  const auto snapshot = world.store->loadSnapshot().first;
  EXPECT_TRUE(snapshot.pendingOverrides.empty());
  // Three records with no pending overrides left means Beta's staged icon gained a record of its
  // own.
  ASSERT_EQ(snapshot.records.size(), 3u);
  for (const auto& [bundle, record] : snapshot.records) EXPECT_EQ(record.state, State::pendingRestore) << bundle;
}

TEST_F(RestoreAllPreparationTest, PreparationDeliversTheRegistrysError) {
  world.commitIcon();
  // Written after the commit, so it replaces a manifest that already holds a record; the schema
  // number is what the registry must reject.
  writeText(world.directory() / "manifest-v1.json", "{\"schemaVersion\": 99, \"records\": {}}");
  const auto prepared = prepare();
  ASSERT_TRUE(std::holds_alternative<platform::Error>(prepared));
  EXPECT_FALSE(std::get<platform::Error>(prepared).description.empty());
}

TEST_F(RestoreAllPreparationTest, EmptyInventoryFinishesWithoutTouchingTheDaemon) {
  SystemIconOverrideRestoreInventory inventory;
  // An unresolved identifier is no candidate: it comes back in the inventory but counts neither as
  // restored nor as a failure.
  inventory.unresolvedBundleIdentifiers = {"com.example.Gone"};
  const auto result = walk(inventory);
  EXPECT_EQ(result.inventory, inventory);
  EXPECT_TRUE(result.restoredBundleIdentifiers.empty());
  EXPECT_TRUE(result.failures.empty());
  EXPECT_TRUE(world.restores.empty());
}

TEST_F(RestoreAllPreparationTest, OneFailingApplicationIsReportedAndTheWalkGoesOnInOrder) {
  const fs::path alpha = addApplication("Alpha", "com.example.Alpha");
  const fs::path beta = addApplication("Beta", "com.example.Beta");
  commit(alpha, "com.example.Alpha", 0x111111);
  commit(beta, "com.example.Beta", 0x222222);
  world.commitIcon(0x333333);
  const platform::Error busy = errorOf(kIconCacheStoreErrorDomain, 99, "The icon cache is busy.");
  std::atomic<int> inFlight{0};
  std::atomic<int> overlap{0};
  world.restoreAnswer = [&](const DaemonCall& call) {
    // A call entering while another is still inside the handler reads 2 here and is counted as an
    // overlap; strictly sequential calls read 1 each time.
    if (++inFlight > 1) ++overlap;
    --inFlight;
    return call.bundleIdentifier == "com.example.Beta" ? RestoreResult(busy) : RestoreResult();
  };
  // If the preparation returned an error, std::get throws and the test fails here.
  auto prepared = std::get<SystemIconOverrideRestoreInventory>(prepare());
  // Added by hand so that the comparison below also covers this list.
  prepared.unresolvedBundleIdentifiers = {"com.example.Gone"};

  const auto result = walk(prepared);
  EXPECT_EQ(result.inventory, prepared) << "the inventory comes back unchanged";
  EXPECT_EQ(result.restoredBundleIdentifiers, (std::vector<std::string>{"com.example.Alpha", kEditorBundle}));
  // The failure carries the description of the daemon's error word for word.
  EXPECT_EQ(result.failures,
            (std::vector<SystemIconSavedRestoreFailure>{{"com.example.Beta", "The icon cache is busy."}}));
  ASSERT_EQ(world.restores.size(), 3u);
  EXPECT_EQ(world.restores[0].bundleIdentifier, "com.example.Alpha");
  EXPECT_EQ(world.restores[1].bundleIdentifier, "com.example.Beta");
  EXPECT_EQ(world.restores[2].bundleIdentifier, kEditorBundle);
  EXPECT_EQ(overlap.load(), 0);
  // The failed candidate stays marked for the next launch; the others are gone.
  const auto snapshot = world.store->loadSnapshot().first;
  ASSERT_EQ(snapshot.records.size(), 1u);
  EXPECT_EQ(snapshot.records.at("com.example.Beta").state, State::pendingRestore);
}

TEST_F(RestoreAllPreparationTest, EachCandidateCarriesTheWalksOptionsAndADescriptionOfItsOwn) {
  std::vector<std::tuple<bool, bool, std::string, bool>> seen;  // allows, showsErrors, description, handles
  // Replaces the fixture's hook, so nothing is restored and the application paths below need not
  // exist.
  environment.restoreApplicationIcon = [&](bool allows, std::shared_ptr<SystemIconBoolCompletion> completion,
                                           const std::string&, const std::string&, bool handles,
                                           const SystemIconRefreshDisposition&) {
    seen.emplace_back(allows, completion->showsErrors(), completion->operationDescription(), handles);
    // Completes later, from the main queue, with false and no error; the captured pointer keeps
    // the completion alive until then.
    world.main.post([completion] { completion->complete(false); });
  };
  SystemIconOverrideRestoreInventory inventory;
  // One candidate of each origin, to show that both get the same options.
  inventory.candidates = {Candidate{"com.example.A", "/Applications/A.app", Candidate::Origin::pendingOverride()},
                          Candidate{"com.example.B", "/Applications/B.app", Candidate::Origin::record(State::active)}};
  const auto result = walk(inventory, true, false);
  // The tuple puts allows first while walk() takes showsErrors first, so walk(inventory, true,
  // false) is seen as {false, true}.
  EXPECT_EQ(seen, (std::vector<std::tuple<bool, bool, std::string, bool>>{
                      {false, true, "Restore com.example.A", true}, {false, true, "Restore com.example.B", true}}));
  // With no error to quote, the message is built from the operation description: "Restore
  // com.example.A" plus " did not complete."
  EXPECT_EQ(result.failures, (std::vector<SystemIconSavedRestoreFailure>{
                                 {"com.example.A", "Restore com.example.A did not complete."},
                                 {"com.example.B", "Restore com.example.B did not complete."}}));
}

}  // namespace
}  // namespace quillet::systemicons
