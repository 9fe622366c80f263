#pragma once
// The JSON form of every rule-model value. Records are objects with one key per field (absent optionals left
// out, null read as absent); enumerations with payloads are objects with exactly one case key holding an
// object; text-valued enumerations are bare strings; UUIDs upper case (either case read); dates are
// milliseconds since 1970; bytes are Base64. Unknown keys are ignored. Nothing is validated while reading.
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Json.h"
#include "platform/JsonRecordReader.h"
#include "rulemodel/RuleModel.h"

namespace quillet::rules {

struct RuleScanIssue;

namespace coding {

using json = nlohmann::json;

// The record reader of the platform, under the names this layer has always used.
using platform::json::CodingPath;
using platform::json::DecodingError;
using platform::json::decode;
using platform::json::decodeValue;
using platform::json::expectObject;
using platform::json::kInvalidNumberOfKeys;
using platform::json::optional;
using platform::json::required;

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

// True when the text can stand as a single file name inside a directory.
bool isPlainFileName(std::string_view text);

// A member of another record's field list (platform/JsonFields.h) that is a value of the rule model or a list of
// them, written and read by the encoders, writers and readers above: field("key", record.member, coding::Coded{}).
struct Coded {
  template <class T>
  static json toJson(const T& value) {
    if constexpr (std::is_same_v<T, Date>) {
      return encodeDate(value);
    } else if constexpr (std::is_same_v<T, UUID>) {
      return encodeUUID(value);
    } else if constexpr (isList<T>) {
      json array = json::array();
      for (const auto& element : value) array.push_back(toJson(element));
      return array;
    } else {
      return coding::encode(value);
    }
  }
  template <class T>
  static void write(platform::json::TextWriter& out, const T& value) {
    if constexpr (std::is_same_v<T, Date>) {
      out.number(value.millisecondsSince1970);
    } else if constexpr (std::is_same_v<T, UUID>) {
      out.string(value.string());
    } else if constexpr (isList<T>) {
      out.beginArray();
      for (const auto& element : value) write(out, element);
      out.endArray();
    } else {
      coding::write(out, value);
    }
  }
  template <class T>
  static void decode(const json& j, const CodingPath& path, T& out) {
    coding::decode(j, path, out);
  }

 private:
  template <class T>
  struct List : std::false_type {};
  template <class T, class A>
  struct List<std::vector<T, A>> : std::true_type {};
  template <class T>
  static constexpr bool isList = List<T>::value;
};

}  // namespace coding

// The platform reader's templates (arrays, required and optional keys) find the readers above by the namespace
// of the model's types.
using coding::decode;

}  // namespace quillet::rules
