#pragma once
// The two entries of Restore All into the system-icon service: the preparation marks every saved application
// icon (records and pending overrides alike) pending restore in one registry transaction and returns the
// inventory, so an interrupted Restore All is finished at the next launch; the walk then restores the
// candidates strictly one after another through the one-application restore and reports, per candidate,
// success or the failure's message. The walk never fails as a whole.
//
// Both are asynchronous: the registry work and the restores run on the system-icons queue, the walk's
// bookkeeping and both completions on the main thread.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <qcoro/qcorotask.h>

#include "platform/Error.h"
#include "systemicons/restore/ApplicationIconRestore.h"
#include "systemicons/support/PendingOverrides.h"

namespace quillet::systemicons {

struct SystemIconSavedRestoreFailure {
  std::string bundleIdentifier;
  std::string message;
  bool operator==(const SystemIconSavedRestoreFailure&) const = default;
};

struct SystemIconRestoreAllResult {
  SystemIconOverrideRestoreInventory inventory;
  std::vector<std::string> restoredBundleIdentifiers;  // in candidate order
  std::vector<SystemIconSavedRestoreFailure> failures;  // in candidate order
  bool operator==(const SystemIconRestoreAllResult&) const = default;
};

struct RestoreAllEnvironment {
  platform::DispatchQueue* serviceQueue = nullptr;
  std::function<const SystemIconOverrideStore&()> overrideStore;
  std::function<void(std::function<void()>)> runOnMain;
  // The one-application restore (run on the service queue).
  std::function<void(bool allowsPrivilegedHelperRegistration, std::shared_ptr<SystemIconBoolCompletion> completion,
                     const std::string& bundleIdentifier, const std::string& applicationURL,
                     bool handlesHelperApproval, const SystemIconRefreshDisposition& refreshDisposition)>
      restoreApplicationIcon;

  static RestoreAllEnvironment live();
};

namespace SystemIconService {

using PreparedInventory = std::variant<SystemIconOverrideRestoreInventory, platform::Error>;

// The registry's prepareRestoreAll on the service queue; the inventory or the registry's error on the main thread.
void prepareRestoreAllSavedIcons(const RestoreAllEnvironment& environment,
                                 std::function<void(PreparedInventory)> completion);
void prepareRestoreAllSavedIcons(std::function<void(PreparedInventory)> completion);

// Restores the candidates one after another; the result on the main thread. Unresolved bundle identifiers come
// back unchanged in the inventory and are not restored.
void restorePreparedSavedIcons(const RestoreAllEnvironment& environment, SystemIconOverrideRestoreInventory inventory,
                               bool showsErrors, bool allowsPrivilegedHelperRegistration,
                               SystemIconRefreshDisposition refreshDisposition,
                               std::function<void(SystemIconRestoreAllResult)> completion);
void restorePreparedSavedIcons(SystemIconOverrideRestoreInventory inventory, bool showsErrors,
                               bool allowsPrivilegedHelperRegistration, SystemIconRefreshDisposition refreshDisposition,
                               std::function<void(SystemIconRestoreAllResult)> completion);

// The same two entries as coroutines of the running application: the first throws platform::ErrorException with
// the registry's error; the second never throws. Both resume the awaiting coroutine on the main thread.
QCoro::Task<SystemIconOverrideRestoreInventory> prepareRestoreAllSavedIcons();
QCoro::Task<SystemIconRestoreAllResult> restorePreparedSavedIcons(SystemIconOverrideRestoreInventory inventory,
                                                                  bool showsErrors,
                                                                  bool allowsPrivilegedHelperRegistration,
                                                                  SystemIconRefreshDisposition refreshDisposition);

}  // namespace SystemIconService

}  // namespace quillet::systemicons
