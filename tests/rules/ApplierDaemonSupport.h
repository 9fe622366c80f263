#pragma once
// The system-icon service of the Finder icon roads as the applier's real-daemon driver and benchmark run it: the
// live adapter, with the application apply through the application's own entry over the simulated IconServices
// of the platform root (tests/systemicons/ApplyProcessServices.h). What each apply hands to the daemon is
// written into the directory given for its bundle identifier.
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "finder/SystemIconService.h"
#include "systemicons/ApplyProcessServices.h"
#include "systemicons/restore/FinderRoadsRestore.h"
#include "systemicons/apply/SystemIconService.h"

namespace quillet::rules::testing {

namespace si = quillet::systemicons;

class SimulatedSystemIcons final : public quillet::finder::SystemIconServiceInterface {
 public:
  // unitsByBundle: where the entries an apply hands to the daemon are written, per bundle identifier.
  SimulatedSystemIcons(std::shared_ptr<si::SystemIconServiceAdapter> live,
                       std::shared_ptr<const std::map<std::string, std::string>> unitsByBundle)
      : live_(std::move(live)),
        entry_(si::testing::entryEnvironment(si::testing::tracedLiveServices(
            [](const std::string&) {},
            [unitsByBundle](const std::string& bundle, const si::SystemIconCacheEntries& entries) {
              const auto found = unitsByBundle->find(bundle);
              if (found == unitsByBundle->end()) return;
              for (const auto& [uuid, bytes] : entries) {
                std::ofstream(std::filesystem::path(found->second) / (uuid + ".isdata"), std::ios::binary | std::ios::trunc)
                    .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
              }
            }))) {}
  quillet::platform::DispatchQueue& systemIconsQueue() override { return live_->systemIconsQueue(); }
  bool isSavedOverrideActive(const std::string& bundle) override { return live_->isSavedOverrideActive(bundle); }
  bool isProtectedApplicationBundle(const std::string& path) override { return live_->isProtectedApplicationBundle(path); }
  void applyApplicationIcon(const std::string& bundleIdentifier, bool allowsRegistration,
                            std::shared_ptr<quillet::finder::SystemIconBoolCompletion> completion,
                            const std::string& imagePath, const std::optional<quillet::platform::Bytes>& imageBytes,
                            const std::optional<std::string>& expectedGeneration, const std::string& applicationPath,
                            const quillet::finder::SystemIconRefreshDisposition& refresh, bool approvalRecovery) override {
    si::SystemIconApplyRequest request;
    request.bundleIdentifier = bundleIdentifier;
    request.allowsPrivilegedHelperRegistration = allowsRegistration;
    request.completion = std::move(completion);
    request.imageURL = imagePath;
    request.imageData = imageBytes;
    request.expectedTargetGenerationIdentifier = expectedGeneration;
    request.applicationURL = applicationPath;
    request.refreshDisposition = refresh;
    request.approvalRecoveryAllowed = approvalRecovery;
    si::SystemIconService::applyApplicationIcon(entry_.environment(), std::move(request));
  }
  void restoreApplicationIcon(bool allowsRegistration, std::shared_ptr<quillet::finder::SystemIconBoolCompletion> completion,
                              const std::string& bundleIdentifier, const std::string& applicationPath, bool flag,
                              std::shared_ptr<quillet::finder::SystemIconRefreshBatch> batch) override {
    live_->restoreApplicationIcon(allowsRegistration, std::move(completion), bundleIdentifier, applicationPath, flag,
                                  std::move(batch));
  }

 private:
  std::shared_ptr<si::SystemIconServiceAdapter> live_;
  si::testing::ServicesEntry entry_;
};

}  // namespace quillet::rules::testing
