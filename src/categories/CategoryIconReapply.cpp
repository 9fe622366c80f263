// The automatic reapply of saved overrides after a system update or an interrupted change: one content type at
// a time, skipping those whose renders were interrupted twice on the running system version.
#include <chrono>
#include <coroutine>

#include "categories/CategoryIconController.h"
#include "library/DurableFiles.h"
#include "systemicons/support/ReapplyMarkers.h"

namespace quillet::categories {

// Resumes the coroutine on the main actor once the delay has passed on the controller's clock (a zero delay
// yields to the work already queued there).
class CategoryIconController::SleepAwaiter final {
 public:
  SleepAwaiter(CategoryIconController& controller, std::chrono::nanoseconds delay)
      : controller_(controller), delay_(delay) {}
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle) {
    if (delay_.count() == 0) {
      controller_.mainExecutor_->post([handle] { handle.resume(); });
    } else {
      controller_.clock_->schedule(delay_, [handle] { handle.resume(); });
    }
  }
  void await_resume() const noexcept {}

 private:
  CategoryIconController& controller_;
  std::chrono::nanoseconds delay_;
};

void CategoryIconController::reapplyIfNeeded() {
  if (isReapplying_) return;
  if (dependencies_.isApprovalRecoveryActive && dependencies_.isApprovalRecoveryActive()) return;
  const std::string systemVersion = dependencies_.currentOS();
  OverrideMap pending;
  for (const auto& [contentType, value] : overrides_) {
    if (needsReapply(value, systemVersion)) pending.emplace(contentType, value);
  }
  if (pending.empty() || !dependencies_.isHelperEnabled || !dependencies_.isHelperEnabled()) return;
  isReapplying_ = true;
  startMainActorTask([weak = weak_from_this(), pending = std::move(pending), systemVersion]() -> QCoro::Task<void> {
    auto self = weak.lock();
    if (!self) co_return;
    co_await self->reapplySavedOverrides(pending, systemVersion);
  });
}

QCoro::Task<void> CategoryIconController::reapplySavedOverrides(OverrideMap selected, std::string systemVersion) {
  auto self = shared_from_this();
  const std::string placeholder = systemicons::SystemIconReapplyMarkerStore::kUnreadableMarkerPlaceholder;
  for (const auto& [contentType, selectedOverride] : selected) {
    // 1. Removed or changed since the selection.
    auto current = overrides_.find(contentType);
    if (current == overrides_.end() || !(current->second == selectedOverride)) continue;
    if (selectedOverride.state == Override::State::pendingRestore) {
      // 2.
      restore(contentType, false, false, false);
    } else {
      // 3.
      const std::optional<std::string> marker = legacyReapplyMarker(contentType);
      if (marker && (*marker == systemVersion || *marker == placeholder)) continue;
      // 4.
      std::optional<QImage> image = iconsDirectoryURL_ ? loadSavedImage(selectedOverride.pngFilename) : std::nullopt;
      if (!image) {
        iconsLog_.error("Could not retry category icon {}: its saved source image is unavailable.",
                        {platform::pub(contentType)});
        continue;
      }
      // 5.
      const std::string helper = selectedOverride.effectiveHelperIdentifier();
      // 6 - 11.
      if (busy_.count(contentType) == 0 && ensureDurableStateAvailable(false)) {
        if (!isValidContentTypeIdentifier(contentType)) {
          setErrorMessage("“" + contentType + "” isn't a type identifier " + library::appDisplayName() +
                          " can target.");
        } else if (const auto lease = coordinator_->beginLease()) {
          mutationLeases_[contentType] = *lease;
          insertBusy(contentType);
          setErrorMessage(std::nullopt);
          if (dependencies_.prewarm) dependencies_.prewarm(contentType);
          const std::string version = dependencies_.currentOS();
          const std::optional<std::string> again = legacyReapplyMarker(contentType);
          if (again && (*again == version || *again == placeholder)) {
            failMutation(contentType,
                         library::appDisplayName() +
                             " skipped this category because its IconServices render was interrupted on this macOS "
                             "build. Apply it again manually to retry.",
                         false);
          } else {
            Entries entries;
            bool rendered = false;
            try {
              entries = renderUnderCrashMarker(*image, contentType, version);
              rendered = true;
            } catch (const std::exception& failure) {
              failMutation(contentType, errorOf(failure).description, false);
            }
            if (rendered && entries.empty()) {
              failMutation(contentType, "macOS produced no icon data for this type.", false);
            } else if (rendered) {
              bool staged = false;
              try {
                stagePendingApply(*image, contentType, selectedOverride.iconStringID, helper);
                staged = true;
              } catch (const std::exception& failure) {
                failMutation(contentType, errorOf(failure).description, false);
              }
              if (staged) {
                dependencies_.installEntries(std::move(entries), helper, false,
                                             installCompletion(contentType, false, nullptr));
              }
            }
          }
        }
      }
    }
    // 12. Wait until the content type has left busy, then yield once.
    while (busy_.count(contentType) > 0) co_await SleepAwaiter(*this, std::chrono::milliseconds(10));
    co_await SleepAwaiter(*this, std::chrono::nanoseconds(0));
  }
  isReapplying_ = false;
}

}  // namespace quillet::categories
