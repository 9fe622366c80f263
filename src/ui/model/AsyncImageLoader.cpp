/*
 * Loads one image at a time as a coroutine: download, then decode, then publish through changed().
 * Each load holds its own stop token, and a new load, cancel() or the destructor requests the
 * stop. That request reaches the network task through a DownloadCancellationBox and also makes the
 * coroutine return at its next check without writing state.
 */
#include "ui/model/AsyncImageLoader.h"

#include <coroutine>

#include "catalog/Handoff.h"
#include "ui/model/ImageProvider.h"
#include "ui/model/KavroPalette.h"

namespace quillet::ui {

// An empty optional equals neither error, so it falls through to the grey photo together with
// ImageLoadError::other.
ImagePlaceholder imagePlaceholder(std::optional<ImageLoadError> error) {
  if (error == ImageLoadError::notFound) return {"exclamationmark.triangle", KavroPalette::systemOrange()};
  if (error == ImageLoadError::serverError) return {"xmark.circle", KavroPalette::systemRed()};
  return {"photo", KavroPalette::systemGray()};
}

// ---- DownloadCancellationBox -----------------------------------------------------------------------------------

void DownloadCancellationBox::setTask(std::shared_ptr<platform::URLSessionTask> task) {
  {
    std::lock_guard guard(lock_);
    if (!isCancelled_) {
      task_ = std::move(task);
      return;
    }
  }
  // Reached only when the cancellation came first; the lock is already released, so the task's
  // cancel() may call back into the box.
  if (task) task->cancel();
}

void DownloadCancellationBox::cancel() {
  std::shared_ptr<platform::URLSessionTask> task;
  {
    std::lock_guard guard(lock_);
    isCancelled_ = true;
    task = task_;  // stays stored
  }
  if (task) task->cancel();
}

bool DownloadCancellationBox::isCancelled() const {
  std::lock_guard guard(lock_);
  return isCancelled_;
}

QCoro::Task<platform::Bytes> downloadData(catalog::CatalogService& catalog, std::string path, std::stop_token stop) {
  auto box = std::make_shared<DownloadCancellationBox>();
  // Registered before the download starts. If stop was already requested, the callback runs right
  // here, and setTask() below then cancels the task as soon as it is handed in.
  std::stop_callback onStop(stop, [box] { box->cancel(); });
  catalog::Handoff<catalog::ServiceResult<platform::Bytes>> handoff;
  box->setTask(catalog.downloadIcon(path, catalog::IconDownloadCachePolicy::useCache,
                                    [handoff](catalog::ServiceResult<platform::Bytes> result) {
                                      handoff.resolve(std::move(result));
                                    }));
  // Stopping does not resume this wait by itself; only the download's completion resolves the
  // handoff.
  catalog::ServiceResult<platform::Bytes> result = co_await handoff;
  if (auto* error = std::get_if<catalog::ServiceError>(&result)) throw catalog::ServiceFailure(*error);
  co_return std::move(std::get<platform::Bytes>(result));
}

// ---- AsyncImageLoader ------------------------------------------------------------------------------------------

AsyncImageLoader::AsyncImageLoader(double maximumPixelSize, Options options, QObject* parent)
    : QObject(parent), maximumPixelSize_(maximumPixelSize), options_(std::move(options)) {}

AsyncImageLoader::~AsyncImageLoader() { running_.request_stop(); }

catalog::CatalogService& AsyncImageLoader::catalog() const {
  return options_.catalog != nullptr ? *options_.catalog : catalog::NetworkService::shared();
}

ThumbnailImageDecoder& AsyncImageLoader::decoder() const {
  return options_.decoder != nullptr ? *options_.decoder : ThumbnailImageDecoder::shared();
}

void AsyncImageLoader::load(std::string urlPath) {
  running_.request_stop();
  // A stop source cannot be reset once it is stopped, so each load needs a new one. The old load's
  // token stays stopped.
  running_ = std::stop_source();
  urlPath_ = urlPath;
  // The coroutine starts at once and runs on after the task object is dropped. Its path and token
  // are by-value parameters, so they live in its own frame.
  [[maybe_unused]] QCoro::Task<void> task = loadImage(std::move(urlPath), running_.get_token());
}

void AsyncImageLoader::cancel() { running_.request_stop(); }

QCoro::Task<void> AsyncImageLoader::loadImage(std::string urlPath, std::stop_token stop) {
  // `this` is touched only while stop has not been requested: the destructor requests it first.
  image_ = QImage();
  isLoading_ = true;
  errorType_.reset();
  emit changed();
  std::optional<ImageLoadError> failure;
  try {
    platform::Bytes bytes = co_await downloadData(catalog(), urlPath, stop);
    // The loader may have been destroyed, or another load begun, during the wait, so this check
    // must come before any member is used. The same holds after every co_await here.
    if (stop.stop_requested()) co_return;
    const double scale = options_.screenScale ? options_.screenScale() : mainScreenScale();
    // Without a usable budget, one pixel is asked for.
    const int budget = pixelBudget(maximumPixelSize_, scale).value_or(1);
    requestedPixelSize_ = budget;
    std::shared_ptr<const ThumbnailImage> thumbnail = co_await decoder().decode(std::move(bytes), budget, stop);
    if (stop.stop_requested()) co_return;
    // A null thumbnail means the decoder gave no image, which is shown as ImageLoadError::other.
    if (thumbnail) {
      image_ = thumbnail->cgImage;
      isLoading_ = false;
    } else {
      isLoading_ = false;
      errorType_ = ImageLoadError::other;
    }
    emit changed();
    co_return;
  } catch (const catalog::ServiceFailure& error) {
    // A cancelled download is not a failure to show: the state stays as the start of the load left
    // it, with isLoading_ true.
    if (stop.stop_requested() || error.error().isCancellation()) co_return;
    const catalog::NetworkError* network = error.error().networkError();
    // A failure that carries no network error counts as other.
    failure = network && network->kind == catalog::NetworkError::Kind::notFound      ? ImageLoadError::notFound
              : network && network->kind == catalog::NetworkError::Kind::serverError ? ImageLoadError::serverError
                                                                                     : ImageLoadError::other;
  } catch (...) {
    if (stop.stop_requested()) co_return;
    failure = ImageLoadError::other;
  }
  // Only the two failure handlers get here; the successful path has already returned.
  isLoading_ = false;
  errorType_ = failure;
  emit changed();
}

}  // namespace quillet::ui
