#pragma once
// The library panel's search row and tab bar. Both read the panel's model and follow its stateChanged; their
// actions go back to the model (typing sets the search text, focus follows isSearchFocused, a tab runs
// selectTab). Main thread only.
#include <optional>
#include <vector>

#include <QLineEdit>
#include <QPointer>
#include <QWidget>

#include "ui/KavroControls.h"
#include "ui/LibraryStatusViews.h"
#include "ui/model/IconSelectorModel.h"

namespace quillet::ui {

// The search row: magnifier, the borderless "Search library" field, then the "xmark" clear button while the
// text is not empty (white space included) or the Search Icon Library shortcut hint ("Ctrl+K"); 30 high, padded
// 10 / 4, on a rounded well outlined in accentRing while focused, else divider. Return does nothing.
class LibrarySearchField final : public QWidget {
  Q_OBJECT
 public:
  explicit LibrarySearchField(IconSelectorModel& model, QWidget* parent = nullptr);
  QLineEdit* lineEdit() const { return edit_; }
  KavroIconButton* clearButton() const { return clear_; }
  bool showsShortcutHint() const;
  // Reads the model's search text and focus state.
  void refresh();
  QSize sizeHint() const override { return {240, 30}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Guarded: the panel may destroy its model before this field (focus events arrive while widgets close).
  QPointer<IconSelectorModel> model_;
  QLineEdit* edit_ = nullptr;
  KavroIconButton* clear_ = nullptr;
  QWidget* hint_ = nullptr;
  bool updatingFromModel_ = false;
  std::optional<bool> paintedFocus_;  // the focus state the field was last drawn or asked to be drawn with
};

// The four tabs, 4 apart, each a LibraryTab whose selection follows isLibraryTabSelected.
class LibraryTabBar final : public QWidget {
  Q_OBJECT
 public:
  explicit LibraryTabBar(IconSelectorModel& model, QWidget* parent = nullptr);
  const std::vector<LibraryTab*>& tabs() const { return tabs_; }
  void refresh();

 private:
  QPointer<IconSelectorModel> model_;
  std::vector<LibraryTab*> tabs_;
  bool refreshQueued_ = false;
};

}  // namespace quillet::ui
