// The window layer's wiring of the delegate: activation changes of the application reach the approval cycle.
#include <gtest/gtest.h>

#include <QApplication>
#include <QStyle>

#include "app/QuilletApplicationDelegate.h"
#include "ui/QuilletScene.h"
#include "ui/TestApplication.h"

namespace quillet::ui {
namespace {

namespace si = app::stand_ins;
using Phase = si::SystemIconApprovalCoordinator::Phase;

TEST(ApplicationEvents, LeavingAndReturningToTheApplicationDriveTheApprovalCycle) {
  QApplication& app = testApplication();
  si::SystemIconApprovalCoordinator coordinator;
  app::QuilletApplicationDelegate::Hooks hooks = app::QuilletApplicationDelegate::Hooks::live();
  hooks.arguments = [] { return std::vector<std::string>{"Quillet"}; };
  hooks.approvalCoordinator = &coordinator;
  app::QuilletApplicationDelegate delegate(std::move(hooks));
  forwardApplicationEvents(app, delegate);

  coordinator.phase = Phase::waitingForResign;
  coordinator.generation = 9;
  emit app.applicationStateChanged(Qt::ApplicationActive);
  EXPECT_EQ(coordinator.phase, Phase::waitingForResign);
  emit app.applicationStateChanged(Qt::ApplicationInactive);
  EXPECT_EQ(coordinator.phase, Phase::waitingForReturn);
  emit app.applicationStateChanged(Qt::ApplicationHidden);  // still away: no second resign
  EXPECT_EQ(coordinator.phase, Phase::waitingForReturn);
  emit app.applicationStateChanged(Qt::ApplicationActive);
  EXPECT_EQ(coordinator.phase, Phase::polling);
  EXPECT_EQ(coordinator.stateRequests, (std::vector<std::pair<int, std::int64_t>>{{0, 9}}));
  QObject::disconnect(&app, nullptr, nullptr, nullptr);
}

TEST(ApplicationEvents, TheLaunchSettingsSelectTheLightStyle) {
  testApplication();
  app::QuilletApplicationDelegate delegate(app::QuilletApplicationDelegate::Hooks::live());
  installPlatformSettings(delegate);
  delegate.hooks().arguments = [] { return std::vector<std::string>{"Quillet"}; };
  delegate.applicationDidFinishLaunching();
  EXPECT_EQ(QApplication::style()->name(), QStringLiteral("fusion"));
  EXPECT_EQ(QApplication::palette(), QApplication::style()->standardPalette());
  EXPECT_GT(QApplication::palette().color(QPalette::Window).lightness(), 128);
}

}  // namespace
}  // namespace quillet::ui
