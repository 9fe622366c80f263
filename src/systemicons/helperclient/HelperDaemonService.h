#pragma once
// What the helper client needs of the service manager's daemon service for "orvex.Quillet.IconHelper.plist":
// its status, registration and unregistration. The client obtains the service anew for every use.
#include <functional>
#include <memory>
#include <optional>

#include "platform/Error.h"

namespace quillet::systemicons {

inline constexpr const char* kHelperLaunchDaemonPlistName = "orvex.Quillet.IconHelper.plist";
inline constexpr const char* kServiceManagementErrorDomain = "SMAppServiceErrorDomain";

// The service manager's status values; any other integer is an unknown status.
namespace daemon_status {
inline constexpr int notRegistered = 0;
inline constexpr int enabled = 1;
inline constexpr int requiresApproval = 2;
inline constexpr int notFound = 3;
}  // namespace daemon_status

// Service manager error codes the client decides on.
namespace daemon_error {
inline constexpr std::int64_t operationFailed = 1;  // in kServiceManagementErrorDomain
inline constexpr std::int64_t jobNotFound = 6;
inline constexpr std::int64_t launchDeniedByUser = 11;
inline constexpr std::int64_t alreadyRegistered = 12;
}  // namespace daemon_error

class HelperDaemonService {
 public:
  virtual ~HelperDaemonService() = default;
  virtual int status() = 0;
  // Registers the daemon; the error when the service manager refused.
  virtual std::optional<platform::Error> registerService() = 0;
  // Unregisters; the completion runs once, on any thread, with the error or none.
  virtual void unregister(std::function<void(std::optional<platform::Error>)> completion) = 0;
  // False when this process may not register the daemon and may only use the administrator's registration: on
  // Linux the administrator (root) registers the daemon once per system root, and an ordinary member of the
  // admin group finds it enabled. The client then takes an enabled registration as its own instead of
  // registering again, and waits for the administrator where it would otherwise register.
  virtual bool callerMayRegister() { return true; }
};

}  // namespace quillet::systemicons
