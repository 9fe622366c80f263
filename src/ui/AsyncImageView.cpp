/*
 * Shows an image fetched by a loader, with a spinner while it loads and a placeholder symbol when
 * there is none. Loading follows visibility: showing the widget starts it and hiding cancels it.
 * The loader's changed signal leads to refresh, which updates the spinner and requests a repaint.
 */
#include "ui/AsyncImageView.h"

#include <QPainter>

#include "ui/KavroControls.h"

namespace quillet::ui {

QRectF aspectRect(const QSizeF& imageSize, const QRectF& bounds, ImageContentMode mode) {
  // Returning early also avoids a division by zero below.
  if (imageSize.isEmpty() || bounds.isEmpty()) return bounds;
  const double sx = bounds.width() / imageSize.width();
  const double sy = bounds.height() / imageSize.height();
  // The smaller factor shows the whole image, the larger covers the bounds. For 200 by 100 in a
  // 100 by 100 area, fit gives 100 by 50 and the other mode 200 by 100.
  const double scale = mode == ImageContentMode::fit ? std::min(sx, sy) : std::max(sx, sy);
  const QSizeF size = imageSize * scale;
  return QRectF(bounds.center().x() - size.width() / 2, bounds.center().y() - size.height() / 2, size.width(),
                size.height());
}

AsyncImageView::AsyncImageView(std::string urlPath, double size, AsyncImageLoader::Options options, QWidget* parent)
    : QWidget(parent),
      urlPath_(std::move(urlPath)),
      frameSize_(QSizeF(size, size)),
      contentMode_(ImageContentMode::fit),
      loader_(size, std::move(options)) {
  setFixedSize(static_cast<int>(std::lround(size)), static_cast<int>(std::lround(size)));
  refresh();
}

AsyncImageView::AsyncImageView(std::string urlPath, double maximumPixelSize, ImageContentMode contentMode,
                               AsyncImageLoader::Options options, QWidget* parent)
    : QWidget(parent), urlPath_(std::move(urlPath)), contentMode_(contentMode), loader_(maximumPixelSize, std::move(options)) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  refresh();
}

void AsyncImageView::refresh() {
  // The first call comes from the constructor, so the spinner and the connection are made just
  // once.
  if (spinner_ == nullptr) {
    spinner_ = new ProgressSpinner(16, this);
    connect(&loader_, &AsyncImageLoader::changed, this, [this] { refresh(); });
  }
  spinner_->setVisible(loader_.image().isNull() && loader_.isLoading());
  spinner_->move((width() - spinner_->width()) / 2, (height() - spinner_->height()) / 2);
  update();
}

void AsyncImageView::setURLPath(std::string urlPath) {
  if (urlPath == urlPath_) return;
  urlPath_ = std::move(urlPath);
  // A hidden view only stores the path; showEvent loads it later.
  if (isVisible()) loader_.load(urlPath_);
}

void AsyncImageView::setContentMode(ImageContentMode mode) {
  contentMode_ = mode;
  update();
}

void AsyncImageView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  loader_.load(urlPath_);
}

void AsyncImageView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  loader_.cancel();
}

void AsyncImageView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  refresh();
}

void AsyncImageView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF bounds = rect();
  if (!loader_.image().isNull()) {
    // Cuts off what overhangs the widget when the image covers the bounds.
    painter.setClipRect(bounds);
    painter.drawImage(aspectRect(QSizeF(loader_.image().size()), bounds, contentMode_), loader_.image());
    return;
  }
  if (loader_.isLoading()) return;  // the spinner shows
  const ImagePlaceholder placeholder = imagePlaceholder(loader_.errorType());
  const double side = std::min(bounds.width(), bounds.height());
  drawSystemSymbol(painter, bounds, placeholder.symbol, side, placeholder.color);
}

}  // namespace quillet::ui
