#include "restoreall/IconRestoreAllPlan.h"

#include <algorithm>
#include <functional>
#include <numeric>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "platform/Json.h"
#include "platform/JsonFields.h"
#include "platform/JsonRecordReader.h"
#include "platform/Unicode.h"
#include "rules/RuleCoding.h"

namespace quillet::restoreall {

namespace {

using Source = IconRestoreAllDirectTarget::Source;
using nlohmann::json;
namespace reader = platform::json;
using reader::CodingPath;

void combine(std::size_t& seed, std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }

// Compares two identity keys, path hints aside: stable keys by code point, then sources by declaration order.
int compareKeysAndSources(const std::string& keyA, Source sourceA, const std::string& keyB, Source sourceB) {
  if (const int byKey = rules::compareText(keyA, keyB); byKey != 0) return byKey;
  if (sourceA != sourceB) return sourceA < sourceB ? -1 : 1;
  return 0;
}

// Runs a reader over stored bytes: none when the bytes are not JSON or the reader rejects what it finds.
template <class Reader>
auto readTolerantly(Reader&& read) -> decltype(read()) {
  try {
    return read();
  } catch (const reader::DecodingError&) {
  } catch (const platform::json::DecodeError&) {
  } catch (const nlohmann::json::exception&) {
  }
  return std::nullopt;
}

}  // namespace

const char* sourceText(Source source) {
  switch (source) {
    case Source::appearanceOverride:
      return "appearanceOverride";
    case Source::finderBackup:
      return "finderBackup";
    case Source::legacyModifiedPath:
      return "legacyModifiedPath";
  }
  return "appearanceOverride";
}

std::optional<Source> sourceFromText(std::string_view text) {
  for (Source source : {Source::appearanceOverride, Source::finderBackup, Source::legacyModifiedPath}) {
    if (text == sourceText(source)) return source;
  }
  return std::nullopt;
}

// A target's source, a text of its own in the field list.
json jsonOf(Source source) { return json(sourceText(source)); }
void writeJson(reader::TextWriter& out, Source source) { out.string(sourceText(source)); }
void decode(const json& j, const CodingPath& path, Source& out) {
  std::string text;
  reader::decode(j, path, text);
  const std::optional<Source> known = sourceFromText(text);
  if (!known) reader::dataCorrupted(path, "Cannot initialize Source from invalid String value " + text);
  out = *known;
}

// The fields of a target and of the plan, listed once in the order the reader checks them: the stored form's writer
// and its reader both walk these lists (the rule model's values in them, identity, date and UUID, by the rule
// coding's own writers and readers).
template <reader::FieldsOf<IconRestoreAllDirectTarget> Self, class Field>
void describeFields(Self& target, Field&& field) {
  field("identity", target.identity, rules::coding::Coded{});
  field("pathHint", target.pathHint);
  field("source", target.source);
}

// A missing or null "requiresHelperInventoryAudit" reads as true.
template <reader::FieldsOf<IconRestoreAllPlan> Self, class Field>
void describeFields(Self& plan, Field&& field) {
  field("createdAt", plan.createdAt, rules::coding::Coded{});
  field("directTargets", plan.directTargets);
  field("operationID", plan.operationID, rules::coding::Coded{});
  field("requiresHelperInventoryAudit", plan.requiresHelperInventoryAudit, reader::AbsentReads<bool>{true});
  field("revision", plan.revision);
  field("schemaVersion", plan.schemaVersion);
}

bool IconRestoreAllDirectTarget::isOrderedBefore(const IconRestoreAllDirectTarget& a, const IconRestoreAllDirectTarget& b) {
  if (const int c = compareKeysAndSources(a.identity.stableKey(), a.source, b.identity.stableKey(), b.source); c != 0) {
    return c < 0;
  }
  return platform::unicode::localizedStandardCompare(a.pathHint, b.pathHint) < 0;
}

bool IconRestoreAllDirectTarget::operator==(const IconRestoreAllDirectTarget& other) const {
  return source == other.source && identity == other.identity && rules::canonicallyEqual(pathHint, other.pathHint);
}

std::size_t IconRestoreAllDirectTargetHash::operator()(const IconRestoreAllDirectTarget& target) const {
  std::size_t seed = rules::RuleTargetIdentityHash{}(target.identity);
  combine(seed, rules::canonicalHash(target.pathHint));
  combine(seed, static_cast<std::size_t>(target.source));
  return seed;
}

std::vector<IconRestoreAllDirectTarget> IconRestoreAllPlan::normalizedDirectTargets(
    std::vector<IconRestoreAllDirectTarget> targets) {
  // The same order as isOrderedBefore, with each target's stable key and path-hint collation key computed once
  // rather than in every comparison.
  std::vector<std::string> keys;
  keys.reserve(targets.size());
  for (const IconRestoreAllDirectTarget& target : targets) keys.push_back(target.identity.stableKey());
  std::vector<std::optional<std::string>> hintKeys(targets.size());
  const auto hintKey = [&](std::size_t index) -> const std::string& {
    if (!hintKeys[index]) hintKeys[index] = platform::unicode::localizedStandardSortKey(targets[index].pathHint);
    return *hintKeys[index];
  };
  std::vector<std::size_t> order(targets.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (const int c = compareKeysAndSources(keys[a], targets[a].source, keys[b], targets[b].source); c != 0) return c < 0;
    return hintKey(a) < hintKey(b);
  });

  std::vector<IconRestoreAllDirectTarget> kept;
  kept.reserve(targets.size());
  std::unordered_set<rules::RuleTargetIdentity, rules::RuleTargetIdentityHash> seen;
  for (std::size_t index : order) {
    if (!seen.insert(targets[index].identity).second) continue;
    kept.push_back(std::move(targets[index]));
  }
  return kept;
}

bool IconRestoreAllPlan::isValidPathHint(std::string_view pathHint) {
  if (pathHint.empty() || pathHint.front() != '/' || pathHint == "/") return false;
  if (pathHint.size() > kMaximumPathBytes) return false;
  if (!platform::unicode::isValidUTF8(pathHint)) return false;
  return !platform::unicode::containsControlCharacter(pathHint);
}

bool IconRestoreAllPlan::isValid() const {
  if (schemaVersion != kCurrentPlanSchemaVersion) return false;
  if (directTargets.size() > kMaximumTargetCount) return false;
  return std::all_of(directTargets.begin(), directTargets.end(),
                     [](const IconRestoreAllDirectTarget& target) { return isValidPathHint(target.pathHint); });
}

std::size_t IconRestoreAllPlanHash::operator()(const IconRestoreAllPlan& plan) const {
  std::size_t seed = std::hash<std::int64_t>{}(plan.schemaVersion);
  combine(seed, std::hash<std::uint64_t>{}(plan.revision));
  for (std::uint8_t byte : plan.operationID.bytes()) combine(seed, byte);
  // +0.0 and -0.0 are equal dates and must hash alike.
  combine(seed, std::hash<double>{}(plan.createdAt.millisecondsSince1970 + 0.0));
  const IconRestoreAllDirectTargetHash targetHash;
  for (const IconRestoreAllDirectTarget& target : plan.directTargets) combine(seed, targetHash(target));
  combine(seed, std::hash<bool>{}(plan.requiresHelperInventoryAudit));
  return seed;
}

std::string encodePlan(const IconRestoreAllPlan& plan) {
  // Keys in byte order at every level, as the sorted-key encoder writes them.
  platform::json::TextWriter out;
  reader::fields::writeRecord(out, plan);
  return out.take();
}

std::optional<IconRestoreAllPlan> decodePlan(std::string_view bytes) {
  return readTolerantly([&]() -> std::optional<IconRestoreAllPlan> {
    const json document = platform::json::parse(bytes);
    IconRestoreAllPlan plan;
    reader::fields::decodeRecord(document, "", plan);
    plan.directTargets = IconRestoreAllPlan::normalizedDirectTargets(std::move(plan.directTargets));
    return plan;
  });
}

std::optional<std::int64_t> probePlanSchemaVersion(std::string_view bytes) {
  return readTolerantly([&]() -> std::optional<std::int64_t> {
    const json document = platform::json::parse(bytes);
    if (!document.is_object()) return std::nullopt;
    return reader::optional<std::int64_t>(document, "schemaVersion");
  });
}

}  // namespace quillet::restoreall
