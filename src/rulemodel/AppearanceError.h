/*
 * Declares a single exception type whose cases are told apart by a kind and not by subclasses. The
 * constructor is private, so new errors come from the static factories and a kind stays matched to
 * its sentence. A handler for std::exception gets that sentence from what().
 */
#pragma once
// The error of the appearance document and its store; each case carries its user-facing sentence.
#include <cstdint>
#include <stdexcept>
#include <string>

namespace quillet::rules {

class AppearancePersistenceError : public std::runtime_error {
 public:
  enum class Kind {
    unsupportedSchema,
    staleRevision,
    invalidSnapshot,
    snapshotTooLarge,
    revisionExhausted,
    invalidLegacyOverrideSelection,
    maintenanceStateChanged,
  };

  static AppearancePersistenceError unsupportedSchema(std::int64_t version);
  static AppearancePersistenceError staleRevision(std::uint64_t current, std::uint64_t expected);
  static AppearancePersistenceError invalidSnapshot();
  static AppearancePersistenceError snapshotTooLarge();
  static AppearancePersistenceError revisionExhausted();
  static AppearancePersistenceError invalidLegacyOverrideSelection();
  static AppearancePersistenceError maintenanceStateChanged();

  Kind kind() const { return kind_; }
  // Set by unsupportedSchema; it stays zero for the other kinds, so check kind() first.
  std::int64_t schemaVersion() const { return schemaVersion_; }
  // This and expected() are set by staleRevision alone and are zero otherwise.
  std::uint64_t current() const { return current_; }
  std::uint64_t expected() const { return expected_; }
  // Returns a copy, which stays valid after the error is destroyed, unlike the pointer from
  // what().
  std::string errorDescription() const { return what(); }

 private:
  AppearancePersistenceError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
  Kind kind_;
  std::int64_t schemaVersion_ = 0;
  std::uint64_t current_ = 0;
  std::uint64_t expected_ = 0;
};

}  // namespace quillet::rules
