/*
 * Turns feedback, the icon context and busy flags into plain values for the library panel to show,
 * and tries System Settings links through callbacks the caller supplies. Banner data takes two
 * steps: feedbackBannerContent sets the offer flags and bannerActions turns those flags into
 * buttons, so a new kind of button needs a change in both. The only changing state is the
 * process-wide list of requests that the recording opener fills, guarded by one mutex; the other
 * functions work from their arguments and constants.
 */
#include "ui/model/LibraryPanelActions.h"

#include <mutex>
#include <variant>

#include <QUrl>

#include "platform/Logger.h"
#include "platform/MainBundle.h"

namespace quillet::ui {

namespace {

using ThemeFeedback = mutations::ThemeApplicationFeedback;
using ItemFeedback = mutations::IconActionController::Feedback;

std::mutex& recordMutex() {
  static std::mutex mutex;
  return mutex;
}
// The reference is to shared data: hold recordMutex() for as long as it is used. Nothing here
// empties the list, so requests add up for the life of the process.
std::vector<std::string>& recordedRequests() {
  static std::vector<std::string> requests;
  return requests;
}
void record(const std::string& request) {
  platform::Logger(platform::MainBundle::identifierOrFallback(), "app")
      .notice("System Settings requested: {}", {platform::pub(request)});
  // Taken after logging, so the mutex covers just the append.
  std::lock_guard lock(recordMutex());
  recordedRequests().push_back(request);
}

}  // namespace

std::optional<FeedbackBannerContent> feedbackBannerContent(const std::optional<ThemeFeedback>& themeFeedback,
                                                           bool canUndoLastChange,
                                                           const std::optional<ItemFeedback>& itemFeedback) {
  // Theme feedback of another kind does not end the search: it falls through, so a failed item can
  // still show its banner.
  if (themeFeedback && (themeFeedback->kind == ThemeFeedback::Kind::warning ||
                        themeFeedback->kind == ThemeFeedback::Kind::error)) {
    FeedbackBannerContent content;
    content.kind = FeedbackBannerContent::Kind::theme;
    const bool warning = themeFeedback->kind == ThemeFeedback::Kind::warning;
    content.symbol = warning ? "exclamationmark.circle.fill" : "xmark.circle.fill";
    content.tint = warning ? FeedbackBannerContent::Tint::warning : FeedbackBannerContent::Tint::destructive;
    content.message = themeFeedback->message;
    const auto recovery = themeFeedback->recoveryAction;
    const bool offersActions = canUndoLastChange ||
                               recovery == ThemeFeedback::RecoveryAction::openAppManagementSettings ||
                               recovery == ThemeFeedback::RecoveryAction::openLoginItemsSettings;
    if (offersActions) {
      // recovery holds one value, so the Login Items and Privacy & Security buttons exclude each
      // other, while Undo may join either. With openLoginItemsSettings and canUndoLastChange true,
      // the banner offers Login Items and Undo.
      content.offersLoginItems = recovery == ThemeFeedback::RecoveryAction::openLoginItemsSettings;
      content.offersUndo = canUndoLastChange;
      content.offersPrivacySecurity = recovery == ThemeFeedback::RecoveryAction::openAppManagementSettings;
    }
    return content;
  }
  // The offer flags keep their false defaults here, so an item banner has no buttons even when
  // canUndoLastChange is true.
  if (itemFeedback && itemFeedback->kind == ItemFeedback::Kind::failed) {
    FeedbackBannerContent content;
    content.kind = FeedbackBannerContent::Kind::item;
    content.symbol = "exclamationmark.circle.fill";
    content.tint = FeedbackBannerContent::Tint::destructive;
    content.message = itemFeedback->message;
    return content;
  }
  return std::nullopt;
}

std::vector<BannerAction> bannerActions(const FeedbackBannerContent& content) {
  std::vector<BannerAction> actions;
  if (content.offersLoginItems) {
    actions.push_back({BannerAction::Kind::loginItems, "Open System Settings", "gearshape",
                       "Open Login Items in System Settings"});
  }
  if (content.offersUndo) {
    actions.push_back({BannerAction::Kind::undo, "Undo", "arrow.uturn.backward", "Undo the last theme change"});
  }
  if (content.offersPrivacySecurity) {
    actions.push_back({BannerAction::Kind::privacySecurity, "Open Settings", "gearshape",
                       "Open Privacy & Security settings"});
  }
  return actions;
}

RemoveThemePrompt removeThemePrompt(const std::optional<std::string>& activeThemeName) {
  return {"Remove the " + activeThemeName.value_or("active") + " theme?",
          "This restores the original icons only for apps this theme changed. Icons you applied individually are "
          "kept — use Restore All in the toolbar to remove everything.",
          "Cancel", "Remove Theme"};
}

RestartPrompt restartPrompt(const std::optional<ThemeFeedback>& themeFeedback) {
  // The feedback's kind is not checked: whichever feedback is present replaces the standard text.
  return {"Restart Your Mac to Finish Setup",
          themeFeedback ? themeFeedback->message
                        : std::string("Restart your Mac once to finish enabling Quillet Helper, then reopen Quillet "
                                      "and apply the theme again."),
          "OK"};
}

SystemSettingsOpener recordingSystemSettingsOpener() {
  return {[](const std::string& url) {
            // Accepting the URL ends openAppManagementSettingsPane at its first valid link, so one
            // call records one request.
            record(url);
            return true;
          },
          [](const std::string& application) { record(application); }};
}

std::vector<std::string> recordedSystemSettingsRequests() {
  // The returned copy is made before the lock is released, so callers can read it while other
  // threads record.
  std::lock_guard lock(recordMutex());
  return recordedRequests();
}

void openAppManagementSettingsPane(const SystemSettingsOpener& opener) {
  for (const char* text : kPrivacySecurityURLs) {
    // Strict parsing rejects malformed text instead of repairing it. The scheme is tested
    // separately because QUrl also counts relative references as valid.
    const QUrl url(QString::fromUtf8(text), QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty()) continue;
    // The callback is tested first because calling an empty std::function throws; without one,
    // each link counts as refused.
    if (opener.openURL && opener.openURL(text)) return;
  }
  if (opener.openApplication) opener.openApplication(kSystemSettingsApplication);
}

std::string iconPickerNameFilter() {
  return "Images (*.png *.jpg *.jpeg *.gif *.bmp *.tif *.tiff *.webp *.heic *.svg *.ico *.icns)";
}

std::string themePickerNameFilter() { return "JSON (*.json)"; }

// ---- header ----

std::string headerTitle(const mutations::IconApplicationContext& context, const std::string& emptyContextTitle,
                        bool needsTargetFlash) {
  if (std::holds_alternative<mutations::IconApplicationContext::None>(context.value)) {
    return needsTargetFlash ? std::string(kChooseTargetFirst) : emptyContextTitle;
  }
  return context.displayTitle();
}

HeaderStatus headerStatus(bool iconActionsBusy, bool isReverting, const mutations::IconApplicationContext& context,
                          const std::function<bool(const std::filesystem::path&)>& hasRevertibleIconChange) {
  // Busy wins over the revert check, so hasRevertibleIconChange is not called while actions run.
  if (iconActionsBusy) {
    return {HeaderStatus::Kind::spinner, isReverting ? "Removing icon" : "Applying icon"};
  }
  if (const auto* items = std::get_if<mutations::IconApplicationContext::Items>(&context.value)) {
    // An empty list ends with no status. With items present the callback must be set, since it is
    // called untested.
    for (const std::filesystem::path& url : items->urls) {
      if (hasRevertibleIconChange(url)) return {HeaderStatus::Kind::revertButton, {}};
    }
  }
  return {};
}

std::vector<std::string> addMenuEntryTitles() { return {"Add Icon…", "Import Theme…", "", "Connect to Codex…"}; }

}  // namespace quillet::ui
