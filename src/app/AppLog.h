#pragma once
// The six shared loggers of the application. Their subsystem is the main bundle's identifier, or
// "orvex.Quillet" when the bundle has none; it is computed once, when the first logger is made. Each logger is
// made on first read (thread safe) and is immutable afterwards.
#include <optional>
#include <string>

#include "platform/Logger.h"

namespace quillet::app::AppLog {

const std::string& subsystem();
const platform::Logger& app();
const platform::Logger& icons();
const platform::Logger& storage();
const platform::Logger& network();
const platform::Logger& themes();
const platform::Logger& timing();

// The subsystem for a bundle identifier: the identifier itself, or "orvex.Quillet" when absent.
std::string subsystemFor(const std::optional<std::string>& bundleIdentifier);

}  // namespace quillet::app::AppLog
