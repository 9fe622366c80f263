/*
 * Keeps the monotonic timestamps of one request and turns them into a single summary line. The
 * creation time is fixed by the constructor; later marks fill one slot per phase, indexed by the
 * phase's numeric value. A lock guards the slots, so marks and reads may come from different
 * threads. Each printed span is the difference between two neighbouring stamps.
 */
#include "systemicons/helperclient/PrivilegedHelperRequestTiming.h"

#include <time.h>

#include <cstdio>

namespace quillet::systemicons {

std::uint64_t uptimeNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(now.tv_nsec);
}

namespace {

std::string cutAtParenthesis(const std::string& name) {
  const auto open = name.find('(');
  return open == std::string::npos ? name : name.substr(0, open);
}

std::string milliseconds(std::optional<std::uint64_t> from, std::optional<std::uint64_t> to) {
  // A request that ends at the gate has only its finished mark, so all four spans print as "-".
  // The order test also keeps the unsigned subtraction from wrapping.
  if (!from || !to || *to < *from) return "-";
  char text[64];
  std::snprintf(text, sizeof text, "%.0f", static_cast<double>(*to - *from) / 1000000.0);
  return text;
}

}  // namespace

PrivilegedHelperRequestTiming::PrivilegedHelperRequestTiming(const std::string& name)
    : PrivilegedHelperRequestTiming(name, uptimeNanoseconds()) {}

PrivilegedHelperRequestTiming::PrivilegedHelperRequestTiming(const std::string& name, std::uint64_t createdAt)
    : name_(cutAtParenthesis(name)), createdAt_(createdAt) {}

void PrivilegedHelperRequestTiming::mark(Phase phase) { mark(phase, uptimeNanoseconds()); }

void PrivilegedHelperRequestTiming::mark(Phase phase, std::uint64_t at) {
  std::lock_guard guard(lock_);
  auto& slot = phases_[static_cast<std::size_t>(phase)];
  if (!slot) slot = at;
}

std::optional<std::uint64_t> PrivilegedHelperRequestTiming::phase(Phase phase) const {
  std::lock_guard guard(lock_);
  return phases_[static_cast<std::size_t>(phase)];
}

std::optional<PrivilegedHelperRequestTiming::Phase> PrivilegedHelperRequestTiming::phaseFromRawValue(int raw) {
  // The bound must stay in step with the last enumerator and the four slots, since the result is
  // used as an array index.
  if (raw < 0 || raw > 3) return std::nullopt;
  return static_cast<Phase>(raw);
}

std::string PrivilegedHelperRequestTiming::line(const std::optional<platform::Error>& error) const {
  std::array<std::optional<std::uint64_t>, 4> phases;
  {
    // Copying under the lock gives four values from one moment and leaves the formatting outside
    // it.
    std::lock_guard guard(lock_);
    phases = phases_;
  }
  std::string text = "Helper request " + name_ + " " + (error ? "failed" : "succeeded") +
                     ": queued=" + milliseconds(createdAt_, phases[0]) + "ms validate=" +
                     milliseconds(phases[0], phases[1]) + "ms connect=" + milliseconds(phases[1], phases[2]) +
                     "ms operation=" + milliseconds(phases[2], phases[3]) + "ms";
  if (error) text += " error=" + error->description;
  return text;
}

}  // namespace quillet::systemicons
