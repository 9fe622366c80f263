#pragma once
// The roles through which the helper client reaches outside itself: one small interface per role, each with one
// live class (named beside it) and one fake per role in the tests. The roles of the layers above are in
// support/SupportRoles.h, apply/ApplyRoles.h and restore/RestoreRoles.h.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/CodeSigning.h"
#include "platform/Error.h"
#include "platform/Paths.h"
#include "platform/XpcConnection.h"
#include "platform/XpcInterface.h"

namespace quillet::systemicons {

class HelperDaemonService;

// The service manager as the helper client uses it: the daemon's registration service and connections to the
// daemon it starts on demand. Live: serviceManagementHelperServices() (ServiceManagementDaemonService.cpp).
class HelperServiceManager {
 public:
  virtual ~HelperServiceManager() = default;
  // The daemon service of "orvex.Quillet.IconHelper.plist", obtained anew for every call; any thread; never throws.
  virtual std::shared_ptr<HelperDaemonService> daemonService() = 0;
  // A connection to the daemon whose code satisfies the requirement text; any thread but the main one, blocks
  // while connecting; throws platform::ErrorException (a transport error) when the daemon cannot be reached or
  // is refused.
  virtual std::unique_ptr<platform::xpc::Connection> connect(const std::string& requirement,
                                                            platform::xpc::Interface interface) = 0;
};

// Time as the helper client measures it and waits. Live: liveHelperClock() (HelperRolesLive.cpp).
class HelperClock {
 public:
  virtual ~HelperClock() = default;
  // Seconds on a monotonic clock (the freshness of the memos); any thread; never fails.
  virtual double monotonicNow() = 0;
  // Seconds of the wall clock (the registration deadlines); any thread; never fails.
  virtual double wallNow() = 0;
  // Blocks the calling thread for the seconds, not at all for zero or less; any thread but the main one; never fails.
  virtual void sleep(double seconds) = 0;
};

// The application's main thread as the helper client sees it. Live: liveMainThreadAccess() (HelperRolesLive.cpp).
class MainThreadAccess {
 public:
  virtual ~MainThreadAccess() = default;
  // True on the application's main thread; any thread; never fails.
  virtual bool isMainThread() = 0;
  // Runs the body on the main thread and waits for it to end (inline when already there); the body must not throw.
  virtual void runOnMainThread(const std::function<void()>& body) = 0;
};

// The machine the helper client runs on: its boot session and its system tools. Live: liveHelperHostSystem()
// (HelperRolesLive.cpp).
class HelperHostSystem {
 public:
  virtual ~HelperHostSystem() = default;
  // The current boot session ("<boot time in whole seconds>:0"), or none when it cannot be read; any thread.
  virtual std::optional<std::string> bootSession() = 0;
  // Starts a system tool and waits for it to end; the stand-in records the run and never ends real processes;
  // any thread; never throws.
  virtual void runTool(const std::string& executable, const std::vector<std::string>& arguments) = 0;
};

// The target generation of an installed application.
class TargetGenerations {
 public:
  virtual ~TargetGenerations() = default;
  // Any thread off the main one: the application's current target generation identifier (the current user's
  // home); throws the not-installed error.
  virtual std::string generationIdentifier(const std::string& applicationURL, const std::string& bundleIdentifier) = 0;
};

// The live roles of the helper client, over the process's platform; each call makes a new object.
std::shared_ptr<HelperServiceManager> serviceManagementHelperServices(
    platform::Paths paths, std::filesystem::path bundle,
    std::shared_ptr<const platform::codesign::CodeSigning> codeSigning, std::filesystem::path packagedHelper);
std::shared_ptr<HelperClock> liveHelperClock();
std::shared_ptr<MainThreadAccess> liveMainThreadAccess();
std::shared_ptr<HelperHostSystem> liveHelperHostSystem();
// The generations (TargetGenerations above) for one home directory and set of folders, fixed when made.
std::shared_ptr<TargetGenerations> applicationGenerationsOf(platform::Paths paths, std::filesystem::path home);

}  // namespace quillet::systemicons
