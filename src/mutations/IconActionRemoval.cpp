// The removal side of the item actions: whether an item carries an icon change of ours, and the run that takes
// such changes off the chosen items again, restoring originals directly or handing items over to the rules.
#include <algorithm>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "mutations/IconActionController.h"
#include "mutations/RemovalFallback.h"
#include "rules/AppearanceReconciliationScope.h"
#include "rules/AppearanceStore.h"
#include "rules/IconTargetClassifier.h"

namespace quillet::mutations {

namespace {

using Path = std::filesystem::path;

const char* kRemoveIconUndoLabel = "Remove Icon";

std::optional<rules::ItemIconOverride> overrideFor(const rules::AppearanceStore& store,
                                                   const rules::RuleTargetIdentity& identity) {
  const auto& overrides = store.snapshot().itemOverrides;
  const auto found = std::find_if(overrides.begin(), overrides.end(), [&identity](const rules::ItemIconOverride& o) {
    return o.targetIdentity == identity;
  });
  if (found == overrides.end()) return std::nullopt;
  return *found;
}

std::string removalFeedbackMessage(std::size_t distinctFailures, std::size_t removed, bool usesAppearanceRules) {
  if (distinctFailures > 0)
    return distinctFailures == 1 ? "Couldn\u2019t finish updating the icon"
                                 : "Couldn\u2019t finish updating some icons";
  if (usesAppearanceRules) return removed == 1 ? "Using appearance rule" : "Using appearance rules";
  return removed == 1 ? "Icon change removed" : "Removed icon changes from " + std::to_string(removed) + " items";
}

}  // namespace

std::optional<rules::RuleTarget> IconActionController::classifyForRemoval(const Path& item) const {
  try {
    return makeClassifier().classify(item.string(), {}, true);
  } catch (...) {
    // An item that cannot be classified has no target; it can still be known from the legacy lists.
    return std::nullopt;
  }
}

QCoro::Task<bool> IconActionController::restoreOriginal(Path item) {
  // The remover's task is kept in this frame until it has finished.
  QCoro::Task<bool> restore = directIconRemover_(std::move(item));
  const bool restored = co_await restore;
  co_return restored;
}

bool IconActionController::hasRevertibleIconChange(const Path& item) {
  // Views that ask this redraw whenever an apply or a removal changed something.
  [[maybe_unused]] const int version = modificationVersion();
  if (const std::optional<rules::RuleTarget> target = classifyForRemoval(item)) {
    if (const std::shared_ptr<rules::AppearanceStore> store = appearanceStore();
        store && overrideFor(*store, target->identity))
      return true;
  }
  return isInLegacyLists(item);
}

void IconActionController::revertIcons(std::vector<Path> items) {
  if (items.empty() || !applyingIconIDs_.empty() || isReverting_) return;
  const std::optional<IconMutationCoordinator::Lease> lease = coordinator().beginLease();
  if (!lease) return;
  if (allowNewApprovalCycles_) allowNewApprovalCycles_();
  setReverting(true);
  dismissFeedback();
  std::shared_ptr<IconActionController> self = shared_from_this();
  startMainActorTask([self, lease = *lease, items = std::move(items)]() mutable {
    return self->runRemoveTask(lease, std::move(items));
  });
}

QCoro::Task<void> IconActionController::runRemoveTask(IconMutationCoordinator::Lease lease, std::vector<Path> items) {
  const std::shared_ptr<IconActionController> self = shared_from_this();

  // Ends the run on every path: isReverting first, then the lease, exactly once.
  struct RunEnd {
    IconActionController* controller;
    IconMutationCoordinator::Lease lease;
    bool done = false;
    void finish() {
      if (std::exchange(done, true)) return;
      controller->setReverting(false);
      controller->coordinator().endLease(lease);
    }
    ~RunEnd() { finish(); }
  } runEnd{this, lease};

  std::vector<Path> changed;
  std::vector<Path> removed;
  std::vector<Path> failed;
  RemovalItems ruleFallbacks;
  RemovalItems retries;
  bool usesAppearanceRules = false;
  bool needsReconciliation = false;

  for (const Path& url : items) {
    const std::optional<rules::RuleTarget> target = classifyForRemoval(url);
    // Held for this item only, so that the store it acted on is the one it records the outcome in.
    std::shared_ptr<rules::AppearanceStore> store = appearanceStore();
    std::optional<rules::ItemIconOverride> override;
    if (target && store) override = overrideFor(*store, target->identity);

    if (!override) {
      // Only an item whose direct change this application recorded is restored; a custom icon set by anyone
      // else stays as it is.
      if (!isInLegacyLists(url)) continue;
      const bool restored = co_await restoreOriginal(url);
      if (!restored) continue;
      changed.push_back(url);
      removed.push_back(url);
      clearLegacyDirectChangeRecord(url);
      invalidateCachedImages(url);
      continue;
    }

    if (fallbackAssignment(*target, *override, *store)) {
      // A rule or the theme takes the item over: clear the override and let the reconciliation apply its icon.
      try {
        store->clearItemOverride(kRemoveIconUndoLabel, target->identity);
      } catch (const std::exception& error) {
        icons_.error("Could not clear manual override for {}: {}",
                     {platform::priv(url.string()), platform::pub(error.what())});
        continue;
      }
      changed.push_back(url);
      ruleFallbacks.emplace_back(url, *target);
      usesAppearanceRules = true;
      needsReconciliation = true;
      continue;
    }

    // Awaited as a statement of its own: g++ 12 mishandles an awaited temporary inside a condition.
    const bool restored = co_await restoreOriginal(url);
    if (!restored) continue;
    try {
      if (store->removeItemOverride(target->identity, *override)) {
        changed.push_back(url);
        removed.push_back(url);
        clearLegacyDirectChangeRecord(url);
        invalidateCachedImages(url);
        continue;
      }
      icons_.error("Preserved a newer manual override after restoring {}", {platform::priv(url.string())});
    } catch (const std::exception& error) {
      icons_.error("Restored {}, but preserved its manual override because persistence failed: {}",
                   {platform::priv(url.string()), platform::pub(error.what())});
    }
    // The override stays: the reconciliation shows its icon again, if the retry can be recorded.
    if (markForRetry(*target, *store)) {
      retries.emplace_back(url, *target);
      needsReconciliation = true;
    } else {
      failed.push_back(url);
    }
    changed.push_back(url);
    invalidateCachedImages(url);
  }

  if (changed.empty()) co_return;  // runEnd ends the run: no banner, no notification, no new version

  if (needsReconciliation) {
    if (const std::shared_ptr<rules::AppearanceStore> store = appearanceStore()) {
      const rules::AppearanceReconciliationReport report =
          co_await store->reconcile(rules::AppearanceReconciliationScope::all(), true);
      checkRemovalOutcome(report, *store, ruleFallbacks, retries, removed, failed);
    } else {
      for (const auto& [url, target] : ruleFallbacks) failed.push_back(url);
      for (const auto& [url, target] : retries) failed.push_back(url);
    }
  }

  incrementModificationVersion();
  postRefreshFolderIcons(changed);

  const std::size_t distinctFailures = std::set<Path>(failed.begin(), failed.end()).size();
  if (distinctFailures > 0 || !removed.empty()) {
    Feedback feedback;
    feedback.id = rules::UUID::random();
    feedback.kind = distinctFailures > 0 ? Feedback::Kind::failed : Feedback::Kind::reverted;
    feedback.message = removalFeedbackMessage(distinctFailures, removed.size(), usesAppearanceRules);
    showFeedback(std::move(feedback));
  }
  runEnd.finish();
}

}  // namespace quillet::mutations
