#pragma once
// The error of the Finder icon backup store and its transactions (FinderIconBackupStore::StoreError).
#include <cstdint>
#include <stdexcept>
#include <string>

namespace quillet::finder {

class FinderIconStoreError : public std::runtime_error {
 public:
  enum class Kind {
    unsupportedSchema,
    invalidTargetURL,
    missingBackup,
    targetIdentityChanged,
    targetChangedDuringBackup,
    invalidBackup,
    invalidPNG,
    backupTooLarge,
    completedRestoreStateChanged,
    applicationPreimageRequiresReview,
    unverifiedLegacyBackupRequiresConfirmation,
    // The backup folder already holds as many entries as it may; a new item's backup would make the folder
    // unreadable, so nothing was written.
    tooManyBackups,
  };

  explicit FinderIconStoreError(Kind kind, std::int64_t schemaVersion = 0);
  static FinderIconStoreError unsupportedSchema(std::int64_t schemaVersion) {
    return FinderIconStoreError(Kind::unsupportedSchema, schemaVersion);
  }
  Kind kind() const { return kind_; }
  std::int64_t schemaVersion() const { return schemaVersion_; }
  static std::string description(Kind kind, std::int64_t schemaVersion = 0);

 private:
  Kind kind_;
  std::int64_t schemaVersion_;
};

// The item carries the custom-icon flag but its picture is gone or unreadable (a side-store file was deleted,
// say), so the icon shown cannot be proved to be anybody's. Callers that do not tell it apart see invalidPNG;
// a restore treats the current icon as unknown and asks before it writes the saved original back.
class FinderIconCurrentIconUnavailable : public FinderIconStoreError {
 public:
  FinderIconCurrentIconUnavailable() : FinderIconStoreError(Kind::invalidPNG) {}
};

}  // namespace quillet::finder
