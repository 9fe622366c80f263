// The smoke and recovery runs over a scripted world: a daemon, an override registry and a target whose fresh
// renderings follow what was applied and restored (the apply and restore of the system icon service are
// scripted here). Each case checks the report, the exit status, the saved state and which services ran.
#include <gtest/gtest.h>

#include <fstream>

#include "maintenance/ShellSupport.h"
#include "maintenance/SystemIconRuntimeRuns.h"
#include "support/TempDir.h"

namespace quillet::maintenance {
namespace {

namespace R = QuilletSystemIconRuntime;
namespace fs = std::filesystem;
using Txn = contract::QuilletIconCacheTransactionState;
using testing::output;
using testing::quote;

constexpr const char* kToken = "11111111-2222-4333-8444-555555555555";
// The marker bridge and the manifested inspection both use these ids, so the set that a run
// prepares matches the set that the scripted daemon reports. The entry count of 2 in the inventory
// refers to them too.
const std::vector<std::string> kEntries = {"0A000000-0000-4000-8000-000000000001",
                                           "0B000000-0000-4000-8000-000000000002"};

// The scripted machine.
struct World {
  testsupport::ScopedTempDir dir{"runtime-runs"};
  R::RuntimeHost host{platform::Paths(dir.path() / "system", dir.path() / "Library")};
  std::string generation = std::string(64, '1');
  Txn inspection = Txn::none;
  std::vector<R::InventoryItem> inventory;
  systemicons::SystemIconOverrideRestoreInventory saved;
  bool showsMarker = false;       // the target renders the marker
  bool driftingBaseline = false;  // the baseline never renders the same twice
  // When one of these is set, the matching service records its call and then throws before it
  // changes anything.
  std::optional<platform::Error> preflightError;
  std::optional<platform::Error> applyError;
  std::optional<platform::Error> restoreError;
  // Services that act append here in order. Reads such as the inspection, the inventory and the
  // render probe leave no entry.
  std::vector<std::string> calls;
  std::vector<std::int64_t> markerSignature;
  int probes = 0;
  std::optional<std::string> token = std::string(kToken);

  World() {
    fs::create_directories(host.targetURL() / "Contents");
    host.sysctlText = [](std::string_view name) -> std::optional<std::string> {
      return name == "kern.osversion" ? std::optional<std::string>("23F79") : std::nullopt;
    };
    // The token is read at call time, so a case can change or clear it after construction. The
    // callbacks point into this World, which therefore has to stay in place as long as host or a
    // result of dependencies() is used.
    host.environmentVariable = [this](const char*) { return token; };
    host.operatingSystemVersion = [] { return std::string("Version 14.5"); };
  }

  // Repeats one character to form a 64-character digest and also ends the PNG bytes with it, so
  // renderings with different digests differ in their image data too. The stable baseline uses 'b'
  // and the marker 'e'.
  R::RenderedImage rendering(char digest, std::vector<std::int64_t> signature) {
    return R::RenderedImage{256, 256, std::string(64, digest), std::move(signature), {0x89, 'P', 'N', 'G', static_cast<std::uint8_t>(digest)}};
  }

  // Each call builds new callbacks, but they all work on this World. What one run applied is still
  // there for the next, as on a machine where only the process has changed.
  R::RunDependencies dependencies() {
    R::RunDependencies d;
    R::RuntimeServices& s = d.services;
    s.preflight = [this](R::RuntimeServices::Policy policy) {
      calls.push_back(policy == R::RuntimeServices::Policy::registerIfNeeded ? "preflight register" : "preflight");
      if (preflightError) throw platform::ErrorException(*preflightError);
    };
    s.inspect = [this](const std::string&, R::RuntimeServices::Policy) {
      contract::QuilletIconCacheTransactionInspection result;
      result.state = inspection;
      if (inspection == Txn::manifested) {
        result.entryUUIDs = kEntries;
        result.targetGenerationIdentifier = generation;
        for (const auto& uuid : kEntries) result.storeUnitSlots.push_back({uuid, 512, 512, 2});
      }
      return result;
    };
    s.inventory = [this](R::RuntimeServices::Policy) {
      std::vector<contract::QuilletHelperTransactionInventoryItem> items;
      for (const auto& item : inventory) {
        // Scripted items pass through the validating make. Their state names must be ones that
        // parseTransactionState knows, since its result is dereferenced at once; a rejected item
        // throws and so cannot silently vanish from the inventory.
        auto made = contract::QuilletHelperTransactionInventoryItem::make(
            item.operationIdentifier, *contract::parseTransactionState(item.state), item.targetGenerationIdentifier,
            item.cacheEntryCount, item.finderLayerApplicationPath, item.finderLayerGenerationIdentifier,
            item.uninspectableReason);
        if (!made) throw std::logic_error("invalid scripted inventory item");
        items.push_back(*made);
      }
      return items;
    };
    s.savedRestoreInventory = [this] { return saved; };
    s.applyReplacement = [this](const fs::path& image) {
      calls.push_back("apply " + image.filename().string());
      // Thrown before the changes below, so a failed apply leaves the target showing its baseline.
      // A successful one moves the inspection, the inventory, the saved override and the rendering
      // together, so later checks see one consistent machine.
      if (applyError) throw platform::ErrorException(*applyError);
      inspection = Txn::manifested;
      inventory = {{"com.apple.ActivityMonitor", "manifested", generation, 2, {}, {}, {}}};
      saved.candidates = {{"com.apple.ActivityMonitor", host.targetURL().string(),
                           systemicons::SystemIconOverrideRestoreCandidate::Origin::pendingOverride()}};
      showsMarker = true;
    };
    s.restoreReplacement = [this] {
      calls.push_back("restore");
      // A failed restore leaves the marker showing and the transaction manifested. A successful
      // one ends with the inspection at restored, not at none.
      if (restoreError) throw platform::ErrorException(*restoreError);
      inspection = Txn::restored;
      inventory.clear();
      saved = {};
      showsMarker = false;
    };
    s.removeSavedOverride = [this] {
      calls.push_back("remove override");
      saved = {};
    };
    s.targetGenerationIdentifier = [this] { return generation; };
    // The marker takes precedence over the drift. A drifting baseline has digest 'c' on odd probes
    // and 'd' on even ones, so two neighbouring probes never agree, although their signatures are
    // the same.
    s.freshRenderProbe = [this] {
      ++probes;
      if (showsMarker) return rendering('e', markerSignature);
      if (driftingBaseline) return rendering(probes % 2 ? 'c' : 'd', std::vector<std::int64_t>(12, 0));
      return rendering('b', std::vector<std::int64_t>(12, 0));
    };
    s.sleep = [](std::chrono::milliseconds) {};
    d.markerBridge.isAvailable = [] { return true; };
    d.markerBridge.storeDirectoryPath = [] {
      return std::optional<std::string>("/Library/Caches/com.apple.iconservices.store");
    };
    d.markerBridge.replacementStoreUnits = [](const QImage&, const std::string&, const std::string&) {
      std::map<std::string, platform::Bytes> units;
      for (const auto& uuid : kEntries) units[uuid] = {1};
      return units;
    };
    d.markerBridge.sleep = [](std::chrono::milliseconds) {};
    // Replaced by a check that passes, since this World's paths lie in a temporary directory and
    // not in the system tree.
    d.preconditions = [](const R::RuntimeHost&) {};
    d.makeRunIdentifier = [] { return std::string("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"); };
    return d;
  }

  R::Storage storage() const { return R::Storage::make(host.paths); }
  std::string savedReport() const { return output("cat " + quote(storage().reportURL.string())); }
  R::State savedState() const { return R::loadState(storage()); }
  // A smoke run whose marker signature is learnt from a first pass over the marker image.
  R::ModeOutput smoke() {
    auto d = dependencies();
    // The callbacks in d read markerSignature when they run, so filling it after d was built still
    // works. The marker is made with the same run identifier and build that the run gets from
    // makeRunIdentifier and kern.osversion. Its signature is computed once and kept for later runs
    // on this World.
    if (markerSignature.empty()) {
      const QImage marker = QImage::fromData(
          [&] {
            const platform::Bytes png = R::makeMarkerImage("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", "23F79");
            return QByteArray(reinterpret_cast<const char*>(png.data()), static_cast<int>(png.size()));
          }(),
          "PNG");
      markerSignature = R::renderIconImage(marker).colorSignature;
    }
    return R::smokeTest(host, d);
  }
  R::ModeOutput recover() { return R::recovery(host, dependencies()); }
};

R::Report reportOf(const R::ModeOutput& result) {
  EXPECT_EQ(result.standardOutput.back(), '\n');
  return R::decodeReport(result.standardOutput);
}

TEST(SystemIconRuntimeRunsTest, ASmokeRunProvesBaselineMarkerBaselineAndASecondRunIsRefused) {
  World world;
  // Kept in a variable because the result holds the run lock, on which the second part of the test
  // relies. The digests checked below go from 'b' to 'e' and back to 'b'.
  R::ModeOutput result = world.smoke();
  const R::Report report = reportOf(result);
  ASSERT_EQ(result.status, 0) << result.standardOutput;
  ASSERT_NE(result.heldUntilExit, nullptr);  // the run lock stays with the process until it ends
  EXPECT_EQ(report.outcome, "success");
  EXPECT_TRUE(report.cleanupProven);
  EXPECT_EQ(report.phase, "clean");
  EXPECT_EQ(report.baselineRenderSHA256, std::string(64, 'b'));
  EXPECT_EQ(report.appliedRenderSHA256, std::string(64, 'e'));
  EXPECT_EQ(report.restoredRenderSHA256, std::string(64, 'b'));
  EXPECT_EQ(report.expectedEntryUUIDs, kEntries);
  EXPECT_EQ(report.runtimeTokenIdentifier, kToken);
  EXPECT_FALSE(report.failure.has_value());
  EXPECT_EQ(world.savedReport() + "\n", result.standardOutput);
  const R::State state = world.savedState();
  EXPECT_EQ(state.phase, R::Phase::clean);
  EXPECT_EQ(state.baselineHelperInspectionState, "none");
  for (const fs::path& image : {world.storage().baselineImageURL, world.storage().markerImageURL,
                                world.storage().appliedImageURL, world.storage().restoredImageURL})
    EXPECT_TRUE(fs::exists(image)) << image;
  // Only the preflight at the start may register the helper; the one before the restore runs under
  // another policy.
  EXPECT_EQ(world.calls, (std::vector<std::string>{"preflight register", "apply marker.png", "preflight", "restore"}));

  // While the first run's process holds the lock, a second one fails at once and touches nothing.
  world.calls.clear();
  EXPECT_EQ(reportOf(world.smoke()).failure->description, "Another system-icon runtime operation is active.");
  EXPECT_TRUE(world.calls.empty());
  // Releases the lock, as the end of the first process would. Otherwise the next run would stop at
  // the lock and not reach the check for earlier test state.
  result.heldUntilExit.reset();

  // A second smoke run on the same clone: refused; the saved state (clean) is restored first and reported.
  const R::ModeOutput second = world.smoke();
  const R::Report secondReport = reportOf(second);
  EXPECT_EQ(second.status, 70);
  EXPECT_EQ(secondReport.failure->description,
            "This one-shot runtime clone already has test state and cannot run another smoke test.");
  EXPECT_TRUE(secondReport.cleanupProven);
  EXPECT_EQ(secondReport.phase, "clean");
  EXPECT_EQ(world.calls, (std::vector<std::string>{"preflight", "restore"}));
}

TEST(SystemIconRuntimeRunsTest, SmokeRunFailuresAsTabulated) {
  // Of the errors scripted here this is the one that gives status 75 and the outcome
  // infrastructureBlocked; the other rows give 70 and failure.
  const platform::Error approval{"orvex.Quillet.PrivilegedHelper", 1, {}, "Approve Quillet Helper in System Settings."};
  const platform::Error broken{"orvex.Quillet.SystemIcons", 7, {}, "The apply failed."};
  struct Case {
    const char* name;
    std::function<void(World&)> arrange;
    int status;
    std::string failure;          // empty: none
    std::string recoveryFailure;  // empty: none
    // Absent when the run stopped before it saved a state. The loop then also expects no run
    // identifier, no entry ids and no state file.
    std::optional<std::string> phase;
    bool cleanupProven;
  };
  // The first six rows stop before anything is applied. In the last two a state exists: after a
  // failed apply the restore succeeds, so the report keeps the apply error but ends clean; after a
  // failed restore the main failure is empty, the error goes into recoveryFailure and the phase
  // stays at applied.
  const std::vector<Case> cases = {
      {"helper awaits approval",
       [&](World& w) { w.preflightError = approval; },
       75,
       approval.description,
       "",
       {},
       false},
      {"another application's transaction",
       [](World& w) {
         w.inventory = {{"com.apple.Notes", "manifested", std::string(64, '2'), 1, {}, {}, {}}};
       },
       70,
       "The runtime VM has an existing active Helper transaction.",
       "",
       {},
       false},
      {"target already has a transaction",
       [](World& w) { w.inspection = Txn::manifested; },
       70,
       "Activity Monitor already has an active Helper transaction.",
       "",
       {},
       false},
      {"saved override intent",
       [](World& w) { w.saved.unresolvedBundleIdentifiers = {"com.example.x"}; },
       70,
       "The runtime VM has persisted or staged Quillet override intent.",
       "",
       {},
       false},
      {"baseline never stabilises",
       [](World& w) { w.driftingBaseline = true; },
       70,
       "Activity Monitor's baseline icon did not stabilize.",
       "",
       {},
       false},
      {"no token",
       [](World& w) { w.token.reset(); },
       70,
       "The one-shot runtime token is missing or malformed.",
       "",
       {},
       false},
      {"apply fails, restore succeeds", [&](World& w) { w.applyError = broken; }, 70, broken.description, "", "clean",
       true},
      {"restore fails after a good verification", [&](World& w) { w.restoreError = broken; }, 70, "",
       broken.description, "applied", false},
  };
  for (const Case& c : cases) {
    World world;
    c.arrange(world);
    const R::ModeOutput result = world.smoke();
    const R::Report report = reportOf(result);
    EXPECT_EQ(result.status, c.status) << c.name;
    EXPECT_EQ(report.outcome, c.status == 75 ? "infrastructureBlocked" : "failure") << c.name;
    EXPECT_EQ(report.failure ? report.failure->description : "", c.failure) << c.name;
    EXPECT_EQ(report.recoveryFailure ? report.recoveryFailure->description : "", c.recoveryFailure) << c.name;
    EXPECT_EQ(report.phase, c.phase) << c.name;
    EXPECT_EQ(report.cleanupProven, c.cleanupProven) << c.name;
    if (!c.phase) {
      EXPECT_FALSE(report.runIdentifier.has_value()) << c.name;
      EXPECT_TRUE(report.expectedEntryUUIDs.empty()) << c.name;
      EXPECT_FALSE(fs::exists(world.storage().stateURL)) << c.name;
      // In the row without a token both sides are empty, so the report must leave the token out.
      EXPECT_EQ(report.runtimeTokenIdentifier, world.token) << c.name;
    }
  }
}

TEST(SystemIconRuntimeRunsTest, ASmokeRunThatCannotTakeTheLockNeverRestores) {
  World world;
  R::secureEvidenceDirectory(world.storage());
  R::State state;
  {
    World earlier;  // an interrupted run's state, in phase armed
    // The failing restore leaves the saved state at phase applied, as in the last row of the table
    // above. This run has its own World, whose directory is gone before the state is written into
    // the one under test.
    earlier.restoreError = platform::Error{"x", 1, {}, "stop"};
    earlier.smoke();
    state = earlier.savedState();
  }
  R::writeState(state, world.storage().stateURL, world.storage().directoryURL);
  // A named object holds the lock until the end of the test, so the smoke run below meets it even
  // though both are in one process.
  const R::RuntimeLock other(world.storage().lockURL);  // another self-test process
  const R::ModeOutput result = world.smoke();
  const R::Report report = reportOf(result);
  EXPECT_EQ(result.status, 70);
  EXPECT_EQ(report.failure->description, "Another system-icon runtime operation is active.");
  // The saved state has a phase, yet the report has none: a run without the lock neither reports
  // nor changes a state that another process may be using.
  EXPECT_FALSE(report.phase.has_value());
  EXPECT_TRUE(world.calls.empty());
  EXPECT_EQ(world.savedState(), state);
}

// Leaves a World with a saved state as if a run had stopped in the given phase. The result of
// smoke() is discarded, which releases its lock; if it were kept, the recovery that follows would
// be refused. Call this before arranging the World, because the smoke run itself changes the
// inspection, the inventory, the saved override and the rendering.
R::State interruptedState(World& world, R::Phase phase) {
  world.smoke();  // a whole run, then rewind the saved state to the phase
  R::State state = world.savedState();
  state.phase = phase;
  // The whole run left digests that an interrupted one would not have yet. The restored digest
  // always goes; for prepared and armed the applied digest goes too, since the marker had not been
  // verified by then.
  state.restoredRenderSHA256.reset();
  if (phase == R::Phase::prepared || phase == R::Phase::armed) state.appliedRenderSHA256.reset();
  R::writeState(state, world.storage().stateURL, world.storage().directoryURL);
  world.calls.clear();
  return state;
}

TEST(SystemIconRuntimeRunsTest, RecoveryByPhase) {
  {
    World world;  // prepared: proven unchanged, no restore
    interruptedState(world, R::Phase::prepared);
    // The smoke run left the inspection at restored. A run stopped in prepared had applied
    // nothing, so here the daemon has no transaction.
    world.inspection = Txn::none;
    const R::ModeOutput result = world.recover();
    EXPECT_EQ(result.status, 0) << result.standardOutput;
    EXPECT_EQ(world.calls, (std::vector<std::string>{"preflight"}));
    EXPECT_EQ(world.savedState().phase, R::Phase::clean);
    EXPECT_EQ(world.savedState().restoredRenderSHA256, std::string(64, 'b'));
  }
  {
    World world;  // restoring, with the marker still showing: restored through the routine
    interruptedState(world, R::Phase::restoring);
    // The smoke run has already restored everything, so the inspection, the inventory and the
    // rendering are set back to what a successful apply leaves.
    world.inspection = Txn::manifested;
    world.inventory = {{"com.apple.ActivityMonitor", "manifested", world.generation, 2, {}, {}, {}}};
    world.showsMarker = true;
    const R::ModeOutput result = world.recover();
    EXPECT_EQ(result.status, 0) << result.standardOutput;
    // The last two calls are the same pair that the cleanup of a smoke run makes; the preflight
    // before them comes from the recovery around it.
    EXPECT_EQ(world.calls, (std::vector<std::string>{"preflight", "preflight", "restore"}));
    EXPECT_EQ(reportOf(result).phase, "clean");
  }
  {
    World world;  // clean: re-proved without any restore, a fresh restored digest written
    world.smoke();
    world.calls.clear();
    world.inspection = Txn::restored;
    const R::ModeOutput result = world.recover();
    EXPECT_EQ(result.status, 0) << result.standardOutput;
    // With a clean saved state not even a preflight is made. Services that only read are not
    // listed in calls, so they may still have run.
    EXPECT_TRUE(world.calls.empty());
    EXPECT_TRUE(reportOf(result).cleanupProven);
  }
}

TEST(SystemIconRuntimeRunsTest, RecoveryFailuresAsTabulated) {
  const platform::Error approval{"orvex.Quillet.PrivilegedHelper", 1, {}, "Approve Quillet Helper in System Settings."};
  struct Case {
    const char* name;
    std::function<void(World&)> arrange;
    int status;
    std::string failure;
    // False when recovery fails before it accepts the saved state. The report then has no phase
    // even if a state file exists, as in the row with another token.
    bool stateInReport;
    std::optional<R::Phase> phaseAfter;  // the saved state's phase afterwards (absent: no state file)
  };
  // The phase afterwards shows how far recovery came. Rows that start at applied, applying or
  // armed mostly end at restoring, because that phase is saved before the failure; the generation
  // check fails earlier and leaves applied in place.
  const std::vector<Case> cases = {
      {"no state file",
       [](World&) {},
       70,
       "Runtime recovery state has unsafe ownership, mode, type, or size.",
       false,
       {}},
      {"another token",
       [](World& w) {
         interruptedState(w, R::Phase::restoring);
         // Only the last digit differs, 6 instead of 5, so the token is well formed and is refused
         // because it does not match the saved one.
         w.token = "11111111-2222-4333-8444-555555555556";
       },
       70, "The recovery state belongs to a different one-shot runtime token.", false, R::Phase::restoring},
      {"an unrelated transaction appears",
       [](World& w) {
         interruptedState(w, R::Phase::applied);
         w.inspection = Txn::manifested;
         w.inventory = {{"com.apple.Notes", "manifested", std::string(64, '2'), 1, {}, {}, {}}};
       },
       70, "An unrelated Helper transaction appeared during recovery.", true, R::Phase::restoring},
      {"a Finder-layer journal survives",
       [](World& w) {
         interruptedState(w, R::Phase::applied);
         w.inspection = Txn::manifested;
         // An otherwise ordinary entry for the target itself: the Finder-layer path and generation
         // in it are what makes recovery refuse.
         w.inventory = {{"com.apple.ActivityMonitor",
                         "manifested",
                         w.generation,
                         2,
                         std::string("/System/Applications/Utilities/Activity Monitor.app"),
                         w.generation,
                         {}}};
       },
       70, "A Finder-layer journal survived in the runtime VM.", true, R::Phase::restoring},
      {"legacy transaction",
       [](World& w) {
         interruptedState(w, R::Phase::armed);
         w.inspection = Txn::legacy;
       },
       70, "Runtime recovery found a legacy Helper transaction.", true, R::Phase::restoring},
      {"obsolete transaction",
       [](World& w) {
         interruptedState(w, R::Phase::armed);
         w.inspection = Txn::obsoleteManifested;
       },
       70, "Runtime recovery found a Helper transaction from an older macOS cache generation.", true,
       R::Phase::restoring},
      {"no transaction but the marker shows",
       [](World& w) {
         interruptedState(w, R::Phase::applying);
         // Without a transaction there would be nothing to undo, but the marker still shows.
         // Recovery has to believe the rendering and must not report a clean state.
         w.inspection = Txn::none;
         w.showsMarker = true;
       },
       70, "The Helper has no cache transaction, but Activity Monitor does not render its baseline icon.", true,
       R::Phase::restoring},
      {"another generation",
       [](World& w) {
         interruptedState(w, R::Phase::applied);
         // The saved state was made with a generation of sixty-four 1s, so the target now no
         // longer matches it.
         w.generation = std::string(64, '7');
       },
       70, "Activity Monitor changed generations before runtime recovery.", true, R::Phase::applied},
      {"helper awaits approval",
       [&](World& w) {
         interruptedState(w, R::Phase::restoring);
         // Set after the state was made: a preflight error during the smoke run would have stopped
         // it before it saved any state.
         w.preflightError = approval;
       },
       75, approval.description, true, R::Phase::restoring},
  };
  for (const Case& c : cases) {
    World world;
    c.arrange(world);
    const R::ModeOutput result = world.recover();
    const R::Report report = reportOf(result);
    EXPECT_EQ(result.status, c.status) << c.name;
    EXPECT_EQ(report.mode, "recover") << c.name;
    ASSERT_TRUE(report.failure.has_value()) << c.name;
    EXPECT_EQ(report.failure->description, c.failure) << c.name;
    // Recovery puts its own error into failure; recoveryFailure is filled by a smoke run whose
    // cleanup fails.
    EXPECT_FALSE(report.recoveryFailure.has_value()) << c.name;
    EXPECT_FALSE(report.cleanupProven) << c.name;
    EXPECT_EQ(report.phase.has_value(), c.stateInReport) << c.name;
    if (c.phaseAfter) {
      EXPECT_EQ(world.savedState().phase, *c.phaseAfter) << c.name;
    } else {
      EXPECT_FALSE(fs::exists(world.storage().stateURL)) << c.name;
    }
  }
}

}  // namespace
}  // namespace quillet::maintenance
