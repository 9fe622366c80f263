/*
 * Keeps the id in one process-wide atomic that a fork handler clears in the child.
 */
#include "platform/EffectiveUser.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace quillet::platform {

namespace {

// Outside the range of an unsigned 32-bit id, so even 4294967295 stays distinct.
constexpr std::int64_t kUnknown = -1;
std::atomic<std::int64_t> known{kUnknown};

void forgetInChild() { known.store(kUnknown, std::memory_order_relaxed); }

}  // namespace

uid_t effectiveUserId() {
  const std::int64_t cached = known.load(std::memory_order_relaxed);
  if (cached != kUnknown) return static_cast<uid_t>(cached);
  static std::once_flag registered;
  // Registered before the first store, so no child inherits a cached id without the handler.
  std::call_once(registered, [] { ::pthread_atfork(nullptr, nullptr, forgetInChild); });
  const uid_t uid = ::geteuid();
  known.store(static_cast<std::int64_t>(uid), std::memory_order_relaxed);
  return uid;
}

}  // namespace quillet::platform
