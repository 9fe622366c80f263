#pragma once
// The appearance document "appearance-v1.json": rule roots, the active theme, user rules, item overrides,
// the applied ledger and the per-application reapply counters; its JSON form, the preparation of stored
// bytes (migration from schemas 1–4, theme normalisation, ownership quarantine, validation) and the checks.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Bytes.h"
#include "rulemodel/AppearanceError.h"
#include "rulemodel/RuleModel.h"

namespace quillet::rules {

inline constexpr std::int64_t kCurrentAppearanceSchemaVersion = 5;
inline constexpr std::int64_t kMaximumAppearanceSnapshotBytes = 16'777'216;

struct AppearanceLimits {
  static constexpr std::size_t roots = 128;
  static constexpr std::size_t userRules = 5'000;
  static constexpr std::size_t ruleLocations = 10'000;
  static constexpr std::size_t locationsPerRule = 128;
  static constexpr std::size_t itemOverrides = 100'000;
  static constexpr std::size_t ledgerRecords = 100'000;
  static constexpr std::size_t reapplyCounters = 10'000;
  static constexpr std::size_t themeAssignments = 10'000;
};

struct AppearanceSnapshot {
  std::int64_t schemaVersion = kCurrentAppearanceSchemaVersion;
  std::uint64_t revision = 0;
  std::vector<RuleRoot> roots;
  std::optional<ActiveIconTheme> activeTheme;
  std::vector<IconRule> userRules;
  std::vector<ItemIconOverride> itemOverrides;
  std::vector<AppliedTargetRecord> appliedLedger;
  std::optional<std::map<std::string, std::uint64_t>> applicationReapplyRequestGenerations;

  static AppearanceSnapshot empty() { return {}; }

  // Replaces the active theme by its normalised form (which may remove it).
  void normalizeActiveTheme();
  // Quarantines active or pending application records whose identity disagrees with their kind or whose
  // path is not an application in an eligible folder. Never fails.
  void validateLedgerOwnership(const std::vector<std::string>& searchRoots,
                               const std::vector<std::string>& safariPaths = {});
  // The same for one record; `now` is the date a quarantine is stamped with (taken at the first one). True when
  // the record was quarantined.
  static bool validateRecordOwnership(AppliedTargetRecord& record, const std::vector<std::string>& searchRoots,
                                      const std::vector<std::string>& safariPaths, std::optional<Date>& now);
  // The selected legacy overrides in item-override order, or invalidLegacyOverrideSelection.
  static std::vector<ItemIconOverride> legacyItemOverrides(const std::vector<ItemIconOverride>& selection,
                                                           const AppearanceSnapshot& document);
  // A copy without the given overrides and without the item-override ledger records of the same targets
  // that show the same path and icon.
  static AppearanceSnapshot removingRetiredOverrides(const std::vector<ItemIconOverride>& retired,
                                                     const AppearanceSnapshot& document);

  bool operator==(const AppearanceSnapshot&) const = default;
};

// JSON form (sorted keys, compact, dates in milliseconds). encodeAppearanceSnapshot never fails for a
// well-formed value; it throws platform::json::EncodeError for invalid UTF-8.
nlohmann::json appearanceSnapshotJSON(const AppearanceSnapshot& snapshot);
std::string encodeAppearanceSnapshot(const AppearanceSnapshot& snapshot);
// Throws coding::DecodingError or platform::json::DecodeError.
AppearanceSnapshot decodeAppearanceSnapshot(std::string_view bytes);
// The same from an already parsed value; throws coding::DecodingError.
AppearanceSnapshot decodeParsedAppearanceSnapshot(const nlohmann::json& value);

// The ownership messages.
inline constexpr const char* kIdentityMismatchMessage = "The saved application identity does not match its ownership record.";
std::string ineligibleLocationMessage();

// Validation of the whole document; throws AppearancePersistenceError::invalidSnapshot.
void validateAppearanceSnapshot(const AppearanceSnapshot& snapshot);
// The checks of one applied-ledger record within that validation.
void validateAppliedTargetRecord(const AppliedTargetRecord& record);
void validateIconReference(const RuleIconReference& icon);

struct PreparedAppearanceCandidate {
  AppearanceSnapshot snapshot;
  bool requiresRewrite = false;
};

// Stored bytes → the accepted, prepared document, or nothing. Never fails.
std::optional<PreparedAppearanceCandidate> decodeAppearanceCandidate(platform::ByteView bytes,
                                                                     const std::vector<std::string>& searchRoots,
                                                                     const std::vector<std::string>& safariPaths = {});
// The same from stored bytes already parsed (value absent when they did not parse), for a reader that has
// parsed them for another purpose.
std::optional<PreparedAppearanceCandidate> decodeAppearanceCandidate(platform::ByteView bytes,
                                                                     const nlohmann::json* parsed,
                                                                     const std::vector<std::string>& searchRoots,
                                                                     const std::vector<std::string>& safariPaths = {});
// The preparation alone, for a document decoded from stored bytes within the size cap.
std::optional<PreparedAppearanceCandidate> prepareAppearanceCandidate(AppearanceSnapshot decoded,
                                                                      const std::vector<std::string>& searchRoots,
                                                                      const std::vector<std::string>& safariPaths = {});

}  // namespace quillet::rules
