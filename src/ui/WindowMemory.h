#pragma once
// What the platform remembers of the application's window and open panels, in the application's user defaults
// under the platform's own keys (platform/AppKitDefaults.h): the main window's frame under its autosave name, and
// the folder the last file dialog was left in. Main thread only; the defaults are written on a queue of their own.
#include <memory>
#include <string>

class QWidget;

namespace quillet::platform {
class UserDefaults;
}

namespace quillet::ui {

// The frame autosave name of the application's one window, as its single-window scene names it.
inline constexpr const char* kMainWindowAutosaveName = "main-AppWindow-1";

// Gives window the frame stored under autosaveName (kept inside the screen's available area, never below the
// window's minimum size) and stores its frame again whenever it was moved or resized, and when it is hidden.
void autosaveWindowFrame(QWidget& window, std::shared_ptr<platform::UserDefaults> defaults,
                         const std::string& autosaveName = kMainWindowAutosaveName);

}  // namespace quillet::ui
