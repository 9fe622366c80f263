#pragma once
// The move of legacy direct-change records ("modifiedFolders", "modifiedApps") into manual overrides: each
// listed item that still carries a custom icon gets an override whose icon is a snapshot of that icon, kept as
// a "legacy-" PNG in the appearance directory's assets. The steps live on IconActionController; these are the
// pieces that need no controller.
#include <cstdint>
#include <string>

#include "platform/Bytes.h"
#include "rules/IconTargetClassifier.h"

namespace quillet::mutations {

// The migration runs while the stored version is at most this; it stores kLegacyMigrationDoneVersion once
// both lists are empty.
inline constexpr std::int64_t kLegacyMigrationLastPendingVersion = 1;
inline constexpr std::int64_t kLegacyMigrationDoneVersion = 2;

// "legacy-" + the first 20 digits of the lower-case SHA-256 text + ".png"; equal images share one name.
std::string legacyAssetFilename(const std::string& sha256Hex);

// True for the classification failures after which a listed path needs nothing any more: the item is gone,
// is a symbolic link, or can never be a target.
bool dropsLegacyPath(rules::RuleTargetClassificationError::Kind kind);

}  // namespace quillet::mutations
