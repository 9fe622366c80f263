#pragma once
// The exclusive file lock that serialises every change of the Finder icon backups across threads and processes of
// the user: the shared bounded, repairing store lock (lockFileWithinBound) on the store's lock file inside its
// folder, released (LOCK_UN, close) whatever the operation did. IconManager holds it around each apply and restore; Restore All around its
// listing of the items that still carry a backup.
#include <chrono>
#include <functional>

#include "finder/FinderIconBackupStore.h"

namespace quillet::finder {

// Throws PersistenceError (unsafe lock file name or folder), LockWaitExpired when another holder keeps the lock past
// the bound, or the POSIX file error of the lock file; then whatever operation throws.
void withFinderIconBackupLock(const FinderIconBackupStore& store, const std::function<void()>& operation,
                              std::chrono::milliseconds lockWaitBound = std::chrono::milliseconds(10000));

}  // namespace quillet::finder
