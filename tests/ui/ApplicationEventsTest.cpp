// The window layer's wiring of the delegate: activation changes of the application reach the approval cycle.
#include <gtest/gtest.h>

#include <QApplication>
#include <QStyle>

#include "app/QuilletApplicationDelegate.h"
#include "ui/QuilletScene.h"
#include "ui/TestApplication.h"

namespace quillet::ui {
namespace {

using Phase = systemicons::SystemIconApprovalCoordinator::Phase;

// Emits the application's state signal by hand, so no window has to gain or lose focus, and
// follows the phase: waitingForResign, then waitingForReturn on leaving, then polling on return.
TEST(ApplicationEvents, LeavingAndReturningToTheApplicationDriveTheApprovalCycle) {
  QApplication& app = testApplication();
  // A real approval coordinator whose state questions are recorded, with a cycle waiting for the user to leave.
  std::vector<std::string> questions;
  systemicons::SystemIconApprovalCoordinator::Environment environment;
  // The token is recorded but the callback is never called, so the cycle cannot move on from
  // polling before it is checked.
  environment.stateProvider = [&](const std::string& token,
                                  std::function<void(systemicons::PrivilegedHelperApprovalState)>) {
    questions.push_back(token);
  };
  // Scheduled work is dropped, so no timed step runs during the test.
  environment.scheduler = [](double, std::function<void()>) {};
  environment.runOnMain = [](std::function<void()> block) { block(); };
  environment.cycleStateChanged = [](bool) {};
  auto coordinator = systemicons::SystemIconApprovalCoordinator::make(std::move(environment));
  coordinator->enqueue("application:com.example.Editor", "token", [](std::function<void(bool)>) {}, [](bool) {});
  coordinator->beginWaitingForResign();
  app::QuilletApplicationDelegate::Hooks hooks = app::QuilletApplicationDelegate::Hooks::live();
  hooks.arguments = [] { return std::vector<std::string>{"Quillet"}; };
  // The delegate gets a plain pointer. The coordinator is declared before it and is therefore
  // destroyed after it.
  hooks.approvalCoordinator = coordinator.get();
  app::QuilletApplicationDelegate delegate(std::move(hooks));
  forwardApplicationEvents(app, delegate);

  // Becoming active is no return while the user has not left yet, so the phase must stay.
  emit app.applicationStateChanged(Qt::ApplicationActive);
  EXPECT_EQ(coordinator->phase(), Phase::waitingForResign);
  emit app.applicationStateChanged(Qt::ApplicationInactive);
  EXPECT_EQ(coordinator->phase(), Phase::waitingForReturn);
  emit app.applicationStateChanged(Qt::ApplicationHidden);  // still away: no second resign
  EXPECT_EQ(coordinator->phase(), Phase::waitingForReturn);
  emit app.applicationStateChanged(Qt::ApplicationActive);
  EXPECT_EQ(coordinator->phase(), Phase::polling);
  EXPECT_EQ(questions, std::vector<std::string>{"token"});
  // The application outlives this test but the delegate does not; a connection left behind would
  // let a later signal reach a destroyed object.
  QObject::disconnect(&app, nullptr, nullptr, nullptr);
}

TEST(ApplicationEvents, TheLaunchSettingsSelectTheLightStyle) {
  testApplication();
  app::QuilletApplicationDelegate delegate(app::QuilletApplicationDelegate::Hooks::live());
  installPlatformSettings(delegate);
  // Set before the launch call, so that the launch sees only the program name.
  delegate.hooks().arguments = [] { return std::vector<std::string>{"Quillet"}; };
  delegate.applicationDidFinishLaunching();
  EXPECT_EQ(QApplication::style()->name(), QStringLiteral("fusion"));
  EXPECT_EQ(QApplication::palette(), QApplication::style()->standardPalette());
  // The palette comparison alone would also hold for a dark standard palette. Lightness runs from
  // 0 to 255, so a window colour above 128 is a light one.
  EXPECT_GT(QApplication::palette().color(QPalette::Window).lightness(), 128);
}

}  // namespace
}  // namespace quillet::ui
