// The Restore All plan's removal journal is read back from a file anything of the same user can write. Replayed
// onto its primary plan it never throws, never reads past the text, only takes targets out (never adds or
// reorders one), and replaying a prefix of the journal and then the rest gives what replaying it whole gives.
// The input: two bytes (big-endian) giving the length of the primary's bytes, those bytes, then the journal's
// lines after a header bound to that primary.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/LineJournal.h"
#include "restoreall/IconRestoreAllPlan.h"
#include "restoreall/PlanRemovalJournal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillet::restoreall;
  if (size < 2) return 0;
  const std::size_t primaryLength = (std::size_t{data[0]} << 8) | data[1];
  if (size < 2 + primaryLength) return 0;
  const std::string_view primaryBytes(reinterpret_cast<const char*>(data) + 2, primaryLength);
  const std::string_view lines(reinterpret_cast<const char*>(data) + 2 + primaryLength, size - 2 - primaryLength);
  const auto primary = decodePlan(primaryBytes);
  if (!primary) return 0;
  // Unbound: the lines alone are no journal of this primary.
  (void)planjournal::replay(lines, primaryBytes, *primary);
  const std::string journal =
      quillet::platform::linejournal::headerLine(primary->revision, primaryBytes) + std::string(lines);
  const planjournal::Replay whole = planjournal::replay(journal, primaryBytes, *primary);
  if (!whole.bound || whole.validLength > journal.size()) __builtin_trap();
  // Only removals: what is left keeps the primary's order.
  std::size_t next = 0;
  for (const auto& target : whole.plan.directTargets) {
    while (next < primary->directTargets.size() && !(primary->directTargets[next] == target)) ++next;
    if (next == primary->directTargets.size()) __builtin_trap();
    ++next;
  }
  planjournal::Replay part = planjournal::replay(std::string_view(journal).substr(0, journal.size() / 2),
                                                 primaryBytes, *primary);
  if (!part.bound) return 0;  // the cut fell inside the header
  planjournal::continueReplay(journal, part);
  if (part.lines != whole.lines || part.validLength != whole.validLength || !(part.plan == whole.plan)) {
    __builtin_trap();
  }
  return 0;
}
