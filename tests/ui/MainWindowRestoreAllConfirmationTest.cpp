// The Restore All confirmation under Qt's offscreen platform: the alert attached to the window with its title,
// message and the buttons "Cancel" and the destructive "Restore All" in this order; Cancel, Escape and Return
// start nothing, "Restore All" starts exactly one run; either way the command's flag drops again.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QWidget>

#include <string>
#include <vector>

#include "app/AppModel.h"
#include "ui/RestoreAllConfirmation.h"
#include "ui/TestApplication.h"
#include "ui/model/MainWindowRestoreAll.h"

namespace quillet::ui {
namespace {

// Runs a real RestoreAllConfirmation and MainWindowRestoreAllCommand on a shown window and answers
// the alert by button clicks and key events. The command gets its state from callbacks:
// hasRestorableWork can be switched by a test, the other conditions are fixed to false, and
// beginRestoreAll merely counts. A test opens the alert through the command, lets Qt process its
// events with settle(), answers, settles again and then checks the alert, the command's flag and
// the count.
struct ConfirmationFixture {
  ConfirmationFixture() {
    testApplication();
    MainWindowRestoreAllSources sources;
    sources.itemActionsBusy = [] { return false; };
    sources.themePhaseActive = [] { return false; };
    sources.categoriesBusy = [] { return false; };
    // Read through the fixture on each call, so a test can take the work away after the command
    // was built.
    sources.hasRestorableWork = [this] { return hasRestorableWork; };
    sources.appearanceLoadFailed = [] { return false; };
    sources.isRestoring = [] { return false; };
    sources.holdsOrdinaryLeases = [] { return false; };
    sources.beginRestoreAll = [this] { ++beginCount; };
    command = std::make_unique<MainWindowRestoreAllCommand>(std::move(sources), appModel);
    window.resize(400, 300);
    window.show();
    confirmation = std::make_unique<RestoreAllConfirmation>(&window, *command);
  }
  // The alert's owner goes first, while the window and the command it was given still exist.
  ~ConfirmationFixture() { confirmation.reset(); }

  // Called after each opening or answer, so that queued events are delivered before the result is
  // checked.
  void settle() { QApplication::processEvents(); }

  bool hasRestorableWork = true;
  int beginCount = 0;
  app::AppModel appModel;
  QWidget window;
  std::unique_ptr<MainWindowRestoreAllCommand> command;
  std::unique_ptr<RestoreAllConfirmation> confirmation;
};

TEST(RestoreAllConfirmation, ShowsTheTextsAndTheTwoButtonsInOrder) {
  ConfirmationFixture f;
  EXPECT_EQ(f.confirmation->messageBox(), nullptr);
  f.command->openConfirmation();
  f.settle();
  QMessageBox* box = f.confirmation->messageBox();
  ASSERT_NE(box, nullptr);
  EXPECT_TRUE(box->isVisible());
  EXPECT_EQ(box->parentWidget(), &f.window);
  // Window modality blocks the parent window and not the whole application.
  EXPECT_EQ(box->windowModality(), Qt::WindowModal);
  EXPECT_EQ(box->text().toStdString(), "Restore all original icons?");
  EXPECT_EQ(box->informativeText().toStdString(), kRestoreAllConfirmationMessage);
  const QList<QAbstractButton*> buttons = box->buttons();
  ASSERT_EQ(buttons.size(), 2);
  EXPECT_EQ(buttons[0]->text().toStdString(), "Cancel");
  EXPECT_EQ(box->buttonRole(buttons[0]), QMessageBox::RejectRole);
  EXPECT_EQ(buttons[1]->text().toStdString(), "Restore All");
  EXPECT_EQ(box->buttonRole(buttons[1]), QMessageBox::DestructiveRole);
  EXPECT_EQ(f.confirmation->cancelButton(), buttons[0]);
  EXPECT_EQ(f.confirmation->restoreAllButton(), buttons[1]);
  // Closes the alert so that the fixture is not torn down with it still open.
  f.confirmation->cancelButton()->click();
  f.settle();
}

TEST(RestoreAllConfirmation, CancelClosesTheAlertAndChangesNothing) {
  ConfirmationFixture f;
  f.command->openConfirmation();
  f.settle();
  ASSERT_NE(f.confirmation->cancelButton(), nullptr);
  f.confirmation->cancelButton()->click();
  f.settle();
  EXPECT_EQ(f.confirmation->messageBox(), nullptr);
  EXPECT_FALSE(f.command->showsRestoreAllConfirmation());
  EXPECT_EQ(f.beginCount, 0);
}

TEST(RestoreAllConfirmation, EscapeAndReturnAnswerCancel) {
  for (int key : {Qt::Key_Escape, Qt::Key_Return}) {
    SCOPED_TRACE(key);
    // A fresh fixture for each key, so neither the alert nor the count carries over.
    ConfirmationFixture f;
    f.command->openConfirmation();
    f.settle();
    QMessageBox* box = f.confirmation->messageBox();
    ASSERT_NE(box, nullptr);
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    // Sent to the box itself and not to a button, so the box's own key handling picks the answer:
    // Return goes to the default button, Escape to the escape button. A count of 0 shows that
    // neither is "Restore All". sendEvent delivers at once and takes no ownership, so the event
    // may live on the stack.
    QApplication::sendEvent(box, &press);
    f.settle();
    EXPECT_EQ(f.confirmation->messageBox(), nullptr);
    EXPECT_FALSE(f.command->showsRestoreAllConfirmation());
    EXPECT_EQ(f.beginCount, 0);
  }
}

TEST(RestoreAllConfirmation, RestoreAllStartsExactlyOneRunAndTheIntentCanOpenItAgain) {
  ConfirmationFixture f;
  f.command->handleRestoreAllIntent();
  f.settle();
  ASSERT_NE(f.confirmation->restoreAllButton(), nullptr);
  f.confirmation->restoreAllButton()->click();
  f.settle();
  EXPECT_EQ(f.beginCount, 1);
  EXPECT_FALSE(f.command->showsRestoreAllConfirmation());
  EXPECT_EQ(f.confirmation->messageBox(), nullptr);

  // Nothing left to restore: the menu's intent shows no alert.
  f.hasRestorableWork = false;
  // The intent asks whether there is work to restore; openConfirmation below does not.
  f.command->handleRestoreAllIntent();
  f.settle();
  EXPECT_EQ(f.confirmation->messageBox(), nullptr);

  // Retry in the status banner opens it regardless; a second open while shown makes no second alert.
  f.command->openConfirmation();
  f.command->openConfirmation();
  f.settle();
  ASSERT_NE(f.confirmation->messageBox(), nullptr);
  int alerts = 0;
  for (QObject* child : f.window.children()) {
    // Counts visible boxes alone, so a closed alert that is still a child of the window would not
    // be mistaken for a second one.
    if (auto* box = qobject_cast<QMessageBox*>(child); box && box->isVisible()) ++alerts;
  }
  EXPECT_EQ(alerts, 1);
  f.confirmation->restoreAllButton()->click();
  f.settle();
  // One run from the first alert and one from this one. The second starts although
  // hasRestorableWork is false, so confirming does not check for work again.
  EXPECT_EQ(f.beginCount, 2);
}

}  // namespace
}  // namespace quillet::ui
