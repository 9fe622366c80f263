/*
 * Turns the ledger changes of one checkpoint into a sealed journal line, and applies such lines
 * over the primary document's ledger again. Both directions go through the same field list, so a
 * member added there is written and read alike. Writing borrows texts the ledger document already
 * holds, while reading decodes full records. Sealing, header binding and the walk over lines are
 * left to the line journal.
 */
#include "rules/AppearanceLedgerJournal.h"

#include <algorithm>
#include <unordered_map>

#include "platform/Json.h"
#include "platform/JsonFields.h"
#include "platform/JsonRecordReader.h"
#include "platform/LineJournal.h"
#include "rules/AppearanceLedgerDocument.h"
#include "rules/RuleCoding.h"

namespace quillet::rules::ledgerjournal {

namespace lines = platform::linejournal;

namespace {

// The records a checkpoint sets: written as the ledger document holds their texts (the rule coding's), read as
// records.
struct LedgerEntries {
  // Borrowed from the ledger document's entries, so that document must not change until the line
  // is written.
  std::vector<const std::string*> texts;     // written
  std::vector<AppliedTargetRecord> records;  // read
};

struct LedgerEntriesShape {
  static nlohmann::json toJson(const LedgerEntries& entries) {
    nlohmann::json array = nlohmann::json::array();
    for (const std::string* text : entries.texts) array.push_back(platform::json::parse(*text));
    return array;
  }
  static void write(platform::json::TextWriter& out, const LedgerEntries& entries) {
    out.beginArray();
    // The text is already JSON and goes in as it stands, without being parsed or encoded again.
    for (const std::string* text : entries.texts) out.encoded(*text);
    out.endArray();
  }
  static void decode(const nlohmann::json& j, const platform::json::CodingPath&, LedgerEntries& out) {
    coding::decode(j, "appliedLedger", out.records);
  }
};

// One checkpoint line's fields, listed once: its writer and its reader walk the list (the revision is the line
// journal's own member, checked by the journal before the line is read).
struct CheckpointLine {
  std::vector<RuleTargetIdentity> remove;
  std::uint64_t revision = 0;
  LedgerEntries set;
};

template <platform::json::FieldsOf<CheckpointLine> Self, class Field>
void describeFields(Self& line, Field&& field) {
  field("set", line.set, LedgerEntriesShape{});
  field("remove", line.remove, coding::Coded{});
  field("revision", line.revision);
}

}  // namespace

std::string checkpointLine(std::uint64_t revision, const AppearanceLedgerDocument& ledger,
                           const std::vector<RuleTargetIdentity>& changed) {
  CheckpointLine line;
  line.revision = revision;
  std::size_t textBytes = 0;
  for (const RuleTargetIdentity& identity : changed) {
    // The ledger's present state decides, not the kind of change: an identity added and dropped
    // since the last checkpoint becomes a removal, which erases nothing on replay.
    if (const std::string* text = ledger.findText(identity)) {
      line.set.texts.push_back(text);
      // One byte more for the comma: texts of 300 and 400 bytes with one removal reserve 702 + 256
      // + 128 = 1086 bytes.
      textBytes += text->size() + 1;
    } else {
      line.remove.push_back(identity);
    }
  }
  platform::json::TextWriter out;
  // The records' texts, an identity's text for each removal and the members around them: one allocation.
  out.reserve(textBytes + 256 * line.remove.size() + 128);
  platform::json::fields::writeRecord(out, line);
  return lines::sealedLine(out.take());
}

Replay replay(std::string_view journal, std::string_view primaryBytes, const AppearanceSnapshot& primary) {
  Replay result;
  result.revision = primary.revision;
  result.ledger = primary.appliedLedger;
  const std::optional<std::size_t> headerEnd = lines::boundHeaderEnd(journal, primary.revision, primaryBytes);
  // An unbound journal leaves the primary's ledger and revision as the result, with no lines
  // applied.
  if (!headerEnd) return result;
  result.bound = true;
  result.validLength = *headerEnd;

  std::unordered_map<RuleTargetIdentity, AppliedTargetRecord, RuleTargetIdentityHash> ledger;
  ledger.reserve(primary.appliedLedger.size());
  for (const AppliedTargetRecord& record : primary.appliedLedger) ledger.insert_or_assign(record.targetIdentity, record);
  result.validLength = lines::replayLines(journal, *headerEnd, result.revision, [&](const nlohmann::json& line) {
    CheckpointLine read;
    // The whole line is decoded before the map is touched, so a line that fails leaves no partial
    // change.
    try {
      platform::json::fields::decodeRecord(line, "", read);
    } catch (const std::exception&) {
      return false;
    }
    // Removals come first, so a record set for the same identity in one line would stay.
    for (const RuleTargetIdentity& identity : read.remove) ledger.erase(identity);
    for (AppliedTargetRecord& record : read.set.records) {
      RuleTargetIdentity identity = record.targetIdentity;
      ledger.insert_or_assign(std::move(identity), std::move(record));
    }
    result.lines += 1;
    return true;
  });
  // With nothing applied, the primary's ledger is returned in the order it came in.
  if (result.lines == 0) return result;
  result.ledger.clear();
  result.ledger.reserve(ledger.size());
  for (auto& [identity, record] : ledger) result.ledger.push_back(std::move(record));
  // The hash map has no defined order, so the stored order is restored here.
  std::sort(result.ledger.begin(), result.ledger.end(), AppearanceLedgerDocument::isOrderedBefore);
  return result;
}

}  // namespace quillet::rules::ledgerjournal
