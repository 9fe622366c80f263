// The agent connection sheet: its command for paths that need quoting, the copy button and the clipboard,
// Return closing it, and a screenshot taken on a real X server (Xvfb) kept as a test artifact.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QThread>
#include <QWindow>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "ui/CodexConnectionView.h"
#include "ui/TestApplication.h"

namespace quillet::ui {
namespace {

namespace fs = std::filesystem;

TEST(CodexConnectionCommand, QuotesTheExecutablePathForAPosixShell) {
  EXPECT_EQ(codexRegistrationCommand("/Users/x/It's Here/Quillet.app/Contents/MacOS/Quillet"),
            "codex mcp add quillet -- '/Users/x/It'\\''s Here/Quillet.app/Contents/MacOS/Quillet' --mcp");
  EXPECT_EQ(codexRegistrationCommand("/Applications/My Apps/Quillet.app/Contents/MacOS/Quillet"),
            "codex mcp add quillet -- '/Applications/My Apps/Quillet.app/Contents/MacOS/Quillet' --mcp");
  EXPECT_EQ(codexRegistrationCommand(std::nullopt),
            "codex mcp add quillet -- '/Applications/Quillet.app/Contents/MacOS/Quillet' --mcp");
  EXPECT_EQ(shellQuoted("''"), "''\\'''\\'''");
}

TEST(CodexConnectionCommand, AQuotedPathReadsBackThroughTheShellUnchanged) {
  const std::string path = "/tmp/It's \"Here\" $HOME `x`/Quillet";
  const std::string command = "printf '%s' " + shellQuoted(path);
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[256] = {};
  const std::size_t count = std::fread(buffer, 1, sizeof buffer - 1, pipe);
  ::pclose(pipe);
  EXPECT_EQ(std::string(buffer, count), path);
}

TEST(CodexConnectionSheet, ShowsTheCommandCopiesItAndClosesOnReturn) {
  testApplication();
  const std::string path = "/opt/It's Here/Quillet.app/Contents/MacOS/Quillet";
  auto sheet = std::make_unique<CodexConnectionView>(path, nullptr);
  sheet->show();
  QApplication::processEvents();
  EXPECT_EQ(sheet->width(), 440);
  EXPECT_TRUE(sheet->isModal());
  EXPECT_EQ(sheet->commandLabel()->text().toStdString(), codexRegistrationCommand(path));
  EXPECT_TRUE(sheet->commandLabel()->textInteractionFlags() & Qt::TextSelectableByMouse);
  EXPECT_EQ(sheet->copyButton()->text(), "Copy Command");
  EXPECT_TRUE(sheet->doneButton()->isDefault());

  for (int i = 0; i < 2; ++i) {
    sheet->copyButton()->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), codexRegistrationCommand(path));
    EXPECT_EQ(sheet->copyButton()->text(), "Copied");
    EXPECT_TRUE(sheet->copied());
  }

  QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QApplication::sendEvent(sheet.get(), &press);
  QApplication::processEvents();
  EXPECT_FALSE(sheet->isVisible());
  EXPECT_EQ(sheet->result(), QDialog::Accepted);

  // A sheet opened later starts over.
  CodexConnectionView again(path, nullptr);
  EXPECT_EQ(again.copyButton()->text(), "Copy Command");
  EXPECT_FALSE(again.copied());
  // The sheet of the running program names its own executable.
  CodexConnectionView live;
  EXPECT_EQ(live.commandLabel()->text(),
            QString::fromStdString(codexRegistrationCommand(QCoreApplication::applicationFilePath().toStdString())));
}

// Under Xvfb (the parent test below starts this program again there) the sheet is drawn by a real X server
// and the screen's picture of it is saved.
// Disabled in a plain run; the test below runs it explicitly.
// True when the command box is drawn in its light fill somewhere in the picture.
bool showsTheCommandBox(const QImage& image) {
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (image.pixel(x, y) == qRgb(0xEA, 0xEA, 0xEC)) return true;
    }
  }
  return false;
}

TEST(CodexConnectionSheetOnX, DISABLED_DrawsTheSheet) {
  ASSERT_NE(std::getenv("QUILLET_CODEX_SHEET_SHOT"), nullptr);
  testApplication();
  CodexConnectionView sheet("/Users/x/It's Here/Quillet.app/Contents/MacOS/Quillet", nullptr);
  sheet.show();
  // The server shows the sheet once it is mapped, exposed and has painted itself, which takes as long as a
  // loaded machine needs: grab the screen until the command box is on it (or a generous deadline passes).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  QPixmap shot;
  bool drawn = false;
  while (!drawn && std::chrono::steady_clock::now() < deadline) {
    QApplication::processEvents(QEventLoop::AllEvents, 50);
    const QWindow* window = sheet.windowHandle();
    if (window != nullptr && window->isExposed()) {
      shot = sheet.screen()->grabWindow(sheet.winId());
      drawn = showsTheCommandBox(shot.toImage());
    }
    if (!drawn) QThread::msleep(20);
  }
  ASSERT_FALSE(shot.isNull()) << "the sheet was never exposed";
  ASSERT_TRUE(shot.save(QString::fromUtf8(std::getenv("QUILLET_CODEX_SHEET_SHOT")), "PNG"));
  EXPECT_TRUE(drawn) << "the command box never appeared on the screen";
}

TEST(CodexConnectionSheetOnX, AScreenshotFromXvfbIsKeptAsATestArtifact) {
  ASSERT_EQ(std::system("command -v xvfb-run >/dev/null 2>&1"), 0) << "xvfb-run (xvfb) is needed";
  const fs::path artifacts = fs::path(QUILLET_BINARY_DIR) / "test-artifacts";
  fs::create_directories(artifacts);
  const fs::path file = artifacts / "codex-connection-sheet.png";
  fs::remove(file);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string command = "QT_QPA_PLATFORM=xcb QUILLET_CODEX_SHEET_SHOT='" + file.string() +
                              "' timeout 300 xvfb-run -a -s '-screen 0 1280x800x24' '" + self +
                              "' --gtest_also_run_disabled_tests --gtest_filter=CodexConnectionSheetOnX.DISABLED_DrawsTheSheet >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const QImage image(QString::fromStdString(file.string()));
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(image.width(), 440);
  EXPECT_GT(image.height(), 150);
  // The command box is drawn in its light fill somewhere on the sheet.
  EXPECT_TRUE(showsTheCommandBox(image));
}

}  // namespace
}  // namespace quillet::ui
