#pragma once
// The service manager of a system root (launchd's role): one persistent root process per system root, started by
// the administrator (scripts/setup-platform-root, or the systemd unit packaging/systemd/quillet-servicemanager.service).
//
// It listens on the Mach-service socket of every enabled registration and starts the registration's daemon on the
// first connection, from its own state: a child of this process in a session of its own, with the listening
// socket passed as descriptor 3 (LISTEN_FDS, LISTEN_PID, as systemd passes it), standard input and output on
// /dev/null, standard error appended to "<label>.log" in the registration directory, a clean environment (PATH,
// QUILLET_PLATFORM_ROOT and this process's other QUILLET_* settings), umask 022, / as working directory. No
// client is ever an ancestor of a daemon, so nothing a client sets on its own processes reaches it. The daemon
// reports readiness with "READY=1" on NOTIFY_SOCKET; when it exits (also with status 0 after a restart request)
// the socket is listened on again and the next connection starts it anew. A start that fails or does not report
// within the start bound ends the daemon, closes the connections that waited for it and answers the clients that
// asked with the reason.
//
// Only the system root's installed application's daemon, without arguments, from a protected location and
// passing `checkProgram` (its code signature), is started. The daemon's record "<label>.pid" is durable before
// it runs, so a manager killed at any point leaves no daemon that the next manager or an unregister cannot end.
//
// Clients talk to it on its control socket (<system root>/private/var/run/servicemanager/control), one request
// line and one answer line per connection: "ensure <service>" (anyone; "ok" once the daemon listens), "print
// <service>" ("running <pid>" or "waiting"), "ping", and for root only "reload" (take up changed registrations),
// "stop <label>" (end the daemon of a registration that is no longer enabled; answered once it has ended) and
// "quit". A failure is answered "error <code> <description>".
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/Paths.h"

namespace quillet::platform::servicemanagement {

struct ServiceManagerOptions {
  // The reason to refuse starting this program, checked before every start; nothing to start it.
  std::function<std::optional<std::string>(const std::filesystem::path& program)> checkProgram;
  // From a daemon's start until it reports that it listens.
  std::chrono::milliseconds startTimeout = std::chrono::seconds(20);
  // How long an ending daemon is given after SIGTERM, and again after SIGKILL.
  std::chrono::milliseconds stopTimeout = std::chrono::seconds(5);
};

// Runs the service manager of the system root until it is asked to quit (status 0) or cannot run (status 1, the
// reason on standard error; status 0 with a note when another manager already runs for this system root).
int runServiceManager(const Paths& paths, ServiceManagerOptions options);

}  // namespace quillet::platform::servicemanagement
