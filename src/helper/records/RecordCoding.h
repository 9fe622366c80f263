#pragma once
// Shared coding of the daemon's JSON records: compact, sorted keys, absent optionals left out. The fields are
// read with the platform's record reader, in which a missing or null required member, or a member of the wrong
// type, is a decoding failure; readRecord turns every failure into a RecordDecodeFailure, which each record
// reader turns into its own invalid-record failure. A record with a field list (platform/JsonFields.h) is
// written and read from that list alone (encodeFields, readFields).
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Bytes.h"
#include "platform/Json.h"
#include "platform/JsonFields.h"
#include "platform/JsonRecordReader.h"

namespace quillet::helper::records {

struct RecordDecodeFailure {};

using DigestMap = std::map<std::string, std::string>;

// Compact sorted-key JSON (the platform encoder).
platform::Bytes encodeRecord(const nlohmann::json& record);
// Parses one JSON object; anything else is a RecordDecodeFailure.
nlohmann::json parseRecordObject(platform::ByteView bytes);

using platform::json::optional;
using platform::json::required;

// Parses the bytes as one JSON object and reads its fields with `read` (a callable taking the object); a failure
// of either is a RecordDecodeFailure.
template <class Read>
void readRecord(platform::ByteView bytes, Read&& read) {
  const nlohmann::json object = parseRecordObject(bytes);
  try {
    read(object);
  } catch (const platform::json::DecodingError&) {
    throw RecordDecodeFailure{};
  }
}

// The bytes of a record by its field list: the same bytes encodeRecord gives of the record's document.
template <class Record>
platform::Bytes encodeFields(const Record& record) {
  platform::json::TextWriter out;
  platform::json::fields::writeRecord(out, record);
  return platform::bytesFromString(out.take());
}

// Parses the bytes as one JSON object and reads the record by its field list; any failure is a
// RecordDecodeFailure.
template <class Record>
void readFields(platform::ByteView bytes, Record& record) {
  readRecord(bytes,
             [&record](const nlohmann::json& object) { platform::json::fields::decodeRecord(object, "", record); });
}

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
