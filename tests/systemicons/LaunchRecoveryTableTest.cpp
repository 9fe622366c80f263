// The launch pass as a table: each row is one application in a small world (registry record or pending override,
// interrupted-preparation marker, ledger, FinderInfo flag, a scripted daemon inspection and replies) and the
// takeover it must reach: the daemon requests in order, what the registry, marker and ledger hold afterwards,
// whether a refresh target was collected and the log line that explains it. Every row also proves that the bundle
// operation the pass took was ended exactly once and the pass completion ran.
#include <gtest/gtest.h>

#include <fstream>

#include "systemicons/LaunchWorld.h"

namespace quillet::systemicons::testing {
namespace {

// Contains letters on purpose: verifiedInstall serves it as written but inspects it in lower case,
// so a match needs a comparison that ignores case.
const std::string kUUID = "0A0B0C0D-1111-2222-3333-000000000001";
// Rows use this as a generation that differs from w.generation; if the two were equal, the rows
// about foreign or other generations would take the matching path.
const std::string kOtherGeneration(64, 'e');

// Rows fill this by position, so field order is part of the table. pendingAfter and target are
// neighbouring bools, and swapping them or inserting a field between them would still compile
// while changing what the rows check.
struct Row {
  std::string name;
  std::function<void(LaunchWorld&)> setup;
  std::vector<std::string> calls;
  // An empty value demands that no record is left afterwards; unlike markerAfter, it does not
  // switch the check off.
  std::optional<RecordState> recordAfter;
  bool pendingAfter = false;
  bool target = false;
  // Empty skips the log check, so such a row says nothing about what was logged.
  std::string logFragment;
  std::optional<bool> markerAfter = std::nullopt;  // none: not checked
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// Row. Without it a failing row would be printed as raw bytes instead of its name.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

// Writes past the marker store, at the path the store itself would use for the bundle, so the pass
// finds a marker that exists but cannot be decoded. The directory is created first because no real
// marker may have been written yet.
void writeGarbageMarker(LaunchWorld& w) {
  const auto path = w.markers->directoryURL() / SystemIconReapplyMarkerStore::markerFilename(LaunchWorld::kBundle);
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << "not a marker";
}

// Only scripts the answer the daemon will give, so it has to run before the pass starts.
void inspect(LaunchWorld& w, TxState state, std::optional<std::string> generation, std::vector<std::string> uuids = {}) {
  w.helper.inspection = inspectionOf(state, std::move(generation), std::move(uuids));
}

std::string lower(std::string text) {
  // The cast to unsigned char is needed because std::tolower has undefined behaviour for negative
  // char values.
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A verified install of the active record: ledger entry for its asset, the generation and the current epoch,
// the served units equal to the inspected ones (compared upper-cased).
void verifiedInstall(LaunchWorld& w) {
  w.commitRecord();
  // The epoch text has to equal the world's initial currentEpoch. Otherwise
  // verifiedInstallIsLeftAlone would see an index reset and reapply, and the rows that break one
  // condition of a verified install would no longer isolate it.
  w.ledger->record(SystemIconVerifiedInstallLedger::Entry{w.assetFilename(), w.generation, "7-100.5"}, LaunchWorld::kBundle);
  w.served = std::set<std::string>{kUUID};
  inspect(w, TxState::manifested, w.generation, {lower(kUUID)});
}

const std::string kPending = "com.example.Editor";

// Each setup receives its world as an argument and captures nothing, because the table is built
// before the test bodies create their worlds. Names become test names, so they must be unique and
// made of letters, digits or underscores. In calls, "inspect" first marks the reconciliation of a
// saved record or of pending work that cannot simply be resumed.
std::vector<Row> rows() {
  return {
      // ---- Record branch ----
      {"safetyRestoredRecordIsSkipped", [](LaunchWorld& w) { w.commitRecord(RecordState::safetyRestored); }, {},
       RecordState::safetyRestored, false, false, ""},
      {"interruptedRestoreIsFinished", [](LaunchWorld& w) { w.commitRecord(RecordState::pendingRestore); },
       {"restoreFull"}, std::nullopt, false, true, "", false},
      {"interruptedRestoreIgnoresMarkerOfThisBuild",
       [](LaunchWorld& w) {
         w.commitRecord(RecordState::pendingRestore);
         // The same marker would stop a reapply, as markerOfThisBuildStopsSavedReapply shows, but
         // finishing a restore goes ahead and clears it.
         w.markInterrupted();
       },
       {"restoreFull"}, std::nullopt, false, true, "", false},
      {"failedInterruptedRestoreKeepsRecord",
       [](LaunchWorld& w) {
         w.commitRecord(RecordState::pendingRestore);
         // One scripted failure is enough: the record must stay pendingRestore, the state from
         // which interruptedRestoreIsFinished completes the work in a pass.
         w.fullRestoreReplies.push_back(plainHelperError());
       },
       {"restoreFull"}, RecordState::pendingRestore, false, false,
       "Quillet could not finish restoring com.example.Editor: The helper said no."},
      {"markerOfThisBuildStopsSavedReapply",
       [](LaunchWorld& w) {
         w.commitRecord();
         // Without an argument the marker belongs to the running build. No inspection is scripted
         // because the pass must stop before asking the daemon, and the marker stays, so the block
         // is not lifted by skipping once.
         w.markInterrupted();
       },
       {}, RecordState::active, false, false,
       "Skipping auto-reapply of com.example.Editor; its previous attempt was interrupted on this macOS build", true},
      {"unreadableMarkerStopsSavedReapply",
       [](LaunchWorld& w) {
         w.commitRecord();
         // A marker that cannot be read counts like one of this build: the pass skips the reapply
         // and leaves the file where it is.
         writeGarbageMarker(w);
       },
       {}, RecordState::active, false, false, "Skipping auto-reapply of com.example.Editor", true},
      {"markerOfEarlierBuildLetsSavedReapplyGoOn",
       [](LaunchWorld& w) {
         w.commitRecord();
         // Naming another build makes the marker out of date, so it no longer blocks; the row also
         // expects it to be gone after the successful install.
         w.markInterrupted("Version 13.0 (Build 22A380)");
         inspect(w, TxState::none, std::nullopt);
       },
       {"inspect", "install"}, RecordState::active, false, true, "", false},

      // ---- Reconciliation with the inspection ----
      {"noTransactionReappliesByRendering",
       [](LaunchWorld& w) {
         w.commitRecord();
         inspect(w, TxState::none, std::nullopt);
       },
       {"inspect", "install"}, RecordState::active, false, true, "", false},
      {"safetyRestoreWithoutTransactionFails",
       [](LaunchWorld& w) {
         w.commitRecord(RecordState::pendingSafetyRestore);
         // With no transaction the daemon cannot confirm that the safety restore took place, so
         // the record keeps its state instead of being reapplied as the active record in the row
         // above is.
         inspect(w, TxState::none, std::nullopt);
       },
       {"inspect"}, RecordState::pendingSafetyRestore, false, false,
       "Quillet could not reconcile the saved transaction for com.example.Editor: The pending safety restore has no "
       "authoritative Helper transaction."},
      {"restoredTransactionReappliesSafetyRecordBackToActive",
       [](LaunchWorld& w) {
         w.commitRecord(RecordState::pendingSafetyRestore);
         // A restored transaction settles the safety restore, so the reapply may go ahead and the
         // record moves from pendingSafetyRestore to active.
         inspect(w, TxState::restored, std::nullopt);
       },
       {"inspect", "install"}, RecordState::active, false, true, ""},
      {"obsoleteTransactionIsNotReapplied",
       [](LaunchWorld& w) {
         w.commitRecord();
         inspect(w, TxState::obsoleteManifested, std::nullopt);
       },
       {"inspect"}, RecordState::active, false, false, "belongs to an older macOS cache generation"},
      {"manifestedAtSavedGenerationCancelsSafetyRestore",
       [](LaunchWorld& w) {
         w.commitRecord(RecordState::pendingSafetyRestore);
         w.markInterrupted("Version 13.0 (Build 22A380)");
         // The inspected generation equals the saved one, so the icon is already in place: no
         // install is requested, yet the record returns to active, the old marker goes and a
         // refresh target is still collected.
         inspect(w, TxState::manifested, w.generation);
       },
       {"inspect"}, RecordState::active, false, true, "", false},
      {"manifestedAtOtherGenerationReappliesInSafetyMode",
       [](LaunchWorld& w) {
         w.commitRecord(RecordState::pendingSafetyRestore);
         // Compare the row above: only the generation differs, and that alone turns a plain state
         // change into a fresh install.
         inspect(w, TxState::manifested, kOtherGeneration);
       },
       {"inspect", "install"}, RecordState::active, false, true, ""},
      {"verifiedInstallIsLeftAlone", [](LaunchWorld& w) { verifiedInstall(w); }, {"inspect"}, RecordState::active, false,
       false, ""},
      {"indexResetMakesVerifiedInstallReapply",
       [](LaunchWorld& w) {
         verifiedInstall(w);
         // The ledger entry still says "7-100.5", so changing only the current epoch to "8-200.0"
         // makes the verified install stale although generation and served units match.
         w.currentEpoch = std::string("8-200.0");
       },
       {"inspect", "install"}, RecordState::active, false, true, ""},
      {"servedUnitsMissingMakeReapply",
       [](LaunchWorld& w) {
         verifiedInstall(w);
         // Removes the served set altogether. A matching ledger entry and epoch are not enough to
         // leave the application alone without it.
         w.served.reset();
       },
       {"inspect", "install"}, RecordState::active, false, true, ""},
      {"customIconFlagReappliesThroughFinderLayer",
       [](LaunchWorld& w) {
         verifiedInstall(w);
         // Generation, epoch and served units still match, so the flag alone forces the reapply,
         // and the mask must come before the install.
         LaunchWorld::setCustomIconFlag(w.editor);
       },
       {"inspect", "mask", "install"}, RecordState::active, false, true, ""},
      {"legacyTransactionRestoresWithExpectedEntriesThenReapplies",
       [](LaunchWorld& w) {
         w.commitRecord();
         // A legacy transaction is undone with restoreExpected rather than restoreFull before the
         // new install is sent.
         inspect(w, TxState::legacy, std::nullopt);
       },
       {"inspect", "restoreExpected", "install"}, RecordState::active, false, true, "", false},
      {"preSafetyPolicyTransactionWithoutGenerationStaysMarked",
       [](LaunchWorld& w) {
         w.commitRecord();
         // Without a generation no restore can be requested. The record began as active and ends
         // as pendingSafetyRestore, which shows that the mark is stored before the restore is
         // attempted and survives its failure.
         inspect(w, TxState::manifestedPreSafetyPolicy, std::nullopt);
       },
       {"inspect"}, RecordState::pendingSafetyRestore, false, false, "The Helper transaction has no restore generation."},
      {"preSafetyPolicyTransactionIsRestoredThenReapplied",
       [](LaunchWorld& w) {
         w.commitRecord();
         // Here the transaction names a generation, so the same policy state leads to a full
         // restore, then an install, and the record is active again at the end.
         inspect(w, TxState::manifestedPreSafetyPolicy, kOtherGeneration);
       },
       {"inspect", "restoreFull", "install"}, RecordState::active, false, true, ""},
      {"safetyRecordRefusedByIconServicesIsQuarantined",
       [](LaunchWorld& w) {
         w.commitRecord(RecordState::pendingSafetyRestore);
         inspect(w, TxState::restored, std::nullopt);
         // Rendering fails, so no install is sent. The record ends as safetyRestored, which
         // safetyRestoredRecordIsSkipped shows is then left alone by a pass.
         w.renderError = bridgeCollisionError();
       },
       {"inspect"}, RecordState::safetyRestored, false, true, "", false},
      {"activeRecordRefusedByIconServicesFails",
       [](LaunchWorld& w) {
         w.commitRecord();
         inspect(w, TxState::none, std::nullopt);
         // The same refusal as in the row above, but a record that was active stays active and the
         // pass logs a failure instead of quarantining it.
         w.renderError = bridgeCollisionError();
       },
       {"inspect"}, RecordState::active, false, false,
       "Quillet could not regenerate com.example.Editor: The application's own icon owns these entries."},
      {"nonRetryableFailureUnderMaskAbortsTheMask",
       [](LaunchWorld& w) {
         w.commitRecord();
         LaunchWorld::setCustomIconFlag(w.editor);
         inspect(w, TxState::none, std::nullopt);
         // Scripted replies are used up in order, one for each request. The mask was already taken
         // when this install fails, so an abort has to follow to give it back.
         w.helper.script("install", {HelperReply(plainHelperError())});
       },
       {"inspect", "mask", "install", "abort"}, RecordState::active, false, false,
       "Quillet could not reapply com.example.Editor: The helper said no."},
      {"busyLockIsRetriedOnceWithoutMask",
       [](LaunchWorld& w) {
         w.commitRecord();
         inspect(w, TxState::none, std::nullopt);
         // One busy reply only: the second install finds the script used up and succeeds, which is
         // why the call list holds two installs.
         w.helper.script("install", {HelperReply(busyLockError())});
       },
       {"inspect", "install", "install"}, RecordState::active, false, true, ""},
      {"secondBusyLockWithoutMaskFails",
       [](LaunchWorld& w) {
         w.commitRecord();
         inspect(w, TxState::none, std::nullopt);
         // Two busy replies prove the limit: after the second one there is no third install and
         // the reapply fails.
         w.helper.script("install", {HelperReply(busyLockError()), HelperReply(busyLockError())});
       },
       {"inspect", "install", "install"}, RecordState::active, false, false,
       "Quillet could not reapply com.example.Editor: The icon cache is busy."},
      {"missingEntriesRematerialiseAndRenderAgain",
       [](LaunchWorld& w) {
         w.commitRecord();
         inspect(w, TxState::none, std::nullopt);
         // The first install reports missing entries; the pass logs the rematerialisation, renders
         // again and sends a second install, which succeeds.
         w.helper.script("install", {HelperReply(missingEntriesError())});
       },
       {"inspect", "install", "install"}, RecordState::active, false, true, "rematerialize", false},

      // ---- Pending branch ----
      {"confirmedRollbackIsFinalised",
       [](LaunchWorld& w) {
         const auto staged = w.stagePending(true);
         // A failed ASSERT here only leaves this lambda; the test body still runs the pass, so
         // later failures in the same row may just follow from this one. With the rollback already
         // confirmed, the pass finishes locally and asks the daemon nothing.
         ASSERT_TRUE(w.store->confirmPendingFinderRollback(LaunchWorld::kBundle, staged.token, w.generation));
       },
       {}, std::nullopt, false, true, "", false},
      {"markerOfThisBuildRollsPendingWorkBack", [](LaunchWorld& w) { w.stagePending(true); }, {"abort"}, std::nullopt,
       false, true, "", false},
      {"unreadableMarkerRollsPendingWorkBack",
       [](LaunchWorld& w) {
         w.stagePending(false);
         // The override is staged without a marker, then the unreadable one is added, so the
         // rollback can only come from a marker that fails to decode.
         writeGarbageMarker(w);
       },
       {"abort"}, std::nullopt, false, true, "", false},
      {"failedRollbackPreservesPendingWork",
       [](LaunchWorld& w) {
         w.stagePending(true);
         // When the abort fails, both the pending work and its marker must remain, otherwise the
         // next launch would lose the reason to roll back.
         w.helper.script("abort", {HelperReply(plainHelperError())});
       },
       {"abort"}, std::nullopt, true, false, "The helper said no.", true},
      {"unreadableGenerationPreservesPendingWork",
       [](LaunchWorld& w) {
         w.stagePending(false);
         // If the application's generation cannot be computed, there is nothing to compare the
         // staged one with, so the pass keeps the work and sends no request at all.
         w.generationFails = true;
       },
       {}, std::nullopt, true, false,
       "Preserving pending startup icon work for com.example.Editor because its exact application generation cannot "
       "be recovered safely"},
      {"updatedApplicationWithoutTransactionIsAborted",
       [](LaunchWorld& w) {
         w.stagePending(false);
         w.markInterrupted("Version 13.0 (Build 22A380)");
         // Replacing the bundle after staging makes the stored generation out of date, so the work
         // is inspected instead of resumed. The marker of the earlier build does not prevent this
         // and is expected to remain afterwards.
         w.replaceApplication();
         inspect(w, TxState::none, std::nullopt);
       },
       {"inspect", "abort"}, std::nullopt, false, true, "", true},
      {"updatedApplicationWithItsTransactionIsRestored",
       [](LaunchWorld& w) {
         w.stagePending(false);
         w.replaceApplication();
         // The transaction carries the generation the override was staged with, which proves it
         // belongs to this pending work and may be restored.
         inspect(w, TxState::manifested, w.generation);
       },
       {"inspect", "restoreFull"}, std::nullopt, false, true, ""},
      {"updatedApplicationWithRestoredTransactionIsRestored",
       [](LaunchWorld& w) {
         w.stagePending(false);
         w.replaceApplication();
         // A restored transaction is accepted without a generation, unlike a manifested one, which
         // must match.
         inspect(w, TxState::restored, std::nullopt);
       },
       {"inspect", "restoreFull"}, std::nullopt, false, true, ""},
      {"foreignTransactionPreservesPendingWork",
       [](LaunchWorld& w) {
         w.stagePending(false);
         w.replaceApplication();
         // Same state as updatedApplicationWithItsTransactionIsRestored but with another
         // generation, so nothing is restored or aborted and the pending work stays.
         inspect(w, TxState::manifested, kOtherGeneration);
       },
       {"inspect"}, std::nullopt, true, false,
       "Preserving pending recovery for com.example.Editor because the Helper transaction does not match its durable "
       "generation"},
      {"legacyTransactionPreservesPendingWork",
       [](LaunchWorld& w) {
         w.stagePending(false);
         w.replaceApplication();
         inspect(w, TxState::legacy, std::nullopt);
       },
       {"inspect"}, std::nullopt, true, false, "does not match its durable generation"},
      {"inconclusiveInspectionPreservesPendingWork",
       [](LaunchWorld& w) {
         w.stagePending(false);
         w.replaceApplication();
         // Takes the scripted answer away, so the inspection request fails. Failing to learn the
         // state must not be treated like the state none, which would lead to an abort.
         w.helper.inspection.reset();
       },
       {"inspect"}, std::nullopt, true, false,
       "Preserving pending recovery for com.example.Editor because Helper inspection was inconclusive: No inspection."},
      {"changedPendingAssetGoesToInspection",
       [](LaunchWorld& w) {
         const auto staged = w.stagePending(false);
         // The application is unchanged here; only the staged image differs from what was stored.
         // That is enough to rule out resuming, so the pass inspects and then aborts.
         writeBytes(staged.imageURL, pngBytes(20, 20));
         inspect(w, TxState::none, std::nullopt);
       },
       {"inspect", "abort"}, std::nullopt, false, true, ""},
      {"pendingWorkIsResumedByRendering", [](LaunchWorld& w) { w.stagePending(false); }, {"install"}, RecordState::active,
       false, true, "", false},
      {"pendingWorkIsResumedThroughFinderLayer",
       [](LaunchWorld& w) {
         w.stagePending(false);
         // Pending work on an unchanged application is resumed without an inspection, so the list
         // starts with the mask.
         LaunchWorld::setCustomIconFlag(w.editor);
       },
       {"mask", "install"}, RecordState::active, false, true, ""},
      {"resumedPendingWorkRefusedByIconServicesGoesThroughFinderLayer",
       [](LaunchWorld& w) {
         w.stagePending(false);
         // A refusal that fails a saved active record makes resumed pending work switch to the
         // Finder layer: mask first, then install.
         w.renderError = bridgeCollisionError();
       },
       {"mask", "install"}, RecordState::active, false, true, ""},
      {"applicationChangedDuringRenderingKeepsResumedPendingWork",
       [](LaunchWorld& w) {
         w.stagePending(false);
         // Swaps the bundle in the middle of rendering. The empty call list proves the generation
         // is checked again after rendering and before the install is sent.
         w.onRender = [&w] { w.replaceApplication(); };
       },
       {}, std::nullopt, true, false, "Quillet could not reapply com.example.Editor: The target application changed"},
      // The daemon holds the application's Finder layer while the bundle's own flag is cleared (masked).
      {"committedFinderLayerTakesTheReapplyAfterAnIndexReset",
       [](LaunchWorld& w) {
         verifiedInstall(w);
         w.currentEpoch = std::string("8-200.0");
         // The bundle's own flag is clear, so only the daemon's layer reveals the Finder icon.
         // Since that layer is already committed, the reapply installs without asking for a new
         // mask.
         w.helper.finderLayers[LaunchWorld::kBundle] = ScriptedFinderLayer{w.generation, std::nullopt, false, std::nullopt};
       },
       {"inspect", "install"}, RecordState::active, false, true, ""},
      {"pendingWorkKilledAfterItsMaskedInstallIsCommitted",
       [](LaunchWorld& w) {
         w.stagePending(false);
         // The layer holds the staged generation as committed, so one install is enough to turn
         // the pending work into an active record.
         w.helper.finderLayers[LaunchWorld::kBundle] = ScriptedFinderLayer{w.generation, std::nullopt, false, std::nullopt};
       },
       {"install"}, RecordState::active, false, true, "", false},
      {"pendingWorkWithAnUnconfirmedMaskIsInstalledThroughFinderLayer",
       [](LaunchWorld& w) {
         w.stagePending(false);
         // The mask was started but not confirmed, so the first install does not settle the work:
         // the pass asks for the mask again and repeats the install.
         w.helper.finderLayers[LaunchWorld::kBundle] =
             ScriptedFinderLayer{std::nullopt, w.generation, false, std::string("mask")};
       },
       {"install", "mask", "install"}, RecordState::active, false, true, "", false},
      {"pendingWorkWinsOverRecord",
       [](LaunchWorld& w) {
         w.commitRecord();
         w.stagePending(false);
         // Scripted but never requested: had the pass taken the record, the list would start with
         // "inspect". The single lease checked in the test body also shows that the bundle is
         // handled once, not once per source.
         inspect(w, TxState::none, std::nullopt);
       },
       {"install"}, RecordState::active, false, true, "", std::nullopt},
  };
}

class LaunchRecoveryTable : public ::testing::TestWithParam<Row> {};

TEST_P(LaunchRecoveryTable, ReachesItsTakeover) {
  const Row& row = GetParam();
  LaunchWorld w;
  row.setup(w);
  // Fatal, because the checks below read state that is only settled once the pass has completed.
  ASSERT_TRUE(w.run()) << "the pass never completed";

  // Compares the whole sequence, so an extra, missing or reordered request fails the row.
  EXPECT_EQ(w.helperCalls(), row.calls);
  const auto record = w.record();
  EXPECT_EQ(record ? std::optional<RecordState>(record->state) : std::nullopt, row.recordAfter);
  EXPECT_EQ(w.pending().has_value(), row.pendingAfter);
  EXPECT_EQ(w.refreshed(), row.target);
  // Where the completion runs depends on the outcome: with a target it runs on main after the
  // refresh, without one it runs directly on the system-icons queue.
  if (row.target) {
    EXPECT_EQ(w.count("pass completion on main"), 1);
    EXPECT_LT(w.indexOf("refresh folder icons"), w.indexOf("pass completion"));
  } else {
    EXPECT_EQ(w.count("pass completion on system-icons"), 1);
  }
  if (!row.logFragment.empty()) {
    EXPECT_TRUE(w.logged(row.logFragment)) << row.logFragment;
  }
  if (row.markerAfter) {
    EXPECT_EQ(w.hasMarker(), *row.markerAfter);
  }
  EXPECT_EQ(w.leases(), 1);
  // Checked for failing rows too: an operation left open would keep the bundle taken, and a second
  // end could release one that belongs to someone else.
  EXPECT_EQ(w.ends(), 1) << "the bundle operation must end exactly once";
  // Both request routes are covered, the scripted helper and the world's own calls, so a launch
  // pass cannot slip in a request under another policy.
  for (const auto& call : w.helper.calls) EXPECT_EQ(call.policy, Policy::requireEnabled) << call.what;
  for (const auto& call : w.ownCalls()) EXPECT_EQ(call.policy, Policy::requireEnabled) << call.what;
}

INSTANTIATE_TEST_SUITE_P(Rows, LaunchRecoveryTable, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

// ---- Whole-pass behaviour ----

TEST(LaunchPass, DisabledHelperReadsNothingAndCompletesOnServiceQueue) {
  LaunchWorld w;
  // A pendingRestore record would normally cause a lease and a restoreFull, so their absence shows
  // that the disabled helper stops the pass before it touches an application.
  w.commitRecord(RecordState::pendingRestore);
  w.helperEnabled = false;
  ASSERT_TRUE(w.run());
  EXPECT_EQ(w.leases(), 0);
  EXPECT_TRUE(w.helperCalls().empty());
  EXPECT_EQ(w.count("pass completion on system-icons"), 1);
  EXPECT_EQ(w.record()->state, RecordState::pendingRestore);
}

TEST(LaunchPass, EmptyRegistryCompletesAtOnceWithoutRefresh) {
  LaunchWorld w;
  ASSERT_TRUE(w.run());
  EXPECT_EQ(w.leases(), 0);
  EXPECT_FALSE(w.refreshed());
  EXPECT_EQ(w.count("pass completion on system-icons"), 1);
}

TEST(LaunchPass, LeaseHeldElsewhereSkipsWithoutEndingIt) {
  LaunchWorld w;
  w.commitRecord(RecordState::pendingRestore);
  // The pass asks for the lease and is refused: leases() counts the attempt, while ends() must
  // stay 0 because ending it would close an operation held by another party.
  w.heldElsewhere.insert(LaunchWorld::kBundle);
  ASSERT_TRUE(w.run());
  EXPECT_EQ(w.leases(), 1);
  EXPECT_EQ(w.ends(), 0);
  EXPECT_TRUE(w.helperCalls().empty());
  EXPECT_FALSE(w.refreshed());
}

TEST(LaunchPass, VisitsApplicationsInBundleOrderOneAtATimeAndRefreshesOnce) {
  LaunchWorld w;
  // Created and registered with Beta ahead of Alpha, so the expected order cannot result from
  // insertion order.
  auto beta = w.makeApplication(w.applications(), "Beta", "org.beta");
  auto alpha = w.makeApplication(w.applications(), "Alpha", "org.alpha");
  auto gamma = w.makeApplication(w.applications(), "Gamma", "org.gamma");
  for (const auto& [bundle, path] : {std::pair{"org.beta", beta}, std::pair{"org.alpha", alpha}}) {
    const auto generation = SystemIconService::targetGenerationIdentifier(path.string(), bundle, w.home(), w.paths());
    const auto token = w.store->stagePendingOverride(w.image, bundle, path.string(), generation);
    ASSERT_TRUE(w.store->commitOverride(bundle, token));
    ASSERT_TRUE(w.store->markPendingRestore(bundle));
  }
  const auto gammaGeneration = SystemIconService::targetGenerationIdentifier(gamma.string(), "org.gamma", w.home(), w.paths());
  // Gamma stays a pending override while the others are saved records, so the test covers an
  // ordering across both kinds of work.
  w.store->stagePendingOverride(w.image, "org.gamma", gamma.string(), gammaGeneration);
  ASSERT_TRUE(w.run());
  std::vector<std::string> leases;
  for (const auto& e : w.events()) {
    // rfind with position 0 is a prefix test, and 6 is the length of "lease ", so "lease org.beta"
    // gives "org.beta".
    if (e.rfind("lease ", 0) == 0) leases.push_back(e.substr(6));
  }
  EXPECT_EQ(leases, (std::vector<std::string>{"org.alpha", "org.beta", "org.gamma"}));
  // Each application's operation ended before the next one was taken.
  std::vector<std::string> order;
  for (const auto& e : w.events()) {
    if (e.rfind("lease ", 0) == 0 || e.rfind("end ", 0) == 0) order.push_back(e);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"lease org.alpha", "end org.alpha", "lease org.beta", "end org.beta",
                                             "lease org.gamma", "end org.gamma"}));
  EXPECT_EQ(w.count("refresh 3"), 1) << "one refresh for all three applications";
  EXPECT_EQ(w.count("refresh folder icons"), 1);
  EXPECT_EQ(w.count("pass completion on main"), 1);
}

TEST(LaunchPass, SavedImageBoundIsSixteenMebibytes) {
  // 16 × 1024 × 1024 = 16777216 is the largest accepted size; one byte more must be rejected
  // before the daemon is asked.
  for (const std::uint64_t size : {std::uint64_t{16777216}, std::uint64_t{16777217}}) {
    LaunchWorld w;
    w.commitRecord();
    inspect(w, TxState::none, std::nullopt);
    const auto imagePath = *w.store->savedOverrideImageURL(LaunchWorld::kBundle);
    // Overwrites the file after the commit, so the record itself stays valid and only the size and
    // content of its image change.
    writeBytes(imagePath, platform::Bytes(size, 0x5A));
    ASSERT_TRUE(w.run());
    const auto calls = w.helperCalls();
    if (size == 16777216) {
      // Accepted: the daemon is asked; the bytes are no PNG, so the reapply fails its registry check.
      EXPECT_EQ(calls, std::vector<std::string>{"inspect"}) << size;
      EXPECT_TRUE(w.logged("The saved icon changed before its cache preparation retry."));
    } else {
      EXPECT_TRUE(calls.empty()) << size;
    }
    EXPECT_EQ(w.ends(), 1);
  }
}

TEST(LaunchPass, ChangedPendingTokenIsSkippedSilently) {
  LaunchWorld w;
  const auto loaded = w.stagePending(false);
  // The pending override is replaced while the pass is between loading and handling it.
  auto s = std::make_shared<LaunchRecoveryServices>(*w.launch);
  // Saved before the hook is replaced; calling through s inside the new hook would recurse without
  // end.
  auto inner = s->acquireOperationLease;
  s->acquireOperationLease = [&w, inner, loaded](const std::string& bundle) {
    // Taking the lease is the moment between loading and handling, so the swap happens here. The
    // pass still holds loaded.token while the store now has a new one, and it must drop its stale
    // copy without rendering or logging a target.
    EXPECT_TRUE(w.store->discardPendingOverride(bundle, loaded.token));
    w.store->stagePendingOverride(pngBytes(24, 24), bundle, w.editor.string(), w.generation);
    return inner(bundle);
  };
  w.launch = s;
  ASSERT_TRUE(w.run());
  EXPECT_TRUE(w.helperCalls().empty());
  EXPECT_EQ(w.count("render"), 0);
  EXPECT_FALSE(w.refreshed());
  // The lease was really taken through inner, so even this silent skip has to end it.
  EXPECT_EQ(w.ends(), 1);
}

// ---- The legacy pending plan and the recovery of a pending override without a generation ----

TEST(LegacyPendingRecovery, PlanFollowsTheInspectionState) {
  const std::string current(64, 'c');
  const std::string transaction(64, 't');
  struct Case {
    TxState state;
    std::optional<std::string> transaction;
    std::optional<std::string> current;
    LegacyPendingRecoveryPlan plan;
  };
  using A = LegacyPendingRecoveryAction;
  // Each expected plan pairs the generation to use with the action. The inputs differ ('c' and
  // 't'), so picking the wrong source shows: none ignores a supplied transaction and aborts at
  // current, while manifested restores at the transaction's generation even when current is
  // absent. If the needed one is missing, the plan is preserve.
  const std::vector<Case> cases = {
      {TxState::none, transaction, current, {current, A::abort}},
      {TxState::none, transaction, std::nullopt, {std::nullopt, A::preserve}},
      {TxState::restored, std::nullopt, current, {current, A::restore}},
      {TxState::restored, transaction, std::nullopt, {std::nullopt, A::preserve}},
      {TxState::manifested, transaction, current, {transaction, A::restore}},
      {TxState::manifestedPreSafetyPolicy, transaction, std::nullopt, {transaction, A::restore}},
      {TxState::manifested, std::nullopt, current, {std::nullopt, A::preserve}},
      {TxState::legacy, transaction, current, {std::nullopt, A::preserve}},
      {TxState::obsoleteManifested, transaction, current, {std::nullopt, A::preserve}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SystemIconService::legacyPendingRecoveryPlan(c.state, c.transaction, c.current), c.plan)
        << contract::rawText(c.state);
  }
}

// Drives the recovery after an inspection for a pending override without a stored generation.
std::optional<bool> recoverWithoutGeneration(LaunchWorld& w, TxState state, std::optional<std::string> transaction) {
  // Needs a staged override; the optional is dereferenced without a check.
  const auto pending = *w.pending();
  // Shared ownership keeps the result and the lock alive for a callback that arrives after the
  // wait below has given up.
  auto result = std::make_shared<std::optional<bool>>();
  auto done = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  // The recovery is started on the service's own queue, while the test thread waits outside it;
  // waiting on that queue would block the work being waited for.
  w.systemIcons.async([&w, pending, state, transaction, result, done] {
    SystemIconService::recoverPendingOverrideAfterInspection(
        w.launch, inspectionOf(state, transaction), LaunchWorld::kBundle,
        [result, done](bool settled) {
          std::lock_guard lock(done->first);
          *result = settled;
          done->second.notify_all();
        },
        std::nullopt, pending);
  });
  std::unique_lock lock(done->first);
  // The predicate covers a callback that ran before the wait began. After 20 seconds without one
  // the result stays empty, which equals neither true nor false, so a timeout fails both kinds of
  // expectation.
  done->second.wait_for(lock, std::chrono::seconds(20), [&] { return result->has_value(); });
  // Released before settling, because a late callback needs this lock to finish.
  lock.unlock();
  w.settleAll();
  return *result;
}

TEST(LegacyPendingRecovery, NoTransactionAbortsAtCurrentGenerationAndRecordsIt) {
  LaunchWorld w;
  w.stagePending(true);
  // The generation passed here is not the application's own; for the state none it is ignored and
  // the abort uses the current one.
  EXPECT_EQ(recoverWithoutGeneration(w, TxState::none, kOtherGeneration), true);
  EXPECT_EQ(w.helperCalls(), std::vector<std::string>{"abort"});
  EXPECT_FALSE(w.pending().has_value());
  EXPECT_FALSE(w.hasMarker());
  // The helper above takes no lease, so this end comes from the recovery itself: its caller hands
  // over the operation and must not end it again.
  EXPECT_EQ(w.ends(), 1);
}

TEST(LegacyPendingRecovery, ManifestedWithoutGenerationAndVanishedApplicationArePreserved) {
  // Variant 0 has an application but a manifested transaction without a generation; variant 1 has
  // no transaction and no application to compute one from. Both end in preserve.
  for (int variant = 0; variant < 2; ++variant) {
    LaunchWorld w;
    w.stagePending(true);
    // Taken before the recovery so that the comparison below proves nothing durable was changed.
    const auto before = w.durableState();
    std::optional<bool> settled;
    if (variant == 0) {
      settled = recoverWithoutGeneration(w, TxState::manifested, std::nullopt);
    } else {
      fs::remove_all(w.editor);
      settled = recoverWithoutGeneration(w, TxState::none, std::nullopt);
    }
    // False means the recovery completed and reported the work as unsettled; a timeout would give
    // an empty value and fail here.
    EXPECT_EQ(settled, false);
    EXPECT_TRUE(w.helperCalls().empty());
    EXPECT_EQ(w.durableState(), before);
    EXPECT_TRUE(w.logged("Preserving legacy pending recovery for com.example.Editor because its Helper transaction "
                         "has no exact generation identity"));
    EXPECT_EQ(w.ends(), 1);
  }
}

TEST(LegacyPendingRecovery, RestoredRestoresAtCurrentGeneration) {
  LaunchWorld w;
  w.stagePending(true);
  EXPECT_EQ(recoverWithoutGeneration(w, TxState::restored, std::nullopt), true);
  const auto own = w.ownCalls();
  // Fatal, because the lines below index the first element.
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].what, "restoreFull");
  // The detail is the generation, a space and the path. The inspection supplied no generation, so
  // the value must have been computed from the application as it is now.
  EXPECT_EQ(own[0].detail, w.generation + " " + w.editor.string());
}

}  // namespace
}  // namespace quillet::systemicons::testing
