#pragma once
// The launch pass: once per launch, every application with a saved icon override or a pending (staged, never
// committed) override is visited, one at a time in ascending bundle-identifier order, and handed to the recovery
// step that brings it back to a consistent state: an interrupted restore is finished, a saved icon that an
// application update or an IconServices index reset dropped is reapplied, interrupted pending work is rolled
// back, finalised or resumed, and unclear cases are preserved untouched. The pass itself changes nothing in the
// icon cache and never writes or removes an interrupted-preparation marker.
//
// When every application is done, the collected refresh targets go to the desktop refresh coordinator once and
// the caller's completion runs on the main thread; with no target it runs at once on the system-icons queue.
// Every daemon request of the pass uses requireEnabled: the pass never registers the daemon.
#include <functional>
#include <memory>

namespace quillet::systemicons {

struct LaunchRecoveryServices;

namespace SystemIconService {

// Callable from any thread; returns at once. The completion runs exactly once.
void reapplySavedOverridesAtLaunch(std::function<void()> completion);
void reapplySavedOverridesAtLaunch(const std::shared_ptr<const LaunchRecoveryServices>& services,
                                   std::function<void()> completion);

}  // namespace SystemIconService

}  // namespace quillet::systemicons
