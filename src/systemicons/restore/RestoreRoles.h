#pragma once
// The roles through which the restore and the start-up recovery reach outside themselves: one small interface
// per role, each with one live class (named beside it) and one fake per role in the tests.

#include "systemicons/apply/ApplyRoles.h"

namespace quillet::systemicons {

class SystemIconOverrideStore;
class SystemIconRefreshCompletion;
struct SystemIconRefreshTarget;

// The process's shared override registry. Live: liveOverrideRegistry() (RestoreLiveWiring.cpp).
class OverrideRegistryAccess {
 public:
  virtual ~OverrideRegistryAccess() = default;
  // The shared registry, created on first use; any thread; throws when it cannot be created.
  virtual const SystemIconOverrideStore& overrideStore() = 0;
};

// The daemon's restore with expected cache entries, through the helper client. Live:
// liveHelperRestoreRequests() (RestoreLiveWiring.cpp).
class HelperRestoreRequests {
 public:
  virtual ~HelperRestoreRequests() = default;
  // Asks the daemon to restore the bundle's transaction to the generation, comparing the expected entries with
  // the live cache; any thread, returns at once; the completion runs once, on any queue, with the error or none.
  virtual void restoreExpectedEntries(const std::string& bundleIdentifier,
                                      const std::string& targetGenerationIdentifier,
                                      const std::map<std::string, platform::Bytes>& expectedEntries,
                                      PrivilegedHelperRegistrationPolicy policy,
                                      std::function<void(std::optional<platform::Error>)> completion) = 0;
};

// The helper client as the start-up preparation asks it. Live: liveHelperLaunchClient()
// (HelperLaunchPreparation.cpp).
class HelperLaunchClient {
 public:
  virtual ~HelperLaunchClient() = default;
  // True when the running application is the installed one; any thread; never throws.
  virtual bool isApplicationAtInstallLocation() = 0;
  // True when the daemon is registered, enabled and its signatures check; any thread but the main one; never throws.
  virtual bool isHelperEnabled() = 0;
  // The daemon's preflight under the policy; returns at once; the completion runs once, on any queue, with the
  // error or none.
  virtual void preflight(PrivilegedHelperRegistrationPolicy policy,
                         std::function<void(std::optional<platform::Error>)> completion) = 0;
};

// The approval cycle's entry for a request that failed for want of the user's approval. Live:
// liveHelperApprovalEntry() (HelperLaunchPreparation.cpp).
class HelperApprovalEntry {
 public:
  virtual ~HelperApprovalEntry() = default;
  // Enters the approval cycle for an approval-required result when allowed (retry runs the request again), else
  // delivers the result; the completion runs once, on the main thread; any thread; never throws.
  virtual void handleHelperApprovalRequired(
      std::optional<platform::Error> result, bool approvalAllowed, const std::string& key,
      std::function<void(PrivilegedHelperRegistrationPolicy, std::function<void(std::optional<platform::Error>)>)> retry,
      std::function<void(std::optional<platform::Error>)> completion) = 0;
};

// What the start-up preparation tells and asks of the application itself. Live:
// liveLaunchApplication() (HelperLaunchPreparation.cpp).
class LaunchApplication {
 public:
  virtual ~LaunchApplication() = default;
  // Posts the work to the main thread, never running it on the caller's stack; any thread; never throws.
  virtual void runOnMain(std::function<void()> work) = 0;
  // The conflicting-icon-daemon alert for the error; the main thread only; never throws.
  virtual void presentConflictingIconDaemonAlert(const platform::Error& error) = 0;
  // The main bundle's "CFBundleVersion" when it is text, else ""; any thread; never throws.
  virtual std::string build() = 0;
  // A new UUID in its upper-case text form; any thread; never throws.
  virtual std::string makeUUID() = 0;
};

// The approval round trip of a restore that failed for want of the user's approval. Live:
// liveHelperApprovalHandOff() (RestoreLiveWiring.cpp).
class HelperApprovalHandOff {
 public:
  virtual ~HelperApprovalHandOff() = default;
  // The helper client's verified fingerprint, none when it cannot be verified; any thread, returns at once; the
  // completion runs once, on any queue.
  virtual void verifiedHelperFingerprint(std::function<void(std::optional<std::string>)> completion) = 0;
  // Posts the work to the main thread; any thread; never throws.
  virtual void runOnMain(std::function<void()> work) = 0;
  // The approval coordinator's enqueue of the operation (retry replays it after the approval); true when a new
  // cycle began; the main thread only.
  virtual bool submitPendingOperation(const std::string& key, const std::string& token,
                                      std::function<void(std::function<void(bool)>)> retry,
                                      std::function<void(bool)> completion) = 0;
  // The settings step of a new approval cycle; the main thread only; never throws.
  virtual void openHelperApprovalSettings() = 0;
};

// The shared desktop refresh coordinator. Live: liveDesktopRefreshRequests() (RestoreLiveWiring.cpp).
class DesktopRefreshRequests {
 public:
  virtual ~DesktopRefreshRequests() = default;
  // Queues the refresh of the targets; the completion finishes once the refresh ran; any thread; never throws.
  virtual void enqueueDesktopRefresh(std::vector<SystemIconRefreshTarget> targets,
                                     std::shared_ptr<SystemIconRefreshCompletion> completion) = 0;
};

// The live roles of the restore reply over the process's shared objects.
std::shared_ptr<OverrideRegistryAccess> liveOverrideRegistry();
std::shared_ptr<HelperRestoreRequests> liveHelperRestoreRequests();
// The live roles of the application-icon restore: the approval coordinator's hand-off, the shared desktop refresh
// coordinator and the outcome report on the main thread.
std::shared_ptr<HelperApprovalHandOff> liveHelperApprovalHandOff();
std::shared_ptr<DesktopRefreshRequests> liveDesktopRefreshRequests();
// The live roles of the start-up preparation: the process's helper client, approval entry and application.
std::shared_ptr<HelperLaunchClient> liveHelperLaunchClient();
std::shared_ptr<HelperApprovalEntry> liveHelperApprovalEntry();
std::shared_ptr<LaunchApplication> liveLaunchApplication();

}  // namespace quillet::systemicons
