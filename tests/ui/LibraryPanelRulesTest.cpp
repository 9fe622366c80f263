// The library panel's prompts, banner and header as values: which banner shows and with which buttons, the
// removal and restart prompts' texts, the Privacy & Security links tried in order, the header's title and
// status, and the Login Items flow with its one-second poll on the setup guide's injected scheduler.
#include <gtest/gtest.h>

#include "ui/LibraryPanelTestSupport.h"
#include "ui/model/LibraryPanelActions.h"

namespace quillet::ui {
namespace {

using ThemeFeedback = mutations::ThemeApplicationFeedback;
using ItemFeedback = mutations::IconActionController::Feedback;
using Recovery = ThemeFeedback::RecoveryAction;
namespace fs = std::filesystem;

// The fixed text "theme message" marks where a banner came from, since the item helper uses a
// different text. The id is random, so tests compare kind, message and recovery, never the whole
// feedback.
ThemeFeedback theme(ThemeFeedback::Kind kind, std::optional<Recovery> recovery = std::nullopt) {
  return ThemeFeedback{rules::UUID::random(), kind, "theme message", std::nullopt, recovery};
}
ItemFeedback item(ItemFeedback::Kind kind) {
  return ItemFeedback{rules::UUID::random(), kind, "item message", {}};
}

// A theme feedback takes the banner only as a warning or an error. A theme success steps aside, so
// a failed item action behind it still shows, while applied and reverted item actions show
// nothing.
TEST(LibraryPanelRules, TheBannerPrefersAFailedThemeActionToAFailedItemActionAndShowsNoSuccess) {
  using TK = ThemeFeedback::Kind;
  using IK = ItemFeedback::Kind;
  const struct {
    std::optional<ThemeFeedback> theme;
    std::optional<ItemFeedback> item;
    std::optional<FeedbackBannerContent::Kind> shown;
    const char* why;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, "nothing"},
      {theme(TK::success), std::nullopt, std::nullopt, "a theme success alone shows nothing"},
      {theme(TK::success), item(IK::failed), FeedbackBannerContent::Kind::item, "success + item failure"},
      {theme(TK::warning), item(IK::failed), FeedbackBannerContent::Kind::theme, "warning beats item failure"},
      {theme(TK::error), item(IK::failed), FeedbackBannerContent::Kind::theme, "error beats item failure"},
      {std::nullopt, item(IK::applied), std::nullopt, "applied is not shown"},
      {std::nullopt, item(IK::reverted), std::nullopt, "reverted is not shown"},
      {std::nullopt, item(IK::failed), FeedbackBannerContent::Kind::item, "item failure"},
  };
  for (const auto& c : cases) {
    const std::optional<FeedbackBannerContent> content = feedbackBannerContent(c.theme, false, c.item);
    // Stops the test when presence differs from what the row expects. Past this point a banner
    // with content also has an expected kind, so reading *c.shown below is valid.
    ASSERT_EQ(content.has_value(), c.shown.has_value()) << c.why;
    if (!content) continue;
    EXPECT_EQ(content->kind, *c.shown) << c.why;
    // The message has to arrive unchanged from the feedback that won, which catches a banner that
    // pairs one source's kind with the other's text.
    EXPECT_EQ(content->message, content->kind == FeedbackBannerContent::Kind::theme ? "theme message" : "item message");
  }
}

// Symbol and tint vary separately: a failed item action has the same symbol as a theme warning but
// the destructive tint of a theme error.
TEST(LibraryPanelRules, TheBannerSymbolAndTintFollowTheKind) {
  const auto warning = feedbackBannerContent(theme(ThemeFeedback::Kind::warning), false, std::nullopt);
  EXPECT_EQ(warning->symbol, "exclamationmark.circle.fill");
  EXPECT_EQ(warning->tint, FeedbackBannerContent::Tint::warning);
  const auto error = feedbackBannerContent(theme(ThemeFeedback::Kind::error), false, std::nullopt);
  EXPECT_EQ(error->symbol, "xmark.circle.fill");
  EXPECT_EQ(error->tint, FeedbackBannerContent::Tint::destructive);
  // Undo is passed as possible on purpose, so that the absence of actions checked below comes from
  // the item kind and not from there being nothing to undo.
  const auto failed = feedbackBannerContent(std::nullopt, true, item(ItemFeedback::Kind::failed));
  EXPECT_EQ(failed->symbol, "exclamationmark.circle.fill");
  EXPECT_EQ(failed->tint, FeedbackBannerContent::Tint::destructive);
  EXPECT_FALSE(failed->hasActions()) << "item banners never offer actions, even when undo is possible";
}

// Undo has a fixed place between the two settings buttons: after Login Items, but before Privacy &
// Security. A required restart adds no button of its own, so with that recovery only undo can
// appear.
TEST(LibraryPanelRules, TheBannerOffersItsButtonsInOrderByRecoveryAndUndo) {
  using A = BannerAction::Kind;
  const struct {
    std::optional<Recovery> recovery;
    bool canUndo;
    std::vector<A> actions;
  } cases[] = {
      {std::nullopt, false, {}},
      {std::nullopt, true, {A::undo}},
      {Recovery::openLoginItemsSettings, false, {A::loginItems}},
      {Recovery::openLoginItemsSettings, true, {A::loginItems, A::undo}},
      {Recovery::openAppManagementSettings, true, {A::undo, A::privacySecurity}},
      {Recovery::openAppManagementSettings, false, {A::privacySecurity}},
      {Recovery::systemRestartRequired, false, {}},
      {Recovery::systemRestartRequired, true, {A::undo}},
  };
  for (const auto& c : cases) {
    const auto content = feedbackBannerContent(theme(ThemeFeedback::Kind::error, c.recovery), c.canUndo, std::nullopt);
    std::vector<A> kinds;
    for (const BannerAction& action : bannerActions(*content)) kinds.push_back(action.kind);
    // Prints the recovery as its number, or -1 when the row has none, so a failing row can be
    // found in the table.
    EXPECT_EQ(kinds, c.actions) << (c.recovery ? static_cast<int>(*c.recovery) : -1) << " undo " << c.canUndo;
  }
  const auto all = feedbackBannerContent(theme(ThemeFeedback::Kind::warning, Recovery::openLoginItemsSettings), true,
                                         std::nullopt);
  const std::vector<BannerAction> actions = bannerActions(*all);
  // Guards the two indexed reads below, which would otherwise run past the end of a shorter list.
  ASSERT_EQ(actions.size(), 2u);
  // Compares whole actions, so the title, the symbol and the help text are fixed here as well as
  // the kind.
  EXPECT_EQ(actions[0], (BannerAction{A::loginItems, "Open System Settings", "gearshape",
                                      "Open Login Items in System Settings"}));
  EXPECT_EQ(actions[1], (BannerAction{A::undo, "Undo", "arrow.uturn.backward", "Undo the last theme change"}));
  const auto privacy = feedbackBannerContent(theme(ThemeFeedback::Kind::warning, Recovery::openAppManagementSettings),
                                             false, std::nullopt);
  EXPECT_EQ(bannerActions(*privacy).front(), (BannerAction{A::privacySecurity, "Open Settings", "gearshape",
                                                           "Open Privacy & Security settings"}));
}

// Each prompt has a variant for a missing value: without a theme name the title says "the active
// theme", and without feedback the restart prompt uses its built-in text.
TEST(LibraryPanelRules, PromptTextsNameTheActiveThemeOrActiveAndFollowTheRestartFeedback) {
  EXPECT_EQ(removeThemePrompt(std::string("Pastel")).title, "Remove the Pastel theme?");
  const RemoveThemePrompt none = removeThemePrompt(std::nullopt);
  EXPECT_EQ(none.title, "Remove the active theme?");
  EXPECT_EQ(none.message,
            "This restores the original icons only for apps this theme changed. Icons you applied individually are "
            "kept — use Restore All in the toolbar to remove everything.");
  EXPECT_EQ(none.cancelTitle, "Cancel");
  EXPECT_EQ(none.removeTitle, "Remove Theme");

  const RestartPrompt fallback = restartPrompt(std::nullopt);
  EXPECT_EQ(fallback.title, "Restart Your Mac to Finish Setup");
  EXPECT_EQ(fallback.message,
            "Restart your Mac once to finish enabling Quillet Helper, then reopen Quillet and apply the theme again.");
  EXPECT_EQ(fallback.buttonTitle, "OK");
  // When there is a feedback, its own message replaces the built-in restart text.
  EXPECT_EQ(restartPrompt(theme(ThemeFeedback::Kind::error, Recovery::systemRestartRequired)).message, "theme message");
}

// The links are tried in list order and the first accepted one ends the search. The application is
// opened by path only after both have been refused.
TEST(LibraryPanelRules, PrivacyAndSecurityOpensTheFirstLinkTheWorkspaceAcceptsElseTheApplication) {
  const std::string first = kPrivacySecurityURLs[0];
  const std::string second = kPrivacySecurityURLs[1];
  // The rows are: both accepted, so only the first is tried; only the second accepted, so both are
  // tried; none accepted, so both are tried and then the application opens.
  const struct {
    std::set<std::string> accepted;
    std::vector<std::string> tried;
    bool opensApplication;
  } cases[] = {{{first, second}, {first}, false},
               {{second}, {first, second}, false},
               {{}, {first, second}, true}};
  for (const auto& c : cases) {
    std::vector<std::string> tried;
    std::vector<std::string> applications;
    // This opener notes every link before answering, so tried holds the refused links too, in the
    // order they came.
    SystemSettingsOpener opener{[&](const std::string& url) {
                                  tried.push_back(url);
                                  return c.accepted.contains(url);
                                },
                                [&](const std::string& path) { applications.push_back(path); }};
    openAppManagementSettingsPane(opener);
    // Compares the whole sequence, so a link tried after an accepted one, or in the wrong order,
    // fails the row.
    EXPECT_EQ(tried, c.tried);
    EXPECT_EQ(applications, c.opensApplication ? std::vector<std::string>{"/System/Applications/System Settings.app"}
                                               : std::vector<std::string>{});
  }
  // The recording stand-in accepts the first link and keeps it.
  const std::size_t before = recordedSystemSettingsRequests().size();
  openAppManagementSettingsPane(recordingSystemSettingsOpener());
  const std::vector<std::string> recorded = recordedSystemSettingsRequests();
  ASSERT_EQ(recorded.size(), before + 1);
  EXPECT_EQ(recorded.back(), first);
}

// The flash changes the title only when there is no target: three items give "3 items" with or
// without it. A single item shows its file name without the folder, and a category shows its
// display name.
TEST(LibraryPanelRules, TheHeaderTitleFollowsTheTargetAndTheFlash) {
  using C = mutations::IconApplicationContext;
  C none;
  C three{C::Items{{"/a/x.png", "/a/y.png", "/a/z.png"}}};
  C one{C::Items{{"/a/Report.pdf"}}};
  // An items context with an empty list is different from no context: it gives "Select an item",
  // not the placeholder passed to headerTitle.
  C empty{C::Items{}};
  C category{C::Category{"public.png", "PNG image", std::nullopt}};
  const struct {
    C context;
    bool flash;
    std::string title;
  } cases[] = {{none, false, "No selection"},    {none, true, "Choose a target first"},
               {three, false, "3 items"},         {three, true, "3 items"},
               {one, false, "Report.pdf"},        {empty, false, "Select an item"},
               {category, false, "PNG image"}};
  for (const auto& c : cases) EXPECT_EQ(headerTitle(c.context, "No selection", c.flash), c.title);
}

// The status is decided in stages. Running work gives the spinner at once, a target other than
// items gives nothing, and only then are the items asked one by one whether they can be reverted.
TEST(LibraryPanelRules, TheHeaderShowsTheSpinnerBeforeTheRevertButtonAndAsksItemsInOrderUntilOneSaysYes) {
  using C = mutations::IconApplicationContext;
  using S = HeaderStatus::Kind;
  C items{C::Items{{"/a/1", "/a/2", "/a/3"}}};
  C category{C::Category{"public.png", "PNG image", std::nullopt}};
  std::vector<fs::path> asked;
  // Records each question as well as answering it, so the test can check how many items were asked
  // and in what order, not just the result.
  const auto secondIsRevertible = [&asked](const fs::path& url) {
    asked.push_back(url);
    return url == "/a/2";
  };
  EXPECT_EQ(headerStatus(true, false, items, secondIsRevertible), (HeaderStatus{S::spinner, "Applying icon"}));
  // The second flag only picks the spinner's text: with it set the label is "Removing icon"
  // instead of "Applying icon".
  EXPECT_EQ(headerStatus(true, true, items, secondIsRevertible), (HeaderStatus{S::spinner, "Removing icon"}));
  EXPECT_TRUE(asked.empty()) << "the spinner wins without asking";
  EXPECT_EQ(headerStatus(false, false, items, secondIsRevertible).kind, S::revertButton);
  // /a/2 says yes, so /a/3 must never be asked. One revertible item is enough for the button.
  EXPECT_EQ(asked, (std::vector<fs::path>{"/a/1", "/a/2"}));
  // Cleared so that the emptiness check below speaks only for the category and for the missing
  // target.
  asked.clear();
  EXPECT_EQ(headerStatus(false, false, category, secondIsRevertible).kind, S::none);
  EXPECT_EQ(headerStatus(false, false, C{}, secondIsRevertible).kind, S::none);
  EXPECT_TRUE(asked.empty()) << "a category or no target never asks";
  // When every item says no, the status falls through to none.
  EXPECT_EQ(headerStatus(false, false, items, [](const fs::path&) { return false; }).kind, S::none);
  EXPECT_EQ(addMenuEntryTitles(), (std::vector<std::string>{"Add Icon…", "Import Theme…", "", "Connect to Codex…"}));
}

// ---- the Login Items button ----

class LibraryPanelLoginItems : public testing::LibraryPanelWorld {};

// Starts from the fixture's defaults, an installed app whose helper still requires approval. Time
// is moved by hand: the guide's scheduler only stores callbacks, and running one stands for a
// second having passed.
TEST_F(LibraryPanelLoginItems, TheButtonOpensLoginItemsAndPollsEverySecondUntilTheHelperIsEnabled) {
  setupGuide->markHelperApprovalPending();
  EXPECT_EQ(loginItemsOpened, 1);
  EXPECT_EQ(setupGuide->bannerReason(), systemicons::SetupGuidePolicy::BannerReason::helperApproval);
  // Must hold before scheduled[0] is read, and also shows that one press starts one poll, not
  // several.
  ASSERT_EQ(scheduled.size(), 1u);
  EXPECT_DOUBLE_EQ(scheduled[0].delay, 1.0);
  // Still waiting: the tick schedules the next one.
  scheduled[0].callback();
  ASSERT_EQ(scheduled.size(), 2u);
  EXPECT_DOUBLE_EQ(scheduled[1].delay, 1.0);
  // Approved: the next tick clears the reason and stops.
  helperStatus = systemicons::SetupGuideHelperStatus::enabled;
  scheduled[1].callback();
  // The count stays at two, so the tick that found the helper enabled did not schedule another.
  EXPECT_EQ(scheduled.size(), 2u);
  EXPECT_EQ(setupGuide->bannerReason(), std::nullopt);
  // Settings were opened once, by the press itself. Later ticks only look at the status and do not
  // open it again.
  EXPECT_EQ(loginItemsOpened, 1);
}

// Two different reasons block the flow. First the helper is already enabled; then it does require
// approval, but the app is not installed for privileged operations. Neither press may open
// settings or leave a poll behind.
TEST_F(LibraryPanelLoginItems, WithoutTheApprovalReasonTheButtonOpensNothingAndSchedulesNoPoll) {
  helperStatus = systemicons::SetupGuideHelperStatus::enabled;
  setupGuide->markHelperApprovalPending();
  // The status goes back to requiring approval along with this change, so that the missing
  // installation is the only thing left to stop the second press.
  installed = false;
  helperStatus = systemicons::SetupGuideHelperStatus::requiresApproval;
  setupGuide->markHelperApprovalPending();
  EXPECT_EQ(loginItemsOpened, 0);
  EXPECT_TRUE(scheduled.empty());
}

}  // namespace
}  // namespace quillet::ui
