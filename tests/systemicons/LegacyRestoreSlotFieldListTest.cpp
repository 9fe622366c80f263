// The legacy restore slot is written (the application's request) and read (the IconServices bridge) by the
// store-unit slot's field list. The writer and the reader as they were before, each listing the four keys by hand,
// are kept here: the new ones must give the same bytes and the same outcome (fault, or the values read) over the
// slots the other tests use and a generated set around them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "iconservices/LegacyRestoreSlot.h"
#include "systemicons/support/ProofProgress.h"

namespace quillet::systemicons::testing {
namespace {

using nlohmann::json;
using iconservices::detail::LegacyRestoreSlot;
using iconservices::detail::LegacyRestoreSlotFault;

// ---- the writer and the reader before the field list ----

json previousLegacySlotDictionary(const contract::QuilletIconCacheStoreUnitSlot& slot) {
  json dictionary = json::object();
  dictionary["uuid"] = slot.uuid;
  dictionary["logicalWidth"] = static_cast<double>(slot.logicalWidth);
  dictionary["logicalHeight"] = static_cast<double>(slot.logicalHeight);
  dictionary["scale"] = static_cast<std::int64_t>(slot.scale);
  return dictionary;
}

std::optional<double> previousSlotNumber(const json& value) {
  if (!value.is_number()) return std::nullopt;
  return value.get<double>();
}

// The checks the bridge made of one slot before its canonical rules, as a fault or the values read.
std::variant<LegacyRestoreSlot, LegacyRestoreSlotFault> previousReadSlot(const json& slot) {
  if (!slot.is_object() || slot.size() != 4 || !slot.contains("uuid") || !slot.contains("logicalWidth") ||
      !slot.contains("logicalHeight") || !slot.contains("scale"))
    return LegacyRestoreSlotFault::schema;
  const auto& uuidValue = slot["uuid"];
  auto width = previousSlotNumber(slot["logicalWidth"]);
  auto height = previousSlotNumber(slot["logicalHeight"]);
  auto scale = previousSlotNumber(slot["scale"]);
  if (!uuidValue.is_string() || !width || !height || !scale) return LegacyRestoreSlotFault::values;
  return LegacyRestoreSlot{uuidValue.get<std::string>(), *width, *height, *scale};
}

// ---- comparison ----

bool sameDouble(double a, double b) { return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0; }

// Both readers' outcome on the document; true when they agree. Counts the outcomes seen.
struct Outcomes {
  int schema = 0, values = 0, read = 0;
};
void expectSameOutcome(const json& slot, Outcomes& seen) {
  SCOPED_TRACE(slot.dump());
  const auto before = previousReadSlot(slot);
  const auto after = iconservices::detail::readLegacyRestoreSlot(slot);
  ASSERT_EQ(before.index(), after.index());
  if (const auto* fault = std::get_if<LegacyRestoreSlotFault>(&before)) {
    EXPECT_EQ(*fault, std::get<LegacyRestoreSlotFault>(after));
    (*fault == LegacyRestoreSlotFault::schema ? seen.schema : seen.values) += 1;
    return;
  }
  const auto& a = std::get<LegacyRestoreSlot>(before);
  const auto& b = std::get<LegacyRestoreSlot>(after);
  EXPECT_EQ(a.uuid, b.uuid);
  EXPECT_TRUE(sameDouble(a.logicalWidth, b.logicalWidth));
  EXPECT_TRUE(sameDouble(a.logicalHeight, b.logicalHeight));
  EXPECT_TRUE(sameDouble(a.scale, b.scale));
  seen.read += 1;
}

const char* const kKeys[] = {"uuid", "logicalWidth", "logicalHeight", "scale"};

// Two values of every JSON type: null, boolean, signed and unsigned integer, real, text, array, object.
std::vector<json> valuesOfEveryType() {
  return {nullptr,
          true,
          false,
          std::int64_t{-1},
          std::numeric_limits<std::int64_t>::min(),
          std::uint64_t{2},
          std::numeric_limits<std::uint64_t>::max(),
          1.5,
          -0.0,
          "16",
          "ABCDEF00-0000-4000-8000-000000000001",
          json::array(),
          json::array({1}),
          json::object(),
          json{{"uuid", "x"}}};
}

const contract::QuilletIconCacheStoreUnitSlot kFixtures[] = {
    {"UUID-1", 32, 16.5, 2},  // the writer's own test
    {"ABCDEF00-0000-4000-8000-000000000001", 16, 16, 1},
    {"ABCDEF00-0000-4000-8000-000000000002", 32, 32, 2},
    {"ABCDEF00-0000-4000-8000-000000000003", 1024, 1024, 1},
    {"ABCDEF00-0000-4000-8000-000000000004", 512, 512, 3},
};

TEST(LegacyRestoreSlotFieldList, TheWriterGivesTheSameBytesAsBefore) {
  std::vector<contract::QuilletIconCacheStoreUnitSlot> generated(std::begin(kFixtures), std::end(kFixtures));
  const double reals[] = {0.0,
                          -0.0,
                          0.5,
                          16.0,
                          16.25,
                          1024.0,
                          1e-320,
                          std::numeric_limits<double>::max(),
                          -std::numeric_limits<double>::max(),
                          std::numeric_limits<double>::infinity(),
                          std::numeric_limits<double>::quiet_NaN()};
  const std::int64_t scales[] = {0, 1, 2, 3, -1, std::numeric_limits<std::int64_t>::max(),
                                 std::numeric_limits<std::int64_t>::min()};
  const std::string uuids[] = {"", "ABCDEF00-0000-4000-8000-000000000001", "a \"quoted\" \\ text \xc3\xa9"};
  for (const auto& uuid : uuids) {
    for (double width : reals) {
      for (double height : {16.0, width}) {
        for (std::int64_t scale : scales) generated.push_back({uuid, width, height, scale});
      }
    }
  }
  for (const auto& slot : generated) {
    const json before = previousLegacySlotDictionary(slot);
    const json after = SystemIconService::legacySlotDictionary(slot);
    ASSERT_EQ(before.dump(), after.dump());
    ASSERT_EQ(before.dump(2), after.dump(2));
    Outcomes seen;
    expectSameOutcome(after, seen);
    ASSERT_EQ(seen.read, 1) << "what the writer writes, the reader reads";
  }
  EXPECT_EQ(generated.size(), 5u + 3 * 11 * 2 * 7);
}

TEST(LegacyRestoreSlotFieldList, TheReaderGivesTheSameOutcomeAsBefore) {
  std::vector<json> documents;
  for (const auto& fixture : kFixtures) documents.push_back(previousLegacySlotDictionary(fixture));
  // The bridge test's documents: integer sizes and a fifth key, a boolean scale, a text width, a number as UUID.
  const json good = json{{"uuid", "ABCDEF00-0000-4000-8000-000000000001"}, {"logicalWidth", 16}, {"logicalHeight", 16},
                         {"scale", 1}};
  documents.push_back(good);
  json fifth = good;
  fifth["extra"] = 1;
  documents.push_back(fifth);
  documents.push_back(json::array());
  documents.push_back(nullptr);
  documents.push_back("slot");
  documents.push_back(json::object());
  for (const auto& base : {good, previousLegacySlotDictionary(kFixtures[0])}) {
    for (const char* key : kKeys) {
      json removed = base;
      removed.erase(key);
      documents.push_back(removed);
      json renamed = removed;
      renamed[std::string(key) + "X"] = base[key];
      documents.push_back(renamed);
      for (const json& value : valuesOfEveryType()) {
        json changed = base;
        changed[key] = value;
        documents.push_back(changed);
        json plusFifth = changed;
        plusFifth["scaleX"] = 1;
        documents.push_back(plusFifth);
        for (const char* other : kKeys) {
          if (std::string(other) <= key) continue;
          for (const json& second : valuesOfEveryType()) {
            json twoWrong = changed;
            twoWrong[other] = second;
            documents.push_back(twoWrong);
          }
          json wrongAndRemoved = changed;
          wrongAndRemoved.erase(other);
          documents.push_back(wrongAndRemoved);
        }
      }
    }
  }
  Outcomes seen;
  for (const json& document : documents) expectSameOutcome(document, seen);
  // Every outcome occurs, so the comparison covers each of the reader's branches.
  EXPECT_GT(seen.schema, 20);
  EXPECT_GT(seen.values, 100);
  EXPECT_GT(seen.read, 50);
  EXPECT_EQ(seen.schema + seen.values + seen.read, static_cast<int>(documents.size()));
}

}  // namespace
}  // namespace quillet::systemicons::testing
