/*
 * Gives the Finder side an object through which to reach the system-icon service. Calls go
 * straight to the service's free functions, except a restore, which goes to the function supplied
 * at construction. An adapter holds just that function and the paths, so separate adapters share
 * the same queues, override store and running operations. It changes no queue itself: callers
 * dispatch to the queue it exposes before they start an apply.
 */
#include "systemicons/apply/SystemIconServiceAdapter.h"

#include <stdexcept>

#include "systemicons/helperclient/ApplicationIdentity.h"
#include "systemicons/apply/SystemIconService.h"

namespace quillet::systemicons {

SystemIconServiceAdapter::SystemIconServiceAdapter(platform::Paths paths, RestoreFunction restore)
    : paths_(std::move(paths)), restore_(std::move(restore)) {
  // Tests the member, because the parameter has already been moved from. Refusing an empty
  // function here lets the restore below call it unchecked.
  if (!restore_) throw std::invalid_argument("The system icon service needs a restore of one application.");
}

platform::DispatchQueue& SystemIconServiceAdapter::systemIconsQueue() { return SystemIconService::systemIconQueue(); }

bool SystemIconServiceAdapter::isSavedOverrideActive(const std::string& bundleIdentifier) {
  // Throws when the registry cannot be read, as the Finder roads expect.
  return SystemIconService::isSavedOverrideActive(SystemIconService::overrideStore(), bundleIdentifier);
}

bool SystemIconServiceAdapter::isProtectedApplicationBundle(const std::string& path) {
  return SystemIconService::isProtectedApplicationBundle(path, paths_);
}

void SystemIconServiceAdapter::applyApplicationIcon(
    const std::string& bundleIdentifier, bool allowsPrivilegedHelperRegistration,
    std::shared_ptr<finder::SystemIconBoolCompletion> completion, const std::string& imagePath,
    const std::optional<platform::Bytes>& imageBytes, const std::optional<std::string>& expectedTargetGenerationIdentifier,
    const std::string& applicationPath, const finder::SystemIconRefreshDisposition& refresh,
    bool approvalRecoveryAllowed) {
  // The image path fills the request's imageURL, which accepts a path or a file URL. The bytes are
  // copied, as the caller keeps its own; absent bytes stay absent.
  SystemIconService::applyApplicationIcon(bundleIdentifier, allowsPrivilegedHelperRegistration, std::move(completion),
                                          imagePath, imageBytes, expectedTargetGenerationIdentifier, applicationPath,
                                          refresh, approvalRecoveryAllowed);
}

void SystemIconServiceAdapter::restoreApplicationIcon(bool allowsPrivilegedHelperRegistration,
                                                      std::shared_ptr<finder::SystemIconBoolCompletion> completion,
                                                      const std::string& bundleIdentifier,
                                                      const std::string& applicationPath, bool flag,
                                                      std::shared_ptr<finder::SystemIconRefreshBatch> batch) {
  // The argument order differs from the apply's: the registration flag and the completion come
  // before the bundle identifier.
  restore_(allowsPrivilegedHelperRegistration, std::move(completion), bundleIdentifier, applicationPath, flag,
           std::move(batch));
}

}  // namespace quillet::systemicons
