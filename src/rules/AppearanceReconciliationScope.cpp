/*
 * Decides which targets a reconciliation covers, joins requested scopes, and remembers the first
 * privileged-helper failure of a batch. Thrown errors are first turned into a platform error, so
 * that the breaker has one domain and code to judge by.
 */
#include "rules/AppearanceReconciliationScope.h"

#include <stdexcept>

namespace quillet::rules {

bool AppearanceReconciliationScope::contains(const RuleTargetIdentity& identity) const {
  // Must come first: applications() is null when the scope is all.
  if (isAll()) return true;
  const RuleTargetIdentity::Application* application = identity.application();
  // File and folder identities have no application part, so an application scope never contains
  // them; an empty set contains nothing.
  return application && applications()->bundleIdentifiers.contains(application->bundleIdentifier.str());
}

AppearanceReconciliationScope mergedScope(const std::optional<AppearanceReconciliationScope>& existing,
                                          const AppearanceReconciliationScope& requested) {
  if (!existing) return requested;
  // Past this line both scopes hold application sets, which makes the dereferences below valid.
  // For example, {a, b} with {b, c} gives {a, b, c}.
  if (existing->isAll() || requested.isAll()) return AppearanceReconciliationScope::all();
  std::set<std::string> union_ = existing->applications()->bundleIdentifiers;
  const std::set<std::string>& more = requested.applications()->bundleIdentifiers;
  union_.insert(more.begin(), more.end());
  return AppearanceReconciliationScope::applications(std::move(union_));
}

const std::set<std::int64_t>& circuitBreakerHelperErrorCodes() {
  static const std::set<std::int64_t> codes{1, 2, 3, 4, 5, 6, 8, 9};
  return codes;
}

const std::set<std::int64_t>& transientHelperErrorCodes() {
  static const std::set<std::int64_t> codes{3, 4, 6};
  return codes;
}

// Rethrows to learn the type, so the pointer must not be null. Platform errors are caught first to
// keep their own domain and code.
platform::Error reconciliationErrorObject(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const platform::ErrorException& e) {
    return e.error();
  } catch (const std::exception& e) {
    return platform::Error{"orvex.Quillet.Error", 1, nlohmann::json::object(), e.what()};
  } catch (...) {
    return platform::Error{"orvex.Quillet.Error", 1, nlohmann::json::object(), "An unknown error occurred."};
  }
}

void PrivilegedHelperReconciliationCircuitBreaker::record(const platform::Error& error, const RuleTarget& target,
                                                          bool duringApply) {
  // The first failure stays, and with it the flag telling whether it came from an apply; a later
  // one changes neither.
  if (failure_) return;
  if (!target.kind.application()) return;
  if (error.domain != kPrivilegedHelperErrorDomain || !circuitBreakerHelperErrorCodes().contains(error.code)) return;
  failure_ = error;
  trippedDuringApply_ = duringApply;
}

void PrivilegedHelperReconciliationCircuitBreaker::record(std::exception_ptr error, const RuleTarget& target,
                                                          bool duringApply) {
  record(reconciliationErrorObject(error), target, duringApply);
}

}  // namespace quillet::rules
