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
// built with options) and its menu bar carries the commands; in a maintenance run the content is an empty
// 1 × 1 view and no command is added. Needs a QApplication.
std::unique_ptr<QMainWindow> makeMainWindow(const app::QuilletApplicationDependencies& dependencies,
                                            MainWindowView::Options options = {});

// Adds the command menus to menuBar for model and keeps titles and enabled states current with its flags.
// Answers the command actions in the order of app::quilletCommands.
std::vector<QAction*> installQuilletCommands(QMenuBar& menuBar, app::AppModel& model);

// Forwards the application's activation changes and its termination to the delegate.
void forwardApplicationEvents(QGuiApplication& application, app::QuilletApplicationDelegate& delegate);

// Gives the delegate the process-wide window settings of this platform.
void installPlatformSettings(app::QuilletApplicationDelegate& delegate);

}  // namespace quillet::ui
