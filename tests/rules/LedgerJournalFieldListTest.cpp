// The ledger journal's checkpoint lines are written and read from one field list. This test keeps the line's
// earlier writer and its replay, as they stood with the line's three keys listed in the writer and again in the
// reader, and shows the list gives the same lines and the same replay (the ledger, the revision, the lines applied
// and where they end) over checkpoints of ledgers of every kind of record and every line near them: one change
// away, two members wrong, each record of its lists changed, every integer in each form of the number table and
// every key twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "AppearanceStoreTestSupport.h"
#include "platform/Json.h"
#include "platform/LineJournal.h"
#include "rules/AppearanceLedgerDocument.h"
#include "rules/AppearanceLedgerJournal.h"
#include "rules/RuleCoding.h"
#include "support/FieldListChecks.h"
#include "support/NearDocuments.h"

namespace quillet::rules {
namespace {

using namespace testing;
namespace lines = platform::linejournal;

// ---- the earlier writer and replay, as they were ----

std::string earlierCheckpointLine(std::uint64_t revision, const AppearanceLedgerDocument& ledger,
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

ledgerjournal::Replay earlierReplay(std::string_view journal, std::string_view primaryBytes,
                                    const AppearanceSnapshot& primary) {
  ledgerjournal::Replay result;
  result.revision = primary.revision;
  result.ledger = primary.appliedLedger;
  const std::optional<std::size_t> headerEnd = lines::boundHeaderEnd(journal, primary.revision, primaryBytes);
  if (!headerEnd) return result;
  result.bound = true;
  result.validLength = *headerEnd;
  std::unordered_map<RuleTargetIdentity, AppliedTargetRecord, RuleTargetIdentityHash> ledger;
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
  for (auto& [identity, record] : ledger) result.ledger.push_back(std::move(record));
  std::sort(result.ledger.begin(), result.ledger.end(), AppearanceLedgerDocument::isOrderedBefore);
  return result;
}

std::string shown(const ledgerjournal::Replay& replay) {
  std::string out = std::to_string(replay.bound) + " " + std::to_string(replay.revision) + " " +
                    std::to_string(replay.lines) + " " + std::to_string(replay.validLength);
  for (const AppliedTargetRecord& record : replay.ledger) out += "\n" + platform::json::encode(coding::encode(record));
  return out;
}

TEST(LedgerJournalFieldList, CheckpointLinesHaveTheSameBytesAndReplayAsTheEarlierReplay) {
  const std::string primaryBytes = "the primary's bytes";
  quillet::testing::FieldValues values(0x6c656467ULL);
  std::size_t written = 0, compared = 0;
  for (int round = 0; round < 12; ++round) {
    // A stored ledger of file, folder and application records, and a checkpoint that sets some and removes some.
    std::vector<AppliedTargetRecord> stored;
    for (std::uint64_t inode = 1; inode <= 1 + values.below(4); ++inode) {
      if (values.chance()) {
        stored.push_back(fileRecord(inode, "/Users/a/f" + std::to_string(inode), AppliedTargetStatus::active()));
      } else {
        stored.push_back(folderRecord(inode, "/Users/a/d" + std::to_string(inode), AppliedTargetStatus::active()));
      }
    }
    stored.push_back(appRecord("com.example.App" + std::to_string(round), AppliedTargetStatus::active()));
    std::sort(stored.begin(), stored.end(), AppearanceLedgerDocument::isOrderedBefore);
    const AppearanceLedgerDocument ledger(stored, {}, {});
    std::vector<RuleTargetIdentity> changed;
    for (const AppliedTargetRecord& record : stored) {
      if (values.chance()) changed.push_back(record.targetIdentity);
    }
    for (std::size_t i = values.below(3); i > 0; --i) changed.push_back(fsIdentity(100 + i));  // not in the ledger
    AppearanceSnapshot primary;
    primary.revision = values.chance() ? values.below(100) : values.integer<std::uint64_t>() / 2;
    primary.appliedLedger = {stored.front()};
    const std::string line = ledgerjournal::checkpointLine(primary.revision + 1, ledger, changed);
    EXPECT_EQ(line, earlierCheckpointLine(primary.revision + 1, ledger, changed));
    ++written;
    const std::string header = lines::headerLine(primary.revision, primaryBytes);
    const std::string text = line.substr(17, line.size() - 18);
    std::vector<std::string> near{text};
    for (std::string& changedLine : quillet::testing::nearDocumentTexts(
             platform::json::parse(text), {"revision", "inode", "deviceID", "birthTimeSeconds", "fileType"}))
      near.push_back(std::move(changedLine));
    for (const std::string& body : near) {
      const std::string journal = header + lines::sealedLine(body) + line;  // a second line after it
      EXPECT_EQ(shown(ledgerjournal::replay(journal, primaryBytes, primary)),
                shown(earlierReplay(journal, primaryBytes, primary)))
          << body;
      ++compared;
    }
  }
  EXPECT_EQ(written, 12u);
  EXPECT_GT(compared, 3000u);
  std::cout << "ledger checkpoint lines: " << written << " written, " << compared << " lines replayed\n";
}

}  // namespace
}  // namespace quillet::rules
