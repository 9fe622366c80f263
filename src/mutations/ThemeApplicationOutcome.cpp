/*
 * Turns the result of a theme action into the feedback the user sees: a kind, a message and, where
 * one applies, an undo target and a recovery action. A reconciliation report goes through
 * outcomeFeedback, which sorts its failures into restart, App Management, cache conflict, generic
 * and unattempted ones, writes a sentence per group and joins them. A thrown error goes through
 * errorFeedback, which tries restartRequiredFeedback first and otherwise shows the error's own
 * description. Both routes end in makeFeedback. The functions work on their arguments alone,
 * except that the application's display name is looked up once and kept.
 */
#include "mutations/ThemeApplicationOutcome.h"

#include <algorithm>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "platform/MainBundle.h"
#include "platform/Unicode.h"
#include "rules/AppearanceReconciliationFunctions.h"
#include "rules/AppearanceReconciliationScope.h"

namespace quillet::mutations {
namespace {

using rules::AppearanceReconciliationFailure;
using Reason = rules::AppearanceReconciliationFailureReason;
using Operation = AppearanceReconciliationFailure::Operation;
using Failures = std::vector<AppearanceReconciliationFailure>;

// With the three dots added after the cut, a shortened detail has at most 160 characters.
constexpr std::size_t kCondensedPrefixCharacters = 157;
// The trailing space matters: a failure sentence is appended directly after this prefix.
constexpr const char* kSomeChangesFailedPrefix = "Some icon changes couldn’t be completed. ";
constexpr const char* kSomeChangesFailedRetry = "Some icon changes couldn’t be completed. Try again.";
constexpr const char* kRemainingNotAttempted = "Some remaining icons weren’t attempted. Try again.";

// Does not ask for wasAttempted, so a restart failure that was skipped counts too. A restart
// reason under another operation, such as previousAttempt, is not a restart failure here and can
// become a generic one.
bool isRestartFailure(const AppearanceReconciliationFailure& failure) {
  return failure.reason == Reason::systemRestartRequired &&
         (failure.operation == Operation::apply || failure.operation == Operation::restore);
}

// An attempted failure that none of the special sentences covers.
bool isGenericCandidate(const AppearanceReconciliationFailure& failure) {
  return failure.wasAttempted && failure.reason != Reason::appManagementAuthorizationRequired &&
         failure.reason != Reason::protectedApplicationCacheConflict && !isRestartFailure(failure);
}

// Picks the one failure whose details stand for the generic group. The first pass takes the
// earliest candidate from the current run; only if there is none does the second accept one
// carried over as previousAttempt. The pointer refers into the given vector and is valid only
// while that vector lives unchanged; null means no candidate.
const AppearanceReconciliationFailure* representativeFailure(const Failures& failures) {
  for (const auto& failure : failures) {
    if (isGenericCandidate(failure) && failure.operation != Operation::previousAttempt) return &failure;
  }
  for (const auto& failure : failures) {
    if (isGenericCandidate(failure)) return &failure;
  }
  return nullptr;
}

// The last component of a path taken as a file URL (trailing slashes ignored) without its extension.
std::string lastComponentWithoutExtension(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Only a dot with text on both sides starts an extension: "/Applications/Foo.app/" gives "Foo"
  // and "a.tar.gz" gives "a.tar", while ".hidden" and "name." stay whole.
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0 && dot + 1 < name.size()) name = name.substr(0, dot);
  return std::string(name);
}

// Draws a new random identifier on each call, so two feedbacks with the same text can still be
// told apart.
ThemeApplicationFeedback makeFeedback(ThemeApplicationFeedback::Kind kind, std::string message,
                                      std::optional<ThemeApplicationFeedback::UndoTarget> undoTarget,
                                      std::optional<ThemeApplicationFeedback::RecoveryAction> recoveryAction) {
  return ThemeApplicationFeedback{rules::UUID::random(), kind, std::move(message), std::move(undoTarget),
                                  recoveryAction};
}

}  // namespace

// The description is built from the members, since detail has already been moved from; case_ and
// detail_ must therefore be declared before description_.
ThemeApplicationError::ThemeApplicationError(Case errorCase, std::string detail)
    : case_(errorCase), detail_(std::move(detail)), description_(description(case_, detail_)) {}

// Only helperUnavailable uses the detail; the other cases have fixed sentences.
std::string ThemeApplicationError::description(Case errorCase, std::string_view detail) {
  switch (errorCase) {
    case Case::helperUnavailable: return "Quillet Helper isn't ready. " + std::string(detail);
    case Case::manifestUnavailable: return "Couldn’t load this theme. Try again.";
    case Case::invalidManifest: return "This theme returned invalid assignment data. Nothing changed.";
    case Case::downloadFailed: return "Couldn’t prepare every theme icon. Nothing changed.";
    case Case::noAssignments: return "This theme isn't ready to apply yet.";
    case Case::unverifiedUndoTheme: return "The previous theme artwork can no longer be verified. Nothing changed.";
    case Case::staleUndoState: return "Appearance settings changed since this action. Undo is no longer available.";
  }
  // Reached only by a value outside the listed cases.
  return {};
}

std::string joinedNameList(const std::vector<std::string>& names) {
  switch (names.size()) {
    case 0: return {};
    case 1: return names.front();
    case 2: return names[0] + " and " + names[1];
    default: break;
  }
  std::string joined;
  // Stops before the last name, which follows "and": three names give "A, B, and C".
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    joined += names[i];
    joined += ", ";
  }
  joined += "and ";
  joined += names.back();
  return joined;
}

// Prefers the file name from the path, then the bundle identifier of an application target, then
// the plain word "Item", so the result is not empty for a failure without a path.
std::string failureTargetName(const AppearanceReconciliationFailure& failure) {
  if (!failure.path.empty()) {
    std::string name = lastComponentWithoutExtension(failure.path);
    if (!name.empty()) return name;
  }
  if (const auto* application = failure.targetIdentity.application()) return application->bundleIdentifier.str();
  return "Item";
}

// Folds each run of whitespace, line breaks included, into one space and trims both ends, then
// shortens by user-visible characters rather than bytes. For example, "  disk \n full " becomes
// "disk full".
std::string condensedFailureDetail(std::string_view message) {
  std::string condensed;
  condensed.reserve(message.size());
  bool pendingSpace = false;
  std::int32_t index = 0;
  const auto length = static_cast<std::int32_t>(message.size());
  while (index < length) {
    const std::int32_t start = index;
    UChar32 scalar = 0;
    U8_NEXT(message.data(), index, length, scalar);
    if (scalar >= 0 && u_isUWhiteSpace(scalar)) {
      // The space is only remembered here and written before the next visible character. Leading
      // whitespace is dropped because nothing precedes it, trailing whitespace because nothing
      // follows.
      pendingSpace = !condensed.empty();
      continue;
    }
    if (pendingSpace) condensed.push_back(' ');
    pendingSpace = false;
    // Copies the original bytes of the character. Ill-formed UTF-8 yields a negative scalar, is
    // not taken for whitespace and passes through unchanged.
    condensed.append(message.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(index - start)));
  }
  // A cluster holds at least one byte, so a short text needs no counting.
  if (condensed.size() <= kMaximumFailureDetailCharacters ||
      platform::unicode::graphemeCount(condensed) <= kMaximumFailureDetailCharacters) {
    return condensed;
  }
  return platform::unicode::graphemePrefix(condensed, kCondensedPrefixCharacters) + "...";
}

// Several failures of one target give a single name, so callers can choose singular or plural
// wording from the size of the result.
std::vector<std::string> sortedDistinctTargetNames(const Failures& failures) {
  std::vector<std::string> names;
  for (const auto& failure : failures) {
    std::string name = failureTargetName(failure);
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  std::vector<std::pair<std::string, std::string>> keyed;
  keyed.reserve(names.size());
  // std::move is only a cast here; the sort key is computed from the intact name before the pair
  // takes the string over.
  for (auto& name : names) keyed.emplace_back(platform::unicode::localizedStandardSortKey(name), std::move(name));
  // Names the Finder ranks equal (they differ only in letter case) keep a fixed order by their bytes.
  std::sort(keyed.begin(), keyed.end());
  names.clear();
  for (auto& entry : keyed) names.push_back(std::move(entry.second));
  return names;
}

// Returns no sentence for an empty list, so the caller can pass its group without checking it
// first.
std::optional<std::string> appManagementMessage(const Failures& failures, std::string_view applicationName) {
  const auto names = sortedDistinctTargetNames(failures);
  if (names.empty()) return std::nullopt;
  return joinedNameList(names) + " " + (names.size() == 1 ? "has an existing custom icon" : "have existing custom icons") +
         "; allow " + std::string(applicationName) +
         " in App Management once to remove the old Finder custom-icon layer, then retry.";
}

std::optional<std::string> appRepairMessage(const Failures& failures, std::string_view applicationName) {
  const auto names = sortedDistinctTargetNames(failures);
  if (names.empty()) return std::nullopt;
  return joinedNameList(names) + " " + (names.size() == 1 ? "needs" : "need") + " app repair before " +
         std::string(applicationName) + " can change the icon.";
}

// Counts and groups the failures in one pass, then builds the sentences in a fixed order: restart,
// App Management, app repair, generic, unattempted.
ThemeApplicationFeedback outcomeFeedback(const rules::AppearanceReconciliationReport& report,
                                         std::optional<ThemeApplicationFeedback::UndoTarget> undoTarget,
                                         std::string_view applicationName) {
  const Failures& failures = report.failures;
  bool anyRestart = false;
  std::int64_t attemptedRestart = 0;
  std::int64_t unattempted = 0;
  Failures appManagement;
  Failures cacheConflicts;
  for (const auto& failure : failures) {
    if (isRestartFailure(failure)) {
      anyRestart = true;
      if (failure.wasAttempted) ++attemptedRestart;
    }
    if (failure.wasAttempted && failure.reason == Reason::appManagementAuthorizationRequired) {
      appManagement.push_back(failure);
    }
    if (failure.wasAttempted && failure.reason == Reason::protectedApplicationCacheConflict) {
      cacheConflicts.push_back(failure);
    }
    if (!failure.wasAttempted) ++unattempted;
  }
  // Counts only attempted failures, because the unattempted ones are subtracted separately below
  // and must not be taken off twice.
  const auto special = attemptedRestart + static_cast<std::int64_t>(appManagement.size() + cacheConflicts.size());
  // What remains has no sentence of its own. With 5 failed, 1 unattempted, 1 attempted restart and
  // 1 App Management failure, this is 4 - 2 = 2, so the generic sentence gets the "some changes"
  // prefix.
  const std::int64_t generic = std::max<std::int64_t>(0, report.failed - unattempted) - special;
  const std::int64_t handled = report.applied + report.restored + report.unchanged;

  std::vector<std::string> sentences;
  if (anyRestart) sentences.emplace_back(kThemeRestartRequiredMessage);
  if (auto sentence = appManagementMessage(appManagement, applicationName)) sentences.push_back(std::move(*sentence));
  if (auto sentence = appRepairMessage(cacheConflicts, applicationName)) sentences.push_back(std::move(*sentence));
  if (generic >= 1) {
    if (const auto* representative = representativeFailure(failures)) {
      std::string sentence = failureTargetName(*representative) + ": " + condensedFailureDetail(representative->message);
      sentences.push_back(generic == 1 ? sentence : kSomeChangesFailedPrefix + sentence);
    } else {
      // The count comes from report.failed, not from the list, so it can be positive when the list
      // holds no candidate to describe.
      sentences.emplace_back(kSomeChangesFailedRetry);
    }
  }
  // Left out when a restart is needed, as the restart sentence then takes the place of "Try
  // again".
  if (unattempted >= 1 && !anyRestart) sentences.emplace_back(kRemainingNotAttempted);

  std::string message;
  for (const auto& sentence : sentences) {
    if (!message.empty()) message.push_back(' ');
    message += sentence;
  }
  if (sentences.empty()) message = kThemeUpdatedMessage;

  std::optional<ThemeApplicationFeedback::RecoveryAction> recovery;
  // Only one action can be offered, and a restart wins over opening the settings. Cache conflicts
  // add a sentence but no action.
  if (anyRestart) {
    recovery = ThemeApplicationFeedback::RecoveryAction::systemRestartRequired;
  } else if (!appManagement.empty()) {
    recovery = ThemeApplicationFeedback::RecoveryAction::openAppManagementSettings;
  }
  // Unchanged targets count as handled: 1 failed with 3 unchanged is a warning, while 1 failed
  // with nothing handled is an error.
  const auto kind = report.failed == 0 ? ThemeApplicationFeedback::Kind::success
                    : handled == 0     ? ThemeApplicationFeedback::Kind::error
                                       : ThemeApplicationFeedback::Kind::warning;
  return makeFeedback(kind, std::move(message), std::move(undoTarget), recovery);
}

ThemeApplicationFeedback outcomeFeedback(const rules::AppearanceReconciliationReport& report,
                                         std::optional<ThemeApplicationFeedback::UndoTarget> undoTarget) {
  // Initialised on the first call and reused afterwards, so a later change of the display name is
  // not picked up.
  static const std::string applicationName = platform::MainBundle::displayName();
  return outcomeFeedback(report, std::move(undoTarget), applicationName);
}

// Gives a value only for an error whose reason is a required restart; a null error or another
// reason gives none, leaving the wording to the caller.
std::optional<ThemeApplicationFeedback> restartRequiredFeedback(std::exception_ptr error) {
  if (!error || rules::reconciliationFailureReason(error) != Reason::systemRestartRequired) return std::nullopt;
  return makeFeedback(ThemeApplicationFeedback::Kind::error, kThemeRestartRequiredMessage, std::nullopt,
                      ThemeApplicationFeedback::RecoveryAction::systemRestartRequired);
}

ThemeApplicationFeedback errorFeedback(std::exception_ptr error) {
  if (auto restart = restartRequiredFeedback(error)) return std::move(*restart);
  // The null check keeps an empty exception pointer away from the conversion and gives it a
  // general text instead.
  std::string description = error ? rules::reconciliationErrorObject(error).description : "An unknown error occurred.";
  return makeFeedback(ThemeApplicationFeedback::Kind::error, std::move(description),
                      std::nullopt, std::nullopt);
}

ThemeApplicationFeedback errorFeedback(const ThemeApplicationError& error) {
  return makeFeedback(ThemeApplicationFeedback::Kind::error, error.errorDescription(), std::nullopt, std::nullopt);
}

}  // namespace quillet::mutations
