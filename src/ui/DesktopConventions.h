#pragma once
// Small conventions of this desktop that several views share: how a key equivalent is written, and where a file
// dialog opens. Main thread only.
#include <QString>

#include "app/AppModel.h"

namespace quillet::ui {

// The key equivalent of the menu command that sends intent, in this platform's own modifier names ("Ctrl+K");
// empty when the command has none.
QString menuShortcutHint(app::AppModelIntent::Kind intent);

// The folder a file dialog opens in: the one the last dialog was left in, else the user's home folder.
QString fileDialogDirectory();
// Remembers the folder of the file (or the folder itself) a dialog was left with.
void rememberFileDialogDirectory(const QString& fileOrFolder);

}  // namespace quillet::ui
