#pragma once
// The stand-in for the system's record of running applications, through which "open" brings a running
// application forward instead of starting a second copy of it. Every application process of a bundle holds an
// exclusive lock (flock) on its bundle's record file for as long as it runs:
//   <user Application Support>/orvex.Quillet.running-applications/<bundle identifier>.lock
// The launcher takes the lock before it starts the application and hands the locked descriptor down to it
// (descriptor 3, named by QUILLET_RUNNING_APPLICATION_FD), so the record never lapses between the launch and
// the application's own check-in; two launchers at once cannot both start it. Nothing here ever waits for the
// lock.
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/Paths.h"
#include "platform/UniqueFd.h"

namespace quillet::platform {

inline constexpr const char* kRunningApplicationDescriptorVariable = "QUILLET_RUNNING_APPLICATION_FD";
inline constexpr int kRunningApplicationDescriptor = 3;

// The record file of a bundle identifier (one that is not a plain file name is encoded).
std::filesystem::path runningApplicationRecord(const Paths& paths, std::string_view bundleIdentifier);

// The record's lock, taken without waiting: the open descriptor that holds it, or an empty one when another
// process holds it (the application runs). The folder is made (0700) when missing; the record is the stores' lock
// file (platform/StoreLock.h): whatever stands at its name and is no regular single-link file of this user (a
// folder, a FIFO, a socket, a device, a symbolic link, another user's file) is moved aside unfollowed as
// "<name>.unsafe-<UTC time>", named in the log, and the record made anew, unless someone holds it: a held entry is
// never moved, and its holder counts as the running application. Throws ErrorException (POSIX domain, naming the
// file) when it cannot be opened, moved aside or locked.
UniqueFd claimRunningApplication(const std::filesystem::path& record);

// The application's check-in at its start: keeps the lock its launcher handed down (and takes the variable out
// of the environment, so that programs it starts do not see it), or takes the lock itself. The lock is held until
// the process ends. Returns false when another process holds it (another copy was started by hand) or the record
// cannot be used; the application runs all the same.
bool checkInRunningApplication(const std::filesystem::path& record);

}  // namespace quillet::platform
