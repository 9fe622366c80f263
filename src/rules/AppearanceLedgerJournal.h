#pragma once
// The ledger journal: "appearance-v1.ledger-journal" beside the appearance document. A checkpoint of a
// reconciliation pass appends one line holding only the ledger records it changed, instead of writing the whole
// document twice; the document itself keeps its format and is brought up to date (folded) at the end of a pass,
// when the journal outgrows a bound, or by the next load.
//
// The file is text, one record a line: 16 hexadecimal digits (the FNV-1a 64 checksum of the rest), a space, a
// compact JSON object, a newline. The first line binds the journal to one primary document:
//   {"journal":1,"revision":R,"size":N,"checksum":"<hex of the primary's bytes>"}
// and every further line is one checkpoint, revision R+1, R+2... in order:
//   {"revision":R+k,"set":[<ledger record as the document writes it>...],"remove":[<target identity>...]}
// A line that is not whole (a write cut short), whose checksum or revision does not follow, ends the journal:
// it and anything after it are ignored. A journal whose first line does not bind it to the primary read beside it
// is ignored whole (it belongs to a document since replaced).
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

// FNV-1a 64 of the bytes.
std::uint64_t checksum(std::string_view bytes);

// The first line, binding the journal to the primary document's bytes (which stand at revision).
std::string headerLine(std::uint64_t revision, std::string_view primaryBytes);
// One checkpoint's line: the records of the ledger document for the given identities (each set when the
// document holds one, else removed), at revision.
std::string checkpointLine(std::uint64_t revision, const AppearanceLedgerDocument& ledger,
                           const std::vector<RuleTargetIdentity>& changed);

// Writes text durably at the end of the journal name in the directory: a new file (created exclusively,
// synced with its directory) when at is absent, else the existing regular file, which must be at bytes long
// (one synced write there). Throws a file error.
void append(int directoryFd, const char* name, std::string_view text, std::optional<std::size_t> at);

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
