/*
 * Gives clean-up statuses their stored names and errors their messages and statuses. Both tables
 * are indexed by enumerator value, so their order must follow the enums in the header. An error's
 * message is built once at construction and kept, which lets what() return a pointer that lives as
 * long as the error.
 */
#include "legacy/CleanupError.h"

#include <array>

namespace quillet::legacy {

namespace {
// Position is the enumerator's value: rolledBack is 7 and finds the eighth name. These texts are
// also parsed back, so renaming one makes stored results unreadable.
constexpr std::array<std::string_view, 9> kStatusNames = {"cleaned", "alreadyClean", "missing", "rejected",
    "ruleConflict", "changedExternally", "failed", "rolledBack", "manualRecoveryRequired"};
}

std::string_view rawValue(EntryStatus status) { return kStatusNames[static_cast<std::size_t>(status)]; }

std::optional<EntryStatus> entryStatusFromRawValue(std::string_view text) {
  for (std::size_t i = 0; i < kStatusNames.size(); ++i) {
    // The match is exact and case-sensitive, so "Cleaned" finds nothing.
    if (kStatusNames[i] == text) return static_cast<EntryStatus>(i);
  }
  return std::nullopt;
}

// The constructor calls this after the members are initialized. The filesystem factory calls it
// again once errorNumber_ is set, because the first text still holds 0.
std::string CleanupError::makeMessage() const {
  switch (kind_) {
    case Kind::unsafePath:
      return "The cleanup target is outside Quillet's allowed user folders: " + path_;
    case Kind::missing:
      return "The historical cleanup target no longer exists: " + path_;
    case Kind::wrongOwner:
      return "The cleanup target is not owned by the current user: " + path_;
    case Kind::unsupportedItem:
      return "The cleanup target is not a regular file or ordinary folder: " + path_;
    case Kind::unowned:
      return "Quillet has no historical ownership evidence for this target: " + path_;
    case Kind::newerOverride:
      // The path hint in second_ is not part of this message; callers read it through second().
      return "A newer direct icon choice exists for " + path_ + "; it was preserved.";
    case Kind::ruleConflict:
      return "An active icon rule (" + second_ + ") still applies to " + path_ +
             "; the rule was preserved and cleanup stopped.";
    case Kind::changedExternally:
      return "The cleanup target changed after it was inspected: " + path_;
    case Kind::defaultIconRemovalFailed:
      return "Finder did not restore the default icon for " + path_ + ".";
    case Kind::iconCarrierRemains:
      return "Finder left an ambiguous Icon carriage file in " + path_ + "; cleanup stopped.";
    case Kind::currentMutationRolledBack:
      return "Quillet restored " + path_ + " after Finder cleanup failed: " + second_;
    case Kind::manualRecoveryRequired:
      return "Quillet could not prove automatic recovery for " + path_ + ". Preserve the recovery transaction. " +
             second_;
    case Kind::unsafeAppearanceStore:
      return "The Appearance store has unsafe ownership or contents: " + path_;
    case Kind::appearanceRetirementFailed:
      // Here path_ holds the store's identifier, not a path.
      return "The " + path_ + " Appearance store did not retire the exact legacy overrides.";
    case Kind::filesystem:
      // Operation "open", path "/a" and number 13 give "open failed for /a with POSIX error 13."
      return second_ + " failed for " + path_ + " with POSIX error " + std::to_string(errorNumber_) + ".";
  }
  return {};
}

EntryStatus CleanupError::status() const {
  // One entry per Kind, in declaration order: newerOverride is 5 and gives rejected, filesystem is
  // 14 and gives failed. A Kind inserted in the middle needs its entry at the same position.
  static constexpr std::array<EntryStatus, 15> table = {EntryStatus::rejected, EntryStatus::missing,
      EntryStatus::rejected, EntryStatus::rejected, EntryStatus::rejected, EntryStatus::rejected,
      EntryStatus::ruleConflict, EntryStatus::changedExternally, EntryStatus::failed, EntryStatus::failed,
      EntryStatus::rolledBack, EntryStatus::manualRecoveryRequired, EntryStatus::rejected, EntryStatus::failed,
      EntryStatus::failed};
  return table[static_cast<std::size_t>(kind_)];
}

std::string describe(const std::exception& error) { return error.what(); }

}  // namespace quillet::legacy
