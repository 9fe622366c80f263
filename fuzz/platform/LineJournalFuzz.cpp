// A line journal (the Restore All plan's, the appearance ledger's) is read back from a file anything of the same
// user can write. Its replay takes whole lines whose checksum holds and whose revisions follow, never reads past
// the text, ends at a line's end, and counts the revision up once per line applied; a header binds it to a primary
// only when the header says that primary's bytes. The input is the journal after a header bound to a fixed
// primary (so that replay reaches the lines), and also the journal as it stands.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/LineJournal.h"

namespace linejournal = quillet::platform::linejournal;

namespace {

void replayed(std::string_view journal, std::size_t start, std::uint64_t revision) {
  std::uint64_t at = revision;
  std::size_t applied = 0;
  const std::size_t end = linejournal::replayLines(journal, start, at, [&](const nlohmann::json& line) {
    if (!line.is_object()) __builtin_trap();
    ++applied;
    // A line the store cannot use ends the journal there.
    return !line.contains("stop");
  });
  if (end < start || end > journal.size()) __builtin_trap();
  if (end > start && journal[end - 1] != '\n') __builtin_trap();
  // The line that was refused is not counted.
  const std::uint64_t counted = at - revision;
  if (counted > applied || (applied > counted + 1)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view primary = R"({"revision":7,"targets":[]})";
  const std::string journal = linejournal::headerLine(7, primary) + std::string(input);
  const auto bound = linejournal::boundHeaderEnd(journal, 7, primary);
  if (!bound || *bound > journal.size()) __builtin_trap();
  replayed(journal, *bound, 7);
  // The input as a journal of its own: bound to that primary only when it says so.
  if (const auto own = linejournal::boundHeaderEnd(input, 7, primary)) {
    if (*own > input.size()) __builtin_trap();
    replayed(input, *own, 7);
  }
  replayed(input, 0, 0);
  return 0;
}
