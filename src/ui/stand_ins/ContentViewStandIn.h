#pragma once
// Stands in for the main window and folder browser's root view (`ContentView` holding `MainWindowView`): it
// receives the seven shared objects, follows the navigation model's intents and shows a placeholder until the
// folder browser is built.
#include <optional>

#include <QWidget>

#include "app/QuilletApplicationDependencies.h"

namespace quillet::ui {

class ContentView final : public QWidget {
  Q_OBJECT

 public:
  explicit ContentView(const app::QuilletApplicationDependencies::Normal& objects, QWidget* parent = nullptr);

  const app::QuilletApplicationDependencies::Normal& objects() const { return objects_; }
  // The last intent the view received (the folder browser will perform them).
  const std::optional<app::AppModelIntent>& lastIntent() const { return lastIntent_; }

 private:
  app::QuilletApplicationDependencies::Normal objects_;
  std::optional<app::AppModelIntent> lastIntent_;
};

}  // namespace quillet::ui
