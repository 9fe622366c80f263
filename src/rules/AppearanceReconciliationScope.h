#pragma once
// What one reconciliation works on (some applications, or everything), how two requested scopes are merged,
// and the circuit breaker that stops application icon work for the rest of an applier batch once the
// privileged helper has failed.
#include <cstdint>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "platform/Error.h"
#include "rulemodel/RuleModel.h"

namespace quillet::rules {

struct AppearanceReconciliationScope {
  // Only the application targets whose bundle identifiers are in the set.
  struct Applications {
    std::set<std::string> bundleIdentifiers;
    bool operator==(const Applications&) const = default;
  };
  // Every target of the appearance state.
  struct All {
    bool operator==(const All&) const = default;
  };
  std::variant<Applications, All> value;

  static AppearanceReconciliationScope all() { return {All{}}; }
  static AppearanceReconciliationScope applications(std::set<std::string> bundleIdentifiers) {
    return {Applications{std::move(bundleIdentifiers)}};
  }
  bool isAll() const { return std::holds_alternative<All>(value); }
  const Applications* applications() const { return std::get_if<Applications>(&value); }
  // In scope: the scope is all, or the identity is an application whose bundle identifier the set holds.
  bool contains(const RuleTargetIdentity& identity) const;
  // Both all, or both applications.
  bool isSameKind(const AppearanceReconciliationScope& other) const { return value.index() == other.value.index(); }
  bool operator==(const AppearanceReconciliationScope&) const = default;
};

// Absent merged with a scope gives that scope; all with anything gives all; two application scopes give the
// union of their sets.
AppearanceReconciliationScope mergedScope(const std::optional<AppearanceReconciliationScope>& existing,
                                          const AppearanceReconciliationScope& requested);

// The error domain of the privileged helper client.
inline constexpr const char* kPrivilegedHelperErrorDomain = "orvex.Quillet.PrivilegedHelper";
// The helper failures that trip the breaker, and those among them after which the sequence is retried once.
const std::set<std::int64_t>& circuitBreakerHelperErrorCodes();
const std::set<std::int64_t>& transientHelperErrorCodes();

// The error object of a thrown error: a platform error as it is, anything else in the domain
// "orvex.Quillet.Error" (code 1) with its description.
platform::Error reconciliationErrorObject(std::exception_ptr error);

// One per applier batch, shared by its passes; main actor only.
class PrivilegedHelperReconciliationCircuitBreaker final {
 public:
  const std::optional<platform::Error>& failure() const { return failure_; }
  bool trippedDuringApply() const { return trippedDuringApply_; }

  // Trips on the first privileged-helper failure with a tripping code on an application target; everything
  // after that leaves the breaker as it is.
  void record(const platform::Error& error, const RuleTarget& target, bool duringApply);
  void record(std::exception_ptr error, const RuleTarget& target, bool duringApply);

 private:
  std::optional<platform::Error> failure_;
  bool trippedDuringApply_ = false;
};

}  // namespace quillet::rules
