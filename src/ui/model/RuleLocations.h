#pragma once
// The rule locations follow the sidebar's favourites: the window derives the rule roots from the saved
// favourites when it appears and whenever the sidebar's folders change, and replaces the appearance state's
// roots (undo label "Change Folders") only when the derived list differs. Roots that already exist for a
// favourite are kept unchanged, with their identity and settings. Main thread only.
#include <functional>
#include <string>
#include <vector>

#include "platform/Logger.h"
#include "rules/AppearanceStore.h"
#include "rulemodel/RuleModel.h"
#include "ui/model/FavoritesStore.h"

namespace quillet::ui {

inline constexpr const char* kChangeFoldersUndoLabel = "Change Folders";

// One root per favourite, in favourite order: the current root stored under the favourite's standardized path
// (the first one when several share the path), unchanged; else a new root named after the last path component,
// with a fresh id from makeID, no bookmark, hidden items excluded and the default traversal.
std::vector<rules::RuleRoot> ruleRootsForFavorites(const std::vector<std::string>& favoritePaths,
                                                   const std::vector<rules::RuleRoot>& currentRoots,
                                                   const std::function<rules::UUID()>& makeID = rules::UUID::random);

enum class RuleLocationSyncOutcome {
  skipped,    // the process runs under unit tests
  unchanged,  // the roots already follow the favourites: nothing written, no undo step
  updated,    // the roots were replaced under "Change Folders"
  failed,     // the replacement threw; logged, nothing shown
};

struct RuleLocationSyncInputs {
  const FavoritesStore& favorites;
  std::string homePath;  // the favourites' default: the current user's home folder
  rules::AppearanceStore& appearanceStore;
  const platform::Logger& storageLog;
  bool isRunningUnitTests = false;
};

// MainWindowView.syncRuleLocationsWithFavorites: loads the favourites (default: the home folder), derives the
// roots and replaces them when they differ from the snapshot's. A failed replacement is logged at error level
// as "Failed to update rule locations: <description>" and not retried until the next call.
RuleLocationSyncOutcome syncRuleLocationsWithFavorites(const RuleLocationSyncInputs& inputs);

}  // namespace quillet::ui
