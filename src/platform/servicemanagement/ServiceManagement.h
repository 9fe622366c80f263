#pragma once
// The service manager's stand-in: registration of the launch daemon that the application packages, and the
// client side of the system root's service manager (ServiceManager.h), which holds the Mach service's socket and
// starts the daemon on demand.
//
// Registration state lives below the system root, in "private/var/db/ServiceManagement": one small JSON file
// per property-list name ("<plist name>.state") holding the status, the registering bundle, the label, the
// program and the Mach services. Registering copies the bundle's launch-daemon property list
// (Contents/Library/LaunchDaemons/<plist name>) to the system root's Library/LaunchDaemons and then marks the
// registration enabled; unregistering first marks it not registered, then has the service manager end the daemon
// and give up its socket, and removes the copy. Every file is published by an atomic rename followed by a directory sync, so an
// interrupted change leaves either the old or the new registration.
//
// Only root registers a root launch daemon. For any other caller a daemon that is not enabled reports
// requiresApproval, and registering or unregistering fails with a message that says what an administrator
// has to do. Only the system root's own installed application (Applications/Quillet.app, its daemon at
// Contents/Library/HelperTools/QuilletHelper, no arguments) is registered.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>
#include <unistd.h>

#include "platform/Error.h"
#include "platform/Paths.h"

namespace quillet::platform::servicemanagement {

inline constexpr const char* kErrorDomain = "SMAppServiceErrorDomain";
// Error codes of the service manager's domain.
inline constexpr std::int64_t kOperationNotPermitted = 1;
inline constexpr std::int64_t kInternalFailure = 2;
inline constexpr std::int64_t kJobNotFound = 6;
inline constexpr std::int64_t kServiceUnavailable = 7;
inline constexpr std::int64_t kJobPlistNotFound = 8;
inline constexpr std::int64_t kInvalidPlist = 10;
inline constexpr std::int64_t kLaunchDeniedByUser = 11;
inline constexpr std::int64_t kAlreadyRegistered = 12;

enum class ServiceStatus : int { notRegistered = 0, enabled = 1, requiresApproval = 2, notFound = 3 };

std::string_view statusText(ServiceStatus status);

// Where the stand-in keeps its registration state: <system root>/private/var/db/ServiceManagement.
std::filesystem::path registrationDirectory(const Paths& paths);

struct DaemonServiceOptions {
  // The user the caller acts as; only 0 may register, unregister and start a daemon.
  uid_t callerUid = ::geteuid();
  // How long a stop waits for a started daemon to end after SIGTERM before it is killed.
  std::chrono::milliseconds stopTimeout = std::chrono::seconds(5);
};

// A launch daemon packaged in an application bundle, named by its property list.
class DaemonService final {
 public:
  // daemonServiceWithPlistName: the property list "<bundle>/Contents/Library/LaunchDaemons/<plistName>".
  static DaemonService daemonServiceWithPlistName(const Paths& paths, std::filesystem::path applicationBundle,
                                                  std::string plistName, DaemonServiceOptions options = {});

  const std::string& plistName() const { return plistName_; }
  const std::filesystem::path& applicationBundle() const { return bundle_; }

  // notFound when the bundle has no such property list; enabled when this bundle registered it; the recorded
  // requiresApproval; otherwise notRegistered for root and requiresApproval for any other caller. Never throws.
  ServiceStatus status() const;
  // A sentence for the current status that tells a person what to do (empty for enabled).
  std::string statusExplanation() const;

  // Only the administrator (root) registers and unregisters; everyone else uses the administrator's
  // registration.
  bool callerMayRegister() const { return options_.callerUid == 0; }

  // registerAndReturnError: throws ErrorException in kErrorDomain: kOperationNotPermitted (not root),
  // kJobPlistNotFound, kInvalidPlist (no Label, no BundleProgram/Program, no MachServices; another bundle than
  // the system root's installed application, another program than its daemon, arguments),
  // kAlreadyRegistered (already enabled for this bundle; the registration stands), kInternalFailure (I/O).
  void registerService() const;
  // unregisterWithCompletionHandler:, synchronous here. Not registered: kJobNotFound. Not root:
  // kOperationNotPermitted. Returns once the daemon has ended; kServiceUnavailable with the reason when it has
  // not (the registration is ended all the same) or the service manager did not answer.
  void unregisterService() const;

 private:
  DaemonService(const Paths& paths, std::filesystem::path bundle, std::string plistName, DaemonServiceOptions options);
  Paths paths_;
  std::filesystem::path bundle_;
  std::string plistName_;
  DaemonServiceOptions options_;
};

struct LaunchOptions {
  // How long the service manager's answer is awaited: a start is bounded by the manager itself.
  std::chrono::milliseconds answerTimeout = std::chrono::seconds(60);
};

// Has the system root's service manager make sure the daemon of the Mach service listens: it starts the enabled
// registration that offers the service when its daemon is not running, from its own state, and answers once the
// daemon listens. Any user may ask (as any user may connect to the service's socket, which starts the daemon
// too); the daemon decides whom it serves. Throws ErrorException in kErrorDomain: kJobNotFound (no enabled
// registration offers the service), kInvalidPlist (the registration is not the installed application's daemon),
// kServiceUnavailable (no service manager runs, or the daemon ended or did not listen within the manager's bound,
// with the reason), kInternalFailure.
void ensureMachServiceRunning(const Paths& paths, std::string_view machServiceName, LaunchOptions options = {});

// The pid of the daemon the service manager runs for the Mach service, if one runs. Throws as
// ensureMachServiceRunning when no service manager answers.
std::optional<pid_t> runningDaemon(const Paths& paths, std::string_view machServiceName);

// Whether the service manager of the system root answers.
bool serviceManagerRunning(const Paths& paths);

// Ends the service manager of the system root (root only), which ends the daemons it runs, and returns once it
// has ended. Nothing when none runs; kServiceUnavailable when it did not end within the timeout.
void stopServiceManager(const Paths& paths, std::chrono::milliseconds timeout = std::chrono::seconds(60));

// True when something accepts connections on the Mach service's socket now (the service manager holds it while
// the daemon does not run).
bool machServiceAcceptsConnections(const Paths& paths, std::string_view machServiceName);

// openSystemSettingsLoginItems: there is no settings pane here; the request is appended (one line with the
// time) to "login-items-requests.log" in the registration directory when that is writable, and the text to show
// instead is returned.
std::string openSystemSettingsLoginItems(const Paths& paths);

}  // namespace quillet::platform::servicemanagement
