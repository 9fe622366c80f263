/*
 * Writes removal lines for a stored plan and applies them again when the plan is read. One field
 * list serves the writer and the reader, so the two agree on the members. A replay starts from a
 * copy of the primary plan, finds the header that binds the journal to it, then checks each line
 * in full before changing the plan. The valid length and the plan's revision carry the position,
 * so a later call can go on from there.
 */
#include "restoreall/PlanRemovalJournal.h"

#include "platform/Json.h"
#include "platform/JsonFields.h"
#include "platform/JsonRecordReader.h"
#include "platform/LineJournal.h"

namespace quillet::restoreall::planjournal {

namespace {

namespace lines = platform::linejournal;

// One removal line's fields, listed once: its writer and its reader walk the list (the revision is the line
// journal's own member, checked by the journal before the line is read).
struct RemovalLine {
  bool audit = false;
  std::vector<std::uint64_t> remove;
  std::uint64_t revision = 0;
};

template <platform::json::FieldsOf<RemovalLine> Self, class Field>
void describeFields(Self& line, Field&& field) {
  field("audit", line.audit);
  field("remove", line.remove);
  field("revision", line.revision);
}

std::string lineOf(const RemovalLine& line) {
  platform::json::TextWriter out;
  platform::json::fields::writeRecord(out, line);
  return lines::sealedLine(out.take());
}

}  // namespace

std::string removalLineAt(std::size_t index, bool audit, std::uint64_t revision) {
  return lineOf(RemovalLine{audit, {index}, revision});
}

// The ascending order is not checked here; a list out of order would be refused on replay.
std::string removalLineOf(std::vector<std::uint64_t> indices, bool audit, std::uint64_t revision) {
  return lineOf(RemovalLine{audit, std::move(indices), revision});
}

Replay replay(std::string_view journal, std::string_view primaryBytes, const IconRestoreAllPlan& primary) {
  Replay result;
  result.plan = primary;
  const std::optional<std::size_t> headerEnd = lines::boundHeaderEnd(journal, primary.revision, primaryBytes);
  if (!headerEnd) return result;
  result.bound = true;
  result.validLength = *headerEnd;
  continueReplay(journal, result);
  return result;
}

void continueReplay(std::string_view journal, Replay& result) {
  std::uint64_t revision = result.plan.revision;
  result.validLength = lines::replayLines(journal, result.validLength, revision, [&](const nlohmann::json& document) {
    RemovalLine line;
    try {
      platform::json::fields::decodeRecord(document, "", line);
    } catch (const platform::json::DecodingError&) {
      return false;
    }
    std::vector<std::size_t> indices;
    for (const std::uint64_t index : line.remove) {
      // Strictly ascending and in range: with 5 targets, [1,3] passes, while [3,1], [1,1] and [5]
      // are refused. The plan is still untouched here, so a refused line leaves no partial
      // removal.
      if (index >= result.plan.directTargets.size() || (!indices.empty() && index <= indices.back())) return false;
      indices.push_back(static_cast<std::size_t>(index));
    }
    std::vector<IconRestoreAllDirectTarget> targets;
    // Cannot underflow, since the accepted indices are distinct and in range.
    targets.reserve(result.plan.directTargets.size() - indices.size());
    // One pass over both lists: targets A, B, C, D with indices 1 and 3 leave A and C.
    std::size_t next = 0;
    for (std::size_t i = 0; i < result.plan.directTargets.size(); ++i) {
      if (next < indices.size() && indices[next] == i) {
        ++next;
        continue;
      }
      targets.push_back(std::move(result.plan.directTargets[i]));
    }
    result.plan.directTargets = std::move(targets);
    result.plan.requiresHelperInventoryAudit = line.audit;
    result.plan.revision += 1;
    result.lines += 1;
    return true;
  });
}

}  // namespace quillet::restoreall::planjournal
