// The legacy item clean-up's entry result (one entry of its report) is written and read from one field list. This
// test keeps the entry's earlier writer and reader, as they stood with its fields listed in the writer and again in
// the reader, and shows the list gives the same document and the same entry or the same failure (its kind, path
// and text) over the entries of the clean-up's tests, a generated set and every document near them: one change
// away, two members wrong, every key twice, and a report's list of entries with each entry changed.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "legacy/CleanupError.h"
#include "legacy/CleanupScope.h"
#include "platform/Json.h"
#include "platform/JsonRecordReader.h"
#include "support/FieldListChecks.h"
#include "support/NearDocuments.h"

namespace quillet::legacy::cleanup_entry_fields {
namespace {

using nlohmann::json;

// ---- the earlier writer and reader, as they were ----

json earlierJSON(const EntryResult& value) {
  json object{{"path", value.path}, {"status", std::string(rawValue(value.status))}};
  if (value.detail) object["detail"] = *value.detail;
  return object;
}

EntryResult earlierFromJSON(const json& value) {
  const platform::json::CodingPath root("");
  platform::json::expectObject(value, root);
  EntryResult result;
  platform::json::required(value, "path", root, result.path);
  const std::string status = platform::json::required<std::string>(value, "status", root);
  const std::optional<EntryStatus> parsed = entryStatusFromRawValue(status);
  if (!parsed) {
    platform::json::dataCorrupted(platform::json::CodingPath(root, "status"),
                                  "Cannot initialize EntryStatus from invalid String value " + status);
  }
  result.status = *parsed;
  platform::json::optional(value, "detail", root, result.detail);
  return result;
}

// What a reader made of a document: the entry (as the earlier writer writes it), or the failure.
template <class Read>
std::string outcome(const json& document, Read&& read) {
  try {
    return "entry " + earlierJSON(read(document)).dump();
  } catch (const platform::json::DecodingError& error) {
    return "failure " + std::to_string(static_cast<int>(error.kind())) + " " + error.codingPath() + " " + error.what();
  } catch (const std::exception& error) {
    return std::string("other ") + error.what();
  }
}

// A report's list of entries read with a reader, entry by entry.
template <class Read>
std::string listOutcome(const json& list, Read&& read) {
  if (!list.is_array()) return "no list";
  std::string out;
  for (const json& element : list) out += outcome(element, read) + "\n";
  return out;
}

std::size_t compare(const std::vector<EntryResult>& entries) {
  json list = json::array();
  for (const EntryResult& entry : entries) {
    EXPECT_EQ(platform::json::encode(toJSON(entry)), platform::json::encode(earlierJSON(entry)));
    EXPECT_EQ(entryResultFromJSON(toJSON(entry)), entry);
    list.push_back(toJSON(entry));
  }
  std::size_t compared = 0;
  for (const EntryResult& entry : entries) {
    const json document = toJSON(entry);
    std::vector<std::string> texts{document.dump()};
    for (const json& changed : quillet::testing::oneChangeAway(document)) texts.push_back(changed.dump());
    for (const json& changed : quillet::testing::twoMembersWrong(document)) texts.push_back(changed.dump());
    for (std::string& repeated : quillet::testing::repeatedKeyDocuments(document.dump()))
      texts.push_back(std::move(repeated));
    for (const std::string& text : texts) {
      json parsed;
      try {
        parsed = platform::json::parse(text);
      } catch (const platform::json::DecodeError&) {
        continue;  // no document reaches either reader
      }
      EXPECT_EQ(outcome(parsed, &entryResultFromJSON), outcome(parsed, &earlierFromJSON)) << text;
      ++compared;
    }
  }
  // The report's list with each of its entries changed.
  const json report = json{{"entries", list}};
  for (const json& changed : quillet::testing::changedInsideArrays(report)) {
    EXPECT_EQ(listOutcome(changed["entries"], &entryResultFromJSON), listOutcome(changed["entries"], &earlierFromJSON))
        << changed.dump();
    ++compared;
  }
  return compared;
}

TEST(CleanupEntryFieldListTest, EntriesCodeAsTheEarlierWriterAndReaderDid) {
  // The entries of the clean-up's tests, then a generated set of every status.
  std::vector<EntryResult> entries = {{"/p", EntryStatus::failed, std::nullopt},
                                      {"/p", EntryStatus::alreadyClean, std::nullopt},
                                      {"/a", EntryStatus::cleaned, {}},
                                      {"/b", EntryStatus::rolledBack, std::string("the store changed")},
                                      {"/c", EntryStatus::missing, {}}};
  quillet::testing::FieldValues values(0x656e7472ULL);
  for (int i = 0; i < 40; ++i) {
    const auto status = static_cast<EntryStatus>(values.below(static_cast<std::size_t>(EntryStatus::manualRecoveryRequired) + 1));
    entries.push_back(EntryResult{values.text(), status, values.maybeText()});
  }
  std::size_t compared = 0;
  for (std::size_t i = 0; i < entries.size(); i += 4)
    compared += compare(std::vector<EntryResult>(entries.begin() + static_cast<std::ptrdiff_t>(i),
                                                 entries.begin() + static_cast<std::ptrdiff_t>(std::min(i + 4, entries.size()))));
  EXPECT_GT(compared, 1500u);
  std::cout << "clean-up entries: " << entries.size() << " written, " << compared << " documents compared\n";
}

}  // namespace
}  // namespace quillet::legacy::cleanup_entry_fields
