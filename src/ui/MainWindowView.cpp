#include "ui/MainWindowView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QSplitter>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "app/LaunchModes.h"
#include "catalog/MarketplaceStore.h"
#include "finder/ApplicationFoldersManager.h"
#include "iconservices/KavroIconServicesBridge.h"
#include "platform/MainBundle.h"
#include "platform/NotificationCenter.h"
#include "rules/AppearanceStore.h"
#include "ui/ApplyToView.h"
#include "ui/FolderSidebarView.h"
#include "ui/KavroControls.h"
#include "ui/model/KavroPalette.h"

namespace quillet::ui {

namespace {

constexpr int kMinimumWidth = 940;
constexpr int kMinimumHeight = 620;
constexpr int kSidebarMinimum = 148;
constexpr int kSidebarIdeal = 160;
constexpr int kSidebarMaximum = 168;
constexpr int kWorkspaceMinimum = 420;
constexpr int kPanelMinimum = 300;
constexpr int kPanelIdeal = 320;
constexpr int kPanelMaximum = 360;

QString qText(const std::string& text) { return QString::fromStdString(text); }

void fill(QWidget& widget, const QColor& color) {
  widget.setAutoFillBackground(true);
  QPalette palette = widget.palette();
  palette.setColor(QPalette::Window, color);
  widget.setPalette(palette);
}

// The column's place until its view is linked into the window: its name in the secondary ink.
QWidget* makeColumnPlaceholder(const QString& objectName, QLabel** label, QWidget* parent) {
  auto* column = new QWidget(parent);
  column->setObjectName(objectName);
  auto* layout = new QVBoxLayout(column);
  auto* text = new QLabel(column);
  text->setAlignment(Qt::AlignCenter);
  text->setTextFormat(Qt::PlainText);
  text->setFont(systemFont(text->font(), 12, QFont::Medium));
  QPalette palette = text->palette();
  palette.setColor(QPalette::WindowText, KavroPalette::inkSecondary());
  text->setPalette(palette);
  layout->addWidget(text);
  if (label != nullptr) *label = text;
  return column;
}

TitlebarGeometry desktopFrameGeometry(const QWidget& content) {
  // The desktop draws the window's frame and its buttons: there is no zoom button inside the content.
  const QWidget* window = content.window();
  const bool fullScreen = window != nullptr && window->isFullScreen();
  return {static_cast<double>(content.height()), static_cast<double>(content.height()), std::nullopt, fullScreen};
}

}  // namespace

MainWindowView::MainWindowView(const Objects& objects, QWidget* parent) : MainWindowView(objects, Options{}, parent) {}

MainWindowView::MainWindowView(const Objects& objects, Options options, QWidget* parent)
    : QWidget(parent), objects_(objects), options_(std::move(options)) {
  setObjectName(QStringLiteral("MainWindowView"));
  if (!options_.isRunningUnitTests) options_.isRunningUnitTests = app::isRunningUnitTests();
  if (options_.homePath.empty()) options_.homePath = mainWindowHomePath();
  if (options_.combinedAppsKey.empty()) options_.combinedAppsKey = finder::ApplicationFoldersManager::kCombinedAppsKey;
  if (!options_.defaults && objects_.restoreAllController) options_.defaults = objects_.restoreAllController->defaults;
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
  hooks.restoreAllCommand = [this] {
    if (isRestoreAllAvailable()) model_->setShowsRestoreAllConfirmation(true);
  };
  hooks.stateChanged = [this] { refresh(); };
  model_ = std::make_unique<MainWindowModel>(MainWindowState::initial(options_.homePath), std::move(hooks));

  probe_.onChange = [this](const WindowTitlebarMetrics& metrics) { model_->setTitlebar(metrics); };

  buildLayout();
  connectInputs();
  refresh();
}

MainWindowView::~MainWindowView() {
  if (proofObserver_ != 0) options_.proofProgress->removeObserver(proofObserver_);
  options_.setupGuide->setBannerObserver(nullptr);
  model_->hooks() = {};
}

void MainWindowView::buildLayout() {
  setMinimumSize(kMinimumWidth, kMinimumHeight);
  fill(*this, KavroPalette::well());
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(0);

  MainWindowToolbar::Actions actions;
  actions.goBack = [this] { model_->goBack(); };
  actions.goForward = [this] { model_->goForward(); };
  actions.focusSearch = [this] { model_->focusSearch(); };
  actions.resetSearch = [this] { model_->resetSearch(); };
  actions.clearOrCloseFilter = [this] { model_->clearOrCloseFilter(); };
  actions.setSearchText = [this](std::string text) { model_->setSearchText(std::move(text)); };
  actions.setSearchFocused = [this](bool focused) { model_->setSearchFocused(focused); };
  actions.openRestoreAllConfirmation = [this] { model_->setShowsRestoreAllConfirmation(true); };
  actions.toggleIconLibrary = [this] { model_->toggleIconLibrary(); };
  toolbar_ = new MainWindowToolbar(std::move(actions), this);
  stack->addWidget(toolbar_);
  stack->addWidget(new KavroDivider(this));

  setupBannerHost_ = new QWidget(this);
  auto* setupLayout = new QVBoxLayout(setupBannerHost_);
  setupLayout->setContentsMargins(0, 0, 0, 0);
  setupLayout->setSpacing(0);
  setupBannerHost_->setVisible(false);
  stack->addWidget(setupBannerHost_);

  splitter_ = new QSplitter(Qt::Horizontal, this);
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
  folderPage_ = makeColumnPlaceholder(QStringLiteral("FolderBrowser"), &folderTitle_, workspace_);
  workspace_->addWidget(folderPage_);
  applyTo_ = new ApplyToView(objects_.categoryController, objects_.iconStorage.get(), objects_.appModel.get(), {},
                             workspace_);
  workspace_->addWidget(applyTo_);
  connect(applyTo_, &ApplyToView::selectionChanged, this,
          [this] { model_->setSelectedCategory(applyTo_->selection()); });

  QLabel* panelTitle = nullptr;
  panel_ = makeColumnPlaceholder(QStringLiteral("IconLibraryPanel"), &panelTitle, splitter_);
  panelTitle->setText(QStringLiteral("Icon Library"));
  panel_->setMinimumWidth(kPanelMinimum);
  panel_->setMaximumWidth(kPanelMaximum);
  fill(*panel_, KavroPalette::surface());

  splitter_->addWidget(sidebar_);
  splitter_->addWidget(workspace_);
  splitter_->addWidget(panel_);
  splitter_->setStretchFactor(0, 0);
  splitter_->setStretchFactor(1, 1);
  splitter_->setStretchFactor(2, 0);
  splitter_->setSizes({kSidebarIdeal, kMinimumWidth, kPanelIdeal});
  stack->addWidget(splitter_, 1);

  banners_ = new MainWindowBanners([this](WindowBannerAction action) { performBannerAction(action); }, this);
  stack->addWidget(banners_);
}

void MainWindowView::connectInputs() {
  app::AppModel* appModel = objects_.appModel.get();
  connect(appModel, &app::AppModel::intentSent, this,
          [this](const app::AppModelIntent& intent) { model_->handleIntent(intent); });
  connect(objects_.appearanceStore.get(), &rules::AppearanceStore::loadErrorChanged, this, [this] { refresh(); });
  connect(objects_.themeActions.get(), &mutations::ThemeApplicationController::phaseChanged, this,
          [this] { refresh(); });
  connect(objects_.iconActions.get(), &mutations::IconActionController::feedbackChanged, this, [this] { refresh(); });
  // The catalog announces a change before it makes it: read it on the next turn.
  connect(options_.marketplace, &catalog::MarketplaceStore::objectWillChange, this, [this] {
    if (marketplaceRefreshQueued_) return;
    marketplaceRefreshQueued_ = true;
    nextTurn([this] {
      marketplaceRefreshQueued_ = false;
      refresh();
    });
  });
  QPointer<MainWindowView> self(this);
  proofObserver_ = options_.proofProgress->addObserver([self](const auto&) {
    if (self) self->refresh();
  });
  options_.setupGuide->setBannerObserver([self](const auto&) {
    if (self) self->refreshSetupBanner();
  });
}

void MainWindowView::nextTurn(std::function<void()> work) {
  QTimer::singleShot(0, this, [work = std::move(work)] { work(); });
}

SetupGuideBannerRow* MainWindowView::setupBanner() const { return setupBannerHost_->isVisibleTo(this) ? setupBanner_ : nullptr; }

QWidget* MainWindowView::workspace() const { return workspace_->currentWidget(); }

bool MainWindowView::isRestoreAllAvailable() const {
  // The availability rule arrives with the Restore All command; until then nothing is offered.
  return false;
}

MainWindowToolbar::RestoreAllButton MainWindowView::restoreAllButton() const {
  return {isRestoreAllAvailable(), "No changed icons to restore"};
}

MainWindowBannerInputs MainWindowView::bannerInputs() const {
  MainWindowBannerInputs inputs;
  inputs.loadError = objects_.appearanceStore->loadError();
  inputs.themePhase = objects_.themeActions->phase();
  inputs.collections = options_.marketplace->collections();
  inputs.proofStatus = options_.proofProgress->status();
  inputs.feedback = objects_.iconActions->feedback();
  inputs.showIconLibrary = model_->state().showIconLibrary;
  return inputs;
}

void MainWindowView::performBannerAction(WindowBannerAction action) {
  switch (action) {
    case WindowBannerAction::reloadAppearance:
      objects_.appearanceStore->reload();
      break;
    case WindowBannerAction::cancelOwnershipProof:
      options_.cancelOwnershipProof();
      break;
    case WindowBannerAction::dismissFeedback:
      objects_.iconActions->dismissFeedback();
      break;
    case WindowBannerAction::openRestoreAllConfirmation:
      model_->setShowsRestoreAllConfirmation(true);
      break;
    case WindowBannerAction::dismissRestoreStatus:
      break;
  }
  refresh();
}

void MainWindowView::refreshSetupBanner() {
  const std::optional<SetupGuideBannerRow::Reason> reason = options_.setupGuide->bannerReason();
  if (!reason) {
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
  setupBanner_->setReason(*reason);
  setupBannerHost_->setVisible(true);
  emit stateChanged();
}

void MainWindowView::refresh() {
  if (refreshing_) {
    refreshAgain_ = true;
    return;
  }
  refreshing_ = true;
  do {
    refreshAgain_ = false;
    const MainWindowState& state = model_->state();
    toolbar_->update(state, toolbarLook(state, options_.combinedAppsKey), restoreAllButton());
    const bool atLocation = isLocation(state.workspaceDestination);
    workspace_->setCurrentWidget(atLocation ? folderPage_ : static_cast<QWidget*>(applyTo_));
    folderTitle_->setText(qText(toolbarTitle(state, options_.combinedAppsKey)));
    if (applyTo_->selection() != state.selectedCategory) applyTo_->setSelection(state.selectedCategory);
    if (sidebar_->selection() != state.workspaceDestination) sidebar_->setSelection(state.workspaceDestination);
    panel_->setVisible(state.showIconLibrary);
    banners_->setRows(mainWindowBannerRows(bannerInputs()));
  } while (refreshAgain_);
  refreshing_ = false;
  emit stateChanged();
}

void MainWindowView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  model_->appear();
  refreshSetupBanner();
  // The first measurement once the window is up.
  nextTurn([this] { reportTitlebarMetrics(); });
}

void MainWindowView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (isVisible()) reportTitlebarMetrics();
}

void MainWindowView::reportTitlebarMetrics() { probe_.reportMetrics(options_.titlebarGeometry(*this)); }

void MainWindowView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), KavroPalette::well());
}

}  // namespace quillet::ui
