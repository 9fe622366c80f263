#pragma once
// The service manager's stand-in: registration of the launch daemon that the application packages, and the
// on-demand start of that daemon when a client connects to its Mach service.
//
// Registration state lives below the system root, in "private/var/db/ServiceManagement": one small JSON file
// per property-list name ("<plist name>.state") holding the status, the registering bundle, the label, the
// program and the Mach services. Registering copies the bundle's launch-daemon property list
// (Contents/Library/LaunchDaemons/<plist name>) to the system root's Library/LaunchDaemons and then marks the
// registration enabled; unregistering first marks it not registered, then stops a daemon this stand-in started
// and removes the copy. Every file is published by an atomic rename followed by a directory sync, so an
// interrupted change leaves either the old or the new registration.
//
// Only root registers a root launch daemon. For any other caller a daemon that is not enabled reports
// requiresApproval, and registering or unregistering fails with a message that says what an administrator
// has to do. A real install uses the systemd units of packaging/systemd instead.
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
  // kJobPlistNotFound, kInvalidPlist (no Label, no BundleProgram/Program, no MachServices),
  // kAlreadyRegistered (already enabled for this bundle; the registration stands), kInternalFailure (I/O).
  void registerService() const;
  // unregisterWithCompletionHandler:, synchronous here. Not registered: kJobNotFound. Not root:
  // kOperationNotPermitted. A running daemon started by the stand-in is stopped.
  void unregisterService() const;

 private:
  DaemonService(const Paths& paths, std::filesystem::path bundle, std::string plistName, DaemonServiceOptions options);
  Paths paths_;
  std::filesystem::path bundle_;
  std::string plistName_;
  DaemonServiceOptions options_;
};

struct LaunchOptions {
  uid_t callerUid = ::geteuid();
  // Runs before root starts a program (after its location was found protected), given the program and the
  // bundle of the registration that names it; throws ErrorException to refuse.
  std::function<void(const std::filesystem::path& program, const std::filesystem::path& bundle)> checkProgram;
  // From the start of the daemon until its Mach service accepts connections.
  std::chrono::milliseconds startTimeout = std::chrono::seconds(10);
  // Waiting for another client that is starting the same daemon.
  std::chrono::milliseconds lockTimeout = std::chrono::seconds(15);
};

// The set-user-ID root program that starts a registered daemon for a member of the admin group:
// <system root>/usr/libexec/quillet-launch-on-demand, installed by the administrator (root:<admin group>, 4750).
std::filesystem::path onDemandLauncherPath(const Paths& paths);

// The launch-on-demand half: makes sure a daemon listens on the Mach service. When its socket accepts a
// connection nothing is done. Otherwise the enabled registration that names the service is looked up, and a
// root caller starts its program as root (new session, standard input and output on /dev/null, standard error
// appended to "<label>.log" in the registration directory, a clean environment carrying only PATH and the
// QUILLET_* settings, signal dispositions at their defaults) and waits until the socket accepts connections.
// The daemon's record "<label>.pid" (which unregistering stops it by) is durable before the program runs, so a
// start interrupted at any point leaves no daemon that unregistering cannot stop; a registration changed while
// the caller waited for the lock is not started. One start at a time: concurrent callers
// wait on a lock and find the daemon running. Any other caller has the on-demand launcher start it when the
// administrator installed one that this caller may run (it answers for itself who may), and is refused
// otherwise. Throws ErrorException in kErrorDomain: kJobNotFound (no enabled
// registration names the service), kOperationNotPermitted (the daemon is not running and the caller is not
// root), kServiceUnavailable (the daemon ended or did not listen within the start timeout; it is stopped),
// kInternalFailure.
void ensureMachServiceRunning(const Paths& paths, std::string_view machServiceName, LaunchOptions options = {});

// True when something accepts connections on the Mach service's socket now.
bool machServiceAcceptsConnections(const Paths& paths, std::string_view machServiceName);

// openSystemSettingsLoginItems: there is no settings pane here; the request is appended (one line with the
// time) to "login-items-requests.log" in the registration directory when that is writable, and the text to show
// instead is returned.
std::string openSystemSettingsLoginItems(const Paths& paths);

}  // namespace quillet::platform::servicemanagement
