#include "restoreall/PlanRemovalJournal.h"

#include "platform/JsonRecordReader.h"
#include "platform/LineJournal.h"

namespace quillet::restoreall::planjournal {

namespace {

namespace lines = platform::linejournal;

// Exactly the same bytes of every part.
bool sameTarget(const IconRestoreAllDirectTarget& a, const IconRestoreAllDirectTarget& b) {
  if (a.source != b.source || a.pathHint != b.pathHint || a.identity.value.index() != b.identity.value.index())
    return false;
  if (const auto* application = a.identity.application())
    return application->bundleIdentifier.str() == b.identity.application()->bundleIdentifier.str();
  return std::get<rules::RuleTargetIdentity::FileSystem>(a.identity.value) ==
         std::get<rules::RuleTargetIdentity::FileSystem>(b.identity.value);
}

std::string lineOf(const std::string& indices, bool audit, std::uint64_t revision) {
  return lines::sealedLine(std::string("{\"audit\":") + (audit ? "true" : "false") + ",\"remove\":[" + indices +
                           "],\"revision\":" + std::to_string(revision) + "}");
}

}  // namespace

std::string removalLineAt(std::size_t index, bool audit, std::uint64_t revision) {
  return lineOf(std::to_string(index), audit, revision);
}

std::optional<std::string> removalLine(const IconRestoreAllPlan& from, const IconRestoreAllPlan& to) {
  std::string indices;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < from.directTargets.size(); ++i) {
    if (kept < to.directTargets.size() && sameTarget(from.directTargets[i], to.directTargets[kept])) {
      ++kept;
      continue;
    }
    if (!indices.empty()) indices += ',';
    indices += std::to_string(i);
  }
  if (kept != to.directTargets.size()) return std::nullopt;
  return lineOf(indices, to.requiresHelperInventoryAudit, to.revision);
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
  result.validLength = lines::replayLines(journal, result.validLength, revision, [&](const nlohmann::json& line) {
    auto audit = line.find("audit");
    auto remove = line.find("remove");
    if (audit == line.end() || !audit->is_boolean() || remove == line.end() || !remove->is_array()) return false;
    std::vector<std::size_t> indices;
    for (const nlohmann::json& value : *remove) {
      std::uint64_t index = 0;
      try {
        index = platform::json::decodeValue<std::uint64_t>(value);  // the one number rule of every record
      } catch (const platform::json::DecodingError&) {
        return false;
      }
      if (index >= result.plan.directTargets.size() || (!indices.empty() && index <= indices.back())) return false;
      indices.push_back(static_cast<std::size_t>(index));
    }
    std::vector<IconRestoreAllDirectTarget> targets;
    targets.reserve(result.plan.directTargets.size() - indices.size());
    std::size_t next = 0;
    for (std::size_t i = 0; i < result.plan.directTargets.size(); ++i) {
      if (next < indices.size() && indices[next] == i) {
        ++next;
        continue;
      }
      targets.push_back(std::move(result.plan.directTargets[i]));
    }
    result.plan.directTargets = std::move(targets);
    result.plan.requiresHelperInventoryAudit = audit->get<bool>();
    result.plan.revision += 1;
    result.lines += 1;
    return true;
  });
}

}  // namespace quillet::restoreall::planjournal
