#pragma once
// The first row of the library panel: the target's title (the hint "Choose a target first" in the destructive
// tint while a choose attempt without a target flashes), the spinner of a running icon change or the revert
// button of the selected items, and the Add menu (add an icon file, import a theme file, connect Codex),
// disabled while the panel is busy. It reads the panel model and rebuilds when it or the icon actions change.
#include <optional>
#include <string>

#include <QWidget>

#include "ui/model/IconSelectorModel.h"
#include "ui/model/LibraryPanelActions.h"

class QLabel;
class QMenu;
class QToolButton;
class QVariantAnimation;

namespace quillet::ui {

class KavroIconButton;
class ProgressSpinner;

class LibraryPanelHeader final : public QWidget {
  Q_OBJECT

 public:
  explicit LibraryPanelHeader(IconSelectorModel& model, QWidget* parent = nullptr);

  // Reads the model and the shared objects again.
  void refresh();

  QLabel* titleLabel() const { return title_; }
  const HeaderStatus& status() const { return status_; }
  ProgressSpinner* spinner() const { return spinner_; }
  KavroIconButton* revertButton() const { return revert_; }
  QToolButton* addMenuButton() const { return addButton_; }
  QMenu* addMenu() const { return menu_; }
  // The title's colour change when the hint flashes: ease-out, 0.12 s to the tint and 0.15 s back.
  QVariantAnimation* titleAnimation() const { return titleAnimation_; }

 private:
  IconSelectorModel& model_;
  QLabel* title_ = nullptr;
  ProgressSpinner* spinner_ = nullptr;
  KavroIconButton* revert_ = nullptr;
  QToolButton* addButton_ = nullptr;
  QMenu* menu_ = nullptr;
  QVariantAnimation* titleAnimation_ = nullptr;
  std::optional<bool> shownFlash_;
  HeaderStatus status_;
};

}  // namespace quillet::ui
