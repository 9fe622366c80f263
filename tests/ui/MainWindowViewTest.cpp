// The main window's view under Qt's offscreen platform: its layout and sizes, the filter field with Escape and
// its clear/close button, hiding the library panel, the intents that show the panel and act on the next turn,
// the banner rows with their buttons, the setup banner and the title-bar metrics.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>
#include <QProgressBar>
#include <QSplitter>

#include <vector>

#include "mutations/IconMutationCoordinator.h"
#include "restoreall/IconRestoreAllController.h"
#include "ui/ApplyToView.h"
#include "ui/FolderSidebarView.h"
#include "ui/KavroControls.h"
#include "ui/MainWindowTestSupport.h"
#include "ui/QuilletScene.h"
#include "ui/RestoreAllConfirmation.h"
#include "ui/model/KavroPalette.h"

namespace quillet::ui {
namespace {

using app::AppModelIntent;
using Kind = AppModelIntent::Kind;

// Each test gets a world of its own and a real window built over it. The tests act through
// widgets, intents or the model, call world_.settle(), and only then read state that the window
// sets on a later turn. Checks made without settling in between show on purpose that the effect
// was there as soon as the call returned.
class MainWindowView_ : public ::testing::Test {
 protected:
  // makeDependencies() waits for the stores to finish reading before the window is built over
  // them. A failed ASSERT in SetUp keeps the test body from running, so the tests can use view_
  // without checking it again.
  void SetUp() override {
    auto& dependencies = world_.makeDependencies();
    window_ = makeMainWindow(dependencies, world_.options());
    view_ = window_->findChild<MainWindowView*>();
    ASSERT_NE(view_, nullptr);
    window_->show();
    // Qt gives keyboard focus only to widgets of the active window, so the filter test's
    // hasFocus() check depends on this line.
    QApplication::setActiveWindow(window_.get());
    world_.settle();
  }
  // The window goes first, while the world is still whole: its options hold plain pointers to the
  // world's marketplace, proof progress, setup guide and notification centre. The world's
  // destructor then settles the dependencies and removes the folders.
  void TearDown() override { window_.reset(); }

  app::AppModel& appModel() { return *view_->objects().appModel; }
  // sendEvent() delivers straight to the target and returns after it was handled, so the result
  // can be checked without settling. The character comes from text and not from key, which is why
  // the letters below pass with Qt::Key_unknown.
  void typeKey(QWidget* target, int key, const QString& text = {}) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QApplication::sendEvent(target, &release);
  }
  // Gives the kinds in the order of the row widgets. Tests compare the whole vector, so an
  // unexpected extra row fails them as surely as a missing one.
  std::vector<WindowBannerKind> shownRows() {
    std::vector<WindowBannerKind> kinds;
    for (MainWindowBannerRow* row : view_->banners()->rowWidgets()) kinds.push_back(row->row().kind);
    return kinds;
  }

  // Declared before window_ so that it is destroyed after it; members go in reverse order, and the
  // window points into the world.
  windowtest::WindowWorld world_;
  std::unique_ptr<QMainWindow> window_;
  MainWindowView* view_ = nullptr;
};

TEST_F(MainWindowView_, LaysOutItsColumnsWithinTheirWidthsDownToTheMinimumSize) {
  EXPECT_EQ(view_->minimumSize(), QSize(940, 620));
  QSplitter* splitter = view_->splitter();
  // Fatal, because the code below indexes the third widget and the third size.
  ASSERT_EQ(splitter->count(), 3);
  EXPECT_EQ(splitter->widget(0), view_->sidebar());
  EXPECT_EQ(view_->workspace(), view_->folderBrowser());
  EXPECT_EQ(splitter->widget(2), view_->libraryPanel());
  EXPECT_NE(view_->libraryPanel(), nullptr);
  // The smaller size is the tight one. With both side columns at their widest, 168 + 360 = 528, a
  // width of 940 would leave 412 for the workspace, under its 420. So the side columns have to
  // give way there, while at 1100 they can both stay at their maximum and leave about 572.
  for (const QSize size : {QSize(1100, 720), QSize(940, 620)}) {
    view_->resize(size);
    splitter->resize(size.width(), splitter->height());
    world_.settle();
    const QList<int> widths = splitter->sizes();
    EXPECT_GE(widths[0], 148) << size.width();
    EXPECT_LE(widths[0], 168) << size.width();
    EXPECT_GE(widths[1], 420) << size.width();
    EXPECT_GE(widths[2], 300) << size.width();
    EXPECT_LE(widths[2], 360) << size.width();
  }
  // The window cannot be made smaller than its content.
  window_->resize(500, 300);
  world_.settle();
  EXPECT_GE(view_->width(), 940);
  EXPECT_GE(view_->height(), 620);
  // Starts on the home folder with an empty forward history; the menu's flags follow.
  EXPECT_EQ(view_->state().currentFolderPath, (world_.root / "home").string());
  // A single entry, the folder itself, leaves nothing to go back to, so both menu flags below are
  // false at the start.
  EXPECT_EQ(view_->state().navigationStack, std::vector<std::string>{(world_.root / "home").string()});
  EXPECT_FALSE(appModel().canGoBack());
  EXPECT_FALSE(appModel().canGoForward());
  EXPECT_TRUE(appModel().isIconPanelVisible());
  EXPECT_TRUE(appModel().canUseIconPanel());
  EXPECT_EQ(view_->toolbar()->titleLabel()->text(), QStringLiteral("home"));
}

TEST_F(MainWindowView_, TheTitlebarProbeFallsBackOnTheDesktopFrame) {
  // Shown: the first measurement ran on the next turn and found no zoom button.
  EXPECT_EQ(view_->state().titlebar, WindowTitlebarMetrics::fallback());
  // Checked next to the view's state, so that what the probe reported and what the window kept
  // from it have to agree.
  EXPECT_EQ(view_->titlebarProbe().lastReported(), WindowTitlebarMetrics::fallback());
  EXPECT_EQ(view_->toolbar()->height(), 44);
  EXPECT_EQ(view_->toolbar()->controlsRow()->height(), 44);
  // A widget's own position is relative to its parent, so it is mapped to the view to get the
  // distance from the window content's left edge.
  EXPECT_EQ(view_->toolbar()->backButton()->mapTo(view_, QPoint(0, 0)).x(), 12);
}

TEST_F(MainWindowView_, EscapeInTheFilterClosesAndEmptiesItAndTheButtonClearsThenCloses) {
  MainWindowToolbar* toolbar = view_->toolbar();
  EXPECT_TRUE(toolbar->filterButton()->isVisible());
  EXPECT_FALSE(toolbar->filterField()->isVisible());
  toolbar->filterButton()->click();
  // Focus arrives on a later turn than the click, so the focus checks below need the settling.
  world_.settle();
  FilterField* field = toolbar->filterField();
  ASSERT_TRUE(field->isVisible());
  EXPECT_FALSE(toolbar->filterButton()->isVisible());
  EXPECT_TRUE(view_->state().isSearchFocused);
  EXPECT_TRUE(field->lineEdit()->hasFocus());
  EXPECT_EQ(field->borderColor(), KavroPalette::accentRing());
  // One button has two roles, and its tooltip tells which is current: with no text it closes the
  // field, with text it clears it. The checks below follow it from close to clear and back to
  // close.
  EXPECT_EQ(field->clearButton()->toolTip(), QStringLiteral("Close filter"));

  // Each letter goes to the line edit as its own key event, and searchText has followed by the
  // time the loop ends, without a turn of the event loop.
  for (QChar c : QStringLiteral("inv")) typeKey(field->lineEdit(), Qt::Key_unknown, QString(c));
  EXPECT_EQ(view_->state().searchText, "inv");
  EXPECT_EQ(field->clearButton()->toolTip(), QStringLiteral("Clear filter"));
  // With "inv" in the field this click only empties it; the field stays open and the button turns
  // back into the close button.
  field->clearButton()->click();
  EXPECT_EQ(view_->state().searchText, "");
  EXPECT_TRUE(field->isVisible());
  EXPECT_EQ(field->clearButton()->toolTip(), QStringLiteral("Close filter"));

  // Gives Escape some text to drop. One press both empties and hides the field, where the button
  // above only emptied it.
  typeKey(field->lineEdit(), Qt::Key_unknown, QStringLiteral("x"));
  typeKey(field->lineEdit(), Qt::Key_Escape);
  world_.settle();
  EXPECT_EQ(view_->state().searchText, "");
  EXPECT_FALSE(view_->state().isSearchVisible);
  EXPECT_FALSE(view_->state().isSearchFocused);
  EXPECT_FALSE(field->isVisible());
  EXPECT_TRUE(field->lineEdit()->text().isEmpty());
  EXPECT_TRUE(toolbar->filterButton()->isVisible());
  EXPECT_EQ(field->borderColor(), KavroPalette::divider());
}

TEST_F(MainWindowView_, TheFindIntentFocusesTheFieldOnTheNextTurnButNotOnApplyTo) {
  appModel().send(AppModelIntent::of(Kind::focusSearch));
  EXPECT_TRUE(view_->toolbar()->filterField()->isVisible());
  // Showing the field happens within send(), but focusing it waits for the next turn. If focus
  // were taken at once this check would fail, and if it never came the one after settle() would.
  EXPECT_FALSE(view_->state().isSearchFocused);
  world_.settle();
  EXPECT_TRUE(view_->state().isSearchFocused);

  // Leaves the folder with the filter field still open, so the checks below also cover that
  // switching to Apply To hides an open field.
  view_->model().setWorkspaceDestination(rules::WorkspaceDestination::appearance());
  world_.settle();
  EXPECT_EQ(view_->workspace(), view_->applyToView());
  EXPECT_EQ(view_->toolbar()->titleLabel()->text(), QStringLiteral("Apply To"));
  EXPECT_FALSE(view_->toolbar()->filterField()->isVisible());
  EXPECT_FALSE(view_->toolbar()->filterButton()->isVisible());
  appModel().send(AppModelIntent::of(Kind::focusSearch));
  world_.settle();
  // The intent is ignored on this page: the state itself stays closed, not just the widget.
  EXPECT_FALSE(view_->state().isSearchVisible);
  // Back from Apply To returns to the folder.
  EXPECT_TRUE(view_->toolbar()->backButton()->isEnabled());
  // No settling here: the click itself swaps the workspace. Apply To counted as a step that can be
  // gone back from, and with it undone the folder's one-entry history disables the button again.
  view_->toolbar()->backButton()->click();
  EXPECT_EQ(view_->workspace(), view_->folderBrowser());
  EXPECT_FALSE(view_->toolbar()->backButton()->isEnabled());
}

TEST_F(MainWindowView_, HidingThePanelGivesItsWidthToTheWorkspaceAndTellsTheMenu) {
  KavroIconButton* toggle = view_->toolbar()->libraryToggle();
  EXPECT_EQ(toggle->toolTip(), QStringLiteral("Hide icon library"));
  // Read before the click, since the check below compares the workspace with its own earlier width
  // and not with a fixed number.
  const int workspaceBefore = view_->splitter()->sizes()[1];
  toggle->click();
  world_.settle();
  // The panel exists only while it is shown.
  EXPECT_EQ(view_->libraryPanel(), nullptr);
  EXPECT_EQ(view_->splitter()->count(), 2);
  EXPECT_FALSE(appModel().isIconPanelVisible());
  EXPECT_EQ(toggle->toolTip(), QStringLiteral("Show icon library"));
  EXPECT_GT(view_->splitter()->sizes()[1], workspaceBefore);
  // Brings the panel back through the menu's intent, where the button hid it, so both routes are
  // shown to drive the same state.
  appModel().send(AppModelIntent::of(Kind::toggleIconPanel));
  world_.settle();
  // Asked for again instead of kept from before, because the pointer was null while the panel was
  // hidden.
  ASSERT_NE(view_->libraryPanel(), nullptr);
  EXPECT_TRUE(view_->libraryPanel()->isVisible());
  EXPECT_EQ(view_->splitter()->widget(2), view_->libraryPanel());
  EXPECT_TRUE(appModel().isIconPanelVisible());
}

TEST_F(MainWindowView_, IntentsForAHiddenPanelShowItAndReachItOnTheNextTurn) {
  // Records every intent the model sends. The lambda is connected without a receiver object, so it
  // runs during the emission and the list is already filled when send() returns.
  std::vector<AppModelIntent> received;
  QObject::connect(&appModel(), &app::AppModel::intentSent,
                   [&](const AppModelIntent& intent) { received.push_back(intent); });
  struct Case {
    AppModelIntent intent;
    // Null where the world has no counter for the effect; those cases check only how often the
    // intent was sent.
    int* opened;  // what the panel opens when it handles the intent
  };
  const Case cases[] = {{AppModelIntent::of(Kind::importIcon), &world_.iconPickers},
                        {AppModelIntent::of(Kind::importTheme), &world_.themePickers},
                        {AppModelIntent::of(Kind::connectCodex), &world_.codexSheets},
                        {AppModelIntent::showLocalLibrary(42), nullptr},
                        {AppModelIntent::of(Kind::focusIconLibrary), nullptr}};
  for (const Case& c : cases) {
    // Every round starts with the panel shown, at first by the window and later by the previous
    // round's intent, so one click on the toggle hides it.
    view_->toolbar()->libraryToggle()->click();
    world_.settle();
    ASSERT_EQ(view_->libraryPanel(), nullptr);
    // Emptied after the hiding has settled, so that the counts below belong to this round's intent
    // alone.
    received.clear();
    const int openedBefore = c.opened != nullptr ? *c.opened : 0;
    appModel().send(c.intent);
    // Checked before settling: the panel is created within send(), while the intent has gone out
    // only once and has yet to reach it.
    ASSERT_NE(view_->libraryPanel(), nullptr);
    EXPECT_EQ(received.size(), 1u);
    if (c.intent.kind == Kind::showLocalLibrary) {
      // The import is already kept in the model before the panel has been sent anything, 42
      // included.
      EXPECT_EQ(appModel().lastLocalImport(), c.intent);
    }
    world_.settle();
    // Sent once more, now to the shown panel, which acts on it once; the window leaves it there.
    EXPECT_EQ(received, (std::vector<AppModelIntent>{c.intent, c.intent}));
    if (c.opened != nullptr) {
      // Two sends but one opening. For importIcon the counter goes from 0 to 1: the first send
      // found no panel, and only the second reached one.
      EXPECT_EQ(*c.opened, openedBefore + 1);
    }
  }
}

TEST_F(MainWindowView_, BannerRowsFollowTheirInputsAndTheirButtonsAct) {
  EXPECT_FALSE(view_->banners()->isVisible());
  // 3 of 4 is 0.75, which the row shows as 75% in its text and as 750 on its bar, whose value
  // counts in thousandths.
  world_.proof->postUpdate("Verifying icons", 3, 4);
  world_.settle();
  ASSERT_EQ(shownRows(), std::vector<WindowBannerKind>{WindowBannerKind::ownershipProof});
  MainWindowBannerRow* proof = view_->banners()->rowWidget(WindowBannerKind::ownershipProof);
  EXPECT_EQ(proof->textLabel()->text(), QStringLiteral("Verifying icons (75%)…"));
  ASSERT_NE(proof->progressBar(), nullptr);
  EXPECT_EQ(proof->progressBar()->value(), 750);
  proof->buttonFor(WindowBannerAction::cancelOwnershipProof)->click();
  // The world's closure only counts the request and stops nothing, so the progress has to be ended
  // separately by scheduleClear() before the row can go.
  EXPECT_EQ(world_.proofCancels, 1);
  world_.proof->scheduleClear();
  world_.settle();
  EXPECT_TRUE(shownRows().empty());

  // A failed item action shows only while the panel is hidden; its dismiss button clears the feedback.
  using Feedback = mutations::IconActionController::Feedback;
  // The feedback is handed to the controller directly, so no icon change has to fail for real.
  view_->objects().iconActions->showFeedback(Feedback{{}, Feedback::Kind::failed, "Couldn’t change “a”.", {}});
  world_.settle();
  EXPECT_TRUE(shownRows().empty());
  view_->toolbar()->libraryToggle()->click();
  world_.settle();
  ASSERT_EQ(shownRows(), std::vector<WindowBannerKind>{WindowBannerKind::actionFeedback});
  view_->banners()
      ->rowWidget(WindowBannerKind::actionFeedback)
      ->buttonFor(WindowBannerAction::dismissFeedback)
      ->click();
  world_.settle();
  EXPECT_FALSE(view_->objects().iconActions->feedback());
  EXPECT_TRUE(shownRows().empty());
  EXPECT_FALSE(view_->banners()->isVisible());
}

TEST_F(MainWindowView_, TheSetupBannerShowsTheMissingGrantAndOpensItsPane) {
  // The world reports its helper as enabled, so nothing is missing at the start; the denial
  // reported next is what brings the banner up.
  EXPECT_EQ(view_->setupBanner(), nullptr);
  world_.setupGuide->reportAppManagementDenied();
  world_.settle();
  SetupGuideBannerRow* banner = view_->setupBanner();
  ASSERT_NE(banner, nullptr);
  EXPECT_EQ(banner->messageLabel()->text().toStdString(),
            "Allow Quillet in System Settings \u203A Privacy & Security \u203A App Management");
  EXPECT_EQ(banner->button()->text(), QStringLiteral("Open System Settings"));
  // Compared with the count at this moment, so the check measures this click and not anything that
  // opened the pane earlier.
  const int opened = world_.appManagementOpened;
  banner->button()->click();
  EXPECT_EQ(world_.appManagementOpened, opened + 1);
  // The banner sits between the top bar and the split view.
  EXPECT_LT(banner->mapTo(view_, QPoint(0, 0)).y(), view_->splitter()->y());
  EXPECT_GT(banner->mapTo(view_, QPoint(0, 0)).y(), view_->toolbar()->y());
}

TEST_F(MainWindowView_, RestoreAllIsOfferedOnlyWithWorkAndItsRetryOpensTheConfirmation) {
  // Nothing to restore: the button is disabled with its help, and the menu's intent shows no alert.
  KavroIconButton* button = view_->toolbar()->restoreAllButton();
  EXPECT_FALSE(button->isEnabled());
  EXPECT_EQ(button->toolTip(), QStringLiteral("No changed icons to restore"));
  EXPECT_FALSE(appModel().canRestoreAllIcons());
  // The menu's route looks for work first and finds none, so neither the state flag nor a message
  // box appears.
  appModel().send(AppModelIntent::of(Kind::restoreAllOriginalIcons));
  world_.settle();
  EXPECT_FALSE(view_->state().showsRestoreAllConfirmation);
  EXPECT_EQ(view_->restoreAllConfirmation()->messageBox(), nullptr);

  // The status banner's Retry opens the confirmation without a check; Cancel closes it and changes nothing.
  view_->performBannerAction(WindowBannerAction::openRestoreAllConfirmation);
  world_.settle();
  EXPECT_TRUE(view_->state().showsRestoreAllConfirmation);
  // settle() has returned with the box still open, so the box does not block in a loop of its own.
  // Were it run with exec(), settle() would hang here, since nothing in this test answers it from
  // inside.
  QMessageBox* box = view_->restoreAllConfirmation()->messageBox();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->text(), QStringLiteral("Restore all original icons?"));
  ASSERT_NE(view_->restoreAllConfirmation()->cancelButton(), nullptr);
  EXPECT_EQ(view_->restoreAllConfirmation()->cancelButton()->text(), QStringLiteral("Cancel"));
  EXPECT_EQ(view_->restoreAllConfirmation()->restoreAllButton()->text(), QStringLiteral("Restore All"));
  view_->restoreAllConfirmation()->cancelButton()->click();
  world_.settle();
  EXPECT_FALSE(view_->state().showsRestoreAllConfirmation);
  // Closing drops the box as well as the flag, so a box pointer taken earlier must not be used
  // after this.
  EXPECT_EQ(view_->restoreAllConfirmation()->messageBox(), nullptr);
  EXPECT_FALSE(appModel().isRestoringAllIcons());
}

TEST_F(MainWindowView_, ARefusedRunShowsItsStatusRowWithRetryAndDismiss) {
  // An icon change holds an ordinary lease: the controller refuses the confirmed run and reports it.
  mutations::IconMutationCoordinator& coordinator = mutations::IconMutationCoordinator::shared();
  // The coordinator is shared by the whole process and not part of the world, so the lease has to
  // be handed back below or it would still be held in later tests.
  const std::optional<mutations::IconMutationCoordinator::Lease> lease = coordinator.beginLease();
  ASSERT_TRUE(lease);
  view_->performBannerAction(WindowBannerAction::openRestoreAllConfirmation);
  world_.settle();
  ASSERT_NE(view_->restoreAllConfirmation()->restoreAllButton(), nullptr);
  // Click and settling both happen while the lease is held; ending it sooner would let the run
  // start instead of being refused.
  view_->restoreAllConfirmation()->restoreAllButton()->click();
  world_.settle();
  coordinator.endLease(*lease);
  // The refusal leaves no run behind, only the status that the row below shows.
  EXPECT_FALSE(view_->objects().restoreAllController->isRestoring());

  MainWindowBannerRow* row = view_->banners()->rowWidget(WindowBannerKind::restoreAllStatus);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->textLabel()->text(),
            QStringLiteral("Wait for the current icon change to finish, then try Restore All again."));
  // Retry carries the same action that opened the confirmation above, so it leads back to that
  // question and does not restart the run directly.
  ASSERT_NE(row->buttonFor(WindowBannerAction::openRestoreAllConfirmation), nullptr);
  QAbstractButton* dismiss = row->buttonFor(WindowBannerAction::dismissRestoreStatus);
  ASSERT_NE(dismiss, nullptr);
  EXPECT_EQ(dismiss->toolTip(), QStringLiteral("Dismiss restore status"));
  dismiss->click();
  world_.settle();
  // The status is cleared in the controller itself, not merely hidden in the row, so the row has
  // nothing to come back from.
  EXPECT_FALSE(view_->objects().restoreAllController->status());
  EXPECT_EQ(view_->banners()->rowWidget(WindowBannerKind::restoreAllStatus), nullptr);
}

}  // namespace
}  // namespace quillet::ui
