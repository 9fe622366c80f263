#pragma once
// The application's one scene: the main window (1100 × 720 by default, never smaller than its content) with the
// menu commands built from the navigation model's command list, and the event loop that feeds the delegate
// its launch and activation callbacks.
#include <memory>
#include <vector>

#include "app/QuilletApp.h"
#include "ui/MainWindowView.h"

class QMainWindow;
class QMenuBar;
class QAction;
class QGuiApplication;

namespace quillet::ui {

inline constexpr int kDefaultWindowWidth = 1100;
inline constexpr int kDefaultWindowHeight = 720;

class QuilletScene final : public app::WindowScene {
 public:
  int run(app::QuilletApp& app, int& argc, char** argv) override;
};

// The main window for the composition root: with a normal run its content is the root view (MainWindowView,
// built with options completed by windowOptions) and its menu bar carries the commands; in a maintenance run
// the content is an empty 1 × 1 view and no command is added. Needs a QApplication.
std::unique_ptr<QMainWindow> makeMainWindow(const app::QuilletApplicationDependencies& dependencies,
                                            MainWindowView::Options options = {});

// Fills every input of options that is still empty and that the composition root answers for, from what it
// built and the places it was built over: the test-run flag and the home folder the window starts on; the
// library panel's images (the icon manager's image cache for library files, the catalog loader over the
// marketplace's catalog service) and its highlight classifier (this user's folders and platform root); the
// folder browser's tile icons (the workspace of the root's platform root, with application bundles as
// IconServices shows them). Inputs already set stay as they are.
MainWindowView::Options windowOptions(const app::QuilletApplicationDependencies& dependencies,
                                      MainWindowView::Options options = {});

// The application's window as a normal run opens it: the Finder icon roads show their alerts in message boxes,
// and the window is made from the application's composition root (built here on first use).
std::unique_ptr<QMainWindow> makeApplicationWindow(app::QuilletApp& app);

// Adds the command menus to menuBar for model and keeps titles and enabled states current with its flags.
// Answers the command actions in the order of app::quilletCommands.
std::vector<QAction*> installQuilletCommands(QMenuBar& menuBar, app::AppModel& model);

// Forwards the application's activation changes and its termination to the delegate.
void forwardApplicationEvents(QGuiApplication& application, app::QuilletApplicationDelegate& delegate);

// Gives the delegate the process-wide window settings of this platform.
void installPlatformSettings(app::QuilletApplicationDelegate& delegate);

}  // namespace quillet::ui
