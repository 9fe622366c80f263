#pragma once
// The one QApplication of the ui tests, on Qt's offscreen platform unless another one is chosen. It is made on
// first use and deliberately never destroyed: tearing it down among the process's static destructors crashes.
#include <cstdlib>

#include <QApplication>

namespace quillet::ui {

inline QApplication& testApplication() {
  static QApplication* instance = [] {
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "ui_tests";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *instance;
}

}  // namespace quillet::ui
