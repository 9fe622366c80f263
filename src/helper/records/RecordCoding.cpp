/*
 * Turns JSON values into record bytes and back, and holds the small list and map checks that
 * record readers share. Parsing funnels its failures into RecordDecodeFailure, so a reader has one
 * type to catch before raising its own error.
 */
#include "helper/records/RecordCoding.h"

#include <algorithm>

#include "helper/records/IdentifierValidation.h"
#include "platform/Json.h"

namespace quillet::helper::records {

platform::Bytes encodeRecord(const nlohmann::json& record) {
  return platform::bytesFromString(platform::json::encode(record));
}

nlohmann::json parseRecordObject(platform::ByteView bytes) {
  try {
    nlohmann::json value = platform::json::parse(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    // Valid JSON that is not an object, such as [1] or null, is refused here; this throw matches
    // neither handler below and leaves the function unchanged.
    if (!value.is_object()) throw RecordDecodeFailure{};
    return value;
  } catch (const platform::json::DecodeError&) {
    throw RecordDecodeFailure{};
  } catch (const nlohmann::json::exception&) {
    throw RecordDecodeFailure{};
  }
}

nlohmann::json toJSON(const std::vector<std::string>& values) {
  nlohmann::json array = nlohmann::json::array();
  for (const auto& value : values) array.push_back(value);
  return array;
}

nlohmann::json toJSON(const DigestMap& values) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : values) object[key] = value;
  return object;
}

// An empty map passes, so a caller that needs entries has to check the keys separately, as with
// keySetEquals.
bool allLowercaseSHA256(const DigestMap& map) {
  return std::all_of(map.begin(), map.end(), [](const auto& entry) { return isLowercaseHexDigest(entry.second); });
}

// Sorting a copy brings equal values together, so the caller's order is kept and does not matter.
bool hasDuplicates(const std::vector<std::string>& values) {
  std::vector<std::string> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  return std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
}

bool isAscending(const std::vector<std::string>& values) { return std::is_sorted(values.begin(), values.end()); }

}  // namespace quillet::helper::records
