/*
 * Finds the shortcut text of a menu command and keeps the folder in which file dialogs open. One
 * record for the whole process holds that folder, and a folder remembered in this run wins over
 * the stored one. Remembering updates the record at once and leaves the write to a background
 * queue, so the next dialog does not wait for it.
 */
#include "ui/DesktopConventions.h"

#include <QDir>
#include <QFileInfo>
#include <QKeySequence>

#include "app/AppLog.h"
#include "app/QuilletCommands.h"
#include "platform/AppKitDefaults.h"
#include "platform/Dispatch.h"
#include "platform/UserDefaults.h"

namespace quillet::ui {

QString menuShortcutHint(app::AppModelIntent::Kind intent) {
  for (const app::MenuCommand& command : app::quilletCommands(app::AppModelFlags{})) {
    // The first command of this kind that has a shortcut wins; one without a shortcut is passed
    // over.
    if (command.intent.kind != intent || !command.shortcut) continue;
    return QKeySequence(QString::fromStdString(command.shortcut->portableText())).toString(QKeySequence::NativeText);
  }
  return {};
}

namespace {

struct OpenPanelMemory {
  QString directory;  // the last one this process left a dialog in
  std::shared_ptr<platform::UserDefaults> defaults;
  std::string home;
};

OpenPanelMemory& openPanelMemory() {
  static OpenPanelMemory memory;
  return memory;
}

platform::DispatchQueue& openPanelQueue() {
  // Never deleted, so static destruction at exit does not tear it down.
  static auto* queue = new platform::DispatchQueue("orvex.Quillet.open-panel");
  return *queue;
}

}  // namespace

void useOpenPanelDefaults(std::shared_ptr<platform::UserDefaults> defaults, std::string home) {
  OpenPanelMemory& memory = openPanelMemory();
  // The defaults hold what the application remembers from now on.
  memory.directory.clear();
  memory.defaults = std::move(defaults);
  memory.home = std::move(home);
}

QString fileDialogDirectory() {
  const OpenPanelMemory& memory = openPanelMemory();
  // The folder may have been removed since, in which case the stored one is tried.
  if (!memory.directory.isEmpty() && QFileInfo(memory.directory).isDir()) return memory.directory;
  if (memory.defaults) {
    if (const std::optional<std::string> stored = platform::openPanelLastDirectory(*memory.defaults, memory.home)) {
      return QString::fromStdString(*stored);
    }
  }
  return QDir::homePath();
}

void rememberFileDialogDirectory(const QString& fileOrFolder) {
  if (fileOrFolder.isEmpty()) return;
  const QFileInfo info(fileOrFolder);
  OpenPanelMemory& memory = openPanelMemory();
  // A path that is no existing folder counts as a file: /a/b.png gives /a.
  memory.directory = info.isDir() ? info.absoluteFilePath() : info.absolutePath();
  if (!memory.defaults) return;
  // The block gets copies because the main thread may replace the record before it runs.
  openPanelQueue().async([defaults = memory.defaults, directory = memory.directory.toStdString(), home = memory.home] {
    try {
      platform::rememberOpenPanelDirectory(*defaults, directory, home);
    } catch (const std::exception& error) {
      app::AppLog::app().error("Could not save the open panel's folder: {}", {platform::pub(std::string(error.what()))});
    }
  });
}

}  // namespace quillet::ui
