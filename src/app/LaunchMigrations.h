#pragma once
// One-shot migrations from the application's earlier identity ("Kavro", defaults domain "orvex.Kavro") that the
// production build runs at a normal start, before any store is opened. None of them throws or reports an error.
#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/UserDefaults.h"

namespace quillet::app {

inline constexpr std::array<std::string_view, 1> kLegacyDefaultsDomains = {"orvex.Kavro"};

// The privileged helper client's registration keys: never copied from the older domain and removed once from
// the application's domain, so that the daemon is registered afresh.
inline constexpr std::array<std::string_view, 5> kMigratedHelperDefaultsKeys = {
    "registeredHelperFingerprint", "pendingHelperFingerprint", "awaitingHelperApprovalFingerprint",
    "helperActivationBootSession", "pendingHelperBootSession"};

inline constexpr std::string_view kDidMigrateIdentityKey = "didMigrateQuilletIdentityV1";
inline constexpr std::string_view kDidMigrateModifiedPathsKey = "didMigrateQuilletModifiedPathsV2";
inline constexpr std::string_view kModifiedFoldersKey = "modifiedFolders";
inline constexpr std::string_view kModifiedAppsKey = "modifiedApps";
inline constexpr std::size_t kMaximumMergedPaths = 4096;
inline constexpr std::size_t kMaximumMergedPathBytes = 4096;

// Where the failure line of the folder migration goes (the platform's NSLog: standard error).
using MigrationLogLine = std::function<void(const std::string&)>;
void nsLog(const std::string& line);

// Moves "<Application Support>/Kavro" to "<Application Support>/Quillet" when the old one is a real folder
// (not a symbolic link) and nothing exists at the new path. Without an Application Support directory it does
// nothing. A failed move is logged and left for the next start.
void migrateApplicationSupportIdentity(const std::optional<std::filesystem::path>& applicationSupportDirectory,
                                       const MigrationLogLine& log = nsLog);

// Copies the older domains' keys that the application's domain lacks into defaults (whose domain is the
// application's, named by bundleIdentifier), then removes the helper registration keys. Runs once
// ("didMigrateQuilletIdentityV1"). Older domains are read from the same preferences directory as defaults.
// When a domain file exists but cannot be read, this and the next migration log one line and change nothing
// (no flag is set): the next start tries again.
void migrateDefaultsIdentity(const std::string& bundleIdentifier, platform::UserDefaults& defaults);

// Merges "modifiedFolders" and "modifiedApps" of the application's and the older domains into the
// application's domain. Runs once ("didMigrateQuilletModifiedPathsV2").
void migrateModifiedPaths(const std::string& bundleIdentifier, platform::UserDefaults& defaults);

// Keeps the first occurrence of each standardised absolute path, in input order, dropping unsafe entries, and
// stops at 4096 paths.
std::vector<std::string> mergeNormalizedPaths(const std::vector<std::vector<std::string>>& lists);

// The file-URL standardisation of an absolute path: "." and empty components removed, ".." resolved
// lexically (never above "/").
std::string standardizedAbsolutePath(std::string_view path);

}  // namespace quillet::app
