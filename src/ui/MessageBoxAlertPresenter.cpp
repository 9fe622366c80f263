/*
 * Shows an alert request as a modal message box and turns the user's choice into an index into the
 * request's button list. A call on the application's thread runs the box directly, while another
 * thread queues it there and blocks for the result. One fallback index covers both a dialog that
 * ends without a known button and one that can't be shown.
 */
#include "ui/MessageBoxAlertPresenter.h"

#include <algorithm>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>

namespace quillet::ui {

namespace {

constexpr const char* kCancelTitle = "Cancel";

// The answer of a dialog that was closed without a button.
int dismissalAnswer(const finder::AlertRequest& request) {
  // The buttons "Replace" and "Cancel" give 1; "OK" alone, or an empty list, gives 0.
  const auto cancel = std::find(request.buttons.begin(), request.buttons.end(), kCancelTitle);
  return cancel == request.buttons.end() ? 0 : static_cast<int>(cancel - request.buttons.begin());
}

int runOnThisThread(const finder::AlertRequest& request) {
  QMessageBox box(QMessageBox::Warning, QString(), QString::fromStdString(request.messageText), QMessageBox::NoButton);
  box.setInformativeText(QString::fromStdString(request.informativeText));
  std::vector<QPushButton*> buttons;
  for (std::size_t index = 0; index < request.buttons.size(); ++index) {
    const std::string& title = request.buttons[index];
    const QMessageBox::ButtonRole role = title == kCancelTitle ? QMessageBox::RejectRole
                                         : index == 0          ? QMessageBox::AcceptRole
                                                               : QMessageBox::ActionRole;
    QPushButton* button = box.addButton(QString::fromStdString(title), role);
    if (title == kCancelTitle) box.setEscapeButton(button);
    buttons.push_back(button);
  }
  if (!buttons.empty()) box.setDefaultButton(buttons.front());
  box.exec();
  // The index follows the order of creation, because the platform may lay the buttons out
  // differently by role. A null button, or the one Qt adds to a box that has none, isn't found
  // here.
  const auto chosen = std::find(buttons.begin(), buttons.end(), box.clickedButton());
  if (chosen == buttons.end()) return dismissalAnswer(request);
  return static_cast<int>(chosen - buttons.begin());
}

}  // namespace

int MessageBoxAlertPresenter::runModal(const finder::AlertRequest& request) {
  QCoreApplication* application = QCoreApplication::instance();
  if (qobject_cast<QApplication*>(application) == nullptr) return dismissalAnswer(request);
  if (QThread::currentThread() == application->thread()) return runOnThisThread(request);
  int answer = dismissalAnswer(request);
  // Blocking on a call queued to one's own thread would deadlock, hence the thread check before
  // this. The wait also keeps the captured request reference valid.
  QMetaObject::invokeMethod(
      application, [&request] { return runOnThisThread(request); }, Qt::BlockingQueuedConnection, &answer);
  return answer;
}

}  // namespace quillet::ui
