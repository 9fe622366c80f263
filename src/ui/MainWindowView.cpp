/*
 * Joins the window's model, its widgets and the application's stores. Store signals, intents and
 * user actions mostly end in refresh(), which recomputes the toolbar, workspace, icon panel and
 * lower banners from the current state. Construction order matters: the model comes first, then
 * bindRestoreAll() makes the command and lifecycle, buildLayout() hands the command to the
 * widgets, and connectInputs() and the first refresh() need all of them. The lifecycle's appear
 * steps wait until the window is shown and the icon library, appearance and category stores have
 * finished reading. Work that must not run inside the current event goes through nextTurn().
 */
#include "ui/MainWindowView.h"

#include <utility>

#include <QHideEvent>

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QSplitter>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "app/AppLog.h"
#include "app/LaunchModes.h"
#include "catalog/MarketplaceStore.h"
#include "categories/CategoryIconController.h"
#include "finder/ApplicationFoldersManager.h"
#include "iconservices/KavroIconServicesBridge.h"
#include "library/IconStorage.h"
#include "mutations/IconMutationCoordinator.h"
#include "platform/MainBundle.h"
#include "platform/Paths.h"
#include "ui/model/MainWindowAutomation.h"
#include "platform/NotificationCenter.h"
#include "restoreall/IconRestoreAllController.h"
#include "rules/AppearanceRootMonitor.h"
#include "rules/AppearanceStore.h"
#include "ui/ApplyToView.h"
#include "ui/FolderSidebarView.h"
#include "ui/KavroControls.h"
#include "ui/RestoreAllConfirmation.h"
#include "ui/model/FavoritesStore.h"
#include "ui/model/KavroPalette.h"
#include "ui/model/RuleLocations.h"

namespace quillet::ui {

namespace {

// The three pane minimums, 148 + 420 + 300 = 868, and the two splitter handles of width 1 fit into
// the minimum window width of 940, so the icon panel can open in the smallest window.
constexpr int kMinimumWidth = 940;
constexpr int kMinimumHeight = 620;
constexpr int kSidebarMinimum = 148;
constexpr int kSidebarIdeal = 160;
constexpr int kSidebarMaximum = 168;
constexpr int kWorkspaceMinimum = 420;
constexpr int kPanelMinimum = 300;
constexpr int kPanelIdeal = 320;
constexpr int kPanelMaximum = 360;

void fill(QWidget& widget, const QColor& color) {
  // A plain child widget does not paint its Window colour unless this is set; the palette alone
  // would have no visible effect.
  widget.setAutoFillBackground(true);
  QPalette palette = widget.palette();
  palette.setColor(QPalette::Window, color);
  widget.setPalette(palette);
}

TitlebarGeometry desktopFrameGeometry(const QWidget& content) {
  // The desktop draws the window's frame and its buttons: there is no zoom button inside the content.
  const QWidget* window = content.window();
  const bool fullScreen = window != nullptr && window->isFullScreen();
  return {static_cast<double>(content.height()), static_cast<double>(content.height()), std::nullopt, fullScreen};
}

// The model holds the selection as filesystem paths and the folder bindings hold it as strings.
// This function and the next convert between the two, and the sets stay free of duplicates either
// way.
std::set<std::string> pathTexts(const std::set<std::filesystem::path>& items) {
  std::set<std::string> texts;
  for (const auto& item : items) texts.insert(item.string());
  return texts;
}

std::set<std::filesystem::path> paths(const std::set<std::string>& texts) {
  return {texts.begin(), texts.end()};
}

}  // namespace

MainWindowView::MainWindowView(const Objects& objects, QWidget* parent) : MainWindowView(objects, Options{}, parent) {}

// Each option the caller left unset gets the application's own object or value, so a caller can
// replace single ones. The pointers are borrowed and must outlive the view, since the destructor
// still calls the proof progress and the setup guide.
MainWindowView::MainWindowView(const Objects& objects, Options options, QWidget* parent)
    : QWidget(parent), objects_(objects), options_(std::move(options)) {
  setObjectName(QStringLiteral("MainWindowView"));
  // This tests whether a value is present, not whether it is true, so an explicit false from the
  // caller is kept. Later code dereferences the optional without checking and relies on it being
  // filled here.
  if (!options_.isRunningUnitTests) options_.isRunningUnitTests = app::isRunningUnitTests();
  if (options_.homePath.empty()) options_.homePath = mainWindowHomePath();
  if (options_.combinedAppsKey.empty()) options_.combinedAppsKey = finder::ApplicationFoldersManager::kCombinedAppsKey;
  if (options_.marketplace == nullptr) options_.marketplace = &catalog::MarketplaceStore::shared();
  if (options_.proofProgress == nullptr) {
    options_.proofProgress = &systemicons::SystemIconOwnershipProofProgress::shared();
  }
  if (options_.setupGuide == nullptr) options_.setupGuide = &systemicons::SetupGuideController::shared();
  if (options_.notificationCenter == nullptr) {
    options_.notificationCenter = &platform::NotificationCenter::defaultCenter();
  }
  if (options_.displayName.empty()) options_.displayName = platform::MainBundle::displayName();
  if (!options_.cancelOwnershipProof) {
    options_.cancelOwnershipProof = [] { iconservices::KavroIconServicesBridge::cancelOwnershipProof(); };
  }
  if (!options_.titlebarGeometry) options_.titlebarGeometry = desktopFrameGeometry;

  MainWindowModel::Hooks hooks;
  app::AppModel* appModel = objects_.appModel.get();
  hooks.publishNavigationAvailability = [appModel](bool canGoBack, bool canGoForward) {
    appModel->setCanGoBack(canGoBack);
    appModel->setCanGoForward(canGoForward);
  };
  hooks.publishIconPanelState = [appModel](bool canUse, bool visible) {
    appModel->setCanUseIconPanel(canUse);
    appModel->setIconPanelVisible(visible);
  };
  hooks.nextTurn = [this](std::function<void()> work) { nextTurn(std::move(work)); };
  hooks.sendIntent = [appModel](const app::AppModelIntent& intent) { appModel->send(intent); };
  // This hook and the next look up restoreAll_, the lifecycle and the widgets when they run, not
  // now. Those are made further down, so the model must not report a change before they exist.
  hooks.restoreAllCommand = [this] { restoreAll_->handleRestoreAllIntent(); };
  hooks.stateChanged = [this] { refresh(); };
  model_ = std::make_unique<MainWindowModel>(MainWindowState::initial(options_.homePath), std::move(hooks));

  // Measured metrics go into the model's state, and from there refresh() carries them to the
  // toolbar, which takes its height and left inset from them.
  probe_.onChange = [this](const WindowTitlebarMetrics& metrics) { model_->setTitlebar(metrics); };

  bindRestoreAll();
  buildLayout();
  connectInputs();
  refresh();
}

// Takes back the callbacks held by objects that outlive the view. The lifecycle goes while the
// model and the restore command, which its steps use, still exist. The model's hooks are emptied
// last, so a late change in it can no longer reach refresh() on a half-destroyed view.
MainWindowView::~MainWindowView() {
  mutations::IconMutationCoordinator::shared().removeLeaseObserver(leaseObserver_);
  lifecycle_.reset();
  if (proofObserver_ != 0) options_.proofProgress->removeObserver(proofObserver_);
  options_.setupGuide->setBannerObserver(nullptr);
  model_->hooks() = {};
}

void MainWindowView::bindRestoreAll() {
  const std::shared_ptr<restoreall::IconRestoreAllController>& controller = objects_.restoreAllController;
  const Objects& o = objects_;
  // Falls back to the controller's defaults. This has to happen before the automated theme apply
  // below, and before buildLayout() passes the same defaults to the sidebar.
  if (!options_.defaults) options_.defaults = controller->defaults();
  // These lambdas copy the shared_ptr, so the controller lives at least as long as they do.
  isRestoring_ = [controller] { return controller->isRestoring(); };
  restoreAllStatus_ = [controller] { return controller->status(); };
  dismissRestoreAllStatus_ = [controller] { controller->dismissStatus(); };
  restoreAll_ = std::make_unique<MainWindowRestoreAllCommand>(
      liveRestoreAllSources(controller, o.appearanceStore, o.categoryController, o.iconActions, o.themeActions,
                            mutations::IconMutationCoordinator::shared()),
      *o.appModel);
  applyTargets_ = liveApplyTargets(controller, o.appearanceStore, o.iconActions, o.iconStorage, o.categoryController);

  rootMonitor_ = std::make_shared<rules::AppearanceRootMonitor>();
  MainWindowRestoreAllCommand* command = restoreAll_.get();
  MainWindowLifecycleEnvironment environment = MainWindowLifecycleEnvironment::live(
      controller, o.appearanceStore, o.iconStorage, o.iconActions, o.themeActions, o.categoryController,
      rootMonitor_, [command] { return command->isIconMutationBusy(); });
  environment.isRunningUnitTests = *options_.isRunningUnitTests;
  // The one-shot automated theme apply of the top bar, over the running application's catalog and defaults.
  environment.automatedThemeApply =
      liveAutomatedThemeApply(o.themeActions, o.appearanceStore, o.iconStorage, platform::MainBundle::identifier(),
                              platform::Paths::fromEnvironment(), options_.defaults);
  environment.notificationCenter = options_.notificationCenter;
  systemicons::SetupGuideController* guide = options_.setupGuide;
  environment.refreshSetupBanner = [guide] { guide->refreshBanner(); };
  environment.reportAppManagementDenied = [guide] { guide->reportAppManagementDenied(); };
  MainWindowLifecycleWindowSteps steps;
  steps.seedNavigationHistory = [this] { model_->seedNavigationHistory(); };
  steps.updateNavigationAvailability = [this] { model_->updateNavigationAvailability(); };
  steps.syncRuleLocationsWithFavorites = [this] { syncRuleLocationsWithFavorites(); };
  steps.publishIconPanelState = [this] { model_->publishIconPanelState(); };
  steps.publishRestoreAllCommandState = [command] { command->publishRestoreAllCommandState(); };
  // The command hears of the change first, because refresh() reads the command's buttonState() for
  // the toolbar's Restore All button.
  steps.restoringChanged = [this, command](bool isRestoring) {
    command->restoringChanged(isRestoring);
    refresh();
  };
  steps.deferredActivationChanged = [this](bool deferred) {
    model_->setHasDeferredActivationReconciliation(deferred);
  };
  steps.rootWatchingChanged = [this](bool watched) {
    model_->setAreRuleRootsWatched(watched);
    // Assistive tools and automation read the status from the window itself.
    setProperty(kRuleRootsWatchedProperty, watched);
  };
  lifecycle_ = std::make_unique<MainWindowLifecycle>(std::move(environment), std::move(steps));
  // Gives the property a definite false from the start, so a reader that comes before the first
  // watching report does not find it unset.
  setProperty(kRuleRootsWatchedProperty, false);

  const auto refreshNow = [this] { refresh(); };
  restoreall::IconRestoreAllController* restoreAll = controller.get();
  connect(restoreAll, &restoreall::IconRestoreAllController::statusChanged, this, [this, restoreAll] {
    // Everything is original again: a theme's earlier failure or undo offer no longer applies.
    const auto& status = restoreAll->status();
    if (status && status->kind == restoreall::IconRestoreAllStatus::Kind::succeeded &&
        objects_.themeActions->feedback()) {
      objects_.themeActions->dismissFeedback();
    }
    refresh();
  });
  // Several lease changes in one turn share a single refresh: the first one queues it and the
  // others see the flag. The flag is cleared before refresh() runs, so a lease change during that
  // refresh queues another one instead of being lost.
  leaseObserver_ = mutations::IconMutationCoordinator::shared().addLeaseObserver([this] {
    if (leaseRefreshQueued_) return;
    leaseRefreshQueued_ = true;
    nextTurn([this] {
      leaseRefreshQueued_ = false;
      refresh();
    });
  });
  connect(controller.get(), &restoreall::IconRestoreAllController::isRestoringChanged, this, refreshNow);
  connect(controller.get(), &restoreall::IconRestoreAllController::hasPendingPlanChanged, this, refreshNow);
  connect(controller.get(), &restoreall::IconRestoreAllController::planLoadingChanged, this, refreshNow);
  connect(controller.get(), &restoreall::IconRestoreAllController::hasIndexedStoreWorkChanged, this, refreshNow);
}

bool MainWindowView::areRuleRootsWatched() const { return model_->state().areRuleRootsWatched; }

void MainWindowView::syncRuleLocationsWithFavorites() {
  // Without defaults there is nothing to read the favorites from, so the locations stay as they
  // are.
  if (!options_.defaults) return;
  const FavoritesStore favorites(options_.defaults);
  // The ui:: prefix is needed: inside the class, the plain name would find this member function
  // and not the free function.
  ui::syncRuleLocationsWithFavorites(
      {favorites, options_.homePath, *objects_.appearanceStore, app::AppLog::storage(), *options_.isRunningUnitTests});
}

void MainWindowView::buildLayout() {
  setMinimumSize(kMinimumWidth, kMinimumHeight);
  fill(*this, KavroPalette::well());
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(0);

  // The toolbar decides nothing itself. Its callbacks go to the model or, for Restore All, to the
  // command, and the outcome comes back through refresh() and the toolbar's update().
  MainWindowToolbar::Actions actions;
  actions.goBack = [this] { model_->goBack(); };
  actions.goForward = [this] { model_->goForward(); };
  actions.focusSearch = [this] { model_->focusSearch(); };
  actions.resetSearch = [this] { model_->resetSearch(); };
  actions.clearOrCloseFilter = [this] { model_->clearOrCloseFilter(); };
  actions.setSearchText = [this](std::string text) { model_->setSearchText(std::move(text)); };
  actions.setSearchFocused = [this](bool focused) { model_->setSearchFocused(focused); };
  actions.openRestoreAllConfirmation = [this] { restoreAll_->openConfirmation(); };
  actions.toggleIconLibrary = [this] { model_->toggleIconLibrary(); };
  toolbar_ = new MainWindowToolbar(std::move(actions), this);
  stack->addWidget(toolbar_);
  stack->addWidget(new KavroDivider(this));

  // An empty host that keeps the setup banner's place between the toolbar and the split view.
  // refreshSetupBanner() creates the banner in it when there is first a reason to show one.
  setupBannerHost_ = new QWidget(this);
  auto* setupLayout = new QVBoxLayout(setupBannerHost_);
  setupLayout->setContentsMargins(0, 0, 0, 0);
  setupLayout->setSpacing(0);
  setupBannerHost_->setVisible(false);
  stack->addWidget(setupBannerHost_);

  splitter_ = new QSplitter(Qt::Horizontal, this);
  // Otherwise a pane dragged below its minimum width would collapse to nothing.
  splitter_->setChildrenCollapsible(false);
  splitter_->setHandleWidth(1);
  splitter_->setStyleSheet(QStringLiteral("QSplitter::handle { background: rgba(36, 36, 40, 26); }"));

  FolderSidebarView::Inputs sidebarInputs;
  sidebarInputs.appModel = objects_.appModel.get();
  sidebarInputs.defaults = options_.defaults;
  sidebarInputs.notificationCenter = options_.notificationCenter;
  sidebarInputs.homePath = options_.homePath;
  sidebar_ = new FolderSidebarView(std::move(sidebarInputs), splitter_);
  sidebar_->setMinimumWidth(kSidebarMinimum);
  sidebar_->setMaximumWidth(kSidebarMaximum);
  connect(sidebar_, &FolderSidebarView::selectionChanged, this,
          [this](const rules::WorkspaceDestination& selection) { model_->setWorkspaceDestination(selection); });

  workspace_ = new QStackedWidget(splitter_);
  workspace_->setMinimumWidth(kWorkspaceMinimum);
  fill(*workspace_, KavroPalette::canvas());
  // The bindings take over the model's state before the folder view is built on them and before
  // their signals are connected. The view thus starts at the current folder, and this first
  // filling is not mistaken for a write by the browser.
  bindings_ = new FolderBrowserBindings(this);
  syncFolderBindings();
  FolderContentView::Options folderOptions = options_.folderBrowser;
  // Options given for the folder browser itself win; only the gaps are filled from the window's
  // own.
  if (!folderOptions.isRestoringAllIcons) folderOptions.isRestoringAllIcons = isRestoring_;
  if (folderOptions.combinedAppsKey.empty()) folderOptions.combinedAppsKey = options_.combinedAppsKey;
  if (folderOptions.notificationCenter == nullptr) folderOptions.notificationCenter = options_.notificationCenter;
  folderView_ =
      new FolderContentView({objects_.iconStorage, objects_.iconActions, objects_.appModel, options_.marketplace},
                            bindings_, std::move(folderOptions), workspace_);
  workspace_->addWidget(folderView_);
  applyTo_ = new ApplyToView(objects_.categoryController, objects_.iconStorage.get(), objects_.appModel.get(), {},
                             workspace_);
  workspace_->addWidget(applyTo_);
  connect(applyTo_, &ApplyToView::selectionChanged, this,
          [this] { model_->setSelectedCategory(applyTo_->selection()); });
  // The folder browser's writes through its bindings (entering a folder, selecting items).
  connect(bindings_, &FolderBrowserBindings::navigationChanged, this, &MainWindowView::takeFolderBindings);
  connect(bindings_, &FolderBrowserBindings::folderPathChanged, this, &MainWindowView::takeFolderBindings);
  connect(bindings_, &FolderBrowserBindings::selectedItemsChanged, this, &MainWindowView::takeFolderBindings);

  // The order of these calls sets the pane indexes: 0 for the sidebar, 1 for the workspace, and 2
  // for the icon panel that refreshLibraryPanel() appends later. Only the workspace has a stretch
  // factor, so it takes the width gained or lost when the window is resized.
  splitter_->addWidget(sidebar_);
  splitter_->addWidget(workspace_);
  splitter_->setStretchFactor(0, 0);
  splitter_->setStretchFactor(1, 1);
  // The split view is the one entry with a stretch factor. Extra height goes to it, and a banner
  // that appears takes its height from it.
  stack->addWidget(splitter_, 1);

  banners_ = new MainWindowBanners([this](WindowBannerAction action) { performBannerAction(action); }, this);
  stack->addWidget(banners_);

  confirmation_ = new RestoreAllConfirmation(this, *restoreAll_);
  connect(restoreAll_.get(), &MainWindowRestoreAllCommand::showsRestoreAllConfirmationChanged, this,
          [this](bool shows) { model_->setShowsRestoreAllConfirmation(shows); });
}

void MainWindowView::connectInputs() {
  app::AppModel* appModel = objects_.appModel.get();
  connect(appModel, &app::AppModel::intentSent, this,
          [this](const app::AppModelIntent& intent) { model_->handleIntent(intent); });
  const auto refreshNow = [this] { refresh(); };
  rules::AppearanceStore* store = objects_.appearanceStore.get();
  connect(store, &rules::AppearanceStore::loadErrorChanged, this, refreshNow);
  // A store that has published what it read may be the last one the window's appear steps wait for.
  const auto storeRead = [this] {
    // The appear steps come first, so the refresh that follows already shows what they changed.
    appearIfStoresAreRead();
    refresh();
  };
  connect(store, &rules::AppearanceStore::isLoadingChanged, this, storeRead);
  connect(objects_.iconStorage.get(), &library::IconStorage::loadingChanged, this, storeRead);
  connect(store, &rules::AppearanceStore::snapshotChanged, this, [this] {
    // The lifecycle must know of the change before refresh(), which ends by running the
    // lifecycle's change handlers.
    lifecycle_->restoreAllInputsChanged();
    refresh();
  });
  mutations::ThemeApplicationController* themes = objects_.themeActions.get();
  connect(themes, &mutations::ThemeApplicationController::phaseChanged, this, refreshNow);
  connect(themes, &mutations::ThemeApplicationController::feedbackChanged, this, refreshNow);
  mutations::IconActionController* items = objects_.iconActions.get();
  connect(items, &mutations::IconActionController::feedbackChanged, this, refreshNow);
  connect(items, &mutations::IconActionController::modificationVersionChanged, this, refreshNow);
  connect(items, &mutations::IconActionController::applyingIconIDsChanged, this, refreshNow);
  connect(items, &mutations::IconActionController::isRevertingChanged, this, refreshNow);
  categories::CategoryIconController* categoryController = objects_.categoryController.get();
  connect(categoryController, &categories::CategoryIconController::busyChanged, this, refreshNow);
  connect(categoryController, &categories::CategoryIconController::isLoadingChanged, this, storeRead);
  connect(categoryController, &categories::CategoryIconController::overridesChanged, this, [this] {
    lifecycle_->restoreAllInputsChanged();
    refresh();
  });
  // The catalog announces a change before it makes it: read it on the next turn.
  connect(options_.marketplace, &catalog::MarketplaceStore::objectWillChange, this, [this] {
    if (marketplaceRefreshQueued_) return;
    // Queued at most once per turn, as with the leases above; clearing the flag before refresh()
    // lets a change announced meanwhile queue a new one.
    marketplaceRefreshQueued_ = true;
    nextTurn([this] {
      marketplaceRefreshQueued_ = false;
      refresh();
    });
  });
  // The observers are held by objects the view does not own. The QPointer becomes null when the
  // view is destroyed, so a late call does nothing. The value passed in is ignored, because the
  // refresh reads the current one itself.
  QPointer<MainWindowView> self(this);
  proofObserver_ = options_.proofProgress->addObserver([self](const auto&) {
    if (self) self->refresh();
  });
  options_.setupGuide->setBannerObserver([self](const auto&) {
    if (self) self->refreshSetupBanner();
  });
}

// A zero timer runs the work once control is back in the event loop. With this view as its
// context, the work is dropped if the view is destroyed first.
void MainWindowView::nextTurn(std::function<void()> work) {
  QTimer::singleShot(0, this, [work = std::move(work)] { work(); });
}

SetupGuideBannerRow* MainWindowView::setupBanner() const {
  // isVisibleTo() asks whether the host would show if this view did, so the answer also holds
  // before the window is up. The banner object is kept while hidden, so its pointer alone does not
  // tell whether it is shown.
  return setupBannerHost_->isVisibleTo(this) ? setupBanner_ : nullptr;
}

QWidget* MainWindowView::workspace() const { return workspace_->currentWidget(); }

MainWindowToolbar::RestoreAllButton MainWindowView::restoreAllButton() const {
  const RestoreAllButtonState state = restoreAll_->buttonState();
  return {!state.isDisabled, state.help};
}

MainWindowBannerInputs MainWindowView::bannerInputs() const {
  MainWindowBannerInputs inputs;
  if (objects_.iconStorage->isLoading()) inputs.waitingFor.push_back(WaitedStore::iconLibrary);
  if (objects_.appearanceStore->isLoading()) inputs.waitingFor.push_back(WaitedStore::appearance);
  if (objects_.categoryController->isLoading()) inputs.waitingFor.push_back(WaitedStore::categoryIcons);
  // While the library is still loading, its entry in waitingFor stands for it, and an error is
  // passed on only once the loading is over.
  if (!objects_.iconStorage->isLoading()) inputs.libraryLoadError = objects_.iconStorage->libraryLoadError();
  inputs.loadError = objects_.appearanceStore->loadError();
  inputs.themePhase = objects_.themeActions->phase();
  inputs.collections = options_.marketplace->collections();
  inputs.proofStatus = options_.proofProgress->status();
  inputs.feedback = objects_.iconActions->feedback();
  inputs.showIconLibrary = model_->state().showIconLibrary;
  inputs.restoreAllStatus = restoreAllStatus_();
  inputs.isRestoring = isRestoring_();
  return inputs;
}

void MainWindowView::performBannerAction(WindowBannerAction action) {
  switch (action) {
    case WindowBannerAction::reloadAppearance:
      objects_.appearanceStore->reload();
      break;
    case WindowBannerAction::reloadLibrary:
      objects_.iconStorage->reloadLibrary();
      break;
    case WindowBannerAction::cancelOwnershipProof:
      options_.cancelOwnershipProof();
      break;
    case WindowBannerAction::dismissFeedback:
      objects_.iconActions->dismissFeedback();
      break;
    case WindowBannerAction::openRestoreAllConfirmation:
      restoreAll_->openConfirmation();
      break;
    case WindowBannerAction::dismissRestoreStatus:
      dismissRestoreAllStatus_();
      break;
  }
  // Done for every action, so the rows follow even when the called object emits no signal of its
  // own.
  refresh();
}

void MainWindowView::refreshSetupBanner() {
  const std::optional<SetupGuideBannerRow::Reason> reason = options_.setupGuide->bannerReason();
  if (!reason) {
    // Hiding the host hides the banner and its divider together, and both are kept for the next
    // reason.
    setupBannerHost_->setVisible(false);
    emit stateChanged();
    return;
  }
  if (setupBanner_ == nullptr) {
    systemicons::SetupGuideController* guide = options_.setupGuide;
    setupBanner_ = new SetupGuideBannerRow(*reason, options_.displayName, [guide] { guide->performBannerAction(); },
                                           setupBannerHost_);
    setupBannerHost_->layout()->addWidget(setupBanner_);
    setupBannerHost_->layout()->addWidget(new KavroDivider(setupBannerHost_));
  }
  // Needed for a banner made earlier for another reason; right after creation it sets the same
  // reason again.
  setupBanner_->setReason(*reason);
  setupBannerHost_->setVisible(true);
  emit stateChanged();
}

IconSelectorInputs MainWindowView::libraryPanelInputs() {
  const MainWindowState& state = model_->state();
  IconSelectorInputs inputs;
  inputs.applicationContext = libraryApplicationContext(
      state.workspaceDestination, state.selectedItems, state.selectedCategory,
      objects_.categoryController->availableCategories(), objects_.categoryController->overrides());
  inputs.emptyContextTitle = emptyContextTitle(state.workspaceDestination);
  // The callback points to the member and does not copy it, so it is valid only while this view
  // lives.
  const MainWindowApplyTargets* targets = &applyTargets_;
  inputs.onChooseIcon = [targets](const library::Icon& icon, const IconApplicationContext& context) {
    applyLibraryIcon(*targets, icon, context);
  };
  return inputs;
}

void MainWindowView::refreshLibraryPanel() {
  const bool shows = model_->state().showIconLibrary;
  if (!shows) {
    if (panel_ != nullptr) {
      // The panel exists only while it is shown: from now on it hears no intent, although its deletion waits
      // for the end of the current event.
      objects_.appModel->disconnect(&panel_->model());
      panel_->hide();
      panel_->setParent(nullptr);  // out of the split view now; deleted once the current event is over
      panel_->deleteLater();
      panel_ = nullptr;
      panelContext_.reset();
    }
    return;
  }
  IconSelectorInputs inputs = libraryPanelInputs();
  if (panel_ == nullptr) {
    IconSelectorSharedObjects shared{objects_.appModel.get(),   objects_.appearanceStore.get(),
                                     objects_.iconStorage.get(), objects_.iconActions.get(),
                                     objects_.themeActions.get(), options_.marketplace,
                                     options_.setupGuide};
    // Both values are copied before inputs is moved into the new panel. Later refreshes compare
    // against them to see whether the panel is still about the same thing.
    panelContext_ = inputs.applicationContext;
    panelEmptyTitle_ = inputs.emptyContextTitle;
    panel_ = new IconSelectorView(std::move(inputs), shared, options_.libraryPanel, splitter_);
    panel_->setObjectName(QStringLiteral("IconLibraryPanel"));
    panel_->setMinimumWidth(kPanelMinimum);
    panel_->setMaximumWidth(kPanelMaximum);
    splitter_->addWidget(panel_);
    splitter_->setStretchFactor(2, 0);
    // The first layout gives the sidebar its ideal width; later the panel keeps the width the user left it.
    const int sidebar = splitterSized_ ? splitter_->sizes().value(0, kSidebarIdeal) : kSidebarIdeal;
    // With a width of 1100, the first layout gives 160, 620 and 320; at 940 the workspace gets
    // 460. Before the window has its real size, width() can be smaller, so 940 is the least that
    // is shared out. When the panel is shown again, the sidebar keeps its current width and the
    // panel starts at 320.
    const int total = std::max(width(), kMinimumWidth);
    splitter_->setSizes({sidebar, std::max(kWorkspaceMinimum, total - sidebar - kPanelIdeal), kPanelIdeal});
    splitterSized_ = true;
    return;
  }
  // An open panel gets new inputs only when its context or its empty title has changed, so the
  // many refreshes with other causes leave it undisturbed. The callback is not compared, because
  // it does the same thing each time.
  if (panelContext_ != inputs.applicationContext || panelEmptyTitle_ != inputs.emptyContextTitle) {
    panelContext_ = inputs.applicationContext;
    panelEmptyTitle_ = inputs.emptyContextTitle;
    panel_->setInputs(std::move(inputs));
  }
}

void MainWindowView::takeFolderBindings() {
  // The first flag means the signal comes from the window's own writes in syncFolderBindings();
  // the second means it was raised while an earlier signal is still being taken over. Neither is
  // news from the browser.
  if (syncingBindings_ || takingBindings_) return;
  // The folder view writes one binding after another and reacts to its own writes (a new folder empties the
  // selection) before the last one is made. The window takes all of them together and, meanwhile, pushes
  // nothing back, so a write in progress is never undone by the window's older copy.
  takingBindings_ = true;
  const MainWindowState& state = model_->state();
  if (state.navigationStack != bindings_->navigationStack() || state.currentIndex != bindings_->currentIndex()) {
    model_->setNavigation(bindings_->navigationStack(), bindings_->currentIndex());
  }
  model_->setCurrentFolderPath(bindings_->folderPath());
  model_->setSelectedItems(paths(bindings_->selectedItems()));
  takingBindings_ = false;
  // Refreshes raised by the setters above skipped the sync. This one runs with the flag down and
  // pushes back whatever the model settled on, should it differ from what the browser wrote.
  refresh();
}

void MainWindowView::syncFolderBindings() {
  if (takingBindings_) return;
  const MainWindowState& state = model_->state();
  // Signals raised by the writes below reach takeFolderBindings(), which returns at once while
  // this is set. Without it, the window's own values would be taken for the browser's, possibly
  // with the selection not yet updated.
  syncingBindings_ = true;
  if (bindings_->navigationStack() != state.navigationStack || bindings_->currentIndex() != state.currentIndex ||
      bindings_->folderPath() != state.currentFolderPath) {
    bindings_->setNavigation({state.navigationStack, state.currentIndex, state.currentFolderPath});
  }
  const std::set<std::string> selection = pathTexts(state.selectedItems);
  if (bindings_->selectedItems() != selection) bindings_->setSelectedItems(selection);
  syncingBindings_ = false;
}

void MainWindowView::refresh() {
  // A setter below may change the model and so call refresh() again. Such a nested call only
  // leaves a note, and the loop then makes another pass over the newer state. The comparisons in
  // front of the setters help it settle, since a value that already matches causes no further
  // call.
  if (refreshing_) {
    refreshAgain_ = true;
    return;
  }
  refreshing_ = true;
  do {
    refreshAgain_ = false;
    const MainWindowState& state = model_->state();
    const MainWindowToolbar::RestoreAllButton restoreAllState = restoreAllButton();
    toolbar_->update(state, toolbarLook(state, options_.combinedAppsKey), restoreAllState);
    // The menu's command reads the same availability the toolbar button shows.
    if (hasAppeared_) objects_.appModel->setCanRestoreAllIcons(restoreAllState.isAvailable);
    const bool atLocation = isLocation(state.workspaceDestination);
    // Both pages stay alive, and the hidden one is kept up to date by the lines below as well, so
    // switching between them shows current content at once.
    workspace_->setCurrentWidget(atLocation ? static_cast<QWidget*>(folderView_) : static_cast<QWidget*>(applyTo_));
    syncFolderBindings();
    if (folderView_->searchText() != state.searchText) folderView_->setSearchText(state.searchText);
    if (applyTo_->selection() != state.selectedCategory) applyTo_->setSelection(state.selectedCategory);
    if (sidebar_->selection() != state.workspaceDestination) sidebar_->setSelection(state.workspaceDestination);
    refreshLibraryPanel();
    banners_->setRows(mainWindowBannerRows(bannerInputs()));
  } while (refreshAgain_);
  refreshing_ = false;
  // Runs with refreshing_ already down and the widgets in step with the state. A change caused by
  // a handler therefore starts a full refresh of its own instead of setting a note that no loop
  // would read.
  lifecycle_->evaluateChangeHandlers();
  emit stateChanged();
}

void MainWindowView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  hasAppeared_ = true;
  // The appear steps (migrations, reapplies, reconciliations) work on what the stores hold: they run once every
  // store has published what it read on its worker; the window itself shows at once.
  appearWhenStoresAreRead_ = true;
  appearIfStoresAreRead();
  // refresh() does not touch the setup banner, so it is brought up to date separately.
  refreshSetupBanner();
  refresh();
  // The first measurement once the window is up.
  nextTurn([this] { reportTitlebarMetrics(); });
}

void MainWindowView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // A spontaneous hide comes from the window system, for example when the window is minimised. The
  // view still counts as shown then, and its lifecycle goes on.
  if (event->spontaneous()) return;
  hasAppeared_ = false;
  // Cancels an appear that is still waiting; otherwise a store that finishes reading later would
  // start the lifecycle of a hidden window.
  appearWhenStoresAreRead_ = false;
  // Pairs onDisappear() with an onAppear() that really ran: a window hidden while the stores were
  // still reading gets neither.
  if (std::exchange(lifecycleAppeared_, false)) lifecycle_->onDisappear();
}

bool MainWindowView::isReadingStores() const {
  return objects_.iconStorage->isLoading() || objects_.appearanceStore->isLoading() ||
         objects_.categoryController->isLoading();
}

// Called when the window is shown and whenever a store's loading state changes; the call that
// finds all three stores read goes on. Both flags are set before onAppear(), so a store signal
// raised by the appear steps cannot start them twice, and a hide during them is still matched by
// onDisappear().
void MainWindowView::appearIfStoresAreRead() {
  if (!appearWhenStoresAreRead_ || isReadingStores()) return;
  appearWhenStoresAreRead_ = false;
  lifecycleAppeared_ = true;
  lifecycle_->onAppear();
}

void MainWindowView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Sizes set before the window is up are skipped; showEvent() queues the first measurement.
  if (isVisible()) reportTitlebarMetrics();
}

void MainWindowView::reportTitlebarMetrics() { probe_.reportMetrics(options_.titlebarGeometry(*this)); }

void MainWindowView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), KavroPalette::well());
}

}  // namespace quillet::ui
