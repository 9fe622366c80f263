#pragma once
// The application's main executor: work posted from any thread runs on the Qt main thread (the thread of
// QCoreApplication), always later from its event loop, never inline, in the order it was posted.
#include <functional>
#include <memory>

#include "platform/Dispatch.h"

class QObject;

namespace quillet::platform {

class QtMainExecutor final : public MainExecutor {
 public:
  // Needs a QCoreApplication (or QGuiApplication/QApplication); throws std::logic_error without one.
  QtMainExecutor();
  ~QtMainExecutor() override;
  QtMainExecutor(const QtMainExecutor&) = delete;
  QtMainExecutor& operator=(const QtMainExecutor&) = delete;

  void post(std::function<void()> work) override;
  // True on the thread of QCoreApplication::instance().
  bool isMainThread() const override;

 private:
  QObject* context_;  // lives in the main thread; work posted to it is dropped when it is destroyed
};

}  // namespace quillet::platform
