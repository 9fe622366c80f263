/*
 * Finds the picture to show for an application or for a content type. For an application it tries
 * the Finder's custom icon, the IconServices store units, the icon file inside the bundle and
 * finally a generic folder icon, stopping at the first that gives a picture. A content type has
 * the store units as its only source, and its result is remembered process-wide until one of the
 * unit files changes. Both routes get unit UUIDs from a callback, read the named files and keep
 * the largest picture that storeUnitPicture can decode. Most failures mean "no picture from this
 * source" and do not reach the caller.
 */
#include "iconservices/ApplicationIconLookup.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>

#include <QBuffer>
#include <QImageReader>

#include "iconservices/KavroIconServicesBridge.h"
#include "platform/BoundedFile.h"
#include "platform/BundleInfo.h"
#include "platform/FileIdentity.h"
#include "platform/IconServicesStoreUnit.h"
#include "platform/PropertyList.h"
#include "platform/qt/Workspace.h"

namespace quillet::iconservices {
namespace {

namespace fs = std::filesystem;
namespace su = platform::storeunit;

constexpr const char* kStoreDirectory = "/Library/Caches/com.apple.iconservices.store";
constexpr std::size_t kMaximumServedUnits = 64;
constexpr std::size_t kMaximumIconFileBytes = 16 * 1024 * 1024;

// The text becomes part of a file name, so only hyphens at the four fixed places and uppercase
// hexadecimal digits are accepted. With no slash or dot possible, the name stays directly inside
// the store directory. Lowercase digits are refused.
bool isCanonicalUUIDText(const std::string& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// The largest picture among the served units (with its unit's UUID); none when a unit is missing or no unit holds
// a picture.
std::optional<std::pair<QImage, std::string>> largestServedPicture(const platform::Paths& paths,
                                                                   const std::set<std::string>& uuids) {
  // An empty set is no answer, and more than 64 units are refused outright instead of being cut
  // down to the first 64.
  if (uuids.empty() || uuids.size() > kMaximumServedUnits) return std::nullopt;
  const fs::path store = paths.resolve(kStoreDirectory);
  std::optional<std::pair<QImage, std::string>> best;
  for (const std::string& uuid : uuids) {
    if (!isCanonicalUUIDText(uuid)) return std::nullopt;
    const auto unit = platform::readBoundedRegularFile(store / (uuid + ".isdata"), su::kMaximumLenientUnitSize);
    // IconServices answers from all of an icon's entries or from none: a missing entry is no served icon.
    if (!unit) return std::nullopt;
    QImage picture = storeUnitPicture(*unit);
    // A unit that is present but holds no drawable picture is passed over, unlike a missing one,
    // which ends the search.
    if (picture.isNull()) continue;
    const auto area = [](const QImage& image) { return static_cast<long long>(image.width()) * image.height(); };
    // Compares pixel counts, so 512 by 512 (262,144) beats 256 by 256 (65,536). On a tie the
    // earlier UUID in the set's order stays.
    if (!best || area(picture) > area(best->first)) best = std::make_pair(std::move(picture), uuid);
  }
  return best;
}

std::optional<ApplicationIcon> storeUnitIcon(const platform::Paths& paths, const std::string& applicationPath,
                                             const platform::plist::Value& info, const ServedStoreUnits& served) {
  if (!served) return std::nullopt;
  const std::optional<std::string> identifier = info.string("CFBundleIdentifier");
  if (!identifier || identifier->empty()) return std::nullopt;
  std::optional<std::set<std::string>> uuids;
  // An exception from the callback is caught here so that lookUpApplicationIcon can still try the
  // bundle's icon; its own handler would go straight to the generic one.
  try {
    uuids = served(*identifier, applicationPath);
  } catch (...) {
    return std::nullopt;
  }
  if (!uuids) return std::nullopt;
  auto best = largestServedPicture(paths, *uuids);
  if (!best) return std::nullopt;
  return ApplicationIcon{std::move(best->first), ApplicationIconOrigin::storeUnits, std::move(best->second)};
}

// A unit file as a type's picture was read from it; any write of a unit (a new file renamed into place, or the
// same file rewritten) changes its version.
using UnitVersion = platform::FileVersion;

// The picture is valid only while units equals the files' current versions. An empty picture is a
// remembered answer too: these units held nothing to draw.
struct TypePicture {
  std::map<std::string, UnitVersion> units;  // by UUID text
  std::optional<QImage> picture;
};

// The versions of the units' files (not following links); none when one cannot be examined.
std::optional<std::map<std::string, UnitVersion>> unitVersions(const platform::Paths& paths,
                                                               const std::set<std::string>& uuids) {
  // Same limits as largestServedPicture, so a set refused there gets no versions here.
  if (uuids.empty() || uuids.size() > kMaximumServedUnits) return std::nullopt;
  const fs::path store = paths.resolve(kStoreDirectory);
  std::map<std::string, UnitVersion> versions;
  for (const std::string& uuid : uuids) {
    if (!isCanonicalUUIDText(uuid)) return std::nullopt;
    const std::optional<platform::FileIdentity> file =
        platform::identityAtPathIfPresent((store / (uuid + ".isdata")).string());
    if (!file) return std::nullopt;
    versions[uuid] = platform::versionOf(*file);
  }
  return versions;
}

QImage decodeIconFile(const std::vector<std::uint8_t>& bytes) {
  // This constructor copies the bytes; data must outlive buffer, and buffer must outlive reader,
  // which the order of declaration ensures.
  QByteArray data(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
  QBuffer buffer(&data);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  reader.setAllocationLimit(256);  // MiB; the file itself is already bounded
  // A multi-image file (ICNS) holds several sizes: show the largest.
  QImage best;
  // imageCount() may be 0 or negative when the format does not tell or an error occurred; at least
  // one read is tried regardless. No more than 64 images are looked at.
  const int count = std::max(1, reader.imageCount());
  for (int i = 0; i < count && i < 64; ++i) {
    if (i > 0 && !reader.jumpToImage(i)) break;
    QImage image = reader.read();
    // A failed read gives a null image, which is skipped so that the remaining sizes still get a
    // chance.
    if (!image.isNull() && (best.isNull() || image.width() * image.height() > best.width() * best.height()))
      best = std::move(image);
  }
  return best;
}

std::optional<ApplicationIcon> bundleIcon(const std::string& applicationPath, const platform::plist::Value& info) {
  const fs::path contents = fs::path(applicationPath) / "Contents";
  const std::optional<std::string> name = info.string("CFBundleIconFile");
  // A plain file name inside Resources; anything that would leave the folder is no icon file.
  if (!name || name->empty() || name->find('/') != std::string::npos || *name == "." || *name == "..")
    return std::nullopt;
  std::vector<std::string> candidates{*name};
  // "AppIcon" is tried as "AppIcon.icns" and then as "AppIcon". A name such as "Icon.v2" already
  // counts as having an extension and is tried only as written.
  if (fs::path(*name).extension().empty()) candidates.insert(candidates.begin(), *name + ".icns");
  for (const std::string& candidate : candidates) {
    const auto bytes = platform::readBoundedRegularFile(contents / "Resources" / candidate, kMaximumIconFileBytes);
    // A candidate that cannot be read or decoded only moves the search to the next one.
    if (!bytes) continue;
    QImage image = decodeIconFile(*bytes);
    if (!image.isNull()) return ApplicationIcon{std::move(image), ApplicationIconOrigin::bundleIcon, std::nullopt};
  }
  return std::nullopt;
}

}  // namespace

QImage storeUnitPicture(const std::vector<std::uint8_t>& unit) {
  if (unit.size() < su::kMinimumUnitSize) return {};
  const std::uint32_t version = su::readWord(unit, 0);
  std::vector<su::HeaderLayout> layouts;
  if (version == su::kVersion9) {
    if (unit.size() < su::kVersion9HeaderSize || su::readWord(unit, su::kVersion9LayeredLengthOffset) != 0 ||
        su::readWord(unit, 40) != su::kTahoeFlatWord40)
      return {};  // a layered unit keeps its picture in a form this reader does not draw
    layouts.push_back(su::version9Layout());
  } else {
    // For other versions the header layout is not known in advance, so each fixed layout is tried
    // until one fits the file's own sizes.
    layouts = su::fixedHeaderLayouts();
  }
  for (const su::HeaderLayout& layout : layouts) {
    if (unit.size() < layout.headerSize) continue;
    const std::uint64_t declared = su::readWord(unit, layout.declaredPixelBytesOffset);
    // The header and the declared pixels must fill the file exactly. The sum is made in 64 bits,
    // so a large declared value cannot wrap round to a match.
    if (declared + layout.headerSize != unit.size()) continue;
    const std::uint32_t scale = su::readWord(unit, layout.scaleOffset);
    const float logicalWidth = su::readFloat(unit, layout.logicalWidthOffset);
    const float logicalHeight = su::readFloat(unit, layout.logicalHeightOffset);
    // Written as !(x > 0) so that a NaN read from the file is refused as well; a plain x <= 0
    // would let it through.
    if (scale < 1 || scale > 3 || !(logicalWidth > 0) || !(logicalHeight > 0) ||
        logicalWidth > su::kMaximumLogicalSize || logicalHeight > su::kMaximumLogicalSize)
      continue;
    const double width = std::round(static_cast<double>(logicalWidth) * scale);
    const double height = std::round(static_cast<double>(logicalHeight) * scale);
    if (width < 1 || height < 1 || width > su::kMaximumPixelSize || height > su::kMaximumPixelSize) continue;
    // Four bytes per pixel: a logical size of 128 by 128 at scale 2 gives 256 by 256 pixels, so
    // the unit must declare 262,144 bytes. This ties the declared length to the dimensions before
    // any pixel is copied.
    const std::uint64_t expected = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * 4;
    if (expected != declared) continue;
    const std::uint8_t* pixels = unit.data() + layout.headerSize;
    // The layout has fitted by now, so all-zero pixels mean an empty picture, and no further
    // layout is tried.
    if (std::all_of(pixels, pixels + declared, [](std::uint8_t byte) { return byte == 0; })) return {};
    QImage image(static_cast<int>(width), static_cast<int>(height), QImage::Format_RGBA8888_Premultiplied);
    if (image.isNull()) return {};
    const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
    // Rows in the unit are packed, 1,024 bytes each at a width of 256. Copying through scanLine()
    // leaves the image's own row spacing to Qt, and the result no longer depends on the unit's
    // buffer.
    for (int row = 0; row < image.height(); ++row)
      std::memcpy(image.scanLine(row), pixels + static_cast<std::size_t>(row) * rowBytes, rowBytes);
    return image;
  }
  return {};
}

ServedStoreUnits liveServedStoreUnits() {
  return [](const std::string& bundleIdentifier, const std::string& path) -> std::optional<std::set<std::string>> {
    if (!KavroIconServicesBridge::isAvailable()) return std::nullopt;
    const auto store = KavroIconServicesBridge::iconServicesStoreDirectoryPath();
    // The units are later read from kStoreDirectory, so UUIDs from a store elsewhere would name
    // files that are not looked for there. No answer is given in that case.
    if (!store || *store != kStoreDirectory) return std::nullopt;
    return KavroIconServicesBridge::servedStoreUnitUUIDsForBundleIdentifier(bundleIdentifier, BridgeURL::file(path));
  };
}

ServedTypeUnits liveServedTypeUnits() {
  // Same conditions as for applications, but the units are asked for by content type, with no path
  // involved.
  return [](const std::string& contentType) -> std::optional<std::set<std::string>> {
    if (!KavroIconServicesBridge::isAvailable()) return std::nullopt;
    const auto store = KavroIconServicesBridge::iconServicesStoreDirectoryPath();
    if (!store || *store != kStoreDirectory) return std::nullopt;
    return KavroIconServicesBridge::servedStoreUnitUUIDsForContentTypeIdentifier(contentType);
  };
}

std::optional<QImage> lookUpContentTypeIcon(const platform::Paths& paths, const std::string& contentType,
                                            const ServedTypeUnits& served) {
  if (!served || contentType.empty()) return std::nullopt;
  try {
    const std::optional<std::set<std::string>> uuids = served(contentType);
    if (!uuids) return std::nullopt;
    // Taken before the pictures are read, to be compared with a second look afterwards. This order
    // is what ties a remembered picture to the files it came from.
    const std::optional<std::map<std::string, UnitVersion>> versions = unitVersions(paths, *uuids);
    if (!versions) return std::nullopt;
    // One entry per store and type (a bounded number: the declared types).
    static std::mutex lock;
    // Never deleted, so no destructor runs on it at process exit while another thread might still
    // be using it.
    static auto* pictures = new std::map<std::pair<std::string, std::string>, TypePicture>();
    const std::pair<std::string, std::string> key{paths.resolve(kStoreDirectory).string(), contentType};
    {
      const std::lock_guard guard(lock);
      auto found = pictures->find(key);
      // An entry whose units changed is not removed here; a later store under the same key
      // overwrites it.
      if (found != pictures->end() && found->second.units == *versions) return found->second.picture;
    }
    // Reading and decoding happen outside the lock, so two threads may do the same work at once;
    // the one that finishes last leaves its entry.
    auto best = largestServedPicture(paths, *uuids);
    std::optional<QImage> picture;
    if (best) picture = std::move(best->first);
    // Kept only when the units did not change while they were read.
    if (unitVersions(paths, *uuids) == versions) {
      const std::lock_guard guard(lock);
      // Emptied whole at 4096 entries, which costs only fresh decoding later.
      if (pictures->size() >= 4096) pictures->clear();
      (*pictures)[key] = TypePicture{*versions, picture};
    }
    return picture;
  } catch (...) {
    return std::nullopt;
  }
}

// size is used for the custom and the generic icon only; pictures from store units or the bundle
// come back in their own pixel size.
ApplicationIcon lookUpApplicationIcon(const platform::Paths& paths, const std::string& applicationPath, int size,
                                      const ServedStoreUnits& served) {
  try {
    platform::Workspace workspace(paths);
    const platform::Workspace::CustomIcon custom = workspace.customIcon(applicationPath);
    // Both the flag and the picture data are needed. If no image comes of them, the search goes on
    // with the bundle's Info.plist.
    if (custom.flagged && custom.png) {
      QImage image = workspace.iconForFile(applicationPath, size, custom);
      if (!image.isNull())
        return ApplicationIcon{std::move(image), ApplicationIconOrigin::finderCustomIcon, std::nullopt};
    }
    // The Info.plist is read once, for the identifier the served units are found by and for the bundle's icon.
    if (const std::optional<platform::plist::Value> info = platform::readBundleInfo(applicationPath)) {
      if (auto icon = storeUnitIcon(paths, applicationPath, *info, served)) return std::move(*icon);
      if (auto icon = bundleIcon(applicationPath, *info)) return std::move(*icon);
    }
  } catch (...) {
    // Whatever went wrong above, the system still shows the generic icon.
  }
  // Reached when no source gave a picture, when the bundle information could not be read, or after
  // an exception above.
  return ApplicationIcon{platform::Workspace::defaultIcon(platform::Workspace::DefaultIconKind::folder, size),
                         ApplicationIconOrigin::genericIcon, std::nullopt};
}

}  // namespace quillet::iconservices
