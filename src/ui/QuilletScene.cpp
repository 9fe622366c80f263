/*
 * Brings the application up on Qt: it creates the application object, installs the main-thread
 * executor and platform hooks, lets the delegate finish launching, and then builds and shows the
 * main window before entering the event loop. The window takes its content, menus and icon from
 * the dependencies, with unset view options filled in first. Menu actions send intents to the app
 * model, and the model's flag changes come back to update those actions. Application state changes
 * and quitting are passed on to the delegate.
 */
#include "ui/QuilletScene.h"

#include <map>

#include <QAction>
#include <QApplication>
#include <QKeySequence>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QStyle>
#include <QWidget>

#include "app/QuilletCommands.h"
#include "catalog/MarketplaceStore.h"
#include "finder/IconManager.h"
#include "rules/IconTargetClassifier.h"
#include "ui/model/ImageProvider.h"
#include "platform/qt/QtMainExecutor.h"
#include "ui/MessageBoxAlertPresenter.h"
#include "ui/DesktopConventions.h"
#include "ui/WindowMemory.h"
#include "iconservices/ApplicationIconLookup.h"
#include "platform/Dispatch.h"
#include <QPointer>
#include <QIcon>
#include <QPixmap>

namespace quillet::ui {

namespace {

QString qText(const std::string& text) { return QString::fromStdString(text); }

void applyCommand(QAction& action, const app::MenuCommand& command) {
  action.setText(qText(command.title));
  action.setEnabled(command.enabled);
}

}  // namespace

std::vector<QAction*> installQuilletCommands(QMenuBar& menuBar, app::AppModel& model) {
  std::map<app::MenuPlace, QMenu*> menus;
  // The order of this list is the order of the menus in the bar. A command whose place isn't
  // listed here makes the lookup below throw, so a new place has to be added to both.
  for (app::MenuPlace place : {app::MenuPlace::newItemGroup, app::MenuPlace::textEditing, app::MenuPlace::sidebar,
                               app::MenuPlace::goMenu}) {
    menus[place] = menuBar.addMenu(qText(app::menuTitle(place)));
  }
  std::vector<QAction*> actions;
  for (const app::MenuCommand& command : app::quilletCommands(model.flags())) {
    QMenu* menu = menus.at(command.place);
    if (command.dividerBefore) menu->addSeparator();
    QAction* action = menu->addAction(qText(command.title));
    if (command.shortcut) action->setShortcut(QKeySequence(qText(command.shortcut->portableText())));
    applyCommand(*action, command);
    const app::AppModelIntent intent = command.intent;
    // The intent is copied into the handler because the command it comes from lives only as long
    // as the loop. With the model as context, the connection ends when the model is destroyed.
    QObject::connect(action, &QAction::triggered, &model, [&model, intent] { model.send(intent); });
    actions.push_back(action);
  }
  // Commands and actions are paired by position, so quilletCommands must return the same entries
  // in the same order whatever the flags are. Title and enabled state are renewed; shortcut,
  // separator and intent stay as installed. The bound on both sizes prevents an overrun but can't
  // detect a changed order. The menu bar is the context, so the handler goes away with the menus
  // that own the actions.
  QObject::connect(&model, &app::AppModel::flagsChanged, &menuBar, [&model, actions] {
    const std::vector<app::MenuCommand> commands = app::quilletCommands(model.flags());
    for (std::size_t index = 0; index < commands.size() && index < actions.size(); ++index) {
      applyCommand(*actions[index], commands[index]);
    }
  });
  // The standard application menu's last item lives in the File menu on this platform.
  QMenu* file = menus.at(app::MenuPlace::newItemGroup);
  file->addSeparator();
  QAction* quit = file->addAction(QStringLiteral("Quit Quillet"));
  quit->setShortcut(QKeySequence(QStringLiteral("Ctrl+Q")));
  // Queued, so quitting starts from the event loop after the menu has finished handling the click.
  QObject::connect(quit, &QAction::triggered, qApp, &QCoreApplication::quit, Qt::QueuedConnection);
  // The quit action is left out of the result, which holds one action per command in command
  // order.
  return actions;
}

// Fills in only what the caller left unset, so a test's replacements survive. The options are
// taken by value and returned, which leaves the caller's copy unchanged.
MainWindowView::Options windowOptions(const app::QuilletApplicationDependencies& dependencies,
                                      MainWindowView::Options options) {
  const app::CompositionEnvironment& environment = dependencies.environment();
  const platform::Paths& paths = environment.paths;
  const std::string home = dependencies.homeDirectory().string();
  if (!options.isRunningUnitTests) options.isRunningUnitTests = environment.isRunningUnitTests;
  if (options.homePath.empty()) options.homePath = home;

  ImageSources& images = options.libraryPanel.images;
  if (!images.cachedImage) {
    if (std::shared_ptr<finder::IconManager> icons = dependencies.iconManager()) {
      // The lambda shares ownership of the icon manager, so the manager lives as long as the image
      // source does. Without a manager, cachedImage stays empty.
      images.cachedImage = [icons](const std::string& fileURL, double pointSize) {
        return icons->cachedImage(fileURL, pointSize);
      };
    }
  }
  if (images.catalogImages.catalog == nullptr) {
    catalog::MarketplaceStore& marketplace =
        options.marketplace != nullptr ? *options.marketplace : catalog::MarketplaceStore::shared();
    // This is a plain pointer into the marketplace store, so the store has to outlive the views
    // that use these options.
    images.catalogImages.catalog = &marketplace.networkService();
  }
  if (!options.libraryPanel.model.makeClassifier) {
    // Home and paths are captured by copy because the factory is called after this function has
    // returned. The home folder is the dependencies' one, even when options.homePath names
    // another.
    options.libraryPanel.model.makeClassifier = [home, paths] {
      return rules::IconTargetClassifier::forHomeDirectory(home, paths);
    };
  }
  if (options.folderBrowser.iconRenderer == nullptr) {
    options.folderBrowser.iconRenderer = &FileIconRenderer::forPaths(paths);
  }
  return options;
}

namespace {

// The window shows the icon IconServices shows for the running bundle, looked up off the main thread.
void showApplicationIcon(QMainWindow& window, const app::QuilletApplicationDependencies& dependencies) {
  const std::optional<std::filesystem::path>& bundle = dependencies.environment().mainBundlePath;
  if (!bundle) return;
  // The lookup may finish after the window is gone. The guarded pointer is then null, and the
  // result is dropped on the main thread.
  QPointer<QMainWindow> shown(&window);
  platform::DispatchQueue::global(platform::QualityOfService::utility)
      .async([shown, paths = dependencies.environment().paths, bundle = bundle->string()] {
        // The worker handles a QImage, which may be used off the main thread; the QPixmap is made
        // only in the queued call, since pixmaps belong to the GUI thread.
        QImage image = iconservices::lookUpApplicationIcon(paths, bundle, 256).image;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [shown, image = std::move(image)] {
              // A null image leaves the window's present icon in place.
              if (!shown.isNull() && !image.isNull()) shown->setWindowIcon(QIcon(QPixmap::fromImage(image)));
            },
            Qt::QueuedConnection);
      });
}

}  // namespace

// With normal dependencies the window gets the full view and the command menus; without them it
// holds a one-point blank widget and no menus. The central widget belongs to the window once it is
// set.
std::unique_ptr<QMainWindow> makeMainWindow(const app::QuilletApplicationDependencies& dependencies,
                                            MainWindowView::Options options) {
  auto window = std::make_unique<QMainWindow>();
  window->setWindowTitle(QStringLiteral("Quillet"));
  if (const auto& normal = dependencies.normal()) {
    window->setCentralWidget(new MainWindowView(*normal, windowOptions(dependencies, std::move(options))));
    installQuilletCommands(*window->menuBar(), *normal->appModel);
  } else {
    auto* empty = new QWidget;
    empty->setFixedSize(1, 1);
    window->setCentralWidget(empty);
  }
  window->resize(kDefaultWindowWidth, kDefaultWindowHeight);
  if (dependencies.normal()) {
    // The platform remembers the window's frame and the open panels' folder in the application's defaults.
    std::shared_ptr<platform::UserDefaults> defaults =
        options.defaults ? options.defaults
                         : (dependencies.environment().standardDefaults ? dependencies.environment().standardDefaults()
                                                                        : nullptr);
    if (defaults) {
      autosaveWindowFrame(*window, defaults);
      useOpenPanelDefaults(defaults, dependencies.environment().homeDirectory.string());
    }
  }
  showApplicationIcon(*window, dependencies);
  return window;
}

void installPlatformSettings(app::QuilletApplicationDelegate& delegate) {
  app::QuilletApplicationDelegate::Hooks& hooks = delegate.hooks();
  // Windows here never merge into tabs on their own, so there is nothing to switch off.
  hooks.disableAutomaticWindowTabbing = [] {};
  hooks.useLightAppearance = [] {
    QApplication::setStyle(QStringLiteral("Fusion"));
    // The palette is read from the style set just before, so these two calls must keep their
    // order.
    QApplication::setPalette(QApplication::style()->standardPalette());
  };
  hooks.prohibitActivation = [] {};
}

void forwardApplicationEvents(QGuiApplication& application, app::QuilletApplicationDelegate& delegate) {
  // Starts as false, so the first activation is reported. The flag is shared with the handler
  // because it must outlast this function.
  auto active = std::make_shared<bool>(false);
  QObject::connect(&application, &QGuiApplication::applicationStateChanged, &application,
                   [&delegate, active](Qt::ApplicationState state) {
                     const bool nowActive = state == Qt::ApplicationActive;
                     // Qt has several states that aren't active. Going from active to inactive to
                     // hidden reports one resignation, as the second step finds the flag already
                     // false.
                     if (nowActive == *active) return;
                     *active = nowActive;
                     if (nowActive) {
                       delegate.applicationDidBecomeActive();
                     } else {
                       delegate.applicationDidResignActive();
                     }
                   });
  // The delegate is captured by reference in both handlers and so must outlive the application
  // object.
  QObject::connect(&application, &QCoreApplication::aboutToQuit, &application,
                   [&delegate] { delegate.applicationWillTerminate(); });
}

std::unique_ptr<QMainWindow> makeApplicationWindow(app::QuilletApp& app) {
  // The Finder icon roads show their alerts in message boxes.
  app.setAlertPresenter(std::make_shared<MessageBoxAlertPresenter>());
  // The presenter is set before the dependencies are read for the window.
  return makeMainWindow(app.dependencies());
}

// The application object comes first because widgets can't exist without it, and the window is
// declared later so that it is destroyed earlier. The argc reference and argv must stay valid for
// the whole run, as QApplication keeps using them.
int QuilletScene::run(app::QuilletApp& app, int& argc, char** argv) {
  QApplication application(argc, argv);
  platform::MainExecutor::setShared(std::make_shared<platform::QtMainExecutor>());
  app::QuilletApplicationDelegate& delegate = app.delegate();
  installPlatformSettings(delegate);
  delegate.applicationDidFinishLaunching();

  // Connected before the window is shown, so the activation that showing it brings reaches the
  // delegate after its launch step.
  forwardApplicationEvents(application, delegate);

  std::unique_ptr<QMainWindow> window = makeApplicationWindow(app);
  window->show();
  return QApplication::exec();
}

}  // namespace quillet::ui
