#pragma once
// The main window's banner widgets: the rows below the split view (each a divider and a 40-point white row with
// a leading symbol or progress indicator, its texts and trailing buttons), drawn from the rows that
// ui/model/MainWindowBannerRules.h computes, and the setup banner above the split view. They keep no state of
// their own beyond the rows they show. Main thread only.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QWidget>

#include "ui/model/MainWindowBannerRules.h"

class QLabel;
class QProgressBar;
class QVBoxLayout;
class QAbstractButton;

namespace quillet::ui {

class KavroIconButton;

// A pink plain text button (12 pt semibold #FF4F8B).
QAbstractButton* makeBannerTextButton(const std::string& title, QWidget* parent);

// One banner row.
class MainWindowBannerRow final : public QWidget {
  Q_OBJECT
 public:
  MainWindowBannerRow(WindowBanner row, std::function<void(WindowBannerAction)> onAction, QWidget* parent = nullptr);
  const WindowBanner& row() const { return row_; }
  QLabel* textLabel() const { return text_; }
  QLabel* secondaryLabel() const { return secondary_; }
  QProgressBar* progressBar() const { return bar_; }
  QWidget* leadingWidget() const { return leading_; }
  // The trailing buttons in row order.
  const std::vector<QAbstractButton*>& buttons() const { return buttons_; }
  QAbstractButton* buttonFor(WindowBannerAction action) const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  WindowBanner row_;
  QWidget* leading_ = nullptr;
  QProgressBar* bar_ = nullptr;
  QLabel* text_ = nullptr;
  QLabel* secondary_ = nullptr;
  std::vector<QAbstractButton*> buttons_;
};

// The stack of banner rows, each preceded by its own divider; shows nothing without rows.
class MainWindowBanners final : public QWidget {
  Q_OBJECT
 public:
  explicit MainWindowBanners(std::function<void(WindowBannerAction)> onAction, QWidget* parent = nullptr);
  // Rebuilds the rows when they differ from those shown.
  void setRows(std::vector<WindowBanner> rows);
  const std::vector<WindowBanner>& rows() const { return rows_; }
  std::vector<MainWindowBannerRow*> rowWidgets() const;
  MainWindowBannerRow* rowWidget(WindowBannerKind kind) const;

 private:
  std::function<void(WindowBannerAction)> onAction_;
  std::vector<WindowBanner> rows_;
  QVBoxLayout* layout_ = nullptr;
};

// SetupGuideBannerRow: a spinner, the message for the reason, a flexible space and "Open System Settings".
class SetupGuideBannerRow final : public QWidget {
  Q_OBJECT
 public:
  using Reason = systemicons::SetupGuidePolicy::BannerReason;
  SetupGuideBannerRow(Reason reason, std::string displayName, std::function<void()> action, QWidget* parent = nullptr);
  void setReason(Reason reason);
  Reason reason() const { return reason_; }
  std::string message() const;
  QAbstractButton* button() const { return button_; }
  QLabel* messageLabel() const { return message_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Reason reason_;
  std::string displayName_;
  std::function<void()> action_;
  QLabel* message_ = nullptr;
  QAbstractButton* button_ = nullptr;
};

}  // namespace quillet::ui
