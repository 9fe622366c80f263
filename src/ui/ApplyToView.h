#pragma once
// The Apply To page: every content type that can receive a category icon as a card in an adaptive grid, where
// the user drops library icons to change a whole kind of item, restores saved icons, removes custom destinations
// and adds new ones from a sample file. It observes the category icon controller, reads the icon library and
// the window model, and redraws whenever they publish. Main thread only; dropped data is decoded where Qt
// delivers it and only the decoded payload is handed on, through the main queue.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QPointer>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include "categories/CategoryIconController.h"
#include "library/CatalogTypes.h"
#include "library/LibraryRecords.h"
#include "ui/model/IconDragPayload.h"

class QGridLayout;
class QLabel;
class QMenu;
class QScrollArea;
class QToolButton;

namespace quillet::app {
class AppModel;
}
namespace quillet::library {
class IconStorage;
}

namespace quillet::ui {

// One destination card: the saved icon or the category's symbol in an 84-point well, the title, a restore
// button while hovered or targeted, a context menu, and a drop target for library icon drags.
class CategoryDestinationCard final : public QWidget {
  Q_OBJECT
 public:
  CategoryDestinationCard(categories::IconCategory category, std::shared_ptr<categories::CategoryIconController> controller,
                          app::AppModel* appModel, QWidget* parent = nullptr);

  const categories::IconCategory& category() const { return category_; }
  bool isSelected() const { return isSelected_; }
  void setSelected(bool selected);
  bool isTargeted() const { return isTargeted_; }
  bool isHovering() const { return isHovering_; }
  // Sets the page's selection to this card's category.
  std::function<void()> onSelect;
  // Runs the page's drop handling for this card's category.
  std::function<void(const IconDragPayload&)> onDropIcon;

  // Redraws from the controller and the window model (restore button, busy indicator, enabled states).
  void refresh();
  QToolButton* restoreButton() const { return restoreButton_; }
  // The context menu as it would open now (empty when it has no items).
  std::unique_ptr<QMenu> makeContextMenu();

  static constexpr int kIconWell = 84;
  static constexpr int kIconSize = 60;
  static constexpr int kPadding = 18;
  static constexpr int kSpacing = 10;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dragLeaveEvent(QDragLeaveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  QSize sizeHint() const override;

 private:
  bool isRestoringAllIcons() const;
  void setTargeted(bool targeted);
  void placeRestoreButton();

  categories::IconCategory category_;
  std::shared_ptr<categories::CategoryIconController> controller_;
  QPointer<app::AppModel> appModel_;
  bool isSelected_ = false;
  bool isTargeted_ = false;
  bool isHovering_ = false;
  QToolButton* restoreButton_ = nullptr;
};

// The tile at the end of the grid that opens the sample-file picker.
class AddTypeTile final : public QAbstractButton {
  Q_OBJECT
 public:
  explicit AddTypeTile(QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

class ApplyToView final : public QWidget {
  Q_OBJECT
 public:
  // What the page reaches outside the controller; empty fields take the running application's.
  struct Environment {
    // Brings a catalog icon into the library; nothing when that fails.
    std::function<QCoro::Task<std::optional<library::Icon>>(library::RemoteIcon)> installCatalogIcon;
    // The sample-file picker: a file of any type, one at a time; nothing when cancelled or failed.
    std::function<std::optional<std::filesystem::path>(QWidget* parent)> pickSampleFile;
  };

  ApplyToView(std::shared_ptr<categories::CategoryIconController> controller, library::IconStorage* iconStorage,
              app::AppModel* appModel, Environment environment = {}, QWidget* parent = nullptr);
  ~ApplyToView() override;

  const std::optional<categories::IconCategory>& selection() const { return selection_; }
  void setSelection(std::optional<categories::IconCategory> selection);
  bool isImporting() const { return isImporting_; }

  // ---- operations of the page ----
  void handleDrop(const IconDragPayload& payload, const categories::IconCategory& category);
  void apply(const library::Icon& icon, const categories::IconCategory& category);
  QCoro::Task<void> installAndApply(library::RemoteIcon icon, categories::IconCategory category);
  // Shows the picker (isImporting while it is open) and adds the type of the chosen file.
  void importSampleFile();

  // ---- for tests and the window ----
  std::vector<CategoryDestinationCard*> cards() const { return cards_; }
  CategoryDestinationCard* cardFor(const std::string& contentType) const;
  AddTypeTile* addTypeTile() const { return addTypeTile_; }
  QLabel* errorBanner() const { return errorBanner_; }
  int columnCount() const { return columns_; }

 Q_SIGNALS:
  void selectionChanged();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void refresh();
  void rebuildCards();
  void layoutGrid();
  bool isRestoringAllIcons() const;

  std::shared_ptr<categories::CategoryIconController> controller_;
  QPointer<library::IconStorage> iconStorage_;
  QPointer<app::AppModel> appModel_;
  Environment environment_;
  std::optional<categories::IconCategory> selection_;
  bool isImporting_ = false;

  QScrollArea* scroll_ = nullptr;
  QWidget* gridHost_ = nullptr;
  QGridLayout* grid_ = nullptr;
  QLabel* errorBanner_ = nullptr;
  AddTypeTile* addTypeTile_ = nullptr;
  std::vector<CategoryDestinationCard*> cards_;
  std::vector<std::string> shownIds_;
  int columns_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quillet::ui
