/*
 * Gives each failure of the backup store a sentence that can be shown to the user. The constructor
 * has description compose the text and hands it to std::runtime_error, so what() returns it, while
 * the kind and schema version stay available to code that must branch on them.
 */
#include "finder/FinderIconStoreError.h"

#include "library/DurableFiles.h"

namespace quillet::finder {

// description runs before kind_ and schemaVersion_ are initialised, so it is static and takes both
// as arguments.
FinderIconStoreError::FinderIconStoreError(Kind kind, std::int64_t schemaVersion)
    : std::runtime_error(description(kind, schemaVersion)), kind_(kind), schemaVersion_(schemaVersion) {}

std::string FinderIconStoreError::description(Kind kind, std::int64_t schemaVersion) {
  const std::string name = library::appDisplayName();
  switch (kind) {
    // Only this message uses schemaVersion: a value of 3 ends it with "(schema 3)."
    case Kind::unsupportedSchema:
      return "The Finder icon backup was created by a newer " + name + " version (schema " +
             std::to_string(schemaVersion) + ").";
    case Kind::invalidTargetURL:
      return "The Finder icon target path is invalid.";
    case Kind::missingBackup:
      return "No safe original Finder icon backup is available for this item.";
    case Kind::targetIdentityChanged:
      return "The item at this path is no longer the item " + name + " backed up.";
    case Kind::targetChangedDuringBackup:
      return "The item changed while " + name + " was preserving its original icon.";
    case Kind::invalidBackup:
      return "The saved Finder icon backup is invalid.";
    // Also the text of FinderIconCurrentIconUnavailable, which is constructed with this kind.
    case Kind::invalidPNG:
      return "The original Finder icon could not be preserved as a valid PNG.";
    case Kind::backupTooLarge:
      return "The original Finder icon exceeds " + name + "'s backup safety limit.";
    case Kind::completedRestoreStateChanged:
      return "The Finder icon changed outside " + name + ", so it was not overwritten.";
    case Kind::applicationPreimageRequiresReview:
      return "The application changed, but its saved original was a custom icon. " + name +
             " preserved that original and refused to replace it automatically.";
    case Kind::unverifiedLegacyBackupRequiresConfirmation:
      return "This icon backup predates " + name + "'s ownership verification. " +
             "The current custom icon was preserved because restoring this backup requires explicit confirmation.";
    case Kind::tooManyBackups:
      // The number is plain text, not taken from a constant, so a change to the folder's limit
      // must be repeated here.
      return "The Finder icon backup folder is full (4,096 entries). " + name +
             " did not change this item’s icon, so that every saved original can still be restored.";
  }
  // Every enumerator returns above, so only a value outside the enum gets this empty text.
  return {};
}

}  // namespace quillet::finder
