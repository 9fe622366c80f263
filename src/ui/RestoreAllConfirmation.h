#pragma once
// The Restore All confirmation: a window-modal message box attached to the main window, shown while the
// command's showsRestoreAllConfirmation is true. Its buttons, in order: "Cancel" (cancel role, does nothing) and
// the destructive "Restore All" (starts the run). Closing it in any way clears the command's flag.
#include <QMessageBox>
#include <QObject>
#include <QPointer>

class QAbstractButton;
class QWidget;

namespace quillet::ui {

class MainWindowRestoreAllCommand;

class RestoreAllConfirmation final : public QObject {
  Q_OBJECT

 public:
  // window: the main window the alert is attached to; command must outlive this object.
  RestoreAllConfirmation(QWidget* window, MainWindowRestoreAllCommand& command);
  ~RestoreAllConfirmation() override;

  // The alert while it is shown, else null.
  QMessageBox* messageBox() const { return box_; }
  QAbstractButton* cancelButton() const;
  QAbstractButton* restoreAllButton() const;

 private:
  void present();
  void dismissed(QAbstractButton* clicked);

  QWidget* window_;
  MainWindowRestoreAllCommand& command_;
  QPointer<QMessageBox> box_;
  QAbstractButton* cancel_ = nullptr;
  QAbstractButton* restoreAll_ = nullptr;
};

}  // namespace quillet::ui
