// The appearance store's loading and its one commit path: what is published, when the desired-state identity
// is renewed and when the undo state is set, for every kind of commit and for failed saves.
#include <limits>

#include <gtest/gtest.h>

#include "rules/AppearanceStore.h"
#include "rules/DisabledIconRuleApplier.h"
#include "rules/RuleCoding.h"
#include "AppearanceStoreTestSupport.h"

namespace quillet::rules {
namespace {

using namespace testing;

// Three overrides with distinct identities, paths and icons but the same default modification
// date, so a list of them shows both which entries are present and in what order.
const ItemIconOverride kFirst = itemOverride(fsIdentity(1), "/a/one.txt", "one");
const ItemIconOverride kSecond = itemOverride(fsIdentity(2), "/a/two.txt", "two");
const ItemIconOverride kThird = itemOverride(fsIdentity(3), "/a/three.txt", "three");

// The override and the ledger record share file identity 1 and the same path, so the document
// describes one file whose icon is both wanted and applied. The caller picks the revision because
// the first save of a store that loaded this document must expect exactly that number.
AppearanceSnapshot storedDocument(std::uint64_t revision) {
  AppearanceSnapshot s;
  s.revision = revision;
  s.itemOverrides = {kFirst};
  s.appliedLedger = {fileRecord(1, "/a/one.txt", AppliedTargetStatus::active())};
  return s;
}

// The signal is passed as a member pointer, so one helper serves both snapshotChanged and
// loadErrorChanged. The lambda runs directly inside the emit, which makes the count final once
// body returns. It refers to a local variable, so the connection must be cut before returning. An
// exception leaving body would skip that step, so a caller that expects one has to catch it inside
// body.
int countSignal(AppearanceStore& store, void (AppearanceStore::*signal)(), const std::function<void()>& body) {
  int count = 0;
  QMetaObject::Connection connection = QObject::connect(&store, signal, [&count] { ++count; });
  body();
  QObject::disconnect(connection);
  return count;
}

// Which part of the snapshot the mutation touches. The desired state covers the overrides but not
// the ledger, so ledgerOnly must behave like nothing as far as identity and undo are concerned.
enum class Change { desiredState, ledgerOnly, nothing };

// One row of the table: label or none, one of three changes, and a save that succeeds or throws,
// giving 2 x 3 x 2 = 12 combinations.
struct CommitCase {
  const char* name;
  bool labelled;
  Change change;
  bool saveThrows;
};

// GoogleTest finds this overload through the argument's namespace and prints the case name in
// failure messages; without it the struct would be shown as raw bytes.
void PrintTo(const CommitCase& c, std::ostream* out) { *out << c.name; }

class CommitPath : public ::testing::TestWithParam<CommitCase> {};

// Runs one commit from a state in which each possible side effect is visible: there is an undo
// state that could be overwritten, a load error that could be cleared and an identity that could
// be renewed. Revisions go from 3 (loaded) to 4 (the preparing override) and to 5 if the commit
// under test succeeds.
TEST_P(CommitPath, PublishesRenewsAndRecordsUndoExactlyAsTheCommitKindRequires) {
  const CommitCase c = GetParam();
  auto persistence = std::make_shared<MemoryPersistence>();
  persistence->stored = storedDocument(3);
  auto store = makeStore(persistence);

  // An earlier labelled change of the desired state, then a failed reload: there is an undo state to keep and
  // a load error to clear.
  const AppearanceDesiredState original = AppearanceDesiredState::of(store->snapshot());
  // This commit saves with expected revision 3 and leaves 4 published. Its undo state is the one
  // captured just above, holding kFirst alone.
  store->setItemOverride(kSecond);
  persistence->failNextLoad = std::make_exception_ptr(std::runtime_error("The disk went away."));
  store->reload();
  ASSERT_EQ(store->loadError(), "The disk went away.");
  // The failed reload must not have dropped the undo label; otherwise the later checks that it is
  // kept would have nothing to compare with.
  ASSERT_EQ(store->undoLabel(), "Change Icon");

  // Taken after the preparation, so the comparisons below isolate the commit under test.
  // desiredBefore holds kFirst and kSecond and thus differs from original, which is how the test
  // tells a replaced undo state from a kept one.
  const AppearanceSnapshot before = store->snapshot();
  const UUID identityBefore = store->desiredStateMutationIdentity();
  const AppearanceDesiredState desiredBefore = AppearanceDesiredState::of(before);
  // Set only now because the failure is used up by the next save; set earlier, it would hit the
  // preparing override instead.
  if (c.saveThrows) persistence->failNextSave = std::make_exception_ptr(AppearancePersistenceError::revisionExhausted());

  std::function<void(AppearanceSnapshot&)> mutation;
  switch (c.change) {
    case Change::desiredState:
      mutation = [](AppearanceSnapshot& s) { s.itemOverrides.push_back(kThird); };
      break;
    case Change::ledgerOnly:
      mutation = [](AppearanceSnapshot& s) { s.appliedLedger.push_back(fileRecord(9, "/a/nine.txt", AppliedTargetStatus::active())); };
      break;
    // An empty mutation is still a full commit: the expectations below require a save, a raised
    // revision and one published snapshot for it.
    case Change::nothing:
      mutation = [](AppearanceSnapshot&) {};
      break;
  }
  // A label different from "Change Icon" makes it visible whether this commit took over the undo
  // state.
  const std::optional<std::string> label = c.labelled ? std::optional<std::string>("Remove Icon") : std::nullopt;
  std::string thrown;
  // The exception is turned into text inside the counted body, so the counter is disconnected
  // normally and both results are available afterwards.
  const int published = countSignal(*store, &AppearanceStore::snapshotChanged,
                                    [&] { thrown = thrownDescription([&] { store->commit(label, mutation); }); });

  // Holds for throwing saves too, because the in-memory persistence records the expected revision
  // before it fails. Here it is 4, the published revision, and not the 3 of the original document.
  EXPECT_EQ(persistence->expectedRevisions.back(), before.revision);
  // A failed save must leave no trace: no signal, the same snapshot and identity, the old undo
  // state, and even the earlier load error still standing. This requires the store to change its
  // own state only after the save has returned.
  if (c.saveThrows) {
    EXPECT_EQ(thrown, "The saved Icon Rules revision is exhausted and cannot be updated safely.");
    EXPECT_EQ(published, 0);
    EXPECT_EQ(store->snapshot(), before);
    EXPECT_EQ(store->loadError(), "The disk went away.");
    EXPECT_EQ(store->desiredStateMutationIdentity(), identityBefore);
    EXPECT_EQ(store->undoLabel(), "Change Icon");
    EXPECT_EQ(store->undoDesiredState(), original);
    return;
  }
  ASSERT_EQ(thrown, "");
  EXPECT_EQ(published, 1);
  EXPECT_EQ(store->snapshot().revision, before.revision + 1);
  // The store publishes what the save returned, not its own draft. The sample values need no
  // normalising, so the published snapshot equals the stored one exactly.
  EXPECT_EQ(store->snapshot(), persistence->stored);
  EXPECT_EQ(store->loadError(), std::nullopt);
  const bool desiredChanged = c.change == Change::desiredState;
  // Compares two booleans: the identity must stay equal exactly when the desired state did not
  // change. The label plays no part, so an unlabelled change of the overrides renews it as well.
  EXPECT_EQ(store->desiredStateMutationIdentity() == identityBefore, !desiredChanged);
  // Undo is replaced only when both conditions hold. For LabelledLedgerOnly the label "Remove
  // Icon" is dropped, and for UnlabelledDesired the older "Change Icon" state stays although the
  // identity is new.
  if (desiredChanged && c.labelled) {
    EXPECT_EQ(store->undoLabel(), "Remove Icon");
    EXPECT_EQ(store->undoDesiredState(), desiredBefore);
  } else {
    EXPECT_EQ(store->undoLabel(), "Change Icon");
    EXPECT_EQ(store->undoDesiredState(), original);
  }
  // The boolean adds 1 for ledgerOnly and 0 otherwise, so the one stored record becomes two only
  // in that case. This confirms that a commit without an undo effect still saved its change.
  EXPECT_EQ(store->snapshot().appliedLedger.size(), before.appliedLedger.size() + (c.change == Change::ledgerOnly));
}

// The last argument makes the case name the test's suffix, so names must be unique and consist of
// characters that GoogleTest accepts in test names. A new kind of change needs four rows here, one
// for each combination of label and save result.
INSTANTIATE_TEST_SUITE_P(
    AllKinds, CommitPath,
    ::testing::Values(CommitCase{"LabelledDesired", true, Change::desiredState, false},
                      CommitCase{"LabelledLedgerOnly", true, Change::ledgerOnly, false},
                      CommitCase{"LabelledNothing", true, Change::nothing, false},
                      CommitCase{"UnlabelledDesired", false, Change::desiredState, false},
                      CommitCase{"UnlabelledLedgerOnly", false, Change::ledgerOnly, false},
                      CommitCase{"UnlabelledNothing", false, Change::nothing, false},
                      CommitCase{"LabelledDesiredSaveThrows", true, Change::desiredState, true},
                      CommitCase{"LabelledLedgerOnlySaveThrows", true, Change::ledgerOnly, true},
                      CommitCase{"LabelledNothingSaveThrows", true, Change::nothing, true},
                      CommitCase{"UnlabelledDesiredSaveThrows", false, Change::desiredState, true},
                      CommitCase{"UnlabelledLedgerOnlySaveThrows", false, Change::ledgerOnly, true},
                      CommitCase{"UnlabelledNothingSaveThrows", false, Change::nothing, true}),
    [](const ::testing::TestParamInfo<CommitCase>& info) { return std::string(info.param.name); });

// Undo is one level deep: the second commit overwrites the state kept by the first, so what
// remains is the state with kFirst and no folders, not the empty state before both.
TEST(AppearanceStore, TwoLabelledCommitsInARowKeepTheStateBeforeTheSecond) {
  auto persistence = std::make_shared<MemoryPersistence>();
  auto store = makeStore(persistence);
  store->setItemOverride(kFirst);
  const AppearanceDesiredState afterFirst = AppearanceDesiredState::of(store->snapshot());
  store->updateRuleLocations("Change Folders", {root("11111111-1111-1111-1111-111111111111", "/r")});
  EXPECT_EQ(store->undoLabel(), "Change Folders");
  EXPECT_EQ(store->undoDesiredState(), afterFirst);
}

// The stored theme assigns an icon to folders only, so loading drops it. The second application
// lies outside the ownership root "/Applications", so its pending status becomes a quarantine with
// a reason. Neither correction raises the revision: it stays at 8, the number the next save has to
// expect.
TEST(AppearanceStore, ConstructionLoadsAndNormalisesTheThemeAndTheLedgerOwnership) {
  auto persistence = std::make_shared<MemoryPersistence>();
  persistence->stored.revision = 8;
  persistence->stored.activeTheme = theme(4, "Folders", {assignment("f", RuleMatcher::allFolders())});
  persistence->stored.appliedLedger = {appRecord("com.example.inside", AppliedTargetStatus::active()),
                                       appRecord("com.example.outside", AppliedTargetStatus::pendingApply(),
                                                 "/Users/me/Downloads/Outside.app")};
  auto store = makeStore(persistence);

  EXPECT_EQ(store->loadError(), std::nullopt);
  EXPECT_EQ(store->snapshot().revision, 8u);
  EXPECT_EQ(store->snapshot().activeTheme, std::nullopt);
  ASSERT_EQ(store->snapshot().appliedLedger.size(), 2u);
  EXPECT_EQ(store->snapshot().appliedLedger[0].status, AppliedTargetStatus::active());
  EXPECT_EQ(store->snapshot().appliedLedger[1].status, AppliedTargetStatus::quarantined(ineligibleLocationMessage()));
  // makeStore passed no applier, and the store has to supply the disabled one itself so that
  // applier() can return a reference.
  EXPECT_NE(dynamic_cast<DisabledIconRuleApplier*>(&store->applier()), nullptr);
  EXPECT_FALSE(store->isReconciling());
  EXPECT_EQ(store->reconciliationProgress(), (AppearanceReconciliationProgress{0, 0}));
  EXPECT_EQ(store->lastReport(), std::nullopt);
  EXPECT_EQ(store->undoLabel(), std::nullopt);
  EXPECT_EQ(store->epochFollowUpBudget(), 0);
}

TEST(AppearanceStore, NormalisesBothSidesOfEverySave) {
  auto persistence = std::make_shared<MemoryPersistence>();
  auto store = makeStore(persistence);
  // What is saved is normalised: a theme without application assignments is not stored.
  store->commit("Use Folders", [](AppearanceSnapshot& s) {
    s.activeTheme = theme(4, "Folders", {assignment("f", RuleMatcher::folderName("docs"))});
  });
  EXPECT_EQ(persistence->savedArguments.back().activeTheme, std::nullopt);
  EXPECT_EQ(store->snapshot().activeTheme, std::nullopt);

  // What the save returns is normalised too: a record the persistence handed back unchecked is quarantined.
  persistence->afterSave = [](AppearanceSnapshot& s) {
    // The first record's identity names com.example.a while its target kind is changed below to
    // com.example.other. Its path is inside the ownership root, so the mismatch of identifiers is
    // the reason for the quarantine, not the location. The second record is consistent and must
    // pass untouched.
    s.appliedLedger = {appRecord("com.example.a", AppliedTargetStatus::active(), "/Applications/Other.app"),
                       appRecord("com.example.b", AppliedTargetStatus::active())};
    s.appliedLedger[0].targetKind.value = RuleTargetKind::Application{"com.example.other", "Other"};
  };
  // The ledger handed in is empty, so the two records found afterwards can only have come from the
  // save's return value.
  store->replaceAppliedLedger({}, std::nullopt);
  ASSERT_EQ(store->snapshot().appliedLedger.size(), 2u);
  EXPECT_EQ(store->snapshot().appliedLedger[0].status, AppliedTargetStatus::quarantined(kIdentityMismatchMessage));
  EXPECT_EQ(store->snapshot().appliedLedger[1].status, AppliedTargetStatus::active());
}

// The injected failure is used up by the load during construction, so the later save runs
// normally. A load error does not block commits by itself; the empty snapshot's revision 0 matches
// the persistence's, and the commit raises it to 1 and clears the error.
TEST(AppearanceStore, AFailedLoadLeavesTheEmptySnapshotAndTheFirstCommitExpectsRevisionZero) {
  auto persistence = std::make_shared<MemoryPersistence>();
  persistence->failNextLoad = std::make_exception_ptr(AppearancePersistenceError::unsupportedSchema(9));
  auto store = makeStore(persistence);
  EXPECT_EQ(store->snapshot(), AppearanceSnapshot::empty());
  EXPECT_EQ(store->loadError(), "Icon Rules were created by a newer app version (schema 9).");

  store->setItemOverride(kFirst);
  EXPECT_EQ(persistence->expectedRevisions, std::vector<std::uint64_t>{0});
  EXPECT_EQ(store->loadError(), std::nullopt);
  EXPECT_EQ(store->snapshot().revision, 1u);
}

TEST(AppearanceStore, AFailedReloadChangesNothingButTheLoadError) {
  auto persistence = std::make_shared<MemoryPersistence>();
  auto store = makeStore(persistence);
  store->setItemOverride(kFirst);
  const AppearanceSnapshot before = store->snapshot();
  const UUID identity = store->desiredStateMutationIdentity();
  // Makes the stored document differ from the published one, so a reload that published anything
  // in spite of the error would show up in the snapshot comparison.
  persistence->stored.itemOverrides.clear();
  persistence->failNextLoad = std::make_exception_ptr(AppearancePersistenceError::invalidSnapshot());
  const int published = countSignal(*store, &AppearanceStore::loadErrorChanged, [&] { store->reload(); });
  EXPECT_EQ(published, 1);
  EXPECT_EQ(store->loadError(), "The saved Icon Rules data is invalid.");
  EXPECT_EQ(store->snapshot(), before);
  EXPECT_EQ(store->desiredStateMutationIdentity(), identity);
  EXPECT_EQ(store->undoLabel(), "Change Icon");
}

TEST(AppearanceStore, TokensSurviveLedgerCommitsButNotReloadsOrDesiredStateChanges) {
  auto persistence = std::make_shared<MemoryPersistence>();
  persistence->stored = storedDocument(2);
  auto store = makeStore(persistence);
  const std::string refused = "Appearance settings changed since this action. Undo is no longer available.";

  // A token formed now passes; a ledger-only commit (a reconciliation checkpoint) keeps it valid.
  AppearanceDesiredStateToken token = store->desiredStateToken();
  EXPECT_EQ(thrownDescription([&] { store->checkDesiredStateToken(token); }), "");
  store->replaceAppliedLedger({}, std::nullopt);
  EXPECT_EQ(thrownDescription([&] { store->checkDesiredStateToken(token); }), "");
  // An absent token means that the caller sets no condition, so the check passes.
  EXPECT_EQ(thrownDescription([&] { store->checkDesiredStateToken(std::nullopt); }), "");

  // A reload of the unchanged document renews the identity.
  store->reload();
  // The desired state is still equal to the token's, so the refusal below rests on the identity
  // alone.
  EXPECT_EQ(AppearanceDesiredState::of(store->snapshot()), token.desiredState);
  EXPECT_EQ(thrownDescription([&] { store->checkDesiredStateToken(token); }), refused);

  // A change of the theme renews it too; a token with the right identity but another state is refused.
  token = store->desiredStateToken();
  // The assignment targets an application on purpose: a theme with none would be dropped by
  // normalisation and the desired state would not change.
  const ActiveIconTheme apps = theme(5, "Apps", {assignment("a", RuleMatcher::application("com.example.a"))});
  store->activateThemeAssets(apps, {}, {});
  EXPECT_EQ(thrownDescription([&] { store->checkDesiredStateToken(token); }), refused);
  AppearanceDesiredStateToken mixed{store->desiredStateMutationIdentity(), token.desiredState};
  EXPECT_EQ(thrownDescription([&] { store->checkDesiredStateToken(mixed); }), refused);
  EXPECT_EQ(thrownDescription([&] { store->checkDesiredStateToken(store->desiredStateToken()); }), "");
}

TEST(AppearanceStore, DesiredStatesAndTokensAreHashableValues) {
  AppearanceSnapshot a = storedDocument(1);
  AppearanceSnapshot b = storedDocument(7);  // revision and ledger are not part of the desired state
  b.appliedLedger.clear();
  EXPECT_EQ(AppearanceDesiredState::of(a), AppearanceDesiredState::of(b));
  EXPECT_EQ(std::hash<AppearanceDesiredState>{}(AppearanceDesiredState::of(a)),
            std::hash<AppearanceDesiredState>{}(AppearanceDesiredState::of(b)));
  // Canonically equal texts are equal and hash alike.
  AppearanceSnapshot composed = a, decomposed = a;
  composed.itemOverrides[0].pathHint = "/a/caf\xC3\xA9";
  decomposed.itemOverrides[0].pathHint = "/a/cafe\xCC\x81";
  EXPECT_EQ(AppearanceDesiredState::of(composed), AppearanceDesiredState::of(decomposed));
  EXPECT_EQ(std::hash<AppearanceDesiredState>{}(AppearanceDesiredState::of(composed)),
            std::hash<AppearanceDesiredState>{}(AppearanceDesiredState::of(decomposed)));
  // List order counts.
  AppearanceSnapshot two = a, swapped = a;
  two.itemOverrides = {kFirst, kSecond};
  swapped.itemOverrides = {kSecond, kFirst};
  EXPECT_NE(AppearanceDesiredState::of(two), AppearanceDesiredState::of(swapped));

  // The first two tokens share the identity and have equal desired states, so the set merges them;
  // the third differs in its identity alone. That leaves two of three.
  const UUID id = UUID::random();
  std::unordered_set<AppearanceDesiredStateToken> tokens{{id, AppearanceDesiredState::of(a)},
                                                         {id, AppearanceDesiredState::of(b)},
                                                         {UUID::random(), AppearanceDesiredState::of(a)}};
  EXPECT_EQ(tokens.size(), 2u);
}

// ---- Against the real document store ----

class StoreOnDisk : public ::testing::Test {
 protected:
  // Each call builds a separate object on the same folder, which is how a test plays a second
  // window or reads back what really reached the disk. The search roots match those given to the
  // store, so both judge application ownership alike.
  std::shared_ptr<AppearancePersistence> persistence() const {
    AppearancePersistence::Options options;
    options.searchRoots = applicationRoots();
    return std::make_shared<AppearancePersistence>(dir.path() / "Appearance", std::move(options));
  }
  // GoogleTest creates a fixture object per test, so tests share no document. As a member, the
  // directory outlives the stores that a test body holds as locals.
  TemporaryDirectory dir;
};

// The first commit leaves revision 1 on both sides. The other writer loads 1 and saves 2, so the
// next commit here still expects 1 and is refused instead of overwriting kSecond.
TEST_F(StoreOnDisk, AnotherWritersSaveSurfacesAsAStaleRevisionAndPublishesNothing) {
  auto mine = makeStore(persistence());
  mine->setItemOverride(kFirst);
  const AppearanceSnapshot before = mine->snapshot();
  const UUID identity = mine->desiredStateMutationIdentity();

  // Another window saves in between, through its own persistence object on the same folder.
  auto other = persistence();
  AppearanceSnapshot theirs = other->load();
  theirs.itemOverrides.push_back(kSecond);
  other->save(theirs, theirs.revision);

  EXPECT_EQ(thrownDescription([&] { mine->setItemOverride(kThird); }),
            "Icon Rules changed in another window (current 2, expected 1).");
  EXPECT_EQ(mine->snapshot(), before);
  EXPECT_EQ(mine->desiredStateMutationIdentity(), identity);
  EXPECT_EQ(mine->undoLabel(), "Change Icon");

  // A reload takes the other window's change in; the next commit succeeds on top of it.
  mine->reload();
  EXPECT_EQ(mine->snapshot().itemOverrides, (std::vector<ItemIconOverride>{kFirst, kSecond}));
  // The reload drops the undo state, since going back to it would also discard the other window's
  // change.
  EXPECT_EQ(mine->undoLabel(), std::nullopt);
  EXPECT_EQ(mine->undoDesiredState(), std::nullopt);
  mine->setItemOverride(kThird);
  EXPECT_EQ(persistence()->load().itemOverrides, (std::vector<ItemIconOverride>{kFirst, kSecond, kThird}));
}

// The revision is at the largest 64-bit value, where adding 1 would wrap to 0 and break the
// comparison of revisions. Replacing an empty ledger by an empty one is enough to trigger the
// refusal, because a commit saves even without a change. The refusal is reported to the caller and
// does not become a load error.
TEST_F(StoreOnDisk, AnExhaustedRevisionRefusesTheCommitAndKeepsThePublishedState) {
  AppearanceSnapshot top;
  top.revision = std::numeric_limits<std::uint64_t>::max();
  std::filesystem::create_directories(dir.path() / "Appearance");
  // The document must be in place before the store is built, because construction loads it.
  writeFile(dir.path() / "Appearance" / "appearance-v1.json", encodeAppearanceSnapshot(top));
  auto store = makeStore(persistence());
  ASSERT_EQ(store->snapshot().revision, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(thrownDescription([&] { store->replaceAppliedLedger({}, std::nullopt); }),
            "The saved Icon Rules revision is exhausted and cannot be updated safely.");
  EXPECT_EQ(store->snapshot(), top);
  EXPECT_EQ(store->loadError(), std::nullopt);
}

// Unlike the in-memory case, where the failure happens once, this document stays broken. The store
// then holds an empty snapshot, and a save that went through would replace the user's file with
// it; the refusal prevents that.
TEST_F(StoreOnDisk, AnUnreadableDocumentGivesTheEmptySnapshotAndItsDescription) {
  std::filesystem::create_directories(dir.path() / "Appearance");
  writeFile(dir.path() / "Appearance" / "appearance-v1.json", "{not json");
  auto store = makeStore(persistence());
  EXPECT_EQ(store->snapshot(), AppearanceSnapshot::empty());
  EXPECT_EQ(store->loadError(), "The saved Icon Rules data is invalid.");
  // The document is still unreadable: the save refuses too, and the store stays as it was.
  EXPECT_EQ(thrownDescription([&] { store->setItemOverride(kFirst); }), "The saved Icon Rules data is invalid.");
  EXPECT_EQ(store->snapshot(), AppearanceSnapshot::empty());
}

}  // namespace
}  // namespace quillet::rules
