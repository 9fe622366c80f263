/*
 * Builds the shell command that registers Quillet with Codex and shows it in a dialog of fixed
 * width. command() puts the text together anew for the label and for each copy, either from the
 * running program's path or from the path given at construction. A flag picks between the two, and
 * the default constructor can set it only after the delegated constructor has built the widgets,
 * so it then writes the label again and measures the height again.
 */
#include "ui/CodexConnectionView.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace quillet::ui {

namespace {

// Used only when there is no path at all; a path that is present but empty does not fall back to
// it.
constexpr const char* kInstalledExecutable = "/Applications/Quillet.app/Contents/MacOS/Quillet";

// Qt's empty path becomes std::nullopt here, so the command falls back to the installed location
// instead of naming ''.
std::optional<std::string> runningExecutable() {
  const QString path = QCoreApplication::applicationFilePath();
  if (path.isEmpty()) return std::nullopt;
  return path.toStdString();
}

// Sizes are in points of the layout, which are device-independent pixels here.
QFont systemFont(int size, QFont::Weight weight = QFont::Normal) {
  QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  font.setPixelSize(size);
  font.setWeight(weight);
  return font;
}

}  // namespace

std::string shellQuoted(std::string_view path) {
  std::string quoted = "'";
  for (const char c : path) {
    // Nothing can be escaped inside single quotes, so the string is closed, an escaped quote added
    // and the string reopened: /tmp/it's becomes '/tmp/it'\''s'. Spaces, $ and backslashes need no
    // treatment.
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::string codexRegistrationCommand(const std::optional<std::string>& executablePath) {
  return "codex mcp add quillet -- " + shellQuoted(executablePath.value_or(kInstalledExecutable)) + " --mcp";
}

std::string codexRegistrationCommand() { return codexRegistrationCommand(runningExecutable()); }

CodexConnectionView::CodexConnectionView(QWidget* parent) : CodexConnectionView(std::nullopt, parent) {
  usesRunningExecutable_ = true;
  commandLabel_->setText(QString::fromStdString(command()));
  fitHeight();
}

CodexConnectionView::CodexConnectionView(std::optional<std::string> executablePath, QWidget* parent)
    : QDialog(parent), executablePath_(std::move(executablePath)) {
  setModal(true);
  setWindowTitle(tr("Use Quillet with Codex"));

  auto* stack = new QVBoxLayout(this);
  stack->setSpacing(16);
  stack->setContentsMargins(24, 24, 24, 24);

  auto* title = new QLabel(tr("Use Quillet with Codex"), this);
  title->setFont(systemFont(20, QFont::DemiBold));
  stack->addWidget(title);

  auto* description = new QLabel(tr("Create one icon or a whole set from a description or reference image, or fill "
                                     "the gaps in a theme. Results appear in Local, ready to preview and apply."),
                                 this);
  description->setWordWrap(true);
  description->setStyleSheet("color: rgba(36, 36, 40, 0.58);");
  stack->addWidget(description);

  auto* instruction = new QLabel(tr("Run this once in Terminal, then start a new Codex conversation."), this);
  instruction->setFont(systemFont(12));
  instruction->setWordWrap(true);
  stack->addWidget(instruction);

  // The command itself is never translated.
  commandLabel_ = new QLabel(QString::fromStdString(command()), this);
  // The style sheet below selects the label by this name, so the two must change together.
  commandLabel_->setObjectName("codexCommand");
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  mono.setPixelSize(11);
  commandLabel_->setFont(mono);
  // Otherwise Qt could take a path with tags in it for rich text and show something other than the
  // command.
  commandLabel_->setTextFormat(Qt::PlainText);
  commandLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  commandLabel_->setWordWrap(true);
  commandLabel_->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
  commandLabel_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  commandLabel_->setStyleSheet("QLabel#codexCommand { background: #EAEAEC; border-radius: 8px; padding: 12px; }");
  stack->addWidget(commandLabel_);

  auto* buttons = new QHBoxLayout();
  copyButton_ = new QPushButton(tr("Copy Command"), this);
  // Push buttons in a dialog are auto-default, so with the focus here Return would copy instead of
  // closing.
  copyButton_->setAutoDefault(false);
  doneButton_ = new QPushButton(tr("Done"), this);
  doneButton_->setDefault(true);
  buttons->addWidget(copyButton_, 0, Qt::AlignVCenter);
  buttons->addStretch(1);
  buttons->addWidget(doneButton_, 0, Qt::AlignVCenter);
  stack->addLayout(buttons);

  connect(copyButton_, &QPushButton::clicked, this, [this] { copyCommand(); });
  connect(doneButton_, &QPushButton::clicked, this, &QDialog::accept);

  // 440 points wide; as tall as the content needs.
  fitHeight();
}

void CodexConnectionView::fitHeight() {
  // The wrapped labels make the height depend on the width; 440 less the two margins of 24 leaves
  // 392 for text. The size is fixed, so any new label text needs another call.
  const int height = layout()->totalHeightForWidth(440);
  setFixedSize(440, height > 0 ? height : sizeHint().height());
}

std::string CodexConnectionView::command() const {
  return usesRunningExecutable_ ? codexRegistrationCommand() : codexRegistrationCommand(executablePath_);
}

void CodexConnectionView::copyCommand() {
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->clear();
  clipboard->setText(QString::fromStdString(command()));
  copied_ = true;
  copyButton_->setText(tr("Copied"));
}

}  // namespace quillet::ui
