#pragma once
// The cells of the library panel's icon grids. IconTileShell owns the whole look and behaviour: an apply button
// (the artwork well and the name) that is also the drag source, a busy veil, and the favourite heart in the
// top-trailing corner. LocalIconTile and RemoteIconTile only translate their icon into the shell's inputs.
// Main thread only.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QImage>
#include <QMimeData>
#include <QWidget>

#include "library/CatalogTypes.h"
#include "library/LibraryRecords.h"
#include "ui/KavroControls.h"
#include "ui/model/AsyncImageLoader.h"
#include "ui/model/LibraryViewRules.h"

namespace quillet::ui {

class IconTileShell : public QWidget {
  Q_OBJECT
 public:
  struct Inputs {
    std::string name;
    bool isFavorite = false;
    bool isSelected = false;
    bool isBusy = false;
    bool isDisabled = false;
    std::string applyHelp;
    std::function<void()> onApply;
    std::function<void()> onToggleFavorite;
    std::function<std::unique_ptr<QMimeData>()> dragItemProvider;
    // Makes the artwork widget (52 × 52); the shell owns it. It is made again only when new inputs bring
    // another artworkKey (the image they show).
    std::function<QWidget*(QWidget* parent)> artwork;
    std::string artworkKey;
    // Shows the new image in the artwork widget made for other inputs, when that widget can (true); else (or when
    // empty) a new artwork widget is made.
    std::function<bool(QWidget* artwork)> showInArtwork;
  };
  explicit IconTileShell(Inputs inputs, QWidget* parent = nullptr);
  // New inputs keep the hover and focus state, and the artwork while their artworkKey is the same.
  void setInputs(Inputs inputs);
  const Inputs& inputs() const { return inputs_; }

  // What a drag from the tile carries now: an empty item provider when disabled or busy.
  std::unique_ptr<QMimeData> dragData() const;
  // The apply button's accessibility action (named favoriteHelp): toggles only when neither disabled nor busy.
  void performFavoriteAccessibilityAction();
  std::string favoriteHelp() const { return tileFavoriteHelp(inputs_.name, inputs_.isFavorite); }
  const TileHoverState& hoverState() const { return hover_; }
  FillAndBorder wellStyle() const { return tileWellStyle(inputs_.isSelected, hover_, inputs_.isDisabled); }

  QAbstractButton* applyButton() const;
  LibraryFavoriteButton* favoriteButton() const { return favorite_; }
  QWidget* artworkWidget() const { return artwork_; }

  QSize sizeHint() const override { return {78, 64 + 5 + 14}; }

 protected:
  // For a tile kind that keeps its actions, drag source and artwork widget and changes the rest in place: the
  // inputs to change, then inputsChanged() to show them.
  Inputs& inputsInPlace() { return inputs_; }
  void inputsChanged() { refresh(); }
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  class ApplyButton;
  class BusyVeil;
  void refresh();
  void makeArtwork();
  Inputs inputs_;
  // What the apply button and the veil show now (each set again only when it changes).
  struct Shown {
    std::string applyHelp;
    std::string name;
    bool isSelected = false;
    std::optional<bool> isVeiled;
    // The heart's help, made for the name shown and this favourite mark.
    std::string favoriteHelp;
    std::optional<bool> helpIsFavorite;
  };
  Shown shown_;
  TileHoverState hover_;
  ApplyButton* apply_ = nullptr;
  QWidget* artwork_ = nullptr;
  BusyVeil* veil_ = nullptr;
  LibraryFavoriteButton* favorite_ = nullptr;
};

// An icon of the managed library. cachedImage: IconManager::cachedImage (the image at a point size, or its own
// fallback); the "photo" symbol when the icon's image location yields no URL.
struct LocalIconTileInputs {
  library::Icon icon;
  bool isFavorite = false;
  bool isSelected = false;
  bool isApplying = false;
  bool isDisabled = false;
  std::function<void()> onApply;
  std::function<void()> onToggleFavorite;
};
struct LocalIconTileFlags {
  bool isFavorite = false;
  bool isSelected = false;
  bool isApplying = false;
  bool isDisabled = false;
};
// What a library tile's two actions do with the record the tile shows when they run (one set for all the tiles of
// a grid: a tile given another record keeps them).
struct LocalIconTileActions {
  std::function<void(const library::Icon&)> apply;
  std::function<void(const library::Icon&)> toggleFavorite;
};
using CachedImageProvider = std::function<QImage(const std::string& fileURL, double pointSize)>;
class LocalIconTile final : public IconTileShell {
  Q_OBJECT
 public:
  LocalIconTile(LocalIconTileInputs inputs, CachedImageProvider cachedImage, QWidget* parent = nullptr);
  // A tile whose actions act on the record it shows.
  LocalIconTile(const library::Icon& icon, const LocalIconTileFlags& flags,
                std::shared_ptr<const LocalIconTileActions> actions, CachedImageProvider cachedImage,
                QWidget* parent = nullptr);
  // The same tile showing new inputs (the grids keep a tile while its icon stays).
  void setTileInputs(LocalIconTileInputs inputs);
  // The same tile showing another record or other flags, its actions those given acting on the record shown: only
  // the texts, looks and artwork that differ are set again.
  void rebind(const library::Icon& icon, const LocalIconTileFlags& flags,
              std::shared_ptr<const LocalIconTileActions> actions);
  const std::string& iconID() const { return record_->id; }
  // Whether the tile shows this record (every field the same) with these flags now: new inputs made of them
  // would change nothing (its actions follow from the record).
  bool shows(const library::Icon& icon, const LocalIconTileFlags& flags) const;

 private:
  LocalIconTile(std::shared_ptr<library::Icon> record, const LocalIconTileFlags& flags,
                CachedImageProvider cachedImage, QWidget* parent);
  void showRecord(std::shared_ptr<library::Icon> record, const LocalIconTileFlags& flags);
  // Runs one of the actions: the shared one on the record shown, else the one given with inputs.
  void act(std::function<void(const library::Icon&)> LocalIconTileActions::*shared,
           std::function<void()> LocalIconTile::*given) const;
  std::optional<QImage> image() const;
  CachedImageProvider cachedImage_;
  // The record shown, shared with an action running on it (an action holds it as const; the tile changes it in
  // place for another record only while nothing else holds it).
  std::shared_ptr<library::Icon> record_;
  LocalIconTileFlags flags_;
  // The image's URL text (the artwork's key).
  std::optional<std::string> imageURL_;
  // The actions given with inputs, or (when set) those that act on the record shown.
  std::function<void()> onApply_;
  std::function<void()> onToggleFavorite_;
  std::shared_ptr<const LocalIconTileActions> actions_;
};

// An icon of the remote catalog: its thumbnail through AsyncImageView at 52 points; the drag carries the record.
struct RemoteIconTileInputs {
  library::RemoteIcon icon;
  bool isFavorite = false;
  bool isSelected = false;
  bool isInstalling = false;
  bool isDisabled = false;
  std::function<void()> onApply;
  std::function<void()> onToggleFavorite;
};
IconTileShell::Inputs remoteIconTileShellInputs(const RemoteIconTileInputs& tile, AsyncImageLoader::Options images);
class RemoteIconTile final : public IconTileShell {
  Q_OBJECT
 public:
  RemoteIconTile(RemoteIconTileInputs inputs, AsyncImageLoader::Options images, QWidget* parent = nullptr);
  void setTileInputs(const RemoteIconTileInputs& inputs);

 private:
  AsyncImageLoader::Options images_;
};

}  // namespace quillet::ui
