// The daemon's record readers read their fields through the platform's record reader: a field that is missing,
// null, of the wrong JSON type or an integer that does not fit is the reader's own invalid-record failure, never
// another exception; an integral real and a null optional are read as a default JSON decoder reads them.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "HelperTestSupport.h"
#include "helper/iconcache/IconCacheStoreFailure.h"
#include "helper/records/RestoreRecords.h"
#include "helper/records/RetiredLegacyArchive.h"
#include "helper/records/RolloverRecords.h"
#include "helper/records/TransactionJournals.h"
#include "helper/records/TransactionManifest.h"

namespace quillet::helper::test {
namespace {

struct Reader {
  const char* name;
  std::int64_t code;
  const char* message;
  std::function<void(platform::ByteView)> decode;
};

const std::vector<Reader>& readers() {
  static const std::vector<Reader> all = {
      {"manifest", 87, "The icon cache backup transaction manifest is invalid.",
       [](platform::ByteView b) { (void)decodeTransactionManifest(b, kBundle); }},
      {"preparation", 87, "The icon preparation journal is invalid.",
       [](platform::ByteView b) { (void)decodePreparationJournal(b, kBundle); }},
      {"install", 87, "The pending icon install journal is invalid.",
       [](platform::ByteView b) { (void)decodeInstallJournal(b, kBundle); }},
      {"restore", 87, "The pending icon restore journal is invalid.",
       [](platform::ByteView b) { (void)decodeRestoreJournal(b, kBundle); }},
      {"rollover", 87, "The icon generation rollover journal is invalid.",
       [](platform::ByteView b) { (void)decodeRolloverJournal(b, kBundle); }},
      {"tombstone", 87, "The icon generation rollover tombstone is invalid.",
       [](platform::ByteView b) { (void)decodeRolloverTombstone(b, kBundle); }},
      {"archive", 98, "The retired legacy archive manifest is invalid.",
       [](platform::ByteView b) { (void)decodeRetiredLegacyArchiveManifest(b); }},
  };
  return all;
}

// The valid record of each reader: the fuzz target's seed (its first byte selects the reader).
nlohmann::json seedRecord(std::size_t reader) {
  const std::filesystem::path corpus = std::filesystem::path(QUILLET_SOURCE_DIR) / "fuzz/corpus/helper_record_readers";
  const platform::Bytes seed = readFile(corpus / ("seed-" + std::to_string(reader)));
  const platform::ByteView record = platform::ByteView(seed).subspan(1);
  return nlohmann::json::parse(std::string(record.begin(), record.end()));
}

// "" when the reader accepts the bytes, "failure" for its own failure with its code and message, else what it threw.
std::string outcome(const Reader& reader, const nlohmann::json& record) {
  const std::string text = record.dump();
  try {
    reader.decode(platform::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    return "";
  } catch (const IconCacheStoreFailure& failure) {
    if (failure.code() == reader.code && failure.message() == reader.message) return "failure";
    return "failure " + std::to_string(failure.code()) + " " + failure.message();
  } catch (const std::exception& error) {
    return std::string("exception ") + error.what();
  }
}

TEST(RecordReaders, EveryMemberOfTheWrongTypeIsTheReadersOwnFailure) {
  for (std::size_t r = 0; r < readers().size(); ++r) {
    const Reader& reader = readers()[r];
    const nlohmann::json good = seedRecord(r);
    ASSERT_EQ(outcome(reader, good), "") << reader.name;
    for (auto it = good.begin(); it != good.end(); ++it) {
      // No member of these records is a Boolean; text, numbers, lists and maps all refuse one.
      nlohmann::json changed = good;
      changed[it.key()] = true;
      EXPECT_EQ(outcome(reader, changed), "failure") << reader.name << " " << it.key();
      // An element of a list or a value of a map of the wrong type.
      if (it->is_array() || it->is_object()) {
        ASSERT_FALSE(it->empty()) << reader.name << " " << it.key();
        changed = good;
        changed[it.key()].begin().value() = 7;
        EXPECT_EQ(outcome(reader, changed), "failure") << reader.name << " " << it.key() << " element";
      }
    }
  }
}

TEST(RecordReaders, MissingNullAndUnfitIntegersAreTheReadersOwnFailureAndIntegralRealsAreRead) {
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> change;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"bundle identifier missing", [](nlohmann::json& j) { j.erase("bundleIdentifier"); }, false},
      {"bundle identifier null", [](nlohmann::json& j) { j["bundleIdentifier"] = nullptr; }, false},
      {"schema version above 63 bits", [](nlohmann::json& j) { j["schemaVersion"] = 9223372036854775808ULL; }, false},
      {"schema version with a fraction", [](nlohmann::json& j) { j["schemaVersion"] = 1.5; }, false},
      {"schema version as text", [](nlohmann::json& j) { j["schemaVersion"] = "1"; }, false},
      {"schema version as an integral real",
       [](nlohmann::json& j) { j["schemaVersion"] = static_cast<double>(j["schemaVersion"].get<std::int64_t>()); },
       true},
      {"an unknown member", [](nlohmann::json& j) { j["somethingElse"] = {1, 2}; }, true},
  };
  for (std::size_t r = 0; r < readers().size(); ++r) {
    const Reader& reader = readers()[r];
    for (const Case& c : cases) {
      nlohmann::json changed = seedRecord(r);
      c.change(changed);
      EXPECT_EQ(outcome(reader, changed), c.accepted ? "" : "failure") << reader.name << ": " << c.name;
    }
  }
  // The optional members of the backup manifest read a null as absent (schema 3 may leave out both).
  nlohmann::json withNulls = seedRecord(0);
  ASSERT_EQ(withNulls["schemaVersion"], 3);
  withNulls["installedEntrySHA256"] = nullptr;
  withNulls["ownershipSafetyPolicyVersion"] = nullptr;
  EXPECT_EQ(outcome(readers()[0], withNulls), "");
}

}  // namespace
}  // namespace quillet::helper::test
