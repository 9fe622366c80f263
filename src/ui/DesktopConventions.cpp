#include "ui/DesktopConventions.h"

#include <QDir>
#include <QFileInfo>
#include <QKeySequence>

#include "app/QuilletCommands.h"

namespace quillet::ui {

QString menuShortcutHint(app::AppModelIntent::Kind intent) {
  for (const app::MenuCommand& command : app::quilletCommands(app::AppModelFlags{})) {
    if (command.intent.kind != intent || !command.shortcut) continue;
    return QKeySequence(QString::fromStdString(command.shortcut->portableText())).toString(QKeySequence::NativeText);
  }
  return {};
}

namespace {

QString& lastFileDialogDirectory() {
  static QString directory;
  return directory;
}

}  // namespace

QString fileDialogDirectory() {
  const QString& last = lastFileDialogDirectory();
  return !last.isEmpty() && QFileInfo(last).isDir() ? last : QDir::homePath();
}

void rememberFileDialogDirectory(const QString& fileOrFolder) {
  if (fileOrFolder.isEmpty()) return;
  const QFileInfo info(fileOrFolder);
  lastFileDialogDirectory() = info.isDir() ? info.absoluteFilePath() : info.absolutePath();
}

}  // namespace quillet::ui
