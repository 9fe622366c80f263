#include "app/QuilletApp.h"

#include <exception>

#include <QCoreApplication>
#include <QTimer>

#include "app/AppLog.h"
#include "app/LaunchMigrations.h"
#include "app/ProcessControl.h"
#include "library/DurableFiles.h"
#include "platform/RunningApplications.h"
#include "platform/iconservices/SimulatedIconServices.h"
#include "platform/qt/QtMainExecutor.h"
#include "toolserver/StdioProxy.h"

namespace quillet::app {

QuilletApp::QuilletApp(Context context) : context_(std::move(context)) {
  // The messages of every store name the application by its bundle's display name; fix it before anything runs.
  library::setAppDisplayName(platform::displayNameOf(context_.bundle));
  // 1. The delegate exists before anything else.
  delegate_ = std::make_unique<QuilletApplicationDelegate>(QuilletApplicationDelegate::Hooks::live());
  // 2. The tool-server proxy wins over everything, maintenance flags included; it ends the process itself.
  if (requestsToolServerProxy(context_.arguments)) toolserver::runMCPStdioProxy();
  // 3-4. Count the maintenance flags; migrations only in a normal start of the production build.
  const int count = maintenanceModeFlagCount(context_.arguments);
  maintenance_ = count > 0;
  // A normal run is the bundle's running application until it ends: a launch asked for meanwhile (the
  // tool-server proxy's) brings nothing up beside it. A test run, which starts no tool server, leaves no record.
  if (!maintenance_ && !isRunningUnitTests(context_.environment)) {
    platform::checkInRunningApplication(platform::runningApplicationRecord(
        context_.paths, context_.bundle.identifier.value_or(std::string(platform::MainBundle::kFallbackIdentifier))));
  }
  if (shouldRunLaunchMigrations(count, isRunningUnitTests(context_.environment), context_.bundle.identifier)) {
    runLaunchMigrations();
  }
  // 5. The composition root is declared here and built on first read (dependencies()).
}

QuilletApp::~QuilletApp() = default;

std::shared_ptr<platform::UserDefaults> QuilletApp::standardDefaults() {
  if (!standardDefaults_) {
    standardDefaults_ = std::make_shared<platform::UserDefaults>(context_.bundle.identifier.value_or("Quillet"),
                                                                 context_.paths.userPreferences());
  }
  return standardDefaults_;
}

void QuilletApp::runLaunchMigrations() {
  const std::string& bundleIdentifier = *context_.bundle.identifier;
  migrateApplicationSupportIdentity(context_.paths.userApplicationSupport());
  // The defaults stand-in throws when it cannot write its file; a migration reports nothing to the start, so
  // such a failure is logged and the next start tries again (the flags were not written).
  try {
    migrateDefaultsIdentity(bundleIdentifier, *standardDefaults());
    migrateModifiedPaths(bundleIdentifier, *standardDefaults());
  } catch (const std::exception& error) {
    AppLog::storage().error("Launch migration of the user defaults failed: {}", {platform::pub(std::string(error.what()))});
  }
}

QuilletApplicationDependencies& QuilletApp::dependencies() {
  if (!dependencies_) {
    CompositionEnvironment environment = CompositionEnvironment::live(
        context_.bundle.identifier, context_.paths, [this] { return standardDefaults(); });
    environment.isRunningUnitTests = isRunningUnitTests(context_.environment);
    environment.alerts = alertPresenter_;
    environment.mainBundlePath = context_.bundle.bundlePath;
    dependencies_ = std::make_unique<QuilletApplicationDependencies>(maintenance_, std::move(environment));
  }
  return *dependencies_;
}

int QuilletApp::run(WindowScene& scene, int& argc, char** argv) {
  if (maintenance_) return runHeadless(argc, argv);
  return scene.run(*this, argc, argv);
}

int QuilletApp::runHeadless(int& argc, char** argv) {
  // No window, no menu: the maintenance modes need only the main thread's event loop.
  QCoreApplication application(argc, argv);
  platform::MainExecutor::setShared(std::make_shared<platform::QtMainExecutor>());
  QTimer::singleShot(0, &application, [this] { delegate_->applicationDidFinishLaunching(); });
  return QCoreApplication::exec();
}

int programMain(int argc, char** argv, WindowScene& scene) {
  std::vector<std::string> arguments(argv, argv + argc);
  setProcessArguments(arguments);
  // Only a normal run opens the user's stores (the tool-server proxy and the maintenance modes touch none): it
  // needs the user Library and the home directory, and without them it ends with one line and EX_CONFIG.
  // The other runs go on without them.
  const bool needsUserLocations = !requestsToolServerProxy(arguments) && maintenanceModeFlagCount(arguments) == 0;
  platform::Paths paths(platform::Paths::systemRootFromEnvironment(), std::filesystem::path());
  try {
    paths = platform::Paths::fromEnvironment();
    if (needsUserLocations) (void)platform::Paths::home();
  } catch (const platform::LocationUnavailable& error) {
    if (needsUserLocations) {
      writeStandardError(std::string("Quillet cannot start: ") + error.what() + "\n");
      return kLocationUnavailableStatus;
    }
  }
  // The system root's IconServices, which every process of the root opens (the proxy talks to none); the
  // administrator lays it out (quillet-iconservices setup). Without it the run goes on and each IconServices
  // request reports that the runtime is missing.
  if (!requestsToolServerProxy(arguments)) {
    try {
      platform::iconservices::SimulatedIconServices::openShared();
    } catch (const std::exception& error) {
      // A root that was never set up says so only in the debug log; a state that exists but cannot be used is an
      // error.
      std::error_code ignored;
      const bool setUp = std::filesystem::exists(
          platform::iconservices::StateFile::forRoot(paths).statePath(), ignored);
      AppLog::icons().log(setUp ? platform::LogLevel::error : platform::LogLevel::debug, "IconServices is unavailable: {}",
                          {platform::pub(std::string(error.what()))});
    }
  }
  QuilletApp app(QuilletApp::Context{std::move(arguments), processEnvironment(), platform::MainBundle::info(),
                                     std::move(paths)});
  return app.run(scene, argc, argv);
}

}  // namespace quillet::app
