#pragma once
// What the user sees of a system-icon operation while it runs and when it ends: the observable progress of the
// IconServices ownership proof, the timing line of a rendering, the outcome report that ends every
// per-application operation, and the alert about another product's helper that keeps rewriting the icon cache.
// The progress object, the outcome report and the alert belong to the main thread; postUpdate and scheduleClear
// are the only entries from other threads and only post work to the main executor.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "contract/HelperWireRecords.h"
#include "finder/AlertPresenter.h"
#include "platform/Dispatch.h"
#include "platform/Error.h"
#include "platform/Logger.h"
#include "systemicons/support/OperationLease.h"

namespace quillet::systemicons {

inline constexpr const char* kRefreshFolderIconsNotification = "RefreshFolderIcons";
inline constexpr const char* kChangedItemsKey = "changedItems";

class SystemIconOwnershipProofProgress final {
 public:
  struct Status {
    std::string stage;
    std::int64_t completed = 0;
    std::int64_t total = 0;
    bool operator==(const Status&) const = default;
    // "<stage>…" without a total, else "<stage> (<percent clamped to 0…100>%)…".
    std::string progressText() const;
  };
  using Observer = std::function<void(const std::optional<Status>&)>;

  // The shared instance, whose updates go through MainExecutor::shared().
  static SystemIconOwnershipProofProgress& shared();
  explicit SystemIconOwnershipProofProgress(platform::MainExecutor& mainExecutor) : main_(mainExecutor) {}

  // From any thread: sets, or clears, the status on the main thread.
  void postUpdate(const std::string& stage, std::int64_t completed, std::int64_t total);
  void scheduleClear();
  // Main thread.
  const std::optional<Status>& status() const { return status_; }
  std::uint64_t addObserver(Observer observer);
  void removeObserver(std::uint64_t token);

 private:
  void setStatus(std::optional<Status> status);
  platform::MainExecutor& main_;
  std::optional<Status> status_;
  std::map<std::uint64_t, Observer> observers_;
  std::uint64_t nextToken_ = 1;
};

// What the outcome report and the conflicting-helper alert reach outside themselves.
struct OutcomeReportingEnvironment {
  std::function<void(const std::string& itemURL)> invalidateCachedImages;
  std::function<void()> removeAllCachedImages;
  // The restore service's failure presenter (restart alert, conflicting-helper alert, approval note, generic).
  std::function<void(const platform::Error&)> presentOperationFailure;
  // Posts a notification on the default centre.
  std::function<void(const std::string& name, const nlohmann::json& userInfo)> postNotification;
  std::shared_ptr<finder::AlertPresenter> alerts;
  // Asks the helper client to turn the conflicting helpers off (registration policy requireEnabled).
  std::function<void(std::function<void(std::optional<std::vector<std::string>>, std::optional<platform::Error>)>)>
      disableConflictingIconDaemons;
  // The item icon manager's failure alert.
  std::function<void(const std::string& message)> presentFailureAlert;
  // Runs work on the main thread (a task).
  std::function<void(std::function<void()>)> runOnMain;
  std::string applicationDisplayName = "Quillet";
  platform::Logger iconsLog{"orvex.Quillet", "icons"};
  platform::Logger applicationLog{"orvex.Quillet", "application"};
};

namespace SystemIconService {

// {"uuid": text, "logicalWidth": double, "logicalHeight": double, "scale": integer}.
nlohmann::json legacySlotDictionary(const contract::QuilletIconCacheStoreUnitSlot& slot);

// "Rendered <name> in <whole ms>ms" at debug level on the timing log.
void logRenderDuration(const platform::Logger& timingLog, const std::string& name, std::uint64_t startNanoseconds,
                       std::uint64_t nowNanoseconds);
void logRenderDuration(const std::string& name, std::uint64_t startNanoseconds);

// Main thread: ends a per-application operation (see the header comment of this file).
void reportOutcomeOnMainThread(const OutcomeReportingEnvironment& environment, const std::optional<std::string>& itemURL,
                               const std::optional<platform::Error>& result,
                               const std::shared_ptr<SystemIconBoolCompletion>& completion);

// Main thread: the modal alert about conflicting icon helpers; at most one at a time.
void presentConflictingIconDaemonAlert(const OutcomeReportingEnvironment& environment, const platform::Error& error);
// The follow-up after the user chose to turn the helpers off.
void logConflictingDaemonsDisabled(const OutcomeReportingEnvironment& environment,
                                   const std::optional<std::vector<std::string>>& labels,
                                   const std::optional<platform::Error>& error);

}  // namespace SystemIconService

}  // namespace quillet::systemicons
