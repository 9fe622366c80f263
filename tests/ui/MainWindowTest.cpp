// The window under Qt's offscreen platform: its default size with the root view, its menus built from the command
// list, the intents its items send, and a screenshot kept as a test artifact under the build directory.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QImage>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPixmap>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "app/QuilletApplicationDependencies.h"
#include "library/IconStorage.h"
#include "ui/QuilletScene.h"
#include "ui/TestApplication.h"
#include "ui/MainWindowTestSupport.h"

namespace quillet::ui {
namespace {

namespace fs = std::filesystem;
using app::AppModelIntent;
using Kind = AppModelIntent::Kind;

class MainWindow : public ::testing::Test {
 protected:
  // With maintenance set, the dependencies lead to a window without a root view; the other tests
  // pass false.
  app::QuilletApplicationDependencies& makeDependencies(bool maintenance) {
    return world_.makeDependencies(maintenance);
  }

  static std::vector<std::string> menuTitles(QMainWindow& window) {
    std::vector<std::string> titles;
    for (QAction* action : window.menuBar()->actions()) titles.push_back(action->text().toStdString());
    return titles;
  }

  // Matches the exact menu title and returns null if there is none, so callers assert before using
  // it. The menu remains owned by the window's menu bar.
  static QMenu* menuNamed(QMainWindow& window, const QString& title) {
    for (QAction* action : window.menuBar()->actions()) {
      if (action->text() == title) return action->menu();
    }
    return nullptr;
  }

  windowtest::WindowWorld world_;
};

TEST_F(MainWindow, OpensAt1100By720WithItsMenusAndKeepsAScreenshot) {
  auto& dependencies = makeDependencies(false);
  // The test sets no size itself, so the 1100 by 720 checked below is the window's own default.
  std::unique_ptr<QMainWindow> window = makeMainWindow(dependencies, world_.options());
  window->show();
  QApplication::processEvents();
  EXPECT_EQ(window->size(), QSize(1100, 720));
  EXPECT_NE(window->findChild<MainWindowView*>(), nullptr);
  EXPECT_EQ(menuTitles(*window), (std::vector<std::string>{"File", "Edit", "View", "Go"}));

  const QPixmap shot = window->grab();
  const fs::path artifacts = fs::path(QUILLET_BINARY_DIR) / "test-artifacts";
  fs::create_directories(artifacts);
  const fs::path file = artifacts / "main-window.png";
  ASSERT_TRUE(shot.save(QString::fromStdString(file.string()), "PNG"));
  // The file is loaded again so that the check covers what was written to disk.
  const QImage saved(QString::fromStdString(file.string()));
  EXPECT_EQ(saved.width(), 1100);
  EXPECT_EQ(saved.height(), 720);
}

TEST_F(MainWindow, TheFileMenuHoldsTheNewItemGroupInOrderWithItsDividers) {
  auto& dependencies = makeDependencies(false);
  std::unique_ptr<QMainWindow> window = makeMainWindow(dependencies, world_.options());
  QMenu* file = menuNamed(*window, QStringLiteral("File"));
  ASSERT_NE(file, nullptr);
  std::vector<std::string> entries;
  for (QAction* action : file->actions()) {
    // Each action becomes one string, which lets a single comparison cover text, shortcut, order
    // and dividers. A separator turns into a dash, and an action without a shortcut ends in "[]".
    entries.push_back(action->isSeparator() ? "—" : action->text().toStdString() + " [" +
                                                     action->shortcut().toString().toStdString() + "]");
  }
  EXPECT_EQ(entries, (std::vector<std::string>{"Add Icon… [Ctrl+Shift+I]", "—", "Import Theme… []",
                                               "Connect to Codex… []", "—", "Add Folders to Sidebar… [Ctrl+O]", "—",
                                               "Restore All Original Icons… []", "—", "Quit Quillet [Ctrl+Q]"}));
  QMenu* go = menuNamed(*window, QStringLiteral("Go"));
  ASSERT_NE(go, nullptr);
  // An ASSERT, because the two lines below index into the list.
  ASSERT_EQ(go->actions().size(), 2);
  EXPECT_EQ(go->actions()[0]->shortcut(), QKeySequence(QStringLiteral("Ctrl+[")));
  EXPECT_EQ(go->actions()[1]->shortcut(), QKeySequence(QStringLiteral("Ctrl+]")));
}

TEST_F(MainWindow, ItemsSendTheirIntentAndFollowTheModelFlags) {
  auto& dependencies = makeDependencies(false);
  app::AppModel& model = *dependencies.normal()->appModel;
  // A bar of its own is enough here: the commands depend only on the menu bar and the model, so no
  // window is built.
  QMenuBar bar;
  const std::vector<QAction*> actions = installQuilletCommands(bar, model);
  // The test picks actions by fixed index, so a changed command list must stop it here. Separators
  // are not counted: Restore All is the fifth item of the File menu and has index 4.
  ASSERT_EQ(actions.size(), 10u);
  std::vector<AppModelIntent> received;
  QObject::connect(&model, &app::AppModel::intentSent, [&](const AppModelIntent& intent) { received.push_back(intent); });

  QAction* restore = actions[4];
  QAction* toggle = actions[7];
  QAction* back = actions[8];
  // Before a window publishes anything, the model's flags leave Restore All and Back disabled.
  EXPECT_FALSE(restore->isEnabled());
  EXPECT_FALSE(back->isEnabled());
  model.setCanRestoreAllIcons(true);
  model.setCanGoBack(true);
  model.setIconPanelVisible(false);
  EXPECT_TRUE(restore->isEnabled());
  EXPECT_TRUE(back->isEnabled());
  // The item names what it will do next, so a hidden panel gives "Show".
  EXPECT_EQ(toggle->text(), QStringLiteral("Show Icon Panel"));
  EXPECT_EQ(toggle->shortcut(), QKeySequence(QStringLiteral("Ctrl+Alt+I")));
  model.setRestoringAllIcons(true);
  // canRestoreAllIcons is still true at this point; the running restore alone is enough to disable
  // the item.
  EXPECT_FALSE(restore->isEnabled());
  // Adding an icon depends on the panel being usable, while Find does not.
  model.setCanUseIconPanel(false);
  EXPECT_FALSE(actions[0]->isEnabled());
  EXPECT_TRUE(actions[5]->isEnabled());  // Find stays usable

  // Back was enabled above, which matters because triggering a disabled action sends nothing.
  // Connect to Codex still sends its intent although the panel was just made unusable.
  back->trigger();
  actions[2]->trigger();
  EXPECT_EQ(received, (std::vector<AppModelIntent>{AppModelIntent::of(Kind::goBack),
                                                   AppModelIntent::of(Kind::connectCodex)}));
}

// A maintenance run still gets a QMainWindow, but with no menus and only a placeholder of one
// pixel as its central widget.
TEST_F(MainWindow, AMaintenanceRunHasAnEmptyViewAndNoCommands) {
  auto& dependencies = makeDependencies(true);
  std::unique_ptr<QMainWindow> window = makeMainWindow(dependencies, world_.options());
  EXPECT_TRUE(window->menuBar()->actions().isEmpty());
  // Asserted first because the size check below dereferences the pointer.
  ASSERT_NE(window->centralWidget(), nullptr);
  EXPECT_EQ(window->centralWidget()->size(), QSize(1, 1));
  EXPECT_EQ(window->findChild<MainWindowView*>(), nullptr);
}

}  // namespace
}  // namespace quillet::ui
