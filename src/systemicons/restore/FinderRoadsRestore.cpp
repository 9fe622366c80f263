/*
 * Connects callers that may hold a refresh batch to the general application restore, and builds
 * the system-icon service adapter around that restore.
 */
#include "systemicons/restore/FinderRoadsRestore.h"

#include "systemicons/restore/ApplicationIconRestore.h"

namespace quillet::systemicons {

namespace SystemIconService {

void restoreApplicationIconForFinderRoads(bool allowsPrivilegedHelperRegistration,
                                          std::shared_ptr<finder::SystemIconBoolCompletion> completion,
                                          const std::string& bundleIdentifier, const std::string& applicationPath,
                                          bool handlesHelperApproval,
                                          std::shared_ptr<finder::SystemIconRefreshBatch> batch) {
  SystemIconRefreshDisposition refresh = SystemIconRefreshDisposition::immediate();
  // A null batch keeps the immediate disposition set above. A real one is moved into the
  // disposition, so `batch` is empty after this line.
  if (batch) refresh = SystemIconRefreshDisposition{SystemIconRefreshDisposition::Kind::batched, std::move(batch)};
  restoreApplicationIcon(allowsPrivilegedHelperRegistration, std::move(completion), bundleIdentifier, applicationPath,
                         handlesHelperApproval, refresh);
}

}  // namespace SystemIconService

std::shared_ptr<SystemIconServiceAdapter> makeSystemIconService(platform::Paths paths) {
  // The restore is passed as a plain function pointer, so it holds no state of its own and gets
  // what differs between requests through its arguments.
  return std::make_shared<SystemIconServiceAdapter>(std::move(paths), &SystemIconService::restoreApplicationIconForFinderRoads);
}

}  // namespace quillet::systemicons
