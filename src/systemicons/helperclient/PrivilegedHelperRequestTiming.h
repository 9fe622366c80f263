#pragma once
// The timing of one daemon request: when it was made and when it passed each phase, and the one log line
// written when it ends.
#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/Error.h"

namespace quillet::systemicons {

// CLOCK_MONOTONIC in nanoseconds.
std::uint64_t uptimeNanoseconds();

class PrivilegedHelperRequestTiming final {
 public:
  enum class Phase : int { gateAcquired = 0, validated = 1, operationStarted = 2, finished = 3 };

  // The name is kept up to its first "(".
  explicit PrivilegedHelperRequestTiming(const std::string& name);
  PrivilegedHelperRequestTiming(const std::string& name, std::uint64_t createdAt);

  const std::string& name() const { return name_; }
  std::uint64_t createdAt() const { return createdAt_; }
  // Records the phase at the current uptime (or at `at`) unless it already has a value: the first mark wins.
  void mark(Phase phase);
  void mark(Phase phase, std::uint64_t at);
  std::optional<std::uint64_t> phase(Phase phase) const;
  // A raw phase value of 4 or more is no phase.
  static std::optional<Phase> phaseFromRawValue(int raw);

  // "Helper request <name> succeeded|failed: queued=…ms validate=…ms connect=…ms operation=…ms[ error=…]".
  std::string line(const std::optional<platform::Error>& error) const;

 private:
  std::string name_;
  std::uint64_t createdAt_;
  mutable std::mutex lock_;
  std::array<std::optional<std::uint64_t>, 4> phases_;
};

}  // namespace quillet::systemicons
