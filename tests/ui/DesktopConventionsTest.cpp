// Where file dialogs open: the user's home folder until a dialog was left somewhere, then that folder, and home
// again once that folder is gone.
#include <gtest/gtest.h>

#include <QDir>
#include <filesystem>
#include <fstream>

#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"
#include "ui/DesktopConventions.h"

namespace fs = std::filesystem;
using quillet::testsupport::ScopedEnvironment;
using quillet::testsupport::ScopedTempDir;

TEST(DesktopConventions, AFileDialogOpensWhereTheLastWasLeftElseInTheHomeFolder) {
  ScopedTempDir temp("desktop-conventions");
  const fs::path home = temp.path() / "home";
  const fs::path pictures = home / "Pictures";
  const fs::path elsewhere = temp.path() / "elsewhere";
  fs::create_directories(pictures);
  fs::create_directories(elsewhere);
  std::ofstream(pictures / "icon.png") << "png";
  ScopedEnvironment environment("HOME", home.string());
  const auto shown = [] { return fs::path(quillet::ui::fileDialogDirectory().toStdString()); };

  quillet::ui::rememberFileDialogDirectory(QString::fromStdString((pictures / "icon.png").string()));
  EXPECT_EQ(shown(), pictures);  // a chosen file: its folder
  quillet::ui::rememberFileDialogDirectory(QString::fromStdString(elsewhere.string()));
  EXPECT_EQ(shown(), elsewhere);  // a chosen folder: the folder itself
  quillet::ui::rememberFileDialogDirectory(QString());
  EXPECT_EQ(shown(), elsewhere);  // a cancelled dialog changes nothing
  fs::remove_all(elsewhere);
  EXPECT_EQ(shown(), home);  // the folder is gone: the home folder, never the working directory
  EXPECT_NE(shown(), fs::current_path());
}
