#pragma once
// How a theme action ends for the user: the one feedback value the theme controller publishes, the theme errors
// with their sentences, and the builders that turn a finished reconciliation pass or a thrown error into one
// feedback (classification, recovery action, the sentences and the lists of affected applications). Pure value
// computations; no I/O apart from reading the application's display name once.
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "rules/AppearanceDesiredState.h"
#include "rules/AppearanceReconciliationReport.h"
#include "rulemodel/RuleModel.h"

namespace quillet::mutations {

// The theme controller's outcome value (the controller names it Feedback).
struct ThemeApplicationFeedback {
  enum class Kind { success, warning, error };
  enum class RecoveryAction { openAppManagementSettings, systemRestartRequired, openLoginItemsSettings };

  // What an undo puts back, and the exact appearance state the action left behind (undo only while the store
  // still holds it).
  struct UndoTarget {
    std::optional<rules::ActiveIconTheme> theme;
    std::vector<rules::ItemIconOverride> itemOverrides;
    rules::AppearanceDesiredStateToken expectedPostActionDesiredState;
    bool operator==(const UndoTarget&) const = default;
  };

  rules::UUID id;  // fresh for every value
  Kind kind = Kind::success;
  std::string message;
  std::optional<UndoTarget> undoTarget;
  std::optional<RecoveryAction> recoveryAction;
  bool operator==(const ThemeApplicationFeedback&) const = default;
};

// The theme errors; what() is the user-facing description.
class ThemeApplicationError : public std::exception {
 public:
  enum class Case {
    helperUnavailable,
    manifestUnavailable,
    invalidManifest,
    downloadFailed,
    noAssignments,
    unverifiedUndoTheme,
    staleUndoState,
  };

  explicit ThemeApplicationError(Case errorCase, std::string detail = {});
  static ThemeApplicationError helperUnavailable(std::string detail) {
    return ThemeApplicationError(Case::helperUnavailable, std::move(detail));
  }

  Case errorCase() const { return case_; }
  const std::string& detail() const { return detail_; }
  const std::string& errorDescription() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }
  // The description of a case; for helperUnavailable the detail follows "Quillet Helper isn't ready. ".
  static std::string description(Case errorCase, std::string_view detail = {});

 private:
  Case case_;
  std::string detail_;
  std::string description_;
};

inline constexpr const char* kThemeRestartRequiredMessage =
    "Restart your Mac once to finish enabling Quillet Helper, then reopen Quillet and apply the theme again.";
inline constexpr const char* kThemeUpdatedMessage = "Theme updated";
inline constexpr std::size_t kMaximumFailureDetailCharacters = 160;  // grapheme clusters

// The feedback of a finished reconciliation pass; the undo target is carried unchanged. applicationName is the
// name used in the App Management and repair sentences (the other overload reads the bundle's display name).
ThemeApplicationFeedback outcomeFeedback(const rules::AppearanceReconciliationReport& report,
                                         std::optional<ThemeApplicationFeedback::UndoTarget> undoTarget,
                                         std::string_view applicationName);
ThemeApplicationFeedback outcomeFeedback(const rules::AppearanceReconciliationReport& report,
                                         std::optional<ThemeApplicationFeedback::UndoTarget> undoTarget);

// An error feedback with the restart sentence and recovery action when the error's failure reason is
// systemRestartRequired; otherwise none.
std::optional<ThemeApplicationFeedback> restartRequiredFeedback(std::exception_ptr error);
// The feedback of a thrown error: restartRequiredFeedback when it gives one, else kind error with the error's
// description, no undo target and no recovery action.
ThemeApplicationFeedback errorFeedback(std::exception_ptr error);
ThemeApplicationFeedback errorFeedback(const ThemeApplicationError& error);

// The sentences about applications that need the user's help; none for no names.
std::optional<std::string> appManagementMessage(const std::vector<rules::AppearanceReconciliationFailure>& failures,
                                                std::string_view applicationName);
std::optional<std::string> appRepairMessage(const std::vector<rules::AppearanceReconciliationFailure>& failures,
                                            std::string_view applicationName);

// "", "A", "A and B", "A, B, and C".
std::string joinedNameList(const std::vector<std::string>& names);
// The distinct target names of the failures in Finder order (case-insensitive, numbers by value).
std::vector<std::string> sortedDistinctTargetNames(const std::vector<rules::AppearanceReconciliationFailure>& failures);
// The last path component without its extension; else "Item" for a file-system target, the bundle identifier for
// an application.
std::string failureTargetName(const rules::AppearanceReconciliationFailure& failure);
// White-space runs collapsed to single spaces, ends trimmed; over 160 grapheme clusters: the first 157 and "...".
std::string condensedFailureDetail(std::string_view message);

}  // namespace quillet::mutations
