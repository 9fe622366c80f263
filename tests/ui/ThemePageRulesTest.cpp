// The theme pages' rules by tables: the action state of a theme (running phases, failed IDs, restores, the
// active theme's version and manifest), its narrowing for catalog themes without a descriptor, what the primary
// button does, the catalog status row and the catalog page's content.
#include <gtest/gtest.h>

#include "catalog/MarketplaceStore.h"
#include "ui/model/ThemePageRules.h"

namespace quillet::ui {
namespace {

using State = mutations::CollectionThemeActionState;
using Phase = mutations::ThemeApplicationPhase;

// Sixty-four hexadecimal characters, the length of a SHA-256 in hex, so these pass as digests. A
// text such as "not-a-digest" makes the theme count as having no descriptor.
const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');

// The digest is absent unless given. In the catalog comparison an active theme without one never
// equals a catalog digest and so asks for an update.
rules::ActiveIconTheme active(std::int64_t id, std::string version, std::optional<std::string> digest = std::nullopt) {
  rules::ActiveIconTheme theme;
  theme.id = id;
  theme.name = "Active";
  theme.version = std::move(version);
  theme.assignmentManifestSHA256 = std::move(digest);
  return theme;
}

// The flag picks between an application and a file system item as the target. The ledger rule
// counts only applications, so both kinds are needed to show that items are ignored.
rules::AppliedTargetRecord record(bool application, rules::AppliedTargetStatus status, std::int64_t themeID) {
  rules::AppliedTargetRecord value;
  value.targetIdentity = application ? rules::RuleTargetIdentity::application("com.example.app")
                                     : rules::RuleTargetIdentity::fileSystem(1, 2, 3, 4, 5);
  value.status = std::move(status);
  value.source = rules::ResolvedRuleSource{rules::ResolvedRuleSource::Theme{themeID, "1", "a"}};
  return value;
}

// The version and digest together form the descriptor. A missing version, version 0 or a malformed
// digest each leave the theme without one.
library::RemoteTheme catalogTheme(std::int64_t id, std::optional<std::int64_t> version,
                                  std::optional<std::string> digest) {
  library::RemoteTheme theme;
  theme.id = id;
  theme.name = "Catalog";
  theme.iconCount = 3;
  theme.assignmentCount = 3;
  theme.assignmentVersion = version;
  theme.assignmentManifestSHA256 = std::move(digest);
  return theme;
}

TEST(ThemeActionState, FirstMatchingRuleDecides) {
  // The theme asked about is 7 in every case, and its version is "3" unless a case says otherwise.
  // The context holds what the panel knows; the three flags are passed beside it.
  struct Case {
    const char* what;
    ThemeActionContext context;
    std::string version = "3";
    bool isCurrentManifest = true;
    bool isApplicable = true;
    bool needsRetry = false;
    State expected;
  };
  // Ignores the ledger and answers only by the id asked for, so a case can grant restorable
  // applications to one theme without building records.
  auto restorableFor = [](std::int64_t id) {
    return [id](const std::vector<rules::AppliedTargetRecord>&, std::int64_t asked) { return asked == id; };
  };
  std::vector<Case> cases;
  // The flags after the expected state come in the order needsRetry, applicable, current manifest.
  // This differs from the order of the fields in Case, so read trailing booleans against this
  // list.
  auto add = [&](const char* what, auto setup, State expected, bool needsRetry = false, bool applicable = true,
                 bool current = true, std::string version = "3") {
    Case c{what, {}, std::move(version), current, applicable, needsRetry, expected};
    setup(c.context);
    cases.push_back(std::move(c));
  };
  add("nothing known: use", [](ThemeActionContext&) {}, State::use);
  add("no active theme, assignment request failed: retry", [](ThemeActionContext&) {}, State::retry, true);
  add("preparing this theme", [](ThemeActionContext& c) { c.phase = Phase::preparing(7); }, State::preparing);
  // Both facts name theme 7, so this case pins the order: the running phase is looked at before a
  // failed restore.
  add("applying this theme beats a failed restore",
      [](ThemeActionContext& c) { c.phase = Phase::applying(7); c.failedRestoreCollectionID = 7; }, State::applying);
  add("restoring this theme", [](ThemeActionContext& c) { c.phase = Phase::restoring(7); }, State::restoring);
  // A phase without an id must not be taken for theme 7, otherwise an anonymous restore would show
  // as running on every theme.
  add("restoring without a theme matches none",
      [](ThemeActionContext& c) { c.phase = Phase::restoring(std::nullopt); }, State::use);
  add("another theme's phase does not count", [](ThemeActionContext& c) { c.phase = Phase::preparing(8); },
      State::use);
  add("failed restore", [](ThemeActionContext& c) { c.failedRestoreCollectionID = 7; }, State::retryRestore);
  // Theme 8 is active while 7 still has applications to restore, so 7 offers to finish its restore
  // instead of offering use.
  add("replaced theme whose apps still carry icons",
      [&](ThemeActionContext& c) { c.activeTheme = active(8, "1"); c.hasRestorableApplications = restorableFor(7); },
      State::retryRestore);
  // Same restorable applications, but 7 is itself the active theme. Its icons are meant to be
  // there, so the version comparison decides.
  add("restorable apps of the active theme itself do not ask for a restore",
      [&](ThemeActionContext& c) { c.activeTheme = active(7, "3"); c.hasRestorableApplications = restorableFor(7); },
      State::reapply);
  add("failed reconciliation without an active theme",
      [](ThemeActionContext& c) { c.failedReconciliationCollectionID = 7; }, State::retry);
  // The two trailing flags are needsRetry false and applicable false. Applicability is checked
  // before the failed apply and the matching version, either of which would otherwise give another
  // state.
  add("active, not applicable any more: only removal",
      [](ThemeActionContext& c) { c.activeTheme = active(7, "3"); c.failedReconciliationCollectionID = 7; },
      State::restore, false, false);
  add("active, same version and manifest", [](ThemeActionContext& c) { c.activeTheme = active(7, "3"); },
      State::reapply);
  add("active, same version beats a failed apply",
      [](ThemeActionContext& c) { c.activeTheme = active(7, "3"); c.failedReconciliationCollectionID = 7; },
      State::reapply);
  // The active version is "2" and the theme offers "3". This is the plain outcome that the
  // following cases turn into a retry by adding a failure.
  add("active, new version", [](ThemeActionContext& c) { c.activeTheme = active(7, "2"); }, State::update);
  // The versions are equal and only the last flag is false, so a changed manifest is enough by
  // itself to ask for an update.
  add("active, new manifest", [](ThemeActionContext& c) { c.activeTheme = active(7, "3"); }, State::update, false,
      true, false);
  add("active, new version and a failed assignment request", [](ThemeActionContext& c) { c.activeTheme = active(7, "2"); },
      State::retry, true);
  // Being outdated alone would give update. The unfinished application record for theme 7 shows
  // that an apply was begun but not completed, so retry is offered.
  add("active, new version, an application still pending for this theme",
      [](ThemeActionContext& c) {
        c.activeTheme = active(7, "2");
        c.appliedLedger = {record(true, rules::AppliedTargetStatus::pendingApply(), 7)};
      },
      State::retry);
  // Each record misses the rule in one respect: the first is an item, the second belongs to theme
  // 9, the third is no longer pending. The result falls back to update.
  add("pending records of items, other themes or other states do not count",
      [](ThemeActionContext& c) {
        c.activeTheme = active(7, "2");
        c.appliedLedger = {record(false, rules::AppliedTargetStatus::pendingApply(), 7),
                           record(true, rules::AppliedTargetStatus::pendingApply(), 9),
                           record(true, rules::AppliedTargetStatus::active(), 7)};
      },
      State::update);
  // The active theme's version is "3" as well, but it is theme 8; equal versions mean nothing
  // across themes.
  add("another theme active", [](ThemeActionContext& c) { c.activeTheme = active(8, "3"); }, State::use);
  add("another theme active, failed apply of this one",
      [](ThemeActionContext& c) { c.activeTheme = active(8, "3"); c.failedReconciliationCollectionID = 7; },
      State::retry);
  // The record is the one that gave retry above. Here 7 is not the active theme, so the ledger is
  // not consulted for it.
  add("another theme active, pending ledger records only count for the active theme",
      [](ThemeActionContext& c) {
        c.activeTheme = active(8, "3");
        c.appliedLedger = {record(true, rules::AppliedTargetStatus::pendingApply(), 7)};
      },
      State::use);

  for (const Case& c : cases) {
    EXPECT_EQ(themeActionState(c.context, 7, c.version, c.isCurrentManifest, c.isApplicable, c.needsRetry),
              c.expected)
        << c.what;
  }
}

// Each row gives two results: the action state itself and what the collection page shows. They
// part only when the theme has no descriptor, where nullopt means no button.
TEST(ThemeActionState, CatalogThemeComparesDescriptorVersionAndManifest) {
  struct Case {
    const char* what;
    std::optional<rules::ActiveIconTheme> active;
    library::RemoteTheme theme;
    std::set<std::int64_t> failedAssignments;
    State expected;
    std::optional<State> onPage;
  };
  // The theme's numeric version 3 is compared with the active theme's text "3". With digest A on
  // both sides that gives reapply; digest B or version "2" on the active side gives update.
  const Case cases[] = {
      {"not active", std::nullopt, catalogTheme(7, 3, kDigestA), {}, State::use, State::use},
      {"active with the catalog's digest and version", active(7, "3", kDigestA), catalogTheme(7, 3, kDigestA), {},
       State::reapply, State::reapply},
      {"changed digest", active(7, "3", kDigestB), catalogTheme(7, 3, kDigestA), {}, State::update, State::update},
      {"active theme without digest", active(7, "3"), catalogTheme(7, 3, kDigestA), {}, State::update, State::update},
      {"changed version", active(7, "2", kDigestA), catalogTheme(7, 3, kDigestA), {}, State::update, State::update},
      {"changed version, assignment request failed", active(7, "2", kDigestA), catalogTheme(7, 3, kDigestA), {7},
       State::retry, State::retry},
      {"not active, assignment request failed", std::nullopt, catalogTheme(7, 3, kDigestA), {7}, State::retry,
       State::retry},
      {"no descriptor, not active: no button", std::nullopt, catalogTheme(7, std::nullopt, kDigestA), {}, State::use,
       std::nullopt},
      {"no descriptor, active: removal only", active(7, ""), catalogTheme(7, 3, "not-a-digest"), {}, State::restore,
       State::restore},
      {"no descriptor, failed request: no button", std::nullopt, catalogTheme(7, 0, kDigestA), {7}, State::retry,
       std::nullopt},
  };
  for (const Case& c : cases) {
    ThemeActionContext context;
    context.activeTheme = c.active;
    EXPECT_EQ(collectionActionState(context, c.theme, c.failedAssignments), c.expected) << c.what;
    EXPECT_EQ(collectionPageActionState(context, c.theme, c.failedAssignments), c.onPage) << c.what;
  }
  ThemeActionContext context;
  // Without a catalog theme to look at there is nothing to act on, whatever the context holds.
  EXPECT_EQ(collectionPageActionState(context, std::nullopt, {}), std::nullopt) << "favourite-only theme";
}

TEST(ThemeActionState, NarrowingKeepsOnlyRestoreStatesWithoutDescriptor) {
  const State all[] = {State::use,     State::update,    State::reapply,   State::retry,  State::retryRestore,
                       State::preparing, State::applying, State::restoring, State::restore};
  for (State state : all) {
    EXPECT_EQ(narrowedCollectionActionState(state, true), state);
    // Without a descriptor a theme cannot be applied, so states that lead to applying are dropped.
    // Undoing one that is already in place needs no descriptor, so these three survive.
    const bool kept = state == State::retryRestore || state == State::restoring || state == State::restore;
    EXPECT_EQ(narrowedCollectionActionState(state, false).has_value(), kept) << static_cast<int>(state);
  }
}

// A missing state, a running phase and a busy panel each lead to nothing. Otherwise retryRestore
// restores directly, while restore, the removal of an active theme, asks for confirmation first.
TEST(ThemePrimaryAction, RunningStatesAndBusyPanelDoNothing) {
  struct Case {
    std::optional<State> state;
    bool busy;
    ThemePrimaryAction expected;
  };
  const Case cases[] = {
      {std::nullopt, false, ThemePrimaryAction::nothing},
      {State::preparing, false, ThemePrimaryAction::nothing},
      {State::applying, false, ThemePrimaryAction::nothing},
      {State::restoring, false, ThemePrimaryAction::nothing},
      {State::use, true, ThemePrimaryAction::nothing},
      {State::retryRestore, true, ThemePrimaryAction::nothing},
      {State::use, false, ThemePrimaryAction::applyTheme},
      {State::update, false, ThemePrimaryAction::applyTheme},
      {State::reapply, false, ThemePrimaryAction::applyTheme},
      {State::retry, false, ThemePrimaryAction::applyTheme},
      {State::retryRestore, false, ThemePrimaryAction::restoreTheme},
      {State::restore, false, ThemePrimaryAction::confirmRemoval},
  };
  for (const Case& c : cases) EXPECT_EQ(themePrimaryAction(c.state, c.busy), c.expected);
}

TEST(ThemePages, CatalogStatusAndCollectionContent) {
  using catalog::CollectionCatalogState;
  // A loaded catalog has no status row at all, so the result is nullopt and not an empty
  // presentation.
  EXPECT_EQ(catalogStatusPresentation(CollectionCatalogState::loaded), std::nullopt);
  // Loading has progress in place of a symbol. Of the four states only failed offers a button,
  // since only there can trying again help.
  EXPECT_EQ(catalogStatusPresentation(CollectionCatalogState::loading),
            (CatalogStatusPresentation{std::nullopt, "Loading themes", true, std::nullopt}));
  EXPECT_EQ(catalogStatusPresentation(CollectionCatalogState::empty),
            (CatalogStatusPresentation{"square.stack.3d.up.slash", "No themes", false, std::nullopt}));
  EXPECT_EQ(catalogStatusPresentation(CollectionCatalogState::failed),
            (CatalogStatusPresentation{"exclamationmark.circle", "Can\u2019t load themes", false, "Retry"}));

  const std::vector<library::RemoteIcon> none;
  // One default icon is enough, because the content rule looks at whether the list is empty and
  // not at what is in it.
  const std::vector<library::RemoteIcon> some(1);
  // This and the next two calls set several conditions at once to fix the order: an unavailable
  // theme beats loading, loading beats failure, and failure beats icons that are already there.
  EXPECT_EQ(collectionContentKind(false, true, true, &some), CollectionContentKind::themeUnavailable);
  EXPECT_EQ(collectionContentKind(true, true, true, &some), CollectionContentKind::loading);
  EXPECT_EQ(collectionContentKind(true, false, true, &some), CollectionContentKind::failed);
  EXPECT_EQ(collectionContentKind(true, false, false, &some), CollectionContentKind::icons);
  EXPECT_EQ(collectionContentKind(true, false, false, &none), CollectionContentKind::noIcons);
  // A null list means the icons are not known yet and shows nothing. An empty list is a known
  // answer and shows the text for no icons, so the two must not be merged.
  EXPECT_EQ(collectionContentKind(true, false, false, nullptr), CollectionContentKind::nothing);

  // The flag says whether the page was opened from Favorites. Only the other case differs between
  // local themes and catalog collections.
  EXPECT_EQ(localThemeBackHelp(true), "Back to Favorites");
  EXPECT_EQ(localThemeBackHelp(false), "Back to Local");
  EXPECT_EQ(collectionBackHelp(true), "Back to Favorites");
  EXPECT_EQ(collectionBackHelp(false), "Back to all themes");
}

}  // namespace
}  // namespace quillet::ui
