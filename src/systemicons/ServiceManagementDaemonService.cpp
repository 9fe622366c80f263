/*
 * Connects the helper daemon code to the platform's service management and XPC layers. One factory
 * yields service objects that register and unregister the daemon and turn thrown platform errors
 * into plain values; the other yields a connector that tries to start the daemon, then connects
 * under a code-signing peer check and reports failure by throwing. Both keep their inputs inside
 * the returned callable and do the work only when it is invoked.
 */
#include "systemicons/ServiceManagementDaemonService.h"

#include "contract/ContractSettings.h"
#include "platform/XpcConnection.h"
#include "platform/XpcPeerCheck.h"
#include "platform/servicemanagement/ServiceManagement.h"

namespace quillet::systemicons {

namespace sm = platform::servicemanagement;
namespace xpc = platform::xpc;

namespace {

class ServiceManagementService final : public HelperDaemonService {
 public:
  explicit ServiceManagementService(sm::DaemonService service) : service_(std::move(service)) {}

  // Passes the platform status on as its raw integer, so callers have to interpret it with the
  // same numbering.
  int status() override { return static_cast<int>(service_.status()); }

  // Returns nullopt on success. Only platform::ErrorException is converted; other exceptions reach
  // the caller.
  std::optional<platform::Error> registerService() override {
    try {
      service_.registerService();
    } catch (const platform::ErrorException& failure) {
      return failure.error();
    }
    return std::nullopt;
  }

  // Finishes synchronously: the completion runs before this returns, with nullopt on success.
  void unregister(std::function<void(std::optional<platform::Error>)> completion) override {
    std::optional<platform::Error> error;
    try {
      service_.unregisterService();
    } catch (const platform::ErrorException& failure) {
      error = failure.error();
    }
    // Kept outside the try block so that an exception thrown by the completion is not mistaken for
    // a failed unregistration.
    completion(std::move(error));
  }

  // Inferred from permission: true whenever the caller may not register the service itself.
  bool registeredByAdministrator() override { return !service_.callerMayRegister(); }

 private:
  sm::DaemonService service_;
};

}  // namespace

// Each call of the returned provider builds a new service object from the stored paths and bundle.
HelperDaemonServiceProvider serviceManagementDaemonService(platform::Paths paths, std::filesystem::path bundle) {
  return [paths = std::move(paths), bundle = std::move(bundle)]() -> std::shared_ptr<HelperDaemonService> {
    return std::make_shared<ServiceManagementService>(
        sm::DaemonService::daemonServiceWithPlistName(paths, bundle, kHelperLaunchDaemonPlistName));
  };
}

// codeSigning must not be null, as it is dereferenced on every connection attempt.
HelperConnector serviceManagementConnector(platform::Paths paths,
                                           std::shared_ptr<const platform::codesign::CodeSigning> codeSigning,
                                           std::filesystem::path packagedHelper) {
  return [paths = std::move(paths), codeSigning = std::move(codeSigning), packagedHelper = std::move(packagedHelper)](
             const std::string& requirement, xpc::Interface interface) {
    // A start failure is remembered, not thrown, so the connection is still tried and succeeds if
    // the service is reachable anyway.
    std::optional<platform::Error> startFailure;
    try {
      sm::ensureMachServiceRunning(paths, contract::kHelperMachServiceName);
    } catch (const platform::ErrorException& failure) {
      startFailure = failure.error();
    }
    xpc::CodeSigningPeerPolicy policy;
    policy.requirementText = requirement;
    // Uid 0 is root, so the policy asks for a peer running as root as well as one meeting the
    // requirement text.
    policy.requiredUid = 0;
    policy.expectedRootExecutable = packagedHelper;
    try {
      return xpc::Connection::connect(xpc::machServiceSocketPath(paths, contract::kHelperMachServiceName),
                                      std::move(interface), xpc::makeCodeSigningPeerCheck(*codeSigning, policy));
    } catch (const platform::ErrorException& failure) {
      // The service manager's reason is the telling one when it could not start the daemon.
      if (startFailure) {
        // Replaces the connection error with the start failure's description under the
        // kConnectionInvalid code.
        throw platform::ErrorException(xpc::transportError(xpc::kConnectionInvalid, startFailure->description));
      }
      // With no start failure recorded, the original connection error is rethrown unchanged.
      throw;
    }
  };
}

}  // namespace quillet::systemicons
