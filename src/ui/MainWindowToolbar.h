#pragma once
// The main window's top bar: back and forward, the title, the filter button or the 184 × 28 filter field, the
// Restore All button and the icon library switch, laid out inside the title-bar band. Its look comes from
// ui/model/MainWindowState.h (toolbarLook); its buttons and the field report through Actions. Main thread only.
#include <functional>
#include <string>

#include <QLineEdit>
#include <QWidget>

#include "ui/model/MainWindowState.h"

class QHBoxLayout;
class QLabel;

namespace quillet::ui {

class KavroIconButton;

// The filter's text field: Escape while it has focus runs onEscape; focus changes are reported.
class FilterLineEdit final : public QLineEdit {
  Q_OBJECT
 public:
  explicit FilterLineEdit(QWidget* parent = nullptr);
  std::function<void()> onEscape;
  std::function<void(bool)> onFocusChanged;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
};

// The filter field: magnifier, text field, clear/close button on a white rounded rectangle whose border is pink
// while focused and grey otherwise.
class FilterField final : public QWidget {
  Q_OBJECT
 public:
  explicit FilterField(QWidget* parent = nullptr);
  FilterLineEdit* lineEdit() const { return edit_; }
  KavroIconButton* clearButton() const { return clear_; }
  void setFocusedLook(bool focused);
  bool hasFocusedLook() const { return focusedLook_; }
  QColor borderColor() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  FilterLineEdit* edit_ = nullptr;
  KavroIconButton* clear_ = nullptr;
  bool focusedLook_ = false;
};

class MainWindowToolbar final : public QWidget {
  Q_OBJECT
 public:
  struct Actions {
    std::function<void()> goBack;
    std::function<void()> goForward;
    std::function<void()> focusSearch;
    std::function<void()> resetSearch;
    std::function<void()> clearOrCloseFilter;
    std::function<void(std::string)> setSearchText;
    std::function<void(bool)> setSearchFocused;
    std::function<void()> openRestoreAllConfirmation;
    std::function<void()> toggleIconLibrary;
  };
  struct RestoreAllButton {
    bool isAvailable = false;
    std::string help;
  };

  explicit MainWindowToolbar(Actions actions, QWidget* parent = nullptr);

  // Redraws from the window's state.
  void update(const MainWindowState& state, const ToolbarLook& look, const RestoreAllButton& restoreAll);

  KavroIconButton* backButton() const { return back_; }
  KavroIconButton* forwardButton() const { return forward_; }
  QLabel* titleLabel() const { return title_; }
  FilterField* filterField() const { return field_; }
  KavroIconButton* filterButton() const { return filterButton_; }
  KavroIconButton* restoreAllButton() const { return restoreAll_; }
  KavroIconButton* libraryToggle() const { return libraryToggle_; }
  QWidget* controlsRow() const { return row_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Actions actions_;
  QWidget* row_ = nullptr;
  QHBoxLayout* rowLayout_ = nullptr;
  KavroIconButton* back_ = nullptr;
  KavroIconButton* forward_ = nullptr;
  QLabel* title_ = nullptr;
  FilterField* field_ = nullptr;
  KavroIconButton* filterButton_ = nullptr;
  KavroIconButton* restoreAll_ = nullptr;
  KavroIconButton* libraryToggle_ = nullptr;
  bool updating_ = false;
};

}  // namespace quillet::ui
