#include "systemicons/support/OverrideImages.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>

#include <set>

#include "finder/IconManager.h"
#include "platform/BoundedFile.h"
#include "platform/Crypto.h"
#include "platform/FileURL.h"
#include "rules/IconTargetClassifier.h"
#include "systemicons/support/OverrideSnapshot.h"
#include "systemicons/helperclient/SystemIconErrors.h"

namespace quillet::systemicons::SystemIconService {

namespace {

// The image file is read whole before any decoder sees it: never through a final link, never blocking on a FIFO or
// a device (those, like anything that is not a regular file or is larger than an override image may be, are
// refused at once), so that a hostile path cannot hold the bridge queue and the application's operation.
QImage loadImage(const std::string& imageURL) {
  auto path = platform::filePathFromURLText(imageURL);
  if (!path || path->empty()) throwError(kOverrideImageNotLoadedMessage);
  std::optional<platform::Bytes> bytes =
      platform::readBoundedRegularFile(*path, static_cast<std::size_t>(kMaximumOverrideImageBytes));
  if (!bytes || bytes->empty()) throwError(kOverrideImageNotLoadedMessage);
  QByteArray data(reinterpret_cast<const char*>(bytes->data()), static_cast<qsizetype>(bytes->size()));
  bytes.reset();
  QBuffer buffer(&data);
  if (!buffer.open(QIODevice::ReadOnly)) throwError(kOverrideImageNotLoadedMessage);
  QImageReader reader(&buffer);
  reader.setDecideFormatFromContent(true);
  QImage image = reader.read();
  if (image.isNull() || image.width() < 1 || image.height() < 1) throwError(kOverrideImageNotLoadedMessage);
  return image;
}

platform::Bytes pngData(const QImage& image) {
  QByteArray data;
  QBuffer buffer(&data);
  if (image.isNull() || !buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG") || data.isEmpty())
    throwError(kOverrideImageNotEncodedMessage);
  return platform::Bytes(data.begin(), data.end());
}

std::string standardized(const std::string& url) {
  auto path = platform::filePathFromURLText(url);
  return rules::standardizedPath(path ? *path : url);
}

}  // namespace

std::optional<platform::Bytes> encodeOverrideImage(const std::string& imageURL) {
  const QImage image = loadImage(imageURL);
  std::optional<QImage> bitmap = finder::IconManager::bitmapIconImage(image);
  if (!bitmap) return std::nullopt;
  return pngData(*bitmap);
}

platform::Bytes loadOverridePNGData(const std::string& imageURL) {
  return pngData(finder::IconManager::normalizedIconImage(loadImage(imageURL)));
}

std::vector<SystemIconLegacyRecoveryCandidate> legacyRecoveryCandidates(const std::optional<std::string>& savedImageURL,
                                                                        const std::vector<std::string>& furtherImageURLs) {
  std::vector<SystemIconLegacyRecoveryCandidate> candidates;
  std::set<std::string> seen;
  if (savedImageURL) {
    const std::string path = standardized(*savedImageURL);
    candidates.push_back({path, false});
    seen.insert(path);
  }
  for (const std::string& url : furtherImageURLs) {
    if (candidates.size() >= kMaximumLegacyRecoveryCandidates) break;
    const std::string path = standardized(url);
    if (!seen.insert(path).second) continue;
    candidates.push_back({path, true});
  }
  return candidates;
}

std::string genericIconCacheKey(const std::string& identifier) {
  return platform::sha256Hex(std::string_view("generic-icon-cache-v1:" + identifier));
}

}  // namespace quillet::systemicons::SystemIconService
