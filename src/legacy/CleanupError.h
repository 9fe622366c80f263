#pragma once
// The error of the legacy Finder item clean-up: one case per refusal or failure that concerns one item or one
// appearance store, its user-facing message and the entry status a preflight failure of that case reports.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace quillet::legacy {

enum class EntryStatus {
  cleaned,
  alreadyClean,
  missing,
  rejected,
  ruleConflict,
  changedExternally,
  failed,
  rolledBack,
  manualRecoveryRequired,
};
std::string_view rawValue(EntryStatus status);
std::optional<EntryStatus> entryStatusFromRawValue(std::string_view text);

class CleanupError : public std::exception {
 public:
  enum class Kind {
    unsafePath,
    missing,
    wrongOwner,
    unsupportedItem,
    unowned,
    newerOverride,
    ruleConflict,
    changedExternally,
    defaultIconRemovalFailed,
    iconCarrierRemains,
    currentMutationRolledBack,
    manualRecoveryRequired,
    unsafeAppearanceStore,
    appearanceRetirementFailed,
    filesystem,
  };

  static CleanupError unsafePath(std::string path) { return {Kind::unsafePath, std::move(path)}; }
  static CleanupError missing(std::string path) { return {Kind::missing, std::move(path)}; }
  static CleanupError wrongOwner(std::string path) { return {Kind::wrongOwner, std::move(path)}; }
  static CleanupError unsupportedItem(std::string path) { return {Kind::unsupportedItem, std::move(path)}; }
  static CleanupError unowned(std::string path) { return {Kind::unowned, std::move(path)}; }
  static CleanupError newerOverride(std::string path, std::string pathHint) {
    return {Kind::newerOverride, std::move(path), std::move(pathHint)};
  }
  static CleanupError ruleConflict(std::string path, std::string rule) {
    return {Kind::ruleConflict, std::move(path), std::move(rule)};
  }
  static CleanupError changedExternally(std::string path) { return {Kind::changedExternally, std::move(path)}; }
  static CleanupError defaultIconRemovalFailed(std::string path) {
    return {Kind::defaultIconRemovalFailed, std::move(path)};
  }
  static CleanupError iconCarrierRemains(std::string path) { return {Kind::iconCarrierRemains, std::move(path)}; }
  static CleanupError currentMutationRolledBack(std::string path, std::string detail) {
    return {Kind::currentMutationRolledBack, std::move(path), std::move(detail)};
  }
  static CleanupError manualRecoveryRequired(std::string path, std::string detail) {
    return {Kind::manualRecoveryRequired, std::move(path), std::move(detail)};
  }
  static CleanupError unsafeAppearanceStore(std::string path) {
    return {Kind::unsafeAppearanceStore, std::move(path)};
  }
  static CleanupError appearanceRetirementFailed(std::string identifier) {
    return {Kind::appearanceRetirementFailed, std::move(identifier)};
  }
  static CleanupError filesystem(std::string operation, std::string path, std::int32_t errorNumber) {
    CleanupError error(Kind::filesystem, std::move(path), std::move(operation));
    error.errorNumber_ = errorNumber;
    error.message_ = error.makeMessage();
    return error;
  }

  Kind kind() const { return kind_; }
  // The first text of the case (a path, or the store identifier).
  const std::string& path() const { return path_; }
  // The second text: the path hint, the rule, the detail, or the operation of the filesystem case.
  const std::string& second() const { return second_; }
  std::int32_t errorNumber() const { return errorNumber_; }
  // The message of the case.
  std::string errorDescription() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }
  // The entry status when this error ends a preflight.
  EntryStatus status() const;

 private:
  CleanupError(Kind kind, std::string path, std::string second = {})
      : kind_(kind), path_(std::move(path)), second_(std::move(second)) {
    message_ = makeMessage();
  }
  std::string makeMessage() const;
  Kind kind_;
  std::string path_;
  std::string second_;
  std::int32_t errorNumber_ = 0;
  std::string message_;
};

// The description a failure is reported with: a CleanupError's message, any other error's own description.
std::string describe(const std::exception& error);

}  // namespace quillet::legacy
