// The helper client's service manager over the platform's service manager.
#include "contract/ContractSettings.h"
#include "platform/XpcConnection.h"
#include "platform/XpcPeerCheck.h"
#include "platform/servicemanagement/ServiceManagement.h"
#include "systemicons/helperclient/HelperDaemonService.h"
#include "systemicons/helperclient/HelperRoles.h"

namespace quillet::systemicons {

namespace sm = platform::servicemanagement;
namespace xpc = platform::xpc;

namespace {

class ServiceManagementService final : public HelperDaemonService {
 public:
  explicit ServiceManagementService(sm::DaemonService service) : service_(std::move(service)) {}

  int status() override { return static_cast<int>(service_.status()); }

  std::optional<platform::Error> registerService() override {
    try {
      service_.registerService();
    } catch (const platform::ErrorException& failure) {
      return failure.error();
    }
    return std::nullopt;
  }

  void unregister(std::function<void(std::optional<platform::Error>)> completion) override {
    std::optional<platform::Error> error;
    try {
      service_.unregisterService();
    } catch (const platform::ErrorException& failure) {
      error = failure.error();
    }
    completion(std::move(error));
  }

  bool callerMayRegister() override { return service_.callerMayRegister(); }

 private:
  sm::DaemonService service_;
};

// The service manager of the platform: the daemon service of the bundle's property list, and the connector that
// has the service manager start the daemon on demand before connecting to its Mach service and checking it
// (user 0 and the code-signing requirement, with the packaged daemon standing for a root peer whose executable
// this process may not see).
class ServiceManagementHelperServices final : public HelperServiceManager {
 public:
  ServiceManagementHelperServices(platform::Paths paths, std::filesystem::path bundle,
                                  std::shared_ptr<const platform::codesign::CodeSigning> codeSigning,
                                  std::filesystem::path packagedHelper)
      : paths_(std::move(paths)),
        bundle_(std::move(bundle)),
        codeSigning_(std::move(codeSigning)),
        packagedHelper_(std::move(packagedHelper)) {}

  std::shared_ptr<HelperDaemonService> daemonService() override {
    return std::make_shared<ServiceManagementService>(
        sm::DaemonService::daemonServiceWithPlistName(paths_, bundle_, kHelperLaunchDaemonPlistName));
  }

  std::unique_ptr<xpc::Connection> connect(const std::string& requirement, xpc::Interface interface) override {
    std::optional<platform::Error> startFailure;
    try {
      sm::ensureMachServiceRunning(paths_, contract::kHelperMachServiceName);
    } catch (const platform::ErrorException& failure) {
      startFailure = failure.error();
    }
    xpc::CodeSigningPeerPolicy policy;
    policy.requirementText = requirement;
    policy.requiredUid = 0;
    policy.expectedRootExecutable = packagedHelper_;
    try {
      return xpc::Connection::connect(xpc::machServiceSocketPath(paths_, contract::kHelperMachServiceName),
                                      std::move(interface), xpc::makeCodeSigningPeerCheck(*codeSigning_, policy));
    } catch (const platform::ErrorException& failure) {
      // The service manager's reason is the telling one when it could not start the daemon.
      if (startFailure) {
        throw platform::ErrorException(xpc::transportError(xpc::kConnectionInvalid, startFailure->description));
      }
      throw;
    }
  }

 private:
  const platform::Paths paths_;
  const std::filesystem::path bundle_;
  const std::shared_ptr<const platform::codesign::CodeSigning> codeSigning_;
  const std::filesystem::path packagedHelper_;
};

}  // namespace

std::shared_ptr<HelperServiceManager> serviceManagementHelperServices(
    platform::Paths paths, std::filesystem::path bundle,
    std::shared_ptr<const platform::codesign::CodeSigning> codeSigning, std::filesystem::path packagedHelper) {
  return std::make_shared<ServiceManagementHelperServices>(std::move(paths), std::move(bundle), std::move(codeSigning),
                                                           std::move(packagedHelper));
}

}  // namespace quillet::systemicons
