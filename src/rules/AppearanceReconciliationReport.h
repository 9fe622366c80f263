#pragma once
// What a reconciliation of the appearance state reports: counts, the scan's issues, one failure per failed or
// skipped piece of work, and the applications nobody answered for. Plain values, compared and hashed over all
// their fields.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rules/LocalIconTargetScanner.h"
#include "rulemodel/RuleModel.h"

namespace quillet::rules {

// The kind of remedy a failure calls for.
enum class AppearanceReconciliationFailureReason {
  general,
  appManagementAuthorizationRequired,
  protectedApplicationCacheConflict,
  systemRestartRequired,
};
std::string_view rawValue(AppearanceReconciliationFailureReason reason);
std::optional<AppearanceReconciliationFailureReason> failureReasonFromRawValue(std::string_view text);

// Implemented by errors that know their own failure reason (the icon applier's errors); the reconciliation asks
// every error of a failed apply or restore for it.
class AppearanceReconciliationFailureReasonProviding {
 public:
  virtual ~AppearanceReconciliationFailureReasonProviding() = default;
  virtual AppearanceReconciliationFailureReason failureReason() const = 0;
};

struct AppearanceReconciliationFailure {
  enum class Operation { resolve, apply, restore, previousAttempt, checkpoint };

  RuleTargetIdentity targetIdentity;
  std::string path;
  Operation operation = Operation::apply;
  std::string message;
  AppearanceReconciliationFailureReason reason = AppearanceReconciliationFailureReason::general;
  bool wasAttempted = false;

  // The identity's stable key, ":" and the operation's raw value; shared by failures of one target and operation.
  std::string id() const;
  bool operator==(const AppearanceReconciliationFailure&) const = default;
};
std::string_view rawValue(AppearanceReconciliationFailure::Operation operation);
std::optional<AppearanceReconciliationFailure::Operation> failureOperationFromRawValue(std::string_view text);

struct AppearanceReconciliationReport {
  std::int64_t discovered = 0;
  std::int64_t applied = 0;
  std::int64_t restored = 0;
  std::int64_t unchanged = 0;
  std::int64_t failed = 0;
  std::vector<RuleScanIssue> scanIssues;
  std::vector<AppearanceReconciliationFailure> failures;
  std::vector<std::string> unavailableApplicationBundleIdentifiers;

  static AppearanceReconciliationReport empty() { return {}; }
  bool operator==(const AppearanceReconciliationReport&) const = default;
};

struct AppearanceReconciliationFailureHash {
  std::size_t operator()(const AppearanceReconciliationFailure& failure) const;
};
struct AppearanceReconciliationReportHash {
  std::size_t operator()(const AppearanceReconciliationReport& report) const;
};

}  // namespace quillet::rules

template <>
struct std::hash<quillet::rules::AppearanceReconciliationFailure> : quillet::rules::AppearanceReconciliationFailureHash {};
template <>
struct std::hash<quillet::rules::AppearanceReconciliationReport> : quillet::rules::AppearanceReconciliationReportHash {};
