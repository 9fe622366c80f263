#pragma once
// Small conventions of this desktop that several views share: how a key equivalent is written, and where a file
// dialog opens. Main thread only.
#include <memory>
#include <string>

#include <QString>

#include "app/AppModel.h"

namespace quillet::platform {
class UserDefaults;
}

namespace quillet::ui {

// The key equivalent of the menu command that sends intent, in this platform's own modifier names ("Ctrl+K");
// empty when the command has none.
QString menuShortcutHint(app::AppModelIntent::Kind intent);

// The folder a file dialog opens in: the one the last dialog was left in (kept, once useOpenPanelDefaults was
// called, in the application's defaults as the platform's open panel keeps it, so it lasts across launches),
// else the user's home folder.
QString fileDialogDirectory();
// Remembers the folder of the file (or the folder itself) a dialog was left with.
void rememberFileDialogDirectory(const QString& fileOrFolder);
// From now on file dialogs read and store their folder in these defaults (home: the folder "~" stands for).
void useOpenPanelDefaults(std::shared_ptr<platform::UserDefaults> defaults, std::string home);

}  // namespace quillet::ui
