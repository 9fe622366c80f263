#pragma once
// The library's log: category "storage" of the application's subsystem.
#include "platform/Logger.h"

namespace quillet::library {

inline const platform::Logger& storageLog() {
  static const platform::Logger logger("orvex.Quillet", "storage");
  return logger;
}

}  // namespace quillet::library
