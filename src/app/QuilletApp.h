#pragma once
// The application value and the process entry. QuilletApp decides the launch mode before anything else runs:
// "--mcp" anywhere hands the process to the tool-server proxy; otherwise the maintenance flags are counted, the
// launch migrations run in a normal start of the production build, and the composition root is declared (it
// is built the first time the window scene reads it, and builds nothing in a maintenance run).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/LaunchModes.h"
#include "app/QuilletApplicationDelegate.h"
#include "app/QuilletApplicationDependencies.h"
#include "platform/MainBundle.h"
#include "platform/Paths.h"
#include "platform/UserDefaults.h"

namespace quillet::finder {
class AlertPresenter;
}

namespace quillet::app {

class QuilletApp;

// The window layer: creates the GUI application object, gives the delegate its platform settings, builds the
// one window from the composition root and runs the event loop. Only normal runs reach it.
class WindowScene {
 public:
  virtual ~WindowScene() = default;
  virtual int run(QuilletApp& app, int& argc, char** argv) = 0;
};

class QuilletApp final {
 public:
  struct Context {
    std::vector<std::string> arguments;
    EnvironmentLookup environment;
    platform::MainBundleInfo bundle;
    platform::Paths paths;
  };

  // With "--mcp" among the arguments this never returns.
  explicit QuilletApp(Context context);
  ~QuilletApp();

  QuilletApplicationDelegate& delegate() { return *delegate_; }
  bool isMaintenanceRun() const { return maintenance_; }
  const Context& context() const { return context_; }
  // The standard user defaults of the application's domain, opened on first use.
  std::shared_ptr<platform::UserDefaults> standardDefaults();
  // The dialog that shows the alerts of the Finder icon roads; the window layer sets it before it first reads
  // the composition root.
  void setAlertPresenter(std::shared_ptr<finder::AlertPresenter> alerts) { alertPresenter_ = std::move(alerts); }
  // The composition root; the first call builds it.
  QuilletApplicationDependencies& dependencies();

  // Runs the process: a maintenance run gets a headless event loop that only the delegate's launch step uses;
  // a normal run goes to the window scene. Answers the exit status.
  int run(WindowScene& scene, int& argc, char** argv);

 private:
  void runLaunchMigrations();
  int runHeadless(int& argc, char** argv);

  Context context_;
  std::unique_ptr<QuilletApplicationDelegate> delegate_;
  bool maintenance_ = false;
  std::shared_ptr<platform::UserDefaults> standardDefaults_;
  std::shared_ptr<finder::AlertPresenter> alertPresenter_;
  std::unique_ptr<QuilletApplicationDependencies> dependencies_;
};

// The exit status of a normal run whose user Library or home directory cannot be known (EX_CONFIG).
inline constexpr int kLocationUnavailableStatus = 78;

// The process entry: records the arguments, builds QuilletApp and runs it. A normal run without a user Library
// or home directory writes "Quillet cannot start: <reason>" and answers kLocationUnavailableStatus.
int programMain(int argc, char** argv, WindowScene& scene);

}  // namespace quillet::app
