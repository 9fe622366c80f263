#pragma once
// Ending the process the way the application's command-line modes do: a message on standard error and an exit
// status, with nothing torn down behind the caller's back.
#include <string_view>

namespace quillet::app {

// Writes text to the standard-error descriptor; a failed write is ignored.
void writeStandardError(std::string_view text);

// Flushes the C streams and ends the process with status at once (no static destructors run, so it is safe
// from any thread while the event loop is running).
[[noreturn]] void endProcess(int status);

}  // namespace quillet::app
