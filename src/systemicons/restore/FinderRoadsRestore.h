#pragma once
// The restore of one application as the Finder icon roads ask for it, and the system-icon service that those
// roads use: the adapter over the real queue, override store and apply entry, with this restore.
#include <memory>
#include <string>

#include "finder/SystemIconService.h"
#include "platform/Paths.h"
#include "systemicons/apply/SystemIconServiceAdapter.h"

namespace quillet::systemicons {

namespace SystemIconService {

// A refresh batch (when the caller has one) makes the refresh batched, else immediate. Call on the system-icons
// queue; the completion's body runs once, on the main thread.
void restoreApplicationIconForFinderRoads(bool allowsPrivilegedHelperRegistration,
                                          std::shared_ptr<finder::SystemIconBoolCompletion> completion,
                                          const std::string& bundleIdentifier, const std::string& applicationPath,
                                          bool handlesHelperApproval,
                                          std::shared_ptr<finder::SystemIconRefreshBatch> batch);

}  // namespace SystemIconService

// The service that the icon manager and the composition root use.
std::shared_ptr<SystemIconServiceAdapter> makeSystemIconService(platform::Paths paths);

}  // namespace quillet::systemicons
