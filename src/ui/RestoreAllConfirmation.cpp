#include "ui/RestoreAllConfirmation.h"

#include <QAbstractButton>
#include <QDialogButtonBox>
#include <QMessageBox>
#include <QProxyStyle>
#include <QPushButton>
#include <QWidget>

#include "ui/model/MainWindowRestoreAll.h"

namespace quillet::ui {

namespace {

// The application's style, except that a button box lays its buttons out with the dismissive (cancel) button
// before the destructive one.
class CancelFirstButtonOrder final : public QProxyStyle {
 public:
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* answer) const override {
    if (hint == SH_DialogButtonLayout) return QDialogButtonBox::AndroidLayout;
    return QProxyStyle::styleHint(hint, option, widget, answer);
  }
};

}  // namespace

RestoreAllConfirmation::RestoreAllConfirmation(QWidget* window, MainWindowRestoreAllCommand& command)
    : QObject(window), window_(window), command_(command) {
  connect(&command_, &MainWindowRestoreAllCommand::showsRestoreAllConfirmationChanged, this, [this](bool shows) {
    if (shows) {
      present();
    } else if (box_) {
      box_->reject();
    }
  });
  if (command_.showsRestoreAllConfirmation()) present();
}

RestoreAllConfirmation::~RestoreAllConfirmation() {
  if (box_) {
    box_->disconnect(this);
    delete box_.data();
  }
}

QAbstractButton* RestoreAllConfirmation::cancelButton() const { return box_ ? cancel_ : nullptr; }
QAbstractButton* RestoreAllConfirmation::restoreAllButton() const { return box_ ? restoreAll_ : nullptr; }

void RestoreAllConfirmation::present() {
  if (box_) return;
  auto* box = new QMessageBox(window_);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  box->setIcon(QMessageBox::Warning);
  box->setText(QString::fromUtf8(kRestoreAllConfirmationTitle));
  box->setInformativeText(QString::fromUtf8(kRestoreAllConfirmationMessage));
  cancel_ = box->addButton(QString::fromUtf8(kRestoreAllCancelButtonTitle), QMessageBox::RejectRole);
  restoreAll_ = box->addButton(QString::fromUtf8(kRestoreAllConfirmButtonTitle), QMessageBox::DestructiveRole);
  // Return and Escape both answer Cancel: the destructive choice is only ever an explicit click.
  box->setDefaultButton(static_cast<QPushButton*>(cancel_));
  box->setEscapeButton(cancel_);
  // The platform's button layouts put a destructive button before Cancel; this alert shows Cancel first, then
  // Restore All, left to right, whatever the desktop.
  if (auto* buttons = box->findChild<QDialogButtonBox*>()) {
    auto* order = new CancelFirstButtonOrder;
    order->setParent(buttons);
    buttons->setStyle(order);
  }
  box_ = box;
  connect(box, &QMessageBox::finished, this, [this, box] { dismissed(box->clickedButton()); });
  box->open();
}

void RestoreAllConfirmation::dismissed(QAbstractButton* clicked) {
  const bool confirmed = clicked != nullptr && clicked == restoreAll_;
  box_ = nullptr;
  cancel_ = nullptr;
  restoreAll_ = nullptr;
  command_.confirmationClosed(confirmed);
}

}  // namespace quillet::ui
