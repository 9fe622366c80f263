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
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/LowercaseHex.h"
#include "platform/Crypto.h"
#include "platform/DigestMemo.h"
#include "platform/DurableDirectories.h"
#include "platform/Error.h"
#include "platform/Paths.h"
#include "platform/StoreLock.h"
#include "platform/Xattr.h"
#include "platform/UniqueFd.h"

namespace quillet::platform {

const char* const Workspace::kFolderIconFilename = "Icon\r";

namespace {

constexpr std::size_t kFinderInfoSize = 32;
constexpr std::uint8_t kCustomIconBit = 0x04;
// A folder's carrier or a side-store picture larger than this is not read.
constexpr std::int64_t kMaximumPictureBytes = 64LL * 1024 * 1024;
// A side-store record holds one item path.
constexpr std::int64_t kMaximumRecordBytes = 64 * 1024;
// The attribute holds this prefix and a SHA-256 text when the picture lives in the side store.
constexpr std::string_view kReferencePrefix = "QuilletIconRef1\n";
constexpr std::uint8_t kPNGSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr const char* kSideStoreLockFilename = "workspace-icons.lock";
constexpr std::string_view kPictureSuffix = ".png";
constexpr std::string_view kRecordSuffix = ".ref";
constexpr std::string_view kTemporarySuffix = ".tmp";

using Fd = platform::UniqueFd;

int retryOpenAt(int directoryFd, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(directoryFd, name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool syncFd(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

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

// The whole content of an open regular file of at most limit bytes; anything else gives nothing.
std::optional<Bytes> readBounded(int fd, std::int64_t limit) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > limit) return std::nullopt;
  Bytes out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  std::array<std::uint8_t, 65536> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.insert(out.end(), buffer.begin(), buffer.begin() + n);
    if (static_cast<std::int64_t>(out.size()) > limit) return std::nullopt;
  }
  return out;
}

// Reads a regular file inside a directory without ever blocking on it: a FIFO, device, socket or link by
// that name gives nothing.
std::optional<Bytes> readRegularAt(int directoryFd, const std::string& name, std::int64_t limit) {
  Fd file(retryOpenAt(directoryFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) return std::nullopt;
  return readBounded(file.get(), limit);
}

std::string temporaryNameFor(const std::string& name) { return "." + name + std::string(kTemporarySuffix); }

// Replaces name inside the directory durably: a temporary sibling (a leftover of an interrupted write is
// removed first), written, fsync'd, renamed over the name, then the directory fsync'd (unless the caller syncs
// it itself before anything depends on the new name).
bool replaceFileAt(int directoryFd, const std::string& name, const Bytes& data, bool syncDirectory = true) {
  const std::string temporary = temporaryNameFor(name);
  struct stat leftover {};
  if (::fstatat(directoryFd, temporary.c_str(), &leftover, AT_SYMLINK_NOFOLLOW) == 0) {
    ::unlinkat(directoryFd, temporary.c_str(), 0);
  }
  Fd file(retryOpenAt(directoryFd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                      0600));
  if (!file) return false;
  if (!writeAll(file.get(), data.data(), data.size()) || !syncFd(file.get()) ||
      ::renameat(directoryFd, temporary.c_str(), directoryFd, name.c_str()) != 0) {
    ::unlinkat(directoryFd, temporary.c_str(), 0);
    return false;
  }
  return !syncDirectory || syncFd(directoryFd);
}

Bytes referenceTo(const std::string& digest) {
  const std::string text = std::string(kReferencePrefix) + digest;
  return Bytes(text.begin(), text.end());
}

// Whether an attribute value has the shape of a side-store reference (whatever its digest text).
bool isReferenceShaped(const Bytes& value) {
  return value.size() == kReferencePrefix.size() + 64 &&
         std::equal(kReferencePrefix.begin(), kReferencePrefix.end(), value.begin());
}

// The digest a reference names, only when it is 64 lower-case hex digits: anything else (such as a relative
// path) is never used to open a file.
std::optional<std::string> referencedDigest(const std::optional<Bytes>& value) {
  if (!value || !isReferenceShaped(*value)) return std::nullopt;
  std::string digest(value->begin() + static_cast<long>(kReferencePrefix.size()), value->end());
  if (!platform::isLowercaseHexDigest(digest)) return std::nullopt;
  return digest;
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The side store, opened (created on first use, mode 0700) and locked against other processes for the life of
// this object.
class LockedSideStore final {
 public:
  static std::optional<LockedSideStore> open(const std::filesystem::path& directory,
                                             std::chrono::milliseconds lockWaitBound) {
    // Made durable in its parent: a picture synced in a folder that a power cut takes back is lost with it, while
    // the item's reference to it stays.
    // A folder already there (the usual case) is opened as it is, its mode forced only when it is not 0700.
    Fd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
      try {
        platform::createDirectoriesDurably(directory, 0700);
      } catch (const std::exception&) {
        return std::nullopt;
      }
      fd = Fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!fd) return std::nullopt;
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0 || !S_ISDIR(status.st_mode)) return std::nullopt;
    if ((status.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) return std::nullopt;
    // The shared store lock: a link, a directory or any other object at the lock name that is no lock file of
    // this user is moved aside and the lock made anew; another process may keep the lock for as long as it
    // likes, so it is waited for within the bound only, then the change fails (as any other failure of the side
    // store) and a later try may pass.
    Fd lock;
    try {
      lock = Fd(lockFileWithinBound(kSideStoreLockFilename, fd.get(), (directory / kSideStoreLockFilename).string(),
                                    lockWaitBound));
    } catch (const std::exception&) {
      return std::nullopt;
    }
    return LockedSideStore(std::move(fd), std::move(lock));
  }
  LockedSideStore(LockedSideStore&&) = default;
  ~LockedSideStore() {
    if (lock_) ::flock(lock_.get(), LOCK_UN);
  }
  int fd() const { return directory_.get(); }

  // Keeps a content-addressed picture: a stored file that already holds exactly these bytes is kept instead of
  // being written again. It needs no sync of its own: a picture only ever gets its name from replaceFileAt,
  // after its bytes were synced. The folder is synced by recordItem, which always follows before a reference
  // names the picture.
  bool keepPicture(const std::string& digest, const Bytes& data) const {
    const std::string name = digest + std::string(kPictureSuffix);
    Fd existing(retryOpenAt(fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (existing) {
      const std::optional<Bytes> stored = readBounded(existing.get(), kMaximumPictureBytes);
      if (stored && *stored == data) return true;
    }
    return replaceFileAt(fd(), name, data, false);
  }

  // Records that the item at path names the picture, and makes the folder (the picture's name included)
  // durable, before the item's reference is written.
  bool recordItem(const std::string& digest, const std::string& path) const {
    const std::string name = recordName(digest, path);
    const Bytes content(path.begin(), path.end());
    if (readRegularAt(fd(), name, kMaximumRecordBytes) == content) return syncFd(fd());
    return replaceFileAt(fd(), name, content);
  }

  static std::string recordName(const std::string& digest, const std::string& path) {
    return digest + "." + sha256Hex(std::string_view(path)) + std::string(kRecordSuffix);
  }

 private:
  LockedSideStore(Fd directory, Fd lock) : directory_(std::move(directory)), lock_(std::move(lock)) {}
  Fd directory_;
  Fd lock_;
};

// Whether the item a record names still names the picture. Uncertain answers (the item cannot be read) keep
// the record: only an item that is gone, is no regular file any more, or names something else releases it.
bool recordedItemStillNamesPicture(const std::string& digest, const Bytes& recordContent) {
  const std::string path(recordContent.begin(), recordContent.end());
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno != ENOENT && errno != ENOTDIR;
  if (!S_ISREG(st.st_mode)) return false;
  try {
    return xattr::get(path, xattr::kResourceFork) == referenceTo(digest);
  } catch (const std::exception&) {
    return true;
  }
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

// The SHA-256 (lower-case hex) of a picture's bytes. The side store names and checks its pictures by it, and
// applying one picture to many items stores and reads back the same bytes again and again: the digests of the last
// few pictures are remembered with a copy of their bytes and answered for bytes equal to a copy. A larger picture
// is hashed once a request and not remembered (keying it by its hash would hash it twice).
std::string pictureDigest(const Bytes& png) {
  static platform::DigestMemo memo([](ByteView bytes) { return platform::sha256Hex(bytes); }, 4,
                                   platform::DigestMemo::kMaximumCopiedBytes, platform::DigestMemo::kCopiedBytesBudget,
                                   platform::DigestMemo::LargeInputs::notRemembered);
  return memo.digest(png);
}

QImage decodePNG(const Bytes& bytes) {
  return QImage::fromData(reinterpret_cast<const uchar*>(bytes.data()), static_cast<int>(bytes.size()), "PNG");
}

bool hasReadablePNGHeader(const Bytes& png) {
  QByteArray raw = QByteArray::fromRawData(reinterpret_cast<const char*>(png.data()), static_cast<qsizetype>(png.size()));
  QBuffer buffer(&raw);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer, "png");
  return reader.canRead() && reader.size().isValid();
}

// The item opened for a change, never through a link and never blocking: a regular file or a folder, the same
// one lstat saw, that the caller may write.
struct OpenedItem {
  Fd fd;
  bool isFolder = false;
};

std::optional<OpenedItem> openItemForChange(const std::string& path) {
  struct stat before {};
  if (::lstat(path.c_str(), &before) != 0) return std::nullopt;
  const bool isFolder = S_ISDIR(before.st_mode);
  if (!isFolder && !S_ISREG(before.st_mode)) return std::nullopt;
  if (::access(path.c_str(), W_OK) != 0) return std::nullopt;
  const int common = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  Fd fd(retryOpenAt(AT_FDCWD, path.c_str(), O_RDONLY | common | (isFolder ? O_DIRECTORY : 0)));
  // A file its owner may write but not read is opened for writing, which changes no content.
  if (!fd && !isFolder && errno == EACCES) fd = Fd(retryOpenAt(AT_FDCWD, path.c_str(), O_WRONLY | common));
  if (!fd) return std::nullopt;
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0 || opened.st_dev != before.st_dev || opened.st_ino != before.st_ino ||
      (opened.st_mode & S_IFMT) != (before.st_mode & S_IFMT)) {
    return std::nullopt;
  }
  return OpenedItem{std::move(fd), isFolder};
}

bool isCapacityError(const ErrorException& error) {
  return isPosixError(error.error(), ENOSPC) || isPosixError(error.error(), E2BIG) ||
         isPosixError(error.error(), ERANGE);
}

}  // namespace

Workspace::Workspace(std::filesystem::path sideStoreDirectory, std::vector<std::filesystem::path> legacy)
    : sideStore_(std::move(sideStoreDirectory)), legacySideStores_(std::move(legacy)) {}

Workspace::Workspace(const Paths& paths)
    : Workspace(defaultSideStoreDirectory(paths), {legacySideStoreDirectory(paths)}) {}

std::filesystem::path Workspace::defaultSideStoreDirectory(const Paths& paths) {
  return paths.userApplicationSupport() / "orvex.Quillet.workspace-icons";
}

std::filesystem::path Workspace::defaultSideStoreDirectory() { return defaultSideStoreDirectory(Paths::fromEnvironment()); }

std::filesystem::path Workspace::legacySideStoreDirectory(const Paths& paths) {
  return paths.userCaches() / "orvex.Quillet.workspace-icons";
}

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
    std::optional<OpenedItem> item = openItemForChange(path);
    if (!item) return false;
    const int fd = item->fd.get();

    // The FinderInfo is checked before anything is written: a malformed one is never overwritten. It is read no
    // further than its one valid size; a longer one is malformed.
    const xattr::ShortValue info = xattr::getShort(fd, xattr::kFinderInfo, kFinderInfoSize);
    if (info.kind == xattr::ShortValue::Kind::longer) return false;
    const std::optional<Bytes> finderInfo =
        info.kind == xattr::ShortValue::Kind::value ? std::optional<Bytes>(info.bytes) : std::nullopt;
    if (finderInfo && finderInfo->size() != kFinderInfoSize) return false;
    const bool flagged = finderInfo && ((*finderInfo)[8] & kCustomIconBit) != 0;
    // Of the previous picture only whether there is one and the side-store reference it may be matter: it is read
    // no further than a reference's size (a longer value is a picture, whose bytes are not needed).
    const xattr::ShortValue fork = item->isFolder ? xattr::ShortValue{}
                                                  : xattr::getShort(fd, xattr::kResourceFork, kReferencePrefix.size() + 64);
    const bool hadFork = fork.kind != xattr::ShortValue::Kind::absent;
    const std::optional<std::string> previousDigest = referencedDigest(
        fork.kind == xattr::ShortValue::Kind::value ? std::optional<Bytes>(fork.bytes) : std::nullopt);

    if (makePicture) {
      const std::optional<Bytes> png = (*makePicture)();
      if (!png) return false;
      // 1. The picture, synced.
      std::optional<std::string> newDigest;
      if (item->isFolder) {
        struct stat carrier {};
        if (::fstatat(fd, kFolderIconFilename, &carrier, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(carrier.st_mode)) {
          return false;  // something else occupies the carrier's name; it is not ours to replace
        }
        if (!replaceFileAt(fd, kFolderIconFilename, *png)) return false;
      } else {
        try {
          xattr::set(fd, xattr::kResourceFork, *png);
        } catch (const ErrorException& error) {
          if (!isCapacityError(error)) return false;
          // The file system caps attribute values: the picture and the record of this item go to the side
          // store, synced, before the item's reference names them.
          const std::string digest = pictureDigest(*png);
          std::optional<LockedSideStore> store = LockedSideStore::open(sideStore_, sideStoreLockWaitBound_);
          if (!store || !store->keepPicture(digest, *png) || !store->recordItem(digest, path)) return false;
          xattr::set(fd, xattr::kResourceFork, referenceTo(digest));
          newDigest = digest;
        }
        if (!syncFd(fd)) return false;
      }
      // 2. The flag, last.
      if (!flagged) {
        Bytes info = finderInfo.value_or(Bytes(kFinderInfoSize, 0));
        info[8] |= kCustomIconBit;
        xattr::set(fd, xattr::kFinderInfo, info);
        if (!syncFd(fd)) return false;
      }
      if (previousDigest && previousDigest != newDigest) collectUnreferencedSideFiles();
      return true;
    }

    // Clearing: 1. the flag first (the FinderInfo goes when nothing else is left in it), synced.
    if (flagged) {
      Bytes info = *finderInfo;
      info[8] &= static_cast<std::uint8_t>(~kCustomIconBit);
      if (info == Bytes(kFinderInfoSize, 0)) {
        xattr::remove(fd, xattr::kFinderInfo);
      } else {
        xattr::set(fd, xattr::kFinderInfo, info);
      }
      if (!syncFd(fd)) return false;
    }
    // 2. Then the picture.
    if (item->isFolder) {
      struct stat carrier {};
      if (::fstatat(fd, kFolderIconFilename, &carrier, AT_SYMLINK_NOFOLLOW) == 0) {
        // Only a regular carrier file is ours to remove; anything else by that name is left alone.
        if (S_ISREG(carrier.st_mode) && ::unlinkat(fd, kFolderIconFilename, 0) != 0) return false;
      } else if (errno != ENOENT) {
        return false;
      }
      // A temporary carrier left by an interrupted write goes too.
      const std::string temporary = temporaryNameFor(kFolderIconFilename);
      if (::fstatat(fd, temporary.c_str(), &carrier, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(carrier.st_mode)) {
        ::unlinkat(fd, temporary.c_str(), 0);
      }
      if (!syncFd(fd)) return false;
    } else if (hadFork) {
      xattr::remove(fd, xattr::kResourceFork);
      if (!syncFd(fd)) return false;
    }
    if (previousDigest) collectUnreferencedSideFiles();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::size_t Workspace::collectUnreferencedSideFiles() {
  try {
    struct stat st {};
    if (::lstat(sideStore_.c_str(), &st) != 0) return 0;
    std::optional<LockedSideStore> store = LockedSideStore::open(sideStore_, sideStoreLockWaitBound_);
    if (!store) return 0;
    std::vector<std::string> names;
    {
      const int listing = ::dup(store->fd());
      if (listing < 0) return 0;
      DIR* dir = ::fdopendir(listing);
      if (!dir) {
        ::close(listing);
        return 0;
      }
      ::rewinddir(dir);
      while (const dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
      ::closedir(dir);
    }
    bool changed = false;  // whether an entry was removed
    std::set<std::string> pictures;
    std::map<std::string, std::vector<std::string>> records;  // digest -> record names
    for (const std::string& name : names) {
      if (name == "." || name == "..") continue;
      if (name.front() == '.' && endsWith(name, kTemporarySuffix)) {
        changed = ::unlinkat(store->fd(), name.c_str(), 0) == 0 || changed;  // left by an interrupted write
        continue;
      }
      if (name.size() == 64 + kPictureSuffix.size() && endsWith(name, kPictureSuffix) &&
          platform::isLowercaseHexDigest(std::string_view(name).substr(0, 64))) {
        pictures.insert(name.substr(0, 64));
      } else if (name.size() == 64 + 1 + 64 + kRecordSuffix.size() && endsWith(name, kRecordSuffix) &&
                 platform::isLowercaseHexDigest(std::string_view(name).substr(0, 64))) {
        records[name.substr(0, 64)].push_back(name);
      }
    }
    std::set<std::string> named;
    for (const auto& [digest, recordNames] : records) {
      for (const std::string& recordName : recordNames) {
        const std::optional<Bytes> content = readRegularAt(store->fd(), recordName, kMaximumRecordBytes);
        const bool valid = content && LockedSideStore::recordName(digest, std::string(content->begin(), content->end())) ==
                                          recordName;
        if (valid && recordedItemStillNamesPicture(digest, *content)) {
          named.insert(digest);
        } else {
          changed = ::unlinkat(store->fd(), recordName.c_str(), 0) == 0 || changed;
        }
      }
    }
    std::size_t removed = 0;
    for (const std::string& digest : pictures) {
      if (named.count(digest) != 0) continue;
      if (::unlinkat(store->fd(), (digest + std::string(kPictureSuffix)).c_str(), 0) == 0) {
        ++removed;
      }
    }
    // No item depends on a removal having happened, but a collection that a power cut takes back would leave its
    // files for the next one: the side store's folder is synced once the removals are done.
    if (changed || removed > 0) syncFd(store->fd());
    return removed;
  } catch (const std::exception&) {
    return 0;
  }
}

Workspace::CustomIcon Workspace::customIcon(const std::string& path) { return readIcon(path, true); }

std::optional<std::vector<std::uint8_t>> Workspace::unflaggedPicture(const std::string& path) {
  CustomIcon found = readIcon(path, false);
  if (found.flagged) return std::nullopt;
  return std::move(found.png);
}

Workspace::CustomIcon Workspace::readIcon(const std::string& path, bool flaggedOnly) {
  CustomIcon out;
  try {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))) return out;
    const std::optional<Bytes> info = xattr::get(path, xattr::kFinderInfo);
    out.flagged = info && info->size() == kFinderInfoSize && ((*info)[8] & kCustomIconBit) != 0;
    if (out.flagged != flaggedOnly) return out;
    std::optional<Bytes> png;
    if (S_ISDIR(st.st_mode)) {
      Fd directory(retryOpenAt(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (directory) png = readRegularAt(directory.get(), kFolderIconFilename, kMaximumPictureBytes);
    } else {
      png = xattr::get(path, xattr::kResourceFork);
      if (png && isReferenceShaped(*png)) {
        const std::optional<std::string> digest = referencedDigest(png);
        png.reset();
        if (digest) {
          std::vector<std::filesystem::path> stores{sideStore_};
          stores.insert(stores.end(), legacySideStores_.begin(), legacySideStores_.end());
          for (const std::filesystem::path& store : stores) {
            // Opened by its whole path: the folders on the way are followed and the picture itself never, as
            // when the folder is opened first.
            std::optional<Bytes> candidate = readRegularAt(
                AT_FDCWD, (store / (*digest + std::string(kPictureSuffix))).string(), kMaximumPictureBytes);
            if (candidate && pictureDigest(*candidate) == *digest) {
              png = std::move(candidate);
              break;
            }
          }
        }
      }
    }
    if (!png) return out;
    if (hasReadablePNGHeader(*png)) {
      out.png = std::move(png);
    } else {
      const QImage image = decodePNG(*png);
      if (!image.isNull()) out.png = encodePNG(image);
    }
  } catch (const std::exception&) {
    out.png.reset();
  }
  return out;
}

QImage Workspace::iconForFile(const std::string& path, int size) { return iconForFile(path, size, customIcon(path)); }

QImage Workspace::iconForFile(const std::string& path, int size, const CustomIcon& custom) {
  if (custom.png) {
    QImage image = decodePNG(*custom.png);
    if (!image.isNull()) return image;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return defaultIcon(DefaultIconKind::missing, size);
  return defaultIcon(S_ISDIR(st.st_mode) ? DefaultIconKind::folder : DefaultIconKind::file, size);
}

std::optional<Bytes> Workspace::iconPNGForFile(const std::string& path, int size) {
  CustomIcon custom = customIcon(path);
  if (custom.png) return std::move(custom.png);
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
