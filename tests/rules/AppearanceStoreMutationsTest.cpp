// The store's operations on items, rule locations, themes and Restore All: one commit each, with its label,
// its mutation and its refusals before anything is saved.
#include <limits>

#include <gtest/gtest.h>

#include "rules/AppearanceStore.h"
#include "AppearanceStoreTestSupport.h"

namespace quillet::rules {
namespace {

using namespace testing;

// The fixture tests put a hand-built document into an in-memory persistence, have makeStore build
// a store over it and then call its operations. Results are checked through the returned or
// published snapshot, the revision, the undo label and the number of recorded saves, so a refusal
// can be told from a commit that merely changed nothing. The fixture and the store work on the
// same persistence, which also lets a test make the next save fail. The parameterised suite builds
// its own store, because a reconciliation pass must be running before the override is set. Shared
// constants and themedDocument() serve as both input and expected value.
constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();
// Compared in full with the thrown error's text, so a change of wording in the store has to be
// made here too. It is expected when a counter that must be raised already stands at kTop.
const char* const kExhausted =
    "The saved application reapply counter is exhausted. Reset the appearance state before trying again.";
// The refusal expected from restoreTheme, removeTheme and prepareRestoreAll when the token passed
// in no longer matches the store's desired state.
const char* const kChanged = "Appearance settings changed since this action. Undo is no longer available.";

// Two overrides are keyed by file system identity and two by application identity. The theme and
// follow-up tests depend on this split, since the two kinds are treated differently there.
const ItemIconOverride kFile = itemOverride(fsIdentity(1), "/a/one.txt", "one");
const ItemIconOverride kFolder = itemOverride(fsIdentity(2, 16384), "/a/docs", "two");
const ItemIconOverride kNotes = itemOverride(RuleTargetIdentity::application("com.example.notes"),
                                             "/Applications/com.example.notes.app", "notes");
const ItemIconOverride kMail = itemOverride(RuleTargetIdentity::application("com.example.mail"),
                                            "/Applications/com.example.mail.app", "mail");

class StoreMutations : public ::testing::Test {
 protected:
  // The document has to be in the persistence before the store is made, as the store begins with
  // what is stored. A second call in one test replaces document and store but keeps the
  // persistence, so saves() goes on counting.
  void start(AppearanceSnapshot document) {
    persistence->stored = std::move(document);
    store = makeStore(persistence);
  }
  // Refused operations are checked by comparing this count before and after.
  std::size_t saves() const { return persistence->savedArguments.size(); }

  // Declared before the store, so the fixture lets go of it only after the store has been
  // destroyed.
  std::shared_ptr<MemoryPersistence> persistence = std::make_shared<MemoryPersistence>();
  std::unique_ptr<AppearanceStore> store;
};

// ---- Item overrides ----

TEST_F(StoreMutations, SettingAnOverrideReplacesItInPlaceAndRefreshesOnlyAnActiveRecord) {
  // The two records differ on purpose: the file's is active, with an old path and a user rule as
  // its source, while the folder's has failed. Only the first may be taken over by a new override.
  AppearanceSnapshot document;
  document.itemOverrides = {kFile, kFolder};
  document.appliedLedger = {fileRecord(1, "/old/one.txt", AppliedTargetStatus::active(),
                                       ResolvedRuleSource{ResolvedRuleSource::UserRule{uuid("11111111-1111-1111-1111-111111111111")}}),
                            folderRecord(2, "/a/docs", AppliedTargetStatus::failed("It broke."))};
  start(document);

  // The date 99 shows that the refreshed record takes its time from the override and not from the
  // clock. The identity equals that of kFile, so the new value lands at index 0, ahead of kFolder,
  // although path and icon differ.
  const ItemIconOverride newer = itemOverride(fsIdentity(1), "/a/renamed.txt", "fresh", 99);
  const AppearanceSnapshot saved = store->setItemOverride(newer);
  EXPECT_EQ(saved.itemOverrides, (std::vector<ItemIconOverride>{newer, kFolder}));
  const AppliedTargetRecord& refreshed = saved.appliedLedger[0];
  EXPECT_EQ(refreshed.pathHint, Text("/a/renamed.txt"));
  EXPECT_TRUE(refreshed.source.isItemOverride());
  EXPECT_EQ(refreshed.icon, RuleIconReference::libraryIcon("fresh"));
  EXPECT_EQ(refreshed.status, AppliedTargetStatus::active());
  EXPECT_EQ(refreshed.updatedAt, Date{99});
  EXPECT_EQ(store->undoLabel(), "Change Icon");

  // The folder's only record is failed: it stays as it was, and a later pass sees the override.
  const ItemIconOverride folderAgain = itemOverride(fsIdentity(2, 16384), "/a/docs", "three", 100);
  EXPECT_EQ(store->setItemOverride(folderAgain).appliedLedger[1], document.appliedLedger[1]);
  // Identity 3 has no override yet, so there is nothing to replace and the new one goes to the end
  // of the list.
  const ItemIconOverride appended = itemOverride(fsIdentity(3), "/a/new.txt", "four");
  EXPECT_EQ(store->setItemOverride(appended).itemOverrides.back(), appended);
}

TEST_F(StoreMutations, SettingAnOverrideOfAPublishedElementIsSafe) {
  start({});
  store->setItemOverride(kFile);
  // The argument refers into the published snapshot, which the commit replaces.
  const AppearanceSnapshot saved = store->setItemOverride(store->snapshot().itemOverrides[0]);
  // The identity is the same both times, so the list still has one element, and its fields must
  // have survived the exchange of snapshots.
  EXPECT_EQ(saved.itemOverrides, std::vector<ItemIconOverride>{kFile});
}

// The caller passes the override it expects to find, and the removal goes ahead only if the stored
// one is equal to it. Otherwise the call returns false and saves nothing, so an override that was
// changed in the meantime is not lost.
TEST_F(StoreMutations, RemovingAnOverrideComparesAllFourFieldsBeforeSaving) {
  AppearanceSnapshot document;
  document.itemOverrides = {kFile, kFolder};
  // Two records share target 1 but differ in their source, which shows that the removal picks
  // ledger records by target and source together.
  document.appliedLedger = {
      fileRecord(1, "/a/one.txt", AppliedTargetStatus::active()),
      fileRecord(1, "/a/one.txt", AppliedTargetStatus::active(), ResolvedRuleSource{ResolvedRuleSource::Theme{1, "1", "x"}}),
      folderRecord(2, "/a/docs", AppliedTargetStatus::active())};
  start(document);

  // Each variant differs from kFile in a single field, so a refusal can only be due to that field.
  ItemIconOverride older = kFile;
  older.modifiedAt = Date{0.5};
  ItemIconOverride otherPath = kFile;
  otherPath.pathHint = "/b/one.txt";
  EXPECT_FALSE(store->removeItemOverride(fsIdentity(1), older));
  EXPECT_FALSE(store->removeItemOverride(fsIdentity(1), otherPath));
  EXPECT_FALSE(store->removeItemOverride(fsIdentity(2, 16384), kFile));  // identity and expectation differ
  // Here identity and expectation agree with each other, but no such override is stored.
  EXPECT_FALSE(store->removeItemOverride(fsIdentity(7), itemOverride(fsIdentity(7), "/x", "x")));
  EXPECT_EQ(saves(), 0u);

  EXPECT_TRUE(store->removeItemOverride(fsIdentity(1), kFile));
  EXPECT_EQ(store->snapshot().itemOverrides, std::vector<ItemIconOverride>{kFolder});
  // The record that came from the override goes; the theme's record of the same target stays.
  EXPECT_EQ(store->snapshot().appliedLedger, (std::vector<AppliedTargetRecord>{document.appliedLedger[1],
                                                                                document.appliedLedger[2]}));
  EXPECT_EQ(store->undoLabel(), "Remove Icon");
}

// Unlike removeItemOverride, this call takes no expectation and commits in either case: the
// revision goes from 4 to 5 for an unknown identity and to 6 for the real removal. An undo state
// appears only with the second, which changes the desired state.
TEST_F(StoreMutations, ClearingAnOverrideSavesEvenWhenThereIsNone) {
  AppearanceSnapshot document;
  document.revision = 4;
  document.itemOverrides = {kFile};
  document.appliedLedger = {fileRecord(1, "/a/one.txt", AppliedTargetStatus::active())};
  start(document);
  EXPECT_EQ(store->clearItemOverride(std::nullopt, fsIdentity(9)).revision, 5u);
  EXPECT_EQ(store->undoLabel(), std::nullopt);  // nothing of the desired state changed
  const AppearanceSnapshot saved = store->clearItemOverride("Remove Icon", fsIdentity(1));
  EXPECT_EQ(saved.revision, 6u);
  EXPECT_TRUE(saved.itemOverrides.empty());
  // The record of the cleared override stays in the ledger, whereas removeItemOverride takes it
  // out.
  EXPECT_EQ(saved.appliedLedger, document.appliedLedger);
  EXPECT_EQ(store->undoLabel(), "Remove Icon");
}

// The retry record is put together from three places. Icon and path hint come from the stored
// override, kind and fingerprint from the target passed in, and the satisfied generation from the
// record it replaces. The index epoch of the old record is dropped.
TEST_F(StoreMutations, ARetryKeepsTheSatisfiedGenerationAndReplacesTheFirstRecord) {
  AppearanceSnapshot document;
  document.itemOverrides = {kNotes, kFile};
  // Generation 4 and the epoch are set so that the test can tell what is carried over from what is
  // cleared.
  AppliedTargetRecord failed = appRecord("com.example.notes", AppliedTargetStatus::failed("Nope."));
  failed.satisfiedApplicationReapplyRequestGeneration = 4;
  failed.iconServicesIndexEpoch = Text("12-3.4");
  document.appliedLedger = {failed};
  start(document);
  store->setItemOverride(kMail);  // an undo state the retry must not touch
  const std::optional<std::string> label = store->undoLabel();

  RuleTarget notes = appTarget("com.example.notes");
  notes.applicationGenerationFingerprint = validFingerprint();
  // The store stamps the record with the current time, so the test can only give a lower bound for
  // it.
  const Date before = Date::now();
  EXPECT_TRUE(store->markTargetForRetry(notes));
  const AppliedTargetRecord& retry = store->snapshot().appliedLedger.at(0);
  EXPECT_EQ(store->snapshot().appliedLedger.size(), 1u);
  EXPECT_EQ(retry.status, AppliedTargetStatus::pendingApply());
  EXPECT_TRUE(retry.source.isItemOverride());
  EXPECT_EQ(retry.icon, kNotes.icon);
  EXPECT_EQ(retry.pathHint, kNotes.pathHint);
  EXPECT_EQ(retry.targetKind, notes.kind);
  EXPECT_EQ(retry.applicationGenerationFingerprint, validFingerprint());
  EXPECT_EQ(retry.satisfiedApplicationReapplyRequestGeneration, 4u);
  EXPECT_EQ(retry.iconServicesIndexEpoch, std::nullopt);
  EXPECT_GE(retry.updatedAt, before);
  // A retry changes the ledger and not the desired state, so the undo of the earlier kMail
  // override must still be on offer.
  EXPECT_EQ(store->undoLabel(), label);

  // Without a record the retry is appended, with no satisfied generation; without an override nothing is saved.
  RuleTarget file = fileTarget(1, std::nullopt, "txt");
  // kFile is in the overrides but has no ledger record, so the new record takes its path from the
  // override.
  EXPECT_TRUE(store->markTargetForRetry(file));
  EXPECT_EQ(store->snapshot().appliedLedger.back().satisfiedApplicationReapplyRequestGeneration, std::nullopt);
  EXPECT_EQ(store->snapshot().appliedLedger.back().pathHint, kFile.pathHint);
  const std::size_t count = saves();
  // Identity 8 has no override, so there is no icon to retry: the call returns false before any
  // save.
  EXPECT_FALSE(store->markTargetForRetry(fileTarget(8, std::nullopt, "txt")));
  EXPECT_EQ(saves(), count);
}

// A rule keeps those scope ids that are also among the new roots: {1111…, 2222…} against {2222…,
// 4444…} leaves {2222…}. The new root 4444… is not added to the rule. The rule is disabled and has
// a location of its own to show that narrowing reaches disabled rules and leaves both settings
// alone.
TEST_F(StoreMutations, NewRuleLocationsNarrowEveryRulesScope) {
  AppearanceSnapshot document;
  IconRule kept = rule("aaaaaaaa-0000-0000-0000-000000000001", RuleMatcher::allFolders(), "x");
  kept.scopeIDs = {uuid("11111111-1111-1111-1111-111111111111"), uuid("22222222-2222-2222-2222-222222222222")};
  kept.isEnabled = false;
  kept.locations = std::vector<RuleRoot>{root("33333333-3333-3333-3333-333333333333", "/loc")};
  document.userRules = {kept};
  start(document);

  const std::vector<RuleRoot> roots{root("22222222-2222-2222-2222-222222222222", "/two"),
                                    root("44444444-4444-4444-4444-444444444444", "/four")};
  AppearanceSnapshot saved = store->updateRuleLocations("Change Folders", roots);
  EXPECT_EQ(saved.roots, roots);
  EXPECT_EQ(saved.userRules[0].scopeIDs, UUIDSet{uuid("22222222-2222-2222-2222-222222222222")});
  EXPECT_FALSE(saved.userRules[0].isEnabled);
  EXPECT_EQ(saved.userRules[0].locations, kept.locations);
  EXPECT_EQ(store->undoLabel(), "Change Folders");

  // With no roots left the intersection is empty, and the rule itself stays in the list.
  saved = store->updateRuleLocations(std::nullopt, {});
  EXPECT_TRUE(saved.roots.empty());
  EXPECT_TRUE(saved.userRules[0].scopeIDs.empty());
}

// One row of the table below. An empty running scope stands for no pass, and an empty followUp or
// deferred means that no such request is expected.
struct FollowUpCase {
  // Used as the suffix of the generated test's name, so it must be unique among the cases and made
  // of letters and digits.
  const char* name;
  std::optional<AppearanceReconciliationScope> running;
  ItemIconOverride override;
  std::optional<AppearanceReconciliationScope> followUp;
  std::optional<AppearanceReconciliationScope> deferred;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in
// messages instead of its raw bytes.
void PrintTo(const FollowUpCase& c, std::ostream* out) { *out << c.name; }

class OverrideFollowUp : public ::testing::TestWithParam<FollowUpCase> {};

TEST_P(OverrideFollowUp, ASetOverrideWhileAPassRunsAsksForTheRightScope) {
  const FollowUpCase& c = GetParam();
  auto store = makeStore(std::make_shared<MemoryPersistence>());
  // The pass has to be marked as running first, because the scope that setItemOverride asks for
  // depends on it.
  AppearanceStoreTestAccess::beginPass(*store, c.running);
  store->setItemOverride(c.override);
  EXPECT_EQ(store->followUpReconciliationScope(), c.followUp);
  EXPECT_EQ(store->deferredReconciliationScope(), c.deferred);
}

const auto kNotesOnly = AppearanceReconciliationScope::applications({"com.example.notes"});
const auto kMailOnly = AppearanceReconciliationScope::applications({"com.example.mail"});

// During a pass over mail, an override for notes asks for a follow-up over notes alone, not over
// both. A folder cannot be named in an applications scope, so it is deferred as a request for
// everything. During a pass over everything, either kind asks for a full follow-up.
INSTANTIATE_TEST_SUITE_P(
    Scopes, OverrideFollowUp,
    ::testing::Values(
        FollowUpCase{"NoPassNoRequest", std::nullopt, kNotes, std::nullopt, std::nullopt},
        FollowUpCase{"ApplicationDuringApplicationsPass", kMailOnly, kNotes, kNotesOnly, std::nullopt},
        FollowUpCase{"FolderDuringApplicationsPassIsDeferredAsAll", kMailOnly, kFolder, std::nullopt,
                     AppearanceReconciliationScope::all()},
        FollowUpCase{"ApplicationDuringAllPass", AppearanceReconciliationScope::all(), kNotes,
                     AppearanceReconciliationScope::all(), std::nullopt},
        FollowUpCase{"FileDuringAllPass", AppearanceReconciliationScope::all(), kFile,
                     AppearanceReconciliationScope::all(), std::nullopt}),
    [](const ::testing::TestParamInfo<FollowUpCase>& info) { return std::string(info.param.name); });

// The same override during the same pass asks for a full follow-up when its save succeeds, as the
// FileDuringAllPass case shows. The request must therefore depend on the save, and the published
// snapshot must not show the override either.
TEST_F(StoreMutations, AFailedSaveOfAnOverrideRequestsNoFollowUp) {
  start({});
  AppearanceStoreTestAccess::beginPass(*store, AppearanceReconciliationScope::all());
  persistence->failNextSave = std::make_exception_ptr(AppearancePersistenceError::invalidSnapshot());
  EXPECT_EQ(thrownDescription([&] { store->setItemOverride(kFile); }), "The saved Icon Rules data is invalid.");
  EXPECT_EQ(store->followUpReconciliationScope(), std::nullopt);
  EXPECT_TRUE(store->snapshot().itemOverrides.empty());
}

// ---- Themes ----

const ActiveIconTheme kApps = theme(7, "Apps", {assignment("n", RuleMatcher::application("com.example.notes")),
                                                assignment("f", RuleMatcher::allFolders())});

// Builds a new document on every call, so a test can compare the store's ledger with an untouched
// original. The order matters, as tests address records by index: 0 is notes, 1 is mail, 2 is
// calc, which has failed and has no override, and 3 is the file.
AppearanceSnapshot themedDocument() {
  AppearanceSnapshot document;
  document.itemOverrides = {kFile, kNotes, kMail};
  document.appliedLedger = {appRecord("com.example.notes", AppliedTargetStatus::active()),
                            appRecord("com.example.mail", AppliedTargetStatus::active()),
                            appRecord("com.example.calc", AppliedTargetStatus::failed("Broken.")),
                            fileRecord(1, "/a/one.txt", AppliedTargetStatus::active())};
  return document;
}

// kApps assigns icons to notes and to folders. Of the three overrides only the one for notes is
// reported: mail is another application and kFile is not an application.
TEST_F(StoreMutations, OnlyApplicationOverridesOfTheThemesApplicationsAreReplaced) {
  start(themedDocument());
  RuleTargetIdentitySet expected{kNotes.targetIdentity};
  EXPECT_EQ(store->applicationOverridesReplacedByTheme(kApps), expected);
  EXPECT_TRUE(store->applicationOverridesReplacedByTheme(theme(8, "Folders", {assignment("f", RuleMatcher::allFolders())})).empty());
}

// The two sets passed in work independently. The first names overrides to remove, the second
// applications to reapply, so mail loses its override while its record stays active, and calc gets
// a generation although it had no override.
TEST_F(StoreMutations, ActivatingAThemeRemovesReplacedOverridesAndPreparesTheReapply) {
  start(themedDocument());
  const Date before = Date::now();
  const std::vector<ItemIconOverride> removed =
      store->activateThemeAssets(kApps, {kMail.targetIdentity, kNotes.targetIdentity}, {"com.example.notes", "com.example.calc"});
  EXPECT_EQ(removed, (std::vector<ItemIconOverride>{kNotes, kMail}));  // in list order
  const AppearanceSnapshot& s = store->snapshot();
  EXPECT_EQ(s.itemOverrides, std::vector<ItemIconOverride>{kFile});
  EXPECT_EQ(s.activeTheme, kApps.normalizedForStorage());
  // An application without a counter starts from zero, so its first request gives 1.
  EXPECT_EQ(s.applicationReapplyRequestGenerations,
            (std::map<std::string, std::uint64_t>{{"com.example.calc", 1}, {"com.example.notes", 1}}));
  // Only an active record of a named application is sent back to pending.
  EXPECT_EQ(s.appliedLedger[0].status, AppliedTargetStatus::pendingApply());
  EXPECT_GE(s.appliedLedger[0].updatedAt, before);
  EXPECT_EQ(s.appliedLedger[1], themedDocument().appliedLedger[1]);  // another application
  EXPECT_EQ(s.appliedLedger[2], themedDocument().appliedLedger[2]);  // failed stays failed
  EXPECT_EQ(s.appliedLedger[3], themedDocument().appliedLedger[3]);
  EXPECT_EQ(store->undoLabel(), "Use Apps");

  // Again: the generations keep counting.
  store->activateThemeAssets(kApps, {}, {"com.example.notes"});
  EXPECT_EQ(store->snapshot().applicationReapplyRequestGenerations->at("com.example.notes"), 2u);
}

// A theme with folder assignments alone leaves no active theme, yet the removal and the counters
// passed along with it still take effect.
TEST_F(StoreMutations, AThemeWithoutApplicationsIsNotStoredButStillRemovesAndRaises) {
  start(themedDocument());
  const ActiveIconTheme folders = theme(8, "Folders", {assignment("f", RuleMatcher::allFolders())});
  const std::vector<ItemIconOverride> removed = store->activateThemeAssets(folders, {kMail.targetIdentity}, {"com.example.mail"});
  EXPECT_EQ(removed, std::vector<ItemIconOverride>{kMail});
  EXPECT_EQ(store->snapshot().activeTheme, std::nullopt);
  EXPECT_EQ(store->snapshot().applicationReapplyRequestGenerations,
            (std::map<std::string, std::uint64_t>{{"com.example.mail", 1}}));

  // With no applications to raise, the map stays absent instead of becoming an empty one.
  start({});
  store->activateThemeAssets(kApps, {}, {});
  EXPECT_EQ(store->snapshot().applicationReapplyRequestGenerations, std::nullopt);
}

// A counter at kTop has no next value and would wrap to zero. In the first call mail could still
// be raised, but notes could not, so the whole call is refused and neither changes.
TEST_F(StoreMutations, AnExhaustedCounterRefusesThemeChangesBeforeSaving) {
  AppearanceSnapshot document = themedDocument();
  document.applicationReapplyRequestGenerations = {{"com.example.notes", kTop}, {"com.example.mail", kTop - 1}};
  start(document);
  const AppearanceSnapshot before = store->snapshot();

  EXPECT_EQ(thrownDescription([&] { store->activateThemeAssets(kApps, {}, {"com.example.mail", "com.example.notes"}); }),
            kExhausted);
  EXPECT_EQ(thrownDescription([&] { store->restoreTheme(std::nullopt, {}, std::nullopt, {"com.example.notes"}); }),
            kExhausted);
  EXPECT_EQ(saves(), 0u);
  EXPECT_EQ(store->snapshot(), before);

  // One below the top may still be raised, to the top; removal and Restore All are not affected.
  store->activateThemeAssets(kApps, {}, {"com.example.mail"});
  EXPECT_EQ(store->snapshot().applicationReapplyRequestGenerations->at("com.example.mail"), kTop);
  store->removeTheme(std::nullopt);
  // Restore All drops the map altogether, and the exhausted counter with it.
  store->prepareRestoreAll(std::nullopt, Date{1});
  EXPECT_EQ(store->snapshot().applicationReapplyRequestGenerations, std::nullopt);
}

// The token is taken after the activation and stands for the desired state only. The ledger
// replacement in between adds a commit without changing that state, so the token still matches and
// the restore is allowed.
TEST_F(StoreMutations, RestoringAThemeUndoesTheActivationWhileOnlyTheLedgerChanged) {
  AppearanceSnapshot document = themedDocument();
  const ActiveIconTheme previous = theme(3, "Old", {assignment("m", RuleMatcher::application("com.example.mail"))});
  document.activeTheme = previous;
  start(document);

  const RuleTargetIdentitySet replaced = store->applicationOverridesReplacedByTheme(kApps);
  const std::vector<ItemIconOverride> removed = store->activateThemeAssets(kApps, replaced, {"com.example.notes"});
  const AppearanceDesiredStateToken token = store->desiredStateToken();
  store->replaceAppliedLedger(store->snapshot().appliedLedger, std::nullopt);  // a reconciliation checkpoint

  const AppearanceSnapshot restored = store->restoreTheme(previous, removed, token, {"com.example.notes"});
  EXPECT_EQ(restored.activeTheme, previous);
  // The activation took kNotes out from between kFile and kMail. The restore puts it back at the
  // end, not in its old place.
  EXPECT_EQ(restored.itemOverrides, (std::vector<ItemIconOverride>{kFile, kMail, kNotes}));
  // The activation raised the counter to 1 and the restore raises it again: undoing a theme counts
  // on and does not go back.
  EXPECT_EQ(restored.applicationReapplyRequestGenerations->at("com.example.notes"), 2u);
  EXPECT_EQ(store->undoLabel(), "Restore Theme");

  // The same token again is refused: the restore itself changed the desired state.
  EXPECT_EQ(thrownDescription([&] { store->restoreTheme(std::nullopt, {}, token, {}); }), kChanged);
  // Without a token there is no check.
  EXPECT_EQ(store->restoreTheme(std::nullopt, {kNotes}, std::nullopt, {}).activeTheme, std::nullopt);
}

// A reload makes an earlier token stale even though the stored document is the same.
TEST_F(StoreMutations, TokenedOperationsAreRefusedAfterAReloadOrAnotherChange) {
  start(themedDocument());
  const std::size_t count = saves();
  AppearanceDesiredStateToken token = store->desiredStateToken();
  store->reload();
  EXPECT_EQ(thrownDescription([&] { store->removeTheme(token); }), kChanged);
  EXPECT_EQ(thrownDescription([&] { store->prepareRestoreAll(token, Date{1}); }), kChanged);
  // A new token is needed, as the reload ended the first one. Clearing kFile's override then
  // changes the desired state, and that is the one save counted at the end.
  token = store->desiredStateToken();
  store->clearItemOverride(std::nullopt, kFile.targetIdentity);
  EXPECT_EQ(thrownDescription([&] { store->restoreTheme(kApps, {}, token, {}); }), kChanged);
  EXPECT_EQ(saves(), count + 1);
}

TEST_F(StoreMutations, RemovingAThemeTouchesNothingElse) {
  AppearanceSnapshot document = themedDocument();
  document.activeTheme = kApps.normalizedForStorage();
  document.applicationReapplyRequestGenerations = {{"com.example.notes", 3}};
  start(document);
  AppearanceSnapshot saved = store->removeTheme(store->desiredStateToken());
  EXPECT_EQ(saved.activeTheme, std::nullopt);
  // The two fields that may differ are set back to their old values, so that a single comparison
  // covers the rest, including the counter, which stays at 3.
  saved.activeTheme = document.activeTheme;
  saved.revision = document.revision;
  EXPECT_EQ(saved, document);
  EXPECT_EQ(store->undoLabel(), "Remove Theme");
}

// The rule that was already off is neither reported nor given the new date, so the returned ids
// name only what this call switched off, in list order.
TEST_F(StoreMutations, RestoreAllPreparationEmptiesTheDesiredStateAndReportsWhatItTook) {
  AppearanceSnapshot document = themedDocument();
  document.activeTheme = kApps.normalizedForStorage();
  document.roots = {root("11111111-1111-1111-1111-111111111111", "/r")};
  IconRule first = rule("aaaaaaaa-0000-0000-0000-000000000001", RuleMatcher::allFolders(), "x", 5);
  IconRule off = rule("aaaaaaaa-0000-0000-0000-000000000002", RuleMatcher::folderName("docs"), "y", 6);
  off.isEnabled = false;
  IconRule third = rule("aaaaaaaa-0000-0000-0000-000000000003", RuleMatcher::application("com.example.mail"), "z", 7);
  document.userRules = {first, off, third};
  document.applicationReapplyRequestGenerations = {{"com.example.notes", 3}};
  start(document);

  const AppearanceRestoreAllPreparation preparation = store->prepareRestoreAll(store->desiredStateToken(), Date{42});
  EXPECT_EQ(preparation.removedItemOverrides, document.itemOverrides);
  EXPECT_EQ(preparation.disabledRuleIDs, (std::vector<UUID>{first.id, third.id}));
  EXPECT_EQ(preparation.removedTheme, document.activeTheme);

  const AppearanceSnapshot& s = store->snapshot();
  EXPECT_EQ(s.activeTheme, std::nullopt);
  EXPECT_TRUE(s.itemOverrides.empty());
  ASSERT_EQ(s.userRules.size(), 3u);
  EXPECT_FALSE(s.userRules[0].isEnabled);
  EXPECT_EQ(s.userRules[0].modifiedAt, Date{42});
  EXPECT_EQ(s.userRules[1], off);
  EXPECT_EQ(s.userRules[2].modifiedAt, Date{42});
  EXPECT_EQ(s.applicationReapplyRequestGenerations, std::nullopt);
  EXPECT_EQ(s.roots, document.roots);
  // Roots and ledger records are left alone; the records still say which targets had icons
  // applied.
  EXPECT_EQ(s.appliedLedger, document.appliedLedger);
  EXPECT_EQ(store->undoLabel(), "Restore All Original Icons");
}

// There is nothing to take away, yet the call commits and the revision goes from 10 to 11.
TEST_F(StoreMutations, RestoreAllPreparationOfAnEmptyStateStillSaves) {
  AppearanceSnapshot document;
  document.revision = 10;
  start(document);
  EXPECT_EQ(store->prepareRestoreAll(std::nullopt, Date{1}), AppearanceRestoreAllPreparation{});
  EXPECT_EQ(store->snapshot().revision, 11u);
  // Checks hash and equality together: the empty preparation and the one with kFile must count as
  // different elements.
  std::unordered_set<AppearanceRestoreAllPreparation> set{AppearanceRestoreAllPreparation{},
                                                           AppearanceRestoreAllPreparation{{kFile}, {}, std::nullopt}};
  EXPECT_EQ(set.size(), 2u);
}

}  // namespace
}  // namespace quillet::rules
