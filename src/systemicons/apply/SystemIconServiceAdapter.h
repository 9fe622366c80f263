#pragma once
// The system-icon service as the Finder icon roads see it (finder::SystemIconServiceInterface): the real
// system-icons queue, the saved-override question answered by the shared override store, protected bundles by
// location and writability, and the application-icon apply through the service's entry. The restore of one
// application is handed to the function given at construction (makeSystemIconService gives the real one).
#include <functional>
#include <memory>

#include "finder/SystemIconService.h"
#include "platform/Paths.h"

namespace quillet::systemicons {

class SystemIconServiceAdapter final : public finder::SystemIconServiceInterface {
 public:
  using RestoreFunction = std::function<void(
      bool allowsPrivilegedHelperRegistration, std::shared_ptr<finder::SystemIconBoolCompletion> completion,
      const std::string& bundleIdentifier, const std::string& applicationPath, bool showsErrors,
      std::shared_ptr<finder::SystemIconRefreshBatch> batch)>;

  // restore must be callable: throws std::invalid_argument for an empty one.
  SystemIconServiceAdapter(platform::Paths paths, RestoreFunction restore);

  platform::DispatchQueue& systemIconsQueue() override;
  bool isSavedOverrideActive(const std::string& bundleIdentifier) override;
  bool isProtectedApplicationBundle(const std::string& path) override;
  void applyApplicationIcon(const std::string& bundleIdentifier, bool allowsPrivilegedHelperRegistration,
                            std::shared_ptr<finder::SystemIconBoolCompletion> completion, const std::string& imagePath,
                            const std::optional<platform::Bytes>& imageBytes,
                            const std::optional<std::string>& expectedTargetGenerationIdentifier,
                            const std::string& applicationPath, const finder::SystemIconRefreshDisposition& refresh,
                            bool approvalRecoveryAllowed) override;
  void restoreApplicationIcon(bool allowsPrivilegedHelperRegistration,
                              std::shared_ptr<finder::SystemIconBoolCompletion> completion,
                              const std::string& bundleIdentifier, const std::string& applicationPath, bool flag,
                              std::shared_ptr<finder::SystemIconRefreshBatch> batch) override;

 private:
  platform::Paths paths_;
  RestoreFunction restore_;
};

}  // namespace quillet::systemicons
