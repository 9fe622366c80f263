#pragma once
// The daemon's entry: the start checks in order (root; its own executable and health string; its location at
// Contents/Library/HelperTools/QuilletHelper inside a bundle whose identifier is "orvex.Quillet"; that
// application's signature), each failure one line on standard error and exit status 1; then the one
// HelperService and the listener of the Mach service, which authorises every message of every client.
namespace quillet::helper::daemon {

inline constexpr const char* kHelperMachServiceName = "orvex.Quillet.IconHelper";

// Runs the daemon; returns only the exit status of a failed start check (1).
int runHelperDaemon();

}  // namespace quillet::helper::daemon
