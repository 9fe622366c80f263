// The message-box presenter of the Finder icon alerts under Qt's offscreen platform: the dialog carries the
// request's texts and buttons, and the answer is the index of the button chosen. Every dialog is answered
// from the event loop it runs in, so no test waits on a person.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "finder/AlertPresenter.h"
#include "ui/MessageBoxAlertPresenter.h"
#include "ui/TestApplication.h"

namespace quillet::ui {
namespace {

using finder::AlertRequest;

// What the test saw of the dialog before it answered it.
struct SeenDialog {
  // Stays false when no dialog was seen. The other fields then still hold their defaults, which is
  // why the tests assert this one before they read them.
  bool shown = false;
  bool onMainThread = false;
  bool applicationModal = false;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  std::string text;
  std::string informativeText;
  std::vector<std::string> buttonTitles;  // in the order of the request, found by title
  // Kept apart from buttonTitles, which holds only titles the request names: an extra button in
  // the dialog shows up in this count alone.
  std::size_t buttonCount = 0;
  std::string defaultButton;
  std::string escapeButton;
};

// The box may have no default or escape button; a null one gives an empty title instead of a
// crash.
std::string titleOf(const QAbstractButton* button) { return button ? button->text().toStdString() : std::string(); }

// Once the presenter's dialog is up, records it into seen and then answers it with act. Polls from the event
// loop that the dialog runs (the main thread's).
void answerNextDialog(const AlertRequest& request, SeenDialog& seen, std::function<void(QMessageBox&)> act) {
  // Call this before runModal(), which does not return until the dialog is answered, and from the
  // main thread, whose event loop has to fire the timer. The timer keeps references to request and
  // seen, so both must outlive the dialog.
  auto* timer = new QTimer(&testApplication());
  timer->setInterval(5);
  QObject::connect(timer, &QTimer::timeout, timer, [timer, &request, &seen, act = std::move(act)] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    // Not up yet: the timer keeps running and looks again 5 ms later.
    if (box == nullptr || !box->isVisible()) return;
    // Stopped before anything else so that one call answers one dialog. The deletion is deferred
    // because this code runs inside the timer's own signal.
    timer->stop();
    timer->deleteLater();
    seen.shown = true;
    // Checks the thread that runs this code as well as the one the box belongs to.
    seen.onMainThread = QThread::currentThread() == testApplication().thread() &&
                        box->thread() == testApplication().thread();
    seen.applicationModal = box->windowModality() == Qt::ApplicationModal || box->parentWidget() == nullptr;
    seen.icon = box->icon();
    seen.text = box->text().toStdString();
    seen.informativeText = box->informativeText().toStdString();
    seen.buttonCount = box->buttons().size();
    // The outer loop goes over the request, so the titles come out in its order however the box
    // arranges its buttons. For kLegacy that is Cancel, then Restore Anyway.
    for (const std::string& title : request.buttons) {
      for (QAbstractButton* button : box->buttons()) {
        if (titleOf(button) == title) seen.buttonTitles.push_back(title);
      }
    }
    seen.defaultButton = titleOf(box->defaultButton());
    seen.escapeButton = titleOf(box->escapeButton());
    // Comes last, since answering ends the dialog that the lines above read.
    act(*box);
  });
  timer->start();
}

// If the title is missing, the test is marked as failed and the box rejected, so that runModal()
// returns instead of waiting for ever.
std::function<void(QMessageBox&)> clickButton(std::string title) {
  return [title](QMessageBox& box) {
    for (QAbstractButton* button : box.buttons()) {
      if (titleOf(button) == title) {
        button->click();
        return;
      }
    }
    ADD_FAILURE() << "no button " << title;
    box.reject();
  };
}

// The key goes to the box itself and not to one of its buttons, so the choice rests on the box's
// default and escape buttons.
std::function<void(QMessageBox&)> pressKey(int key) {
  return [key](QMessageBox& box) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QCoreApplication::sendEvent(&box, &press);
  };
}

// The requests differ in where Cancel stands: absent here, first in the next two, last in
// kCancelLast. They live as long as the program, so the cases and the timer can hold references to
// them.
const AlertRequest kFailure{"Icon Application Failed", "The selected item is not a valid application bundle.", {"OK"}};
const AlertRequest kLegacy{"Current Icon Ownership Cannot Be Verified",
                           "The backup for \"Notes\" was created by an older Quillet version.",
                           {"Cancel", "Restore Anyway"}};
const AlertRequest kDefaultIcon{"Original Icon Backup Unavailable", "Use Default Icon will remove the current icon.",
                                {"Cancel", "Use Default Icon"}};
// Cancel at index 2 keeps the first button and the cancel button apart, which kLegacy cannot do,
// as both are index 0 there. It also covers an empty informative text.
const AlertRequest kCancelLast{"Replace Icon?", "", {"Replace", "Keep Both", "Cancel"}};

class MessageBoxAlerts : public ::testing::Test {
 protected:
  void SetUp() override { testApplication(); }
  MessageBoxAlertPresenter presenter_;
};

TEST_F(MessageBoxAlerts, ShowsAWarningWithTheRequestsTextsAndButtonsAndAnswersThePressedButtonsIndex) {
  struct Case {
    const AlertRequest& request;
    std::string press;
    // The position of the pressed title in request.buttons: Keep Both is 1 in Replace, Keep Both,
    // Cancel.
    int answer;
  };
  const Case cases[] = {{kFailure, "OK", 0},          {kLegacy, "Restore Anyway", 1}, {kLegacy, "Cancel", 0},
                        {kDefaultIcon, "Use Default Icon", 1}, {kCancelLast, "Keep Both", 1},
                        {kCancelLast, "Cancel", 2},     {kCancelLast, "Replace", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.messageText + " / " + c.press);
    // New for each case, so a dialog seen in an earlier round cannot pass for this one.
    SeenDialog seen;
    answerNextDialog(c.request, seen, clickButton(c.press));
    EXPECT_EQ(presenter_.runModal(c.request), c.answer);
    ASSERT_TRUE(seen.shown);
    EXPECT_TRUE(seen.onMainThread);
    EXPECT_TRUE(seen.applicationModal);
    EXPECT_EQ(seen.icon, QMessageBox::Warning);
    EXPECT_EQ(seen.text, c.request.messageText);
    EXPECT_EQ(seen.informativeText, c.request.informativeText);
    EXPECT_EQ(seen.buttonTitles, c.request.buttons);
    EXPECT_EQ(seen.buttonCount, c.request.buttons.size());
    // The first button is the default even where it is Cancel, as in kLegacy.
    EXPECT_EQ(seen.defaultButton, c.request.buttons.front());
  }
}

TEST_F(MessageBoxAlerts, ReturnChoosesTheFirstButtonAndEscapeOrClosingChoosesCancel) {
  struct Case {
    const AlertRequest& request;
    std::function<void(QMessageBox&)> act;
    int answer;
    const char* what;
  };
  // kLegacy answers 0 to both Return and Escape, so the kCancelLast cases are the ones that tell
  // them apart: Return gives 0 and Escape 2. Closing kFailure gives 0, its only button, though it
  // has no Cancel.
  const Case cases[] = {
      {kLegacy, pressKey(Qt::Key_Return), 0, "Return on Cancel first"},
      {kCancelLast, pressKey(Qt::Key_Return), 0, "Return on the first of three"},
      {kLegacy, pressKey(Qt::Key_Escape), 0, "Escape"},
      {kCancelLast, pressKey(Qt::Key_Escape), 2, "Escape with Cancel last"},
      {kCancelLast, [](QMessageBox& box) { box.close(); }, 2, "closing the window"},
      {kCancelLast, [](QMessageBox& box) { box.reject(); }, 2, "rejecting without a button"},
      {kFailure, [](QMessageBox& box) { box.close(); }, 0, "closing the one-button alert"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SeenDialog seen;
    answerNextDialog(c.request, seen, c.act);
    EXPECT_EQ(presenter_.runModal(c.request), c.answer);
    ASSERT_TRUE(seen.shown);
    // The one-button alert has no Cancel to look for, so only its answer is checked.
    if (c.request.buttons.size() > 1) {
      EXPECT_EQ(seen.escapeButton, "Cancel");
    }
  }
}

TEST_F(MessageBoxAlerts, ACallFromAnotherThreadShowsTheDialogOnTheMainThreadAndWaitsForTheAnswer) {
  SeenDialog seen;
  // Set up here on the main thread before the caller starts, so the timer already waits when the
  // dialog appears.
  answerNextDialog(kDefaultIcon, seen, clickButton("Use Default Icon"));
  // The packaged task carries the answer back through a future, which the main thread can poll
  // without blocking.
  std::packaged_task<int()> task([this] { return presenter_.runModal(kDefaultIcon); });
  std::future<int> answer = task.get_future();
  std::thread caller(std::move(task));
  // The main thread runs its event loop until the caller has its answer (a generous deadline, not a measure).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // A zero wait only looks. Blocking on the future would deadlock, as the caller waits for a
  // dialog that needs this thread's event loop.
  while (answer.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  const bool answered = answer.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
  if (!answered) {
    // Unblock the caller before failing: close whatever dialog is up.
    if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
    while (answer.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
  }
  // Joined before the assertion: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the whole process.
  caller.join();
  ASSERT_TRUE(answered);
  // Use Default Icon is the second of the request's two buttons, so the other thread gets 1.
  EXPECT_EQ(answer.get(), 1);
  ASSERT_TRUE(seen.shown);
  EXPECT_TRUE(seen.onMainThread);
  EXPECT_EQ(seen.text, kDefaultIcon.messageText);
}

}  // namespace
}  // namespace quillet::ui
