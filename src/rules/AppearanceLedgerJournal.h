#pragma once
// The ledger journal: "appearance-v1.ledger-journal" beside the appearance document. A checkpoint of a
// reconciliation pass appends one line holding only the ledger records it changed, instead of writing the whole
// document twice; the document itself keeps its format and is brought up to date (folded) at the end of a pass,
// when the journal outgrows a bound, or by the next load.
//
// The file is a line journal (platform/LineJournal.h: checksummed JSON lines, the first binding it to the
// primary document); every line after the first is one checkpoint:
//   {"remove":[<target identity>...],"revision":R+k,"set":[<ledger record as the document writes it>...]}
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Bytes.h"
#include "rules/AppearanceSnapshot.h"

namespace quillet::rules {

class AppearanceLedgerDocument;

namespace ledgerjournal {

// One checkpoint's line: the records of the ledger document for the given identities (each set when the
// document holds one, else removed), at revision.
std::string checkpointLine(std::uint64_t revision, const AppearanceLedgerDocument& ledger,
                           const std::vector<RuleTargetIdentity>& changed);

struct Replay {
  bool bound = false;               // the header binds the journal to the primary given
  std::uint64_t revision = 0;       // the revision after the last whole line (the primary's when none)
  std::size_t lines = 0;            // whole checkpoint lines applied
  std::size_t validLength = 0;      // bytes up to the end of the last whole line
  std::vector<AppliedTargetRecord> ledger;  // the primary's ledger with the lines applied, in the stored order
};

// Replays the journal's bytes over the primary document (its bytes and decoded form). Never throws for what the
// journal holds: a damaged line ends it.
Replay replay(std::string_view journal, std::string_view primaryBytes, const AppearanceSnapshot& primary);

}  // namespace ledgerjournal
}  // namespace quillet::rules
