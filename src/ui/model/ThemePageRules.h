#pragma once
// The rules of the library panel's theme pages: the action state of a theme's primary button, its narrowing for
// catalog themes that cannot be applied, what the primary button does, the catalog status row of the "Themes"
// tab and what a catalog theme page shows as its content. Pure functions over copies of the published state.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "library/CatalogTypes.h"
#include "mutations/ThemeApplicationTypes.h"
#include "rulemodel/RuleModel.h"
#include "ui/model/IconSelectorModel.h"

namespace quillet::catalog {
enum class CollectionCatalogState;
}

namespace quillet::ui {

// What the theme controller and the appearance snapshot say, as the action-state algorithm reads it.
struct ThemeActionContext {
  std::optional<mutations::ThemeApplicationPhase> phase;
  std::optional<std::int64_t> failedReconciliationCollectionID;
  std::optional<std::int64_t> failedRestoreCollectionID;
  std::optional<rules::ActiveIconTheme> activeTheme;
  std::vector<rules::AppliedTargetRecord> appliedLedger;
  // ThemeApplicationController::restorableApplicationTargets(ledger, id) is not empty.
  std::function<bool(const std::vector<rules::AppliedTargetRecord>& ledger, std::int64_t themeID)>
      hasRestorableApplications;
};

// The state of a theme's primary button; the first rule that applies wins: a running phase of this theme; a
// failed or unfinished restore; no active theme (retry or use); this theme active (restore, reapply, retry or
// update); another theme active (retry or use).
mutations::CollectionThemeActionState themeActionState(const ThemeActionContext& context, std::int64_t themeID,
                                                       const std::string& versionText, bool isCurrentManifest,
                                                       bool isApplicable, bool needsRetry);

// The same for a catalog theme, from its assignment descriptor (version text, manifest digest, applicability)
// and the catalog's failed assignment requests.
mutations::CollectionThemeActionState collectionActionState(const ThemeActionContext& context,
                                                            const library::RemoteTheme& theme,
                                                            const std::set<std::int64_t>& failedAssignmentCollectionIDs);

// A catalog theme without a descriptor keeps only retryRestore, restoring and restore; the rest become none.
std::optional<mutations::CollectionThemeActionState> narrowedCollectionActionState(
    mutations::CollectionThemeActionState state, bool hasDescriptor);

// The action state shown on a catalog theme page: none for a theme known only from the favourites (or no theme);
// otherwise collectionActionState narrowed.
std::optional<mutations::CollectionThemeActionState> collectionPageActionState(
    const ThemeActionContext& context, const std::optional<library::RemoteTheme>& catalogTheme,
    const std::set<std::int64_t>& failedAssignmentCollectionIDs);

// What the primary button does.
enum class ThemePrimaryAction {
  nothing,          // a running state, no state, no theme, or the panel is busy
  restoreTheme,     // retryRestore: ThemeApplicationController::restoreTheme
  confirmRemoval,   // restore: ask for the removal confirmation
  applyTheme,       // use, update, reapply, retry: applyTheme / applyLocalTheme
};
ThemePrimaryAction themePrimaryAction(std::optional<mutations::CollectionThemeActionState> state, bool isBusy);

// The "Themes" tab's status row; none for the loaded state.
struct CatalogStatusPresentation {
  std::optional<std::string> symbol;
  std::string title;
  bool showsProgress = false;
  std::optional<std::string> retryHelp;  // with the catalog's retry action
  bool operator==(const CatalogStatusPresentation&) const = default;
};
std::optional<CatalogStatusPresentation> catalogStatusPresentation(catalog::CollectionCatalogState state);

// What a catalog theme page shows below its header, tested in this order.
enum class CollectionContentKind {
  themeUnavailable,  // "Theme unavailable" with "Reload themes"
  loading,           // "Loading icons…"
  failed,            // "Can’t load icons" with "Retry" (forced reload)
  icons,             // the grid of the catalog icons
  noIcons,           // "No icons"
  nothing,
};
CollectionContentKind collectionContentKind(bool hasTheme, bool isLoading, bool hasFailed,
                                            const std::vector<library::RemoteIcon>* icons);

// Detail pages: the back button's help and where it returns.
std::string localThemeBackHelp(bool originIsFavorites);       // "Back to Favorites" / "Back to Local"
std::string collectionBackHelp(bool originIsFavorites);       // "Back to Favorites" / "Back to all themes"

// ---- over the panel's model and shared objects ----

// The action-state inputs read from the theme controller and the appearance snapshot now.
ThemeActionContext themeActionContext(const IconSelectorModel& model);
// The state of a local theme's button: its decimal version, current manifest, applicable when valid, no retry.
mutations::CollectionThemeActionState localThemeActionState(const IconSelectorModel& model,
                                                            const library::LocalIconTheme& theme);
// The catalog theme a page shows: from the catalog, else the stored favourite's summary; none when neither.
struct CollectionPageTheme {
  library::RemoteTheme theme;
  bool isInCatalog = false;
};
std::optional<CollectionPageTheme> collectionPageTheme(const IconSelectorModel& model, std::int64_t themeID);

// Opening pages: the origin is favorites when the Favorites page is shown, else local (local themes) or
// allCollections (catalog themes). Opening a local theme ends a search; a catalog theme from search results
// (clearsSearch) too. Opening a catalog theme asks the catalog for its icons (not forced).
void openLocalTheme(IconSelectorModel& model, const library::LocalIconTheme& theme);
void openCollectionCard(IconSelectorModel& model, const library::RemoteTheme& theme, bool clearsSearch);
void openCollection(IconSelectorModel& model, std::int64_t themeID);
// Back actions: favorites when the page came from there, else local / allCollections; the search is kept.
void closeLocalThemePage(IconSelectorModel& model);
void closeCollectionPage(IconSelectorModel& model);

// Primary actions of the detail pages (nothing while running or busy; item feedback dismissed first).
void performLocalThemeAction(IconSelectorModel& model, const library::LocalIconTheme& theme,
                             std::optional<mutations::CollectionThemeActionState> state);
void performCollectionAction(IconSelectorModel& model, const std::optional<library::RemoteTheme>& theme,
                             std::optional<mutations::CollectionThemeActionState> state, std::int64_t themeID);
// A catalog theme's favourite (identifiers below 1 change nothing).
void toggleCollectionFavorite(IconSelectorModel& model, const library::RemoteTheme& theme);

}  // namespace quillet::ui
