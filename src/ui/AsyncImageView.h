#pragma once
// AsyncImageView: one catalog image — a spinner while it loads, the decoded thumbnail when it arrives, a coloured
// symbol when it fails (AsyncImageLoader holds the state and the load). Showing the view starts a load of its
// path; a new path cancels the running load and starts another; hiding the view cancels its load. Main thread.
#include <optional>
#include <string>

#include <QSizeF>
#include <QWidget>

#include "ui/model/AsyncImageLoader.h"

namespace quillet::ui {

class ProgressSpinner;

enum class ImageContentMode { fit, fill };

class AsyncImageView final : public QWidget {
  Q_OBJECT
 public:
  // A fixed size × size frame, fitted, with a budget of size points.
  AsyncImageView(std::string urlPath, double size, AsyncImageLoader::Options options, QWidget* parent = nullptr);
  // No frame of its own (takes the space offered), with the given budget and content mode.
  AsyncImageView(std::string urlPath, double maximumPixelSize, ImageContentMode contentMode,
                 AsyncImageLoader::Options options, QWidget* parent = nullptr);

  // A changed path reloads (when shown); other inputs start no load.
  void setURLPath(std::string urlPath);
  void setMaximumPixelSize(double points) { loader_.setMaximumPixelSize(points); }
  void setContentMode(ImageContentMode mode);
  const AsyncImageLoader& loader() const { return loader_; }
  std::optional<QSizeF> frameSize() const { return frameSize_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void refresh();
  std::string urlPath_;
  std::optional<QSizeF> frameSize_;
  ImageContentMode contentMode_;
  AsyncImageLoader loader_;
  ProgressSpinner* spinner_ = nullptr;
  bool loadedWhileShown_ = false;
};

// The rectangle an image of imageSize takes in bounds with the content mode (aspect ratio kept, centred).
QRectF aspectRect(const QSizeF& imageSize, const QRectF& bounds, ImageContentMode mode);

}  // namespace quillet::ui
