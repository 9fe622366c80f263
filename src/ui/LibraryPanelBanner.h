#pragma once
// The feedback banner at the bottom of the library panel: a failed or incomplete theme action (with its
// Login Items, Undo and Privacy & Security buttons) or a failed item action, with a dismiss button. One line
// when the message fits, otherwise stacked with up to two lines of message and the actions on a second row.
#include <functional>
#include <optional>
#include <vector>

#include <QWidget>

#include "ui/model/LibraryPanelActions.h"

class QLabel;
class QAbstractButton;

namespace quillet::ui {

class LibraryFeedbackBanner final : public QWidget {
  Q_OBJECT

 public:
  struct Actions {
    std::function<void()> openLoginItems;
    std::function<void()> undo;
    std::function<void()> openPrivacySecurity;
    std::function<void()> dismiss;
  };

  explicit LibraryFeedbackBanner(QWidget* parent = nullptr);

  // Shows the content (hidden for none).
  void setContent(std::optional<FeedbackBannerContent> content, Actions actions);
  const std::optional<FeedbackBannerContent>& content() const { return content_; }
  bool isStacked() const { return stacked_; }
  QLabel* messageLabel() const { return message_; }
  const std::vector<QAbstractButton*>& actionButtons() const { return buttons_; }
  QAbstractButton* dismissButton() const { return dismiss_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void relayout();

  std::optional<FeedbackBannerContent> content_;
  Actions actions_;
  QLabel* symbol_ = nullptr;
  QLabel* message_ = nullptr;
  std::vector<QAbstractButton*> buttons_;
  QAbstractButton* dismiss_ = nullptr;
  bool stacked_ = false;
};

}  // namespace quillet::ui
