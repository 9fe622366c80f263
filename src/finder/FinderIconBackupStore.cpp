/*
 * Keeps one JSON state file per item, holding either a backup of its original icon or a receipt of
 * a completed restore. The file name is derived from the item's path, and decoding checks the two
 * against each other. Reads go through readState and decodeState; writes go through writeState,
 * which also keeps the folder within its entry limit. Reads and writes expect the caller to hold
 * the store's lock, whose folder descriptor they borrow through the directory hold. Icons are
 * compared by a digest of their rendered pixels, not of their PNG bytes.
 */
#include "finder/FinderIconBackupStore.h"

#include <QBuffer>
#include <QByteArray>
#include <QColorSpace>
#include <QImage>
#include <QImageReader>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "finder/FinderIconStateFolderEntries.h"
#include "library/DurableFiles.h"
#include "platform/Crypto.h"
#include "platform/DigestMemo.h"
#include "platform/Error.h"
#include "platform/FileIdentity.h"
#include "platform/Json.h"
#include "platform/Paths.h"
#include "platform/FileURL.h"
#include "rules/IconTargetClassifier.h"

namespace quillet::finder {

namespace fs = std::filesystem;
using platform::Bytes;
using platform::ByteView;
using Kind = FinderIconStoreError::Kind;

namespace {

// Names this rendering recipe and its version; never changed, since recorded digests are compared with digests
// computed later. Exactly 32 ASCII characters; a zero byte follows it in the hashed input.
constexpr char kPixelDigestTag[] = "orvex.Quillet.icon-pixels.rgba.1";
static_assert(sizeof(kPixelDigestTag) == 33);

constexpr std::uint8_t kPNGSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// Wraps the bytes without copying them, so the data behind the view must outlive the returned
// array.
QByteArray rawBytes(ByteView data) {
  return QByteArray::fromRawData(reinterpret_cast<const char*>(data.data()), static_cast<qsizetype>(data.size()));
}

// The byte order is fixed, so the digest is the same on any machine: 256 is hashed as six zero
// bytes, then 1, then 0.
void appendBigEndian64(platform::Sha256Hasher& hasher, std::uint64_t value) {
  std::uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
  hasher.update(ByteView(bytes, 8));
}

bool pathHasAppExtension(const std::string& path) {
  const std::string ext = fs::path(path).extension().string();
  if (ext.size() != 4) return false;
  std::string lower = ext;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower == ".app";
}

bool equalsIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// The digests of the last few distinct PNGs: the icon just installed, the original, and their read-backs.
constexpr std::size_t kPixelDigestMemoCapacity = 32;

// The pixel digest of bytes that passed validatePNG: decoded, drawn as sRGB premultiplied RGBA and hashed.
std::string renderedPixelDigest(ByteView png) {
  QImage image = QImage::fromData(rawBytes(png), "PNG");
  if (image.isNull()) throw FinderIconStoreError(Kind::invalidPNG);
  // An image without a valid colour space keeps its values as they are, which amounts to reading
  // them as sRGB.
  if (image.colorSpace().isValid() && image.colorSpace() != QColorSpace(QColorSpace::SRgb)) {
    image.convertToColorSpace(QColorSpace(QColorSpace::SRgb));
  }
  image = image.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
  if (image.isNull() || image.width() <= 0 || image.height() <= 0) throw FinderIconStoreError(Kind::invalidPNG);
  const std::uint64_t width = static_cast<std::uint64_t>(image.width());
  const std::uint64_t height = static_cast<std::uint64_t>(image.height());
  platform::Sha256Hasher hasher;
  hasher.update(ByteView(reinterpret_cast<const std::uint8_t*>(kPixelDigestTag), sizeof(kPixelDigestTag)));
  // The size is part of the hash; without it a 2 by 8 and a 4 by 4 image with the same run of
  // pixel bytes would share a digest.
  appendBigEndian64(hasher, width);
  appendBigEndian64(hasher, height);
  // Rows are hashed one by one at four bytes a pixel, so a 16 pixel wide row gives 64 bytes and
  // nothing beyond the pixels enters the digest.
  for (int y = 0; y < image.height(); ++y) {
    hasher.update(ByteView(image.constScanLine(y), static_cast<std::size_t>(width * 4)));
  }
  return platform::sha256HexString(hasher.finish());
}

}  // namespace

FinderIconBackupStore::FinderIconBackupStore(fs::path directory, StateWriter writer, ContextBuilder contextBuilder,
                                             VolumeLister volumeLister)
    : directoryURL(fs::path(rules::standardizedPath(directory.string()))),
      stateWriter(std::move(writer)),
      contextBuilder_(std::move(contextBuilder)),
      volumeLister_(std::move(volumeLister)),
      entries_(std::make_shared<FinderIconStateFolderEntries>()),
      hold_(std::make_shared<DirectoryHold>()) {}

// The folder descriptor lent by the lock and the thread it is lent to. Other threads must not
// borrow it, since it may be closed while they work.
struct FinderIconBackupStore::DirectoryHold {
  std::mutex lock;
  std::thread::id holder;
  int directoryFd = -1;
};

void FinderIconBackupStore::beginDirectoryHold(int directoryFd) const {
  std::lock_guard guard(hold_->lock);
  hold_->holder = std::this_thread::get_id();
  hold_->directoryFd = directoryFd;
}

// A default thread id matches no running thread, so later calls open the folder themselves.
void FinderIconBackupStore::endDirectoryHold() const {
  std::lock_guard guard(hold_->lock);
  hold_->holder = std::thread::id();
  hold_->directoryFd = -1;
}

// Returns a descriptor the caller must not close. It belongs either to the lock's hold or to
// `opened`, so `opened` has to live as long as the descriptor is used.
int FinderIconBackupStore::storeDirectory(library::DirectoryDescriptor& opened) const {
  {
    std::lock_guard guard(hold_->lock);
    if (hold_->holder == std::this_thread::get_id() && hold_->directoryFd >= 0) return hold_->directoryFd;
  }
  opened = library::openPrivateDirectory(directoryURL);
  return opened.get();
}

fs::path FinderIconBackupStore::defaultDirectoryURL(const std::optional<std::string>& bundleIdentifier,
                                                    const platform::Paths& paths) {
  // A bundle identifier ending in ".Local" gets a folder of its own, so its backups never mix with
  // those of the other identifiers. A missing identifier counts as not local.
  const bool local = bundleIdentifier && bundleIdentifier->ends_with(".Local");
  const fs::path folder = paths.userApplicationSupport() / (local ? "Quillet Local" : "Quillet") / "FinderIconBackups";
  return fs::path(rules::standardizedPath(folder.string()));
}

void FinderIconBackupStore::defaultStateWriter(ByteView bytes, const fs::path& file) {
  library::DirectoryDescriptor directory = library::openPrivateDirectory(file.parent_path());
  library::writeFileAtomically(bytes, file.filename().string(), directory.get());
}

std::vector<std::string> FinderIconBackupStore::mountedVolumePaths() {
  std::vector<std::string> out;
  std::ifstream mounts("/proc/self/mounts");
  std::string line;
  while (std::getline(mounts, line)) {
    // "<source> <mount point> <type> ...": the mount point escapes spaces as \040.
    const auto first = line.find(' ');
    if (first == std::string::npos) continue;
    const auto second = line.find(' ', first + 1);
    std::string raw = line.substr(first + 1, second - first - 1);
    std::string point;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      // An escape is a backslash and three octal digits: in \040 the digits give 4 * 8 = 32, a
      // space. A backslash in the name is itself escaped as \134, so it does not start a false
      // escape.
      if (raw[i] == '\\' && i + 3 < raw.size()) {
        point += static_cast<char>(std::stoi(raw.substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        point += raw[i];
      }
    }
    out.push_back(point);
  }
  return out;
}

// ---- Image checks and digests ----

void FinderIconBackupStore::validatePNG(ByteView png) {
  // The cheap checks come first: length, signature, then the dimensions the reader reports. No
  // pixels are decoded here, so a small file claiming a huge picture is refused before memory is
  // spent on it. Both sides must be 1 to 4096.
  if (png.empty()) throw StoreError(Kind::invalidPNG);
  if (static_cast<std::int64_t>(png.size()) > kMaximumPNGBytes) throw StoreError(Kind::backupTooLarge);
  if (png.size() < 8 || std::memcmp(png.data(), kPNGSignature, 8) != 0) throw StoreError(Kind::invalidPNG);
  QByteArray bytes = rawBytes(png);
  QBuffer buffer(&bytes);
  if (!buffer.open(QIODevice::ReadOnly)) throw StoreError(Kind::invalidPNG);
  QImageReader reader(&buffer, "png");
  if (!reader.canRead()) throw StoreError(Kind::invalidPNG);
  const QSize size = reader.size();
  if (!size.isValid() || size.width() < 1 || size.width() > 4096 || size.height() < 1 || size.height() > 4096) {
    throw StoreError(Kind::invalidPNG);
  }
}

std::string FinderIconBackupStore::pixelDigest(ByteView png) {
  // The checks run on every call, before anything is hashed or decoded; the rendering is remembered.
  validatePNG(png);
  // One memo serves the whole process. The function-local static is initialised once even when
  // several threads arrive together.
  static platform::DigestMemo memo(renderedPixelDigest, kPixelDigestMemoCapacity);
  return memo.digest(png);
}

// 64 hexadecimal digits and ".json" make the 69 characters listStateFilenames looks for. The hash
// also keeps slashes and long paths out of the file name.
std::string FinderIconBackupStore::stateFilename(const std::string& targetPath) {
  return platform::sha256Hex(std::string_view(targetPath)) + ".json";
}

std::string FinderIconBackupStore::normalizedTargetPath(const std::string& url) {
  const std::optional<std::string> path = platform::filePathFromURLText(url);
  if (!path || path->empty() || (*path)[0] != '/') throw StoreError(Kind::invalidTargetURL);
  const std::string standardized = rules::standardizedPath(*path);
  // The path is checked again because standardizing rewrites it, and the root itself is no valid
  // target.
  if (standardized.empty() || standardized[0] != '/' || standardized == "/") throw StoreError(Kind::invalidTargetURL);
  return standardized;
}

std::optional<FinderIconApplicationContext> FinderIconBackupStore::applicationContext(
    const std::string& url, const std::optional<std::string>& bundleIdentifier) {
  if (!bundleIdentifier) return std::nullopt;
  const rules::IconTargetClassifier classifier = rules::IconTargetClassifier::standard();
  auto [bundle, generation] = classifier.applicationGeneration(url, bundleIdentifier);
  return FinderIconApplicationContext{bundle, generation};
}

std::string FinderIconBackupStore::verifyInstalledIcon(const FinderIconBackupRecord& record, bool hasCustomIcon,
                                                       const std::function<Bytes()>& currentIcon) {
  // The cheap conditions are tested before currentIcon is called, so the icon is not read when
  // there is no digest to compare it with.
  if (!hasCustomIcon || !record.installedIconPixelSHA256) throw StoreError(Kind::targetIdentityChanged);
  const Bytes png = currentIcon();
  if (pixelDigest(png) != *record.installedIconPixelSHA256) throw StoreError(Kind::completedRestoreStateChanged);
  return *record.installedIconPixelSHA256;
}

bool FinderIconBackupStore::currentIconMatchesOriginal(const FinderIconBackupRecord& record, bool hasCustomIcon,
                                                       const std::optional<std::string>& currentDigest) {
  // Without an original custom icon, the item matches when it has none now. Otherwise both icons
  // must exist and their pixels agree, so the same picture encoded differently still counts as the
  // original.
  if (!record.hadCustomIcon) return !hasCustomIcon;
  if (!hasCustomIcon || !record.originalIconPNG) return false;
  const std::string original = pixelDigest(*record.originalIconPNG);
  return currentDigest && *currentDigest == original;
}

// ---- State files ----

void FinderIconBackupStore::validateRecord(const FinderIconBackupRecord& record,
                                           const std::optional<std::string>& expectedTargetPath) const {
  // A newer schema gets its own error ahead of the other checks, because readState labels such a
  // file differently from a damaged one.
  if (record.schemaVersion > 2) throw StoreError::unsupportedSchema(record.schemaVersion);
  if (record.schemaVersion < 1) throw StoreError(Kind::invalidBackup);
  if ((expectedTargetPath && record.targetPath != *expectedTargetPath) || !record.targetPath.starts_with("/") ||
      record.targetPath == "/") {
    throw StoreError(Kind::invalidBackup);
  }
  // The flag and the icon bytes must agree: a custom icon without its bytes could not be restored,
  // and bytes without the flag contradict the record.
  if (record.hadCustomIcon != record.originalIconPNG.has_value()) throw StoreError(Kind::invalidBackup);
  // The installed icon's pixel digest exists from schema 2 on. A record without one may be marked
  // as pending only in schema 2; the same mark in schema 1 is refused.
  if (record.installedIconPixelSHA256) {
    if (!isHex64(*record.installedIconPixelSHA256) || record.schemaVersion != 2) throw StoreError(Kind::invalidBackup);
  } else if (record.schemaVersion == 1 && record.pendingApply.value_or(false)) {
    throw StoreError(Kind::invalidBackup);
  }
  FinderIconApplicationContext::validate(record.applicationContext, record.identity);
  if (record.originalIconPNG) validatePNG(*record.originalIconPNG);
}

std::optional<FinderIconLoadedState> FinderIconBackupStore::readState(
    const std::string& filename, const std::optional<std::string>& expectedTargetPath) const {
  // A state file that cannot be used is refused as before (it may be the only copy of an original icon). Read
  // for its item (the reads that come before an apply or a restore writes the item's state), it is also kept
  // under a second name beside it first; the listings that only look through the folder keep nothing, so that
  // they never add entries to a folder whose size they bound. The caller holds the store's lock.
  const bool keepsAside = expectedTargetPath.has_value();
  const auto keepAside = [&](int directoryFd, const char* why) {
    if (!keepsAside) return;
    if (why) library::keepDamagedFileAside(filename, directoryFd, why);
    else library::keepDamagedFileAside(filename, directoryFd);
  };
  library::DirectoryDescriptor opened;
  const int directory = storeDirectory(opened);
  library::ManagedFileRead read;
  try {
    read = library::readManagedFile(filename, directory, maximumRecordBytes);
  } catch (const platform::ErrorException&) {
    // A failed read alone does not cause the file to be kept aside, as a regular file may be
    // readable next time. Only an entry that is not a regular file, such as a link or a folder, is
    // kept; links are not followed when finding out.
    struct stat status {};
    if (::fstatat(directory, filename.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(status.st_mode))
      keepAside(directory, nullptr);
    throw;
  }
  // An absent file is a normal answer, not an error: the item simply has no state.
  if (std::holds_alternative<library::ManagedFileAbsent>(read)) return std::nullopt;
  if (std::holds_alternative<library::ManagedFileOverLimit>(read)) {
    keepAside(directory, "too-large");
    throw library::PersistenceError::snapshotTooLarge();
  }
  try {
    return decodeState(std::get<Bytes>(read), filename, expectedTargetPath);
  } catch (const StoreError& error) {
    // The reason passed on separates a file from a newer schema from one that breaks the rules of
    // a known one. The error goes on to the caller either way.
    keepAside(directory, error.kind() == Kind::unsupportedSchema ? "newer-schema" : "damaged");
    throw;
  } catch (const std::exception&) {
    keepAside(directory, "damaged");
    throw;
  }
}

FinderIconLoadedState FinderIconBackupStore::decodeState(ByteView bytes, const std::string& filename,
                                                         const std::optional<std::string>& expectedTargetPath) const {
  if (static_cast<std::int64_t>(bytes.size()) > maximumRecordBytes) throw library::PersistenceError::snapshotTooLarge();
  nlohmann::json document;
  StoredStateSchemaProbe probe;
  try {
    document = platform::json::parse(platform::stringFromBytes(bytes));
    // The probe reads just the format and the schema version, so the layout can be chosen before
    // the full decoding.
    probe = coding::decodeProbe(document);
  } catch (const std::exception&) {
    throw StoreError(Kind::invalidBackup);
  }

  const auto checkBackup = [&](const FinderIconBackupRecord& record) {
    // Without an expected path the record's own path is passed, which makes the path comparison
    // trivially true. The file name check on the next line still ties the record to its file.
    validateRecord(record, expectedTargetPath ? expectedTargetPath : std::optional<std::string>(record.targetPath));
    if (stateFilename(record.targetPath) != filename) throw StoreError(Kind::invalidBackup);
    return FinderIconLoadedState{record};
  };

  // A document without a format field is a bare backup record, with no wrapper that tells backups
  // from receipts.
  if (!probe.format) {
    FinderIconBackupRecord record;
    try {
      record = coding::decodeRecord(document);
    } catch (const coding::DecodingError&) {
      throw StoreError(Kind::invalidBackup);
    }
    return checkBackup(record);
  }
  if (*probe.format != kFinderIconStateFormat || !probe.schemaVersion) throw StoreError(Kind::invalidBackup);
  // The version is tested before the full decoding. A newer layout might fail to decode, and would
  // then be reported as damaged instead of unsupported.
  if (*probe.schemaVersion > 2) throw StoreError::unsupportedSchema(*probe.schemaVersion);
  if (*probe.schemaVersion < 1) throw StoreError(Kind::invalidBackup);

  FinderIconStoredState stored;
  try {
    stored = coding::decodeStoredState(document);
  } catch (const coding::DecodingError&) {
    throw StoreError(Kind::invalidBackup);
  }
  if (stored.format != kFinderIconStateFormat || stored.schemaVersion != *probe.schemaVersion) {
    throw StoreError(Kind::invalidBackup);
  }
  if (stored.kind == FinderIconStoredStateKind::backup) {
    // The payload must match the kind, and the other payload must be absent, so a file can never
    // mean both a backup and a receipt.
    if (!stored.backup || stored.completedRestore) throw StoreError(Kind::invalidBackup);
    return checkBackup(*stored.backup);
  }
  if (!stored.completedRestore || stored.backup) throw StoreError(Kind::invalidBackup);
  const FinderIconRestoreReceipt& receipt = *stored.completedRestore;
  if ((expectedTargetPath && receipt.targetPath != *expectedTargetPath) || !receipt.targetPath.starts_with("/") ||
      receipt.targetPath == "/") {
    throw StoreError(Kind::invalidBackup);
  }
  if (stateFilename(receipt.targetPath) != filename) throw StoreError(Kind::invalidBackup);
  FinderIconApplicationContext::validate(receipt.applicationContext, receipt.identity);
  const bool hasByteDigest = receipt.restoredIconSHA256.has_value();
  const bool hasPixelDigest = receipt.restoredIconPixelSHA256.has_value();
  if (stored.schemaVersion == 1) {
    if (hasPixelDigest) throw StoreError(Kind::invalidBackup);
    const bool byteDigestValid = hasByteDigest && isHex64(*receipt.restoredIconSHA256);
    // In schema 1 the flag must equal the presence of a valid byte digest. A malformed digest with
    // the flag off passes this line, as both sides are false, and is refused by the next one.
    if (receipt.restoredHadCustomIcon != byteDigestValid) throw StoreError(Kind::invalidBackup);
    if (!receipt.restoredHadCustomIcon && hasByteDigest) throw StoreError(Kind::invalidBackup);
  } else {
    if ((hasByteDigest && !isHex64(*receipt.restoredIconSHA256)) ||
        (hasPixelDigest && !isHex64(*receipt.restoredIconPixelSHA256))) {
      throw StoreError(Kind::invalidBackup);
    }
    // Schema 2 takes either kind of digest, but exactly one when a custom icon was restored and
    // none otherwise. With the flag on, a receipt carrying both gives 2 and is refused.
    const int present = (hasByteDigest ? 1 : 0) + (hasPixelDigest ? 1 : 0);
    if (receipt.restoredHadCustomIcon ? present != 1 : present != 0) throw StoreError(Kind::invalidBackup);
  }
  return FinderIconLoadedState{receipt};
}

std::int64_t FinderIconBackupStore::countEntries(int directoryFd) const {
  if (const std::optional<std::int64_t> kept = entries_->visibleCount(directoryFd)) return *kept;
  // Opening "." again gives the listing its own read position and its own descriptor, so closedir
  // leaves the caller's descriptor open and its position unchanged.
  const int listingFd = ::openat(directoryFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder that cannot be listed is an error; a count of zero would let writeState go past the
  // limit.
  if (listingFd < 0) throw StoreError(Kind::invalidBackup);
  DIR* dir = ::fdopendir(listingFd);
  if (!dir) {
    ::close(listingFd);
    throw StoreError(Kind::invalidBackup);
  }
  std::int64_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;  // hidden entries (".", "..", temporary files) are not counted
    ++count;
  }
  ::closedir(dir);
  return count;
}

bool FinderIconBackupStore::usesDefaultStateWriter() const {
  using Writer = void (*)(ByteView, const fs::path&);
  // Recognises a writer stored as a plain pointer to defaultStateWriter. A lambda that calls it
  // has another type, gives null here and counts as a custom writer.
  const Writer* writer = stateWriter.target<Writer>();
  return writer && *writer == &FinderIconBackupStore::defaultStateWriter;
}

void FinderIconBackupStore::writeState(const FinderIconLoadedState& state, const std::string& filename,
                                       StateSync sync) const {
  const std::string encoded = platform::json::encode(coding::encode(state));
  // The size is checked before anything is written, because readState would refuse a larger file
  // and the backup would be lost to the program.
  if (static_cast<std::int64_t>(encoded.size()) > maximumRecordBytes) throw StoreError(Kind::backupTooLarge);

  library::DirectoryDescriptor opened;
  const int directory = storeDirectory(opened);
  // A new state file must leave the folder readable: enumeration refuses a folder of more entries than the
  // limit, and Restore All could then never list the backups again.
  {
    struct stat st {};
    const bool exists = ::fstatat(directory, filename.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    // Replacing an existing file does not add an entry, so the limit applies to new names only. A
    // full folder still accepts updates of the states it has.
    if (!exists && countEntries(directory) >= maximumStateFileCount) {
      // Make room by dropping receipts whose items are gone; backups are never dropped.
      for (const std::string& name : listStateFilenames()) {
        std::optional<FinderIconLoadedState> other;
        try {
          // Passing no expected path means an unreadable file is not kept aside here, which would
          // add an entry just when room is needed. Such a file is skipped and stays.
          other = readState(name, std::nullopt);
        } catch (const std::exception&) {
          continue;
        }
        if (other && !other->isBackup()) pruneReceiptIfItemGone(name, other->receipt());
      }
      if (countEntries(directory) >= maximumStateFileCount) throw StoreError(Kind::tooManyBackups);
    }
  }
  if (!usesDefaultStateWriter()) {
    // A custom writer receives the full path and does the whole job: neither the sync choice nor
    // the cleanup of temporaries below applies to it.
    stateWriter(platform::byteView(encoded), directoryURL / filename);
    return;
  }
  // The default writer, on the folder already open.
  if (sync == StateSync::durable) {
    library::writeFileAtomically(platform::byteView(encoded), filename, directory);
  } else {
    // The content goes to a temporary name first and the rename swaps it in, so a reader finds the
    // old state or the new one, never a partial file.
    const std::string temporary = library::writeTemporaryFile(platform::byteView(encoded), filename, directory);
    library::keepAsideUnusableEntry(filename, directory);
    if (::renameat(directory, temporary.c_str(), directory, filename.c_str()) != 0) {
      // errno is saved first, since unlinkat may overwrite it.
      const int code = errno;
      ::unlinkat(directory, temporary.c_str(), 0);
      platform::throwPosixFileError(filename, code);
    }
  }
  // The temporaries of earlier writes of this record that a kill cut short (the caller holds the store's lock,
  // so no other write of the record is under way). The folder is listed for them only when the kept names show
  // one may be there.
  const std::optional<bool> mayHaveTemporaries = entries_->hasEntryBeginningWith("." + filename + ".", directory);
  // An empty answer means the kept names cannot tell, and is treated as a possible leftover.
  if (!mayHaveTemporaries || *mayHaveTemporaries) library::removeInterruptedTemporaries(filename, directory);
}

std::vector<std::string> FinderIconBackupStore::listStateFilenames() const {
  library::openPrivateDirectory(directoryURL);  // creates the folder on first use
  DIR* dir = ::opendir(directoryURL.c_str());
  if (!dir) throw StoreError(Kind::invalidBackup);
  std::vector<std::string> names;
  std::int64_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.starts_with(".")) continue;
    // Hidden entries are free, but other visible ones count even when they are not state files, as
    // in countEntries. Going over the limit throws, because a shortened list would silently miss
    // backups.
    if (++count > maximumStateFileCount) {
      ::closedir(dir);
      throw StoreError(Kind::invalidBackup);
    }
    if (name.size() == 69 && name.ends_with(".json") && isHex64(std::string_view(name).substr(0, 64))) {
      names.push_back(name);
    }
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

void FinderIconBackupStore::removeStateFile(const std::string& filename) const {
  if (!library::isSafeManagedFilename(filename)) throw library::PersistenceError::invalidManagedFilename(filename);
  library::DirectoryDescriptor opened;
  // Only a record file is unlinked; anything else at its name is moved aside, and the record is gone either way.
  library::removeRecordDurably(filename, storeDirectory(opened));
}

std::optional<FinderIconLoadedState> FinderIconBackupStore::relocateMovedApplicationState(
    std::optional<FinderIconLoadedState> state, const std::string& targetPath, const std::string& filename,
    const FinderItemIdentity& currentIdentity, const std::optional<FinderIconApplicationContext>& currentContext) const {
  std::vector<std::pair<std::string, FinderIconLoadedState>> candidates;
  // State files are named after the path, so a moved application finds nothing under its new name.
  // The other states are searched for the same file identity; an error from reading one of them is
  // not caught and ends the relocation.
  for (const std::string& name : listStateFilenames()) {
    if (name == filename) continue;
    std::optional<FinderIconLoadedState> other = readState(name, std::nullopt);
    if (!other) continue;
    const std::string& oldPath = other->targetPath();
    if (!(other->identity() == currentIdentity) || oldPath == targetPath || !pathHasAppExtension(oldPath)) continue;
    // A recorded context must name the same bundle identifier as the current one. A state without
    // a context is matched by its file identity alone.
    if (other->applicationContext() &&
        (!currentContext || other->applicationContext()->bundleIdentifier != currentContext->bundleIdentifier)) {
      continue;
    }
    bool gone = !platform::identityAtPathIfPresent(oldPath).has_value();
    // Renaming Foo.app to foo.app on a volume that ignores case leaves the old path reachable. It
    // counts as gone if it now leads to the very item being looked up; any failure to find out
    // counts as not gone.
    if (!gone && equalsIgnoringCase(oldPath, targetPath)) {
      try {
        gone = FinderIconMetadata::inspect(oldPath).identity == currentIdentity;
      } catch (const std::exception&) {
        gone = false;
      }
    }
    if (gone) candidates.emplace_back(name, *other);
  }
  if (state) {
    // A relocation cut short after the state was written under its new name and before the old files were
    // removed leaves them behind: the same state under a path that is gone. They are removed now, as that
    // relocation would have; left, they would disagree with the state at the application's next move.
    for (const auto& candidate : candidates) {
      if (candidate.second.retargeted(targetPath) == *state) removeStateFile(candidate.first);
    }
    return state;
  }
  if (candidates.empty()) return std::nullopt;
  for (const auto& candidate : candidates) {
    if (!(candidate.second == candidates.front().second)) throw StoreError(Kind::invalidBackup);
  }
  FinderIconLoadedState moved = candidates.front().second.retargeted(targetPath);
  // The new file is written before the old ones are removed. If the write throws, the old files
  // are still there.
  writeState(moved, filename);
  for (const auto& candidate : candidates) removeStateFile(candidate.first);
  return moved;
}

bool FinderIconBackupStore::pruneReceiptIfItemGone(const std::string& filename,
                                                   const FinderIconRestoreReceipt& receipt) const {
  // Receipts of applications are kept even when the path is gone, since
  // relocateMovedApplicationState may need them to follow a moved application.
  if (pathHasAppExtension(receipt.targetPath)) return false;
  const std::vector<std::string> volumes = volumeLister_ ? volumeLister_() : std::vector<std::string>{};
  for (const std::string& volume : volumes) {
    const std::string standardized = rules::standardizedPath(volume);
    // The closing slash stops a volume at /media/a from claiming /media/ab/file. The root already
    // ends in one and is left as it is.
    const std::string prefix = standardized.ends_with("/") ? standardized : standardized + "/";
    if (standardized != receipt.targetPath && !receipt.targetPath.starts_with(prefix)) continue;
    struct stat st {};
    if (::lstat(standardized.c_str(), &st) != 0) continue;
    // The root is a prefix of every path, so with the item's own disk unmounted it would match and
    // the item would seem deleted. Requiring the recorded device prevents that, and also rules out
    // another disk mounted at the same place.
    if (platform::identityAtPath(standardized).device != receipt.identity.deviceID) continue;
    // Only "no such file" proves the item gone. A denied or failed lookup keeps the receipt.
    if (::lstat(receipt.targetPath.c_str(), &st) != 0 && errno == ENOENT) {
      try {
        library::removeFileDurably(filename, directoryURL);
        return true;
      } catch (const std::exception&) {
        return false;
      }
    }
    return false;
  }
  // Reached when no mounted volume has the item's device, or when there is no volume lister: the
  // item may come back, so the receipt stays.
  return false;
}

std::vector<FinderIconActiveBackupCandidate> FinderIconBackupStore::activeBackupCandidates() const {
  std::vector<FinderIconActiveBackupCandidate> candidates;
  for (const std::string& name : listStateFilenames()) {
    // An unusable state file makes the whole call throw, so the caller never takes a partial list
    // of backups for a complete one.
    std::optional<FinderIconLoadedState> state = readState(name, std::nullopt);
    if (!state) continue;
    if (state->isBackup()) {
      const FinderIconBackupRecord& record = state->backup();
      candidates.push_back({record.targetPath, record.identity, record.hadCustomIcon, record.applicationContext});
    } else {
      // Receipts are not candidates, but the pass over the folder is used to drop those whose item
      // is gone. The outcome does not affect the list.
      pruneReceiptIfItemGone(name, state->receipt());
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.targetPath < b.targetPath; });
  return candidates;
}

}  // namespace quillet::finder
