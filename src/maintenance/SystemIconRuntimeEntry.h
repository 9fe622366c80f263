#pragma once
// The self-test's process entry and the system icon service calls its runs make.
//
// bindSystemIconServiceCalls fills the four service calls of RuntimeServices: applying the marker (the
// application-icon apply of the system icon service on its queue, the target classified first and checked
// afterwards for a Finder custom icon that would mask the change), restoring the target (the service's restore
// of the application's own icon), the saved-override inventory and the removal of the target's saved override
// from the service's own store. Each call blocks its thread until the service answers, at most the limit, so the
// runs must not run on the main thread: the service completes on it.
//
// runSystemIconRuntimeMode sets the file-creation mask to 077, then runs the render probe at once, or starts the
// smoke or recovery run on a thread of its own and returns, leaving the main thread to the service; the run ends
// the process.
#include <chrono>

#include "maintenance/MaintenanceArguments.h"
#include "maintenance/SystemIconRuntimeRuns.h"

namespace quillet::maintenance::QuilletSystemIconRuntime {

void bindSystemIconServiceCalls(RuntimeServices& services, const RuntimeHost& host, std::chrono::seconds requestLimit);

// The live dependencies of the two runs.
RunDependencies liveRunDependencies(const RuntimeHost& host);

void runSystemIconRuntimeMode(Mode mode);

}  // namespace quillet::maintenance::QuilletSystemIconRuntime
