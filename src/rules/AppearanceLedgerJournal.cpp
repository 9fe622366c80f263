#include "rules/AppearanceLedgerJournal.h"

#include <algorithm>
#include <unordered_map>

#include "platform/Json.h"
#include "platform/LineJournal.h"
#include "rules/AppearanceLedgerDocument.h"
#include "rules/RuleCoding.h"

namespace quillet::rules::ledgerjournal {

namespace lines = platform::linejournal;

std::string checkpointLine(std::uint64_t revision, const AppearanceLedgerDocument& ledger,
                           const std::vector<RuleTargetIdentity>& changed) {
  std::string json = "{\"remove\":[";
  std::string set;
  bool firstRemoved = true;
  for (const RuleTargetIdentity& identity : changed) {
    if (const std::string* text = ledger.findText(identity)) {
      if (!set.empty()) set += ',';
      set += *text;
    } else {
      platform::json::TextWriter out;
      coding::write(out, identity);
      if (!firstRemoved) json += ',';
      firstRemoved = false;
      json += out.take();
    }
  }
  json += "],\"revision\":";
  json += std::to_string(revision);
  json += ",\"set\":[";
  json += set;
  json += "]}";
  return lines::sealedLine(json);
}

Replay replay(std::string_view journal, std::string_view primaryBytes, const AppearanceSnapshot& primary) {
  Replay result;
  result.revision = primary.revision;
  result.ledger = primary.appliedLedger;
  const std::optional<std::size_t> headerEnd = lines::boundHeaderEnd(journal, primary.revision, primaryBytes);
  if (!headerEnd) return result;
  result.bound = true;
  result.validLength = *headerEnd;

  std::unordered_map<RuleTargetIdentity, AppliedTargetRecord, RuleTargetIdentityHash> ledger;
  ledger.reserve(primary.appliedLedger.size());
  for (const AppliedTargetRecord& record : primary.appliedLedger) ledger.insert_or_assign(record.targetIdentity, record);
  result.validLength = lines::replayLines(journal, *headerEnd, result.revision, [&](const nlohmann::json& line) {
    std::vector<AppliedTargetRecord> set;
    std::vector<RuleTargetIdentity> removed;
    try {
      const nlohmann::json& records = line.at("set");
      const nlohmann::json& identities = line.at("remove");
      if (!records.is_array() || !identities.is_array()) return false;
      for (const nlohmann::json& value : records) {
        AppliedTargetRecord record;
        coding::decode(value, "appliedLedger", record);
        set.push_back(std::move(record));
      }
      for (const nlohmann::json& value : identities) {
        RuleTargetIdentity identity;
        coding::decode(value, "remove", identity);
        removed.push_back(std::move(identity));
      }
    } catch (const std::exception&) {
      return false;
    }
    for (const RuleTargetIdentity& identity : removed) ledger.erase(identity);
    for (AppliedTargetRecord& record : set) {
      RuleTargetIdentity identity = record.targetIdentity;
      ledger.insert_or_assign(std::move(identity), std::move(record));
    }
    result.lines += 1;
    return true;
  });
  if (result.lines == 0) return result;
  result.ledger.clear();
  result.ledger.reserve(ledger.size());
  for (auto& [identity, record] : ledger) result.ledger.push_back(std::move(record));
  std::sort(result.ledger.begin(), result.ledger.end(), AppearanceLedgerDocument::isOrderedBefore);
  return result;
}

}  // namespace quillet::rules::ledgerjournal
