/*
 * Hands out function-local static loggers that differ only in category. The first logger call also
 * runs subsystem() inside its own initialiser, so callers need no set-up step and do not depend on
 * the order in which other statics are built.
 */
#include "app/AppLog.h"

#include "app/LaunchModes.h"
#include "platform/MainBundle.h"

namespace quillet::app::AppLog {

std::string subsystemFor(const std::optional<std::string>& bundleIdentifier) {
  // Only an absent identifier takes the fallback; one that is present but empty is returned as it
  // is.
  return bundleIdentifier.value_or(std::string(kFallbackSubsystem));
}

const std::string& subsystem() {
  static const std::string value = subsystemFor(platform::MainBundle::identifier());
  return value;
}

const platform::Logger& app() {
  static const platform::Logger logger(subsystem(), "app");
  return logger;
}
const platform::Logger& icons() {
  static const platform::Logger logger(subsystem(), "icons");
  return logger;
}
const platform::Logger& storage() {
  static const platform::Logger logger(subsystem(), "storage");
  return logger;
}
const platform::Logger& network() {
  static const platform::Logger logger(subsystem(), "network");
  return logger;
}
const platform::Logger& themes() {
  static const platform::Logger logger(subsystem(), "themes");
  return logger;
}
const platform::Logger& timing() {
  static const platform::Logger logger(subsystem(), "timing");
  return logger;
}

}  // namespace quillet::app::AppLog
