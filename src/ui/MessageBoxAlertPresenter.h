#pragma once
// The alerts of the Finder icon roads as warning message boxes. Each alert is an application-modal dialog with
// the message as its text, the informative text below it and the buttons in the order given; the first button
// is the default (Return), a "Cancel" button answers Escape. The dialog always runs on the main thread: a call
// from another thread waits there until the user has answered.
#include "finder/AlertPresenter.h"

namespace quillet::ui {

class MessageBoxAlertPresenter final : public finder::AlertPresenter {
 public:
  // The index of the chosen button. A dialog closed without a button (or one that cannot be shown because no
  // application object exists) answers as its "Cancel" button, or as the first button when it has none.
  int runModal(const finder::AlertRequest& request) override;
};

}  // namespace quillet::ui
