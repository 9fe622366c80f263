#pragma once
// The two image workers of the library browser, each one serial queue off the main thread with one shared
// instance and no state between calls:
//  - FileIconRenderer draws the icon the workspace shows for a file (its custom icon, a generic icon by kind, and
//    for an application bundle what the simulated IconServices serves for it) into a square RGBA bitmap of at
//    most 512 × 512 pixels and encodes it as PNG;
//  - ThumbnailImageDecoder turns downloaded image bytes into a thumbnail whose longer side is at most 512 pixels,
//    orientation applied, after refusing (from the header alone) sources wider or higher than 4,096 pixels.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include <QImage>
#include <qcoro/qcorotask.h>

#include "iconservices/ApplicationIconLookup.h"
#include "platform/Bytes.h"
#include "platform/Dispatch.h"
#include "platform/Paths.h"

class QScreen;

namespace quillet::ui {

inline constexpr int kMaximumRenderedIconPixels = 512;
inline constexpr int kMaximumThumbnailPixels = 512;
inline constexpr std::int64_t kMaximumSourcePixels = 4096;

// An image ready to show: a picture, or a system symbol the view draws in its place.
struct ShownImage {
  QImage image;                       // null when symbol is set
  std::optional<std::string> symbol;  // e.g. "questionmark.square"
};

// The backing scale of a screen, 2 without one.
double backingScaleFactor(const QScreen* screen);
// backingScaleFactor of the primary screen (none without a GUI application). Main thread.
double mainScreenScale();
// ceil(points × scale) as whole pixels, at least 1; nothing for a product that is not finite or too large for an int.
std::optional<int> pixelBudget(double points, double scale);

class FileIconRenderer final {
 public:
  // The icon the workspace shows for the item at path, at its own size (sizeHint: the pixel side wanted, for
  // icons drawn on demand); a null image when there is none.
  using IconSource = std::function<QImage(const std::string& path, int sizeHint)>;

  // iconSource: the workspace's icon by default (see workspaceIconSource).
  explicit FileIconRenderer(IconSource iconSource, std::function<double()> screenScale = mainScreenScale,
                            platform::MainExecutor* mainExecutor = nullptr);
  static FileIconRenderer& shared();
  // The renderer over one system root and user Library (workspaceIconSource of paths), made on first use and
  // kept for the rest of the process like the shared one, so tiles never outlive the renderer they wait on.
  static FileIconRenderer& forPaths(const platform::Paths& paths);
  // Application bundles (a folder whose name ends in ".app" and holds Contents/Info.plist) as IconServices shows
  // them, everything else through the workspace stand-in: its custom icon, else the icon IconServices serves for
  // its content type when that holds a picture (servedTypeUnits; the bridge's by default), else a generic icon by
  // kind.
  static IconSource workspaceIconSource(platform::Paths paths,
                                        iconservices::ServedTypeUnits servedTypeUnits = iconservices::liveServedTypeUnits());

  // On the calling thread: PNG bytes of side ceil(size × scale) clamped to 1…512, or nothing (no icon, a size or
  // scale product that is not finite, a failed drawing or encoding).
  std::optional<platform::Bytes> renderPNG(const std::string& path, double size, double scale) const;

  // From the main thread: reads the screen scale there, renders on the renderer's queue, and back on the main
  // thread gives the PNG's image — or the symbol "questionmark.square" when rendering failed or stop was
  // requested before the image was made.
  QCoro::Task<ShownImage> iconImage(std::string path, double size, std::stop_token stop = {});
  // The iconImage calls that have not returned yet (main thread). The renderer must outlive them: whoever owns
  // a renderer of its own lets them come back before it goes.
  int rendersInFlight() const { return rendersInFlight_; }

 private:
  IconSource iconSource_;
  std::function<double()> screenScale_;
  platform::MainExecutor* mainExecutor_;
  std::shared_ptr<platform::DispatchQueue> queue_;
  int rendersInFlight_ = 0;
};

// A decoded thumbnail handed from the decoder to the main thread as one owned value.
struct ThumbnailImage {
  QImage cgImage;
};

class ThumbnailImageDecoder final {
 public:
  explicit ThumbnailImageDecoder(platform::MainExecutor* mainExecutor = nullptr);
  static ThumbnailImageDecoder& shared();

  // On the calling thread: nothing for a maximum of 0 or less, bytes no decoder reads, a first image whose header
  // lacks a pixel width or height or states one outside 1…4,096 (nothing is decoded then), or a failed decode;
  // otherwise the first image with its orientation applied, its longer side at most min(maximum, 512) (never
  // enlarged), decoded now.
  std::shared_ptr<const ThumbnailImage> decodeThumbnail(platform::ByteView data, int maximumPixelSize) const;

  // From the main thread: the same on the decoder's queue, skipped when stop is requested before it runs;
  // resumes on the main thread.
  QCoro::Task<std::shared_ptr<const ThumbnailImage>> decode(platform::Bytes data, int maximumPixelSize,
                                                            std::stop_token stop = {});

 private:
  platform::MainExecutor* mainExecutor_;
  std::shared_ptr<platform::DispatchQueue> queue_;
};

}  // namespace quillet::ui
