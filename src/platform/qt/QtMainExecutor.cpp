#include "platform/qt/QtMainExecutor.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <stdexcept>

namespace quillet::platform {

QtMainExecutor::QtMainExecutor() {
  QCoreApplication* application = QCoreApplication::instance();
  if (application == nullptr) throw std::logic_error("QtMainExecutor needs a QCoreApplication.");
  context_ = new QObject();
  if (context_->thread() != application->thread()) context_->moveToThread(application->thread());
}

QtMainExecutor::~QtMainExecutor() {
  // A QObject may only be deleted on its own thread; elsewhere the main loop deletes it. Either way work that
  // has not run yet is dropped with it.
  if (QThread::currentThread() == context_->thread()) {
    delete context_;
  } else {
    context_->deleteLater();
  }
}

void QtMainExecutor::post(std::function<void()> work) {
  QMetaObject::invokeMethod(context_, [work = std::move(work)] { work(); }, Qt::QueuedConnection);
}

bool QtMainExecutor::isMainThread() const {
  const QCoreApplication* application = QCoreApplication::instance();
  return application != nullptr && QThread::currentThread() == application->thread();
}

}  // namespace quillet::platform
