#pragma once
// The library panel's prompts and feedback banner as values: which banner shows (theme feedback before item
// feedback), its symbol, tint and actions; the theme removal confirmation and the restart prompt with their
// texts; the Privacy & Security links tried in order; and the file types of the two pickers. No widgets.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mutations/IconActionController.h"
#include "mutations/ThemeApplicationOutcome.h"
#include "rulemodel/RuleModel.h"

namespace quillet::ui {

// ---- feedback banner ----

struct FeedbackBannerContent {
  enum class Kind { theme, item };
  enum class Tint { warning, destructive };
  Kind kind = Kind::theme;
  std::string symbol;  // system symbol name
  Tint tint = Tint::destructive;
  std::string message;
  bool offersLoginItems = false;
  bool offersUndo = false;
  bool offersPrivacySecurity = false;
  bool hasActions() const { return offersLoginItems || offersUndo || offersPrivacySecurity; }
  bool operator==(const FeedbackBannerContent&) const = default;
};

// What the banner shows: a theme feedback of kind warning or error first, else an item feedback of kind failed,
// else nothing. canUndoLastChange is the theme controller's answer for the panel's appearance store.
std::optional<FeedbackBannerContent> feedbackBannerContent(
    const std::optional<mutations::ThemeApplicationFeedback>& themeFeedback, bool canUndoLastChange,
    const std::optional<mutations::IconActionController::Feedback>& itemFeedback);

// One action button of the banner.
struct BannerAction {
  enum class Kind { loginItems, undo, privacySecurity };
  Kind kind;
  std::string title;
  std::string symbol;
  std::string help;
  bool operator==(const BannerAction&) const = default;
};
// The offered buttons in their order: Login Items, Undo, Privacy & Security.
std::vector<BannerAction> bannerActions(const FeedbackBannerContent& content);

inline constexpr const char* kDismissFeedbackHelp = "Dismiss";
inline constexpr const char* kDismissFeedbackAccessibilityLabel = "Dismiss feedback";

// ---- prompts ----

struct RemoveThemePrompt {
  std::string title;
  std::string message;
  std::string cancelTitle;
  std::string removeTitle;
};
// Title "Remove the <active theme name | active> theme?".
RemoveThemePrompt removeThemePrompt(const std::optional<std::string>& activeThemeName);

struct RestartPrompt {
  std::string title;
  std::string message;
  std::string buttonTitle;
};
// The message follows the theme feedback; without one, the standard text.
RestartPrompt restartPrompt(const std::optional<mutations::ThemeApplicationFeedback>& themeFeedback);

// ---- System Settings ----

// The workspace's openers: each answers whether the workspace accepted the URL.
struct SystemSettingsOpener {
  std::function<bool(const std::string& url)> openURL;
  std::function<void(const std::string& applicationPath)> openApplication;
};
// The standard opener: the workspace's URL opener, which has no System Settings here and records each request
// (logged, and kept for recordedSystemSettingsRequests) and accepts it.
SystemSettingsOpener recordingSystemSettingsOpener();
std::vector<std::string> recordedSystemSettingsRequests();

inline constexpr const char* kPrivacySecurityURLs[] = {
    "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_AppBundles",
    "x-apple.systempreferences:com.apple.preference.security?Privacy_AppBundles",
};
inline constexpr const char* kSystemSettingsApplication = "/System/Applications/System Settings.app";

// Opens the first Privacy & Security link the workspace accepts (a text that does not parse as a URL counts as
// refused), else the System Settings application.
void openAppManagementSettingsPane(const SystemSettingsOpener& opener);

// ---- pickers ----

inline constexpr const char* kIconPickerFailedMessage = "Couldn’t open that file.";
// Name filters of the two pickers (Qt's "Title (*.a *.b)" form).
std::string iconPickerNameFilter();
std::string themePickerNameFilter();

}  // namespace quillet::ui

namespace quillet::ui {

// ---- header ----

inline constexpr const char* kChooseTargetFirst = "Choose a target first";
inline constexpr const char* kAddMenuHelp = "Import icons or themes, or connect to Codex";
inline constexpr const char* kAddMenuAccessibilityLabel = "Add to Local";

// The header title: without a target the flash hint while it lasts, else the empty-context title; otherwise
// the target's display title.
std::string headerTitle(const mutations::IconApplicationContext& context, const std::string& emptyContextTitle,
                        bool needsTargetFlash);

// What the header shows beside the title.
struct HeaderStatus {
  enum class Kind { none, spinner, revertButton };
  Kind kind = Kind::none;
  std::string spinnerHelp;  // "Applying icon" or "Removing icon"
  bool operator==(const HeaderStatus&) const = default;
};
// The spinner while icon actions run; else, for items, the revert button when one item (asked in the set's
// order, stopping at the first yes) has a revertible change; else nothing.
HeaderStatus headerStatus(bool iconActionsBusy, bool isReverting, const mutations::IconApplicationContext& context,
                          const std::function<bool(const std::filesystem::path&)>& hasRevertibleIconChange);

// The Add menu's entries in order; an empty title is the divider.
std::vector<std::string> addMenuEntryTitles();

}  // namespace quillet::ui
