#include "helper/records/RecordCoding.h"

#include <algorithm>

#include "helper/records/IdentifierValidation.h"
#include "platform/Json.h"

namespace quillet::helper::records {
namespace {

const nlohmann::json* present(const nlohmann::json& object, std::string_view key) {
  auto found = object.find(std::string(key));
  if (found == object.end() || found->is_null()) return nullptr;
  return &*found;
}

const nlohmann::json& required(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* value = present(object, key);
  if (value == nullptr) throw RecordDecodeFailure{};
  return *value;
}

std::int64_t asInteger(const nlohmann::json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto unsignedValue = value.get<std::uint64_t>();
    if (unsignedValue > static_cast<std::uint64_t>(INT64_MAX)) throw RecordDecodeFailure{};
    return static_cast<std::int64_t>(unsignedValue);
  }
  throw RecordDecodeFailure{};
}

std::string asString(const nlohmann::json& value) {
  if (!value.is_string()) throw RecordDecodeFailure{};
  return value.get<std::string>();
}

std::vector<std::string> asStringArray(const nlohmann::json& value) {
  if (!value.is_array()) throw RecordDecodeFailure{};
  std::vector<std::string> result;
  result.reserve(value.size());
  for (const auto& element : value) result.push_back(asString(element));
  return result;
}

DigestMap asStringMap(const nlohmann::json& value) {
  if (!value.is_object()) throw RecordDecodeFailure{};
  DigestMap result;
  for (auto it = value.begin(); it != value.end(); ++it) result[it.key()] = asString(it.value());
  return result;
}

}  // namespace

platform::Bytes encodeRecord(const nlohmann::json& record) {
  return platform::bytesFromString(platform::json::encode(record));
}

nlohmann::json parseRecordObject(platform::ByteView bytes) {
  try {
    nlohmann::json value = platform::json::parse(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!value.is_object()) throw RecordDecodeFailure{};
    return value;
  } catch (const platform::json::DecodeError&) {
    throw RecordDecodeFailure{};
  } catch (const nlohmann::json::exception&) {
    throw RecordDecodeFailure{};
  }
}

std::int64_t requireInteger(const nlohmann::json& object, std::string_view key) { return asInteger(required(object, key)); }
std::optional<std::int64_t> optionalInteger(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* value = present(object, key);
  if (value == nullptr) return std::nullopt;
  return asInteger(*value);
}
std::string requireString(const nlohmann::json& object, std::string_view key) { return asString(required(object, key)); }
std::optional<std::string> optionalString(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* value = present(object, key);
  if (value == nullptr) return std::nullopt;
  return asString(*value);
}
std::vector<std::string> requireStringArray(const nlohmann::json& object, std::string_view key) {
  return asStringArray(required(object, key));
}
std::optional<std::vector<std::string>> optionalStringArray(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* value = present(object, key);
  if (value == nullptr) return std::nullopt;
  return asStringArray(*value);
}
DigestMap requireStringMap(const nlohmann::json& object, std::string_view key) {
  return asStringMap(required(object, key));
}
std::optional<DigestMap> optionalStringMap(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* value = present(object, key);
  if (value == nullptr) return std::nullopt;
  return asStringMap(*value);
}
std::map<std::string, std::vector<std::string>> requireStringArrayMap(const nlohmann::json& object,
                                                                      std::string_view key) {
  const nlohmann::json& value = required(object, key);
  if (!value.is_object()) throw RecordDecodeFailure{};
  std::map<std::string, std::vector<std::string>> result;
  for (auto it = value.begin(); it != value.end(); ++it) result[it.key()] = asStringArray(it.value());
  return result;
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

bool allLowercaseSHA256(const DigestMap& map) {
  return std::all_of(map.begin(), map.end(), [](const auto& entry) { return isLowercaseHexDigest(entry.second); });
}

bool hasDuplicates(const std::vector<std::string>& values) {
  std::vector<std::string> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  return std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
}

bool isAscending(const std::vector<std::string>& values) { return std::is_sorted(values.begin(), values.end()); }

}  // namespace quillet::helper::records
