/*
 * Shows a folder as a grid of tiles and turns clicks, drags and drops into selection, navigation,
 * file moves and icon changes. A listing runs on a background queue and returns to the main
 * thread, where state_ turns away results of outdated runs before the grid and the visible page
 * change. Folder path and selection live in the bindings: handlers write them there, and the view
 * follows the signals. Without bindings no folder is loaded. Closures that leave the main thread
 * carry copies and a guarded pointer to the view, which is looked at only back on the main thread.
 */
#include "ui/FolderContentView.h"

#include <QMouseEvent>

#include <utility>

#include <QApplication>
#include <QMimeData>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedLayout>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "app/AppLog.h"
#include "app/AppModel.h"
#include "catalog/MarketplaceStore.h"
#include "finder/ApplicationFoldersManager.h"
#include "library/IconStorage.h"
#include "mutations/IconActionController.h"
#include "platform/Dispatch.h"
#include "platform/FileURL.h"
#include "platform/NotificationCenter.h"
#include "platform/SafeMove.h"
#include "platform/URLOpener.h"
#include "ui/FolderItemTile.h"
#include "ui/KavroControls.h"
#include "ui/model/ImageProvider.h"
#include "ui/model/KavroPalette.h"
#include "ui/model/WindowNotifications.h"

namespace quillet::ui {

namespace {

// Gives std::nullopt for success, otherwise the message for the user; every failure is logged, a
// name clash included. performDrop runs it on a background queue, so it must not touch widgets.
std::optional<std::string> defaultMoveItem(const std::string& source, const std::string& destinationFolder) {
  const platform::SafeMoveOutcome outcome = platform::moveItemWithoutReplacing(source, destinationFolder);
  if (outcome.status == platform::SafeMoveOutcome::Status::moved) return std::nullopt;
  app::AppLog::app().error("Failed to move item: {}", {platform::pub(outcome.error.description)});
  const std::string name = platform::lastPathComponent(source);
  if (outcome.status == platform::SafeMoveOutcome::Status::alreadyExists) {
    return alreadyExistsMessage(name, platform::lastPathComponent(destinationFolder));
  }
  return couldNotMoveMessage(name, outcome.error.description);
}

// The listing over the shared applications manager, failures logged on the application's log.
std::function<FolderLoadOutcome(const std::string&)> defaultListFolder(std::string combinedAppsKey) {
  // The key is captured by value because loadFolder hands a copy of this closure to a background
  // queue, where it may outlive the view.
  return [combinedAppsKey](const std::string& path) {
    return loadContents(
        path, combinedAppsKey, [] { return finder::ApplicationFoldersManager::shared().combinedApplications(); },
        [](const std::string& description) {
          app::AppLog::app().error("Failed to load folder contents: {}", {platform::pub(description)});
        });
  };
}

}  // namespace

FolderContentView::FolderContentView(Objects objects, FolderBrowserBindings* bindings, QWidget* parent)
    : FolderContentView(std::move(objects), bindings, Options{}, parent) {}

FolderContentView::FolderContentView(Objects objects, FolderBrowserBindings* bindings, Options options,
                                     QWidget* parent)
    : QWidget(parent), objects_(std::move(objects)), bindings_(bindings), options_(std::move(options)),
      alive_(std::make_shared<bool>(true)) {
  // Each option filled in here can be used later without a check. isRestoringAllIcons gets no
  // default; the method of that name tests it and otherwise asks the app model.
  if (options_.combinedAppsKey.empty()) options_.combinedAppsKey = finder::ApplicationFoldersManager::kCombinedAppsKey;
  if (!options_.listFolder) options_.listFolder = defaultListFolder(options_.combinedAppsKey);
  if (!options_.moveItem) options_.moveItem = defaultMoveItem;
  if (!options_.openURL) options_.openURL = [](const std::string& url) { platform::URLOpener::shared().open(url); };
  if (!options_.isCommandHeld) {
    // On macOS Qt reports the Command key as ControlModifier.
    options_.isCommandHeld = [] { return QApplication::keyboardModifiers().testFlag(Qt::ControlModifier); };
  }
  if (options_.iconRenderer == nullptr) options_.iconRenderer = &FileIconRenderer::shared();
  if (options_.notificationCenter == nullptr) options_.notificationCenter = &platform::NotificationCenter::defaultCenter();

  setAutoFillBackground(true);
  QPalette background = palette();
  background.setColor(QPalette::Window, KavroPalette::contentBackground());
  setPalette(background);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  scroll_ = new QScrollArea(this);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->viewport()->setAutoFillBackground(true);
  scroll_->viewport()->setPalette(background);
  outer->addWidget(scroll_);

  // Created without a parent; setWidget below hands it to the scroll area, which then owns it.
  auto* page = new QWidget;
  page->setPalette(background);
  auto* pageLayout = new QVBoxLayout(page);
  pageLayout->setContentsMargins(0, 0, 0, 0);
  spinnerPage_ = new QWidget(page);
  spinnerPage_->setMinimumHeight(300);
  auto* spinnerLayout = new QVBoxLayout(spinnerPage_);
  spinnerLayout->addStretch(1);
  spinnerLayout->addWidget(new ProgressSpinner(16, spinnerPage_), 0, Qt::AlignHCenter);
  spinnerLayout->addStretch(1);
  stateView_ = new FolderStateView(page);
  grid_ = new FolderGridView(options_.iconRenderer, page);
  pageLayout->addWidget(spinnerPage_);
  pageLayout->addWidget(stateView_);
  pageLayout->addWidget(grid_, 0, Qt::AlignTop);
  pageLayout->addStretch(1);
  scroll_->setWidget(page);

  grid_->setViewport(scroll_->viewport());
  // Scrolling changes which tiles are in view without changing the items, so the grid has to be
  // told of every new position.
  connect(scroll_->verticalScrollBar(), &QScrollBar::valueChanged, grid_, &FolderGridView::updateVisibleTiles);

  grid_->onRubberBandChanged = [this](QPointF start, QPointF current) { rubberBandChanged(start, current); };
  grid_->onRubberBandEnded = [this] { rubberBandEnded(); };
  grid_->onBackgroundClicked = [this] { backgroundClicked(); };

  if (bindings_) {
    connect(bindings_, &FolderBrowserBindings::folderPathChanged, this, &FolderContentView::onFolderPathChanged);
    // A changed selection only refreshes the inputs of the tiles; the items are not set again and
    // nothing is listed.
    connect(bindings_, &FolderBrowserBindings::selectedItemsChanged, this, [this] { grid_->refreshInputs(); });
  }

  platform::NotificationCenter& center = *options_.notificationCenter;
  // The observers hold alive_ weakly, so a call that comes after the destructor has reset it
  // returns before it touches the view.
  observerTokens_.push_back(center.addObserver(kRefreshFolderIconsNotification, [this, alive = std::weak_ptr<bool>(alive_)](
                                                                            const nlohmann::json& userInfo) {
    if (alive.expired()) return;
    onRefreshFolderIcons(userInfo);
  }));
  observerTokens_.push_back(center.addObserver(
      kApplicationsListDidReloadNotification, [this, alive = std::weak_ptr<bool>(alive_)](const nlohmann::json&) {
        if (alive.expired()) return;
        onApplicationsListDidReload();
      }));

  // loadFolder changes no page until the spinner delay has passed or the listing is back, so the
  // pages get their first visibility here.
  applyShownState();
  loadFolder();
}

FolderContentView::~FolderContentView() {
  alive_.reset();
  // The tokens go back to the centre that issued them, which therefore has to outlive this view.
  for (const std::uint64_t token : observerTokens_) options_.notificationCenter->removeObserver(token);
}

std::map<std::string, FolderItemTile*> FolderContentView::tiles() const { return grid_->tiles(); }

FolderItemTile* FolderContentView::tileFor(const std::string& path) const {
  const auto all = grid_->tiles();
  const auto found = all.find(path);
  // Null when the grid has no tile for the path.
  return found == all.end() ? nullptr : found->second;
}

const std::map<std::string, QRectF>& FolderContentView::itemFrames() const { return grid_->itemFrames(); }

bool FolderContentView::isRestoringAllIcons() const {
  if (options_.isRestoringAllIcons) return options_.isRestoringAllIcons();
  return objects_.appModel && objects_.appModel->isRestoringAllIcons();
}

// ---- loading ----

void FolderContentView::loadFolder() {
  if (!bindings_) return;
  // The ticket ties a run to its folder. If the user goes from A to B while A is being listed, A's
  // result arrives with A's ticket while the bindings already say B, and complete() turns it away.
  // The spinner timer is checked in the same way.
  const FolderLoadState::Ticket ticket = state_.begin(bindings_->folderPath());
  pendingTicket_ = ticket;
  // The spinner only after the delay, and only while this run is current and its folder still shown.
  QTimer::singleShot(options_.spinnerDelay, this, [this, ticket] {
    if (bindings_ && state_.spinnerElapsed(ticket, bindings_->folderPath())) applyShownState();
  });
  // The listing off the main thread; its result comes back through the main thread's event loop and is dropped
  // if the view is gone by then.
  QPointer<FolderContentView> self(this);
  // Copied here, on the main thread, because the block may run after the view and its options are
  // gone.
  auto list = options_.listFolder;
  platform::DispatchQueue::global(platform::QualityOfService::userInitiated).async([self, list, ticket] {
    FolderLoadOutcome outcome = list(ticket.path);
    // Handed to the main thread through the application object; the view is looked at only there.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self, ticket, outcome = std::move(outcome)]() mutable {
          if (self.isNull() || !self->bindings_) return;
          if (!self->state_.complete(ticket, self->bindings_->folderPath(), std::move(outcome))) return;
          self->pendingTicket_.reset();
          // The selection keeps only what is shown.
          self->bindings_->setSelectedItems(
              selectionWithinShown(self->bindings_->selectedItems(), self->state_.filteredItems()));
          // Built after the selection has been cut down, because each tile reads its selected
          // state from the bindings.
          self->rebuildGrid();
          self->applyShownState();
          emit self->contentChanged();
        },
        Qt::QueuedConnection);
  });
}

void FolderContentView::onFolderPathChanged() {
  if (!bindings_) return;
  // The selected paths belong to the folder being left, so they are dropped before the new listing
  // starts, not when it arrives.
  bindings_->setSelectedItems({});
  loadFolder();
}

void FolderContentView::setSearchText(const std::string& text) {
  // The same text again does nothing, not even emit contentChanged. A new text only filters the
  // items already listed; the folder is not read again.
  if (text == state_.searchText()) return;
  state_.setSearchText(text);
  if (bindings_) {
    bindings_->setSelectedItems(selectionWithinShown(bindings_->selectedItems(), state_.filteredItems()));
  }
  rebuildGrid();
  applyShownState();
  emit contentChanged();
}

void FolderContentView::rebuildGrid() {
  // Same identity: tiles of items still shown are kept with their icons.
  grid_->setItems(state_.filteredItems(), [this](const FolderItem& item) {
    FolderItemTile::Inputs inputs;
    inputs.item = item;
    // The grid keeps this closure and runs it again on refreshInputs(), so selection, hover and
    // search text are read from their current values at each run, not captured.
    inputs.isSelected = bindings_ && bindings_->selectedItems().count(item.path) != 0;
    inputs.isHoverTarget = hoveredItem_ == item.path;
    inputs.searchText = state_.searchText();
    inputs.onTap = [this, path = item.path] { handleTap(path); };
    inputs.onDoubleTap = [this, item] { handleDoubleTap(item); };
    inputs.onDragStart = [this, path = item.path]() -> std::unique_ptr<QMimeData> {
      auto data = std::make_unique<QMimeData>();
      data->setUrls({QUrl::fromLocalFile(QString::fromStdString(path))});
      // A new selection rebuilds every tile's inputs, this closure among them, so it is the last thing done
      // here: nothing the closure holds is read once it has been asked for.
      if (bindings_) bindings_->setSelectedItems(selectionForDragStart(bindings_->selectedItems(), path));
      return data;
    };
    inputs.validateDrop = [item](const QMimeData* data) {
      // Missing data counts as an offer of nothing. performDrop repeats this check on the data
      // actually dropped.
      const DropOffer offer{data != nullptr && data->hasFormat(IconDragPayload::kMimeType),
                            data != nullptr && data->hasUrls()};
      return validateDrop(offer, item);
    };
    inputs.onDropHover = [this, path = item.path](bool entered) {
      if (entered) {
        hoveredItem_ = path;
      } else if (hoveredItem_ == path) {
        // Cleared only by the tile that still holds the hover. If the drag enters B before A
        // reports that it left, A's late report must not put out B's highlight.
        hoveredItem_.reset();
      }
      grid_->refreshInputs();
    };
    inputs.onDrop = [this, item](const QMimeData* data, const QObject* source) {
      return performDrop(item, data, source);
    };
    return inputs;
  }, false);
}

void FolderContentView::applyShownState() {
  const FolderShownState shown = state_.shownState();
  spinnerPage_->setVisible(shown == FolderShownState::loadingSpinner);
  grid_->setVisible(shown == FolderShownState::grid);
  // Empty for the states that have no message page; the state view is then hidden and keeps its
  // old content.
  const std::optional<FolderStateViewContent> content = stateViewContent(shown, state_.searchText());
  stateView_->setVisible(content.has_value());
  if (content) {
    std::function<void()> action;
    // Only an unreadable folder leads to the privacy settings. For other states the empty function
    // replaces any action left from before.
    if (shown == FolderShownState::unreadable) action = [this] { openPrivacySettings(); };
    stateView_->setContent(*content, std::move(action));
  }
}

// ---- notifications ----

void FolderContentView::onRefreshFolderIcons(const nlohmann::json& userInfo) {
  if (!bindings_ || !refreshConcernsFolder(userInfo, bindings_->folderPath(), options_.combinedAppsKey)) return;
  ++refreshGeneration_;
  // A new identity: every tile is made afresh and fetches its icon again; the items are not listed again.
  grid_->setItems(state_.filteredItems(), nullptr, true);
  // The call above passed no closure for the inputs; this one supplies it and, with false as its
  // last argument, keeps the tiles just made.
  rebuildGrid();
  emit contentChanged();
}

void FolderContentView::onApplicationsListDidReload() {
  if (!bindings_ || !applicationsReloadConcernsFolder(bindings_->folderPath(), options_.combinedAppsKey)) return;
  // The list of applications itself has changed, so the folder is listed again; for an icon
  // refresh new tiles are enough.
  ++folderLoadRevision_;
  loadFolder();
}

void FolderContentView::openPrivacySettings() { options_.openURL(kPrivacySettingsURL); }

// ---- selection and navigation ----

void FolderContentView::handleTap(const std::string& item) {
  if (!bindings_) return;
  // The modifier is asked for at the moment of the tap, and selectionAfterTap works out the new
  // selection from it and the old one.
  bindings_->setSelectedItems(selectionAfterTap(bindings_->selectedItems(), item, options_.isCommandHeld()));
}

void FolderContentView::handleDoubleTap(const FolderItem& item) {
  if (!bindings_) return;
  const std::optional<NavigationState> next = navigationForDoubleTap(bindings_->navigation(), item);
  // No value means that this item leads to no other folder, and the double tap ends here.
  if (!next) return;
  // After the current event, as the click that asked for it may belong to a tile the new folder replaces.
  QTimer::singleShot(0, this, [this, next = *next] {
    // The timer has the view as its context, so it does not fire once the view is destroyed.
    if (bindings_) bindings_->setNavigation(next);
  });
}

void FolderContentView::rubberBandChanged(QPointF start, QPointF current) {
  isDragging_ = true;
  selectionRect_ = rubberBandRect(start, current);
  if (bindings_) {
    // Worked out afresh from the whole rectangle at each move and not added to the old selection,
    // so items the band no longer touches are deselected again.
    bindings_->setSelectedItems(rubberBandSelection(state_.filteredItems(), grid_->itemFrames(), selectionRect_));
  }
  grid_->setRubberBand(selectionRect_);
}

void FolderContentView::rubberBandEnded() {
  isDragging_ = false;
  // Judged by the last rectangle of the drag, which rubberBandChanged left in selectionRect_.
  if (bindings_ && rubberBandEndClearsSelection(selectionRect_)) bindings_->setSelectedItems({});
  grid_->setRubberBand(std::nullopt);
}

void FolderContentView::backgroundClicked() {
  if (bindings_) bindings_->setSelectedItems({});
}

void FolderContentView::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
  // Remembered so that a release counts as a background click only if its press also arrived here.
  // Accepting the press makes this widget receive the release.
  backgroundPressed_ = true;
  event->accept();
}

void FolderContentView::mouseReleaseEvent(QMouseEvent* event) {
  if (!backgroundPressed_ || event->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(event);
  backgroundPressed_ = false;
  backgroundClicked();
  event->accept();
}

// ---- drops ----

bool FolderContentView::performDrop(const FolderItem& destination, const QMimeData* data, const QObject* source) {
  // Done before any check, so the highlight also goes away when the drop is refused. Qt sends no
  // leave event after a drop.
  hoveredItem_.reset();
  grid_->refreshInputs();
  if (data == nullptr) return false;
  const DropOffer offer{data->hasFormat(IconDragPayload::kMimeType), data->hasUrls()};
  if (!validateDrop(offer, destination)) return false;
  // An icon payload takes precedence: a drag that carries both a payload and URLs never reaches
  // the file move below.
  if (offer.hasIconPayload) {
    // Only a payload sealed by this process and dropped from it is taken; anything else is ignored.
    std::optional<IconDragPayload> payload = IconDragPayload::fromDrop(data, source);
    if (payload) {
      // Runs after the drop event is over, so it gets its own payload and path and reads neither
      // the drag's data nor the tile.
      QTimer::singleShot(0, this, [this, payload = std::move(*payload), path = destination.path] {
        handleIconDrop(payload, path);
      });
    }
    // Also true for a payload that was turned away; the drop counts as handled and is not tried as
    // a file move.
    return true;
  }
  const QList<QUrl> urls = data->urls();
  if (urls.isEmpty()) return false;
  // The first item only; further dropped files are ignored, and so is an item that is not a file URL.
  const QUrl first = urls.first();
  // True without a move: the drop is accepted but has no effect.
  if (!first.isLocalFile() || first.toLocalFile().isEmpty()) return true;
  const std::string sourcePath = first.toLocalFile().toStdString();
  const std::string destinationPath = destination.path;
  QPointer<FolderContentView> self(this);
  auto move = options_.moveItem;
  platform::DispatchQueue::global(platform::QualityOfService::userInitiated)
      .async([self, move, sourcePath, destinationPath] {
        // The move may take long, for example between volumes, so it runs here and only its
        // outcome goes to the main thread.
        std::optional<std::string> failure = move(sourcePath, destinationPath);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, failure = std::move(failure)] {
              if (self.isNull()) return;
              if (failure) {
                self->showMoveFailure(*failure);
                emit self->dropMoveFinished(false);
                return;
              }
              ++self->folderLoadRevision_;
              // The folder is read again instead of the moved item being taken out of the grid, so
              // the tiles show what is on disk.
              self->loadFolder();
              emit self->dropMoveFinished(true);
            },
            Qt::QueuedConnection);
      });
  return true;
}

void FolderContentView::showMoveFailure(const std::string& message) {
  // Without the controller there is nowhere to show the message, so it is dropped.
  if (!objects_.iconActions) return;
  objects_.iconActions->showFeedback({rules::UUID::random(), mutations::IconActionController::Feedback::Kind::failed,
                                      message, {}});
}

void FolderContentView::handleIconDrop(const IconDragPayload& payload, const std::string& destination) {
  // This runs one turn of the event loop after the drop, so busy and restoring are judged as they
  // are now, not as they were at the drop.
  const bool busy = objects_.iconActions && objects_.iconActions->isBusy();
  std::optional<library::Icon> local;
  // The payload carries only an ID. An icon no longer in storage gives no value, and
  // iconDropAction is then told that there is no local icon.
  if (payload.localStringID && objects_.iconStorage) local = objects_.iconStorage->iconForStringID(*payload.localStringID);
  switch (iconDropAction(isRestoringAllIcons(), busy, local.has_value(), payload.remoteIcon.has_value())) {
    case IconDropAction::ignore:
      return;
    case IconDropAction::applyLocal:
      if (objects_.iconActions && objects_.iconStorage) {
        // Reading *local relies on iconDropAction answering applyLocal only when it was told of a
        // local icon; installRemote relies on the remote icon in the same way.
        objects_.iconActions->applyIcon(*local, {std::filesystem::path(destination)}, *objects_.iconStorage);
      }
      return;
    case IconDropAction::installRemote:
      break;
  }
  if (!objects_.iconActions || !objects_.iconStorage) return;
  auto actions = objects_.iconActions;
  auto storage = objects_.iconStorage;
  const library::RemoteIcon remote = *payload.remoteIcon;
  // Captures the controller and the storage but not the view, so an icon whose download ends after
  // the view has closed is still applied.
  auto completion = [actions, storage, remote, destination](std::optional<library::Icon> installed) {
    if (installed) {
      actions->applyIcon(*installed, {std::filesystem::path(destination)}, *storage);
      return;
    }
    // An unavailable library explains the failure better than the download does, so its reason is
    // shown first; the download message is used only when there is none.
    const std::optional<std::string>& reason = storage->libraryUnavailableReason();
    actions->showFeedback({rules::UUID::random(), mutations::IconActionController::Feedback::Kind::failed,
                           reason ? *reason : couldNotDownloadMessage(remote.name), {}});
  };
  if (objects_.marketplace == nullptr) {
    // With no marketplace there can be no download, so the completion is called directly with no
    // icon and shows the same failure message.
    completion(std::nullopt);
    return;
  }
  objects_.marketplace->downloadAndInstall(remote, *storage, false,
                                           library::MarketplaceIconInstallPolicy::reuseValidatedAsset(),
                                           std::move(completion));
}

}  // namespace quillet::ui
