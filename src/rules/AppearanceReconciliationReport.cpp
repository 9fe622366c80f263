/*
 * Converts failure reasons and operations to fixed text and back, and hashes failures and whole
 * reports. Both directions of a conversion read the same table, so they cannot disagree. The
 * hashes fold the fields into a running seed in a fixed order, taking the text of a reason or
 * operation rather than its number, so equal values hash equally.
 */
#include "rules/AppearanceReconciliationReport.h"

#include <array>
#include <functional>
#include <utility>

namespace quillet::rules {

namespace {

using Reason = AppearanceReconciliationFailureReason;
using Operation = AppearanceReconciliationFailure::Operation;

// The size must match the rows: with 5 and only four rows, the last entry would be general with
// empty text, and valueIn would then read empty text as general.
constexpr std::array<std::pair<Reason, std::string_view>, 4> kReasons = {{
    {Reason::general, "general"},
    {Reason::appManagementAuthorizationRequired, "appManagementAuthorizationRequired"},
    {Reason::protectedApplicationCacheConflict, "protectedApplicationCacheConflict"},
    {Reason::systemRestartRequired, "systemRestartRequired"},
}};

constexpr std::array<std::pair<Operation, std::string_view>, 5> kOperations = {{
    {Operation::resolve, "resolve"},
    {Operation::apply, "apply"},
    {Operation::restore, "restore"},
    {Operation::previousAttempt, "previousAttempt"},
    {Operation::checkpoint, "checkpoint"},
}};

// Gives empty text for a value without a row. The view points at a string literal, so it stays
// valid after the call.
template <class Table, class Value>
std::string_view nameIn(const Table& table, Value value) {
  for (const auto& [candidate, name] : table)
    if (candidate == value) return name;
  return {};
}

// Value comes first because it cannot be deduced from the arguments and callers name it. Only an
// exact, case-sensitive match counts; unknown text gives absent, not general.
template <class Value, class Table>
std::optional<Value> valueIn(const Table& table, std::string_view text) {
  for (const auto& [candidate, name] : table)
    if (name == text) return candidate;
  return std::nullopt;
}

// The shifted seed enters each step, so order counts; with a plain xor two equal values would
// cancel out. From seed 0, value 1 gives 0x9e3779b97f4a7c16.
void combine(std::size_t& seed, std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }

// The added 1 keeps an empty text apart from an absent one even where its hash is 0.
std::size_t hashOptionalText(const std::optional<std::string>& text) {
  return text ? std::hash<std::string>{}(*text) * 31 + 1 : 0;
}

}  // namespace

std::string_view rawValue(AppearanceReconciliationFailureReason reason) { return nameIn(kReasons, reason); }

std::optional<AppearanceReconciliationFailureReason> failureReasonFromRawValue(std::string_view text) {
  return valueIn<Reason>(kReasons, text);
}

std::string_view rawValue(AppearanceReconciliationFailure::Operation operation) {
  return nameIn(kOperations, operation);
}

std::optional<AppearanceReconciliationFailure::Operation> failureOperationFromRawValue(std::string_view text) {
  return valueIn<Operation>(kOperations, text);
}

std::string AppearanceReconciliationFailure::id() const {
  return targetIdentity.stableKey() + ":" + std::string(rawValue(operation));
}

std::size_t AppearanceReconciliationFailureHash::operator()(const AppearanceReconciliationFailure& failure) const {
  std::size_t seed = RuleTargetIdentityHash{}(failure.targetIdentity);
  combine(seed, std::hash<std::string>{}(failure.path));
  combine(seed, std::hash<std::string_view>{}(rawValue(failure.operation)));
  combine(seed, std::hash<std::string>{}(failure.message));
  combine(seed, std::hash<std::string_view>{}(rawValue(failure.reason)));
  combine(seed, failure.wasAttempted ? 1 : 0);
  return seed;
}

std::size_t AppearanceReconciliationReportHash::operator()(const AppearanceReconciliationReport& report) const {
  std::size_t seed = 0;
  for (std::int64_t count : {report.discovered, report.applied, report.restored, report.unchanged, report.failed})
    combine(seed, std::hash<std::int64_t>{}(count));
  // Each list's length goes in before its elements, which marks where one list ends and the next
  // begins.
  combine(seed, report.scanIssues.size());
  for (const RuleScanIssue& issue : report.scanIssues) {
    combine(seed, std::hash<UUID>{}(issue.id));
    combine(seed, issue.rootID ? std::hash<UUID>{}(*issue.rootID) + 1 : 0);
    combine(seed, hashOptionalText(issue.path));
    combine(seed, hashOptionalText(issue.applicationBundleIdentifier));
    combine(seed, std::hash<std::string>{}(issue.message));
  }
  combine(seed, report.failures.size());
  // Elements are folded in list order, matching the vector equality: the same failures in another
  // order make a different report.
  for (const AppearanceReconciliationFailure& failure : report.failures)
    combine(seed, AppearanceReconciliationFailureHash{}(failure));
  combine(seed, report.unavailableApplicationBundleIdentifiers.size());
  for (const std::string& identifier : report.unavailableApplicationBundleIdentifiers)
    combine(seed, std::hash<std::string>{}(identifier));
  return seed;
}

}  // namespace quillet::rules
