#pragma once
// The sheet that tells the user how to connect the coding agent (Codex): the one shell command that registers
// this application's executable, started with "--mcp", as the agent's tool server "quillet", and a button that
// copies it. A modal dialog; "Done" (the default button, so Return) closes it.
#include <optional>
#include <string>
#include <string_view>

#include <QDialog>

class QLabel;
class QPushButton;

namespace quillet::ui {

// The path quoted for a POSIX shell: in single quotes, each single quote inside written as '\''.
std::string shellQuoted(std::string_view path);
// "codex mcp add quillet -- <quoted executable> --mcp"; without a path, the installed location
// "/Applications/Quillet.app/Contents/MacOS/Quillet" stands in.
std::string codexRegistrationCommand(const std::optional<std::string>& executablePath);
// The command for the running program's own executable.
std::string codexRegistrationCommand();

class CodexConnectionView final : public QDialog {
  Q_OBJECT

 public:
  explicit CodexConnectionView(QWidget* parent = nullptr);
  // A sheet for another executable (tests).
  CodexConnectionView(std::optional<std::string> executablePath, QWidget* parent);

  bool copied() const { return copied_; }
  QPushButton* copyButton() const { return copyButton_; }
  QPushButton* doneButton() const { return doneButton_; }
  QLabel* commandLabel() const { return commandLabel_; }

 private:
  std::string command() const;
  void copyCommand();
  void fitHeight();

  std::optional<std::string> executablePath_;
  bool usesRunningExecutable_ = false;
  bool copied_ = false;
  QLabel* commandLabel_ = nullptr;
  QPushButton* copyButton_ = nullptr;
  QPushButton* doneButton_ = nullptr;
};

}  // namespace quillet::ui
