/*
 * Rebuilds the rule roots from the saved favourites and stores them when the result differs from
 * the current list. syncRuleLocationsWithFavorites gathers both inputs and does the writing and
 * logging; ruleRootsForFavorites derives the list without touching the store, which lets the two
 * lists be compared before anything is replaced.
 */
#include "ui/model/RuleLocations.h"

#include <exception>
#include <map>

#include "platform/FileURL.h"
#include "rules/IconTargetClassifier.h"

namespace quillet::ui {

std::vector<rules::RuleRoot> ruleRootsForFavorites(const std::vector<std::string>& favoritePaths,
                                                   const std::vector<rules::RuleRoot>& currentRoots,
                                                   const std::function<rules::UUID()>& makeID) {
  // The map holds pointers into currentRoots, which therefore must not change until the loop ends.
  std::map<std::string, const rules::RuleRoot*> rootsByPath;
  for (const rules::RuleRoot& root : currentRoots) rootsByPath.try_emplace(root.path.str(), &root);
  // Only favourites are walked, so a current root that matches no favourite is dropped from the
  // result.
  std::vector<rules::RuleRoot> roots;
  roots.reserve(favoritePaths.size());
  for (const std::string& favorite : favoritePaths) {
    const std::string path = rules::standardizedPath(favorite);
    if (const auto existing = rootsByPath.find(path); existing != rootsByPath.end()) {
      roots.push_back(*existing->second);
      continue;
    }
    rules::RuleRoot root;
    root.id = makeID();
    root.displayName = platform::lastPathComponent(path);
    root.path = path;
    root.bookmarkData = std::nullopt;
    root.includesHiddenItems = false;
    root.traversal = std::nullopt;
    roots.push_back(std::move(root));
  }
  return roots;
}

RuleLocationSyncOutcome syncRuleLocationsWithFavorites(const RuleLocationSyncInputs& inputs) {
  if (inputs.isRunningUnitTests) return RuleLocationSyncOutcome::skipped;
  const std::vector<std::string> favorites = inputs.favorites.load({inputs.homePath});
  // A copy: the snapshot is replaced by the update below.
  const std::vector<rules::RuleRoot> current = inputs.appearanceStore.snapshot().roots;
  std::vector<rules::RuleRoot> roots = ruleRootsForFavorites(favorites, current);
  // The comparison is sensitive to order: moving a favourite from first to second place counts as
  // a change even though the same roots remain.
  if (roots == current) return RuleLocationSyncOutcome::unchanged;
  try {
    inputs.appearanceStore.updateRuleLocations(std::string(kChangeFoldersUndoLabel), std::move(roots));
    return RuleLocationSyncOutcome::updated;
  } catch (const std::exception& error) {
    inputs.storageLog.error("Failed to update rule locations: {}", {platform::pub(std::string(error.what()))});
    return RuleLocationSyncOutcome::failed;
  }
}

}  // namespace quillet::ui
