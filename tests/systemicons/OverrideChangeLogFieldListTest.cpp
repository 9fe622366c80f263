// The override store's change records begin with a removals line, written and read from one field list. This test
// keeps the line's earlier writer and reader, as they stood with its two keys listed in the writer and again in the
// reader, and shows the list gives the same bytes and the same removals or the same refusal over removals of valid
// and invalid keys and every line near them: one change away, two members wrong, every key twice, and lines no
// writer gives.
#include <gtest/gtest.h>

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Json.h"
#include "support/FieldListChecks.h"
#include "support/NearDocuments.h"
#include "systemicons/support/OverrideStore.h"
#include "systemicons/support/OverrideStoreInternals.h"

namespace quillet::systemicons {
namespace {

using nlohmann::json;

// ---- the earlier writer and reader, as they were ----

std::string earlierEncode(const ChangeRecord& change) {
  platform::json::TextWriter removals;
  removals.beginObject();
  removals.key("pendingOverrides");
  removals.beginArray();
  for (const std::string& key : change.removedPendingOverrides) removals.string(key);
  removals.endArray();
  removals.key("records");
  removals.beginArray();
  for (const std::string& key : change.removedRecords) removals.string(key);
  removals.endArray();
  removals.endObject();
  return removals.take();
}

bool identifierList(const json& object, const char* key, std::vector<std::string>& out) {
  const json* list = platform::json::member(object, key);
  if (!list || !list->is_array()) return false;
  for (const auto& item : *list) {
    if (!item.is_string() || !SystemIconOverrideStore::isValidBundleIdentifier(item.get<std::string>())) return false;
    out.push_back(item.get<std::string>());
  }
  return true;
}

bool earlierDecode(std::string_view line, ChangeRecord& change) {
  try {
    const json removals = platform::json::parse(line);
    if (!removals.is_object() || !identifierList(removals, "pendingOverrides", change.removedPendingOverrides) ||
        !identifierList(removals, "records", change.removedRecords))
      return false;
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

template <class Decode>
std::string outcome(const std::string& line, Decode&& decode) {
  ChangeRecord change;
  if (!decode(line, change)) return "refused";
  return earlierEncode(change);
}

TEST(OverrideChangeLogFieldList, RemovalsHaveTheSameBytesAndReadAsTheEarlierReaderReadThem) {
  const std::vector<std::string> valid = {"com.example.App", "com.apple.Safari", "org.example.a-b"};
  const std::vector<std::string> invalid = {"", "not an identifier", "com..example", "x/y"};
  quillet::testing::FieldValues values(0x6c6f6773ULL);
  std::vector<ChangeRecord> changes = {ChangeRecord{}};
  changes.push_back(ChangeRecord{{}, {"com.example.App"}, {}});
  changes.push_back(ChangeRecord{{}, {}, {"com.example.App", "com.apple.Safari"}});
  for (int i = 0; i < 30; ++i) {
    ChangeRecord change;
    const auto key = [&] {
      if (values.below(4) == 0) return values.chance() ? invalid[values.below(invalid.size())] : values.text();
      return valid[values.below(valid.size())];
    };
    change.removedPendingOverrides = values.some<std::string>(key);
    change.removedRecords = values.some<std::string>(key);
    changes.push_back(std::move(change));
  }
  std::size_t compared = 0;
  for (const ChangeRecord& change : changes) {
    const std::string line = encodeChangeRemovals(change);
    EXPECT_EQ(line, earlierEncode(change));
    std::vector<std::string> lines{line};
    const json document = platform::json::parse(line);
    for (const json& changed : quillet::testing::oneChangeAway(document)) lines.push_back(platform::json::encode(changed));
    for (const json& changed : quillet::testing::twoMembersWrong(document))
      lines.push_back(platform::json::encode(changed));
    for (std::string& repeated : quillet::testing::repeatedKeyDocuments(line)) lines.push_back(std::move(repeated));
    for (const std::string& text : lines) {
      EXPECT_EQ(outcome(text, &decodeChangeRemovals), outcome(text, &earlierDecode)) << text;
      ++compared;
    }
  }
  for (const std::string& text :
       {std::string(""), std::string("{"), std::string("[]"), std::string("null"), std::string("{}"),
        std::string(R"({"pendingOverrides":[],"records":[],"extra":1})"),
        std::string(R"({"pendingOverrides":null,"records":[]})"), std::string(R"({"pendingOverrides":[1],"records":[]})"),
        std::string(R"({"records":[],"pendingOverrides":["com.example.App"]})")}) {
    EXPECT_EQ(outcome(text, &decodeChangeRemovals), outcome(text, &earlierDecode)) << text;
    ++compared;
  }
  EXPECT_GT(compared, 800u);
  std::cout << "override change removals: " << changes.size() << " written, " << compared << " lines compared\n";
}

}  // namespace
}  // namespace quillet::systemicons
