#pragma once
// The stand-in for "/usr/bin/open -g <bundle>": starts an application bundle's executable in the background,
// detached from the caller (its own session, not a child the caller must reap), with its standard output on
// the caller's standard error and standard input and error inherited. Returns once the launcher has done its
// part, as open(1) does; what the application does afterwards is not waited for. As open(1) brings an
// application that runs already forward instead of starting it again, nothing is started while a process of the
// bundle's identifier holds its running-application record (RunningApplications.h); otherwise the launcher takes
// the record and hands it down to the application it starts.
//
// The setting QUILLET_OPEN_TOOL names another launcher program (absolute path); it is run with "-g" and the
// bundle path, waited for, and its exit status ignored, exactly as open(1) would be; it is handed the record as
// well.
#include <filesystem>
#include <optional>
#include <string>

#include "platform/Error.h"

namespace quillet::platform {

// The bundle's executable: Contents/MacOS/<CFBundleExecutable>, else Contents/MacOS/<bundle name without
// ".app">.
std::filesystem::path bundleExecutable(const std::filesystem::path& bundle);

// Throws ErrorException (POSIX domain) when the launcher cannot be started or the record cannot be used.
// Returns false, starting nothing, when the application runs already.
bool openApplicationInBackground(const std::filesystem::path& bundle);

}  // namespace quillet::platform
