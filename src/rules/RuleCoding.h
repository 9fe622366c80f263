#pragma once
// The JSON form of every rule-model value. Records are objects with one key per field (absent optionals left
// out, null read as absent); enumerations with payloads are objects with exactly one case key holding an
// object; text-valued enumerations are bare strings; UUIDs upper case (either case read); dates are
// milliseconds since 1970; bytes are Base64. Unknown keys are ignored. Nothing is validated while reading.
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "rules/RuleModel.h"

namespace quillet::rules {

struct RuleScanIssue;

namespace coding {

using json = nlohmann::json;

class DecodingError : public std::runtime_error {
 public:
  enum class Kind { typeMismatch, keyNotFound, valueNotFound, dataCorrupted };
  DecodingError(Kind kind, std::string codingPath, const std::string& description)
      : std::runtime_error(description), kind_(kind), codingPath_(std::move(codingPath)) {}
  Kind kind() const { return kind_; }
  const std::string& codingPath() const { return codingPath_; }

 private:
  Kind kind_;
  std::string codingPath_;
};

inline constexpr const char* kInvalidNumberOfKeys = "Invalid number of keys found, expected one.";

json encode(const RuleTargetIdentity& value);
json encode(const RuleTargetKind& value);
json encode(const ApplicationGenerationFingerprint& value);
json encode(const RuleTarget& value);
json encode(FolderRole value);
json encode(RuleTraversal value);
json encode(const RuleMatcher& value);
json encode(const RuleIconReference& value);
json encode(const RuleRoot& value);
json encode(const IconRule& value);
json encode(const ThemeAssignment& value);
json encode(const ActiveIconTheme& value);
json encode(const ResolvedRuleSource& value);
json encode(const ResolvedIconAssignment& value);
json encode(const ItemIconOverride& value);
json encode(const AppliedTargetStatus& value);
json encode(const AppliedTargetRecord& value);
json encode(const WorkspaceDestination& value);
json encode(AppearanceDestination value);
json encode(const RuleScanIssue& value);
json encodeDate(const Date& date);
json encodeUUID(const UUID& uuid);
json encodeUUIDSet(const UUIDSet& set);

// Readers; each throws DecodingError. The path names the value for the error.
void decode(const json& j, const std::string& path, RuleTargetIdentity& out);
void decode(const json& j, const std::string& path, RuleTargetKind& out);
void decode(const json& j, const std::string& path, ApplicationGenerationFingerprint& out);
void decode(const json& j, const std::string& path, RuleTarget& out);
void decode(const json& j, const std::string& path, FolderRole& out);
void decode(const json& j, const std::string& path, RuleTraversal& out);
void decode(const json& j, const std::string& path, RuleMatcher& out);
void decode(const json& j, const std::string& path, RuleIconReference& out);
void decode(const json& j, const std::string& path, RuleRoot& out);
void decode(const json& j, const std::string& path, IconRule& out);
void decode(const json& j, const std::string& path, ThemeAssignment& out);
void decode(const json& j, const std::string& path, ActiveIconTheme& out);
void decode(const json& j, const std::string& path, ResolvedRuleSource& out);
void decode(const json& j, const std::string& path, ResolvedIconAssignment& out);
void decode(const json& j, const std::string& path, ItemIconOverride& out);
void decode(const json& j, const std::string& path, AppliedTargetStatus& out);
void decode(const json& j, const std::string& path, AppliedTargetRecord& out);
void decode(const json& j, const std::string& path, WorkspaceDestination& out);
void decode(const json& j, const std::string& path, AppearanceDestination& out);
void decode(const json& j, const std::string& path, RuleScanIssue& out);
void decode(const json& j, const std::string& path, Date& out);
void decode(const json& j, const std::string& path, UUID& out);
void decode(const json& j, const std::string& path, UUIDSet& out);
void decode(const json& j, const std::string& path, Text& out);
void decode(const json& j, const std::string& path, std::string& out);
void decode(const json& j, const std::string& path, bool& out);
void decode(const json& j, const std::string& path, std::int64_t& out);
void decode(const json& j, const std::string& path, std::uint64_t& out);
void decode(const json& j, const std::string& path, std::uint32_t& out);
void decode(const json& j, const std::string& path, platform::Bytes& out);

// Requires an object; throws typeMismatch otherwise.
void expectObject(const json& j, const std::string& path);

template <class T>
void decode(const json& j, const std::string& path, std::vector<T>& out) {
  if (!j.is_array()) throw DecodingError(DecodingError::Kind::typeMismatch, path, "Expected to decode Array.");
  out.clear();
  out.reserve(j.size());
  std::size_t index = 0;
  for (const json& element : j) {
    out.emplace_back();
    decode(element, path + "[" + std::to_string(index++) + "]", out.back());
  }
}

// Reads a required key: missing → keyNotFound, null → valueNotFound.
template <class T>
void required(const json& object, const char* key, const std::string& path, T& out) {
  auto it = object.find(key);
  std::string keyPath = path.empty() ? std::string(key) : path + "." + key;
  if (it == object.end())
    throw DecodingError(DecodingError::Kind::keyNotFound, keyPath, std::string("No value associated with key \"") + key + "\".");
  if (it->is_null())
    throw DecodingError(DecodingError::Kind::valueNotFound, keyPath, "Expected a value but found null instead.");
  decode(*it, keyPath, out);
}

// Reads an optional key: missing or null → no value.
template <class T>
void optional(const json& object, const char* key, const std::string& path, std::optional<T>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    out.reset();
    return;
  }
  T value{};
  decode(*it, path.empty() ? std::string(key) : path + "." + key, value);
  out = std::move(value);
}

template <class T>
T decodeValue(const json& j, const std::string& path = "") {
  T value{};
  decode(j, path, value);
  return value;
}

// True when the text can stand as a single file name inside a directory.
bool isPlainFileName(std::string_view text);

}  // namespace coding
}  // namespace quillet::rules
