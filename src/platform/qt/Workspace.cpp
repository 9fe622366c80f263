#include "platform/qt/Workspace.h"

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QColorSpace>
#include <QImageReader>
#include <QPainter>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Crypto.h"
#include "platform/Error.h"
#include "platform/Paths.h"
#include "platform/Xattr.h"

namespace quillet::platform {

const char* const Workspace::kFolderIconFilename = "Icon\r";

namespace {

constexpr std::size_t kFinderInfoSize = 32;
constexpr std::uint8_t kCustomIconBit = 0x04;
// A folder's carrier or a side-store picture larger than this is not read.
constexpr std::int64_t kMaximumPictureBytes = 64LL * 1024 * 1024;
// The attribute holds this prefix and a SHA-256 text when the picture lives in the side store.
constexpr std::string_view kReferencePrefix = "QuilletIconRef1\n";
constexpr std::uint8_t kPNGSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

class Fd final {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

bool writeAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<Bytes> readBounded(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaximumPictureBytes) return std::nullopt;
  Bytes out;
  std::array<std::uint8_t, 65536> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.insert(out.end(), buffer.begin(), buffer.begin() + n);
    if (static_cast<std::int64_t>(out.size()) > kMaximumPictureBytes) return std::nullopt;
  }
  return out;
}

// Replaces name inside the directory durably: temporary sibling, fsync, rename, directory fsync.
bool replaceFileAt(int directoryFd, const std::string& name, const Bytes& data) {
  std::string temporary(1, '.');
  temporary += makeUUIDString();
  temporary += ".icon.tmp";
  Fd file(::openat(directoryFd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return false;
  if (!writeAll(file.get(), data.data(), data.size()) || ::fsync(file.get()) != 0 ||
      ::renameat(directoryFd, temporary.c_str(), directoryFd, name.c_str()) != 0) {
    ::unlinkat(directoryFd, temporary.c_str(), 0);
    return false;
  }
  return ::fsync(directoryFd) == 0;
}

// Keeps a content-addressed picture: a stored file that already holds exactly these bytes is kept (and synced,
// which costs nothing once it is on disk) instead of being written again.
bool storeSidePicture(int directoryFd, const std::string& name, const Bytes& data) {
  Fd existing(::openat(directoryFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (existing) {
    const std::optional<Bytes> stored = readBounded(existing.get());
    if (stored && *stored == data) return ::fsync(existing.get()) == 0 && ::fsync(directoryFd) == 0;
  }
  return replaceFileAt(directoryFd, name, data);
}

// Qt maps a quality q to zlib level (100 - q) * 9 / 91: 80 is level 1, the fastest level that compresses (90
// would be level 0, which stores a 512 x 512 icon as a whole megabyte).
constexpr int kFastPNGQuality = 80;

std::optional<Bytes> encodePNGUncached(const QImage& image) {
  QByteArray encoded;
  QBuffer buffer(&encoded);
  if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG", kFastPNGQuality)) return std::nullopt;
  return Bytes(encoded.begin(), encoded.end());
}

// Whether two images give the PNG writer the same input: format, size, resolution, offset, colour table,
// colour space, texts and the pixel rows (without row padding).
bool sameEncoderInput(const QImage& a, const QImage& b) {
  if (a.format() != b.format() || a.size() != b.size() || a.dotsPerMeterX() != b.dotsPerMeterX() ||
      a.dotsPerMeterY() != b.dotsPerMeterY() || a.offset() != b.offset() || a.colorTable() != b.colorTable() ||
      a.colorSpace() != b.colorSpace() || a.textKeys() != b.textKeys()) {
    return false;
  }
  for (const QString& key : a.textKeys()) {
    if (a.text(key) != b.text(key)) return false;
  }
  const std::size_t rowBytes = (static_cast<std::size_t>(a.width()) * static_cast<std::size_t>(a.depth()) + 7) / 8;
  for (int y = 0; y < a.height(); ++y) {
    if (std::memcmp(a.constScanLine(y), b.constScanLine(y), rowBytes) != 0) return false;
  }
  return true;
}

// Applying one library icon to many items encodes the same picture again and again: the last few encodings
// are remembered with a copy of the image they came from and reused for an image of the same content. Encoding is deterministic, so a hit gives the very bytes an encoding would give.
class EncodedPNGMemo final {
 public:
  static constexpr std::size_t kCapacity = 4;
  static constexpr std::size_t kMaximumEntryBytes = 4 * 1024 * 1024;

  std::optional<Bytes> encode(const QImage& image) {
    {
      std::lock_guard guard(mutex_);
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (sameEncoderInput(it->first, image)) {
          entries_.splice(entries_.begin(), entries_, it);
          return entries_.front().second;
        }
      }
    }
    std::optional<Bytes> png = encodePNGUncached(image);
    if (png && png->size() <= kMaximumEntryBytes && image.sizeInBytes() <= static_cast<qsizetype>(kMaximumEntryBytes)) {
      std::lock_guard guard(mutex_);
      entries_.emplace_front(image.copy(), *png);  // an own copy: the caller's image may wrap a borrowed buffer
      while (entries_.size() > kCapacity) entries_.pop_back();
    }
    return png;
  }

 private:
  std::mutex mutex_;
  std::list<std::pair<QImage, Bytes>> entries_;  // most recently used first
};

std::optional<Bytes> encodePNG(const QImage& image) {
  static EncodedPNGMemo memo;
  return memo.encode(image);
}

QImage decodePNG(const Bytes& bytes) {
  return QImage::fromData(reinterpret_cast<const uchar*>(bytes.data()), static_cast<int>(bytes.size()), "PNG");
}

std::optional<Bytes> loadFinderInfo(const std::string& path) {
  return xattr::get(path, xattr::kFinderInfo);
}

}  // namespace

Workspace::Workspace(std::filesystem::path sideStoreDirectory) : sideStore_(std::move(sideStoreDirectory)) {}

std::filesystem::path Workspace::defaultSideStoreDirectory(const Paths& paths) {
  return paths.userCaches() / "orvex.Quillet.workspace-icons";
}

std::filesystem::path Workspace::defaultSideStoreDirectory() { return defaultSideStoreDirectory(Paths::fromEnvironment()); }

bool Workspace::setIcon(const std::optional<QImage>& image, const std::string& path) {
  if (!image) return storeIcon(path, nullptr);
  const PictureMaker encode = [&image]() -> std::optional<Bytes> {
    if (image->isNull()) return std::nullopt;
    return encodePNG(*image);
  };
  return storeIcon(path, &encode);
}

bool Workspace::setIconPNG(const std::vector<std::uint8_t>& png, const std::string& path) {
  const PictureMaker keep = [&png]() -> std::optional<Bytes> {
    if (png.size() < sizeof(kPNGSignature) || !std::equal(std::begin(kPNGSignature), std::end(kPNGSignature), png.begin()) ||
        decodePNG(png).isNull()) {
      return std::nullopt;
    }
    return png;
  };
  return storeIcon(path, &keep);
}

bool Workspace::storeIcon(const std::string& path, const PictureMaker* makePicture) {
  try {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    const bool isFolder = S_ISDIR(st.st_mode);
    if (!isFolder && !S_ISREG(st.st_mode)) return false;
    if (::access(path.c_str(), W_OK) != 0) return false;

    // The FinderInfo is checked before anything is written: a malformed one is never overwritten.
    std::optional<Bytes> finderInfo = loadFinderInfo(path);
    if (finderInfo && finderInfo->size() != kFinderInfoSize) return false;

    if (makePicture) {
      const std::optional<Bytes> png = (*makePicture)();
      if (!png) return false;
      if (isFolder) {
        Fd directory(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!directory) return false;
        struct stat carrier {};
        if (::fstatat(directory.get(), kFolderIconFilename, &carrier, AT_SYMLINK_NOFOLLOW) == 0 &&
            !S_ISREG(carrier.st_mode)) {
          return false;  // something else occupies the carrier's name; it is not ours to replace
        }
        if (!replaceFileAt(directory.get(), kFolderIconFilename, *png)) return false;
      } else {
        try {
          xattr::set(path, xattr::kResourceFork, *png);
        } catch (const ErrorException& error) {
          if (!isPosixError(error.error(), ENOSPC) && !isPosixError(error.error(), E2BIG) &&
              !isPosixError(error.error(), ERANGE)) {
            return false;
          }
          // The file system caps attribute values: keep the picture in the side store, a reference here.
          const std::string digest = sha256Hex(ByteView(*png));
          std::error_code ignored;
          std::filesystem::create_directories(sideStore_, ignored);
          ::chmod(sideStore_.c_str(), 0700);
          Fd store(::open(sideStore_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
          if (!store || !storeSidePicture(store.get(), digest + ".png", *png)) return false;
          xattr::set(path, xattr::kResourceFork, byteView(std::string(kReferencePrefix) + digest));
        }
      }
      Bytes info = finderInfo.value_or(Bytes(kFinderInfoSize, 0));
      info[8] |= kCustomIconBit;
      xattr::set(path, xattr::kFinderInfo, info);
      return true;
    }

    // Clearing: the picture, then the flag.
    if (isFolder) {
      Fd directory(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!directory) return false;
      struct stat carrier {};
      if (::fstatat(directory.get(), kFolderIconFilename, &carrier, AT_SYMLINK_NOFOLLOW) == 0) {
        // Only a regular carrier file is ours to remove; anything else by that name is left alone.
        if (S_ISREG(carrier.st_mode) &&
            (::unlinkat(directory.get(), kFolderIconFilename, 0) != 0 || ::fsync(directory.get()) != 0)) {
          return false;
        }
      } else if (errno != ENOENT) {
        return false;
      }
    } else {
      xattr::remove(path, xattr::kResourceFork);
    }
    if (finderInfo) {
      Bytes info = *finderInfo;
      info[8] &= static_cast<std::uint8_t>(~kCustomIconBit);
      if (info == Bytes(kFinderInfoSize, 0)) {
        xattr::remove(path, xattr::kFinderInfo);
      } else {
        xattr::set(path, xattr::kFinderInfo, info);
      }
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<Bytes> Workspace::storedPicture(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  try {
    const std::optional<Bytes> info = loadFinderInfo(path);
    if (!info || info->size() != kFinderInfoSize || ((*info)[8] & kCustomIconBit) == 0) return std::nullopt;
    std::optional<Bytes> png;
    if (S_ISDIR(st.st_mode)) {
      Fd directory(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!directory) return std::nullopt;
      Fd carrier(::openat(directory.get(), kFolderIconFilename, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (carrier) png = readBounded(carrier.get());
    } else if (S_ISREG(st.st_mode)) {
      png = xattr::get(path, xattr::kResourceFork);
      if (png && png->size() == kReferencePrefix.size() + 64 &&
          std::equal(kReferencePrefix.begin(), kReferencePrefix.end(), png->begin())) {
        const std::string digest(png->begin() + static_cast<long>(kReferencePrefix.size()), png->end());
        Fd stored(::open((sideStore_ / (digest + ".png")).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        png.reset();
        if (stored) {
          std::optional<Bytes> candidate = readBounded(stored.get());
          if (candidate && sha256Hex(ByteView(*candidate)) == digest) png = std::move(candidate);
        }
      }
    }
    return png;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

QImage Workspace::iconForFile(const std::string& path, int size) {
  if (std::optional<Bytes> png = storedPicture(path)) {
    QImage image = decodePNG(*png);
    if (!image.isNull()) return image;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return defaultIcon(DefaultIconKind::missing, size);
  return defaultIcon(S_ISDIR(st.st_mode) ? DefaultIconKind::folder : DefaultIconKind::file, size);
}

std::optional<Bytes> Workspace::iconPNGForFile(const std::string& path, int size) {
  if (std::optional<Bytes> png = storedPicture(path)) {
    QByteArray raw = QByteArray::fromRawData(reinterpret_cast<const char*>(png->data()), static_cast<qsizetype>(png->size()));
    QBuffer buffer(&raw);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "png");
    if (reader.canRead() && reader.size().isValid()) return png;
    QImage image = decodePNG(*png);
    if (!image.isNull()) return encodePNG(image);
  }
  return encodePNG(iconForFile(path, size));
}

QImage Workspace::defaultIcon(DefaultIconKind kind, int size) {
  size = std::clamp(size, 1, 4096);
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  const int margin = size / 8;
  const QRect body(margin, margin, size - 2 * margin, size - 2 * margin);
  switch (kind) {
    case DefaultIconKind::folder:
      painter.fillRect(QRect(margin, margin, body.width() / 2, size / 8), QColor(0x3A, 0x7B, 0xC8));
      painter.fillRect(body.adjusted(0, size / 10, 0, 0), QColor(0x5A, 0x9B, 0xE8));
      break;
    case DefaultIconKind::file:
      painter.fillRect(body, QColor(0xF4, 0xF4, 0xF4));
      painter.fillRect(QRect(body.left(), body.top(), body.width(), std::max(1, size / 32)), QColor(0x9A, 0x9A, 0x9A));
      break;
    case DefaultIconKind::missing:
      painter.fillRect(body, QColor(0xC8, 0xC8, 0xC8));
      break;
  }
  painter.end();
  return image;
}

}  // namespace quillet::platform
