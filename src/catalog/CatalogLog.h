#pragma once
// The catalog's logs: categories "network" (client and asset installation) and "themes" (catalog store), under
// the running bundle's identifier ("orvex.Quillet" when it has none), like every application log.
#include "platform/Logger.h"
#include "platform/MainBundle.h"

namespace quillet::catalog {

inline const platform::Logger& networkLog() {
  static const platform::Logger logger(platform::MainBundle::identifierOrFallback(), "network");
  return logger;
}

inline const platform::Logger& themesLog() {
  static const platform::Logger logger(platform::MainBundle::identifierOrFallback(), "themes");
  return logger;
}

}  // namespace quillet::catalog
