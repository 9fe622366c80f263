#pragma once
// STAND-IN for the system-icon service (application icons through the privileged helper), until that service
// is built. It keeps the real queue and answers the two questions from what it can see (no override registry
// yet: nothing is saved; protected bundles by location and writability); apply and restore complete at once
// with an error saying that application icons are not available yet.
#include <memory>

#include "finder/SystemIconService.h"
#include "platform/Paths.h"

namespace quillet::finder {

class SystemIconServiceStandIn final : public SystemIconServiceInterface {
 public:
  explicit SystemIconServiceStandIn(platform::Paths paths);

  platform::DispatchQueue& systemIconsQueue() override;
  bool isSavedOverrideActive(const std::string& bundleIdentifier) override;
  bool isProtectedApplicationBundle(const std::string& path) override;
  void applyApplicationIcon(const std::string& bundleIdentifier, bool allowsPrivilegedHelperRegistration,
                            std::shared_ptr<SystemIconBoolCompletion> completion, const std::string& imagePath,
                            const std::optional<platform::Bytes>& imageBytes, const std::optional<std::string>& displayName,
                            const std::string& applicationPath, const SystemIconRefreshDisposition& refresh,
                            bool flag) override;
  void restoreApplicationIcon(bool allowsPrivilegedHelperRegistration, std::shared_ptr<SystemIconBoolCompletion> completion,
                              const std::string& bundleIdentifier, const std::string& applicationPath, bool flag,
                              std::shared_ptr<SystemIconRefreshBatch> batch) override;

  // The error both operations complete with.
  static platform::Error unavailableError(const std::string& operationDescription);

 private:
  platform::Paths paths_;
  std::unique_ptr<platform::DispatchQueue> queue_;
};

}  // namespace quillet::finder
