// The ownership audit after a Restore All run: asks every store that can still hold an icon the application
// changed whether anything is left, or could not be read. One message per store that still owns something or
// could not be verified; a failure of one store never hides the messages of the others.
#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "finder/FinderIconBackupLock.h"
#include "restoreall/IconRestoreAllController.h"
#include "rules/AppearanceReconciliationFunctions.h"

namespace quillet::restoreall {

namespace {

// Tells whether a saved snapshot still describes icons to restore. One sign is enough: an active
// theme, an enabled user rule, an item override or a ledger record with a live status. Rules that
// are all disabled do not count by themselves.
bool hasRestorableState(const rules::AppearanceSnapshot& snapshot) {
  if (snapshot.activeTheme) return true;
  if (std::any_of(snapshot.userRules.begin(), snapshot.userRules.end(),
                  [](const rules::IconRule& rule) { return rule.isEnabled; }))
    return true;
  if (!snapshot.itemOverrides.empty()) return true;
  return std::any_of(snapshot.appliedLedger.begin(), snapshot.appliedLedger.end(),
                     [](const rules::AppliedTargetRecord& record) { return rules::isLiveLedgerStatus(record.status); });
}

std::string count(std::size_t value) { return std::to_string(value); }

}  // namespace

// Only collects messages and changes no store. The plan, appearance and categories are passed by
// reference and are read before the single co_await; a check that used them after it would need
// the caller to keep them alive across the suspension.
QCoro::Task<std::vector<std::string>> IconRestoreAllController::auditRemainingOwnership(
    const IconRestoreAllPlan& plan, const std::shared_ptr<RestoreAllAppearance>& appearance,
    const std::shared_ptr<RestoreAllCategories>& categories) {
  const std::shared_ptr<IconRestoreAllController> self = shared_from_this();
  std::vector<std::string> messages;

  // 1-2: the plan.
  if (plan.requiresHelperInventoryAudit) messages.push_back("The Helper ownership audit is still pending.");
  if (!plan.directTargets.empty()) messages.push_back(count(plan.directTargets.size()) + " Finder items remain pending.");

  // 3-4: the appearance, live and saved.
  const bool liveRestorable = appearance->hasAppearanceChanged();
  // The live state decides first, and the saved one is consulted only if the live one has nothing.
  // The saved snapshot is loaded in both cases, so an unreadable file is reported even when the
  // live state already counts.
  bool countAppearance = liveRestorable;
  try {
    const rules::AppearanceSnapshot saved = d_.loadSavedAppearance();
    if (!liveRestorable) countAppearance = hasRestorableState(saved);
  } catch (const std::exception& failure) {
    messages.push_back(std::string("Saved appearance ownership could not be verified: ") + failure.what());
  }
  if (countAppearance) {
    // The number comes from the live ledger even when the saved snapshot raised the flag. If the
    // saved one has an active theme and the live ledger has no live record, pending is 0 and the
    // general message is used.
    const rules::AppearanceSnapshot live = appearance->snapshot();
    const std::size_t pending = static_cast<std::size_t>(
        std::count_if(live.appliedLedger.begin(), live.appliedLedger.end(), [](const rules::AppliedTargetRecord& record) {
          return rules::isLiveLedgerStatus(record.status);
        }));
    messages.push_back(pending > 0 ? count(pending) + " appearance records remain pending."
                                   : std::string("Appearance icon ownership remains pending."));
  }

  // 5-6: category icons in memory and saved.
  if (const std::size_t held = categories->overrideCount(); held > 0) {
    messages.push_back(count(held) + " category icons remain pending.");
  }
  // Memory and disk are counted separately, so 2 overrides held and 2 saved give two messages.
  try {
    if (const std::size_t saved = categories->savedOverrideCount(); saved >= 1) {
      messages.push_back(count(saved) + " saved category icons remain pending.");
    }
  } catch (const std::exception& failure) {
    messages.push_back(std::string("Saved category icon ownership could not be verified: ") + failure.what());
  }

  // 7: saved application icons.
  std::optional<systemicons::SystemIconOverrideRestoreInventory> inventory;
  // Holds the failure text until after the handler. The empty optional, not this string, marks the
  // failure, so an exception with an empty text is still reported.
  std::string inventoryError;
  try {
    inventory = co_await d_.savedRestoreInventory();
  } catch (const std::exception& failure) {
    inventoryError = failure.what();
  }
  if (!inventory) {
    messages.push_back("Saved system icon ownership could not be verified: " + inventoryError);
  } else {
    // The two lists are independent: 3 candidates and 1 unresolved identifier give two messages.
    if (!inventory->candidates.empty()) {
      messages.push_back(count(inventory->candidates.size()) + " system application icons remain pending.");
    }
    if (!inventory->unresolvedBundleIdentifiers.empty()) {
      messages.push_back(count(inventory->unresolvedBundleIdentifiers.size()) +
                         " saved system applications remain unresolved.");
    }
  }

  // 8: Finder icon backups, under the backup store's lock.
  try {
    // Set inside the lock and read after it. A failure to take the lock and a failure to list the
    // backups end in the same message below.
    std::size_t active = 0;
    finder::withFinderIconBackupLock(*d_.finderBackupStore,
                                     [&] { active = d_.finderBackupStore->activeBackupCandidates().size(); });
    if (active > 0) messages.push_back(count(active) + " Finder icon backups remain pending.");
  } catch (const std::exception& failure) {
    messages.push_back(std::string("Saved Finder icon ownership could not be verified: ") + failure.what());
  }

  // 9: paths that earlier versions recorded.
  if (const std::size_t legacy = legacyModifiedPaths().size(); legacy > 0) {
    messages.push_back(count(legacy) + " legacy icon record" + (legacy == 1 ? "" : "s") +
                       " has no verified backup and needs manual review.");
  }
  // An empty list means that no check above found anything left or caught a failure.
  co_return messages;
}

}  // namespace quillet::restoreall
