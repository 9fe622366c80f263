/*
 * Shows the sidebar column and turns clicks, menu actions and folder drops into calls on a
 * FolderSidebarModel. Control runs in a loop: input goes to the model, the model's signals come
 * back, and rebuildRows throws the rows away and makes them anew from the model's state. The rows
 * therefore keep nothing that must be synchronised. A changed selection is also passed on to the
 * window through the view's own signals. The picker, the drag handlers and the row menus are the
 * places where event order and object lifetime matter.
 */
#include "ui/FolderSidebarView.h"

#include <utility>
#include <variant>

#include <QAbstractItemView>
#include <QAction>
#include <QDragEnterEvent>
#include <QFileDialog>
#include <QListView>
#include <QMimeData>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>

#include "app/AppLog.h"
#include "ui/DesktopConventions.h"
#include "ui/KavroControls.h"
#include "ui/model/KavroPalette.h"

namespace quillet::ui {

namespace {

// SidebarNavigationRow: a symbol in a 20 × 20 frame, the title, an optional detail; 32 points high, 8 points of
// horizontal padding, a rounded background by selection and hover.
class SidebarNavigationRow final : public KavroPressButton {
 public:
  // Selection is fixed at construction. A changed selection becomes visible because rebuildRows
  // replaces the row, not because an existing row is updated.
  SidebarNavigationRow(std::string icon, std::string title, bool isSelected, QWidget* parent)
      : KavroPressButton(parent), icon_(std::move(icon)), title_(std::move(title)), isSelected_(isSelected) {
    setFixedHeight(32);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAccessibleName(QString::fromStdString(title_));
    setAccessibleDescription(QString());
    setCheckable(false);
    setProperty("isSelected", isSelected_);
    // paintLabel chooses the background from isHovering(), so a hover change needs a repaint to
    // show.
    onHoverChanged = [this](bool) { update(); };
  }
  const std::string& icon() const { return icon_; }
  const std::string& title() const { return title_; }
  bool isSelected() const { return isSelected_; }

 protected:
  void paintLabel(QPainter& painter) override {
    const QRectF frame(0, 0, width(), height());
    // Selection wins over hover: a selected row keeps the same fill when the pointer is over it.
    if (isSelected_) {
      painter.fillPath(roundedRectPath(frame, 8), KavroPalette::accentSoft());
    } else if (isHovering()) {
      painter.fillPath(roundedRectPath(frame, 8), withOpacity(KavroPalette::hoverFill(), 0.68));
    }
    // The symbol is centred vertically: in the fixed height of 32 its top edge is (32 - 20) / 2 =
    // 6.
    drawSystemSymbol(painter, QRectF(8, (height() - 20) / 2.0, 20, 20), icon_, 15,
                     isSelected_ ? KavroPalette::accentTint() : KavroPalette::inkSecondary());
    painter.setFont(systemFont(font(), 12, QFont::Medium));
    painter.setPen(KavroPalette::ink());
    // The text starts at 36 (8 padding, 20 symbol, 8 gap) and leaves 8 + 6 free on the right. A
    // row 200 wide gives 200 - 36 - 14 = 150 for the title.
    const QRectF textRect(8 + 20 + 8, 0, width() - (8 + 20 + 8) - 8 - 6, height());
    // The title is measured with the painter's current font, so setFont has to come first;
    // otherwise the cut would be computed for other glyph widths than those drawn.
    const QString title =
        painter.fontMetrics().elidedText(QString::fromStdString(title_), Qt::ElideRight, int(textRect.width()));
    painter.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, title);
  }

 private:
  std::string icon_;
  std::string title_;
  bool isSelected_;
};

// The "Add Folders…" button shown in place of the rows when no favourite is visible.
class AddFoldersButton final : public KavroPressButton {
 public:
  explicit AddFoldersButton(QWidget* parent) : KavroPressButton(parent) {
    setFixedHeight(32);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAccessibleName(QStringLiteral("Add Folders…"));
  }

 protected:
  void paintLabel(QPainter& painter) override {
    drawSystemSymbol(painter, QRectF(8, (height() - 20) / 2.0, 20, 20), "folder.badge.plus", 15,
                     KavroPalette::inkSecondary());
    painter.setFont(systemFont(font(), 12, QFont::Medium));
    painter.setPen(KavroPalette::inkSecondary());
    // The width drops 36 for the left offset and 8 for the right padding, 44 together, which lines
    // the text up with the row titles.
    painter.drawText(QRectF(36, 0, width() - 44, height()), Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
                     QStringLiteral("Add Folders…"));
  }
};

// The folder section: its background and, while a drag hovers, a tinted fill and an accent border.
class FolderSection final : public QWidget {
 public:
  explicit FolderSection(QWidget* parent) : QWidget(parent) {}
  void setDropTargeted(bool targeted) {
    // Drag moves call this repeatedly with the same value; returning early avoids a repaint for
    // each of them.
    if (targeted == isDropTargeted_) return;
    isDropTargeted_ = targeted;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(rect(), isDropTargeted_ ? withOpacity(KavroPalette::accentSoft(), 0.45)
                                             : KavroPalette::sidebarBackground());
    if (isDropTargeted_) {
      painter.setPen(QPen(KavroPalette::accentRing(), 1));
      painter.setBrush(Qt::NoBrush);
      // The half-point inset centres the 1-wide pen inside a pixel: a line at 6.5 covers 6 to 7
      // instead of being smeared over two pixels by antialiasing.
      painter.drawPath(roundedRectPath(QRectF(rect()).adjusted(6.5, 6.5, -6.5, -6.5), 12));
    }
  }

 private:
  bool isDropTargeted_ = false;
};

// Several folders from one non-native dialog: the platform's folder mode allows only one, so the dialog's views
// are switched to extended selection.
FolderSidebarView::FolderPickerResult pickFoldersWithDialog(QWidget* parent) {
  QFileDialog dialog(parent, QStringLiteral("Add Folders to Sidebar"));
  // Must be set before the findChildren calls below: the list and tree views are child widgets
  // only in Qt's own dialog.
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  dialog.setOption(QFileDialog::ShowDirsOnly, true);
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setDirectory(fileDialogDirectory());
  // The object name limits this loop to the file list; the dialog's places sidebar is a QListView
  // too and is left as it is.
  for (QListView* view : dialog.findChildren<QListView*>("listView")) {
    view->setSelectionMode(QAbstractItemView::ExtendedSelection);
  }
  for (QTreeView* view : dialog.findChildren<QTreeView*>()) {
    view->setSelectionMode(QAbstractItemView::ExtendedSelection);
  }
  FolderSidebarView::FolderPickerResult result;
  // Cancelling returns no paths and no error, so the caller can tell it from a failure.
  if (dialog.exec() != QDialog::Accepted) return result;
  // Remembered only after acceptance, so a cancelled dialog does not move the starting folder of
  // the next one.
  rememberFileDialogDirectory(dialog.directory().absolutePath());
  for (const QString& file : dialog.selectedFiles()) result.paths.push_back(file.toStdString());
  return result;
}

}  // namespace

FolderSidebarView::FolderSidebarView(Inputs inputs, QWidget* parent) : QWidget(parent), inputs_(std::move(inputs)) {
  // Filling in the default here lets showFolderPicker call the function without testing for an
  // empty one.
  if (!inputs_.folderPicker) inputs_.folderPicker = pickFoldersWithDialog;
  // The model is made before any widget, because the header's inputs and the first rebuildRows
  // already read from it.
  model_ = new FolderSidebarModel(
      FolderSidebarModel::Dependencies{inputs_.defaults, inputs_.applicationFolders, inputs_.notificationCenter,
                                       inputs_.homePath, app::AppLog::storage(), {}, {}},
      this);
  setAcceptDrops(true);
  setAutoFillBackground(true);
  QPalette colours = palette();
  colours.setColor(QPalette::Window, KavroPalette::sidebarBackground());
  setPalette(colours);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setObjectName("folderSidebarScroll");
  // The content follows the viewport's width. With the horizontal scroll bar off, a long title is
  // shortened in paintLabel instead of making the column scroll sideways.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  outer->addWidget(scroll);

  auto* content = new QWidget(scroll);
  content->setAutoFillBackground(true);
  content->setPalette(colours);
  auto* stack = new QVBoxLayout(content);
  stack->setSpacing(0);
  stack->setContentsMargins(0, 0, 0, 8);
  header_ = new SidebarSectionHeader(
      SidebarSectionHeader::Inputs{"Folders", model_->isFoldersExpanded(), [this] { model_->toggleFoldersExpanded(); }},
      content);
  header_->setObjectName("foldersHeader");
  header_->setAutoFillBackground(true);
  header_->setPalette(colours);
  // With this policy Qt builds the context menu from the widget's own actions, so adding an action
  // is all that is needed. The rows below use the same mechanism.
  header_->setContextMenuPolicy(Qt::ActionsContextMenu);
  auto* addFolders = new QAction(QStringLiteral("Add Folders…"), header_);
  addFolders->setObjectName("addFoldersAction");
  connect(addFolders, &QAction::triggered, this, &FolderSidebarView::showFolderPicker);
  header_->addAction(addFolders);
  stack->addWidget(header_);

  auto* section = new FolderSection(content);
  section->setObjectName("folderSection");
  // Stored as a plain QWidget, but setDropTargeted casts it back to FolderSection without a check,
  // so no other type may be assigned here.
  section_ = section;
  sectionLayout_ = new QVBoxLayout(section_);
  sectionLayout_->setSpacing(2);
  sectionLayout_->setContentsMargins(8, 2, 8, 8);
  stack->addWidget(section_);
  // The stretch takes the spare height and keeps the section at the top; the empty space below it
  // is not part of the drop area.
  stack->addStretch(1);
  scroll->setWidget(content);

  connect(model_, &FolderSidebarModel::favoritesChanged, this, &FolderSidebarView::rebuildRows);
  // The rows are rebuilt for this signal because the Refresh action takes its enabled state from
  // isRefreshing() only when it is created.
  connect(model_, &FolderSidebarModel::refreshingChanged, this, &FolderSidebarView::rebuildRows);
  connect(model_, &FolderSidebarModel::foldersExpandedChanged, this, [this](bool expanded) {
    header_->setInputs(
        SidebarSectionHeader::Inputs{"Folders", expanded, [this] { model_->toggleFoldersExpanded(); }});
    section_->setVisible(expanded);
    // A collapsed section no longer accepts drops, so a highlight left from a drag in progress is
    // cleared with it.
    if (!expanded) setDropTargeted(false);
  });
  // The rows are rebuilt before the signals go out, so a listener finds the sidebar already up to
  // date. A location whose text equals combinedAppsKey leads to applicationsChosen, any other
  // location to folderChosen with its path, and a destination of another kind, such as Appearance,
  // to selectionChanged alone.
  connect(model_, &FolderSidebarModel::selectionChanged, this, [this](const rules::WorkspaceDestination& selection) {
    rebuildRows();
    emit selectionChanged(selection);
    const auto* location = std::get_if<rules::WorkspaceDestination::Location>(&selection.value);
    if (location == nullptr) return;
    if (location->text.str() == model_->places().combinedAppsKey) {
      emit applicationsChosen();
    } else {
      emit folderChosen(QString::fromStdString(location->text.str()));
    }
  });
  if (inputs_.appModel != nullptr) {
    connect(inputs_.appModel, &app::AppModel::intentSent, this, [this](const app::AppModelIntent& intent) {
      if (intent.kind != app::AppModelIntent::Kind::addFolderToSidebar) return;
      // Opened from the event loop, not inside the sender's call.
      QTimer::singleShot(0, this, &FolderSidebarView::showFolderPicker);
    });
  }
  // The connections above react only to later changes, so the starting state is applied by hand.
  section_->setVisible(model_->isFoldersExpanded());
  rebuildRows();
}

FolderSidebarView::~FolderSidebarView() = default;

void FolderSidebarView::setSelection(const rules::WorkspaceDestination& selection) {
  // Setting the current selection again leaves the rows alone, so the window may push its value
  // repeatedly at no cost.
  if (selection == model_->selection()) return;
  model_->setSelection(selection);
  rebuildRows();
}

const rules::WorkspaceDestination& FolderSidebarView::selection() const { return model_->selection(); }

void FolderSidebarView::showFolderPicker() {
  // The picker runs a nested event loop in which another click or intent can arrive; the flag
  // turns that second request into a no-op.
  if (isPickerShown_) return;
  isPickerShown_ = true;
  // The dialog runs an event loop of its own, in which the window may close the sidebar.
  const QPointer<FolderSidebarView> self(this);
  const FolderPickerResult result = inputs_.folderPicker(this);
  // Has to come before any member is touched: if the view was destroyed during the dialog, even
  // resetting isPickerShown_ would write to freed memory.
  if (!self) return;
  isPickerShown_ = false;
  // A failure is only logged, and any paths that came with it are not added. A cancelled dialog
  // passes this test and reaches addFolders with an empty list.
  if (result.error) {
    app::AppLog::app().error("Folder selection failed: {}", {platform::pub(*result.error)});
    return;
  }
  model_->addFolders(result.paths);
}

void FolderSidebarView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Spontaneous show events come from the window system, for example when a minimised window is
  // restored; the favourites are reloaded only when the application itself shows the view.
  if (!event->spontaneous()) model_->reloadFavorites();
}

void FolderSidebarView::rebuildRows() {
  // takeAt hands the layout item to the caller, who must delete it, while the widget still belongs
  // to section_. The loop ends when takeAt returns null for an empty layout.
  while (QLayoutItem* item = sectionLayout_->takeAt(0)) {
    // Later: the row may be the one whose click is being handled.
    if (QWidget* widget = item->widget()) {
      // deleteLater leaves the old row a child of the section until control returns to the event
      // loop; hiding it keeps it from showing among the new rows meanwhile.
      widget->hide();
      widget->deleteLater();
    }
    delete item;
  }
  const SidebarPlaces& places = model_->places();
  const std::vector<std::string> favorites = model_->visibleFavorites();
  // Only the favourites are replaced by the button; the Applications and Apply To rows follow in
  // both cases.
  if (favorites.empty()) {
    auto* button = new AddFoldersButton(section_);
    button->setObjectName("addFoldersButton");
    connect(button, &QAbstractButton::clicked, this, &FolderSidebarView::showFolderPicker);
    sectionLayout_->addWidget(button);
  }
  for (const std::string& path : favorites) {
    auto* row = new SidebarNavigationRow(sidebarFolderSymbolName(places, path), sidebarFolderDisplayTitle(places, path),
                                         isFolderRowSelected(model_->selection(), path), section_);
    row->setObjectName("folderRow");
    row->setProperty("path", QString::fromStdString(path));
    // The path is captured by value because the favourites vector is local to this call. The
    // connection is direct, so selecting can run rebuildRows while this row is still emitting
    // clicked; the deferred deletion above makes that possible.
    connect(row, &QAbstractButton::clicked, this, [this, path] { model_->selectFolder(path); });
    row->setContextMenuPolicy(Qt::ActionsContextMenu);
    auto* remove = new QAction(QStringLiteral("Remove from Sidebar"), row);
    remove->setObjectName("removeFromSidebarAction");
    // Queued: the row that holds the action is rebuilt by the removal.
    connect(remove, &QAction::triggered, this, [this, path] { model_->removeFavorite(path); }, Qt::QueuedConnection);
    row->addAction(remove);
    sectionLayout_->addWidget(row);
  }
  auto* applications = new SidebarNavigationRow("square.grid.2x2.fill", "Applications",
                                                 isApplicationsRowSelected(places, model_->selection()), section_);
  applications->setObjectName("applicationsRow");
  connect(applications, &QAbstractButton::clicked, this, [this] { model_->selectApplications(); });
  applications->setContextMenuPolicy(Qt::ActionsContextMenu);
  auto* refresh = new QAction(QStringLiteral("Refresh"), applications);
  refresh->setObjectName("refreshApplicationsAction");
  refresh->setEnabled(!model_->isRefreshing());
  connect(refresh, &QAction::triggered, this, [this] { model_->refreshApplications(); }, Qt::QueuedConnection);
  applications->addAction(refresh);
  sectionLayout_->addWidget(applications);
  // The file kinds: the workspace's other destination, chosen like a place.
  const bool showsApplyTo = std::holds_alternative<rules::WorkspaceDestination::Appearance>(model_->selection().value);
  auto* applyTo = new SidebarNavigationRow("paintbrush.fill", "Apply To", showsApplyTo, section_);
  applyTo->setObjectName("applyToRow");
  connect(applyTo, &QAbstractButton::clicked, this, [this] { model_->selectApplyTo(); });
  sectionLayout_->addWidget(applyTo);
}

// The section's rectangle is mapped into the view's coordinates on each call, so scrolling is
// taken into account. A section that starts 36 below the top has its area begin at y = -4 once the
// content is scrolled by 40.
bool FolderSidebarView::acceptsDrop(const QPoint& position) const {
  if (!model_->isFoldersExpanded() || !section_->isVisible()) return false;
  const QRect area(section_->mapTo(this, QPoint(0, 0)), section_->size());
  return area.contains(position);
}

void FolderSidebarView::setDropTargeted(bool targeted) {
  // The state is kept twice: here for isDropTargeted(), and in the section for its painting.
  // Change both through this method so they stay equal.
  isDropTargeted_ = targeted;
  static_cast<FolderSection*>(section_)->setDropTargeted(targeted);
}

void FolderSidebarView::dragEnterEvent(QDragEnterEvent* event) {
  if (event->mimeData() != nullptr && !droppedFilePaths(*event->mimeData()).empty() &&
      acceptsDrop(event->position().toPoint())) {
    event->acceptProposedAction();
    setDropTargeted(true);
    return;
  }
  event->ignore();
}

void FolderSidebarView::dragMoveEvent(QDragMoveEvent* event) {
  // Checked again on every move, since one drag can pass in and out of the section without leaving
  // the view. The highlight and the accepted state always follow the same result.
  const bool accepts = event->mimeData() != nullptr && !droppedFilePaths(*event->mimeData()).empty() &&
                       acceptsDrop(event->position().toPoint());
  setDropTargeted(accepts);
  if (accepts) {
    event->acceptProposedAction();
  } else {
    event->ignore();
  }
}

void FolderSidebarView::dragLeaveEvent(QDragLeaveEvent* event) {
  setDropTargeted(false);
  QWidget::dragLeaveEvent(event);
}

void FolderSidebarView::dropEvent(QDropEvent* event) {
  // Cleared before any return, because a drop ends the drag without a leave event and the
  // highlight would otherwise stay.
  setDropTargeted(false);
  if (event->mimeData() == nullptr || !acceptsDrop(event->position().toPoint())) {
    event->ignore();
    return;
  }
  // The model decides whether the dropped data is usable; the drag source is told the drop was
  // accepted only if it was.
  if (model_->handleFolderDrop(*event->mimeData())) {
    event->acceptProposedAction();
  } else {
    event->ignore();
  }
}

}  // namespace quillet::ui
