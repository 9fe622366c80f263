// The restore of one content type (with the authorization an install without proof needs), the removal of a
// custom category, and the Restore All support.
#include <coroutine>

#include "categories/CategoryIconController.h"
#include "library/DurableFiles.h"
#include "library/StoreLockGate.h"
#include "systemicons/support/GuardedBridgeCalls.h"

namespace quillet::categories {

namespace {

constexpr const char* kWaitForChangeMessage =
    "Wait for the current category icon change to finish before restoring all category icons.";

}  // namespace

// Calls the restore dependency for one content type of the bulk restore and resumes, on the main executor, with
// the outcome that its completion reports exactly once.
class CategoryIconController::RestoreAwaiter final {
 public:
  RestoreAwaiter(CategoryIconController& controller, std::shared_ptr<RestoreContext> context)
      : controller_(controller), context_(std::move(context)) {}
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle) {
    platform::MainExecutor* executor = controller_.mainExecutor_;
    Result* outcome = &outcome_;
    context_->onFinish = [executor, handle, outcome](Result result) {
      *outcome = std::move(result);
      executor->post([handle] { handle.resume(); });
    };
    controller_.dependencies_.restoreEntries(context_->helperIdentifier, context_->allowsPrivilegedHelperRegistration,
                                             controller_.restoreCompletion(context_));
  }
  Result await_resume() { return std::move(outcome_); }

 private:
  CategoryIconController& controller_;
  std::shared_ptr<RestoreContext> context_;
  Result outcome_;
};

std::shared_ptr<CategoryIconController::RestoreContext> CategoryIconController::makeRestoreContext(
    const std::string& contentType, bool allowsPrivilegedHelperRegistration, bool showsErrors,
    bool permitsExplicitBridgeRetry, bool refreshesAfterRestore) const {
  auto context = std::make_shared<RestoreContext>();
  context->contentType = contentType;
  // The helper identifier is read from the record now (the content type itself when the record is gone).
  auto it = overrides_.find(contentType);
  context->helperIdentifier = it != overrides_.end() ? it->second.effectiveHelperIdentifier() : contentType;
  context->allowsPrivilegedHelperRegistration = allowsPrivilegedHelperRegistration;
  context->showsErrors = showsErrors;
  context->permitsExplicitBridgeRetry = permitsExplicitBridgeRetry;
  context->refreshesAfterRestore = refreshesAfterRestore;
  return context;
}

void CategoryIconController::restore(const std::string& contentType, bool allowsPrivilegedHelperRegistration,
                                     bool showsErrors, bool permitsExplicitBridgeRetry,
                                     std::function<void()> onSuccess) {
  if (busy_.count(contentType) > 0) return;
  if (!ensureDurableStateAvailable(showsErrors)) return;
  if (overrides_.count(contentType) == 0) return;
  const std::optional<mutations::IconMutationCoordinator::Lease> lease = coordinator_->beginLease();
  if (!lease) return;
  mutationLeases_[contentType] = *lease;
  if (allowsPrivilegedHelperRegistration && dependencies_.beginApprovalTransaction) {
    dependencies_.beginApprovalTransaction();
  }
  insertBusy(contentType);
  setErrorMessage(std::nullopt);
  try {
    markPendingRestore(contentType);
  } catch (const std::exception& failure) {
    failMutation(contentType, errorOf(failure).description, showsErrors);
    return;
  }
  auto context = makeRestoreContext(contentType, allowsPrivilegedHelperRegistration, showsErrors,
                                    permitsExplicitBridgeRetry, /*refreshesAfterRestore=*/true);
  context->onSuccess = std::move(onSuccess);
  dependencies_.restoreEntries(context->helperIdentifier, allowsPrivilegedHelperRegistration,
                               restoreCompletion(context));
}

void CategoryIconController::markPendingRestore(const std::string& contentType) {
  auto it = overrides_.find(contentType);
  if (it == overrides_.end()) throw CategoryError("The category icon restore record is unavailable.");
  if (it->second.state == Override::State::pendingRestore) return;
  OverrideMap copy = overrides_;
  copy[contentType].state = Override::State::pendingRestore;
  persistOverrides(std::move(copy));
}

CategoryIconController::Completion CategoryIconController::restoreCompletion(std::shared_ptr<RestoreContext> context) {
  auto once = std::make_shared<platform::OneShot<Result>>([weak = weak_from_this(), context](Result result) {
    if (auto self = weak.lock()) self->finishRestore(std::move(result), context);
  });
  return [once](Result result) { (*once)(std::move(result)); };
}

void CategoryIconController::failRestore(const std::shared_ptr<RestoreContext>& context, const platform::Error& error) {
  failMutation(context->contentType, error.description, context->showsErrors);
  if (context->onFinish) context->onFinish(error);
}

void CategoryIconController::finishRestore(Result result, const std::shared_ptr<RestoreContext>& context) {
  if (!result) {
    try {
      clearRestoredOverride(context->contentType);
    } catch (const std::exception& failure) {
      failRestore(context, categoryError("The category icon was restored, but its pending record could not be "
                                         "cleared. It was kept for a safe cleanup retry. " +
                                         errorOf(failure).description));
      return;
    }
    if (context->refreshesAfterRestore && dependencies_.refreshesSystemProcesses) scheduleSystemRefresh();
    eraseBusy(context->contentType);
    endLeaseOf(context->contentType);
    if (context->onSuccess) context->onSuccess();
    if (context->onFinish) context->onFinish(std::nullopt);
    if (dependencies_.announceShownIconsChanged) dependencies_.announceShownIconsChanged();
    return;
  }
  if (result->domain == kIconCacheStoreErrorDomain && result->code == kProoflessTransactionCode) {
    authorizeLegacyRestore(context);
    return;
  }
  if (context->settlesUnreachedChoice && result->domain == kIconCacheStoreErrorDomain &&
      result->code == kNoOriginalBackupCode && dependencies_.inspectTransaction) {
    settleUnreachedChoice(context, *result);
    return;
  }
  failRestore(context, *result);
}

// The helper keeps the original entries of everything it installs from before its first write until the restore
// that puts them back, and a receipt after that restore. When it holds no original entries and no record at all
// under the content type's identifier, nothing of the saved choice ever reached the icon cache (its install failed
// before the helper wrote anything): there is nothing to restore, and the choice is cleared as a restore would
// clear it. Any other state (a transaction in flight, an original present, an answer that cannot be had) keeps
// the choice pending with the helper's refusal.
void CategoryIconController::settleUnreachedChoice(const std::shared_ptr<RestoreContext>& context,
                                                   const platform::Error& refusal) {
  auto once = std::make_shared<platform::OneShot<Dependencies::TransactionInspection>>(
      [weak = weak_from_this(), context, refusal](Dependencies::TransactionInspection inspection) {
        if (auto self = weak.lock()) self->finishUnreachedChoice(inspection, context, refusal);
      });
  dependencies_.inspectTransaction(context->helperIdentifier,
                                   [once](Dependencies::TransactionInspection inspection) { (*once)(std::move(inspection)); });
}

void CategoryIconController::finishUnreachedChoice(const Dependencies::TransactionInspection& inspection,
                                                   const std::shared_ptr<RestoreContext>& context,
                                                   const platform::Error& refusal) {
  const auto* state = std::get_if<contract::QuilletIconCacheTransactionState>(&inspection);
  if (state == nullptr || *state != contract::QuilletIconCacheTransactionState::none) {
    if (const auto* error = std::get_if<platform::Error>(&inspection)) {
      iconsLog_.error("Could not ask the helper whether category icon {} reached the icon cache: {}",
                      {platform::pub(context->contentType), platform::pub(error->description)});
    }
    failRestore(context, refusal);
    return;
  }
  iconsLog_.notice("Category icon {} never reached the icon cache; its saved choice is cleared with nothing to restore",
                   {platform::pub(context->contentType)});
  finishRestore(std::nullopt, context);
}

void CategoryIconController::authorizeLegacyRestore(const std::shared_ptr<RestoreContext>& context) {
  const std::string& contentType = context->contentType;
  std::optional<QImage> image;
  if (auto it = overrides_.find(contentType); it != overrides_.end() && iconsDirectoryURL_) {
    image = loadSavedImage(it->second.pngFilename);
  }
  if (!image) {
    failRestore(context, categoryError(library::appDisplayName() +
                                       " preserved this pending restore because its saved category icon source is "
                                       "unavailable."));
    return;
  }
  const std::string systemVersion = dependencies_.currentOS();
  const std::optional<std::string> marker = legacyReapplyMarker(contentType);
  if (!systemicons::SystemIconService::reapplyMarkerBelongsToOtherSystemVersion(marker, systemVersion,
                                                                                 context->permitsExplicitBridgeRetry)) {
    failRestore(context, categoryError(library::appDisplayName() +
                                       " skipped this automatic legacy restore because its previous IconServices "
                                       "render was interrupted on this macOS build. Restore it manually to retry."));
    return;
  }
  if (dependencies_.prewarm) dependencies_.prewarm(contentType);
  Entries entries;
  try {
    entries = renderUnderCrashMarker(*image, contentType, systemVersion);
  } catch (const std::exception& failure) {
    failRestore(context, errorOf(failure));
    return;
  }
  if (entries.empty()) {
    failRestore(context, categoryError("macOS produced no icon data to authorize this legacy category restore."));
    return;
  }
  auto once = std::make_shared<platform::OneShot<Result>>([weak = weak_from_this(), context](Result result) {
    if (auto self = weak.lock()) self->continueLegacyRestore(std::move(result), context);
  });
  dependencies_.installEntries(std::move(entries), context->helperIdentifier,
                               context->allowsPrivilegedHelperRegistration,
                               [once](Result result) { (*once)(std::move(result)); });
}

void CategoryIconController::continueLegacyRestore(Result result, const std::shared_ptr<RestoreContext>& context) {
  if (result) {
    failRestore(context, *result);
    return;
  }
  auto once = std::make_shared<platform::OneShot<Result>>([weak = weak_from_this(), context](Result restored) {
    if (auto self = weak.lock()) self->finishLegacyRestore(std::move(restored), context);
  });
  dependencies_.restoreEntries(context->helperIdentifier, context->allowsPrivilegedHelperRegistration,
                               [once](Result restored) { (*once)(std::move(restored)); });
}

void CategoryIconController::finishLegacyRestore(Result result, const std::shared_ptr<RestoreContext>& context) {
  if (result) {
    failRestore(context, *result);  // no second authorization
    return;
  }
  finishRestore(std::nullopt, context);
}

void CategoryIconController::clearRestoredOverride(const std::string& contentType) {
  std::optional<Override> removed;
  if (auto it = overrides_.find(contentType); it != overrides_.end()) removed = it->second;
  OverrideMap copy = overrides_;
  copy.erase(contentType);
  persistOverrides(std::move(copy));
  imageCache_.erase(contentType);
  if (removed) removeUnusedAsset(removed->pngFilename);
}

void CategoryIconController::removeCustomCategory(const std::string& contentType) {
  if (busy_.count(contentType) > 0) return;
  if (hasOverride(contentType)) {
    restore(contentType, true, true, true, [weak = weak_from_this(), contentType] {
      if (auto self = weak.lock()) self->removeCustomCategoryEntries(contentType);
    });
    return;
  }
  removeCustomCategoryEntries(contentType);
}

// ---- Restore All ----

std::vector<std::string> CategoryIconController::markAllForRestore(bool showsErrors) {
  if (!ensureDurableStateAvailable(showsErrors)) {
    throw platform::ErrorException(overridePersistenceError_ ? *overridePersistenceError_
                                                             : categoryError("The category icon state is unavailable."));
  }
  if (!busy_.empty()) throw CategoryError(kWaitForChangeMessage);
  std::vector<std::string> contentTypes;
  for (const auto& entry : overrides_) contentTypes.push_back(entry.first);  // ascending
  if (contentTypes.empty()) return contentTypes;
  OverrideMap copy = overrides_;
  for (auto& entry : copy) entry.second.state = Override::State::pendingRestore;
  if (copy != overrides_) persistOverrides(std::move(copy));
  setErrorMessage(std::nullopt);
  return contentTypes;
}

QCoro::Task<BulkRestoreReport> CategoryIconController::restoreAllPendingOverrides(
    bool allowsPrivilegedHelperRegistration, bool showsErrors, bool permitsExplicitBridgeRetry,
    bool beginsApprovalTransaction, bool requestsRefresh) {
  auto self = shared_from_this();  // kept alive while the coroutine is suspended
  if (!ensureDurableStateAvailable(showsErrors)) {
    throw platform::ErrorException(overridePersistenceError_ ? *overridePersistenceError_
                                                             : categoryError("The category icon state is unavailable."));
  }
  if (!busy_.empty()) throw CategoryError(kWaitForChangeMessage);
  BulkRestoreReport report;
  for (const auto& [contentType, value] : overrides_) {
    if (value.state == Override::State::pendingRestore) report.attempted.push_back(contentType);
  }
  if (report.attempted.empty()) co_return report;
  for (const std::string& contentType : report.attempted) insertBusy(contentType);
  setErrorMessage(std::nullopt);
  if (allowsPrivilegedHelperRegistration && beginsApprovalTransaction && dependencies_.beginApprovalTransaction) {
    dependencies_.beginApprovalTransaction();
  }
  for (const std::string& contentType : report.attempted) {
    auto context = makeRestoreContext(contentType, allowsPrivilegedHelperRegistration, showsErrors,
                                      permitsExplicitBridgeRetry, /*refreshesAfterRestore=*/false);
    context->settlesUnreachedChoice = true;
    const Result outcome = co_await RestoreAwaiter(*this, context);
    if (!outcome) {
      report.restored.push_back(contentType);
    } else {
      report.failed.push_back(BulkRestoreReport::Failure{contentType, outcome->description});
    }
  }
  if (requestsRefresh && !report.restored.empty() && dependencies_.refreshesSystemProcesses) scheduleSystemRefresh();
  co_return report;
}

std::size_t CategoryIconController::savedOverrideCount() {
  if (ensureDurableStateAvailable(false) && overridePersistence_) {
    library::StoreLockNoWaitScope mainThread;
    return overridePersistence_->load().overrides.size();
  }
  throw platform::ErrorException(overridePersistenceError_ ? *overridePersistenceError_
                                                           : categoryError("The category icon state is unavailable."));
}

}  // namespace quillet::categories
