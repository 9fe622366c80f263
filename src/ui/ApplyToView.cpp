/*
 * Draws a grid of destination cards and turns drops, clicks and menu choices on them into calls on
 * the shared category icon controller. Changes come back as signals from the controller, the icon
 * storage and the window model; the page's refresh then updates the cards in place, or rebuilds
 * them when the list of ids has changed. A card does its own painting, hover and drag feedback,
 * and reports a selection or a decoded drop through callbacks that the page sets. A catalog icon
 * goes through a coroutine that installs it first and applies it afterwards, and the page may be
 * destroyed while that waits.
 */
#include "ui/ApplyToView.h"

#include <QContextMenuEvent>
#include <QDragEnterEvent>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/AppLog.h"
#include "app/AppModel.h"
#include "catalog/MarketplaceStore.h"
#include "library/IconStorage.h"
#include "platform/Logger.h"
#include "ui/ApplyToViewRules.h"
#include "ui/model/KavroPalette.h"
#include "ui/model/SystemSymbols.h"

namespace quillet::ui {

namespace {

const QColor& iconWellColour() { return KavroPalette::hoverFill(); }  // #EAEAEC
const QColor& accent() { return KavroPalette::accentTint(); }        // #FF4F8B
const QColor& accentSoftTint() { return KavroPalette::accentSoft(); }  // #FCE7F3
const QColor& errorColour() { return KavroPalette::destructiveTint(); }  // #D94C4C

// A symbol of the shared table; names the table does not hold are drawn as the generic document.
QImage symbolImage(const std::string& name, int pixelSize, const QColor& colour) {
  // A null image means the name could not be drawn. The filled restore arrow first falls back to
  // its outline form, so the button keeps its meaning before the generic document is tried.
  QImage image = renderSystemSymbol(name, pixelSize, colour);
  if (image.isNull() && name == "arrow.uturn.backward.circle.fill") {
    image = renderSystemSymbol("arrow.uturn.backward.circle", pixelSize, colour);
  }
  if (image.isNull()) image = renderSystemSymbol("doc.fill", pixelSize, colour);
  return image;
}

QFont fontOf(double pointSize, QFont::Weight weight) {
  QFont font;
  // The size is set in pixels and any fraction is cut off, so 12 gives 12-pixel text whatever the
  // screen's DPI setting.
  font.setPixelSize(static_cast<int>(pointSize));
  font.setWeight(weight);
  return font;
}

}  // namespace

// ---- CategoryDestinationCard ----

CategoryDestinationCard::CategoryDestinationCard(categories::IconCategory category,
                                                 std::shared_ptr<categories::CategoryIconController> controller,
                                                 app::AppModel* appModel, QWidget* parent)
    : QWidget(parent), category_(std::move(category)), controller_(std::move(controller)), appModel_(appModel) {
  setAttribute(Qt::WA_Hover);
  setMouseTracking(true);
  setAcceptDrops(true);
  setAccessibleName(QString::fromStdString(category_.title));
  restoreButton_ = new QToolButton(this);
  restoreButton_->setAutoRaise(true);
  restoreButton_->setFocusPolicy(Qt::NoFocus);
  restoreButton_->setToolTip(QStringLiteral("Restore this category's previous icon"));
  // Rendered at 30 pixels and shown at 15, so the symbol keeps its detail on a high-density
  // screen.
  restoreButton_->setIcon(QIcon(QPixmap::fromImage(symbolImage("arrow.uturn.backward.circle.fill", 30,
                                                                KavroPalette::inkSecondary()))));
  restoreButton_->setIconSize(QSize(15, 15));
  // The 12 extra pixels give a click area of 27 by 27 around the 15-pixel symbol.
  restoreButton_->setFixedSize(15 + 12, 15 + 12);
  restoreButton_->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"));
  connect(restoreButton_, &QToolButton::clicked, this, [this] {
    // The enabled state dates from the last refresh, so the model is asked again at the moment of
    // the click.
    if (isRestoringAllIcons()) return;
    controller_->restore(category_.id, true, true, true);
  });
  // Has to come after the button is created, because refresh sets its visibility and position.
  refresh();
}

// A missing window model, or one destroyed since, counts as no restore running.
bool CategoryDestinationCard::isRestoringAllIcons() const { return appModel_ && appModel_->isRestoringAllIcons(); }

// Selection changes nothing but the outline colour, so a repaint is enough here; setTargeted needs
// the full refresh because the restore button's visibility depends on it too.
void CategoryDestinationCard::setSelected(bool selected) {
  if (selected == isSelected_) return;
  isSelected_ = selected;
  update();
}

void CategoryDestinationCard::setTargeted(bool targeted) {
  if (targeted == isTargeted_) return;
  isTargeted_ = targeted;
  refresh();
}

// Pulls the current state from the controller and the model instead of being told what changed, so
// it can be called after any event. The page calls it on published changes, the card itself on
// hover and drag changes.
void CategoryDestinationCard::refresh() {
  restoreButton_->setVisible(showsRestoreButton(controller_->hasOverride(category_.id), isHovering_, isTargeted_));
  restoreButton_->setEnabled(!isRestoringAllIcons());
  placeRestoreButton();
  update();
}

// Keeps the button in the top right corner: on a card 150 wide, the 27-pixel button starts at x =
// 123. It must run again after a resize, since no layout manages the button.
void CategoryDestinationCard::placeRestoreButton() {
  restoreButton_->move(width() - restoreButton_->width(), 0);
  restoreButton_->raise();
}

// The height is 18 + 84 + 10 + 18 = 130 plus one line of text. The page's layoutGrid fixes the
// card to this height but takes the width from the column calculation.
QSize CategoryDestinationCard::sizeHint() const {
  const int text = QFontMetrics(fontOf(12, QFont::Medium)).height();
  return QSize(static_cast<int>(ApplyToGrid::kMinimumColumnWidth), kPadding + kIconWell + kSpacing + text + kPadding);
}

void CategoryDestinationCard::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  placeRestoreButton();
}

void CategoryDestinationCard::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The half-pixel inset centres the one-pixel outline on whole pixels, which keeps it sharp and
  // inside the widget.
  const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  QPainterPath shape;
  shape.addRoundedRect(frame, 12, 12);
  painter.fillPath(shape, isTargeted_ ? accentSoftTint() : KavroPalette::card());
  // A drag over the card and a selection share the same ring; the soft fill above is what tells a
  // targeted card apart.
  painter.setPen(QPen(isTargeted_ || isSelected_ ? KavroPalette::accentRing() : KavroPalette::hairline(), 1));
  painter.drawPath(shape);

  const QRectF well((width() - kIconWell) / 2.0, kPadding, kIconWell, kIconWell);
  QPainterPath wellShape;
  wellShape.addRoundedRect(well, 6, 6);
  painter.fillPath(wellShape, iconWellColour());
  // The 60-point image area is centred in the 84-point well, leaving 12 points on each side.
  const QRectF imageRect(well.center().x() - kIconSize / 2.0, well.center().y() - kIconSize / 2.0, kIconSize, kIconSize);
  if (const std::optional<QImage> saved = controller_->cachedIcon(category_.id)) {
    // Scaling keeps the proportions, so the result can be smaller than the area in one direction:
    // a 120 by 60 icon becomes 60 by 30 and is then centred by its own size.
    const QImage scaled = saved->scaled(kIconSize, kIconSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    painter.drawImage(QPointF(imageRect.center().x() - scaled.width() / 2.0, imageRect.center().y() - scaled.height() / 2.0),
                      scaled);
  } else {
    // Rendered at twice the 28 points it is drawn at, for sharpness on dense screens.
    const QImage symbol = symbolImage(category_.symbol, 28 * 2, accent());
    painter.drawImage(QRectF(imageRect.center().x() - 14, imageRect.center().y() - 14, 28, 28), symbol);
  }
  if (controller_->busy().count(category_.id) > 0) {  // a small progress indicator over the image
    painter.setPen(QPen(KavroPalette::inkSecondary(), 2, Qt::SolidLine, Qt::RoundCap));
    // Qt counts arc angles in sixteenths of a degree, and a negative span runs clockwise: this
    // starts at twelve o'clock and covers 270 degrees. The arc stands still; it comes and goes
    // with the repaints that refresh requests.
    painter.drawArc(QRectF(imageRect.center().x() - 8, imageRect.center().y() - 8, 16, 16), 90 * 16, -270 * 16);
  }
  painter.setFont(fontOf(12, QFont::Medium));
  painter.setPen(KavroPalette::ink());
  const QRectF textRect(6, well.bottom() + kSpacing, width() - 12, QFontMetrics(painter.font()).height());
  // The title is cut to the width between the 6-point side margins, so a card 150 wide leaves 138
  // for text before an ellipsis appears.
  const QString title = QFontMetrics(painter.font())
                            .elidedText(QString::fromStdString(category_.title), Qt::ElideRight, static_cast<int>(textRect.width()));
  painter.drawText(textRect, Qt::AlignHCenter | Qt::AlignVCenter | Qt::TextSingleLine, title);
}

void CategoryDestinationCard::enterEvent(QEnterEvent* event) {
  QWidget::enterEvent(event);
  isHovering_ = true;
  refresh();
}

void CategoryDestinationCard::leaveEvent(QEvent* event) {
  QWidget::leaveEvent(event);
  isHovering_ = false;
  refresh();
}

void CategoryDestinationCard::mousePressEvent(QMouseEvent* event) {
  // Selection happens on the press, not the release. The callback is checked because a card can
  // exist without a page having set it.
  if (event->button() == Qt::LeftButton && onSelect) onSelect();
  QWidget::mousePressEvent(event);
}

// Builds a fresh menu from the present state on each call, and the caller owns it. It is empty for
// a built-in category without a saved icon.
std::unique_ptr<QMenu> CategoryDestinationCard::makeContextMenu() {
  auto menu = std::make_unique<QMenu>();
  for (const CardMenuItem& item :
       cardMenuItems(controller_->hasOverride(category_.id), category_.isCustom, isRestoringAllIcons())) {
    QAction* action = menu->addAction(QString::fromStdString(item.title));
    action->setEnabled(item.isEnabled);
    if (item.isDestructive) action->setProperty("destructive", true);
    // The handlers hold copies of the id and the shared controller instead of the card, because
    // removing a category can make the page rebuild and delete this card.
    const std::string id = category_.id;
    auto controller = controller_;
    // The title picks the handler and has to match the text in cardMenuItems exactly. Anything
    // else falls to the removal branch, so a new kind of item needs its own branch here.
    if (item.title == "Restore Original Icon") {
      QObject::connect(action, &QAction::triggered, [controller, id] { controller->restore(id, true, true, true); });
    } else {
      QObject::connect(action, &QAction::triggered, [controller, id] { controller->removeCustomCategory(id); });
    }
  }
  return menu;
}

void CategoryDestinationCard::contextMenuEvent(QContextMenuEvent* event) {
  std::unique_ptr<QMenu> menu = makeContextMenu();
  if (menu->actions().isEmpty()) return;
  // Blocks in a nested event loop until the menu closes; the local pointer keeps the menu alive
  // for that time.
  menu->exec(event->globalPos());
}

void CategoryDestinationCard::dragEnterEvent(QDragEnterEvent* event) {
  // Only the presence of the format is checked while dragging; the data itself is decoded once, at
  // the drop.
  const bool carries = event->mimeData() && event->mimeData()->hasFormat(QString::fromLatin1(IconDragPayload::kMimeType));
  if (!acceptsIconDrop(isRestoringAllIcons(), carries)) {
    event->ignore();
    return;
  }
  event->acceptProposedAction();
  setTargeted(true);
}

void CategoryDestinationCard::dragMoveEvent(QDragMoveEvent* event) {
  const bool carries = event->mimeData() && event->mimeData()->hasFormat(QString::fromLatin1(IconDragPayload::kMimeType));
  // Checked again on each move because Restore All can start while the drag is already over the
  // card; the highlight is then taken away at once.
  if (acceptsIconDrop(isRestoringAllIcons(), carries)) {
    event->acceptProposedAction();
  } else {
    event->ignore();
    setTargeted(false);
  }
}

void CategoryDestinationCard::dragLeaveEvent(QDragLeaveEvent* event) {
  QWidget::dragLeaveEvent(event);
  setTargeted(false);
}

void CategoryDestinationCard::dropEvent(QDropEvent* event) {
  // Qt sends no leave event after a drop, so the highlight is cleared first, ahead of all the
  // early returns below.
  setTargeted(false);
  const bool carries = event->mimeData() && event->mimeData()->hasFormat(QString::fromLatin1(IconDragPayload::kMimeType));
  if (!acceptsIconDrop(isRestoringAllIcons(), carries)) {
    event->ignore();
    return;
  }
  event->acceptProposedAction();
  // Decoded and authenticated here; only a payload from this process goes on, through the main queue.
  const std::optional<IconDragPayload> payload = IconDragPayload::fromDrop(event->mimeData(), event->source());
  // A payload that cannot be decoded ends here and leaves the selection as it was.
  if (!payload) return;
  // Queued so that the page's handling runs after Qt has finished delivering the drop. The payload
  // is copied because the mime data belongs to the drag, and with the card as context the call is
  // discarded if the card is deleted first.
  QMetaObject::invokeMethod(
      this, [this, dropped = *payload] {
        if (onDropIcon) onDropIcon(dropped);
      },
      Qt::QueuedConnection);
}

// ---- AddTypeTile ----

AddTypeTile::AddTypeTile(QWidget* parent) : QAbstractButton(parent) {
  setToolTip(QStringLiteral("Pick a sample file to add its type as a destination"));
  setAccessibleName(QStringLiteral("Add a Type…"));
  setCursor(Qt::PointingHandCursor);
}

// Uses the same sum as a card's height, so the tile lines up with the cards in its row.
QSize AddTypeTile::sizeHint() const {
  const int text = QFontMetrics(fontOf(12, QFont::Medium)).height();
  return QSize(static_cast<int>(ApplyToGrid::kMinimumColumnWidth),
               CategoryDestinationCard::kPadding + CategoryDestinationCard::kIconWell + CategoryDestinationCard::kSpacing +
                   text + CategoryDestinationCard::kPadding);
}

void AddTypeTile::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // Set before anything is painted, so the whole tile dims while it is pressed.
  if (isDown()) painter.setOpacity(0.62);
  const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  QPainterPath shape;
  shape.addRoundedRect(frame, 12, 12);
  painter.fillPath(shape, KavroPalette::card());
  QPen dashed(KavroPalette::hairline(), 1);
  // Dash lengths are multiples of the pen width, so with a pen of 1 this is 4 on and 3 off.
  dashed.setDashPattern({4, 3});
  painter.setPen(dashed);
  painter.drawPath(shape);
  const int wellSize = CategoryDestinationCard::kIconWell;
  const QRectF well((width() - wellSize) / 2.0, CategoryDestinationCard::kPadding, wellSize, wellSize);
  QPainterPath wellShape;
  wellShape.addRoundedRect(well, 6, 6);
  painter.fillPath(wellShape, iconWellColour());
  const QImage plus = symbolImage("plus", 48, KavroPalette::inkSecondary());
  painter.drawImage(QRectF(well.center().x() - 12, well.center().y() - 12, 24, 24), plus);
  painter.setFont(fontOf(12, QFont::Medium));
  painter.setPen(KavroPalette::inkSecondary());
  painter.drawText(QRectF(0, well.bottom() + CategoryDestinationCard::kSpacing, width(),
                          QFontMetrics(painter.font()).height()),
                   Qt::AlignHCenter | Qt::AlignVCenter | Qt::TextSingleLine, QStringLiteral("Add a Type…"));
}

// ---- ApplyToView ----

ApplyToView::ApplyToView(std::shared_ptr<categories::CategoryIconController> controller,
                         library::IconStorage* iconStorage, app::AppModel* appModel, Environment environment,
                         QWidget* parent)
    : QWidget(parent),
      controller_(std::move(controller)),
      iconStorage_(iconStorage),
      appModel_(appModel),
      environment_(std::move(environment)) {
  // Fills in the default only where the caller gave none, so a supplied installer is kept. The
  // captured pointer becomes null when the storage is destroyed, and the result is then the same
  // as for a failed install.
  if (!environment_.installCatalogIcon) {
    environment_.installCatalogIcon = [storage = iconStorage_](library::RemoteIcon icon)
        -> QCoro::Task<std::optional<library::Icon>> {
      if (!storage) co_return std::nullopt;
      co_return co_await catalog::MarketplaceStore::shared().install(
          std::move(icon), *storage, library::MarketplaceIconInstallPolicy::reuseValidatedAsset());
    };
  }
  if (!environment_.pickSampleFile) {
    environment_.pickSampleFile = [](QWidget* owner) -> std::optional<std::filesystem::path> {
      const QString file = QFileDialog::getOpenFileName(owner, QString(), QString(), QString(), nullptr,
                                                        QFileDialog::DontUseNativeDialog);
      // The dialog reports a cancel as an empty name, which is passed on as no file.
      if (file.isEmpty()) return std::nullopt;
      return std::filesystem::path(file.toStdString());
    };
  }

  QPalette background = palette();
  background.setColor(QPalette::Window, KavroPalette::canvas());
  setPalette(background);
  setAutoFillBackground(true);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  scroll_ = new QScrollArea(this);
  // The content follows the viewport's width, which is why the horizontal scroll bar can stay off.
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll_->setPalette(background);
  outer->addWidget(scroll_);

  auto* content = new QWidget;
  content->setPalette(background);
  content->setAutoFillBackground(true);
  auto* stack = new QVBoxLayout(content);
  stack->setContentsMargins(20, 20, 20, 20);
  stack->setSpacing(16);

  auto* header = new QVBoxLayout;
  header->setSpacing(4);
  auto* title = new QLabel(QStringLiteral("Apply To"));
  title->setFont(fontOf(22, QFont::Bold));
  title->setStyleSheet(QStringLiteral("color: %1;").arg(KavroPalette::ink().name(QColor::HexArgb)));
  auto* subtitle = new QLabel(QStringLiteral(
      "Drag an icon onto a destination — or select one and click an icon — to change every item of that kind at once."));
  subtitle->setWordWrap(true);
  subtitle->setFont(fontOf(12, QFont::Normal));
  subtitle->setStyleSheet(QStringLiteral("color: %1;").arg(KavroPalette::inkSecondary().name(QColor::HexArgb)));
  header->addWidget(title);
  header->addWidget(subtitle);
  stack->addLayout(header);

  errorBanner_ = new QLabel;
  errorBanner_->setWordWrap(true);
  errorBanner_->setFont(fontOf(12, QFont::Normal));
  // The background is the text's own colour at a tenth of its opacity. The HexArgb form is needed
  // to carry that alpha into the style sheet.
  errorBanner_->setStyleSheet(QStringLiteral("QLabel { color: %1; background: %2; border-radius: 8px; padding: 10px; }")
                                  .arg(errorColour().name(QColor::HexArgb), withOpacity(errorColour(), 0.1).name(QColor::HexArgb)));
  stack->addWidget(errorBanner_);

  gridHost_ = new QWidget;
  grid_ = new QGridLayout(gridHost_);
  grid_->setContentsMargins(0, 0, 0, 0);
  grid_->setHorizontalSpacing(static_cast<int>(ApplyToGrid::kSpacing));
  grid_->setVerticalSpacing(16);
  stack->addWidget(gridHost_);
  stack->addStretch(1);
  scroll_->setWidget(content);
  // The viewport can change width without the page being resized, for example when the vertical
  // scroll bar appears, so its resize events are watched as well.
  scroll_->viewport()->installEventFilter(this);

  // Created before the first refresh, which enables the tile and places it in the grid.
  addTypeTile_ = new AddTypeTile(gridHost_);
  connect(addTypeTile_, &QAbstractButton::clicked, this, [this] { importSampleFile(); });

  auto* target = controller_.get();
  // These signals all lead to the same full refresh, so their order does not matter. With the page
  // as context, Qt drops the connections when it is destroyed, although the shared controller may
  // live on.
  connect(target, &categories::CategoryIconController::overridesChanged, this, [this] { refresh(); });
  connect(target, &categories::CategoryIconController::customCategoriesChanged, this, [this] { refresh(); });
  connect(target, &categories::CategoryIconController::busyChanged, this, [this] { refresh(); });
  connect(target, &categories::CategoryIconController::errorMessageChanged, this, [this] { refresh(); });
  if (appModel_) connect(appModel_, &app::AppModel::flagsChanged, this, [this] { refresh(); });
  if (iconStorage_) connect(iconStorage_, &library::IconStorage::libraryUnavailableReasonChanged, this, [this] { refresh(); });
  // shownIds_ is still empty here, so as soon as there is a category to show this call builds the
  // cards.
  refresh();
}

// Tells a suspended installAndApply, which holds its own reference to the flag, that the page is
// gone.
ApplyToView::~ApplyToView() { *alive_ = false; }

bool ApplyToView::isRestoringAllIcons() const { return appModel_ && appModel_->isRestoringAllIcons(); }

// Cards are matched by id, and the signal comes last so that listeners find the cards already
// updated.
void ApplyToView::setSelection(std::optional<categories::IconCategory> selection) {
  if (selection == selection_) return;
  selection_ = std::move(selection);
  for (CategoryDestinationCard* card : cards_) card->setSelected(selection_ && selection_->id == card->category().id);
  Q_EMIT selectionChanged();
}

CategoryDestinationCard* ApplyToView::cardFor(const std::string& contentType) const {
  for (CategoryDestinationCard* card : cards_) {
    if (card->category().id == contentType) return card;
  }
  return nullptr;
}

void ApplyToView::refresh() {
  const std::optional<std::string>& message = controller_->errorMessage();
  const QString text = message ? QString::fromStdString(*message) : QString();
  // Logs only when the text or the visibility changes, since refresh runs for many other reasons.
  // isHidden is used because isVisible would also be false while the page itself is not on screen.
  if (text != errorBanner_->text() || message.has_value() != !errorBanner_->isHidden()) {
    // What the page now shows, in the debug log of a run.
    platform::Logger(app::AppLog::subsystem(), "window")
        .debug("Apply To message: {}", {platform::pub(message ? *message : std::string("none"))});
  }
  errorBanner_->setVisible(message.has_value());
  errorBanner_->setText(text);
  addTypeTile_->setEnabled(!isRestoringAllIcons());
  std::vector<std::string> ids;
  for (const categories::IconCategory& category : controller_->availableCategories()) ids.push_back(category.id);
  // Compares ids and their order, so a list going from a, b to b, a is rebuilt. With the same ids
  // the cards stay, which preserves their hover and drag state.
  if (ids != shownIds_) {
    rebuildCards();
  } else {
    for (CategoryDestinationCard* card : cards_) card->refresh();
  }
}

void ApplyToView::rebuildCards() {
  // Deletion is deferred because the rebuild can start from a signal raised inside one of these
  // cards, such as a click on its restore button.
  for (CategoryDestinationCard* card : cards_) card->deleteLater();
  cards_.clear();
  shownIds_.clear();
  for (const categories::IconCategory& category : controller_->availableCategories()) {
    auto* card = new CategoryDestinationCard(category, controller_, appModel_, gridHost_);
    // New cards start unselected, so the page's selection is put back by id.
    card->setSelected(selection_ && selection_->id == category.id);
    // The callbacks capture the category by value, since the loop's reference does not outlive the
    // rebuild.
    card->onSelect = [this, category] { setSelection(category); };
    card->onDropIcon = [this, category](const IconDragPayload& payload) { handleDrop(payload, category); };
    cards_.push_back(card);
    shownIds_.push_back(category.id);
  }
  columns_ = 0;  // lay out again
  layoutGrid();
}

// Empties the grid and places the items again. Deleting a layout item leaves its widget alone, so
// the cards survive. A viewport 700 wide offers 660, which gives 4 columns of (660 - 48) / 4 =
// 153.
void ApplyToView::layoutGrid() {
  // The page's width less its padding of 20 on each side.
  const ApplyToGrid spec = ApplyToGrid::forWidth(std::max(0, scroll_->viewport()->width() - 40));
  columns_ = spec.columns;
  while (grid_->count() > 0) delete grid_->takeAt(0);
  for (int column = 0; column < 8; ++column) grid_->setColumnMinimumWidth(column, 0);
  // Held as QWidget pointers because sizeHint is protected in the card class but public in the
  // base.
  std::vector<QWidget*> items(cards_.begin(), cards_.end());
  items.push_back(addTypeTile_);
  for (std::size_t i = 0; i < items.size(); ++i) {
    QWidget* item = items[i];
    // The fraction is cut off, so a full row cannot grow wider than the space offered.
    item->setFixedWidth(static_cast<int>(spec.columnWidth));
    item->setFixedHeight(item->sizeHint().height());
    // Fills row by row: with 4 columns, item 5 lands in row 1, column 1, both counted from zero.
    grid_->addWidget(item, static_cast<int>(i) / spec.columns, static_cast<int>(i) % spec.columns, Qt::AlignHCenter);
    // A child added to a parent that is already on screen stays hidden until it is shown
    // explicitly.
    item->show();
  }
}

void ApplyToView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layoutGrid();
}

bool ApplyToView::eventFilter(QObject* watched, QEvent* event) {
  // The grid follows the width of the scroll view's viewport.
  if (watched == scroll_->viewport() && event->type() == QEvent::Resize) layoutGrid();
  // The event is only observed and still reaches the viewport.
  return QWidget::eventFilter(watched, event);
}

// ---- operations ----

void ApplyToView::handleDrop(const IconDragPayload& payload, const categories::IconCategory& category) {
  // The library is looked up now, not when the drag began, so an icon removed in between counts as
  // unknown and a catalog icon in the payload can take its place.
  std::optional<library::Icon> local;
  if (payload.localStringID && iconStorage_) local = iconStorage_->iconForStringID(*payload.localStringID);
  const DropOutcome outcome = dropOutcome(isRestoringAllIcons(), local.has_value(), payload.remoteIcon.has_value());
  if (outcome == DropOutcome::ignore) return;
  // Selects the category even when no icon can be applied; only a running Restore All leaves the
  // selection alone.
  setSelection(category);
  if (outcome == DropOutcome::applyLibraryIcon) {
    apply(*local, category);
  } else if (outcome == DropOutcome::installAndApply) {
    // The coroutine starts at once and keeps running after the task object is gone, so dropping
    // the task does not cancel the install.
    [[maybe_unused]] QCoro::Task<void> task = installAndApply(*payload.remoteIcon, category);
  }
}

void ApplyToView::apply(const library::Icon& icon, const categories::IconCategory& category) {
  // The callback may outlive both the storage and the caller's icon, so it holds a guarded pointer
  // and a copy.
  QPointer<library::IconStorage> storage = iconStorage_;
  controller_->applyIcon(icon, category, [storage, icon] {
    if (storage) storage->addToRecents(icon);
  });
}

// Parameters are taken by value because the coroutine outlives the caller's payload.
QCoro::Task<void> ApplyToView::installAndApply(library::RemoteIcon icon, categories::IconCategory category) {
  const std::shared_ptr<bool> alive = alive_;
  const std::shared_ptr<categories::CategoryIconController> controller = controller_;
  // Copied before the icon is moved away, as the failure message needs it.
  const std::string name = icon.name;
  const std::optional<library::Icon> installed = co_await environment_.installCatalogIcon(std::move(icon));
  // The page may have been destroyed during the wait; no member may be touched before this check.
  if (!*alive) co_return;
  if (installed) {
    apply(*installed, category);
    co_return;
  }
  // Without a storage the reason stays empty, and the message falls back to the one about the
  // connection.
  std::optional<std::string> reason;
  if (iconStorage_) reason = iconStorage_->libraryUnavailableReason();
  controller->setErrorMessage(catalogInstallFailureMessage(reason, name));
}

void ApplyToView::importSampleFile() {
  // The tile is disabled during Restore All, but this function is public and can be called
  // directly.
  if (isRestoringAllIcons()) return;
  isImporting_ = true;
  const std::optional<std::filesystem::path> file = environment_.pickSampleFile(this);
  // The picker returns only when it is finished, so the flag is lowered after a cancel as well.
  isImporting_ = false;
  if (file) controller_->addCustomCategory(*file);  // access to the file needs no scope on this platform
}

}  // namespace quillet::ui
