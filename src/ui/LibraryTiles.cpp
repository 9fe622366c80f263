#include "ui/LibraryTiles.h"

#include <string_view>
#include <unordered_map>

#include <QApplication>
#include <QDrag>
#include <QEnterEvent>
#include <QMouseEvent>
#include <QPainter>

#include "ui/AsyncImageView.h"
#include "ui/model/IconDragPayload.h"
#include "ui/model/LibraryIconFollower.h"

namespace quillet::ui {
namespace {
constexpr int kWellHeight = 64;
constexpr int kArtwork = 52;
constexpr int kNameGap = 5;
}  // namespace

// The apply button: the well (background, artwork child, veil child) and the name below; the drag source.
class IconTileShell::ApplyButton final : public KavroPressButton {
 public:
  explicit ApplyButton(IconTileShell* shell) : KavroPressButton(shell), shell_(shell) {
    setFocusPolicy(Qt::StrongFocus);
  }

 protected:
  void paintLabel(QPainter& painter) override {
    const FillAndBorder style = shell_->wellStyle();
    const QRectF well(0.5, 0.5, width() - 1.0, kWellHeight - 1.0);
    const QPainterPath shape = roundedRectPath(well, 12);
    painter.fillPath(shape, style.fill);
    painter.setPen(QPen(style.border, 1));
    painter.drawPath(shape);
    painter.setFont(systemFont(font(), 10, QFont::Normal));
    painter.setPen(KavroPalette::inkSecondary());
    const QRect nameRect(0, kWellHeight + kNameGap, width(), height() - kWellHeight - kNameGap);
    const QString name = painter.fontMetrics().elidedText(QString::fromStdString(shell_->inputs_.name),
                                                          Qt::ElideRight, nameRect.width());
    painter.drawText(nameRect, Qt::AlignHCenter | Qt::AlignTop | Qt::TextSingleLine, name);
  }
  void focusInEvent(QFocusEvent* event) override {
    KavroPressButton::focusInEvent(event);
    shell_->hover_.isApplyFocused = true;
    shell_->refresh();
  }
  void focusOutEvent(QFocusEvent* event) override {
    KavroPressButton::focusOutEvent(event);
    shell_->hover_.isApplyFocused = false;
    shell_->refresh();
  }
  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton) pressPoint_ = event->position().toPoint();
    KavroPressButton::mousePressEvent(event);
  }
  void mouseMoveEvent(QMouseEvent* event) override {
    if ((event->buttons() & Qt::LeftButton) && pressPoint_ &&
        (event->position().toPoint() - *pressPoint_).manhattanLength() >= QApplication::startDragDistance()) {
      pressPoint_.reset();
      setDown(false);
      auto* drag = new QDrag(this);
      drag->setMimeData(shell_->dragData().release());
      drag->exec(Qt::CopyAction);
      return;
    }
    KavroPressButton::mouseMoveEvent(event);
  }

 private:
  IconTileShell* shell_;
  std::optional<QPoint> pressPoint_;
};

// Drawn over the artwork while busy: the well's shape in a translucent material at 72 % with a spinner.
class IconTileShell::BusyVeil final : public QWidget {
 public:
  explicit BusyVeil(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    spinner_ = new ProgressSpinner(16, this);
  }

 protected:
  void resizeEvent(QResizeEvent*) override {
    spinner_->move((width() - spinner_->width()) / 2, (height() - spinner_->height()) / 2);
  }
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor material(246, 246, 247);
    material.setAlphaF(0.72f * 0.85f);
    painter.fillPath(roundedRectPath(QRectF(rect()), 12), material);
  }

 private:
  ProgressSpinner* spinner_;
};

IconTileShell::IconTileShell(Inputs inputs, QWidget* parent) : QWidget(parent), inputs_(std::move(inputs)) {
  setAttribute(Qt::WA_Hover);
  setMinimumSize(72, kWellHeight + kNameGap + 14);
  apply_ = new ApplyButton(this);
  apply_->onHoverChanged = [this](bool hovering) {
    hover_.isApplyHovering = hovering;
    refresh();
  };
  connect(apply_, &QAbstractButton::clicked, this, [this] {
    if (inputs_.onApply) inputs_.onApply();
  });
  makeArtwork();
  veil_ = new BusyVeil(apply_);
  // The heart's actions are the tile's own, whatever its inputs: only its help and flags follow them.
  LibraryFavoriteButton::Inputs heart;
  heart.onHoverChange = [this](bool hovering) {
    hover_.isFavoriteHovering = hovering;
    refresh();
  };
  heart.action = [this] {
    if (inputs_.onToggleFavorite) inputs_.onToggleFavorite();
  };
  favorite_ = new LibraryFavoriteButton(std::move(heart), this);
  favorite_->raise();
  refresh();
}

void IconTileShell::makeArtwork() {
  if (inputs_.artwork) artwork_ = inputs_.artwork(apply_);
  if (artwork_ != nullptr) {
    artwork_->setAttribute(Qt::WA_TransparentForMouseEvents);
    artwork_->setFixedSize(kArtwork, kArtwork);
  }
}

void IconTileShell::setInputs(Inputs inputs) {
  const bool newArtwork = inputs.artwork && inputs.artworkKey != inputs_.artworkKey;
  if (!newArtwork) {
    inputs.artwork = inputs_.artwork;
    inputs.artworkKey = inputs_.artworkKey;
  }
  inputs_ = std::move(inputs);
  // A tile given another icon keeps its artwork widget when that can show the new image.
  if (newArtwork && artwork_ != nullptr && inputs_.showInArtwork && inputs_.showInArtwork(artwork_)) {
    refresh();
    return;
  }
  if (newArtwork) {
    delete artwork_;
    artwork_ = nullptr;
    makeArtwork();
    if (artwork_ != nullptr) {
      artwork_->stackUnder(veil_);
      artwork_->move(QRect(0, 0, width(), kWellHeight).center().x() - kArtwork / 2 + 1, (kWellHeight - kArtwork) / 2);
      artwork_->show();
    }
  }
  refresh();
}

QAbstractButton* IconTileShell::applyButton() const { return apply_; }

std::unique_ptr<QMimeData> IconTileShell::dragData() const {
  if (!tileIsInteractive(inputs_.isDisabled, inputs_.isBusy) || !inputs_.dragItemProvider) {
    return std::make_unique<QMimeData>();
  }
  std::unique_ptr<QMimeData> data = inputs_.dragItemProvider();
  return data ? std::move(data) : std::make_unique<QMimeData>();
}

void IconTileShell::performFavoriteAccessibilityAction() {
  if (tileIsInteractive(inputs_.isDisabled, inputs_.isBusy) && inputs_.onToggleFavorite) inputs_.onToggleFavorite();
}

void IconTileShell::refresh() {
  const bool interactive = tileIsInteractive(inputs_.isDisabled, inputs_.isBusy);
  if (apply_->testAttribute(Qt::WA_ForceDisabled) == interactive) apply_->setEnabled(interactive);
  // Each text is set only when it changes (every set is announced to accessibility and tool tips).
  // The heart's help follows the name and the favourite mark.
  if (shown_.name != inputs_.name || shown_.helpIsFavorite != inputs_.isFavorite) {
    shown_.favoriteHelp = favoriteHelp();
    shown_.helpIsFavorite = inputs_.isFavorite;
  }
  if (shown_.applyHelp != inputs_.applyHelp) {
    shown_.applyHelp = inputs_.applyHelp;
    apply_->setToolTip(QString::fromStdString(shown_.applyHelp));
  }
  if (shown_.name != inputs_.name) {
    shown_.name = inputs_.name;
    apply_->setAccessibleName(QString::fromStdString(shown_.name));
  }
  if (shown_.isSelected != inputs_.isSelected) {
    shown_.isSelected = inputs_.isSelected;
    apply_->setAccessibleDescription(shown_.isSelected ? QStringLiteral("selected") : QString());
  }
  if (shown_.isVeiled != inputs_.isBusy) {
    shown_.isVeiled = inputs_.isBusy;
    veil_->setVisible(inputs_.isBusy);
  }
  favorite_->setState(shown_.favoriteHelp, inputs_.isFavorite, hover_.isTileHovering, inputs_.isBusy, inputs_.isDisabled);
  apply_->update();
}

void IconTileShell::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  apply_->setGeometry(rect());
  const QRect wellRect(0, 0, width(), kWellHeight);
  if (artwork_ != nullptr) artwork_->move(wellRect.center().x() - kArtwork / 2 + 1, (kWellHeight - kArtwork) / 2);
  veil_->setGeometry(wellRect);
  favorite_->move(width() - 4 - favorite_->width(), 4);
}

void IconTileShell::enterEvent(QEnterEvent* event) {
  QWidget::enterEvent(event);
  hover_.isTileHovering = true;
  refresh();
}

void IconTileShell::leaveEvent(QEvent* event) {
  QWidget::leaveEvent(event);
  hover_.isTileHovering = false;
  hover_.isApplyHovering = false;
  hover_.isFavoriteHovering = false;
  refresh();
}

// ---- the two tile kinds ----------------------------------------------------------------------------------------

namespace {

// The library icon's artwork: its cached image scaled to fit, or the "photo" symbol at 22 points.
class LocalArtwork final : public QWidget {
 public:
  LocalArtwork(std::optional<QImage> image, QWidget* parent) : QWidget(parent), image_(std::move(image)) {}
  // The new image is painted with the well it sits in: the tile repaints its apply button (which holds this
  // widget) whenever it takes new inputs.
  void setImage(std::optional<QImage> image) { image_ = std::move(image); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setRenderHint(QPainter::Antialiasing);
    if (!image_ || image_->isNull()) {
      drawSystemSymbol(painter, QRectF(rect()), "photo", 22, KavroPalette::inkSecondary());
      return;
    }
    painter.drawImage(aspectRect(QSizeF(image_->size()) / image_->devicePixelRatio(), QRectF(rect()), ImageContentMode::fit),
                      *image_);
  }

 private:
  std::optional<QImage> image_;
};

// The inputs both tile kinds pass through (busy: applying or installing).
template <class Tile>
IconTileShell::Inputs passedThrough(const Tile& tile, bool isBusy, std::string applyHelp) {
  IconTileShell::Inputs inputs;
  inputs.name = tile.icon.name;
  inputs.isFavorite = tile.isFavorite;
  inputs.isSelected = tile.isSelected;
  inputs.isBusy = isBusy;
  inputs.isDisabled = tile.isDisabled;
  inputs.applyHelp = std::move(applyHelp);
  inputs.onApply = tile.onApply;
  inputs.onToggleFavorite = tile.onToggleFavorite;
  return inputs;
}

// The URL text of an icon's image (Icon::localImageURL, which decodes the stored text and encodes it again), or
// none. It depends on the stored text alone and is remembered for the texts asked for lately: tiles given other
// icons at every keystroke ask for the same ones again. Main thread only, as the tiles; the text returned stays
// valid until the next call.
const std::optional<std::string>& imageURLTextOf(const library::Icon& icon) {
  static const std::optional<std::string> none;
  if (!icon.localImageURLString) return none;
  constexpr std::size_t kRememberedTexts = 4096;
  static std::unordered_map<std::string, std::optional<std::string>> remembered;
  if (const auto it = remembered.find(*icon.localImageURLString); it != remembered.end()) return it->second;
  std::optional<library::LibraryURL> url = icon.localImageURL();
  std::optional<std::string> text;
  if (url) text = std::move(url->text);
  if (remembered.size() >= kRememberedTexts) remembered.clear();
  return remembered.emplace(*icon.localImageURLString, std::move(text)).first->second;
}

// A library tile's artwork: the image at its URL text from the cache that draws it, at the artwork's size.
std::optional<QImage> artworkImage(const std::optional<std::string>& url, const CachedImageProvider& cachedImage) {
  if (!url || !cachedImage) return std::nullopt;
  return cachedImage(*url, kArtwork);
}

// The shell's inputs of a library tile: its texts and flags, and actions, drag source and artwork that are the
// tile's own (they act on the record the tile shows when they run, and the artwork widget takes each new image).
IconTileShell::Inputs localTileShellInputs(const library::Icon& icon,
                                           const LocalIconTileFlags& flags, std::optional<QImage> image,
                                           std::function<bool(QWidget*)> showInArtwork,
                                           std::function<std::unique_ptr<QMimeData>()> drag,
                                           std::function<void()> apply, std::function<void()> toggleFavorite) {
  IconTileShell::Inputs inputs;
  inputs.name = icon.name;
  inputs.isFavorite = flags.isFavorite;
  inputs.isSelected = flags.isSelected;
  inputs.isBusy = flags.isApplying;
  inputs.isDisabled = flags.isDisabled;
  inputs.applyHelp = localTileApplyHelp(icon.name);
  inputs.onApply = std::move(apply);
  inputs.onToggleFavorite = std::move(toggleFavorite);
  inputs.dragItemProvider = std::move(drag);
  inputs.artwork = [image = std::move(image)](QWidget* parent) -> QWidget* { return new LocalArtwork(image, parent); };
  inputs.showInArtwork = std::move(showInArtwork);
  return inputs;
}

}  // namespace

LocalIconTile::LocalIconTile(std::shared_ptr<library::Icon> record, const LocalIconTileFlags& flags,
                             CachedImageProvider cachedImage, QWidget* parent)
    : IconTileShell(
          localTileShellInputs(
              *record, flags, artworkImage(imageURLTextOf(*record), cachedImage),
              [this](QWidget* artwork) {
                auto* local = dynamic_cast<LocalArtwork*>(artwork);
                if (local == nullptr) return false;
                local->setImage(image());
                return true;
              },
              [this] { return IconDragPayload::local(record_->stringId).itemProvider(); },
              [this] { act(&LocalIconTileActions::apply, &LocalIconTile::onApply_); },
              [this] { act(&LocalIconTileActions::toggleFavorite, &LocalIconTile::onToggleFavorite_); }),
          parent),
      cachedImage_(std::move(cachedImage)),
      record_(std::move(record)),
      flags_(flags),
      imageURL_(imageURLTextOf(*record_)) {
  inputsInPlace().artworkKey = imageURL_ ? *imageURL_ : std::string();
}

LocalIconTile::LocalIconTile(LocalIconTileInputs inputs, CachedImageProvider cachedImage, QWidget* parent)
    : LocalIconTile(std::make_shared<library::Icon>(std::move(inputs.icon)),
                    {inputs.isFavorite, inputs.isSelected, inputs.isApplying, inputs.isDisabled},
                    std::move(cachedImage), parent) {
  onApply_ = std::move(inputs.onApply);
  onToggleFavorite_ = std::move(inputs.onToggleFavorite);
}

LocalIconTile::LocalIconTile(const library::Icon& icon, const LocalIconTileFlags& flags,
                             std::shared_ptr<const LocalIconTileActions> actions, CachedImageProvider cachedImage,
                             QWidget* parent)
    : LocalIconTile(std::make_shared<library::Icon>(icon), flags, std::move(cachedImage), parent) {
  actions_ = std::move(actions);
}

void LocalIconTile::setTileInputs(LocalIconTileInputs inputs) {
  onApply_ = std::move(inputs.onApply);
  onToggleFavorite_ = std::move(inputs.onToggleFavorite);
  actions_.reset();
  showRecord(std::make_shared<library::Icon>(std::move(inputs.icon)),
             {inputs.isFavorite, inputs.isSelected, inputs.isApplying, inputs.isDisabled});
}

void LocalIconTile::rebind(const library::Icon& icon, const LocalIconTileFlags& flags,
                           std::shared_ptr<const LocalIconTileActions> actions) {
  if (actions_ != actions) {
    actions_ = std::move(actions);
    onApply_ = nullptr;
    onToggleFavorite_ = nullptr;
  }
  // The record shown is changed in place when nothing but the tile holds it (its strings keep their storage);
  // an action running now holds it, and then the tile takes a new copy and leaves that one as it is.
  std::shared_ptr<library::Icon> record;
  if (record_.use_count() == 1) {
    record = std::move(record_);
    *record = icon;
  } else {
    record = std::make_shared<library::Icon>(icon);
  }
  showRecord(std::move(record), flags);
}

void LocalIconTile::showRecord(std::shared_ptr<library::Icon> record, const LocalIconTileFlags& flags) {
  const std::optional<std::string>& url = imageURLTextOf(*record);
  record_ = std::move(record);
  flags_ = flags;
  Inputs& inputs = inputsInPlace();
  if (inputs.name != record_->name) {
    inputs.name = record_->name;
    inputs.applyHelp = localTileApplyHelp(inputs.name);
  }
  inputs.isFavorite = flags.isFavorite;
  inputs.isSelected = flags.isSelected;
  inputs.isBusy = flags.isApplying;
  inputs.isDisabled = flags.isDisabled;
  // Another image is drawn by the same artwork widget (the tile repaints its well below).
  if (const std::string_view key = url ? std::string_view(*url) : std::string_view(); key != inputs.artworkKey) {
    inputs.artworkKey = key;
    imageURL_ = url;
    if (auto* local = dynamic_cast<LocalArtwork*>(artworkWidget())) local->setImage(image());
  }
  inputsChanged();
}

std::optional<QImage> LocalIconTile::image() const { return artworkImage(imageURL_, cachedImage_); }

void LocalIconTile::act(std::function<void(const library::Icon&)> LocalIconTileActions::*shared,
                        std::function<void()> LocalIconTile::*given) const {
  // Both taken first: the action may give this tile another record or other actions before it returns.
  const std::shared_ptr<const library::Icon> record = record_;
  if (const std::shared_ptr<const LocalIconTileActions> actions = actions_) {
    if (const auto& action = (*actions).*shared; action) action(*record);
  } else if (const std::function<void()> action = this->*given) {
    action();
  }
}

bool LocalIconTile::shows(const library::Icon& icon, const LocalIconTileFlags& flags) const {
  return flags.isFavorite == flags_.isFavorite && flags.isSelected == flags_.isSelected &&
         flags.isApplying == flags_.isApplying && flags.isDisabled == flags_.isDisabled &&
         sameIconRecord(icon, *record_);
}

IconTileShell::Inputs remoteIconTileShellInputs(const RemoteIconTileInputs& tile, AsyncImageLoader::Options images) {
  IconTileShell::Inputs inputs = passedThrough(tile, tile.isInstalling, remoteTileApplyHelp(tile.icon.name));
  inputs.dragItemProvider = [icon = tile.icon] { return IconDragPayload::remote(icon).itemProvider(); };
  inputs.artworkKey = tile.icon.thumbnailUrl;
  inputs.artwork = [path = tile.icon.thumbnailUrl, images = std::move(images)](QWidget* parent) -> QWidget* {
    return new AsyncImageView(path, 52, images, parent);
  };
  return inputs;
}

RemoteIconTile::RemoteIconTile(RemoteIconTileInputs inputs, AsyncImageLoader::Options images, QWidget* parent)
    : IconTileShell(remoteIconTileShellInputs(inputs, images), parent), images_(std::move(images)) {}

void RemoteIconTile::setTileInputs(const RemoteIconTileInputs& inputs) {
  setInputs(remoteIconTileShellInputs(inputs, images_));
}

}  // namespace quillet::ui
