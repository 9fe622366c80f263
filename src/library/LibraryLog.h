#pragma once
// The library's log: category "storage" under the running bundle's identifier ("orvex.Quillet" when it has
// none), the subsystem of every application log. The subsystem is fixed when the logger is first used.
#include "platform/Logger.h"
#include "platform/MainBundle.h"

namespace quillet::library {

inline const platform::Logger& storageLog() {
  static const platform::Logger logger(platform::MainBundle::identifierOrFallback(), "storage");
  return logger;
}

}  // namespace quillet::library
