/*
 * Appends requested URLs to a list held in a function-local static, guarded by one mutex, and
 * hands out copies of it.
 */
#include "platform/URLOpener.h"

#include <mutex>

#include "platform/Logger.h"
#include "platform/MainBundle.h"

namespace quillet::platform {
namespace {
std::mutex& lock() {
  static std::mutex instance;
  return instance;
}
std::vector<std::string>& opened() {
  static std::vector<std::string> instance;
  return instance;
}
}  // namespace

URLOpener& URLOpener::shared() {
  static URLOpener instance;
  return instance;
}

bool URLOpener::open(const std::string& url) {
  {
    // This block releases the mutex before logging, so other callers need not wait for the log.
    const std::lock_guard guard(lock());
    opened().push_back(url);
  }
  Logger(MainBundle::identifierOrFallback(), "app").notice("Open URL requested: {}", {pub(url)});
  return true;
}

std::vector<std::string> URLOpener::openedURLs() const {
  const std::lock_guard guard(lock());
  // The return value is copied before the guard unlocks.
  return opened();
}

}  // namespace quillet::platform
