#pragma once
// The state and the load of AsyncImageView, apart from its drawing: one catalog image downloaded through the
// catalog client (its address rules, size limit, content check and in-memory cache), decoded off the main thread
// into a thumbnail of at most ceil(maximumPixelSize × screen scale) pixels (the decoder caps it at 512), and the
// failure told apart as not found, server error or anything else. A load is cancelled — its network task too —
// when the path changes or the view goes away; a cancelled load never writes the state again. Main thread only.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include <QImage>
#include <QObject>
#include <qcoro/qcorotask.h>

#include "catalog/NetworkService.h"
#include "platform/Bytes.h"
#include "platform/url/URLSession.h"

namespace quillet::ui {

class ThumbnailImageDecoder;

enum class ImageLoadError { notFound, serverError, other };

// The symbol and its colour for a failed (or never started) image: notFound → "exclamationmark.triangle" in
// orange, serverError → "xmark.circle" in red, other or none → "photo" in grey.
struct ImagePlaceholder {
  const char* symbol;
  QColor color;
};
ImagePlaceholder imagePlaceholder(std::optional<ImageLoadError> error);

// Lets the cancellation of the waiting load reach the network task in either order: a task handed in after the
// cancellation is cancelled at once; a cancellation after the task was stored cancels it. The network task is
// never called while the lock is held. Thread safe.
class DownloadCancellationBox final {
 public:
  void setTask(std::shared_ptr<platform::URLSessionTask> task);
  void cancel();
  bool isCancelled() const;

 private:
  mutable std::mutex lock_;
  std::shared_ptr<platform::URLSessionTask> task_;
  bool isCancelled_ = false;
};

// Waits for one catalog download of path (no forced refresh): the bytes, or throws catalog::ServiceFailure with the
// download's error. Stopping cancels the network task through a DownloadCancellationBox; the completion still
// arrives (with the URL loading layer's "cancelled"). Resumes on the main thread.
QCoro::Task<platform::Bytes> downloadData(catalog::CatalogService& catalog, std::string path, std::stop_token stop);

class AsyncImageLoader final : public QObject {
  Q_OBJECT
 public:
  struct Options {
    catalog::CatalogService* catalog = nullptr;   // NetworkService::shared() when null
    ThumbnailImageDecoder* decoder = nullptr;     // ThumbnailImageDecoder::shared() when null
    std::function<double()> screenScale;          // mainScreenScale when empty
  };
  AsyncImageLoader(double maximumPixelSize, Options options, QObject* parent = nullptr);
  ~AsyncImageLoader() override;

  // Starts a load of urlPath, cancelling the running one (shown, or the path changed).
  void load(std::string urlPath);
  // Cancels the running load (the view went away); the state stays as it is.
  void cancel();
  // Changes the budget for later loads; starts nothing.
  void setMaximumPixelSize(double points) { maximumPixelSize_ = points; }

  const QImage& image() const { return image_; }
  bool isLoading() const { return isLoading_; }
  std::optional<ImageLoadError> errorType() const { return errorType_; }
  const std::string& urlPath() const { return urlPath_; }
  // The pixel size the last load asked the decoder for.
  std::optional<int> requestedPixelSize() const { return requestedPixelSize_; }

 signals:
  void changed();

 private:
  QCoro::Task<void> loadImage(std::string urlPath, std::stop_token stop);
  catalog::CatalogService& catalog() const;
  ThumbnailImageDecoder& decoder() const;

  double maximumPixelSize_;
  Options options_;
  std::string urlPath_;
  std::stop_source running_;
  QImage image_;
  bool isLoading_ = true;
  std::optional<ImageLoadError> errorType_;
  std::optional<int> requestedPixelSize_;
};

}  // namespace quillet::ui
