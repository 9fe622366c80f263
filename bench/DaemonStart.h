#pragma once
// The start of a benchmark that runs inside the real daemon's world, before anything is timed: the process made
// undumpable, a manual main executor made the shared one, and the daemon registered and started (preflight).
#include <sys/prctl.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>

#include "platform/Dispatch.h"
#include "systemicons/helperclient/PrivilegedHelperManager.h"

namespace quillet::bench {

// The shared main executor, once the daemon answered the preflight; ends the program (status 3) where it did not
// within `limit`.
inline std::shared_ptr<platform::ManualMainExecutor> startWithTheDaemon(
    std::chrono::seconds limit = std::chrono::seconds(300)) {
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  auto executor = std::make_shared<platform::ManualMainExecutor>();
  platform::MainExecutor::setShared(executor);
  std::atomic<int> ready{0};
  systemicons::PrivilegedHelperManager::shared().preflight(
      systemicons::PrivilegedHelperRegistrationPolicy::registerIfNeeded, [&](std::optional<platform::Error> error) {
        if (error) std::cerr << error->description << std::endl;
        platform::MainExecutor::shared().post([&] { ++ready; });
      });
  if (!executor->runUntil([&] { return ready.load() >= 1; }, limit)) {
    std::cerr << "the daemon did not answer in time" << std::endl;
    std::exit(3);
  }
  return executor;
}

}  // namespace quillet::bench
