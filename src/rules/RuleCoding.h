#pragma once
// The JSON form of every rule-model value. Records are objects with one key per field (absent optionals left
// out, null read as absent); enumerations with payloads are objects with exactly one case key holding an
// object; text-valued enumerations are bare strings; UUIDs upper case (either case read); dates are
// milliseconds since 1970; bytes are Base64. Unknown keys are ignored. Nothing is validated while reading.
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/Json.h"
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

// Where a value sits in the document ("roots[3].id"), for error messages. It only points at its parent and its
// key, so reading builds no text; the text is rendered when an error names it. A path lives on the reader's
// stack, never beyond the call that made it.
class CodingPath {
 public:
  CodingPath(const char* text) : key_(text) {}         // NOLINT: implicit, a root path given as text
  CodingPath(const std::string& text) : key_(text) {}  // NOLINT: implicit
  CodingPath(const CodingPath& parent, std::string_view key) : parent_(&parent), key_(key) {}
  CodingPath(const CodingPath& parent, std::size_t index) : parent_(&parent), index_(index), isIndex_(true) {}
  // "key" under an empty path, "path.key" otherwise; "path[index]" for an array element.
  std::string str() const;

 private:
  const CodingPath* parent_ = nullptr;
  std::string_view key_;
  std::size_t index_ = 0;
  bool isIndex_ = false;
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

// The same JSON forms written straight as compact text, byte for byte what encoding the values above gives,
// without building a document (for the large appearance document).
void write(platform::json::TextWriter& out, const RuleTargetIdentity& value);
void write(platform::json::TextWriter& out, const RuleTargetKind& value);
void write(platform::json::TextWriter& out, const ApplicationGenerationFingerprint& value);
void write(platform::json::TextWriter& out, const RuleMatcher& value);
void write(platform::json::TextWriter& out, const RuleIconReference& value);
void write(platform::json::TextWriter& out, const RuleRoot& value);
void write(platform::json::TextWriter& out, const IconRule& value);
void write(platform::json::TextWriter& out, const ThemeAssignment& value);
void write(platform::json::TextWriter& out, const ActiveIconTheme& value);
void write(platform::json::TextWriter& out, const ResolvedRuleSource& value);
void write(platform::json::TextWriter& out, const ItemIconOverride& value);
void write(platform::json::TextWriter& out, const AppliedTargetStatus& value);
void write(platform::json::TextWriter& out, const AppliedTargetRecord& value);
void write(platform::json::TextWriter& out, const UUIDSet& value);

// Readers; each throws DecodingError. The path names the value for the error.
void decode(const json& j, const CodingPath& path, RuleTargetIdentity& out);
void decode(const json& j, const CodingPath& path, RuleTargetKind& out);
void decode(const json& j, const CodingPath& path, ApplicationGenerationFingerprint& out);
void decode(const json& j, const CodingPath& path, RuleTarget& out);
void decode(const json& j, const CodingPath& path, FolderRole& out);
void decode(const json& j, const CodingPath& path, RuleTraversal& out);
void decode(const json& j, const CodingPath& path, RuleMatcher& out);
void decode(const json& j, const CodingPath& path, RuleIconReference& out);
void decode(const json& j, const CodingPath& path, RuleRoot& out);
void decode(const json& j, const CodingPath& path, IconRule& out);
void decode(const json& j, const CodingPath& path, ThemeAssignment& out);
void decode(const json& j, const CodingPath& path, ActiveIconTheme& out);
void decode(const json& j, const CodingPath& path, ResolvedRuleSource& out);
void decode(const json& j, const CodingPath& path, ResolvedIconAssignment& out);
void decode(const json& j, const CodingPath& path, ItemIconOverride& out);
void decode(const json& j, const CodingPath& path, AppliedTargetStatus& out);
void decode(const json& j, const CodingPath& path, AppliedTargetRecord& out);
void decode(const json& j, const CodingPath& path, WorkspaceDestination& out);
void decode(const json& j, const CodingPath& path, AppearanceDestination& out);
void decode(const json& j, const CodingPath& path, RuleScanIssue& out);
void decode(const json& j, const CodingPath& path, Date& out);
void decode(const json& j, const CodingPath& path, UUID& out);
void decode(const json& j, const CodingPath& path, UUIDSet& out);
void decode(const json& j, const CodingPath& path, Text& out);
void decode(const json& j, const CodingPath& path, std::string& out);
void decode(const json& j, const CodingPath& path, bool& out);
void decode(const json& j, const CodingPath& path, std::int64_t& out);
void decode(const json& j, const CodingPath& path, std::uint64_t& out);
void decode(const json& j, const CodingPath& path, std::uint32_t& out);
void decode(const json& j, const CodingPath& path, platform::Bytes& out);

// Requires an object; throws typeMismatch otherwise.
void expectObject(const json& j, const CodingPath& path);

template <class T>
void decode(const json& j, const CodingPath& path, std::vector<T>& out) {
  if (!j.is_array()) throw DecodingError(DecodingError::Kind::typeMismatch, path.str(), "Expected to decode Array.");
  out.clear();
  out.reserve(j.size());
  std::size_t index = 0;
  for (const json& element : j) {
    out.emplace_back();
    decode(element, CodingPath(path, index++), out.back());
  }
}

// Reads a required key: missing → keyNotFound, null → valueNotFound.
template <class T>
void required(const json& object, const char* key, const CodingPath& path, T& out) {
  auto it = object.find(key);
  const CodingPath keyPath(path, key);
  if (it == object.end())
    throw DecodingError(DecodingError::Kind::keyNotFound, keyPath.str(), std::string("No value associated with key \"") + key + "\".");
  if (it->is_null())
    throw DecodingError(DecodingError::Kind::valueNotFound, keyPath.str(), "Expected a value but found null instead.");
  decode(*it, keyPath, out);
}

// Reads an optional key: missing or null → no value.
template <class T>
void optional(const json& object, const char* key, const CodingPath& path, std::optional<T>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    out.reset();
    return;
  }
  T value{};
  decode(*it, CodingPath(path, key), value);
  out = std::move(value);
}

template <class T>
T decodeValue(const json& j, const CodingPath& path = "") {
  T value{};
  decode(j, path, value);
  return value;
}

// True when the text can stand as a single file name inside a directory.
bool isPlainFileName(std::string_view text);

}  // namespace coding
}  // namespace quillet::rules
