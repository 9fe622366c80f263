/*
 * Shows a centred label and records the latest intent sent by the shared application model.
 */
#include "ui/stand_ins/ContentViewStandIn.h"

#include <QLabel>
#include <QVBoxLayout>

namespace quillet::ui {

ContentView::ContentView(const app::QuilletApplicationDependencies::Normal& objects, QWidget* parent)
    : QWidget(parent), objects_(objects) {
  setObjectName(QStringLiteral("MainWindowView"));
  auto* layout = new QVBoxLayout(this);
  auto* label = new QLabel(QStringLiteral("Quillet"), this);
  label->setAlignment(Qt::AlignCenter);
  layout->addWidget(label);
  // Passing this as the context ends the connection with the view, so the lambda cannot write to a
  // destroyed member.
  connect(objects_.appModel.get(), &app::AppModel::intentSent, this,
          [this](const app::AppModelIntent& intent) { lastIntent_ = intent; });
}

}  // namespace quillet::ui
