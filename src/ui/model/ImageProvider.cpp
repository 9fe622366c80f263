/*
 * Renders a file's icon to PNG and decodes image bytes into size-limited thumbnails, both offered
 * as coroutines. Each coroutine hands its heavy step to its object's own dispatch queue through
 * QueueHop and is resumed through the main executor with the result. Icons come from an IconSource
 * function, by default one that chooses between application, content type and workspace icons, and
 * are drawn into a square whose side is points times screen scale. Failures arrive as values: a
 * question mark symbol for icons, a null pointer for thumbnails. Queued work captures the renderer
 * or decoder by plain pointer, so that object must outlive its pending calls.
 */
#include "ui/model/ImageProvider.h"

#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <utility>

#include <QBuffer>
#include <QGuiApplication>
#include <QImageReader>
#include <QScreen>
#include <sys/stat.h>

#include <coroutine>
#include "iconservices/ApplicationIconLookup.h"
#include "platform/ContentTypes.h"
#include "platform/qt/BitmapContext.h"
#include "platform/qt/ImageReader.h"
#include "platform/qt/Workspace.h"

namespace quillet::ui {
namespace {

platform::MainExecutor& executorOr(platform::MainExecutor* executor) {
  return executor != nullptr ? *executor : platform::MainExecutor::shared();
}

// An awaitable that runs work on a queue and continues the awaiting coroutine on the main thread with its
// result. Kept as a named local of the awaiting coroutine, so it lives in that coroutine's frame while it waits.
template <class T>
class QueueHop final {
 public:
  QueueHop(platform::DispatchQueue& queue, platform::MainExecutor& main, std::function<T()> work)
      : queue_(queue), main_(main), work_(std::move(work)) {}
  // Suspends every time, so even quick work takes the trip through the queue and the main
  // executor.
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> continuation) {
    queue_.async([this, continuation] {
      // The result is stored before the post, so it is in place by the time await_resume reads it.
      result_ = work_();
      // Nothing of this object is touched after the post: the frame may be gone once the main thread resumes.
      platform::MainExecutor& main = main_;
      main.post([continuation] { continuation.resume(); });
    });
  }
  // Moves the result out, so one QueueHop serves a single co_await.
  T await_resume() { return std::move(*result_); }

 private:
  platform::DispatchQueue& queue_;
  platform::MainExecutor& main_;
  std::function<T()> work_;
  std::optional<T> result_;
};

// lstat does not follow a link in the last path component, so a symbolic link named Foo.app does
// not count as a bundle. The extension test is case-sensitive and also fails for a path ending in
// a slash, whose file name is empty.
bool isApplicationBundle(const std::string& path) {
  const std::filesystem::path bundle(path);
  if (bundle.extension() != ".app") return false;
  struct stat info{};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
         ::lstat((bundle / "Contents" / "Info.plist").c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

double backingScaleFactor(const QScreen* screen) { return screen != nullptr ? screen->devicePixelRatio() : 2.0; }

double mainScreenScale() {
  // primaryScreen is asked only once an application object exists; otherwise the null screen
  // yields the 2.0 default.
  return backingScaleFactor(QGuiApplication::instance() != nullptr ? QGuiApplication::primaryScreen() : nullptr);
}

// Rounds up to whole pixels: 32.5 points at scale 1.5 make 48.75, so 49.
std::optional<int> pixelBudget(double points, double scale) {
  const double product = std::ceil(points * scale);
  // The range is tested before the cast because converting NaN, infinity or an out-of-range double
  // to int is undefined behaviour.
  if (!std::isfinite(product) || product > static_cast<double>(std::numeric_limits<int>::max()) ||
      product < static_cast<double>(std::numeric_limits<int>::min())) {
    return std::nullopt;
  }
  // A zero or negative size still gets one pixel.
  return std::max(1, static_cast<int>(product));
}

// ---- FileIconRenderer ------------------------------------------------------------------------------------------

FileIconRenderer::FileIconRenderer(IconSource iconSource, std::function<double()> screenScale,
                                   platform::MainExecutor* mainExecutor)
    : iconSource_(std::move(iconSource)),
      screenScale_(std::move(screenScale)),
      mainExecutor_(mainExecutor),
      queue_(std::make_shared<platform::DispatchQueue>("orvex.Quillet.FileIconRenderer")) {}

// The instance is created on first use and never deleted, so work queued with its pointer stays
// valid until the process ends.
FileIconRenderer& FileIconRenderer::shared() {
  static FileIconRenderer* renderer = [] {
    try {
      return new FileIconRenderer(workspaceIconSource(platform::Paths::fromEnvironment()));
    } catch (const std::exception&) {
      // Without a user Library there is no workspace to ask: every rendering fails (the question mark shows).
      return new FileIconRenderer([](const std::string&, int) { return QImage(); });
    }
  }();
  return *renderer;
}

// Keeps one renderer per pair of system root and user library. The lock is held through creation,
// so two threads asking for the same pair get the same object, and entries are never removed, so
// returned references stay valid.
FileIconRenderer& FileIconRenderer::forPaths(const platform::Paths& paths) {
  static std::mutex lock;
  static auto* renderers = new std::map<std::pair<std::string, std::string>, FileIconRenderer*>();
  const std::lock_guard guard(lock);
  // A reference to the map slot: a new pair starts as null, and the assignment below stores the
  // renderer in the map.
  FileIconRenderer*& renderer = (*renderers)[{paths.systemRoot().string(), paths.userLibrary().string()}];
  if (renderer == nullptr) renderer = new FileIconRenderer(workspaceIconSource(paths));
  return *renderer;
}

FileIconRenderer::IconSource FileIconRenderer::workspaceIconSource(platform::Paths paths,
                                                                   iconservices::ServedTypeUnits servedTypeUnits) {
  // Copies paths before the capture below moves from it. The shared pointer lets copies of the
  // returned function use one workspace.
  auto workspace = std::make_shared<platform::Workspace>(paths);
  return [paths = std::move(paths), workspace, served = std::move(servedTypeUnits)](const std::string& path,
                                                                                   int sizeHint) -> QImage {
    if (isApplicationBundle(path)) return iconservices::lookUpApplicationIcon(paths, path, sizeHint).image;
    // An item without a custom icon shows its content type's icon where IconServices serves one with a picture
    // (a file kind whose icon was changed), else the workspace's generic icon.
    const platform::Workspace::CustomIcon custom = workspace->customIcon(path);
    if (!custom.png) {
      if (const std::optional<std::string> type = platform::ContentTypes::contentTypeOfFile(path)) {
        // No size hint is passed here, so the picture may have other dimensions; renderPNG scales
        // it to the requested side.
        if (std::optional<QImage> picture = iconservices::lookUpContentTypeIcon(paths, *type, served)) return *picture;
      }
    }
    return workspace->iconForFile(path, sizeHint, custom);
  };
}

std::optional<platform::Bytes> FileIconRenderer::renderPNG(const std::string& path, double size, double scale) const {
  const std::optional<int> budget = pixelBudget(size, scale);
  if (!budget) return std::nullopt;
  // The cap bounds the bitmap's memory however large the requested size is.
  const int side = std::clamp(*budget, 1, kMaximumRenderedIconPixels);
  const QImage icon = iconSource_ ? iconSource_(path, side) : QImage();
  if (icon.isNull()) return std::nullopt;
  std::optional<platform::BitmapContext> context = platform::BitmapContext::make(side, side);
  if (!context) return std::nullopt;
  // Maps the whole source onto the whole square, whatever size the icon source returned.
  context->drawImage(icon, QRectF(0, 0, icon.width(), icon.height()), QRectF(0, 0, side, side),
                     platform::CompositingOperation::sourceOver, 1.0, platform::ImageInterpolation::high);
  QByteArray encoded;
  QBuffer buffer(&encoded);
  if (!buffer.open(QIODevice::WriteOnly) || !context->image().save(&buffer, "PNG")) return std::nullopt;
  return platform::Bytes(encoded.begin(), encoded.end());
}

QCoro::Task<ShownImage> FileIconRenderer::iconImage(std::string path, double size, std::stop_token stop) {
  // The scale is read before the hop, on the calling thread, so the queued work asks nothing of
  // the screen.
  const double scale = screenScale_ ? screenScale_() : 2.0;
  platform::MainExecutor& main = executorOr(mainExecutor_);
  QueueHop<std::optional<platform::Bytes>> render(*queue_, main,
                                                  [this, path, size, scale] { return renderPNG(path, size, scale); });
  // Raised before the suspension and lowered after the resumption, so the count includes renders
  // still waiting in the queue.
  ++rendersInFlight_;
  const std::optional<platform::Bytes> png = co_await render;
  --rendersInFlight_;
  // A stop is looked at only after the render: it does not spare the work, but the caller then
  // gets the question mark.
  if (png && !stop.stop_requested()) {
    QImage image;
    if (image.loadFromData(png->data(), static_cast<int>(png->size()), "PNG")) co_return ShownImage{image, {}};
  }
  co_return ShownImage{QImage(), std::string("questionmark.square")};
}

// ---- ThumbnailImageDecoder -------------------------------------------------------------------------------------

ThumbnailImageDecoder::ThumbnailImageDecoder(platform::MainExecutor* mainExecutor)
    : mainExecutor_(mainExecutor),
      queue_(std::make_shared<platform::DispatchQueue>("orvex.Quillet.ThumbnailImageDecoder")) {}

ThumbnailImageDecoder& ThumbnailImageDecoder::shared() {
  static ThumbnailImageDecoder* decoder = new ThumbnailImageDecoder();
  return *decoder;
}

std::shared_ptr<const ThumbnailImage> ThumbnailImageDecoder::decodeThumbnail(platform::ByteView data,
                                                                             int maximumPixelSize) const {
  // Null stands for every failure here: no data, a limit below one, an unreadable header, source
  // dimensions out of range or a failed decode.
  if (maximumPixelSize <= 0 || data.empty()) return nullptr;
  // The header alone decides whether the source may be decoded at all.
  const std::optional<platform::ImageHeader> header = platform::readImageHeader(data);
  if (!header || header->imageCount < 1 || !header->pixelWidth || !header->pixelHeight) return nullptr;
  const std::int64_t width = *header->pixelWidth;
  const std::int64_t height = *header->pixelHeight;
  // Checked before any pixels are decoded, so a small file that declares huge dimensions is turned
  // away without allocating them.
  if (width < 1 || width > kMaximumSourcePixels || height < 1 || height > kMaximumSourcePixels) return nullptr;

  const int limit = std::min(maximumPixelSize, kMaximumThumbnailPixels);
  // fromRawData does not copy, so the caller's bytes must stay alive until the read below is done.
  QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data.data()), static_cast<qsizetype>(data.size()));
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  // Qt turns the image after scaling it, so the scaled size set below is the size before rotation.
  reader.setAutoTransform(true);
  const std::int64_t longer = std::max(width, height);
  // Only larger sources are scaled, never smaller ones. With a limit of 256, 4000 by 3000 gives
  // the factor 0.064 and becomes 256 by 192. With a limit of 100, the short side of 5000 by 5
  // rounds to 0 and is raised to 1.
  if (longer > limit) {
    const double factor = static_cast<double>(limit) / static_cast<double>(longer);
    reader.setScaledSize(QSize(std::max(1, static_cast<int>(std::lround(static_cast<double>(width) * factor))),
                               std::max(1, static_cast<int>(std::lround(static_cast<double>(height) * factor)))));
  }
  QImage image = reader.read();
  if (image.isNull()) return nullptr;
  return std::make_shared<const ThumbnailImage>(ThumbnailImage{std::move(image)});
}

QCoro::Task<std::shared_ptr<const ThumbnailImage>> ThumbnailImageDecoder::decode(platform::Bytes data,
                                                                                 int maximumPixelSize,
                                                                                 std::stop_token stop) {
  // Sharing the bytes means that copying the work function copies a pointer, not the image data.
  auto shared = std::make_shared<const platform::Bytes>(std::move(data));
  QueueHop<std::shared_ptr<const ThumbnailImage>> work(
      *queue_, executorOr(mainExecutor_), [this, shared, maximumPixelSize, stop] {
        // Tested once, when the queue reaches the work: a stop before that skips the decoding and
        // gives null, a later one still delivers the thumbnail.
        if (stop.stop_requested()) return std::shared_ptr<const ThumbnailImage>();
        return decodeThumbnail(platform::ByteView(shared->data(), shared->size()), maximumPixelSize);
      });
  std::shared_ptr<const ThumbnailImage> thumbnail = co_await work;
  co_return thumbnail;
}

}  // namespace quillet::ui
