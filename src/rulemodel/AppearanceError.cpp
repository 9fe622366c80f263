/*
 * Builds the error value for each failure case, pairing its kind with the sentence shown to the
 * user. The two cases that carry numbers put them both in the sentence and in fields, so a handler
 * need not parse text. The factories return the error without throwing it; the throw is the
 * caller's.
 */
#include "rulemodel/AppearanceError.h"

namespace quillet::rules {

AppearancePersistenceError AppearancePersistenceError::unsupportedSchema(std::int64_t version) {
  // The base class takes its text at construction, so the number is formatted first and the field
  // is set afterwards. Version 7 gives "(schema 7)" and a schemaVersion() of 7.
  AppearancePersistenceError error(Kind::unsupportedSchema, "Icon Rules were created by a newer app version (schema " +
                                                                std::to_string(version) + ").");
  error.schemaVersion_ = version;
  return error;
}

AppearancePersistenceError AppearancePersistenceError::staleRevision(std::uint64_t current, std::uint64_t expected) {
  // Both numbers have the same type, so their order matters: staleRevision(5, 4) reads "current 5,
  // expected 4".
  AppearancePersistenceError error(Kind::staleRevision, "Icon Rules changed in another window (current " +
                                                            std::to_string(current) + ", expected " +
                                                            std::to_string(expected) + ").");
  error.current_ = current;
  error.expected_ = expected;
  return error;
}

AppearancePersistenceError AppearancePersistenceError::invalidSnapshot() {
  return {Kind::invalidSnapshot, "The saved Icon Rules data is invalid."};
}

AppearancePersistenceError AppearancePersistenceError::snapshotTooLarge() {
  return {Kind::snapshotTooLarge, "The saved Icon Rules data is unexpectedly large."};
}

AppearancePersistenceError AppearancePersistenceError::revisionExhausted() {
  return {Kind::revisionExhausted, "The saved Icon Rules revision is exhausted and cannot be updated safely."};
}

AppearancePersistenceError AppearancePersistenceError::invalidLegacyOverrideSelection() {
  return {Kind::invalidLegacyOverrideSelection,
          "The selected historical Finder overrides are not an exact, safe maintenance set."};
}

AppearancePersistenceError AppearancePersistenceError::maintenanceStateChanged() {
  return {Kind::maintenanceStateChanged, "Icon Rules changed after the maintenance recovery state was captured."};
}

}  // namespace quillet::rules
