/*
 * Restores a window's stored frame and then keeps the store up to date. Restoring runs once,
 * before a FrameAutosaver is attached to the window as child and event filter. From then on, moves
 * and resizes arm a timer, and its timeout reads the geometry on the GUI thread and hands a copy
 * to a serial queue for writing. Both directions pass through the same flip of the y axis, so a
 * stored frame and the screen area beside it can be compared with live values.
 */
#include "ui/WindowMemory.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include <QEvent>
#include <QGuiApplication>
#include <QObject>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include "app/AppLog.h"
#include "platform/AppKitDefaults.h"
#include "platform/Dispatch.h"
#include "platform/UserDefaults.h"

namespace quillet::ui {

namespace {

// The platform counts y upwards from the lower left of the primary screen.
int primaryScreenHeight() {
  const QScreen* primary = QGuiApplication::primaryScreen();
  return primary != nullptr ? primary->geometry().height() : 0;
}

// The platform's origin is the rectangle's lower edge, so the height is part of the flip. On a
// primary screen 1080 high, y 100 with height 600 becomes 1080 - (100 + 600) = 380, and
// fromPlatform turns 380 back into 100.
platform::SavedRect toPlatform(const QRect& rect) {
  return {rect.x(), primaryScreenHeight() - (rect.y() + rect.height()), rect.width(), rect.height()};
}

QRect fromPlatform(const platform::SavedRect& rect) {
  return QRect(rect.x, primaryScreenHeight() - (rect.y + rect.height), rect.width, rect.height);
}

platform::DispatchQueue& writeQueue() {
  // Allocated once and never deleted, so no static destructor tears the queue down at exit.
  static auto* queue = new platform::DispatchQueue("orvex.Quillet.window-frame");
  return *queue;
}

class FrameAutosaver final : public QObject {
 public:
  FrameAutosaver(QWidget& window, std::shared_ptr<platform::UserDefaults> defaults, std::string name)
      : QObject(&window), window_(&window), defaults_(std::move(defaults)), name_(std::move(name)) {
    timer_.setSingleShot(true);
    timer_.setInterval(300);
    connect(&timer_, &QTimer::timeout, this, [this] { save(); });
    window.installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == window_) {
      switch (event->type()) {
        case QEvent::Move:
        case QEvent::Resize:
          // Each event restarts the 300 ms, so a drag gives one save after it comes to rest. Moves
          // of a window not yet shown are ignored.
          if (window_->isVisible()) timer_.start();
          break;
        case QEvent::Hide:
        case QEvent::Close:
          // The pending timeout is dropped because save() is called at once.
          timer_.stop();
          save();
          break;
        default:
          break;
      }
    }
    // The base filter returns false, so the window still handles the event itself.
    return QObject::eventFilter(watched, event);
  }

 private:
  void save() {
    // A minimized window is skipped, which leaves the last normal frame in the store.
    if (window_.isNull() || !window_->isVisible() || window_->isMinimized()) return;
    const QScreen* screen = window_->screen();
    platform::SavedWindowFrame frame;
    frame.frame = toPlatform(window_->geometry());
    if (screen != nullptr) frame.screenVisibleFrame = toPlatform(screen->availableGeometry());
    // An unchanged frame on an unchanged screen area costs no write.
    if (frame == lastSaved_) return;
    lastSaved_ = frame;
    // The block captures copies and never this, since the autosaver may be destroyed with its
    // window before the queue runs it. The shared pointer keeps the defaults alive until then.
    writeQueue().async([defaults = defaults_, name = name_, frame] {
      try {
        platform::saveWindowFrame(*defaults, name, frame);
      } catch (const std::exception& error) {
        app::AppLog::app().error("Could not save the window frame: {}", {platform::pub(std::string(error.what()))});
      }
    });
  }

  QPointer<QWidget> window_;
  std::shared_ptr<platform::UserDefaults> defaults_;
  std::string name_;
  QTimer timer_;
  std::optional<platform::SavedWindowFrame> lastSaved_;
};

}  // namespace

void autosaveWindowFrame(QWidget& window, std::shared_ptr<platform::UserDefaults> defaults,
                         const std::string& autosaveName) {
  // Without defaults the window is neither restored nor watched.
  if (!defaults) return;
  if (const std::optional<platform::SavedWindowFrame> saved = platform::savedWindowFrame(*defaults, autosaveName)) {
    QRect frame = fromPlatform(saved->frame);
    const QSize minimum = window.minimumSizeHint().expandedTo(window.minimumSize());
    frame.setSize(frame.size().expandedTo(minimum));
    // The frame comes back as it was stored while the screen it was stored on is there as it was (its visible
    // area the one stored beside the frame). Else it is brought onto the screen it lies on, or the primary one,
    // and inside that screen's available area.
    const QScreen* screen = QGuiApplication::screenAt(frame.center());
    if (screen == nullptr) screen = QGuiApplication::primaryScreen();
    const bool sameScreen = screen != nullptr && toPlatform(screen->availableGeometry()) == saved->screenVisibleFrame;
    if (screen != nullptr && !sameScreen) {
      const QRect area = screen->availableGeometry();
      frame.setSize(frame.size().boundedTo(area.size().expandedTo(minimum)));
      // QRect::right() is left + width - 1, hence the + 1: in an area from 0 to 1439, a frame 800
      // wide may start at 640 at most. The std::max keeps clamp's bounds in order when the minimum
      // size is wider than the area; the frame then sits at the left edge.
      frame.moveLeft(std::clamp(frame.left(), area.left(), std::max(area.left(), area.right() - frame.width() + 1)));
      frame.moveTop(std::clamp(frame.top(), area.top(), std::max(area.top(), area.bottom() - frame.height() + 1)));
    }
    // Set before the event filter exists, so restoring does not itself arm a save.
    window.setGeometry(frame);
  }
  // The window owns the autosaver as its QObject parent.
  new FrameAutosaver(window, std::move(defaults), autosaveName);
}

}  // namespace quillet::ui
