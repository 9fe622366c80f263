// Theme activation, the undo of theme changes and the preparation of Restore All. The icons themselves change
// in the next reconciliation, which the reapply preparation below sets up: the applications' reapply request
// generations are raised and their live ledger records become pending.
#include <algorithm>
#include <limits>

#include "rules/AppearanceStore.h"

namespace quillet::rules {

namespace {

// The counters are unsigned, so raising one from this value would wrap it to 0.
// checkReapplyGenerations refuses that case beforehand.
constexpr std::uint64_t kLargestGeneration = std::numeric_limits<std::uint64_t>::max();

// An identity of another kind has no application part and gives false, so callers can pass mixed
// lists.
bool isApplicationOf(const RuleTargetIdentity& identity, const std::set<std::string>& bundleIdentifiers) {
  const RuleTargetIdentity::Application* application = identity.application();
  return application && bundleIdentifiers.contains(application->bundleIdentifier.str());
}

// Raises each application's generation by one and makes its live ledger records pending.
void prepareReapply(AppearanceSnapshot& snapshot, const std::set<std::string>& bundleIdentifiers) {
  // Works on a copy, or on an empty map when none is stored yet.
  std::map<std::string, std::uint64_t> generations = snapshot.applicationReapplyRequestGenerations.value_or(
      std::map<std::string, std::uint64_t>{});
  // A missing identifier starts at 0 and becomes 1; a stored 4 becomes 5. There is no overflow
  // test here, so checkReapplyGenerations has to run before the commit.
  for (const std::string& identifier : bundleIdentifiers) ++generations[identifier];
  // An empty map is stored as absent, so "no generations" has a single form in the snapshot.
  if (generations.empty()) {
    snapshot.applicationReapplyRequestGenerations.reset();
  } else {
    snapshot.applicationReapplyRequestGenerations = std::move(generations);
  }
  const Date now = Date::now();
  for (AppliedTargetRecord& record : snapshot.appliedLedger) {
    // Records in other states keep their status and time. A record already pending is only given
    // the new time.
    if ((record.status.isActive() || record.status.isPendingApply()) &&
        isApplicationOf(record.targetIdentity, bundleIdentifiers)) {
      record.status = AppliedTargetStatus::pendingApply();
      record.updatedAt = now;
    }
  }
}

}  // namespace

// Throws if one of these applications is already at the largest generation. Callers run it before
// commit, so a refusal leaves the snapshot as it was. Identifiers without a stored generation
// pass.
void AppearanceStore::checkReapplyGenerations(const std::set<std::string>& bundleIdentifiers) const {
  if (!snapshot_.applicationReapplyRequestGenerations) return;
  for (const std::string& identifier : bundleIdentifiers) {
    auto it = snapshot_.applicationReapplyRequestGenerations->find(identifier);
    if (it != snapshot_.applicationReapplyRequestGenerations->end() && it->second == kLargestGeneration)
      throw AppearanceStoreMutationError(AppearanceStoreMutationError::Kind::reapplyRequestGenerationExhausted);
  }
}

// Collects the overrides of applications that the theme assigns an icon to. Left in place they
// would hide the theme, because the resolver looks at overrides first. It only reads the snapshot;
// activateThemeAssets does the removal.
RuleTargetIdentitySet AppearanceStore::applicationOverridesReplacedByTheme(const ActiveIconTheme& theme) const {
  std::set<std::string> bundleIdentifiers;
  for (const ThemeAssignment& assignment : theme.assignments)
    if (const auto* application = std::get_if<RuleMatcher::Application>(&assignment.matcher.value))
      bundleIdentifiers.insert(application->bundleIdentifier.str());
  RuleTargetIdentitySet replaced;
  if (bundleIdentifiers.empty()) return replaced;
  for (const ItemIconOverride& override : snapshot_.itemOverrides)
    if (isApplicationOf(override.targetIdentity, bundleIdentifiers)) replaced.insert(override.targetIdentity);
  return replaced;
}

// Returns the overrides it took out, in the form restoreTheme accepts for putting them back.
std::vector<ItemIconOverride> AppearanceStore::activateThemeAssets(ActiveIconTheme theme,
                                                                   RuleTargetIdentitySet replacedIdentities,
                                                                   std::set<std::string> bundleIdentifiers) {
  checkReapplyGenerations(bundleIdentifiers);
  std::vector<ItemIconOverride> removed;
  commit("Use " + theme.name.str(), [&](AppearanceSnapshot& snapshot) {
    // Starts the list afresh, so a repeated run of this closure could not report an override
    // twice.
    removed.clear();
    // Has to come before the erase, which would leave nothing to copy.
    for (const ItemIconOverride& override : snapshot.itemOverrides)
      if (replacedIdentities.contains(override.targetIdentity)) removed.push_back(override);
    std::erase_if(snapshot.itemOverrides,
                  [&](const ItemIconOverride& o) { return replacedIdentities.contains(o.targetIdentity); });
    snapshot.activeTheme = theme;
    prepareReapply(snapshot, bundleIdentifiers);
  });
  return removed;
}

AppearanceSnapshot AppearanceStore::restoreTheme(std::optional<ActiveIconTheme> theme,
                                                 std::vector<ItemIconOverride> overrides,
                                                 const std::optional<AppearanceDesiredStateToken>& expected,
                                                 std::set<std::string> bundleIdentifiers) {
  // Both checks come before the commit, so an outdated token or an exhausted generation changes
  // nothing.
  checkDesiredStateToken(expected);
  checkReapplyGenerations(bundleIdentifiers);
  return commit("Restore Theme", [&](AppearanceSnapshot& snapshot) {
    // Current overrides of the same identities are dropped before the saved ones are appended.
    // Otherwise the older entry would stand first in the list and win in the resolver. Overrides
    // of other identities stay.
    RuleTargetIdentitySet restored;
    for (const ItemIconOverride& override : overrides) restored.insert(override.targetIdentity);
    std::erase_if(snapshot.itemOverrides, [&](const ItemIconOverride& o) { return restored.contains(o.targetIdentity); });
    snapshot.itemOverrides.insert(snapshot.itemOverrides.end(), overrides.begin(), overrides.end());
    // An empty optional leaves no theme active.
    snapshot.activeTheme = theme;
    prepareReapply(snapshot, bundleIdentifiers);
  });
}

// Clears the theme alone: overrides, generations and ledger records stay as they are.
AppearanceSnapshot AppearanceStore::removeTheme(const std::optional<AppearanceDesiredStateToken>& expected) {
  checkDesiredStateToken(expected);
  return commit("Remove Theme", [](AppearanceSnapshot& snapshot) { snapshot.activeTheme.reset(); });
}

// Gathers what is about to be removed or disabled from the current snapshot, then commits the
// clearing. The order matters, since afterwards the overrides, the theme and the enabled flags are
// gone.
AppearanceRestoreAllPreparation AppearanceStore::prepareRestoreAll(
    const std::optional<AppearanceDesiredStateToken>& expected, Date time) {
  checkDesiredStateToken(expected);
  AppearanceRestoreAllPreparation preparation;
  preparation.removedItemOverrides = snapshot_.itemOverrides;
  for (const IconRule& rule : snapshot_.userRules)
    if (rule.isEnabled) preparation.disabledRuleIDs.push_back(rule.id);
  preparation.removedTheme = snapshot_.activeTheme;
  commit("Restore All Original Icons", [time](AppearanceSnapshot& snapshot) {
    snapshot.activeTheme.reset();
    snapshot.itemOverrides.clear();
    for (IconRule& rule : snapshot.userRules) {
      // Rules that were already off keep their modification time, which the resolver uses for
      // ranking, and are not in disabledRuleIDs either.
      if (!rule.isEnabled) continue;
      rule.isEnabled = false;
      rule.modifiedAt = time;
    }
    // The generations are dropped here rather than raised, and the ledger is left alone.
    snapshot.applicationReapplyRequestGenerations.reset();
  });
  return preparation;
}

}  // namespace quillet::rules
