// The main window's banner rows as one function of its inputs (every row and state, their order and buttons),
// the counted texts from their "%lld" keys, and the setup banner's message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/MainBundle.h"
#include "ui/model/MainWindowBannerRules.h"

namespace quillet::ui {
namespace {

using mutations::ThemeApplicationPhase;
using Feedback = mutations::IconActionController::Feedback;
using Proof = systemicons::SystemIconOwnershipProofProgress::Status;
using Restore = RestoreAllBannerStatus;
using Kind = WindowBannerKind;

// Reduces the rows to their kinds in display order, so one vector comparison checks both which
// rows appear and how they are stacked.
std::vector<Kind> kinds(const std::vector<WindowBanner>& rows) {
  std::vector<Kind> result;
  for (const WindowBanner& row : rows) result.push_back(row.kind);
  return result;
}

// Only the kind varies; the text stays the same, so a row that appears or stays away does so
// because of the kind.
Feedback feedback(Feedback::Kind kind) { return Feedback{{}, kind, "Couldn’t change “Notes”.", {}}; }

TEST(BannerRules, RowsShowUnderTheirConditionsInTheirOrder) {
  const Proof proof{"Verifying icons", 3, 4};
  struct Case {
    const char* name;
    MainWindowBannerInputs inputs;
    std::vector<Kind> expected;
  };
  MainWindowBannerInputs none;
  // Sets all seven conditions but expects six rows: the ownership proof gets no row of its own
  // while a theme is being applied.
  MainWindowBannerInputs everything;
  everything.waitingFor = {WaitedStore::appearance};
  everything.libraryLoadError = "The library is locked.";
  everything.loadError = "The file is damaged.";
  everything.themePhase = ThemeApplicationPhase::applying(4);
  everything.proofStatus = proof;
  everything.feedback = feedback(Feedback::Kind::failed);
  everything.showIconLibrary = false;
  everything.restoreAllStatus = Restore{Restore::Kind::failed, 0, 0, 0, 0, "It failed."};
  MainWindowBannerInputs loadAndRestore;
  loadAndRestore.loadError = "x";
  loadAndRestore.restoreAllStatus = Restore{Restore::Kind::failed, 0, 0, 0, 0, "It failed."};
  MainWindowBannerInputs proofAlone;
  proofAlone.proofStatus = proof;
  // The two copies add one running operation each to the same proof. Either one is enough to
  // replace the proof's own row, and the operation's row is then the only one.
  MainWindowBannerInputs proofDuringRestore = proofAlone;
  proofDuringRestore.restoreAllStatus = Restore::preparing();
  MainWindowBannerInputs proofDuringTheme = proofAlone;
  proofDuringTheme.themePhase = ThemeApplicationPhase::preparing(1);
  // showIconLibrary keeps its default here, which counts as the panel being shown. The failed
  // feedback then gets no row, and hiding the panel in the next copy is the only change that
  // brings the banner up.
  MainWindowBannerInputs failedWithPanel;
  failedWithPanel.feedback = feedback(Feedback::Kind::failed);
  MainWindowBannerInputs failedWithoutPanel = failedWithPanel;
  failedWithoutPanel.showIconLibrary = false;
  // The panel is hidden, the very condition under which a failure shows, so a missing row for
  // applied or reverted feedback can only come from its kind.
  MainWindowBannerInputs appliedWithoutPanel;
  appliedWithoutPanel.feedback = feedback(Feedback::Kind::applied);
  appliedWithoutPanel.showIconLibrary = false;
  MainWindowBannerInputs revertedWithoutPanel = appliedWithoutPanel;
  revertedWithoutPanel.feedback = feedback(Feedback::Kind::reverted);

  const std::vector<Case> cases = {
      {"nothing", none, {}},
      {"everything",
       everything,
       {Kind::storeWait, Kind::libraryFailure, Kind::iconRecordFailure, Kind::themeProgress, Kind::actionFeedback,
        Kind::restoreAllStatus}},
      {"load error above restore", loadAndRestore, {Kind::iconRecordFailure, Kind::restoreAllStatus}},
      {"proof alone", proofAlone, {Kind::ownershipProof}},
      {"proof during restore", proofDuringRestore, {Kind::restoreAllStatus}},
      {"proof during theme", proofDuringTheme, {Kind::themeProgress}},
      {"failure with the panel shown", failedWithPanel, {}},
      {"failure with the panel hidden", failedWithoutPanel, {Kind::actionFeedback}},
      {"applied never shows", appliedWithoutPanel, {}},
      {"reverted never shows", revertedWithoutPanel, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(kinds(mainWindowBannerRows(c.inputs)), c.expected) << c.name;
}

TEST(BannerRules, TheWaitingRowNamesEveryStoreStillBeingReadInItsOrder) {
  struct Case {
    std::vector<WaitedStore> stores;
    std::string expected;
  };
  // Two names are joined by "and"; with three, a comma separates the first two and "and" precedes
  // the last, with no comma before it. An empty list gives an empty text, and the loop below
  // expects no row for it either.
  const std::vector<Case> cases = {
      {{}, ""},
      {{WaitedStore::iconLibrary}, "Waiting for the icon library\u2026"},
      {{WaitedStore::categoryIcons}, "Waiting for the category icons\u2026"},
      {{WaitedStore::iconLibrary, WaitedStore::appearance}, "Waiting for the icon library and the icon records\u2026"},
      {{WaitedStore::iconLibrary, WaitedStore::appearance, WaitedStore::categoryIcons},
       "Waiting for the icon library, the icon records and the category icons\u2026"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(storeWaitText(c.stores), c.expected);
    MainWindowBannerInputs inputs;
    inputs.waitingFor = c.stores;
    const std::vector<WindowBanner> rows = mainWindowBannerRows(inputs);
    if (c.stores.empty()) {
      EXPECT_TRUE(rows.empty());
      // Without a row there is nothing to index, so the empty case stops here. For the others the
      // size is asserted first, because reading rows[0] of an empty vector is undefined behaviour.
      continue;
    }
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].kind, Kind::storeWait);
    EXPECT_EQ(rows[0].leading.kind, WindowBannerLeading::Kind::spinner);
    EXPECT_EQ(rows[0].text, c.expected);
    EXPECT_TRUE(rows[0].buttons.empty());
  }
}

TEST(BannerRules, TheLibraryFailureRowShowsTheReasonAndOffersToReadItAgain) {
  MainWindowBannerInputs inputs;
  inputs.libraryLoadError = "Quillet couldn’t get the lock of its icon library in time.";
  const std::vector<WindowBanner> rows = mainWindowBannerRows(inputs);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].kind, Kind::libraryFailure);
  // The last two numbers are the progress bar's value and total. A symbol or spinner carries 0 and
  // 1 there, and since the whole struct is compared, those idle values are part of the
  // expectation.
  EXPECT_EQ(rows[0].leading,
            (WindowBannerLeading{WindowBannerLeading::Kind::symbol, "exclamationmark.triangle.fill", "#E5C07B", 0, 1}));
  EXPECT_EQ(rows[0].text, "Quillet couldn’t read its icon library, so it can’t be changed");
  EXPECT_EQ(rows[0].secondaryLine, *inputs.libraryLoadError);
  // This button and the icon record failure's button look the same; only the action differs. A
  // library failure must reload the library, not the appearance records.
  EXPECT_EQ(rows[0].buttons, (std::vector<WindowBannerButton>{{WindowBannerButton::Style::text, "Retry", "",
                                                               WindowBannerAction::reloadLibrary}}));
}

TEST(BannerRules, IconRecordFailureAndFeedbackRowsCarryTheirTextsAndButtons) {
  MainWindowBannerInputs inputs;
  inputs.loadError = "The data couldn’t be read.";
  inputs.feedback = feedback(Feedback::Kind::failed);
  // Needed for the second row: with the panel shown, the failed feedback would produce no banner
  // and the size check below would stop the test.
  inputs.showIconLibrary = false;
  const std::vector<WindowBanner> rows = mainWindowBannerRows(inputs);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].leading,
            (WindowBannerLeading{WindowBannerLeading::Kind::symbol, "exclamationmark.triangle.fill", "#E5C07B", 0, 1}));
  EXPECT_EQ(rows[0].text, "Quillet couldn’t read its icon records, so changes are paused");
  EXPECT_EQ(rows[0].secondaryLine, "The data couldn’t be read.");
  EXPECT_EQ(rows[0].buttons, (std::vector<WindowBannerButton>{{WindowBannerButton::Style::text, "Retry", "",
                                                               WindowBannerAction::reloadAppearance}}));

  EXPECT_EQ(rows[1].leading,
            (WindowBannerLeading{WindowBannerLeading::Kind::symbol, "exclamationmark.circle.fill", "#D94C4C", 0, 1}));
  EXPECT_EQ(rows[1].text, "Couldn’t change “Notes”.");
  EXPECT_EQ(rows[1].textLineLimit, 2);
  // An xmark button has no title and carries its wording in the third string, while the text
  // button above has a title and leaves that string empty.
  EXPECT_EQ(rows[1].buttons, (std::vector<WindowBannerButton>{{WindowBannerButton::Style::xmark, "", "Dismiss",
                                                               WindowBannerAction::dismissFeedback}}));
}

TEST(BannerRules, ThemeTitlesAndTheProofLine) {
  // The two themes share the value 10 and differ in the next one, 4 for Pastel and 9 for Mono. The
  // phases below refer to a theme by that second number, so a lookup by the wrong field would find
  // neither.
  const std::vector<library::RemoteTheme> collections = {
      library::RemoteTheme{std::nullopt, std::nullopt, std::nullopt, 10, 4, std::nullopt, "Pastel", std::nullopt,
                           std::nullopt},
      library::RemoteTheme{std::nullopt, std::nullopt, std::nullopt, 10, 9, std::nullopt, "Mono", std::nullopt,
                           std::nullopt}};
  struct Case {
    ThemeApplicationPhase phase;
    const char* title;
  };
  // The phase picks the verb, with restoring worded as "Removing", and its number picks the name.
  // 77 matches no collection and nullopt names none, so both fall back to the plain word "theme"
  // without quotation marks.
  const Case cases[] = {
      {ThemeApplicationPhase::preparing(4), "Preparing “Pastel”…"},
      {ThemeApplicationPhase::applying(9), "Applying “Mono”…"},
      {ThemeApplicationPhase::restoring(4), "Removing “Pastel”…"},
      {ThemeApplicationPhase::restoring(std::nullopt), "Removing theme…"},
      {ThemeApplicationPhase::preparing(77), "Preparing theme…"},
      {ThemeApplicationPhase::applying(77), "Applying theme…"},
      {ThemeApplicationPhase::restoring(77), "Removing theme…"},
  };
  for (const Case& c : cases) EXPECT_EQ(themeProgressTitle(c.phase, collections), c.title) << c.title;

  MainWindowBannerInputs inputs;
  inputs.collections = collections;
  inputs.themePhase = ThemeApplicationPhase::applying(4);
  // at(0) throws when there is no row, so a missing banner fails the test instead of reading past
  // the vector's end.
  WindowBanner row = mainWindowBannerRows(inputs).at(0);
  EXPECT_EQ(row.leading.kind, WindowBannerLeading::Kind::spinner);
  EXPECT_EQ(row.text, "Applying “Pastel”…");
  EXPECT_FALSE(row.secondaryLine);
  EXPECT_TRUE(row.buttons.empty());

  // A proof that runs during a theme change joins the theme's row instead of getting its own: it
  // fills the secondary line and brings the cancel button, both absent just above. One of three is
  // 33.3 percent, shown as 33%.
  inputs.proofStatus = Proof{"Checking", 1, 3};
  row = mainWindowBannerRows(inputs).at(0);
  EXPECT_EQ(row.secondaryLine, "Checking (33%)…");
  EXPECT_EQ(row.buttons, (std::vector<WindowBannerButton>{{WindowBannerButton::Style::text, "Cancel check",
                                                     "Stop verifying icon ownership. No icon will be changed.",
                                                     WindowBannerAction::cancelOwnershipProof}}));
}

TEST(BannerRules, OwnershipProofRowIsIndeterminateWithoutATotalAndClampsItsBar) {
  struct Case {
    Proof proof;
    WindowBannerLeading leading;
    const char* text;
  };
  // A total of 0 or -1 gives no percentage, so the row shows a spinner and the bare title,
  // whatever the completed count. With a positive total the count is capped at it: 9 of 4 would be
  // 225%, but becomes a bar of 4 out of 4 and 100%.
  const Case cases[] = {
      {{"Verifying", 0, 0}, {WindowBannerLeading::Kind::spinner, "", "", 0, 1}, "Verifying…"},
      {{"Verifying", 3, 4}, {WindowBannerLeading::Kind::progressBar, "", "", 3, 4}, "Verifying (75%)…"},
      {{"Verifying", 9, 4}, {WindowBannerLeading::Kind::progressBar, "", "", 4, 4}, "Verifying (100%)…"},
      {{"Verifying", 5, -1}, {WindowBannerLeading::Kind::spinner, "", "", 0, 1}, "Verifying…"},
  };
  for (const Case& c : cases) {
    MainWindowBannerInputs inputs;
    inputs.proofStatus = c.proof;
    const std::vector<WindowBanner> rows = mainWindowBannerRows(inputs);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].leading, c.leading) << c.text;
    EXPECT_EQ(rows[0].text, c.text);
    ASSERT_EQ(rows[0].buttons.size(), 1u);
    // Checked for every case, so a check that shows only a spinner can be cancelled just like one
    // with a bar.
    EXPECT_EQ(rows[0].buttons[0].action, WindowBannerAction::cancelOwnershipProof);
  }
}

TEST(BannerRules, RestoreAllRowForEveryStatus) {
  using Leading = WindowBannerLeading;
  // Retry opens the confirmation again instead of restarting the restore directly.
  const WindowBannerButton retry{WindowBannerButton::Style::text, "Retry", "",
                                 WindowBannerAction::openRestoreAllConfirmation};
  const WindowBannerButton dismiss{WindowBannerButton::Style::xmark, "", "Dismiss restore status",
                                   WindowBannerAction::dismissRestoreStatus};
  struct Case {
    const char* name;
    Restore status;
    bool isRestoring;
    Leading leading;
    std::string text;
    std::optional<std::string> secondary;
    std::vector<WindowBannerButton> buttons;
  };
  // In the status, the first two numbers are progress and total, the next two are restored and
  // remaining icons. So restoring 3, 12 reads "3 of 12", while partial 1234567, 2 fills "Restored
  // 1234567 icons; 2 still need attention", with no digit grouping. A partial result puts its
  // message on the secondary line; a failed one has no counts to show and uses the message as its
  // main text. A zero total gives the bar 0 out of 1, so it never has a zero range, though the
  // text still says "0 of 0".
  const std::vector<Case> cases = {
      {"preparing",
       {Restore::Kind::preparing, 0, 0, 0, 0, {}},
       true,
       {Leading::Kind::spinner, "", "", 0, 1},
       "Preparing restore…",
       std::nullopt,
       {}},
      {"restoring",
       {Restore::Kind::restoring, 3, 12, 0, 0, {}},
       true,
       {Leading::Kind::progressBar, "", "", 3, 12},
       "Restoring 3 of 12…",
       std::nullopt,
       {}},
      {"restoring without a total",
       {Restore::Kind::restoring, 0, 0, 0, 0, {}},
       true,
       {Leading::Kind::progressBar, "", "", 0, 1},
       "Restoring 0 of 0…",
       std::nullopt,
       {}},
      {"succeeded",
       {Restore::Kind::succeeded, 0, 0, 1, 0, {}},
       false,
       {Leading::Kind::symbol, "checkmark.circle.fill", "#8FAF8B", 0, 1},
       "Restored 1 original icons",
       std::nullopt,
       {dismiss}},
      {"succeeded with nothing",
       {Restore::Kind::succeeded, 0, 0, 0, 0, {}},
       false,
       {Leading::Kind::symbol, "checkmark.circle.fill", "#8FAF8B", 0, 1},
       "All icons already use their originals",
       std::nullopt,
       {dismiss}},
      {"partial",
       {Restore::Kind::partial, 0, 0, 1234567, 2, "“Notes” is still changed."},
       false,
       {Leading::Kind::symbol, "exclamationmark.triangle.fill", "#E5C07B", 0, 1},
       "Restored 1234567 icons; 2 still need attention",
       "“Notes” is still changed.",
       {retry, dismiss}},
      {"failed",
       {Restore::Kind::failed, 0, 0, 0, 0, "Wait for the current icon change to finish, then try Restore All again."},
       false,
       {Leading::Kind::symbol, "xmark.circle.fill", "#D94C4C", 0, 1},
       "Wait for the current icon change to finish, then try Restore All again.",
       std::nullopt,
       {retry, dismiss}},
      {"final while still restoring",
       {Restore::Kind::failed, 0, 0, 0, 0, "x"},
       true,
       {Leading::Kind::symbol, "xmark.circle.fill", "#D94C4C", 0, 1},
       "x",
       std::nullopt,
       {retry}},
  };
  for (const Case& c : cases) {
    MainWindowBannerInputs inputs;
    inputs.restoreAllStatus = c.status;
    // Set apart from the status because the two can disagree: in the last case the status is
    // already failed while the restore still runs. The row then keeps Retry but loses its dismiss
    // button, which the same failed status has once the restore is over.
    inputs.isRestoring = c.isRestoring;
    const std::vector<WindowBanner> rows = mainWindowBannerRows(inputs);
    ASSERT_EQ(rows.size(), 1u) << c.name;
    EXPECT_EQ(rows[0].leading, c.leading) << c.name;
    EXPECT_EQ(rows[0].text, c.text) << c.name;
    EXPECT_EQ(rows[0].secondaryLine, c.secondary) << c.name;
    EXPECT_EQ(rows[0].buttons, c.buttons) << c.name;
  }
}

TEST(BannerRules, CountedTextsComeFromTheirPlaceholderKeys) {
  // The keys keep their raw %lld placeholders; numbers go in only through
  // formatLongLongPlaceholders, so a key stays the same string for every count.
  EXPECT_STREQ(countedTextKey(CountedText::restoring), "Restoring %lld of %lld…");
  EXPECT_STREQ(countedTextKey(CountedText::restoredOriginals), "Restored %lld original icons");
  EXPECT_STREQ(countedTextKey(CountedText::restoredPartially), "Restored %lld icons; %lld still need attention");
  // Values fill the placeholders from left to right. The pair covers a negative number and the
  // largest signed 64-bit value, which a narrower integer type would cut off.
  EXPECT_EQ(formatLongLongPlaceholders("%lld of %lld", {-5, 9223372036854775807LL}), "-5 of 9223372036854775807");
  // Missing values leave the remaining placeholders standing, and surplus values are ignored, so a
  // text whose placeholder count doesn't match can't cause a read beyond the list.
  EXPECT_EQ(formatLongLongPlaceholders("%lld of %lld", {1}), "1 of %lld");
  EXPECT_EQ(formatLongLongPlaceholders("no numbers", {1, 2}), "no numbers");
  // Adjacent placeholders are filled separately with nothing inserted between them.
  EXPECT_EQ(formatLongLongPlaceholders("%lld%lld", {1, 2}), "12");
}

TEST(SetupBannerRules, MessageNamesThePaneWithTheTrimmedDisplayName) {
  using Reason = systemicons::SetupGuidePolicy::BannerReason;
  struct Case {
    std::optional<std::string> displayName;
    std::optional<std::string> name;
    Reason reason;
    const char* expected;
  };
  // The display name is tried first, then the name, then "Quillet". Each is trimmed before it is
  // judged: " \t" becomes empty and gives way to " Named\n", shown as "Named", while the space
  // inside "Quill Pro" stays. The reason chooses both the verb and the pane, "Turn on" for Login
  // Items and "Allow" for App Management.
  const Case cases[] = {
      {"Quillet", std::nullopt, Reason::helperApproval, "Turn on Quillet in System Settings \u203A Login Items"},
      {"  Quill Pro \n", std::nullopt, Reason::appManagement,
       "Allow Quill Pro in System Settings \u203A Privacy & Security \u203A App Management"},
      {" \t", " Named\n", Reason::helperApproval, "Turn on Named in System Settings \u203A Login Items"},
      {std::nullopt, "", Reason::appManagement,
       "Allow Quillet in System Settings \u203A Privacy & Security \u203A App Management"},
  };
  for (const Case& c : cases) {
    platform::MainBundleInfo info;
    info.displayName = c.displayName;
    info.name = c.name;
    // Trimming and fallback are tested through displayNameOf; the message function receives the
    // finished name and only places it in the sentence.
    EXPECT_EQ(setupGuideBannerMessage(c.reason, platform::displayNameOf(info)), c.expected);
  }
  // The separator is the single right-pointing angle quotation mark with one space on each side.
  EXPECT_NE(setupGuideBannerMessage(Reason::helperApproval, "Q").find(" \xE2\x80\xBA "), std::string::npos);
  EXPECT_STREQ(kOpenSystemSettingsTitle, "Open System Settings");
}

}  // namespace
}  // namespace quillet::ui
