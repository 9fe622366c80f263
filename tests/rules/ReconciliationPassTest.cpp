// The reconciliation pass over a real temporary tree, the real scanner and the real appearance file store,
// with a scripted applier: planning, the decisions of the targets loop, recovery checkpoints, the endings,
// restores and orphaned records.
#include <algorithm>

#include <gtest/gtest.h>

#include "ReconciliationTestSupport.h"

namespace quillet::rules {
namespace {

using namespace testing;
using Operation = AppearanceReconciliationFailure::Operation;

const char* kRootA = "0000000A-0000-0000-0000-000000000000";
const char* kRootB = "0000000B-0000-0000-0000-000000000000";
// recordFor names this rule as the source of a record by default and seedTextRuleOver seeds the
// text rule under the same id. The two must stay equal, or a default record would no longer match
// what the seeded rule resolves to.
const char* kRule = "00000001-0000-0000-0000-000000000000";
const char* kRule2 = "00000002-0000-0000-0000-000000000000";

// Tests built on this class write their files first, then build records from them, seed the
// document, and call makeStore before running the pass. The record's identity is taken from the
// real file, so the order matters: a file written again later may be a different item to the pass.
class PassTest : public ReconciliationFixture {
 protected:
  // Builds a ledger record for the item that is at the path now, taking identity, path and kind
  // from targetOf. A test that needs a record for a vanished item therefore calls this first and
  // removes the file afterwards. With the default icon and source and an active status, the record
  // matches what seedTextRuleOver's rule gives a .txt file, so a pass counts that file as
  // unchanged.
  AppliedTargetRecord recordFor(const fs::path& path, AppliedTargetStatus status, const char* icon = "t",
                                std::optional<ResolvedRuleSource> source = std::nullopt) const {
    RuleTarget target = targetOf(path);
    AppliedTargetRecord r;
    r.targetIdentity = target.identity;
    r.pathHint = target.url;
    r.targetKind = target.kind;
    r.source = source.value_or(ResolvedRuleSource{ResolvedRuleSource::UserRule{uuid(kRule)}});
    r.icon = RuleIconReference::libraryIcon(icon);
    r.status = std::move(status);
    // A fixed time far in the past, used as a marker: a stored record that still shows 5 was left
    // alone by the pass, and a larger value means the pass wrote it again.
    r.updatedAt = Date{5};
    return r;
  }
  // Replaces the roots, the rules and the ledger of the seeded document in one go. Anything a test
  // adds with a further seed call has to come after this one, since this would overwrite added
  // rules or records.
  void seedTextRuleOver(std::vector<RuleRoot> roots, std::vector<AppliedTargetRecord> ledger = {}) {
    seed([&](AppearanceSnapshot& s) {
      s.roots = std::move(roots);
      s.userRules = {textRule(kRule, "t")};
      s.appliedLedger = std::move(ledger);
      // Identities come from real files, so their order isn't known when a test is written.
      // Sorting here lets callers list records in whatever order reads best.
      std::sort(s.appliedLedger.begin(), s.appliedLedger.end(), AppliedTargetRecord::isOrderedBefore);
    });
  }
  static const AppearanceReconciliationFailure* failureFor(const AppearanceReconciliationReport& report,
                                                           const std::string& path) {
    for (const auto& f : report.failures)
      if (f.path == path) return &f;
    return nullptr;
  }
};

// c.png has no rule and no record, so it is the one unchanged item beside the two applied ones.
// The second pass finds active records that match and must cost no save at all.
TEST_F(PassTest, AppliesWithACheckpointEachAndAFollowingPassChangesNothing) {
  writeFile(root / "a.txt", "a");
  writeFile(root / "b.txt", "b");
  writeFile(root / "c.png", "c");
  seedTextRuleOver({ruleRoot(kRootA, root)});
  makeStore();
  // Taken after seeding and makeStore, so that the difference counts the saves of the pass alone:
  // one before the applies and one after each of the two applies makes 3.
  const int savesBefore = persistence->saves;

  AppearanceReconciliationReport first = reconcileAll();
  EXPECT_EQ(first.discovered, 3);
  EXPECT_EQ(first.applied, 2);
  EXPECT_EQ(first.unchanged, 1);
  EXPECT_EQ(first.failed, 0);
  EXPECT_EQ(applier->callsStartingWith("apply:"), (std::vector<std::string>{"apply:a.txt", "apply:b.txt"}));
  // One pre-apply checkpoint, then one after every apply; no final save because nothing differs.
  EXPECT_EQ(persistence->saves - savesBefore, 3);
  std::vector<AppliedTargetRecord> ledger = storedLedger();
  ASSERT_EQ(ledger.size(), 2u);
  for (const AppliedTargetRecord& r : ledger) {
    EXPECT_TRUE(r.status.isActive());
    EXPECT_EQ(r.icon, RuleIconReference::libraryIcon("t"));
    EXPECT_FALSE(r.iconServicesIndexEpoch);  // files never record an epoch
  }
  EXPECT_EQ(store->lastReport(), first);
  // Progress counts the items that needed nothing too: two applies and one unchanged file give 3
  // of 3.
  EXPECT_EQ(store->reconciliationProgress(), (AppearanceReconciliationProgress{3, 3}));
  EXPECT_EQ(applier->calls.front(), "begin:0");
  EXPECT_EQ(applier->calls.back(), "end");

  const int savesAfterFirst = persistence->saves;
  AppearanceReconciliationReport second = reconcileAll();
  EXPECT_EQ(second.applied, 0);
  EXPECT_EQ(second.unchanged, 3);
  EXPECT_EQ(persistence->saves, savesAfterFirst);
}

// One file for each branch of the decision, all in a single pass. The counts must add up to the
// seven discovered items: 3 applied, 1 restored, 3 unchanged and 0 failed.
TEST_F(PassTest, EveryRowOfTheTargetDecision) {
  writeFile(root / "fresh.txt", "1");       // assignment, no record: apply
  writeFile(root / "same.txt", "2");        // assignment, matching record: unchanged, nothing written
  writeFile(root / "moved.txt", "3");       // matching record under an old path: unchanged, record follows
  writeFile(root / "othericon.txt", "4");   // record with another icon: apply
  writeFile(root / "failedbefore.txt", "5");  // failed record: its earlier failure leaves the report on success
  writeFile(root / "plain.png", "6");       // neither assignment nor record: unchanged
  writeFile(root / "unruled.png", "7");     // record but no assignment any more: restore
  // The record keeps the identity of the file now called moved.txt but carries another path, which
  // is how a ledger looks after a rename between two passes. The match has to go by identity, not
  // by path.
  AppliedTargetRecord moved = recordFor(root / "moved.txt", AppliedTargetStatus::active());
  moved.pathHint = (root / "old-name.txt").string();
  seedTextRuleOver({ruleRoot(kRootA, root)},
                   {recordFor(root / "same.txt", AppliedTargetStatus::active()), moved,
                    recordFor(root / "othericon.txt", AppliedTargetStatus::active(), "old"),
                    recordFor(root / "failedbefore.txt", AppliedTargetStatus::failed("disk full")),
                    recordFor(root / "unruled.png", AppliedTargetStatus::active(), "x")});
  makeStore();

  AppearanceReconciliationReport report = reconcileAll();
  EXPECT_EQ(report.discovered, 7);
  EXPECT_EQ(report.applied, 3);
  EXPECT_EQ(report.restored, 1);
  EXPECT_EQ(report.unchanged, 3);
  EXPECT_EQ(report.failed, 0);
  EXPECT_TRUE(report.failures.empty());
  std::vector<std::string> touched = applier->callsStartingWith("apply:");
  std::vector<std::string> restores = applier->callsStartingWith("restore:");
  // The test is about which files are touched, not in what order, so the names are sorted before
  // they are compared.
  std::sort(touched.begin(), touched.end());
  EXPECT_EQ(touched, (std::vector<std::string>{"apply:failedbefore.txt", "apply:fresh.txt", "apply:othericon.txt"}));
  EXPECT_EQ(restores, (std::vector<std::string>{"restore:unruled.png"}));

  std::vector<AppliedTargetRecord> ledger = storedLedger();
  // Five records were seeded; the restore of unruled.png takes one away and fresh.txt adds one,
  // which makes five again.
  EXPECT_EQ(ledger.size(), 5u);
  EXPECT_EQ(storedRecord(ledger, root / "unruled.png"), nullptr);
  const AppliedTargetRecord* movedNow = storedRecord(ledger, root / "moved.txt");
  ASSERT_NE(movedNow, nullptr);
  // moved.txt counts as unchanged in the report and its icon isn't applied, yet its record was
  // written again to follow the file. The time above the seeded 5 shows it, while same.txt below
  // must still have exactly 5.
  EXPECT_GT(movedNow->updatedAt.millisecondsSince1970, 5);
  const AppliedTargetRecord* sameNow = storedRecord(ledger, root / "same.txt");
  ASSERT_NE(sameNow, nullptr);
  EXPECT_EQ(sameNow->updatedAt.millisecondsSince1970, 5);
  for (const char* name : {"fresh.txt", "othericon.txt", "failedbefore.txt"}) {
    const AppliedTargetRecord* r = storedRecord(ledger, root / name);
    ASSERT_NE(r, nullptr) << name;
    EXPECT_TRUE(r->status.isActive()) << name;
    EXPECT_EQ(r->icon, RuleIconReference::libraryIcon("t")) << name;
  }
}

// The pass has to keep the document below its size limit by refusing single targets up front. If
// it ran into the limit while saving instead, the checkpoint would fail for the whole pass and the
// store would show an error.
TEST_F(PassTest, TargetsWhoseRecordsWouldPassTheDocumentCapFailAloneAndTheLoadErrorStaysClear) {
  for (int i = 0; i < 10; ++i) writeFile(root / ("f" + std::to_string(i) + ".txt"), "x");
  seedTextRuleOver({ruleRoot(kRootA, root)});
  // Room for the document as it stands and four applied records (their paths have the same length).
  const std::size_t head = encodeAppearanceSnapshot(persistence->real->load()).size() + 24;
  // Measured in the pending state and with the current time, because that is the form the
  // pre-apply checkpoint writes. The marker time of 5 would have a single digit and make the
  // sample shorter than a real record.
  AppliedTargetRecord sample = recordFor(root / "f0.txt", AppliedTargetStatus::pendingApply());
  sample.updatedAt = Date::now();
  const std::size_t perRecord = encodeAppliedTargetRecord(sample).size() + 1 + 16;
  // The extra half record puts the limit midway between four and five records, so small errors in
  // the estimate don't change the result. With 400 bytes a record, for example, there is room for
  // 1800: four need 1600 and fit, five need 2000 and don't.
  maximumDocumentBytes = head + 4 * perRecord + perRecord / 2;
  makeStore();

  const AppearanceReconciliationReport first = reconcileAll();
  EXPECT_EQ(first.discovered, 10);
  EXPECT_EQ(first.applied, 4);
  EXPECT_EQ(first.failed, 6);
  ASSERT_EQ(first.failures.size(), 6u);
  for (const AppearanceReconciliationFailure& failure : first.failures) {
    EXPECT_EQ(failure.message,
              "This rule matches too many items to keep track of. Narrow the rule or its locations to include this item.");
    EXPECT_EQ(failure.operation, AppearanceReconciliationFailure::Operation::apply);
    // These six were turned down before the applier was called, which the count of four apply
    // calls below confirms.
    EXPECT_FALSE(failure.wasAttempted);
  }
  EXPECT_EQ(applier->callsStartingWith("apply:").size(), 4u);
  EXPECT_FALSE(store->loadError().has_value());
  std::vector<AppliedTargetRecord> ledger = storedLedger();
  ASSERT_EQ(ledger.size(), 4u);
  for (const AppliedTargetRecord& r : ledger) EXPECT_TRUE(r.status.isActive());
  // After the refusals the state in memory and the stored document must still agree: the six
  // refused files leave no trace in either.
  EXPECT_EQ(store->snapshot(), persistence->real->load());
  EXPECT_LE(fs::file_size(supportFolder() / AppearancePersistence::primaryFilename), maximumDocumentBytes);

  // The next pass tries nothing again: the four are unchanged, the six fail at once.
  applier->calls.clear();
  // The recorded calls were cleared just before, so the check for no applies below speaks of this
  // pass alone. The four stored records still fill the document, which is why the same six are
  // refused again.
  const AppearanceReconciliationReport second = reconcileAll();
  EXPECT_EQ(second.applied, 0);
  EXPECT_EQ(second.unchanged, 4);
  EXPECT_EQ(second.failed, 6);
  EXPECT_TRUE(applier->callsStartingWith("apply:").empty());
  EXPECT_FALSE(store->loadError().has_value());
}

// The pass may touch an icon only after its recovery checkpoint is stored. Here that first
// checkpoint is refused, so no apply may happen until the store has read the newer document.
TEST_F(PassTest, CheckpointsAfterAnotherWriterSavedFallBackToAnOrdinarySave) {
  for (int i = 0; i < 3; ++i) writeFile(root / ("f" + std::to_string(i) + ".txt"), "x");
  seedTextRuleOver({ruleRoot(kRootA, root)});
  makeStore();
  // Another process saves the document after the store loaded it: the files are not the ones the store's
  // persistence knows, so its first checkpoint is an ordinary save, which refuses the stale revision.
  {
    AppearancePersistence other = otherWriter();
    AppearanceSnapshot stored = other.load();
    // The content is saved back as it was loaded. The save alone is enough to make the store's
    // revision stale.
    other.save(stored, stored.revision);
  }
  const AppearanceReconciliationReport report = reconcileAll();
  EXPECT_EQ(report.applied, 0);
  ASSERT_TRUE(store->loadError().has_value());
  EXPECT_NE(store->loadError()->find("changed in another window"), std::string::npos) << *store->loadError();
  EXPECT_TRUE(applier->callsStartingWith("apply:").empty());
  // Moves the store on to the revision the other writer left. From there the checkpoints go
  // through, all three files are applied and the error is gone.
  store->reload();
  const AppearanceReconciliationReport again = reconcileAll();
  EXPECT_EQ(again.applied, 3);
  EXPECT_EQ(store->snapshot(), persistence->real->load());
  EXPECT_FALSE(store->loadError().has_value());
}

// a.txt starts with a failed record and fails again. The report must show the new failure alone,
// without the earlier one beside it, and must not let it stop b.txt.
TEST_F(PassTest, AFailedApplyKeepsItsPendingMarkAndReplacesTheEarlierFailure) {
  writeFile(root / "a.txt", "a");
  writeFile(root / "b.txt", "b");
  seedTextRuleOver({ruleRoot(kRootA, root)}, {recordFor(root / "a.txt", AppliedTargetStatus::failed("earlier"))});
  makeStore();
  applier->script("a.txt", failWith(platform::posixFileError((root / "a.txt").string(), 13)));

  AppearanceReconciliationReport report = reconcileAll();
  EXPECT_EQ(report.applied, 1);
  ASSERT_EQ(report.failures.size(), 1u);
  EXPECT_EQ(report.failed, 1);
  EXPECT_EQ(report.failures[0].operation, Operation::apply);
  EXPECT_EQ(report.failures[0].path, (root / "a.txt").string());
  EXPECT_TRUE(report.failures[0].wasAttempted);
  const std::vector<AppliedTargetRecord> ledger = storedLedger();
  const AppliedTargetRecord* a = storedRecord(ledger, root / "a.txt");
  ASSERT_NE(a, nullptr);
  // The pending mark was stored by the checkpoint before the apply, and the failure doesn't turn
  // it into a failed or an active record. The reason for the failure is in the report.
  EXPECT_TRUE(a->status.isPendingApply());
}

// Each outcome replaces only its own target's earlier failure; the rest keep their places, before this pass's own.
TEST_F(PassTest, OutcomesReplaceOnlyTheirOwnEarlierFailuresAndTheOthersKeepTheirOrder) {
  for (const char* name : {"a.txt", "b.txt", "c.txt", "gone.txt"}) writeFile(root / name, name);
  std::vector<AppliedTargetRecord> ledger;
  // The records are built while all four files exist, since each takes its identity from the file;
  // gone.txt is removed only after that.
  for (const char* name : {"a.txt", "b.txt", "c.txt", "gone.txt"})
    ledger.push_back(recordFor(root / name, AppliedTargetStatus::failed(std::string("earlier ") + name)));
  fs::remove(root / "gone.txt");  // no target any more, so no outcome: its earlier failure stays
  seedTextRuleOver({ruleRoot(kRootA, root)}, ledger);
  makeStore();
  applier->script("b.txt", failWith(platform::posixFileError((root / "b.txt").string(), 13)));

  AppearanceReconciliationReport report = reconcileAll();
  EXPECT_EQ(report.applied, 2);
  // Four earlier failures go in. The successes of a.txt and c.txt drop theirs, b.txt trades its
  // own for a new one, and gone.txt keeps its own: two are left, the old one first.
  ASSERT_EQ(report.failures.size(), 2u);
  EXPECT_EQ(report.failed, 2);
  EXPECT_EQ(report.failures[0].operation, Operation::previousAttempt);
  EXPECT_EQ(report.failures[0].message, "earlier gone.txt");
  EXPECT_EQ(report.failures[1].operation, Operation::apply);
  EXPECT_EQ(report.failures[1].path, (root / "b.txt").string());
}

// Without a stored pending mark an apply could not be recovered after a crash, so the applies are
// given up. The restore doesn't depend on that mark: its record is already in the stored ledger,
// and it saves its own checkpoint afterwards.
TEST_F(PassTest, AFailedPreApplyCheckpointFailsEveryApplyButRestoresStillRun) {
  writeFile(root / "a.txt", "a");
  writeFile(root / "old.png", "o");
  seedTextRuleOver({ruleRoot(kRootA, root)}, {recordFor(root / "old.png", AppliedTargetStatus::active(), "x")});
  makeStore();
  // The next save after makeStore is the pre-apply checkpoint, so it is the one that fails; later
  // saves succeed.
  persistence->failingSaves = {persistence->saves + 1};
  // The error has to be caught as it is shown, because the successful checkpoint of the restore
  // clears it before the pass ends. The clearing signal carries no error and isn't recorded, so
  // the list holds one entry.
  std::vector<std::string> shownErrors;
  QObject::connect(store.get(), &AppearanceStore::loadErrorChanged, [&] {
    if (store->loadError()) shownErrors.push_back(*store->loadError());
  });

  AppearanceReconciliationReport report = reconcileAll();
  EXPECT_TRUE(applier->callsStartingWith("apply:").empty());
  EXPECT_EQ(applier->callsStartingWith("restore:"), (std::vector<std::string>{"restore:old.png"}));
  EXPECT_EQ(report.restored, 1);
  ASSERT_EQ(report.failures.size(), 1u);
  EXPECT_TRUE(report.failures[0].message.starts_with("Could not save recovery state before applying the icon: "))
      << report.failures[0].message;
  ASSERT_EQ(shownErrors.size(), 1u);
  EXPECT_TRUE(report.failures[0].message.ends_with(shownErrors[0]));
  EXPECT_NE(shownErrors[0].find("No space left on device"), std::string::npos) << shownErrors[0];
  // The restore's own checkpoint went through (and cleared the shown error): the stored ledger no longer holds the restored record.
  EXPECT_TRUE(storedLedger().empty());
}

// Once an icon has changed and the change can't be recorded, the pass stops instead of changing
// more icons. The same ending is checked after an apply and after a restore.
TEST_F(PassTest, CheckpointFailuresEndThePassAndReadTheStoredStateBack) {
  struct Case {
    const char* name;
    bool afterRestore;
  };
  for (const Case& c : {Case{"after an apply", false}, Case{"after a restore", true}}) {
    SCOPED_TRACE(c.name);
    // Each case needs a new tree and store, because the one before it ends with pending marks in
    // the stored ledger and an error shown.
    freshStart();
    writeFile(root / "a.txt", "a");
    writeFile(root / "b.txt", "b");
    writeFile(root / "c.png", "c");
    std::vector<AppliedTargetRecord> ledger;
    if (c.afterRestore) ledger.push_back(recordFor(root / "c.png", AppliedTargetStatus::active(), "x"));
    seedTextRuleOver({ruleRoot(kRootA, root)}, ledger);
    makeStore();
    // Save 1 is the pre-apply checkpoint; save 2 follows the first successful apply or restore.
    persistence->failingSaves = {persistence->saves + 2};
    // A failed apply saves no checkpoint, so the two scripted failures don't use up save 2. It
    // falls to the restore of c.png, as the case needs.
    if (c.afterRestore) {
      // Both files (before c.png in path order) fail their applies, so the restore of c.png comes first.
      applier->script("a.txt", failWith(platform::posixFileError((root / "a.txt").string(), 5)));
      applier->script("b.txt", failWith(platform::posixFileError((root / "b.txt").string(), 5)));
    }

    AppearanceReconciliationReport report = reconcileAll();
    ASSERT_FALSE(report.failures.empty());
    const AppearanceReconciliationFailure& last = report.failures.back();
    const char* prefix = c.afterRestore ? "The icon was restored, but its recovery checkpoint could not be saved: "
                                        : "The icon was applied, but its recovery checkpoint could not be saved: ";
    EXPECT_TRUE(last.message.starts_with(prefix)) << last.message;
    EXPECT_EQ(last.operation, c.afterRestore ? Operation::restore : Operation::apply);
    // The item whose checkpoint failed counts twice, once for the icon that did change and once as
    // a failure: in the apply case a.txt gives applied 1 and also the last entry of the failures.
    EXPECT_EQ(report.failed, static_cast<std::int64_t>(report.failures.size()));
    if (c.afterRestore) {
      EXPECT_EQ(report.restored, 1);
      EXPECT_EQ(last.path, (root / "c.png").string());
    } else {
      EXPECT_EQ(report.applied, 1);
      EXPECT_EQ(applier->callsStartingWith("apply:"), (std::vector<std::string>{"apply:a.txt"}));  // b.txt never reached
    }
    ASSERT_TRUE(store->loadError());
    EXPECT_TRUE(last.message.ends_with(*store->loadError()));
    // The published snapshot is what the disk holds: the pending marks of the pre-apply checkpoint.
    EXPECT_EQ(store->snapshot(), persistence->real->load());
    // Even a pass that ends early must bring its progress to the end, or an observer would go on
    // waiting for the targets that were never reached.
    EXPECT_EQ(store->reconciliationProgress().completed, store->reconciliationProgress().total);
    EXPECT_EQ(store->lastReport(), report);
  }
}

// The state changes underneath a running pass, through the store itself. The pass must not go on
// with decisions made from the old state, so it ends and one new pass starts from the new state.
TEST_F(PassTest, AnotherWriterDuringAnApplyEndsThePassAndOneFollowUpRuns) {
  writeFile(root / "a.txt", "a");
  writeFile(root / "b.txt", "b");
  seedTextRuleOver({ruleRoot(kRootA, root)});
  makeStore();
  ScriptedOutcome outcome;
  // The hook runs inside the apply of a.txt. Adding a second root is just a convenient change to
  // the stored state; what matters is that it happens before the result of the apply is recorded.
  outcome.during = [this] { store->updateRuleLocations(std::nullopt, {ruleRoot(kRootA, root), ruleRoot(kRootB, apps)}); };
  applier->script("a.txt", std::move(outcome));

  AppearanceReconciliationReport report = reconcileAll();
  // The sequence's report is the follow-up pass's: it applied both files from the new state.
  EXPECT_EQ(scanner->scans(), 2u);
  // The first pass stops after a.txt, so b.txt is missing there. The follow-up applies a.txt a
  // second time, now without the scripted hook, and then reaches b.txt.
  EXPECT_EQ(applier->callsStartingWith("apply:"),
            (std::vector<std::string>{"apply:a.txt", "apply:a.txt", "apply:b.txt"}));
  EXPECT_EQ(report.applied, 2);
  EXPECT_EQ(std::count(applier->calls.begin(), applier->calls.end(), "begin:0"), 1);
  for (const AppliedTargetRecord& r : storedLedger()) EXPECT_TRUE(r.status.isActive());
}

// The change has to land after the scan has its result but before the first target is decided. It
// is posted to main just before the scan returns, and the first report below shows that it got
// there in time.
TEST_F(PassTest, AnotherWriterDuringTheScanEndsThePassEarly) {
  writeFile(root / "a.txt", "a");
  seedTextRuleOver({ruleRoot(kRootA, root)});
  makeStore();
  std::vector<AppearanceReconciliationReport> reports;
  // reconcileAll gives back just the report of the last pass, so the report of the one that ended
  // early has to be picked up from the signal.
  QObject::connect(store.get(), &AppearanceStore::lastReportChanged, [&] { reports.push_back(*store->lastReport()); });
  scanner->beforeReturn = [this] {
    main.post([this] { store->updateRuleLocations(std::nullopt, {ruleRoot(kRootA, root), ruleRoot(kRootB, apps)}); });
  };

  AppearanceReconciliationReport report = reconcileAll();
  ASSERT_EQ(reports.size(), 2u);
  // The scan result is already counted, but no target has an outcome: one discovered item and zero
  // applied, unchanged or failed.
  EXPECT_EQ(reports[0].discovered, 1);
  EXPECT_EQ(reports[0].applied + reports[0].unchanged + reports[0].failed, 0);
  EXPECT_EQ(report.applied, 1);
  EXPECT_EQ(scanner->scans(), 2u);
}

// a.png has no rule, so nothing is applied and the final save is the one that can fail. It has to
// fail on the stale revision, not on an injected error.
TEST_F(PassTest, AFailingFinalSaveIsReportedAndTheStoredStateReadBack) {
  writeFile(root / "a.png", "a");
  // A failed record without a target leaves the working ledger: the final save must write it away.
  AppliedTargetRecord gone = recordFor(root / "a.png", AppliedTargetStatus::failed("earlier"));
  gone.pathHint = (root / "gone.png").string();
  seedTextRuleOver({ruleRoot(kRootA, root)}, {gone});
  makeStore();
  // Another writer saves while the pass scans.
  scanner->beforeReturn = [this] {
    // This writer goes straight to the stored document and not through the store, so the store
    // learns of it only when its own save is refused.
    AppearancePersistence other = otherWriter();
    AppearanceSnapshot s = other.load();
    s.userRules.push_back(textRule(kRule2, "u"));
    other.save(s, s.revision);
  };

  AppearanceReconciliationReport report = reconcileAll();
  ASSERT_FALSE(report.failures.empty());
  const AppearanceReconciliationFailure& last = report.failures.back();
  EXPECT_EQ(last.operation, Operation::checkpoint);
  EXPECT_TRUE(last.message.starts_with("Could not save final recovery state: ")) << last.message;
  // A failed final save belongs to no single target, so the report gives the path from the record
  // that the save was to remove.
  EXPECT_EQ(last.path, (root / "gone.png").string());
  EXPECT_EQ(report.failed, static_cast<std::int64_t>(report.failures.size()));
  ASSERT_TRUE(store->loadError());
  EXPECT_TRUE(last.message.ends_with(*store->loadError()));
  EXPECT_EQ(store->snapshot().userRules.size(), 2u);  // the other writer's state, read back
}

// Four records cover what can happen to items without a target: x.txt and y.txt are still the
// recorded items and are restored, replaced.txt is now a different item, and kept.txt is missing
// but its root is still active.
TEST_F(PassTest, OrphansOutsideEveryRootAreRestoredInKeyOrderAndReplacedItemsAreLeftAlone) {
  fs::path other = dir->path() / "other";
  writeFile(root / "x.txt", "x");
  writeFile(root / "y.txt", "y");
  writeFile(root / "replaced.txt", "r");
  writeFile(other / "kept.txt", "k");
  std::vector<AppliedTargetRecord> ledger{recordFor(root / "x.txt", AppliedTargetStatus::active()),
                                          recordFor(root / "y.txt", AppliedTargetStatus::active()),
                                          recordFor(root / "replaced.txt", AppliedTargetStatus::active()),
                                          recordFor(other / "kept.txt", AppliedTargetStatus::active())};
  // kept.txt's item is gone, but its root stays active: nobody touches its record.
  fs::remove(other / "kept.txt");
  // replaced.txt: another item now lives at the same path.
  fs::remove(root / "replaced.txt");
  writeFile(dir->path() / "filler", "f");  // keeps the old inode number from being reused at once
  writeFile(root / "replaced.txt", "new");
  seedTextRuleOver({ruleRoot(kRootA, root), ruleRoot(kRootB, other)}, ledger);
  makeStore();
  // The user removes root A.
  store->updateRuleLocations(std::nullopt, {ruleRoot(kRootB, other)});

  AppearanceReconciliationReport report = reconcileAll();
  // The restore order follows the stable keys of the identities, which come from the files of this
  // run, so it can't be written down in advance. The pairs sort by key first and carry the file
  // name along for the comparison.
  std::vector<std::pair<std::string, std::string>> keyed;
  for (const char* name : {"x.txt", "y.txt"}) keyed.emplace_back(targetOf(root / name).identity.stableKey(), name);
  std::sort(keyed.begin(), keyed.end());
  EXPECT_EQ(applier->callsStartingWith("restore:"),
            (std::vector<std::string>{"restore:" + keyed[0].second, "restore:" + keyed[1].second}));
  EXPECT_EQ(report.restored, 2);
  EXPECT_EQ(report.unchanged, 2);  // the replaced item (skipped orphan) and kept.txt (untouched)
  // An orphan that is skipped because its path now holds another item is not an error. Restoring
  // it would change an item the pass never gave an icon.
  EXPECT_EQ(report.failed, 0);
  std::vector<AppliedTargetRecord> stored = storedLedger();
  EXPECT_EQ(stored.size(), 2u);
  EXPECT_NE(storedRecord(stored, root / "replaced.txt"), nullptr);
  EXPECT_NE(storedRecord(stored, other / "kept.txt"), nullptr);
}

// With no roots at all, the record of x.txt is an orphan. Dropping it after a failed restore would
// lose the only trace of the icon, so it has to stay until a restore succeeds.
TEST_F(PassTest, AFailedOrphanRestoreKeepsItsRecordForTheNextPass) {
  writeFile(root / "x.txt", "x");
  seedTextRuleOver({}, {recordFor(root / "x.txt", AppliedTargetStatus::active())});
  makeStore();
  // The scripted failure is used up by the first pass; the second one runs without it and can
  // restore the file.
  applier->script("x.txt", failWith(platform::posixFileError((root / "x.txt").string(), 1)));
  AppearanceReconciliationReport report = reconcileAll();
  ASSERT_EQ(report.failures.size(), 1u);
  EXPECT_EQ(report.failures[0].operation, Operation::restore);
  EXPECT_EQ(storedLedger().size(), 1u);
  AppearanceReconciliationReport again = reconcileAll();
  EXPECT_EQ(again.restored, 1);
  EXPECT_TRUE(storedLedger().empty());
}

// a.txt lies in a root and the text rule matches it, so without the override it would be applied.
// The override takes the item out completely: it isn't discovered, and the rule doesn't step in
// for it.
TEST_F(PassTest, ALegacyManagedAssetOverrideIsLeftOutOfThePass) {
  writeFile(root / "a.txt", "a");
  RuleTarget target = targetOf(root / "a.txt");
  const std::string digest(64, 'c');
  seed([&](AppearanceSnapshot& s) {
    s.roots = {ruleRoot(kRootA, root)};
    s.userRules = {textRule(kRule, "t")};
    // The asset name is "legacy-", the first 20 characters of the digest and ".png", next to the
    // full digest of 64 characters.
    s.itemOverrides = {ItemIconOverride{target.identity, target.url,
                                        RuleIconReference::managedAsset("legacy-" + digest.substr(0, 20) + ".png", digest),
                                        Date{1}}};
  });
  makeStore();
  AppearanceReconciliationReport report = reconcileAll();
  EXPECT_EQ(report.discovered, 0);
  EXPECT_TRUE(applier->callsStartingWith("apply:").empty());
}

// An item override on an item outside every root: the scan never lists it, the pending record of its override
// brings it into the pass, and it gets the override's icon (not the rule's, though its type matches).
TEST_F(PassTest, AnOverrideOutsideEveryRootIsResolvedAndAppliedWithTheScannedTargets) {
  const fs::path other = dir->path() / "other";
  writeFile(root / "a.txt", "a");
  writeFile(other / "lone.txt", "l");
  const RuleTarget lone = targetOf(other / "lone.txt");
  AppliedTargetRecord pending = recordFor(other / "lone.txt", AppliedTargetStatus::pendingApply(), "own",
                                          ResolvedRuleSource{ResolvedRuleSource::ItemOverride{}});
  seedTextRuleOver({ruleRoot(kRootA, root)}, {pending});
  // This second seed works on the document the first one left, so the root, the rule and the
  // pending record stay and the override is added to them.
  seed([&](AppearanceSnapshot& s) {
    s.itemOverrides = {ItemIconOverride{lone.identity, lone.url, RuleIconReference::libraryIcon("own"), Date{1}}};
  });
  makeStore();
  AppearanceReconciliationReport report = reconcileAll();
  // One item comes from the scan of the root and one from the pending record.
  EXPECT_EQ(report.discovered, 2);
  EXPECT_EQ(report.applied, 2);
  EXPECT_EQ(report.failed, 0);
  std::vector<std::string> applies = applier->callsStartingWith("apply:");
  std::sort(applies.begin(), applies.end());
  EXPECT_EQ(applies, (std::vector<std::string>{"apply:a.txt", "apply:lone.txt"}));
  const std::vector<AppliedTargetRecord> stored = storedLedger();
  const AppliedTargetRecord* record = storedRecord(stored, other / "lone.txt");
  ASSERT_NE(record, nullptr);
  EXPECT_TRUE(record->status.isActive());
  EXPECT_TRUE(record->source.isItemOverride());
  EXPECT_EQ(record->icon, RuleIconReference::libraryIcon("own"));
}

// A pass limited to named applications must leave files alone. The record of x.txt is an orphan,
// since there are no roots, and a full pass would restore it; here it has to survive.
TEST_F(PassTest, AnApplicationsPassListsTheUnavailableSortedAndRestoresNoOrphans) {
  if (!hasPython()) GTEST_SKIP() << "python3 with plistlib is needed to write Info.plist fixtures";
  makeApplication("com.example.present");
  writeFile(root / "x.txt", "x");
  seedTextRuleOver({}, {recordFor(root / "x.txt", AppliedTargetStatus::active())});
  seed([&](AppearanceSnapshot& s) { s.userRules.push_back(applicationRule(kRule2, "com.example.present", "p")); });
  makeStore();
  // The spaces, the line break and the blank entry are there on purpose: names are trimmed and
  // blank ones dropped, so four entries become the three identifiers in the scan request. They are
  // also given out of order, to show that the unavailable ones are sorted.
  auto served = start(store->reconcileApplications({" com.example.zeta\n", "com.example.present", "com.example.alpha", "  "}, false));
  ASSERT_TRUE(pumpUntil([&] { return served->done; }));
  EXPECT_EQ(served->report.unavailableApplicationBundleIdentifiers,
            (std::vector<std::string>{"com.example.alpha", "com.example.zeta"}));
  EXPECT_EQ(served->report.applied, 1);
  EXPECT_EQ(applier->callsStartingWith("restore:"), std::vector<std::string>{});
  EXPECT_EQ(scanner->requests.back().applicationBundleIdentifiers,
            (std::set<std::string>{"com.example.alpha", "com.example.present", "com.example.zeta"}));
  EXPECT_FALSE(scanner->requests.back().includesFiles);
  // The untouched record of x.txt and the new one of the present application.
  EXPECT_EQ(storedLedger().size(), 2u);
}

class ApplicationPassTest : public PassTest {
 protected:
  // The base setup has to run before the skip, because GoogleTest leaves out the test body after a
  // skip in SetUp but still calls TearDown.
  void SetUp() override {
    PassTest::SetUp();
    if (!hasPython()) GTEST_SKIP() << "python3 with plistlib is needed to write Info.plist fixtures";
  }
  // Creates one application and one rule for each identifier, and adds a text file so that every
  // such pass also has an ordinary file to apply. The text rule comes first in the list and the
  // application rules follow in the order given.
  void seedApplications(const std::vector<std::string>& ids, std::vector<AppliedTargetRecord> ledger = {}) {
    for (const std::string& id : ids) makeApplication(id);
    writeFile(root / "f.txt", "f");
    seed([&](AppearanceSnapshot& s) {
      s.roots = {ruleRoot(kRootA, root)};
      s.userRules = {textRule(kRule, "t")};
      int n = 0;
      for (const std::string& id : ids) {
        // Counting from 10 keeps the first group at eight digits: the first application gets
        // 00000010, the second 00000011. That holds for up to 90 applications.
        const std::string ruleID = "000000" + std::to_string(10 + n++) + "-0000-0000-0000-0000000000AA";
        s.userRules.push_back(applicationRule(ruleID.c_str(), id, "p"));
      }
      s.appliedLedger = std::move(ledger);
    });
  }
};

// Applications go through a helper and files don't. After the first helper failure the other
// applications of the batch are reported as failed without being tried, while f.txt is still
// applied.
TEST_F(ApplicationPassTest, AHelperFailureSkipsTheRemainingApplicationsWhileFilesStillApply) {
  seedApplications({"com.example.a", "com.example.b", "com.example.c"});
  makeStore();
  applier->script("com.example.a", failWith(helperError(1)));
  AppearanceReconciliationReport report = reconcileAll();
  EXPECT_EQ(applier->callsStartingWith("apply:"), (std::vector<std::string>{"apply:com.example.a", "apply:f.txt"}));
  EXPECT_EQ(report.applied, 1);
  ASSERT_EQ(report.failures.size(), 3u);
  EXPECT_TRUE(report.failures[0].wasAttempted);
  // Entry 0 is the application that was tried; these two are the ones skipped because of it, and
  // their message repeats its error.
  for (std::size_t i : {1u, 2u}) {
    EXPECT_FALSE(report.failures[i].wasAttempted);
    EXPECT_EQ(report.failures[i].message, "Helper failure 1. Remaining application icon changes were skipped in this batch.");
  }
  // Code 1 is not transient: no retry.
  EXPECT_EQ(clock->requestedDelays.size(), 0u);
  EXPECT_EQ(std::count(applier->calls.begin(), applier->calls.end(), "end"), 1);
}

// Code 4, unlike code 1 in the test above, makes the pass run a second batch after a pause. The
// caller gets its report only after that batch, and a second failure must not lead to a third.
TEST_F(ApplicationPassTest, ATransientHelperFailureRetriesOnceAfterTwoSeconds) {
  seedApplications({"com.example.a", "com.example.b"});
  makeStore();
  // Two failures are queued, one for each batch. With just one, the retry would succeed and the
  // limit of a single retry would go untested.
  applier->script("com.example.a", failWith(helperError(4)));
  applier->script("com.example.a", failWith(helperError(4)));
  auto served = start(store->reconcile(AppearanceReconciliationScope::all(), false));
  ASSERT_TRUE(pumpUntil([&] { return clock->pending() == 1; }));
  EXPECT_EQ(clock->requestedDelays, (std::vector<std::chrono::nanoseconds>{2s}));
  EXPECT_FALSE(served->done);
  // One millisecond short of the two seconds nothing may have started, so there is still just the
  // end of the first batch. The next step completes the wait.
  clock->advance(1999ms);
  EXPECT_EQ(std::count(applier->calls.begin(), applier->calls.end(), "end"), 1);
  clock->advance(1ms);
  ASSERT_TRUE(pumpUntil([&] { return served->done; }));
  // The retry batch ran with a fresh breaker, tripped again with code 4, and the sequence finished.
  EXPECT_EQ(std::count(applier->calls.begin(), applier->calls.end(), "end"), 2);
  EXPECT_EQ(applier->callsStartingWith("apply:com.example.a").size(), 2u);
  EXPECT_EQ(clock->requestedDelays.size(), 1u);
  EXPECT_EQ(served->report.failures.back().message,
            "Helper failure 4. Remaining application icon changes were skipped in this batch.");
}

// The same code that brings a retry after an apply must not bring one when it comes from a
// restore. The second restore is reported as failed without being tried.
TEST_F(ApplicationPassTest, ATripDuringARestoreSkipsLaterRestoresWithoutARetry) {
  std::vector<AppliedTargetRecord> ledger;
  for (const char* id : {"com.example.a", "com.example.b"}) {
    // Built by hand because an application is identified by its bundle identifier and not by the
    // file at a path, and because the bundles are only created by seedApplications below.
    AppliedTargetRecord r;
    r.targetIdentity = RuleTargetIdentity::application(id);
    r.pathHint = (apps / (std::string(id) + ".app")).string();
    r.targetKind.value = RuleTargetKind::Application{id, id};
    r.source = ResolvedRuleSource{ResolvedRuleSource::UserRule{uuid(kRule2)}};
    r.icon = RuleIconReference::libraryIcon("p");
    r.status = AppliedTargetStatus::active();
    r.updatedAt = Date{5};
    ledger.push_back(r);
  }
  // seedApplications puts the text rule first, so cutting the list to one rule further down
  // removes both application rules and keeps the one for files.
  seedApplications({"com.example.a", "com.example.b"}, ledger);
  makeStore();
  // Neither application resolves any more: both are restored.
  store->commit(std::nullopt, [](AppearanceSnapshot& s) { s.userRules.resize(1); });
  // The ledger keeps them in the scan demand, so the scan finds both.
  applier->script("com.example.a", failWith(helperError(4)));
  AppearanceReconciliationReport report = reconcileAll();
  EXPECT_EQ(applier->callsStartingWith("restore:"), (std::vector<std::string>{"restore:com.example.a"}));
  ASSERT_EQ(report.failures.size(), 2u);
  EXPECT_EQ(report.failures[1].operation, Operation::restore);
  EXPECT_FALSE(report.failures[1].wasAttempted);
  EXPECT_EQ(clock->requestedDelays.size(), 0u);
}

TEST_F(ApplicationPassTest, EpochsAreRecordedAndAMovedEpochAsksForExactlyOneMorePass) {
  // Six applications are needed: the epoch moves in the middle of the row, and after the first one
  // more than four are still pending, which puts the limit of the apply-ahead to the test.
  seedApplications({"com.example.a", "com.example.b", "com.example.c", "com.example.d", "com.example.e", "com.example.f"});
  makeStore();
  applier->epoch = "10-1.0";
  ScriptedOutcome moves;
  // The epoch changes while c is being applied. In the first pass a and b are recorded with 10-1.0
  // and d to f with 11-2.0, so the follow-up has a, b and c to apply again.
  moves.during = [this] { applier->epoch = "11-2.0"; };
  applier->script("com.example.c", std::move(moves));
  AppearanceReconciliationReport report = reconcileAll();
  // The first pass: c's epoch moved during its apply ("0-0.0"); later ones record the new epoch. The
  // follow-up pass applies every application again whose epoch differs from its own start epoch.
  EXPECT_EQ(scanner->scans(), 2u);
  // The follow-up uses up the budget, which keeps an epoch that goes on moving from causing pass
  // after pass.
  EXPECT_EQ(store->epochFollowUpBudget(), 0);
  std::vector<AppliedTargetRecord> ledger = storedLedger();
  for (const AppliedTargetRecord& r : ledger) {
    // The ledger also holds f.txt, and files carry no epoch.
    if (!r.targetIdentity.isApplication()) continue;
    EXPECT_EQ(r.iconServicesIndexEpoch, std::optional<Text>("11-2.0"));
  }
  // The apply-ahead hands over at most the next four pending applications.
  ASSERT_FALSE(applier->callsStartingWith("ahead:").empty());
  // When a is applied, b to f are pending; four of these five are handed over and f has to wait.
  EXPECT_EQ(applier->callsStartingWith("ahead:").front(), "ahead:com.example.b,com.example.c,com.example.d,com.example.e");
  EXPECT_EQ(report.failed, 0);
}

}  // namespace
}  // namespace quillet::rules
