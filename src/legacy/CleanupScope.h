#pragma once
// The pure decisions of the legacy item clean-up: acceptable target paths, the user folders that bound it,
// legacy overrides, the default appearance stores and the tallies of the results. Nothing here writes.
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "legacy/CleanupError.h"
#include "legacy/RecoveryStore.h"
#include "rulemodel/RuleModel.h"

namespace quillet::legacy {

inline constexpr std::size_t kMaximumCleanupPathBytes = 4096;

struct EntryResult {
  std::string path;
  EntryStatus status = EntryStatus::failed;
  std::optional<std::string> detail;
  bool operator==(const EntryResult&) const = default;
};
nlohmann::json toJSON(const EntryResult& value);
// Throws platform::json::DecodingError (a std::runtime_error) for a missing or mistyped "path" or "status", an
// unknown status or a "detail" that is not text (null reads as absent).
EntryResult entryResultFromJSON(const nlohmann::json& value);

// The path unchanged when it is a clean absolute path (not empty, at most 4096 UTF-8 bytes, no control
// character, already standardised, not "/"); otherwise nothing.
std::optional<std::string> canonicalCleanupPath(const std::string& path);
// <home>/Desktop, Documents, Downloads and Applications, each standardised with its links resolved: the folders
// an item's parent is compared with. Made for one run of checks that changes nothing in between, it also keeps
// the items' parents as they resolved, so that items of one folder resolve it once.
struct AllowedUserFolders {
  std::vector<std::string> resolved;
  std::map<std::string, std::string, std::less<>> resolvedParents;
};
AllowedUserFolders allowedUserFolders(const std::string& homeDirectory);
// True when the item's parent (links resolved) is <home>/Desktop, Documents, Downloads or Applications (links
// resolved) or lies below one of them.
bool isInAllowedUserFolder(const std::string& item, const std::string& homeDirectory);
// The same against folders resolved before (the item's parent is resolved once per run of checks).
bool isInAllowedUserFolder(const std::string& item, AllowedUserFolders& folders);
// An item override of the file-system kind whose icon is a legacy managed image.
bool isLegacyOverride(const rules::ItemIconOverride& override);
std::map<std::string, std::vector<rules::ItemIconOverride>> groupOverridesByPathHint(
    const std::vector<rules::ItemIconOverride>& overrides);

// "orvex.Quillet" in <home>/Library/Application Support/Quillet/Appearance and "orvex.Quillet.Local" in
// <home>/Library/Application Support/Quillet Local/Appearance, each with its own persistence. Touches no file.
std::vector<AppearanceStoreConfiguration> defaultAppearanceStoreConfigurations(const std::filesystem::path& home);

std::size_t countCleanedItemEntries(const std::vector<EntryResult>& entries);
std::size_t countAlreadyCleanItemEntries(const std::vector<EntryResult>& entries);
std::size_t countMissingItemEntries(const std::vector<EntryResult>& entries);

}  // namespace quillet::legacy
