#include "iconservices/ApplicationIconLookup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include <QBuffer>
#include <QImageReader>

#include "iconservices/KavroIconServicesBridge.h"
#include "platform/IconServicesStoreUnit.h"
#include "platform/PropertyList.h"
#include "platform/qt/Workspace.h"

namespace quillet::iconservices {
namespace {

namespace fs = std::filesystem;
namespace su = platform::storeunit;

constexpr const char* kStoreDirectory = "/Library/Caches/com.apple.iconservices.store";
constexpr std::size_t kMaximumServedUnits = 64;
constexpr std::size_t kMaximumInfoPlistBytes = 1024 * 1024;
constexpr std::size_t kMaximumIconFileBytes = 16 * 1024 * 1024;

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The whole regular file at path, or std::nullopt for anything else (a link, a FIFO, a device, a file larger
// than the limit, a read error).
std::optional<std::vector<std::uint8_t>> readRegularFile(const fs::path& path, std::size_t limit) {
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return std::nullopt;
  const Descriptor fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<std::uint64_t>(st.st_size) > limit)
    return std::nullopt;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;  // the file shrank under us
    done += static_cast<std::size_t>(n);
  }
  if (done != bytes.size()) return std::nullopt;
  // One byte more would mean the file grew under us: refuse rather than show half a picture.
  std::uint8_t extra;
  ssize_t more;
  do {
    more = ::read(fd.get(), &extra, 1);
  } while (more < 0 && errno == EINTR);
  if (more != 0) return std::nullopt;
  return bytes;
}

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

std::optional<ApplicationIcon> storeUnitIcon(const platform::Paths& paths, const std::string& applicationPath,
                                             const ServedStoreUnits& served) {
  const auto info = readRegularFile(fs::path(applicationPath) / "Contents" / "Info.plist", kMaximumInfoPlistBytes);
  if (!info || !served) return std::nullopt;
  std::optional<std::string> identifier;
  try {
    identifier = platform::plist::parse(*info, kMaximumInfoPlistBytes).string("CFBundleIdentifier");
  } catch (...) {
    return std::nullopt;
  }
  if (!identifier || identifier->empty()) return std::nullopt;
  std::optional<std::set<std::string>> uuids;
  try {
    uuids = served(*identifier, applicationPath);
  } catch (...) {
    return std::nullopt;
  }
  if (!uuids || uuids->empty() || uuids->size() > kMaximumServedUnits) return std::nullopt;
  const fs::path store = paths.resolve(kStoreDirectory);
  std::optional<ApplicationIcon> best;
  for (const std::string& uuid : *uuids) {
    if (!isCanonicalUUIDText(uuid)) return std::nullopt;
    const auto unit = readRegularFile(store / (uuid + ".isdata"), su::kMaximumLenientUnitSize);
    // IconServices answers from all of an icon's entries or from none: a missing entry is no served icon.
    if (!unit) return std::nullopt;
    QImage picture = storeUnitPicture(*unit);
    if (picture.isNull()) continue;
    const auto area = [](const QImage& image) { return static_cast<long long>(image.width()) * image.height(); };
    if (!best || area(picture) > area(best->image))
      best = ApplicationIcon{std::move(picture), ApplicationIconOrigin::storeUnits, uuid};
  }
  return best;
}

QImage decodeIconFile(const std::vector<std::uint8_t>& bytes) {
  QByteArray data(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
  QBuffer buffer(&data);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  reader.setAllocationLimit(256);  // MiB; the file itself is already bounded
  // A multi-image file (ICNS) holds several sizes: show the largest.
  QImage best;
  const int count = std::max(1, reader.imageCount());
  for (int i = 0; i < count && i < 64; ++i) {
    if (i > 0 && !reader.jumpToImage(i)) break;
    QImage image = reader.read();
    if (!image.isNull() && (best.isNull() || image.width() * image.height() > best.width() * best.height()))
      best = std::move(image);
  }
  return best;
}

std::optional<ApplicationIcon> bundleIcon(const std::string& applicationPath) {
  const fs::path contents = fs::path(applicationPath) / "Contents";
  const auto info = readRegularFile(contents / "Info.plist", kMaximumInfoPlistBytes);
  if (!info) return std::nullopt;
  std::optional<std::string> name;
  try {
    name = platform::plist::parse(*info, kMaximumInfoPlistBytes).string("CFBundleIconFile");
  } catch (...) {
    return std::nullopt;
  }
  // A plain file name inside Resources; anything that would leave the folder is no icon file.
  if (!name || name->empty() || name->find('/') != std::string::npos || *name == "." || *name == "..")
    return std::nullopt;
  std::vector<std::string> candidates{*name};
  if (fs::path(*name).extension().empty()) candidates.insert(candidates.begin(), *name + ".icns");
  for (const std::string& candidate : candidates) {
    const auto bytes = readRegularFile(contents / "Resources" / candidate, kMaximumIconFileBytes);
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
    layouts = su::fixedHeaderLayouts();
  }
  for (const su::HeaderLayout& layout : layouts) {
    if (unit.size() < layout.headerSize) continue;
    const std::uint64_t declared = su::readWord(unit, layout.declaredPixelBytesOffset);
    if (declared + layout.headerSize != unit.size()) continue;
    const std::uint32_t scale = su::readWord(unit, layout.scaleOffset);
    const float logicalWidth = su::readFloat(unit, layout.logicalWidthOffset);
    const float logicalHeight = su::readFloat(unit, layout.logicalHeightOffset);
    if (scale < 1 || scale > 3 || !(logicalWidth > 0) || !(logicalHeight > 0) ||
        logicalWidth > su::kMaximumLogicalSize || logicalHeight > su::kMaximumLogicalSize)
      continue;
    const double width = std::round(static_cast<double>(logicalWidth) * scale);
    const double height = std::round(static_cast<double>(logicalHeight) * scale);
    if (width < 1 || height < 1 || width > su::kMaximumPixelSize || height > su::kMaximumPixelSize) continue;
    const std::uint64_t expected = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * 4;
    if (expected != declared) continue;
    const std::uint8_t* pixels = unit.data() + layout.headerSize;
    if (std::all_of(pixels, pixels + declared, [](std::uint8_t byte) { return byte == 0; })) return {};
    QImage image(static_cast<int>(width), static_cast<int>(height), QImage::Format_RGBA8888_Premultiplied);
    if (image.isNull()) return {};
    const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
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
    if (!store || *store != kStoreDirectory) return std::nullopt;
    return KavroIconServicesBridge::servedStoreUnitUUIDsForBundleIdentifier(bundleIdentifier, BridgeURL::file(path));
  };
}

ApplicationIcon lookUpApplicationIcon(const platform::Paths& paths, const std::string& applicationPath, int size,
                                      const ServedStoreUnits& served) {
  try {
    platform::Workspace workspace(paths);
    const platform::Workspace::CustomIcon custom = workspace.customIcon(applicationPath);
    if (custom.flagged && custom.png) {
      QImage image = workspace.iconForFile(applicationPath, size);
      if (!image.isNull()) return ApplicationIcon{std::move(image), ApplicationIconOrigin::finderCustomIcon, std::nullopt};
    }
    if (auto icon = storeUnitIcon(paths, applicationPath, served)) return std::move(*icon);
    if (auto icon = bundleIcon(applicationPath)) return std::move(*icon);
  } catch (...) {
    // Whatever went wrong above, the system still shows the generic icon.
  }
  return ApplicationIcon{platform::Workspace::defaultIcon(platform::Workspace::DefaultIconKind::folder, size),
                         ApplicationIconOrigin::genericIcon, std::nullopt};
}

}  // namespace quillet::iconservices
