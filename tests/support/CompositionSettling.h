#pragma once
// Before a test removes the folders a composition root was built over: lets the work that root started off the
// main thread come back (the library store's first pass over its managed folder, the Restore All controller's
// look at the indexed stores, which makes the backup folder when it is missing, and every later pass over the
// managed folder). Work still running on a worker would otherwise write into a folder while it is being removed.
#include <chrono>

#include "app/QuilletApplicationDependencies.h"
#include "library/IconStorage.h"
#include "platform/Dispatch.h"
#include "restoreall/IconRestoreAllController.h"

namespace quillet::testsupport {

// Runs the manual main executor until that work has published; false when the bound passed first.
inline bool settleCompositionRoot(const app::QuilletApplicationDependencies& dependencies,
                                  platform::ManualMainExecutor& executor,
                                  std::chrono::milliseconds bound = std::chrono::seconds(30)) {
  if (!dependencies.normal()) return true;
  const library::IconStorage& storage = *dependencies.normal()->iconStorage;
  const restoreall::IconRestoreAllController* restoreAll = dependencies.normal()->restoreAllController.get();
  return executor.runUntil(
      [&] {
        // Every pass over the managed folder that was started has reported: a pass put off behind an import
        // starts again once the import is done, and would otherwise still be running (and making the folder
        // again) while the test removes it.
        return storage.maintenanceScansReceived() > 0 &&
               storage.maintenanceScansReceived() >= storage.maintenancePassesStarted() &&
               (restoreAll == nullptr || !restoreAll->isRefreshingIndexedStoreWork());
      },
      bound);
}

}  // namespace quillet::testsupport
