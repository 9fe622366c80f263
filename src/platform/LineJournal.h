#pragma once
// The line journal that a store appends beside its document, so that a small change costs one synced line
// instead of two whole writes of the document. Text, one record a line: 16 lower-case hexadecimal digits (the
// FNV-1a 64 checksum of the rest), a space, a compact JSON object, a newline. The first line binds the journal
// to one primary document's exact bytes:
//   {"checksum":"<hex of the primary's bytes>","journal":1,"revision":R,"size":N}
// and every further line is one change at revision R+1, R+2... in order, with the store's own members beside
// "revision". A line that is not whole (a write cut short), whose checksum or revision does not follow, or that
// the store cannot apply ends the journal: it and everything after it are ignored. A journal whose first line
// does not bind it to the primary beside it is ignored whole (it belongs to a document since replaced).
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/UniqueFd.h"

namespace quillet::platform::linejournal {

// FNV-1a 64 of the bytes.
std::uint64_t checksum(std::string_view bytes);

// The line of one compact JSON object: checksum, space, the text, newline.
std::string sealedLine(std::string_view json);

// The first line, binding the journal to the primary document's bytes (which stand at revision).
std::string headerLine(std::uint64_t revision, std::string_view primaryBytes);

// The member's value when it is a non-negative JSON integer.
std::optional<std::uint64_t> unsignedMember(const nlohmann::json& object, const char* name);

// The end of the journal's first line (after its newline) when that line binds it to the primary given.
std::optional<std::size_t> boundHeaderEnd(std::string_view journal, std::uint64_t revision,
                                          std::string_view primaryBytes);

// Hands each whole line from `start` on, in order, to `apply` while its checksum holds, it is a JSON object and
// its "revision" is the one after `revision`; `apply` returns false for a line it cannot use, which ends the
// journal there. After each line applied, `revision` is its revision. Returns the end of the last line applied
// (`start` when none). Never throws for what the journal holds; `apply`'s own exceptions pass through.
std::size_t replayLines(std::string_view journal, std::size_t start, std::uint64_t& revision,
                        const std::function<bool(const nlohmann::json& line)>& apply);

// Writes text durably at the end of the journal file `name` in the directory: a new file (created exclusively,
// synced with its directory) when at is absent, else the existing regular file, which must be at bytes long
// (one synced write there). Throws a file error (EIO when the file is not a regular file of that length).
void append(int directoryFd, const char* name, std::string_view text, std::optional<std::size_t> at);

// The journal file's descriptor kept open by its one writer from one append to the next (under the writer's
// lock). Closed when it goes away.
using KeptJournal = KeptDescriptor;

// append(), writing through kept.fd when it is open and at is present: the caller has checked that the name
// still stands for kept's object. Otherwise the file is opened (or created) as above and its descriptor is left
// in kept. The same checks and syncs as append(); on a failure kept is closed.
void append(int directoryFd, const char* name, std::string_view text, std::optional<std::size_t> at,
            KeptJournal& kept);

// The same write and sync through kept.fd (open) at `at`, for a writer that has just seen, under the name, kept's
// object as the regular file of `at` bytes it last wrote (the object's version under its name unchanged since its
// own last append through kept): what append() would look at first is what the writer just saw, so the file is
// not looked at again before the write. Returns the file's status after the write. On a failure kept is closed.
struct stat appendToSeen(const char* name, std::string_view text, std::size_t at, KeptJournal& kept);

}  // namespace quillet::platform::linejournal
