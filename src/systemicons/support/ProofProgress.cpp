/*
 * Carries progress and results of system-icon work to the user. Progress posted from another
 * thread is queued on the main executor, which stores it and then passes it to the observers, so
 * status and observer map are touched only there. The service functions below take everything they
 * need from an environment of callbacks, most of which may be empty and are tested before use. An
 * operation ends in the outcome report, which refreshes caches, logs and shows a failure, and
 * completes the caller last. The conflict alert is separate: its first button starts a request
 * whose answer comes back through a callback.
 */
#include "systemicons/support/ProofProgress.h"

#include <atomic>

#include "contract/HelperFingerprint.h"
#include "platform/JsonFields.h"
#include "platform/MainBundle.h"
#include "platform/StoreUnitSlotFields.h"
#include "systemicons/helperclient/PrivilegedHelperFailure.h"
#include "systemicons/helperclient/PrivilegedHelperRequestTiming.h"

namespace quillet::systemicons {

// A total below 1 yields the stage alone, which also keeps the division from dividing by zero. The
// percentage is truncated: 37 of 150 gives 3700 / 150 = 24. A completed count above the total
// shows 100, a negative one 0.
std::string SystemIconOwnershipProofProgress::Status::progressText() const {
  if (total < 1) return stage + "\u2026";
  std::int64_t percent = completed * 100 / total;
  if (percent < 1) percent = 0;
  if (percent > 100) percent = 100;
  return stage + " (" + std::to_string(percent) + "%)\u2026";
}

// The instance is allocated once and never deleted, so work still queued with its pointer stays
// valid during process exit.
SystemIconOwnershipProofProgress& SystemIconOwnershipProofProgress::shared() {
  static SystemIconOwnershipProofProgress* progress = new SystemIconOwnershipProofProgress(platform::MainExecutor::shared());
  return *progress;
}

// The values are copied into the closure, but the object is captured by pointer, so an instance
// must outlive the work it has posted.
void SystemIconOwnershipProofProgress::postUpdate(const std::string& stage, std::int64_t completed, std::int64_t total) {
  Status status{stage, completed, total};
  main_.post([this, status] { setStatus(status); });
}

void SystemIconOwnershipProofProgress::scheduleClear() {
  main_.post([this] { setStatus(std::nullopt); });
}

// Tokens count up from 1 and are not reused after removal. A new observer is not called with the
// current status; it hears of the next change and can read status() until then.
std::uint64_t SystemIconOwnershipProofProgress::addObserver(Observer observer) {
  const std::uint64_t token = nextToken_++;
  observers_[token] = std::move(observer);
  return token;
}

void SystemIconOwnershipProofProgress::removeObserver(std::uint64_t token) { observers_.erase(token); }

// The new status is stored before anyone is told, so an observer that calls status() sees the same
// value it was handed.
void SystemIconOwnershipProofProgress::setStatus(std::optional<Status> status) {
  status_ = std::move(status);
  // Iterates over a copy, so an observer may add or remove observers during the call without
  // invalidating the loop. One removed in mid-round can still be called once more.
  const auto observers = observers_;
  for (const auto& [token, observer] : observers) observer(status_);
}

namespace SystemIconService {

namespace {

// A legacy restore slot as its dictionary holds it: the sizes as reals, the scale as an integer.
struct LegacySlotFields {
  std::string uuid;
  // Sizes are doubles so that the JSON holds a real number: a width of 16 becomes 16.0, not the
  // integer 16.
  double logicalWidth = 0;
  double logicalHeight = 0;
  std::int64_t scale = 0;
};

template <platform::json::FieldsOf<LegacySlotFields> Self, class Field>
void describeFields(Self& slot, Field&& field) {
  platform::describeStoreUnitSlotFields(slot, field);
}

}  // namespace

nlohmann::json legacySlotDictionary(const contract::QuilletIconCacheStoreUnitSlot& slot) {
  return platform::json::fields::recordJson(LegacySlotFields{slot.uuid, static_cast<double>(slot.logicalWidth),
                                                             static_cast<double>(slot.logicalHeight),
                                                             static_cast<std::int64_t>(slot.scale)});
}

void logRenderDuration(const platform::Logger& timingLog, const std::string& name, std::uint64_t startNanoseconds,
                       std::uint64_t nowNanoseconds) {
  // The subtraction is unsigned, so a clock value at or before the start is taken as zero instead
  // of wrapping to a huge duration.
  const std::uint64_t elapsed = nowNanoseconds > startNanoseconds ? nowNanoseconds - startNanoseconds : 0;
  // Whole milliseconds, rounded down: 1,999,999 ns is logged as 1ms.
  timingLog.debug("Rendered {} in {}ms", {platform::pub(name), platform::pub(elapsed / 1000000)});
}

void logRenderDuration(const std::string& name, std::uint64_t startNanoseconds) {
  logRenderDuration(platform::Logger(platform::MainBundle::identifierOrFallback(), "timing"), name, startNanoseconds,
                    uptimeNanoseconds());
}

void reportOutcomeOnMainThread(const OutcomeReportingEnvironment& environment, const std::optional<std::string>& itemURL,
                               const std::optional<platform::Error>& result,
                               const std::shared_ptr<SystemIconBoolCompletion>& completion) {
  // Runs for success and failure alike: the item's cached images are dropped before the
  // notification, so listeners that redraw on it do not find the old ones.
  if (itemURL) {
    if (environment.invalidateCachedImages) environment.invalidateCachedImages(*itemURL);
    if (environment.postNotification) {
      environment.postNotification(kRefreshFolderIconsNotification,
                                   nlohmann::json{{kChangedItemsKey, nlohmann::json::array({*itemURL})}});
    }
  }
  // No error means success. Only this path empties the whole image cache.
  if (!result) {
    if (environment.removeAllCachedImages) environment.removeAllCachedImages();
    if (completion) completion->complete(std::optional<platform::Error>());
    return;
  }
  const platform::Error& error = *result;
  const std::string operation = completion ? completion->operationDescription() : std::string();
  // A userInfo that is not an object has no detail; the condition below tests for that again
  // before it reads the iterator.
  const auto detail = error.userInfo.is_object() ? error.userInfo.find(kDebugDescriptionErrorKey) : error.userInfo.end();
  if (error.userInfo.is_object() && detail != error.userInfo.end() && detail->is_string() &&
      !detail->get<std::string>().empty()) {
    environment.iconsLog.error("{} failed: {} [detail: {}]", {platform::pub(operation), platform::pub(error.description),
                                                              platform::pub(detail->get<std::string>())});
  } else {
    environment.iconsLog.error("{} failed: {}", {platform::pub(operation), platform::pub(error.description)});
  }
  // Without a completion nobody has asked for errors to be shown, so the failure is only logged.
  if (completion && completion->showsErrors() && environment.presentOperationFailure) {
    environment.presentOperationFailure(error);
  }
  if (completion) completion->complete(std::optional<platform::Error>(error));
}

namespace {
// Process-wide, not per environment: set while the alert is up.
std::atomic<bool> conflictingAlertShown{false};
}

void presentConflictingIconDaemonAlert(const OutcomeReportingEnvironment& environment, const platform::Error& error) {
  // The exchange tests and sets in one step; a call that finds the flag already set drops its
  // error without queueing it.
  if (conflictingAlertShown.exchange(true)) return;
  std::vector<std::string> names;
  if (error.userInfo.is_object()) {
    const auto labels = error.userInfo.find(kConflictingIconDaemonLabelsKey);
    // One label that is not a string discards the whole list, and the alert falls back to the
    // generic name below.
    if (labels != error.userInfo.end() && labels->is_array() &&
        std::all_of(labels->begin(), labels->end(), [](const nlohmann::json& v) { return v.is_string(); })) {
      const auto& table = contract::conflictingIconDaemonNames();
      for (const auto& label : *labels) {
        const std::string text = label.get<std::string>();
        const auto known = table.find(text);
        // A label missing from the table is shown as it is.
        names.push_back(known != table.end() ? known->second : text);
      }
    }
  }
  std::string product;
  for (std::size_t i = 0; i < names.size(); ++i) product += (i ? ", " : "") + names[i];
  if (product.empty()) product = "Another icon tool";
  const std::string& app = environment.applicationDisplayName;
  finder::AlertRequest request;
  request.messageText = product + " Is Overwriting the Icon Cache";
  request.informativeText = product +
                            " installs a background helper that rewrites the macOS icon cache every few seconds, which "
                            "undoes every icon " +
                            app + " applies.\n\n" + app + " can turn that helper off now. " + product +
                            " stays installed and can turn it back on from its own settings.";
  request.buttons = {"Turn Off " + product + " Helper", "Not Now"};
  // The result is the button's index: 0 turns the helper off. Without a presenter the answer is 1,
  // the same as "Not Now".
  const int choice = environment.alerts ? environment.alerts->runModal(request) : 1;
  if (choice == 0 && environment.disableConflictingIconDaemons) {
    // The callback may run after this function has returned, so it holds its own copy of the
    // environment instead of the caller's reference.
    OutcomeReportingEnvironment copy = environment;
    environment.disableConflictingIconDaemons(
        [copy](std::optional<std::vector<std::string>> labels, std::optional<platform::Error> failure) {
          auto followUp = [copy, labels, failure] { logConflictingDaemonsDisabled(copy, labels, failure); };
          // Without runOnMain the follow-up runs on whatever thread delivered the answer.
          if (copy.runOnMain) {
            copy.runOnMain(followUp);
          } else {
            followUp();
          }
        });
  }
  // Cleared once the alert has closed, without waiting for the answer to the request, so a later
  // conflict can raise the alert again.
  conflictingAlertShown = false;
}

// An error takes precedence over labels. Without an error, absent labels are logged as an empty
// list.
void logConflictingDaemonsDisabled(const OutcomeReportingEnvironment& environment,
                                   const std::optional<std::vector<std::string>>& labels,
                                   const std::optional<platform::Error>& error) {
  if (error) {
    if (environment.presentFailureAlert) environment.presentFailureAlert(error->description);
    return;
  }
  std::string joined;
  if (labels) {
    for (std::size_t i = 0; i < labels->size(); ++i) joined += (i ? "," : "") + (*labels)[i];
  }
  environment.applicationLog.notice("Disabled conflicting icon daemons: {}", {platform::pub(joined)});
}

}  // namespace SystemIconService

}  // namespace quillet::systemicons
