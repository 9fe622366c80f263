#pragma once
// The library panel's tab button, status rows, empty and loading blocks and the revert button. They choose only
// what to draw from their inputs; the panel decides texts, symbols, flags and actions. Main thread only.
#include <functional>
#include <optional>
#include <string>

#include <QAbstractButton>
#include <QWidget>

#include "ui/KavroControls.h"

namespace quillet::ui {

// One tab: the title at 11 points (semibold and ink when selected, medium and inkSecondary otherwise) on a
// rounded rectangle (radius 8) filled with hoverFill when selected; all the width offered, 28 points high; the
// whole rounded area reacts to clicks.
class LibraryTab final : public KavroPressButton {
  Q_OBJECT
 public:
  LibraryTab(std::string title, bool isSelected, std::function<void()> action, QWidget* parent = nullptr);
  void setInputs(std::string title, bool isSelected, std::function<void()> action);
  bool isSelectedTab() const { return isSelected_; }

 protected:
  void paintLabel(QPainter& painter) override;
  bool hitButton(const QPoint& position) const override;

 private:
  std::string title_;
  bool isSelected_ = false;
  std::function<void()> action_;
};

// A one-line status row: a spinner (when showsProgress) or the symbol, the title, and a retry button only when
// both actionHelp and action are given.
class InlineLibraryStatus final : public QWidget {
  Q_OBJECT
 public:
  InlineLibraryStatus(std::optional<std::string> symbol, std::string title, bool showsProgress,
                      std::optional<std::string> actionHelp, std::function<void()> action, QWidget* parent = nullptr);
  bool showsSpinner() const;
  bool showsSymbol() const { return !showsProgress_ && symbol_.has_value(); }
  KavroIconButton* retryButton() const { return retry_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  std::optional<std::string> symbol_;
  std::string title_;
  bool showsProgress_;
  ProgressSpinner* spinner_ = nullptr;
  KavroIconButton* retry_ = nullptr;
};

// A centred empty-state block: the symbol at 26 points, the title, and a link-like button only when both
// actionTitle and action are given.
class EmptyLibraryState final : public QWidget {
  Q_OBJECT
 public:
  EmptyLibraryState(std::string symbol, std::string title, std::optional<std::string> actionTitle,
                    std::function<void()> action, QWidget* parent = nullptr);
  QAbstractButton* actionButton() const { return button_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  std::string symbol_;
  std::string title_;
  QAbstractButton* button_ = nullptr;
};

// A centred spinner above the message; at least 90 points high.
class LoadingLibraryState final : public QWidget {
  Q_OBJECT
 public:
  explicit LoadingLibraryState(std::string message, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  std::string message_;
  ProgressSpinner* spinner_;
};

// The revert button: "arrow.uturn.backward", help "Remove manual icon changes from the selected items", 28 / 12.
KavroIconButton* makeRevertIconButton(std::function<void()> action, QWidget* parent = nullptr);

}  // namespace quillet::ui
