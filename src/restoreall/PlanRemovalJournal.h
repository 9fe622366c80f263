#pragma once
// The removal journal of the Restore All plan: "restore-all-v1.journal" beside the plan files. A run saves its
// plan after every restored target; a save that only takes targets out of the stored plan (and may clear its
// audit flag) appends one synced line naming them instead of writing the whole plan twice. Every read of the
// store applies the journal to the primary it is bound to; the next whole write of the plan (a new plan, a save
// that is not a removal, the journal past its bound) or a clear removes it.
//
// The file is a line journal (platform/LineJournal.h: checksummed JSON lines, the first binding it to the
// primary's exact bytes); each line after the first is one save:
//   {"audit":true|false,"remove":[indices, ascending, into the targets as they stand before the line],"revision":R+k}
// A line whose indices do not fit ends the journal there, as a line not whole or out of order does. A journal
// not bound to the primary beside it is not applied (and is removed by the next write).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "restoreall/IconRestoreAllPlan.h"

namespace quillet::restoreall::planjournal {

inline constexpr const char* kFilename = "restore-all-v1.journal";

// The line of a save that takes the target at `index` out, at `revision` with the audit flag `audit`.
std::string removalLineAt(std::size_t index, bool audit, std::uint64_t revision);
// The line of a save that takes the targets at `indices` (ascending) out, at `revision` with the audit flag `audit`.
std::string removalLineOf(std::vector<std::uint64_t> indices, bool audit, std::uint64_t revision);

struct Replay {
  bool bound = false;
  std::size_t lines = 0;
  std::size_t validLength = 0;  // bytes up to the end of the last whole line applied
  IconRestoreAllPlan plan;      // the primary's plan with the lines applied
};
// Applies the journal's bytes to the primary plan decoded from primaryBytes. Never throws for what the journal
// holds.
Replay replay(std::string_view journal, std::string_view primaryBytes, const IconRestoreAllPlan& primary);
// Applies the whole lines after state.validLength (state: a bound replay of a prefix of the same journal).
void continueReplay(std::string_view journal, Replay& state);

}  // namespace quillet::restoreall::planjournal
