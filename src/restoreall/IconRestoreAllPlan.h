#pragma once
// The Restore All recovery plan: the durable record of one Restore All operation (which operation, when it
// began, the items whose original icons must still be restored directly, and whether the privileged helper's
// transaction inventory must still be audited), its JSON form, the canonical order of its direct targets and
// its validity bounds. The plan store is the only reader and writer of the JSON form.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rulemodel/RuleModel.h"

namespace quillet::restoreall {

// The bounds every plan read or written keeps (the plan store exposes the same values).
inline constexpr std::int64_t kMaximumPlanBytes = 2097152;
inline constexpr std::size_t kMaximumTargetCount = 4096;
inline constexpr std::size_t kMaximumPathBytes = 4096;
inline constexpr std::int64_t kCurrentPlanSchemaVersion = 1;

struct IconRestoreAllDirectTarget {
  // The record that put the item into the plan; the declaration order is the sort order.
  enum class Source { appearanceOverride, finderBackup, legacyModifiedPath };

  rules::RuleTargetIdentity identity;
  std::string pathHint;
  Source source = Source::appearanceOverride;

  // Identity stable keys by code point, then source in declaration order, then path hints in Finder order
  // (case-insensitive, runs of digits by numeric value). A strict weak order.
  static bool isOrderedBefore(const IconRestoreAllDirectTarget& a, const IconRestoreAllDirectTarget& b);

  // Equal identities, canonically equivalent path hints, the same source.
  bool operator==(const IconRestoreAllDirectTarget& other) const;
};

// "appearanceOverride", "finderBackup", "legacyModifiedPath"; the reverse gives none for any other text.
const char* sourceText(IconRestoreAllDirectTarget::Source source);
std::optional<IconRestoreAllDirectTarget::Source> sourceFromText(std::string_view text);

struct IconRestoreAllDirectTargetHash {
  std::size_t operator()(const IconRestoreAllDirectTarget& target) const;
};

struct IconRestoreAllPlan {
  std::int64_t schemaVersion = kCurrentPlanSchemaVersion;
  std::uint64_t revision = 0;
  rules::UUID operationID;
  rules::Date createdAt;
  std::vector<IconRestoreAllDirectTarget> directTargets;
  bool requiresHelperInventoryAudit = true;

  // Stable sort by isOrderedBefore, then only the first target of each identity is kept.
  static std::vector<IconRestoreAllDirectTarget> normalizedDirectTargets(std::vector<IconRestoreAllDirectTarget> targets);

  // Validity rules 1-3: schema version exactly 1, at most kMaximumTargetCount targets, every path hint valid.
  // The encoded-size bound is the store's to check on the bytes it reads or writes.
  bool isValid() const;
  // Begins with "/", is not "/", at most kMaximumPathBytes bytes of UTF-8, no Cc or Cf character.
  static bool isValidPathHint(std::string_view pathHint);

  bool operator==(const IconRestoreAllPlan& other) const = default;
};

struct IconRestoreAllPlanHash {
  std::size_t operator()(const IconRestoreAllPlan& plan) const;
};

// The stored form: compact UTF-8 JSON with sorted keys, "createdAt" in milliseconds since 1970, "operationID"
// upper case, every key written. Throws platform::json::EncodeError only for text that is not UTF-8.
std::string encodePlan(const IconRestoreAllPlan& plan);

// Reads the stored form (unknown keys ignored, "operationID" in either case, a missing or null
// "requiresHelperInventoryAudit" as true) and normalises the direct targets. None when the bytes are not JSON,
// a required key is missing or of the wrong type, a source is unknown, an identity is not in its JSON form or
// the UUID does not parse. Validity is not checked here.
std::optional<IconRestoreAllPlan> decodePlan(std::string_view bytes);

// The "schemaVersion" key of a JSON object read by itself; none when the bytes are not a JSON object or the
// key is missing or not an integer.
std::optional<std::int64_t> probePlanSchemaVersion(std::string_view bytes);

}  // namespace quillet::restoreall
