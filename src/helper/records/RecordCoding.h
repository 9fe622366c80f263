#pragma once
// Shared coding of the daemon's JSON records: compact, sorted keys, absent optionals left out; and a strict
// typed reader in which a missing or null required member, or a member of the wrong type, is a decoding
// failure. Each record reader turns a RecordDecodeFailure into its own invalid-record failure.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Bytes.h"

namespace quillet::helper::records {

struct RecordDecodeFailure {};

using DigestMap = std::map<std::string, std::string>;

// Compact sorted-key JSON (the platform encoder).
platform::Bytes encodeRecord(const nlohmann::json& record);
// Parses one JSON object; anything else is a RecordDecodeFailure.
nlohmann::json parseRecordObject(platform::ByteView bytes);

std::int64_t requireInteger(const nlohmann::json& object, std::string_view key);
std::optional<std::int64_t> optionalInteger(const nlohmann::json& object, std::string_view key);
std::string requireString(const nlohmann::json& object, std::string_view key);
std::optional<std::string> optionalString(const nlohmann::json& object, std::string_view key);
std::vector<std::string> requireStringArray(const nlohmann::json& object, std::string_view key);
std::optional<std::vector<std::string>> optionalStringArray(const nlohmann::json& object, std::string_view key);
DigestMap requireStringMap(const nlohmann::json& object, std::string_view key);
std::optional<DigestMap> optionalStringMap(const nlohmann::json& object, std::string_view key);
std::map<std::string, std::vector<std::string>> requireStringArrayMap(const nlohmann::json& object,
                                                                      std::string_view key);

nlohmann::json toJSON(const std::vector<std::string>& values);
nlohmann::json toJSON(const DigestMap& values);

// Key set of the map equals the elements of the list.
template <class Value>
bool keySetEquals(const std::map<std::string, Value>& map, const std::vector<std::string>& keys) {
  std::vector<std::string> sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  if (sorted.size() != map.size()) return false;
  auto it = map.begin();
  for (const auto& key : sorted) {
    if (it->first != key) return false;
    ++it;
  }
  return true;
}
bool allLowercaseSHA256(const DigestMap& map);
bool hasDuplicates(const std::vector<std::string>& values);
bool isAscending(const std::vector<std::string>& values);

}  // namespace quillet::helper::records
