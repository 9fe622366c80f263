// The theme controller over scripted closures: refusals, the catalog apply pipeline and what each failure path
// leaves behind (lease, phase, library icons, appearance state), the helper preflight feedback, undo with its
// token check, restore, removal, local themes and the catalog import preparation.
#include "ThemeControllerTestSupport.h"

namespace quillet::mutations::testing {
namespace {

// Each number picks a catalog icon, and equal numbers share one image: the three-application theme
// further down uses 1, 2, 1 and needs two downloads. This list therefore gives two assignments
// with two different icons.
const std::vector<AssignmentSpec> kTwoApps = {{"com.example.alpha", 1}, {"com.example.beta", 2}};

// Both helpers use ASSERT macros, which return only from the helper itself. A failed assertion
// there is recorded, but the calling test carries on.
class ThemeController : public ThemeControllerFixture {
 protected:
  // Starts an entry while another mutation holds the token, renames the active theme while the run waits,
  // then lets the run go on.
  void startThenEditWhileWaiting(const std::function<void()>& entry) {
    // Taking the token first is what makes the run started by entry() wait. value_or(false) treats
    // an acquire that gave no value the same as a refused one.
    auto held = runToEnd(main, coordinator->acquire());
    ASSERT_TRUE(held.value.value_or(false));
    // The entry sees the store before the edit, so its own check of the appearance state still
    // passes. Settling then lets its run get as far as the held token.
    entry();
    settle();
    // The edit dereferences activeTheme, so callers must have applied a theme first. Changing the
    // name alone is enough to make an older undo token stale.
    store->commit("Edit", [](rules::AppearanceSnapshot& snapshot) { snapshot.activeTheme->name = "Renamed"; });
    // Drops the reconciliations of the apply that set the scene, so a later check for an empty
    // list speaks only of the resumed run.
    reconciles.clear();
    // Releasing the token lets the waiting run continue, now against a store that no longer
    // matches what its entry saw.
    coordinator->release();
    settle();
  }
  // The published error of an undo or removal whose appearance state changed: the theme stays, nothing is
  // reconciled, no lease is left.
  void expectRefusedAsStale() {
    // The assertion has to come before the dereferences below. Callers must clear reconciles
    // before the refused action, otherwise the earlier apply would make the emptiness check fail.
    ASSERT_TRUE(controller->feedback().has_value());
    EXPECT_EQ(controller->feedback()->kind, Feedback::Kind::error);
    EXPECT_EQ(controller->feedback()->message,
              "Appearance settings changed since this action. Undo is no longer available.");
    EXPECT_TRUE(store->snapshot().activeTheme.has_value());
    EXPECT_TRUE(reconciles.empty());
    EXPECT_TRUE(holdsNoLease());
  }
};

// ---- refusals -------------------------------------------------------------------------------------------------

TEST_F(ThemeController, EveryEntryRefusesSilentlyWhileAThemeActionRuns) {
  makeController();
  const CatalogTheme first = makeCatalogTheme(7, kTwoApps);
  const CatalogTheme second = makeCatalogTheme(8, {{"com.example.gamma", 3}});
  serve(first);
  serve(second);
  // The closed gate holds the first run inside its manifest load, so the phase stays at
  // preparing(7) while the other entries are called.
  loadGate.closed = true;
  controller->applyTheme(first.theme, *marketplace, *store, *storage);
  settle();
  ASSERT_EQ(controller->phase(), ThemeApplicationPhase::preparing(7));
  // The running apply may hold leases of its own, so the count is remembered and compared later
  // instead of being expected to be zero.
  const std::size_t leases = coordinator->ordinaryLeases().size();

  controller->applyTheme(second.theme, *marketplace, *store, *storage);
  controller->applyLocalTheme(library::LocalIconTheme{-3, "Mine", 1, {}}, *store, *storage);
  controller->restoreTheme(7, *store);
  controller->undoLastChange(*store, *storage);
  settle();
  EXPECT_EQ(controller->phase(), ThemeApplicationPhase::preparing(7));
  // A refused entry publishes no feedback, not even an error, and the single recorded load belongs
  // to theme 7. Theme 8 never reached the loader.
  EXPECT_FALSE(controller->feedback().has_value());
  EXPECT_EQ(loads.size(), 1u);
  EXPECT_EQ(coordinator->ordinaryLeases().size(), leases);
  EXPECT_FALSE(controller->canUndoLastChange(*store));

  // Letting the first run finish shows that the refused calls did not disturb it: its phase ends
  // and its lease is given back.
  loadGate.open();
  settle();
  EXPECT_FALSE(controller->phase().has_value());
  EXPECT_TRUE(holdsNoLease());
}

TEST_F(ThemeController, ACatalogThemeWithoutAValidDescriptorPublishesItsErrorAndTakesNoLease) {
  makeController();
  struct Case {
    const char* name;
    std::function<void(library::RemoteTheme&)> change;
    const char* message;
  };
  // The cases keep plain pointers taken with c_str(), so these two strings must outlive the vector
  // and must not be modified.
  const std::string invalid = ThemeApplicationError::description(ThemeApplicationError::Case::invalidManifest);
  const std::string empty = ThemeApplicationError::description(ThemeApplicationError::Case::noAssignments);
  // Each case spoils one field of an otherwise valid descriptor. An announced count of 0 has its
  // own error, noAssignments, while absent or out-of-range fields and a malformed digest give
  // invalidManifest.
  const std::vector<Case> cases = {
      {"announced count 0", [](auto& t) { t.assignmentCount = 0; }, empty.c_str()},
      {"count absent", [](auto& t) { t.assignmentCount.reset(); }, invalid.c_str()},
      {"count 1025", [](auto& t) { t.assignmentCount = 1025; }, invalid.c_str()},
      {"upper-case digest", [](auto& t) { (*t.assignmentManifestSHA256)[0] = 'A'; }, invalid.c_str()},
      {"icon count 1025", [](auto& t) { t.iconCount = 1025; }, invalid.c_str()},
      {"version absent", [](auto& t) { t.assignmentVersion.reset(); }, invalid.c_str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The digest's first character is set to 'a' for every case, which is still lower-case hex, so
    // the upper-case case differs at that place only in letter case. The digest need not match the
    // assignments any more, because the refusal comes before anything is loaded.
    CatalogTheme theme = makeCatalogTheme(7, kTwoApps);
    (*theme.theme.assignmentManifestSHA256)[0] = 'a';
    c.change(theme.theme);
    controller->applyTheme(theme.theme, *marketplace, *store, *storage);
    settle();
    ASSERT_TRUE(controller->feedback().has_value());
    EXPECT_EQ(controller->feedback()->kind, Feedback::Kind::error);
    EXPECT_EQ(controller->feedback()->message, c.message);
    EXPECT_FALSE(controller->phase().has_value());
    EXPECT_TRUE(holdsNoLease());
    // These records are not cleared between cases, so they show that no case in the loop has
    // started a load or a prewarm.
    EXPECT_TRUE(loads.empty());
    EXPECT_EQ(prewarms, 0);
  }
}

TEST_F(ThemeController, NothingHappensWhileRestoreAllHoldsTheCoordinator) {
  makeController();
  const CatalogTheme theme = makeCatalogTheme(7, kTwoApps);
  // The theme is served so that a load would succeed if it were tried. The empty load list below
  // then shows that the lease blocked the entry, not a lack of data.
  serve(theme);
  const auto restoreAll = coordinator->beginRestoreAllLease();
  ASSERT_TRUE(restoreAll.has_value());
  controller->applyTheme(theme.theme, *marketplace, *store, *storage);
  controller->applyLocalTheme(library::LocalIconTheme{-3, "Mine", 1, {}}, *store, *storage);
  settle();
  EXPECT_FALSE(controller->phase().has_value());
  EXPECT_FALSE(controller->feedback().has_value());
  EXPECT_TRUE(loads.empty());
  // Reading the phase at the end would miss one that was set and cleared again. The recorded list
  // shows that none was published at any moment.
  EXPECT_TRUE(phases.empty());
  coordinator->endLease(*restoreAll);
}

// ---- the catalog apply pipeline ---------------------------------------------------------------------------------

TEST_F(ThemeController, ACatalogThemeIsPreparedActivatedAndReconciledWithAnUndoTarget) {
  makeController();
  // Two applications share one catalog icon: one download, one library icon, two theme assignments.
  const CatalogTheme theme =
      makeCatalogTheme(7, {{"com.example.alpha", 1}, {"com.example.beta", 2}, {"com.example.gamma", 1}});
  // The scripted report counts applications, not icons: three targets are applied although only
  // two images are downloaded.
  nextReport.applied = 3;
  applyAndSettle(theme);

  ASSERT_EQ(batches.size(), 1u);
  // Icon numbers 1, 2, 1 become two addresses in order of first use, because the third assignment
  // repeats the first one's image.
  EXPECT_EQ(batches[0], (std::vector<std::string>{downloadURLFor(1), downloadURLFor(2)}));
  // The batch closure receives the byte budget for the whole download, 256 times 1,048,576. The
  // failure cases further down probe this same limit from both sides.
  EXPECT_EQ(budgets, std::vector<std::int64_t>{268'435'456});
  // The null check guards the dereference that follows. The provenance ties each stored asset to
  // the theme id, the assignment version and the manifest digest, here 7, 3 and the digest of the
  // served data.
  ASSERT_NE(policies[0].provenance(), nullptr);
  EXPECT_EQ(*policies[0].provenance(),
            (library::ThemeAssetProvenance{7, 3, theme.data.assignmentManifestSHA256}));
  EXPECT_EQ(storage->allIcons().size(), 2u);

  const auto& active = store->snapshot().activeTheme;
  ASSERT_TRUE(active.has_value());
  EXPECT_EQ(active->id, 7);
  EXPECT_EQ(active->version.str(), "3");
  ASSERT_EQ(active->assignments.size(), 3u);
  // get_if gives null for any other kind of icon reference, so the assertion below also requires
  // that the theme uses verified theme icons. Assignments 0 and 2 share icon 1 and must name the
  // same library icon.
  const auto* first = std::get_if<rules::RuleIconReference::VerifiedThemeLibraryIcon>(&active->assignments[0].icon.value);
  const auto* third = std::get_if<rules::RuleIconReference::VerifiedThemeLibraryIcon>(&active->assignments[2].icon.value);
  ASSERT_TRUE(first && third);
  EXPECT_EQ(first->stringID.str(), third->stringID.str());
  EXPECT_EQ(active->assignments[1].id.str(), "2");

  // The list holds each published phase in order. The closing empty entry is the reset to idle,
  // which must come after applying and not between the two steps.
  EXPECT_EQ(phases, (std::vector<std::optional<ThemeApplicationPhase>>{
                        ThemeApplicationPhase::preparing(7), ThemeApplicationPhase::applying(7), std::nullopt}));
  ASSERT_EQ(reconciles.size(), 1u);
  // Every assignment matches an application, so reconciliation is limited to the named bundles
  // instead of running over everything.
  EXPECT_FALSE(reconciles[0].all);
  EXPECT_TRUE(reconciles[0].allowsRegistration);
  EXPECT_EQ(reconciles[0].bundleIdentifiers,
            (std::set<std::string>{"com.example.alpha", "com.example.beta", "com.example.gamma"}));
  // No preflight closure: the approval transaction starts only before reconciling.
  EXPECT_EQ(events, (std::vector<std::string>{"approval", "reconcile"}));
  EXPECT_EQ(prewarms, 1);

  ASSERT_TRUE(controller->feedback().has_value());
  EXPECT_EQ(controller->feedback()->kind, Feedback::Kind::success);
  ASSERT_TRUE(controller->feedback()->undoTarget.has_value());
  // No theme was active before this apply. The undo target therefore exists but holds no theme,
  // which means that undoing goes back to having none.
  EXPECT_FALSE(controller->feedback()->undoTarget->theme.has_value());
  // The target records the appearance state as it is right after the action. Undo stays available
  // only while the store still yields this same token.
  EXPECT_EQ(controller->feedback()->undoTarget->expectedPostActionDesiredState,
            Controller::currentDesiredStateToken(*store));
  EXPECT_FALSE(controller->failedReconciliationCollectionID().has_value());
  EXPECT_TRUE(controller->canUndoLastChange(*store));
  EXPECT_TRUE(holdsNoLease());
  // The fragments stop at the plus sign because the elapsed time that follows differs from run to
  // run.
  for (const char* mark : {"Theme 7 manifest loaded at +", "Theme 7 helper preflight done at +",
                           "Theme 7 apply finished at +", "Theme 7 assets prepared; reconciling"}) {
    EXPECT_TRUE(sink->contains(mark)) << mark;
  }
}

TEST_F(ThemeController, FailedReconciliationMarksTheThemeAndKeepsItActive) {
  makeController();
  // The failure is scripted in the report, so it arises only at reconciliation, after the theme
  // has been activated.
  nextReport.failed = 1;
  nextReport.failures.push_back(rules::AppearanceReconciliationFailure{
      rules::RuleTargetIdentity::application("com.example.alpha"), "/Applications/Alpha.app",
      rules::AppearanceReconciliationFailure::Operation::apply, "denied",
      rules::AppearanceReconciliationFailureReason::general, true});
  applyAndSettle(makeCatalogTheme(7, kTwoApps));
  // The theme is marked as failed but not rolled back. It stays active and the feedback still
  // carries an undo target, so the user can choose to go back.
  EXPECT_EQ(controller->failedReconciliationCollectionID(), std::optional<std::int64_t>(7));
  ASSERT_TRUE(store->snapshot().activeTheme.has_value());
  ASSERT_TRUE(controller->feedback().has_value());
  EXPECT_NE(controller->feedback()->kind, Feedback::Kind::success);
  EXPECT_TRUE(controller->feedback()->undoTarget.has_value());
}

TEST_F(ThemeController, TheCachedAssignmentVersionDecidesWhetherToRefresh) {
  makeController();
  struct Case {
    const char* name;
    std::optional<std::int64_t> cachedVersion;  // none: nothing cached
    bool expected;
  };
  const std::vector<Case> cases = {{"same version", 3, false}, {"older cache", 2, true}, {"no cache", std::nullopt, false}};
  // Each case gets a new id (21, 22, 23) because the controller and the marketplace are kept
  // through the loop. With one shared id, an assignment set cached by an earlier case would decide
  // the later ones.
  std::int64_t id = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    const CatalogTheme theme = makeCatalogTheme(id, kTwoApps, 3);
    if (c.cachedVersion) {
      // The cached copy is the real data with only its version rewritten, so the version is the
      // sole difference between the cache and the announced theme.
      catalog::ThemeAssignmentsData cached = theme.data;
      cached.assignmentVersion = c.cachedVersion;
      catalogService->assignments[id] = cached;
      // Loading through the marketplace fills its cache before the apply. The assertion below
      // makes sure the entry really arrived, since otherwise the case would test the uncached
      // path.
      marketplace->loadAssignments(id, false, [](auto) {});
      settle();
      ASSERT_TRUE(marketplace->assignmentsByCollection().contains(id));
    }
    // Removes the load made by the previous case, so exactly one entry is expected from this
    // apply.
    loads.clear();
    applyAndSettle(theme);
    ASSERT_EQ(loads.size(), 1u);
    // The second member tells whether the load was a forced refresh. The theme announces version
    // 3: a cached 3 is used as it is, a cached 2 forces a refresh, and with nothing cached a plain
    // load is enough.
    EXPECT_EQ(loads[0].second, c.expected);
  }
}

TEST_F(ThemeController, AManifestThatFailsValidationMarksTheThemeForAForcedRefreshUntilItValidates) {
  makeController();
  const CatalogTheme good = makeCatalogTheme(7, kTwoApps);
  // The copy keeps the descriptor of the good theme, including its digest, while one label in the
  // data changes.
  CatalogTheme bad = good;
  bad.data.assignments[1].label = "Changed";  // the recomputed digest no longer matches
  applyAndSettle(bad);
  ASSERT_TRUE(controller->feedback().has_value());
  EXPECT_EQ(controller->feedback()->message,
            ThemeApplicationError::description(ThemeApplicationError::Case::invalidManifest));
  // The mark outlives the failed run. It makes the next apply of this theme bypass cached data
  // that has already proved invalid.
  EXPECT_TRUE(controller->collectionIDsRequiringManifestRefresh().contains(7));
  EXPECT_FALSE(controller->phase().has_value());
  EXPECT_TRUE(holdsNoLease());
  // Validation comes before any download, so a bad manifest costs no image traffic and leaves no
  // icons to clean up.
  EXPECT_TRUE(batches.empty());
  EXPECT_FALSE(store->snapshot().activeTheme.has_value());

  // The same theme id is now served with valid data. The second load is forced because of the
  // mark, and successful validation then removes the mark.
  applyAndSettle(good);
  ASSERT_EQ(loads.size(), 2u);
  EXPECT_TRUE(loads[1].second);
  EXPECT_FALSE(controller->collectionIDsRequiringManifestRefresh().contains(7));
  EXPECT_TRUE(store->snapshot().activeTheme.has_value());
}

TEST_F(ThemeController, MissingAssignmentDataIsReportedAsUnavailable) {
  makeController();
  const CatalogTheme theme = makeCatalogTheme(7, kTwoApps);
  // The theme was not handed to serve(), so the load finds no assignment data for id 7.
  controller->applyTheme(theme.theme, *marketplace, *store, *storage);
  settle();
  ASSERT_TRUE(controller->feedback().has_value());
  EXPECT_EQ(controller->feedback()->message,
            ThemeApplicationError::description(ThemeApplicationError::Case::manifestUnavailable));
  // Unlike data that fails validation, absent data sets no refresh mark: nothing wrong was
  // received that a forced load would have to replace.
  EXPECT_FALSE(controller->collectionIDsRequiringManifestRefresh().contains(7));
  EXPECT_FALSE(controller->phase().has_value());
  EXPECT_TRUE(holdsNoLease());
}

// What a failing preparation leaves behind: the icons this run created are gone, earlier ones stay, nothing
// else changed, no lease, no phase.
TEST_F(ThemeController, AFailedPreparationRemovesOnlyTheIconsItCreated) {
  const std::string downloadFailed = ThemeApplicationError::description(ThemeApplicationError::Case::downloadFailed);
  // As a constexpr value it can be read inside the lambdas below without being captured.
  constexpr std::int64_t kBudget = 268'435'456;
  struct Case {
    const char* name;
    bool batch;
    std::function<void(ThemeControllerFixture&)> script;
    bool succeeds;
  };
  // The scripts change the answer of the batch closure, or of the single installs when batch is
  // false. Index 0, 1 and 2 in the answer stand for icons 1, 2 and 3 of the theme built in the
  // loop.
  const std::vector<Case> cases = {
      {"batch answers nothing", true, [](auto& f) { f.batchAnswersNothing = true; }, false},
      {"batch count differs", true, [](auto& f) { f.tamperBatch = [](auto& a) { a.push_back(a.front()); }; }, false},
      {"digest differs", true, [](auto& f) { f.tamperBatch = [](auto& a) { a[1].sha256 = std::string(64, 'f'); }; }, false},
      {"zero bytes", true, [](auto& f) { f.tamperBatch = [](auto& a) { a[1].byteCount = 0; }; }, false},
      {"sizes summing to exactly the budget", true,
       [](auto& f) {
         // 268,435,454 + 1 + 1 is exactly 268,435,456, and the run succeeds: the limit is
         // inclusive.
         f.tamperBatch = [](auto& a) { a[0].byteCount = kBudget - 2; a[1].byteCount = 1; a[2].byteCount = 1; };
       }, true},
      {"one asset above the budget", true,
       [](auto& f) { f.tamperBatch = [](auto& a) { a[0].byteCount = kBudget + 1; }; }, false},
      {"sum one byte above the budget", true,
       [](auto& f) {
         // 268,435,455 + 1 + 1 is 268,435,457. No single asset exceeds the budget here, so only a
         // check of the sum can refuse this batch.
         f.tamperBatch = [](auto& a) { a[0].byteCount = kBudget - 1; a[1].byteCount = 1; a[2].byteCount = 1; };
       }, false},
      {"single install fails second", false, [](auto& f) { f.failingSingleInstalls = {downloadURLFor(2)}; }, false},
      {"creation not reported", true, [](auto& f) {
         // Cleanup must also work when the installer does not say which icons it created. The
         // digest fault makes the run fail, and the library must still return to its earlier
         // contents.
         f.reportsCreation = false;
         f.tamperBatch = [](auto& a) { a[1].sha256 = std::string(64, 'f'); };
       }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    // With batch false the controller has no batch closure and installs the icons one at a time,
    // which is the only path failingSingleInstalls can affect.
    makeController(c.batch);
    // An icon the library already holds (seed 1) is reused by the run and must survive its failure.
    const CatalogTheme theme = makeCatalogTheme(7, {{"com.example.alpha", 1}, {"com.example.beta", 2}, {"com.example.gamma", 3}});
    serve(theme);
    const std::optional<catalog::PreparedThemeAsset> existing =
        prepare(library::RemoteIcon{{}, {}, 101, "Existing", downloadURLFor(1), "", 7}, *storage,
                library::MarketplaceIconInstallPolicy::themeAsset(
                    library::ThemeAssetProvenance{7, 3, theme.data.assignmentManifestSHA256}));
    ASSERT_TRUE(existing.has_value());
    // Taken after the existing icon was stored and before the run. Equality with this set later
    // catches both a created icon left behind and the existing icon wrongly removed.
    const std::set<std::string> before = libraryIconIDs();
    const rules::AppearanceDesiredState stateBefore = desiredState();
    // The script is applied only now, so that it cannot spoil the preparation of the existing icon
    // above.
    c.script(*this);
    applyAndSettle(theme);
    EXPECT_FALSE(controller->phase().has_value());
    EXPECT_TRUE(holdsNoLease());
    ASSERT_TRUE(controller->feedback().has_value());
    if (c.succeeds) {
      EXPECT_EQ(controller->feedback()->kind, Feedback::Kind::success);
      EXPECT_TRUE(store->snapshot().activeTheme.has_value());
      // A successful run has new icons, a new appearance state and a reconciliation, so the checks
      // for an unchanged world below do not apply to it.
      continue;
    }
    EXPECT_EQ(controller->feedback()->message, downloadFailed);
    EXPECT_EQ(libraryIconIDs(), before);
    EXPECT_EQ(desiredState(), stateBefore);
    EXPECT_TRUE(reconciles.empty());
  }
}

TEST_F(ThemeController, AnActivationThatCannotBeSavedRemovesTheCreatedIconsAndShowsTheStoreError) {
  makeController();
  const std::set<std::string> before = libraryIconIDs();
  // Saving fails only for the appearance state, so the icons are prepared normally and the run
  // breaks at activation, the point where they would first be used.
  persistence->failsEverySave = true;
  applyAndSettle(makeCatalogTheme(7, kTwoApps));
  ASSERT_TRUE(controller->feedback().has_value());
  EXPECT_EQ(controller->feedback()->kind, Feedback::Kind::error);
  // The feedback carries the store's own text, the system message for error number 28, and not one
  // of the theme application errors.
  EXPECT_EQ(controller->feedback()->message, std::strerror(28));
  EXPECT_FALSE(controller->feedback()->undoTarget.has_value());
  EXPECT_EQ(libraryIconIDs(), before);
  EXPECT_FALSE(store->snapshot().activeTheme.has_value());
  EXPECT_FALSE(controller->phase().has_value());
  EXPECT_TRUE(holdsNoLease());
  // Reconciling after a failed save would put icons on applications for a theme that is not
  // active.
  EXPECT_TRUE(reconciles.empty());
}

// ---- helper preflight -------------------------------------------------------------------------------------------

TEST_F(ThemeController, HelperPreflightFailuresGiveTheirOwnFeedbackAndWriteNothing) {
  // Only the code varies between cases; the domain and the text stay the same. The differences in
  // feedback therefore come from the code alone.
  const auto error = [](std::int64_t code) {
    return platform::Error{"orvex.Quillet.PrivilegedHelper", code, nlohmann::json::object(), "Helper said no."};
  };
  struct Case {
    std::int64_t code;
    Feedback::Kind kind;
    std::string message;
    std::optional<Feedback::RecoveryAction> recovery;
  };
  // Codes 1 and 9 replace the helper's text with a fixed message and offer a recovery action. Any
  // other code, here 2, puts a general sentence before the helper's own text and offers none.
  const std::vector<Case> cases = {
      {1, Feedback::Kind::warning, Controller::kLoginItemsMessage, Feedback::RecoveryAction::openLoginItemsSettings},
      {9, Feedback::Kind::error, kThemeRestartRequiredMessage, Feedback::RecoveryAction::systemRestartRequired},
      {2, Feedback::Kind::error, "Quillet Helper isn't ready. Helper said no.", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    restart();
    makeController(true, /*withPreflight=*/true);
    // An installed application makes the theme need the helper. Without it the preflight would be
    // skipped and the scripted error would never be met.
    installApplication("com.example.alpha");
    preflightError = error(c.code);
    applyAndSettle(makeCatalogTheme(7, kTwoApps));
    ASSERT_TRUE(controller->feedback().has_value());
    EXPECT_EQ(controller->feedback()->kind, c.kind);
    EXPECT_EQ(controller->feedback()->message, c.message);
    EXPECT_EQ(controller->feedback()->recoveryAction, c.recovery);
    // The approval transaction opens before the preflight, and the failure stops the run there: no
    // reconcile event follows.
    EXPECT_EQ(events, (std::vector<std::string>{"approval", "preflight"}));
    EXPECT_TRUE(batches.empty());
    EXPECT_TRUE(storage->allIcons().empty());
    EXPECT_FALSE(store->snapshot().activeTheme.has_value());
    EXPECT_FALSE(controller->phase().has_value());
    EXPECT_TRUE(holdsNoLease());
    EXPECT_FALSE(sink->contains("helper preflight done"));
  }
}

TEST_F(ThemeController, ThePreflightRunsOnlyWhenAnApplicationNeedsTheHelper) {
  makeController(true, /*withPreflight=*/true);
  // The preflight closure is present, but neither application is installed and the ledger is
  // empty, so the run goes straight on to reconciling.
  applyAndSettle(makeCatalogTheme(7, kTwoApps));
  EXPECT_EQ(events, (std::vector<std::string>{"approval", "reconcile"}));
}

TEST_F(ThemeController, TheHelperIsNeededForLiveLedgerRecordsOrInstalledApplications) {
  makeController();
  installApplication("com.example.installed");
  const auto record = [](const std::string& bundle, rules::AppliedTargetStatus status) {
    rules::AppliedTargetRecord r;
    r.targetIdentity = rules::RuleTargetIdentity::application(bundle);
    // The path does not lead to an installed application, so the status of the record is what
    // decides these cases.
    r.pathHint = "/nowhere/" + bundle + ".app";
    r.targetKind = rules::RuleTargetKind{rules::RuleTargetKind::Application{bundle, bundle}};
    r.source = rules::ResolvedRuleSource{rules::ResolvedRuleSource::Theme{7, "3", "1"}};
    r.icon = rules::RuleIconReference::libraryIcon("icon");
    r.status = std::move(status);
    return r;
  };
  store->replaceAppliedLedger({record("com.example.pending", rules::AppliedTargetStatus::pendingApply()),
                               record("com.example.failed", rules::AppliedTargetStatus::failed("no"))},
                              std::nullopt);
  struct Case {
    std::set<std::string> identifiers;
    bool expected;
  };
  // A pending record counts as live and a failed one does not. An installed application needs the
  // helper even without a record. Failed and unknown bundles together still give false, and so
  // does an empty set.
  const std::vector<Case> cases = {
      {{}, false},
      {{"com.example.pending"}, true},
      {{"com.example.failed"}, false},
      {{"com.example.installed"}, true},
      {{"com.example.failed", "com.example.unknown"}, false},
  };
  for (const Case& c : cases) {
    // The printed name is the first identifier in sorted order. The empty set is handled
    // separately because its begin() must not be dereferenced.
    EXPECT_EQ(controller->requiresPrivilegedHelper(c.identifiers, *store), c.expected)
        << (c.identifiers.empty() ? "(none)" : *c.identifiers.begin());
  }
}

TEST_F(ThemeController, AnyNonApplicationAssignmentReconcilesEverything) {
  makeController();
  rules::ActiveIconTheme applications;
  applications.assignments.push_back(rules::ThemeAssignment{"1", rules::RuleMatcher::application("com.example.alpha"),
                                                            rules::RuleIconReference::libraryIcon("a"), 0});
  // A copy of the first theme with one folder rule added, so that rule alone accounts for the
  // different outcome.
  rules::ActiveIconTheme folders = applications;
  folders.assignments.push_back(rules::ThemeAssignment{"2", rules::RuleMatcher::allFolders(),
                                                       rules::RuleIconReference::libraryIcon("b"), 0});
  const std::set<std::string> affected{"com.example.alpha"};
  // One theme with a folder rule is enough to reconcile everything, even next to a theme made only
  // of application rules.
  runToEnd(main, controller->reconcileThemeTargets(*store, affected, {folders, applications}));
  // An absent theme, as when nothing was active before, adds no reason to widen the run. Only the
  // affected bundles are reconciled.
  runToEnd(main, controller->reconcileThemeTargets(*store, affected, {std::nullopt, applications}));
  ASSERT_EQ(reconciles.size(), 2u);
  EXPECT_TRUE(reconciles[0].all);
  EXPECT_FALSE(reconciles[1].all);
  EXPECT_EQ(reconciles[1].bundleIdentifiers, affected);
}

// ---- undo -------------------------------------------------------------------------------------------------------

TEST_F(ThemeController, UndoPutsThePreviousThemeBackAndCannotItselfBeUndone) {
  makeController();
  applyAndSettle(makeCatalogTheme(7, kTwoApps));
  // Kept to compare with the state after undo, so that the whole former theme is checked and not
  // just its id.
  const rules::AppearanceDesiredState afterFirst = desiredState();
  applyAndSettle(makeCatalogTheme(8, {{"com.example.gamma", 3}}));
  ASSERT_TRUE(controller->feedback()->undoTarget.has_value());
  ASSERT_TRUE(controller->feedback()->undoTarget->theme.has_value());
  EXPECT_EQ(controller->feedback()->undoTarget->theme->id, 7);
  ASSERT_TRUE(controller->canUndoLastChange(*store));

  // Clears what the two applies recorded, so the single reconciliation expected below belongs to
  // the undo.
  reconciles.clear();
  phases.clear();
  controller->undoLastChange(*store, *storage);
  // Checked before settling: the entry publishes the phase during the call itself, which also
  // blocks further theme actions at once.
  EXPECT_EQ(controller->phase(), ThemeApplicationPhase::restoring(7));
  settle();
  ASSERT_TRUE(store->snapshot().activeTheme.has_value());
  EXPECT_EQ(store->snapshot().activeTheme->id, 7);
  EXPECT_EQ(desiredState().activeTheme, afterFirst.activeTheme);
  ASSERT_EQ(reconciles.size(), 1u);
  // The set is the union of both themes. Alpha and beta get theme 7 back, while gamma belongs only
  // to theme 8 and has to lose its icon.
  EXPECT_EQ(reconciles[0].bundleIdentifiers,
            (std::set<std::string>{"com.example.alpha", "com.example.beta", "com.example.gamma"}));
  ASSERT_TRUE(controller->feedback().has_value());
  EXPECT_FALSE(controller->feedback()->undoTarget.has_value());
  EXPECT_FALSE(controller->canUndoLastChange(*store));
  EXPECT_FALSE(controller->phase().has_value());
  EXPECT_TRUE(holdsNoLease());
}

TEST_F(ThemeController, UndoOfAThemeStartedFromNoThemeLeavesNoThemeActive) {
  makeController();
  applyAndSettle(makeCatalogTheme(7, kTwoApps));
  controller->undoLastChange(*store, *storage);
  // The state to return to has no theme, so the restoring phase carries no id.
  EXPECT_EQ(controller->phase(), ThemeApplicationPhase::restoring(std::nullopt));
  settle();
  EXPECT_FALSE(store->snapshot().activeTheme.has_value());
  EXPECT_FALSE(controller->failedReconciliationCollectionID().has_value());
}

TEST_F(ThemeController, UndoAfterAnotherAppearanceChangeIsRefused) {
  makeController();
  applyAndSettle(makeCatalogTheme(7, kTwoApps));
  ASSERT_TRUE(controller->canUndoLastChange(*store));
  // Only the name changes and the theme id stays 7, yet this is enough to end the undo offer. The
  // token covers more than which theme is active.
  store->commit("Edit", [](rules::AppearanceSnapshot& snapshot) { snapshot.activeTheme->name = "Renamed"; });
  EXPECT_FALSE(controller->canUndoLastChange(*store));
  reconciles.clear();
  controller->undoLastChange(*store, *storage);
  settle();
  expectRefusedAsStale();
}

// The entry saw the state its token names; the run finds it changed and the store refuses. Nothing changes.
TEST_F(ThemeController, AChangeBetweenAnEntryAndItsRunIsRefusedByTheStore) {
  for (const bool undo : {true, false}) {
    SCOPED_TRACE(undo ? "undo" : "remove theme");
    restart();
    makeController();
    applyAndSettle(makeCatalogTheme(7, kTwoApps));
    // The entry is called inside the helper, before the token is released, so capturing the loop
    // variable by reference is sound.
    startThenEditWhileWaiting([&] {
      if (undo) controller->undoLastChange(*store, *storage);
      else controller->removeActiveTheme(*store, *storage);
    });
    // The refusal leaves the other edit in place. It does not bring back the state the entry saw.
    EXPECT_EQ(store->snapshot().activeTheme->name.str(), "Renamed");
    EXPECT_FALSE(controller->phase().has_value());
    // Removal is refused with the same text as undo, which is why one helper serves both cases.
    expectRefusedAsStale();
  }
}

TEST_F(ThemeController, UndoToAThemeWhoseArtworkIsGoneIsRefused) {
  makeController();
  applyAndSettle(makeCatalogTheme(7, kTwoApps));
  applyAndSettle(makeCatalogTheme(8, {{"com.example.gamma", 3}}));
  ASSERT_TRUE(controller->feedback()->undoTarget->theme.has_value());
  // The loop works on its own copy because removing icons changes the library's list.
  const std::vector<library::Icon> icons = storage->allIcons();
  for (const library::Icon& icon : icons) {
    // Only icons recorded for theme 7 are removed. Those of the active theme 8 stay, so the
    // refusal can come only from the theme being restored.
    if (icon.themeAssetProvenance && icon.themeAssetProvenance->themeID == 7) storage->removeIcons(icon);
  }
  settle();
  controller->undoLastChange(*store, *storage);
  settle();
  ASSERT_TRUE(controller->feedback().has_value());
  // The message is not the one for a stale action: removing library icons leaves the appearance
  // token valid, and it is the check of the old theme's artwork that refuses.
  EXPECT_EQ(controller->feedback()->message,
            ThemeApplicationError::description(ThemeApplicationError::Case::unverifiedUndoTheme));
  EXPECT_EQ(store->snapshot().activeTheme->id, 8);
  EXPECT_TRUE(holdsNoLease());
}

TEST_F(ThemeController, ReplacingAThemeWhoseArtworkIsGoneStillAppliesButOffersAnUndoWithoutATheme) {
  makeController();
  applyAndSettle(makeCatalogTheme(7, kTwoApps));
  const std::vector<library::Icon> icons = storage->allIcons();
  // One missing icon of the two is enough for theme 7 to stop counting as verified.
  storage->removeIcons(icons.front());
  settle();
  applyAndSettle(makeCatalogTheme(8, {{"com.example.gamma", 3}}));
  EXPECT_EQ(store->snapshot().activeTheme->id, 8);
  ASSERT_TRUE(controller->feedback().has_value());
  EXPECT_EQ(controller->feedback()->kind, Feedback::Kind::success);
  ASSERT_TRUE(controller->feedback()->undoTarget.has_value());
  // The target has the same form as after a first apply. Undoing would leave no theme active
  // instead of bringing back one with missing artwork.
  EXPECT_FALSE(controller->feedback()->undoTarget->theme.has_value());
}

// ---- restore ----------------------------------------------------------------------------------------------------

rules::AppliedTargetRecord themeRecord(const fs::path& application, const std::string& bundle, std::int64_t themeID,
                                       rules::AppliedTargetStatus status) {
  rules::AppliedTargetRecord r;
  r.targetIdentity = rules::RuleTargetIdentity::application(bundle);
  r.pathHint = application.string();
  r.targetKind = rules::RuleTargetKind{rules::RuleTargetKind::Application{bundle, bundle}};
  // The id in this source is what assigns the record to a theme; the version and assignment id are
  // the same in every record.
  r.source = rules::ResolvedRuleSource{rules::ResolvedRuleSource::Theme{themeID, "3", "1"}};
  r.icon = rules::RuleIconReference::libraryIcon("icon");
  r.status = std::move(status);
  return r;
}

// Theme 7 on an installed application, as a finished apply leaves it in the ledger.
void recordThemeOnInstalledAlpha(ThemeControllerFixture& f) {
  const fs::path alpha = f.installApplication("com.example.alpha");
  f.store->replaceAppliedLedger({themeRecord(alpha, "com.example.alpha", 7, rules::AppliedTargetStatus::active())},
                                std::nullopt);
}

TEST_F(ThemeController, RestorableTargetsAreTheThemesLiveRecordsOfInstalledApplications) {
  makeController();
  const fs::path alpha = installApplication("com.example.alpha");
  const fs::path beta = installApplication("com.example.beta");
  const fs::path gamma = installApplication("com.example.gamma");
  // For theme 7 the active and the quarantined record count, while the failed one and the one
  // whose application is gone do not. Gamma counts for theme 8 through its own active record. The
  // second alpha record cannot change the result, which is a set.
  const std::vector<rules::AppliedTargetRecord> ledger = {
      themeRecord(alpha, "com.example.alpha", 7, rules::AppliedTargetStatus::active()),
      themeRecord(beta, "com.example.beta", 7, rules::AppliedTargetStatus::quarantined("odd")),
      themeRecord(gamma, "com.example.gamma", 7, rules::AppliedTargetStatus::failed("no")),
      themeRecord(gamma, "com.example.gamma", 8, rules::AppliedTargetStatus::active()),
      themeRecord(dir / "Applications" / "gone.app", "com.example.gone", 7, rules::AppliedTargetStatus::active()),
      themeRecord(alpha, "com.example.alpha", 7, rules::AppliedTargetStatus::pendingApply()),
  };
  EXPECT_EQ(Controller::restorableApplicationTargets(ledger, 7, *classifier),
            (std::set<std::string>{"com.example.alpha", "com.example.beta"}));
  EXPECT_EQ(Controller::restorableApplicationTargets(ledger, 8, *classifier), (std::set<std::string>{"com.example.gamma"}));
  EXPECT_TRUE(Controller::restorableApplicationTargets(ledger, 9, *classifier).empty());
}

TEST_F(ThemeController, RestoreWithNothingToRestoreWarnsAndClearsTheFailedMark) {
  makeController();
  recordThemeOnInstalledAlpha(*this);
  // The first restore is made to fail in order to set the failed mark for theme 7, which the
  // second restore must then clear.
  nextReport.failed = 1;
  controller->restoreTheme(7, *store);
  settle();
  ASSERT_EQ(controller->failedRestoreCollectionID(), std::optional<std::int64_t>(7));

  // Theme 9 has no records, so the entry answers within the call and no settling is needed before
  // the checks.
  controller->restoreTheme(9, *store);
  ASSERT_TRUE(controller->feedback().has_value());
  EXPECT_EQ(controller->feedback()->kind, Feedback::Kind::warning);
  EXPECT_EQ(controller->feedback()->message, "No installed apps currently need restoring.");
  // The mark belonged to theme 7 and is cleared although the request was for theme 9.
  EXPECT_FALSE(controller->failedRestoreCollectionID().has_value());
  EXPECT_FALSE(controller->phase().has_value());
  EXPECT_TRUE(holdsNoLease());
}

TEST_F(ThemeController, RestoreReconcilesTheApplicationsAndTracksFailures) {
  makeController();
  recordThemeOnInstalledAlpha(*this);
  nextReport.failed = 1;
  controller->restoreTheme(7, *store);
  EXPECT_EQ(controller->phase(), ThemeApplicationPhase::restoring(7));
  settle();
  ASSERT_EQ(reconciles.size(), 1u);
  EXPECT_EQ(reconciles[0].bundleIdentifiers, std::set<std::string>{"com.example.alpha"});
  EXPECT_EQ(controller->failedRestoreCollectionID(), std::optional<std::int64_t>(7));
  EXPECT_FALSE(controller->feedback()->undoTarget.has_value());

  // The scripted report is kept between runs, so it has to be reset or the second restore would
  // fail as well.
  nextReport = {};
  nextReport.restored = 1;
  controller->restoreTheme(7, *store);
  settle();
  EXPECT_FALSE(controller->failedRestoreCollectionID().has_value());
  // Each restore opens its own approval transaction before reconciling; the second does not reuse
  // the first one's.
  EXPECT_EQ(events, (std::vector<std::string>{"approval", "reconcile", "approval", "reconcile"}));
  EXPECT_TRUE(holdsNoLease());
}

TEST_F(ThemeController, ARestoreCancelledBeforeItsTokenChangesNothingAndEndsItsLease) {
  makeController();
  recordThemeOnInstalledAlpha(*this);
  // With the token held by the test, the restore has published its phase but cannot begin its
  // work.
  auto held = runToEnd(main, coordinator->acquire());
  ASSERT_TRUE(held.value.value_or(false));
  controller->restoreTheme(7, *store);
  settle();
  EXPECT_EQ(controller->phase(), ThemeApplicationPhase::restoring(7));
  controller->cancelRunningTask();
  settle();
  EXPECT_FALSE(controller->phase().has_value());
  EXPECT_TRUE(coordinator->ordinaryLeases().empty());
  EXPECT_TRUE(reconciles.empty());
  // A cancelled restore ends quietly: the phase and the lease go, but no warning or error is
  // shown.
  EXPECT_FALSE(controller->feedback().has_value());
  // The test gives back the token it took itself; the cancelled run never received it.
  coordinator->release();
}

// ---- removal and local themes -----------------------------------------------------------------------------------

TEST_F(ThemeController, RemovingTheActiveThemeOffersUndoOnlyWhileItsArtworkVerifies) {
  for (const bool artworkKept : {true, false}) {
    SCOPED_TRACE(artworkKept);
    restart();
    makeController();
    applyAndSettle(makeCatalogTheme(7, kTwoApps));
    if (!artworkKept) {
      const std::vector<library::Icon> icons = storage->allIcons();
      storage->removeIcons(icons.front());
      settle();
    }
    reconciles.clear();
    controller->removeActiveTheme(*store, *storage);
    EXPECT_EQ(controller->phase(), ThemeApplicationPhase::restoring(7));
    settle();
    // The removal goes through in both cases. Missing artwork takes away only the offer to undo
    // it.
    EXPECT_FALSE(store->snapshot().activeTheme.has_value());
    ASSERT_EQ(reconciles.size(), 1u);
    EXPECT_EQ(reconciles[0].bundleIdentifiers, (std::set<std::string>{"com.example.alpha", "com.example.beta"}));
    ASSERT_TRUE(controller->feedback().has_value());
    EXPECT_EQ(controller->feedback()->undoTarget.has_value(), artworkKept);
    EXPECT_EQ(controller->canUndoLastChange(*store), artworkKept);
    EXPECT_TRUE(holdsNoLease());
  }
}

TEST_F(ThemeController, ALocalThemeIsActivatedFromItsLibraryIcons) {
  makeController();
  const CatalogTheme source = makeCatalogTheme(7, kTwoApps);
  serve(source);
  const auto policy = library::MarketplaceIconInstallPolicy::reuseValidatedAsset();
  // Puts the icon in the library first, because a local theme names its icons by library id and
  // has no address to download from.
  const auto alpha = prepare(library::RemoteIcon{{}, {}, 101, "Alpha", downloadURLFor(1), "", 7}, *storage, policy);
  ASSERT_TRUE(alpha.has_value());
  const library::LocalIconTheme local{-4, "Mine", 2, {{"com.example.alpha", alpha->icon.stringId}}};
  controller->applyLocalTheme(local, *store, *storage);
  EXPECT_EQ(controller->phase(), ThemeApplicationPhase::preparing(-4));
  settle();
  ASSERT_TRUE(store->snapshot().activeTheme.has_value());
  EXPECT_EQ(store->snapshot().activeTheme->id, -4);
  EXPECT_EQ(phases, (std::vector<std::optional<ThemeApplicationPhase>>{
                        ThemeApplicationPhase::preparing(-4), ThemeApplicationPhase::applying(-4), std::nullopt}));
  ASSERT_TRUE(controller->feedback().has_value());
  EXPECT_TRUE(controller->feedback()->undoTarget.has_value());
  // All artwork is already in the library, so activation must not ask for a download.
  EXPECT_TRUE(batches.empty());
  EXPECT_TRUE(holdsNoLease());
}

TEST_F(ThemeController, ALocalThemeFailsBeforeThePreflightWhenAnIconIsMissingAndShowsThePreflightsOwnText) {
  makeController(true, /*withPreflight=*/true);
  installApplication("com.example.alpha");
  controller->applyLocalTheme(library::LocalIconTheme{-4, "Mine", 2, {{"com.example.alpha", "missing"}}}, *store,
                              *storage);
  settle();
  ASSERT_TRUE(controller->feedback().has_value());
  EXPECT_EQ(controller->feedback()->kind, Feedback::Kind::error);
  // The application is installed, so the preflight would be due. An empty event list shows that
  // the missing icon stops the run even before the approval transaction.
  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(controller->phase().has_value());

  const CatalogTheme source = makeCatalogTheme(7, kTwoApps);
  serve(source);
  const auto alpha = prepare(library::RemoteIcon{{}, {}, 101, "Alpha", downloadURLFor(1), "", 7}, *storage,
                             library::MarketplaceIconInstallPolicy::reuseValidatedAsset());
  ASSERT_TRUE(alpha.has_value());
  // This is the same code 1 that gives a catalog theme a warning and a recovery action. For a
  // local theme the helper's text is shown unchanged, as an error and without an action.
  preflightError = platform::Error{"orvex.Quillet.PrivilegedHelper", 1, nlohmann::json::object(), "Turned off."};
  controller->applyLocalTheme(library::LocalIconTheme{-4, "Mine", 2, {{"com.example.alpha", alpha->icon.stringId}}},
                              *store, *storage);
  settle();
  ASSERT_TRUE(controller->feedback().has_value());
  EXPECT_EQ(controller->feedback()->kind, Feedback::Kind::error);
  EXPECT_EQ(controller->feedback()->message, "Turned off.");
  EXPECT_FALSE(controller->feedback()->recoveryAction.has_value());
  EXPECT_FALSE(store->snapshot().activeTheme.has_value());
  EXPECT_TRUE(holdsNoLease());
}

// ---- catalog import preparation ------------------------------------------------------------------------------------

std::string libraryErrorText(const std::exception_ptr& error) {
  // Rethrowing is the way to read the type inside an exception_ptr. The pointer must not be null,
  // so this is meant for outcomes that ended in an error.
  try {
    std::rethrow_exception(error);
  } catch (const library::LocalLibraryError& e) {
    return e.what();
  } catch (...) {
    return "(other)";
  }
}

TEST_F(ThemeController, ImportPreparationGivesOneEntryPerAssignmentWithItsLibraryImage) {
  makeController();
  std::vector<AssignmentSpec> seven;
  // Application 2 reuses icon 1, so the icons are 1, 1, 3, 4, 5, 6, 7: seven assignments with six
  // different images.
  for (int i = 1; i <= 7; ++i) seven.push_back({"com.example.app" + std::to_string(i), i == 2 ? 1 : i});
  const CatalogTheme theme = makeCatalogTheme(7, seven);
  serve(theme);

  // The last argument asks for a preview, which is limited to the first three of the seven
  // assignments. Their icons are 1, 1 and 3, hence two downloads.
  const auto preview = runToEnd(main, controller->prepareCatalogThemeImport(theme.theme, *marketplace, *storage, true));
  ASSERT_TRUE(preview.value.has_value()) << libraryErrorText(preview.error);
  ASSERT_EQ(preview.value->size(), 3u);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].size(), 2u);  // the first two assignments share one download
  EXPECT_EQ((*preview.value)[0].imagePath, (*preview.value)[1].imagePath);
  EXPECT_EQ((*preview.value)[1].bundleIdentifier, "com.example.app2");
  EXPECT_EQ((*preview.value)[2].name, "App 3");
  // Comparing the bytes proves that the entry's path leads to the image of its own assignment and
  // that sharing icon 1 has not shifted the later ones.
  EXPECT_EQ(readBytes((*preview.value)[2].imagePath), theme.images.at(downloadURLFor(3)));

  const auto full = runToEnd(main, controller->prepareCatalogThemeImport(theme.theme, *marketplace, *storage, false));
  ASSERT_TRUE(full.value.has_value());
  EXPECT_EQ(full.value->size(), 7u);
  // Import preparation only fills the library. It uses neither the phase nor the feedback of theme
  // actions, and it activates nothing.
  EXPECT_FALSE(controller->phase().has_value());
  EXPECT_FALSE(controller->feedback().has_value());
  EXPECT_TRUE(holdsNoLease());
  EXPECT_FALSE(store->snapshot().activeTheme.has_value());
}

TEST_F(ThemeController, ImportPreparationFailuresNameTheirLibraryError) {
  struct Case {
    const char* name;
    bool batch;
    std::function<void(ThemeControllerFixture&, CatalogTheme&)> script;
    std::string expected;
  };
  const std::string invalidTheme = library::LocalLibraryError::invalidTheme().what();
  // Missing or invalid assignment data gives invalidTheme, and an unusable batch as a whole gives
  // cannotSave. A fault in one asset gives invalidImage with the label of its assignment, so index
  // 1 is reported as "App 2".
  const std::vector<Case> cases = {
      {"no data", true, [](auto& f, auto& t) { f.served.erase(t.theme.id); }, invalidTheme},
      {"validation fails", true, [](auto& f, auto& t) { f.served[t.theme.id]->assignments[0].label = "X"; }, invalidTheme},
      {"batch answers nothing", true, [](auto& f, auto&) { f.batchAnswersNothing = true; },
       library::LocalLibraryError::cannotSave().what()},
      {"batch count differs", true, [](auto& f, auto&) { f.tamperBatch = [](auto& a) { a.pop_back(); }; },
       library::LocalLibraryError::cannotSave().what()},
      {"single install fails second", false, [](auto& f, auto&) { f.failingSingleInstalls = {downloadURLFor(2)}; },
       library::LocalLibraryError::invalidImage("App 2").what()},
      {"digest differs", true, [](auto& f, auto&) { f.tamperBatch = [](auto& a) { a[1].sha256 = std::string(64, 'f'); }; },
       library::LocalLibraryError::invalidImage("App 2").what()},
      // The library icon's location is a web address: no local image path, so no entry.
      {"image is a web address", true,
       [](auto& f, auto&) {
         f.tamperBatch = [](auto& a) { a[0].icon.localImageURLString = "https://example.com/icon.png"; };
       },
       library::LocalLibraryError::invalidImage("App 1").what()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    makeController(c.batch);
    CatalogTheme theme = makeCatalogTheme(7, {{"com.example.alpha", 1}, {"com.example.beta", 2}, {"com.example.gamma", 3}});
    serve(theme);
    // The script must run after serve(), because the first two cases remove or alter the data that
    // was just served.
    c.script(*this, theme);
    const auto outcome = runToEnd(main, controller->prepareCatalogThemeImport(theme.theme, *marketplace, *storage, false));
    ASSERT_TRUE(outcome.done);
    EXPECT_FALSE(outcome.value.has_value());
    EXPECT_EQ(libraryErrorText(outcome.error), c.expected);
    EXPECT_FALSE(controller->feedback().has_value());
    // Without a batch closure the icon stored before the failure stays in the library.
    if (!c.batch) {
      // Icon 1 was stored before icon 2 failed, and it is kept. A failed apply, by contrast,
      // removes the icons it created.
      EXPECT_EQ(storage->allIcons().size(), 1u);
    }
  }
}

TEST_F(ThemeController, ImportPreparationRefusesMoreThan512AssignmentsBeforePreparingAnything) {
  makeController();
  // The two counts lie on either side of the limit: 513 is refused and 512 is let through.
  for (const int count : {513, 512}) {
    SCOPED_TRACE(count);
    std::vector<AssignmentSpec> specs;
    for (int i = 1; i <= count; ++i) specs.push_back({"com.example.app" + std::to_string(i), i});
    // The ids differ (553 and 552), so the second round cannot meet assignments cached by the
    // first. Every assignment has its own icon number, so none are merged.
    const CatalogTheme theme = makeCatalogTheme(40 + count, specs, 3, /*withImages=*/false);
    serve(theme);
    // Forgets the previous round, so the counts below describe this preparation alone.
    batches.clear();
    const auto outcome = runToEnd(main, controller->prepareCatalogThemeImport(theme.theme, *marketplace, *storage, false));
    if (count == 513) {
      EXPECT_EQ(libraryErrorText(outcome.error), library::LocalLibraryError::tooLarge().what());
      EXPECT_TRUE(batches.empty());
    } else {
      // It proceeds to preparation (which fails here for want of images).
      EXPECT_EQ(batches.size(), 1u);
    }
  }
}

}  // namespace
}  // namespace quillet::mutations::testing
