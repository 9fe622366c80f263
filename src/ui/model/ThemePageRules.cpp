/*
 * Decides which action a theme's page offers, and runs that action and the page navigation on the
 * panel's model. themeActionContext gathers the controller's and the store's state,
 * themeActionState ranks it into one state, and themePrimaryAction reduces that state to a command
 * which the perform functions carry out. The rules in the first half work on plain values, without
 * the model. The open functions record where the user came from as the detail origin, and the
 * close functions read it to choose the page to return to.
 */
#include "ui/model/ThemePageRules.h"

#include <algorithm>

#include "catalog/MarketplaceStore.h"

namespace quillet::ui {

using mutations::CollectionThemeActionState;
using mutations::ThemeApplicationPhase;

namespace {

// Looks for an application target whose apply is still pending and whose source is this theme.
// Records of other target kinds, or with a source other than a theme, do not count.
bool hasPendingThemeApplication(const std::vector<rules::AppliedTargetRecord>& ledger, std::int64_t themeID) {
  return std::any_of(ledger.begin(), ledger.end(), [&](const rules::AppliedTargetRecord& record) {
    if (!record.targetIdentity.isApplication() || !record.status.isPendingApply()) return false;
    const auto* theme = std::get_if<rules::ResolvedRuleSource::Theme>(&record.source.value);
    return theme != nullptr && theme->themeID == themeID;
  });
}

}  // namespace

// The order of the checks is the priority: a running operation on this theme, then an unfinished
// restore, then the apply states. isApplicable is consulted only for the active theme, so use can
// come back for a theme that cannot be applied; collection pages filter that through
// narrowedCollectionActionState.
CollectionThemeActionState themeActionState(const ThemeActionContext& context, std::int64_t themeID,
                                            const std::string& versionText, bool isCurrentManifest,
                                            bool isApplicable, bool needsRetry) {
  const bool isThisActive = context.activeTheme && context.activeTheme->id == themeID;

  // A phase that belongs to another theme, or to none, does not affect this theme's state.
  // Blocking the action while something else runs is left to the isBusy argument of
  // themePrimaryAction.
  if (context.phase && context.phase->collectionID && *context.phase->collectionID == themeID) {
    switch (context.phase->kind) {
      case ThemeApplicationPhase::Kind::preparing: return CollectionThemeActionState::preparing;
      case ThemeApplicationPhase::Kind::applying: return CollectionThemeActionState::applying;
      case ThemeApplicationPhase::Kind::restoring: return CollectionThemeActionState::restoring;
    }
  }

  if (context.failedRestoreCollectionID == themeID) return CollectionThemeActionState::retryRestore;
  // The active theme is left out because its applied icons are expected to be in place, not
  // leftovers to restore. An unset callback counts as nothing to restore, and testing it last
  // avoids the lookup where it is not needed.
  if (!isThisActive && context.hasRestorableApplications &&
      context.hasRestorableApplications(context.appliedLedger, themeID)) {
    return CollectionThemeActionState::retryRestore;
  }

  // Pending records in the ledger matter only for the active theme, while a failed reconciliation
  // counts for an inactive one too.
  const bool failedApply = context.failedReconciliationCollectionID == themeID ||
                           (isThisActive && hasPendingThemeApplication(context.appliedLedger, themeID));
  const bool wantsRetry = needsRetry || failedApply;

  if (!context.activeTheme) return wantsRetry ? CollectionThemeActionState::retry : CollectionThemeActionState::use;
  if (isThisActive) {
    // Tested before the retry cases: an active theme that cannot be applied again can only be
    // taken off, even after a failed apply.
    if (!isApplicable) return CollectionThemeActionState::restore;
    // Wins over a retry. With version "3" active and "3" offered under the same manifest, the
    // result is reapply even after a failed apply; with "2" active it is retry after a failure and
    // update otherwise. All three lead to the same command in themePrimaryAction.
    if (isCurrentManifest && context.activeTheme->version == versionText) return CollectionThemeActionState::reapply;
    if (wantsRetry) return CollectionThemeActionState::retry;
    return CollectionThemeActionState::update;
  }
  return wantsRetry ? CollectionThemeActionState::retry : CollectionThemeActionState::use;
}

CollectionThemeActionState collectionActionState(const ThemeActionContext& context, const library::RemoteTheme& theme,
                                                 const std::set<std::int64_t>& failedAssignmentCollectionIDs) {
  const auto descriptor = mutations::RemoteThemeApplicationDescriptor::make(theme);
  // Without a descriptor the version text is empty and the digest is missing, but neither decides
  // anything then: isApplicable is false, so themeActionState returns before it compares them.
  const std::string versionText = descriptor ? std::to_string(descriptor->assignmentVersion) : std::string();
  const std::optional<std::string> activeDigest =
      context.activeTheme ? context.activeTheme->assignmentManifestSHA256 : std::nullopt;
  const std::optional<std::string> catalogDigest =
      descriptor ? std::optional<std::string>(descriptor->assignmentManifestSHA256) : std::nullopt;
  // Two missing digests compare equal, and a missing one differs from a present one. The result is
  // used only when this theme is the active one, so a digest of another active theme does no harm.
  const bool isCurrentManifest = activeDigest == catalogDigest;
  const bool needsRetry = failedAssignmentCollectionIDs.count(theme.id) != 0;
  return themeActionState(context, theme.id, versionText, isCurrentManifest, descriptor.has_value(), needsRetry);
}

// Without a descriptor there is nothing to apply, so the states that lead to applying become no
// action. The restore states stay, because restoring needs only the theme's id and the appearance
// store.
std::optional<CollectionThemeActionState> narrowedCollectionActionState(CollectionThemeActionState state,
                                                                        bool hasDescriptor) {
  if (hasDescriptor) return state;
  switch (state) {
    case CollectionThemeActionState::retryRestore:
    case CollectionThemeActionState::restoring:
    case CollectionThemeActionState::restore: return state;
    default: return std::nullopt;
  }
}

// Gives no state when the catalog theme is absent, which themePrimaryAction in turn maps to
// nothing.
std::optional<CollectionThemeActionState> collectionPageActionState(
    const ThemeActionContext& context, const std::optional<library::RemoteTheme>& catalogTheme,
    const std::set<std::int64_t>& failedAssignmentCollectionIDs) {
  if (!catalogTheme) return std::nullopt;
  const bool hasDescriptor = mutations::RemoteThemeApplicationDescriptor::make(*catalogTheme).has_value();
  return narrowedCollectionActionState(collectionActionState(context, *catalogTheme, failedAssignmentCollectionIDs),
                                       hasDescriptor);
}

// Several states share one command: the state still tells a view how to label the action, while
// this mapping decides what it does. Removal of an active theme goes through a confirmation, but a
// retried restore starts at once.
ThemePrimaryAction themePrimaryAction(std::optional<CollectionThemeActionState> state, bool isBusy) {
  if (!state || isBusy) return ThemePrimaryAction::nothing;
  switch (*state) {
    case CollectionThemeActionState::preparing:
    case CollectionThemeActionState::applying:
    case CollectionThemeActionState::restoring: return ThemePrimaryAction::nothing;
    case CollectionThemeActionState::retryRestore: return ThemePrimaryAction::restoreTheme;
    case CollectionThemeActionState::restore: return ThemePrimaryAction::confirmRemoval;
    case CollectionThemeActionState::use:
    case CollectionThemeActionState::update:
    case CollectionThemeActionState::reapply:
    case CollectionThemeActionState::retry: return ThemePrimaryAction::applyTheme;
  }
  return ThemePrimaryAction::nothing;
}

// No value means there is no status to show, as with a loaded catalog. Only the failed state
// offers a Retry label.
std::optional<CatalogStatusPresentation> catalogStatusPresentation(catalog::CollectionCatalogState state) {
  switch (state) {
    case catalog::CollectionCatalogState::loading:
      return CatalogStatusPresentation{std::nullopt, "Loading themes", true, std::nullopt};
    case catalog::CollectionCatalogState::loaded: return std::nullopt;
    case catalog::CollectionCatalogState::empty:
      return CatalogStatusPresentation{"square.stack.3d.up.slash", "No themes", false, std::nullopt};
    case catalog::CollectionCatalogState::failed:
      return CatalogStatusPresentation{"exclamationmark.circle", "Can\u2019t load themes", false, "Retry"};
  }
  return std::nullopt;
}

// The first match wins, so loading hides an earlier failure as well as icons already at hand, and
// a failure hides icons too. A null icons pointer means no list is available, which is different
// from an empty list: the former shows nothing, the latter the no-icons state.
CollectionContentKind collectionContentKind(bool hasTheme, bool isLoading, bool hasFailed,
                                            const std::vector<library::RemoteIcon>* icons) {
  if (!hasTheme) return CollectionContentKind::themeUnavailable;
  if (isLoading) return CollectionContentKind::loading;
  if (hasFailed) return CollectionContentKind::failed;
  if (icons != nullptr) return icons->empty() ? CollectionContentKind::noIcons : CollectionContentKind::icons;
  return CollectionContentKind::nothing;
}

std::string localThemeBackHelp(bool originIsFavorites) {
  return originIsFavorites ? "Back to Favorites" : "Back to Local";
}

std::string collectionBackHelp(bool originIsFavorites) {
  return originIsFavorites ? "Back to Favorites" : "Back to all themes";
}

}  // namespace quillet::ui

// ---- over the panel's model ----

#include "library/IconStorage.h"
#include "mutations/IconActionController.h"
#include "mutations/ThemeApplicationController.h"
#include "rules/AppearanceStore.h"

namespace quillet::ui {

// The callback in the context keeps a reference to the theme controller, so the context must not
// be used after the controller is gone. Build a new context for each evaluation, since the phase
// and failure ids are read at the time of the call.
ThemeActionContext themeActionContext(const IconSelectorModel& model) {
  const mutations::ThemeApplicationController& themes = model.themeActions();
  const rules::AppearanceSnapshot& snapshot = model.appearanceStore().snapshot();
  ThemeActionContext context;
  context.phase = themes.phase();
  context.failedReconciliationCollectionID = themes.failedReconciliationCollectionID();
  context.failedRestoreCollectionID = themes.failedRestoreCollectionID();
  context.activeTheme = snapshot.activeTheme;
  context.appliedLedger = snapshot.appliedLedger;
  // Asked only for a theme that is not the active one; the classifier behind it looks at installed copies.
  context.hasRestorableApplications = [&themes](const std::vector<rules::AppliedTargetRecord>& ledger,
                                                std::int64_t themeID) {
    return !themes.restorableApplicationTargets(ledger, themeID).empty();
  };
  return context;
}

// A local theme has no manifest digest to compare, so that check is passed as true and the version
// alone separates reapply from update: active "4" against theme version 4 is reapply, active "3"
// is update. A retry can come only from the failures in the context.
CollectionThemeActionState localThemeActionState(const IconSelectorModel& model, const library::LocalIconTheme& theme) {
  return themeActionState(themeActionContext(model), theme.id, std::to_string(theme.version), true, theme.isValid(),
                          false);
}

// The catalog is searched first, so its entry wins over the summary kept with a favourite. The
// fallback lets a favourite's page open while the catalog does not list the theme; the flag tells
// the two sources apart.
std::optional<CollectionPageTheme> collectionPageTheme(const IconSelectorModel& model, std::int64_t themeID) {
  for (const library::RemoteTheme& theme : model.marketplace().collections()) {
    if (theme.id == themeID) return CollectionPageTheme{theme, true};
  }
  for (const library::ThemeFavorite& favorite : model.iconStorage().themeFavorites()) {
    if (favorite.id == themeID) return CollectionPageTheme{favorite.catalogThemeSummary(), false};
  }
  return std::nullopt;
}

void openLocalTheme(IconSelectorModel& model, const library::LocalIconTheme& theme) {
  const std::int64_t id = theme.id;  // the theme may be an element of a list that a change below replaces
  // The current route has to be read before setRoute replaces it, as it is what the detail origin
  // is derived from.
  const bool fromFavorites = model.state().route.kind == LibraryRoute::Kind::favorites;
  model.setDetailOrigin(fromFavorites ? LibraryRoute::favorites() : LibraryRoute::local());
  model.setSearchText(std::string());
  model.setRoute(LibraryRoute::localTheme(id));
}

void openCollectionCard(IconSelectorModel& model, const library::RemoteTheme& theme, bool clearsSearch) {
  // Taken before the search text changes, for the same reason as in openLocalTheme: the reference
  // may point into a list that the change replaces.
  const std::int64_t id = theme.id;
  if (clearsSearch) model.setSearchText(std::string());
  openCollection(model, id);
}

// Any route other than the favourites is recorded as the list of all collections. The icons are
// requested once the route already points at the collection.
void openCollection(IconSelectorModel& model, std::int64_t themeID) {
  const bool fromFavorites = model.state().route.kind == LibraryRoute::Kind::favorites;
  model.setDetailOrigin(fromFavorites ? LibraryRoute::favorites() : LibraryRoute::allCollections());
  model.setRoute(LibraryRoute::collection(themeID));
  model.marketplace().loadIcons(themeID, false);
}

// An origin other than the favourites leads back to the local list, so a valid page is chosen
// whatever the origin holds.
void closeLocalThemePage(IconSelectorModel& model) {
  const bool toFavorites = model.state().detailOrigin.kind == LibraryRoute::Kind::favorites;
  model.setRoute(toFavorites ? LibraryRoute::favorites() : LibraryRoute::local());
}

void closeCollectionPage(IconSelectorModel& model) {
  const bool toFavorites = model.state().detailOrigin.kind == LibraryRoute::Kind::favorites;
  model.setRoute(toFavorites ? LibraryRoute::favorites() : LibraryRoute::allCollections());
}

void performLocalThemeAction(IconSelectorModel& model, const library::LocalIconTheme& argument,
                             std::optional<CollectionThemeActionState> state) {
  // Copied because the calls below change the model, and the argument may refer to an element the
  // model owns.
  const library::LocalIconTheme theme = argument;
  // The state comes from the caller, but busy is read afresh here, so work that began after the
  // state was derived still blocks the action.
  const ThemePrimaryAction action = themePrimaryAction(state, model.isLibraryBusy());
  if (action == ThemePrimaryAction::nothing) return;
  // Earlier feedback is cleared only once an action is certain to follow; a click without effect
  // leaves it in view.
  model.iconActions().dismissFeedback();
  switch (action) {
    case ThemePrimaryAction::restoreTheme: return model.themeActions().restoreTheme(theme.id, model.appearanceStore());
    // Only raises the confirmation; nothing is restored at this point.
    case ThemePrimaryAction::confirmRemoval: return model.setShowsRemoveThemeConfirmation(true);
    case ThemePrimaryAction::applyTheme:
      return model.themeActions().applyLocalTheme(theme, model.appearanceStore(), model.iconStorage());
    case ThemePrimaryAction::nothing: return;
  }
}

// Follows performLocalThemeAction, with the catalog theme optional: without it even a restore is
// not started. The restore uses themeID, while applying needs the whole theme and the marketplace.
void performCollectionAction(IconSelectorModel& model, const std::optional<library::RemoteTheme>& argument,
                             std::optional<CollectionThemeActionState> state, std::int64_t themeID) {
  if (!argument) return;
  const library::RemoteTheme theme = *argument;
  const ThemePrimaryAction action = themePrimaryAction(state, model.isLibraryBusy());
  if (action == ThemePrimaryAction::nothing) return;
  model.iconActions().dismissFeedback();
  switch (action) {
    case ThemePrimaryAction::restoreTheme: return model.themeActions().restoreTheme(themeID, model.appearanceStore());
    case ThemePrimaryAction::confirmRemoval: return model.setShowsRemoveThemeConfirmation(true);
    case ThemePrimaryAction::applyTheme:
      return model.themeActions().applyTheme(theme, model.marketplace(), model.appearanceStore(), model.iconStorage());
    case ThemePrimaryAction::nothing: return;
  }
}

void toggleCollectionFavorite(IconSelectorModel& model, const library::RemoteTheme& theme) {
  // Themes with an id of zero or below are ignored and never reach the favourites.
  if (theme.id < 1) return;
  model.iconStorage().toggleThemeFavorite(library::ThemeFavorite::make(theme));
}

}  // namespace quillet::ui
