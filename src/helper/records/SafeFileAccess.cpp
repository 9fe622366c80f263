/*
 * Opens, reads, lists and publishes files relative to an open directory descriptor, reporting
 * failures as IconCacheStoreFailure with a numbered code. The bounded read functions all pass
 * through readBoundedInto, which inspects the name, asks the file-read memo, then opens, reads and
 * compares the file's status again before it hands out bytes. Publication writes and syncs a
 * temporary file in the target's own directory and then renames it, so a reader of the name never
 * meets half-written content. When a file is refused for its type, owner or size, the same
 * sentence goes to the log and into the thrown message.
 */
#include "helper/records/SafeFileAccess.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "helper/iconcache/DigestMemo.h"
#include "platform/Crypto.h"
#include "platform/KeepAside.h"
#include "platform/Logger.h"
#include "platform/MainBundle.h"

namespace quillet::helper {
namespace {

// O_NOFOLLOW guards just the last component of a path, which is why openProtectedDirectory opens
// one component per call with these flags.
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Serves both as the most bytes asked of one read call and as the largest buffer growth that
// readBoundedInto fills in place.
constexpr std::size_t kReadChunk = 65536;

// Plain globals without a lock: the hook and its context must be set while no read is running.
testing::BoundedReadHook boundedReadHook = nullptr;
void* boundedReadHookContext = nullptr;

void runHook(testing::BoundedReadStage stage) {
  if (boundedReadHook) boundedReadHook(stage, boundedReadHookContext);
}

// Strict decoder: the lead byte gives the number of continuation bytes, and the code point is
// rebuilt so its range can be judged. E2 82 AC gives 0x2, then 0x82, then 0x20AC, and passes. An
// empty text is valid.
bool isValidUTF8(std::string_view text) {
  std::size_t i = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  while (i < text.size()) {
    unsigned char c = bytes[i];
    std::size_t extra = 0;
    std::uint32_t value = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      value = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      value = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      value = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte sits at i + extra, so a sequence cut off by the end of the text
    // is refused before anything past it is read.
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      unsigned char next = bytes[i + k];
      if ((next & 0xC0) != 0x80) return false;
      value = (value << 6) | (next & 0x3F);
    }
    // Refuses overlong forms, surrogates and values past the Unicode range. C0 AF decodes to 0x2F,
    // which fits in one byte, so it fails; ED A0 80 decodes to 0xD800 and fails as a surrogate.
    if ((extra == 1 && value < 0x80) || (extra == 2 && value < 0x800) || (extra == 3 && value < 0x10000) ||
        value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
      return false;
    i += extra + 1;
  }
  return true;
}

// Built on first use, so the bundle identifier is looked up once and not during static
// initialisation.
const platform::Logger& storesLog() {
  static const platform::Logger logger(platform::MainBundle::identifierOrFallback(), "stores");
  return logger;
}

}  // namespace

namespace testing {
void setBoundedReadHook(BoundedReadHook hook, void* context) {
  boundedReadHook = hook;
  boundedReadHookContext = context;
}
}  // namespace testing

// A slash or ".." would let openat leave the given directory, and a NUL would cut the name short
// once it is passed as a C string, so that the name checked and the name opened would differ.
bool isSafeFilename(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// 11 is the 7 characters of the prefix plus the 4 of the suffix, so the two cannot overlap;
// ".kavro-.tmp" is the shortest name that passes.
bool isUnpublishedTemporaryName(std::string_view name) {
  return name.size() >= 11 && name.starts_with(".kavro-") && name.ends_with(".tmp");
}

namespace {

// "<path> is a directory, not a regular file" or "<path> is a file with 2 links".
std::string entryDescription(int directoryFd, std::string_view name, std::string_view kind) {
  return platform::unusableEntryDescription(entryPath(directoryFd, name), kind);
}

}  // namespace

// Reports and returns the text without throwing; the caller puts it into its own failure, which
// carries the code.
std::string reportUnusableEntryLeftInPlace(int directoryFd, std::string_view name, std::string_view kind) {
  std::string text = entryDescription(directoryFd, name, kind) + "; it was left in place.";
  storesLog().error("{} The request that met it was refused.", {platform::pub(text)});
  return text;
}

// Opens the entry, proves it is the one described by `named`, then tries an exclusive flock
// without waiting. `probe` is filled solely when the lock was obtained, so `free` can also come
// back with `probe` untouched.
EntryHold tryHoldEntry(std::string_view name, int directoryFd, const struct stat& named, UniqueFd& probe) {
  // Opening a FIFO or a device can have effects of its own, so these types are answered from the
  // status alone.
  if (!S_ISREG(named.st_mode) && !S_ISDIR(named.st_mode)) return EntryHold::free;
  const std::string entry(name);
  const int flags =
      O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (S_ISDIR(named.st_mode) ? O_DIRECTORY : 0);
  UniqueFd file(::openat(directoryFd, entry.c_str(), flags));
  // Whatever the reason the open failed, the entry could not be matched to `named`, so the caller
  // is told to look again.
  if (!file) return EntryHold::changed;
  struct stat status {};
  // Device and inode together identify the file; without this a lock could be taken on an entry
  // that replaced the inspected one.
  if (::fstat(file.get(), &status) != 0 || status.st_dev != named.st_dev || status.st_ino != named.st_ino)
    return EntryHold::changed;
  for (;;) {
    if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return EntryHold::held;
    return EntryHold::free;  // a file system without flock: nobody holds it either
  }
  // The flock lives as long as the open descriptor, so handing the descriptor over is what keeps
  // the entry locked after the return.
  probe = std::move(file);
  return EntryHold::free;
}

// Checks the shape of the stamp, not whether it is a real date. "a.json.unsafe-20240102T030405Z-2"
// passes; ".unsafe-20240102T030405Z" fails because nothing precedes the marker.
bool isSetAsideEntryName(std::string_view name) {
  constexpr std::string_view marker = ".unsafe-";
  // Searching from the end judges the last marker, so a name that already held one and was set
  // aside again is still recognised.
  const std::size_t at = name.rfind(marker);
  if (at == std::string_view::npos || at == 0) return false;
  std::string_view stamp = name.substr(at + marker.size());
  // YYYYMMDDTHHMMSSZ
  if (stamp.size() < 16) return false;
  // Positions 0 to 7 are the date digits, 8 is 'T', 9 to 14 are the time digits and 15 is 'Z'.
  for (std::size_t i = 0; i < 16; ++i) {
    const char c = stamp[i];
    const bool ok = i == 8 ? c == 'T' : i == 15 ? c == 'Z' : (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  std::string_view rest = stamp.substr(16);
  if (rest.empty()) return true;
  // What follows the stamp must be a dash and at least one digit: "-2" passes, "-" and "2" do not.
  if (rest.size() < 2 || rest.front() != '-') return false;
  return rest.substr(1).find_first_not_of("0123456789") == std::string_view::npos;
}

// Holds one descriptor at a time and opens the next component relative to it, so a directory
// already checked cannot be exchanged through its path later in the walk.
UniqueFd openProtectedDirectory(std::string_view absolutePath, uid_t finalOwner) {
  if (absolutePath.empty() || absolutePath.front() != '/')
    throw IconCacheStoreFailure(39, "A protected directory path must be absolute.");
  UniqueFd current(::open("/", kDirectoryFlags));
  if (!current) throw IconCacheStoreFailure::posixFailure(40, "open the filesystem root");

  std::vector<std::string> pieces;
  std::size_t start = 0;
  // Empty pieces are dropped, so "/var//lib/" gives "var" and "lib". The loop runs while start
  // equals the size as well, which is harmless because no piece is added there.
  while (start <= absolutePath.size()) {
    std::size_t slash = absolutePath.find('/', start);
    if (slash == std::string_view::npos) slash = absolutePath.size();
    if (slash > start) pieces.emplace_back(absolutePath.substr(start, slash - start));
    start = slash + 1;
  }
  for (std::size_t index = 0; index < pieces.size(); ++index) {
    const std::string& piece = pieces[index];
    const bool last = index + 1 == pieces.size();
    int next = ::openat(current.get(), piece.c_str(), kDirectoryFlags);
    if (next < 0) {
      // Saved at once, since the fstatat below may overwrite errno.
      int error = errno;
      // Linux refuses a symbolic link opened with O_DIRECTORY | O_NOFOLLOW as ENOTDIR; a link on the walk is
      // reported as the refusal to follow it (ELOOP), as every other system's no-follow open reports it.
      struct stat link {};
      if (error == ENOTDIR && ::fstatat(current.get(), piece.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(link.st_mode)) {
        error = ELOOP;
      }
      throw IconCacheStoreFailure::posixFailure(41, "open the protected directory " + piece, error);
    }
    // The new descriptor is owned before it is inspected, so a throw from the checks below does
    // not leak it.
    current = UniqueFd(next);
    struct stat status {};
    if (::fstat(current.get(), &status) != 0)
      throw IconCacheStoreFailure::posixFailure(42, "inspect the protected directory " + piece);
    const bool isDirectory = S_ISDIR(status.st_mode);
    // The expected owner changes at the last component: uid 0 on the way, finalOwner at the end.
    const bool ownerOK = status.st_uid == (last ? finalOwner : 0);
    const bool worldWritable = (status.st_mode & S_IWOTH) != 0;
    // Lets the walk pass through a root-owned directory of mode 1777, where the sticky bit stops
    // users from renaming or removing each other's entries. The same directory as the last
    // component is refused.
    const bool stickyException = !last && status.st_uid == 0 && (status.st_mode & S_ISVTX) != 0;
    if (!isDirectory || !ownerOK || (worldWritable && !stickyException))
      throw IconCacheStoreFailure(43, "A protected path component has unsafe ownership or permissions.");
  }
  return current;
}

namespace {

// Names the file of a refusal and what is wrong with it (its kind, else its owner, else its size); nothing at the
// name was followed, opened or changed.
std::string unsafeFileDetail(int directoryFd, const std::string& name, const struct stat& status,
                             std::optional<std::int64_t> maximumByteCount) {
  // The kind is judged first, then the size when a limit was given, and the owner is what remains.
  // A file both too large and wrongly owned is therefore described by its size.
  const std::string kind = unusableEntryKind(status, false);
  if (!kind.empty()) return reportUnusableEntryLeftInPlace(directoryFd, name, kind);
  const std::string path = entryPath(directoryFd, name);
  std::string text;
  if (maximumByteCount && (status.st_size < 0 || status.st_size > *maximumByteCount)) {
    text = path + " holds " + std::to_string(status.st_size) + " bytes, more than the " +
           std::to_string(*maximumByteCount) + " it may hold; it was left in place.";
  } else {
    text = path + " is owned by user " + std::to_string(status.st_uid) + ", not by root; it was left in place.";
  }
  storesLog().error("{} The request that met it was refused.", {platform::pub(text)});
  return text;
}

// The bounded read of every entry point, into `bytes` (whose allocation it reuses); false when the name does not
// exist. `remember`: a settled file's bytes are kept in the file-read memo. `identity`, when given, receives the
// identity of the file whose bytes are returned.
bool readBoundedInto(std::string_view name, int directoryFd, std::int64_t maximumByteCount, bool requireRootOwner,
                     bool remember, FileReadIdentity* identity, platform::Bytes& bytes,
                     const struct stat* given = nullptr) {
  // The order matters: the name is checked before any system call, the status before the memo, and
  // the opened file before its bytes are read. False is returned before `bytes` is touched; a
  // throw may leave it partly filled.
  if (!isSafeFilename(name)) throw IconCacheStoreFailure(53, "An unsafe icon cache filename was rejected.");
  // The name as a C string: on the stack when it fits a directory entry's name (every name read here does).
  std::array<char, NAME_MAX + 1> shortName;
  std::string longName;
  const char* fileName = shortName.data();
  // The array has NAME_MAX + 1 places, so a name of exactly NAME_MAX bytes still has room for its
  // terminator.
  if (name.size() <= NAME_MAX) {
    std::memcpy(shortName.data(), name.data(), name.size());
    shortName[name.size()] = '\0';
  } else {
    longName.assign(name);
    fileName = longName.c_str();
  }
  struct stat inspected {};
  // A status from the caller replaces the lookup but goes through the same checks below.
  if (given) {
    inspected = *given;
  } else if (::fstatat(directoryFd, fileName, &inspected, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    throw IconCacheStoreFailure::posixFailure(54, "inspect an icon cache file");
  }
  auto ownerPasses = [&](const struct stat& status) { return !requireRootOwner || status.st_uid == 0; };
  // These checks precede the memo, so remembered bytes are also subject to this call's owner rule
  // and size limit.
  if (!S_ISREG(inspected.st_mode) || !ownerPasses(inspected) || inspected.st_size < 0 ||
      inspected.st_size > maximumByteCount)
    throw IconCacheStoreFailure(55, "An icon cache file has unsafe ownership, type, or size. " +
                                        unsafeFileDetail(directoryFd, fileName, inspected, maximumByteCount));

  // The memo is asked by the identity in the status. A hit ends the read without opening the file,
  // so the test hooks do not run, and the buffer's contents are replaced by the remembered bytes.
  if (auto memoised = lookupBoundedReadMemo(FileReadIdentity::fromStat(inspected))) {
    if (identity) *identity = FileReadIdentity::fromStat(inspected);
    bytes = std::move(*memoised);
    return true;
  }
  runHook(testing::BoundedReadStage::afterInspection);

  // O_NONBLOCK: a FIFO or device swapped in after the inspection must not block the daemon's queue in open or
  // read; the check after opening refuses it.
  UniqueFd fd(::openat(directoryFd, fileName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  // A name the caller's status described and that is gone since reads as absent, as if inspected now.
  if (!fd && given && errno == ENOENT) return false;
  // With no status from the caller, the name existed at the inspection just above, so its
  // disappearance counts as a failure and not as absence.
  if (!fd) throw IconCacheStoreFailure::posixFailure(56, "open an icon cache file");
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) throw IconCacheStoreFailure::posixFailure(57, "inspect an open icon cache file");
  // Ties the descriptor to the inspected file. A file put in its place has another inode, and one
  // that was resized in between fails on the size; owner and limit are judged again on what was
  // really opened.
  if (!S_ISREG(opened.st_mode) || opened.st_dev != inspected.st_dev || opened.st_ino != inspected.st_ino ||
      !ownerPasses(opened) || opened.st_size < 0 || opened.st_size > maximumByteCount ||
      opened.st_size != inspected.st_size)
    throw IconCacheStoreFailure(58, "An icon cache file changed while it was being opened.");
  runHook(testing::BoundedReadStage::afterOpen);

  // The bytes the open file holds (its size is within the limit), read into place: over the part of a reused
  // buffer that is there already, and past it appended from a small buffer of read chunks, so that no large part
  // of the result is filled before the read puts the file's bytes there (a restore holds hundreds of MiB read so);
  // a growth of at most one chunk (a record, a small unit) is filled and read in place, which costs less than the
  // chunk's allocation and copy. A file that grows or shrinks meanwhile is refused below by its size and
  // modification time after the read.
  const std::size_t size = static_cast<std::size_t>(opened.st_size);
  // Reserving the full size up front means the appends below never reallocate.
  if (bytes.capacity() < size) {
    bytes.clear();  // nothing of the old bytes is moved into the new room
    bytes.reserve(size);
  }
  // A new buffer and a 200,000-byte file: the growth exceeds one chunk, so the size stays 0 and
  // reads of up to 65,536 bytes are appended. A buffer of 150,000 bytes with enough capacity grows
  // by 50,000 and is read wholly in place. A larger buffer is cut to the file's size; the first
  // test also keeps the subtraction from wrapping.
  if (bytes.size() > size || size - bytes.size() <= kReadChunk) bytes.resize(size);
  std::unique_ptr<std::uint8_t[]> chunk;
  std::size_t done = 0;
  bool firstChunk = true;
  while (done < size) {
    // In-place reads stop exactly at bytes.size(), so when appending begins `done` equals the
    // buffer's size and insert at the end continues without gap or overlap. With 100,000 old bytes
    // and a 250,000-byte file, full reads take 65,536 and 34,464 in place and append the rest.
    const bool inPlace = done < bytes.size();
    std::uint8_t* into = nullptr;
    std::size_t room = 0;
    if (inPlace) {
      into = bytes.data() + done;
      room = std::min(kReadChunk, bytes.size() - done);
    } else {
      if (!chunk) chunk.reset(new std::uint8_t[kReadChunk]);
      into = chunk.get();
      room = std::min(kReadChunk, size - done);
    }
    ssize_t count = ::read(fd.get(), into, room);
    if (count < 0) {
      if (errno == EINTR) continue;
      throw IconCacheStoreFailure::posixFailure(59, "read an icon cache file");
    }
    // The file ended sooner than its size promised; the comparison after the loop refuses it.
    if (count == 0) break;
    if (!inPlace) bytes.insert(bytes.end(), into, into + count);
    done += static_cast<std::size_t>(count);
    // Runs once, after the first bytes have arrived, so an empty file never reaches this stage.
    if (firstChunk) {
      firstChunk = false;
      runHook(testing::BoundedReadStage::afterFirstChunk);
    }
  }
  // After an early end this cuts off the part of the buffer that holds zeros or an earlier file's
  // bytes.
  bytes.resize(done);
  struct stat after {};
  if (::fstat(fd.get(), &after) != 0) throw IconCacheStoreFailure::posixFailure(75, "reinspect an icon cache file");
  // Tested before the general comparison, so growth past the limit is reported as code 60 and
  // growth within it as 76.
  if (after.st_size > maximumByteCount)
    throw IconCacheStoreFailure(60, "An icon cache file grew beyond the allowed size.");
  // Size alone would miss an overwrite of equal length, so the modification time is compared to
  // the nanosecond too.
  if (after.st_dev != opened.st_dev || after.st_ino != opened.st_ino || after.st_size != opened.st_size ||
      after.st_mtim.tv_sec != opened.st_mtim.tv_sec || after.st_mtim.tv_nsec != opened.st_mtim.tv_nsec ||
      static_cast<std::int64_t>(bytes.size()) != after.st_size)
    throw IconCacheStoreFailure(76, "An icon cache file changed while it was being read.");
  // The identity stored is the one taken after the read, the status that was just matched against
  // these bytes.
  if (remember) storeBoundedReadMemo(bytes, FileReadIdentity::fromStat(after));
  if (identity) *identity = FileReadIdentity::fromStat(after);
  return true;
}

std::optional<platform::Bytes> readBounded(std::string_view name, int directoryFd, std::int64_t maximumByteCount,
                                           bool requireRootOwner, bool remember, FileReadIdentity* identity,
                                           const struct stat* given = nullptr) {
  platform::Bytes bytes;
  if (!readBoundedInto(name, directoryFd, maximumByteCount, requireRootOwner, remember, identity, bytes, given))
    return std::nullopt;
  return bytes;
}

}  // namespace

bool readBoundedIconCacheFileInto(std::string_view name, int directoryFd, std::int64_t maximumByteCount,
                                  bool requireRootOwner, platform::Bytes& buffer) {
  if (readBoundedInto(name, directoryFd, maximumByteCount, requireRootOwner, true, nullptr, buffer)) return true;
  // When the name is absent the read leaves the buffer alone, so bytes of the previous file would
  // otherwise remain in it.
  buffer.clear();
  return false;
}

bool readBoundedIconCacheFileOnceInto(std::string_view name, int directoryFd, std::int64_t maximumByteCount,
                                      bool requireRootOwner, platform::Bytes& buffer) {
  if (readBoundedInto(name, directoryFd, maximumByteCount, requireRootOwner, false, nullptr, buffer)) return true;
  buffer.clear();
  return false;
}

std::optional<platform::Bytes> readBoundedIconCacheFile(std::string_view name, int directoryFd,
                                                        std::int64_t maximumByteCount, bool requireRootOwner) {
  return readBounded(name, directoryFd, maximumByteCount, requireRootOwner, true, nullptr);
}

std::optional<BoundedFileRead> readBoundedIconCacheFileOnce(std::string_view name, int directoryFd,
                                                            std::int64_t maximumByteCount, bool requireRootOwner) {
  BoundedFileRead read;
  // The identity is written straight into the result, and is filled for memo hits as well.
  auto bytes = readBounded(name, directoryFd, maximumByteCount, requireRootOwner, false, &read.identity);
  if (!bytes) return std::nullopt;
  read.bytes = std::move(*bytes);
  return read;
}

std::optional<BoundedFileRead> readBoundedIconCacheFileOnce(std::string_view name, int directoryFd,
                                                            std::int64_t maximumByteCount, bool requireRootOwner,
                                                            const struct stat& inspected) {
  BoundedFileRead read;
  auto bytes = readBounded(name, directoryFd, maximumByteCount, requireRootOwner, false, &read.identity, &inspected);
  if (!bytes) return std::nullopt;
  read.bytes = std::move(*bytes);
  return read;
}

bool requireRegularOwnedFile(std::string_view name, int directoryFd, bool requireRootOwner) {
  const std::string fileName(name);
  struct stat status {};
  if (::fstatat(directoryFd, fileName.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    throw IconCacheStoreFailure::posixFailure(50, "inspect an icon cache file");
  }
  // The overload taking a status makes the decision, so both entry points refuse alike; this one
  // adds the lookup and the answer for a missing name.
  return requireRegularOwnedFile(name, directoryFd, requireRootOwner, status);
}

bool requireRegularOwnedFile(std::string_view name, int directoryFd, bool requireRootOwner, const struct stat& status) {
  // No size limit is passed on, so the detail speaks of the kind or the owner.
  if (!S_ISREG(status.st_mode) || (requireRootOwner && status.st_uid != 0))
    throw IconCacheStoreFailure(51, "A non-regular or incorrectly owned icon cache file was rejected. " +
                                        unsafeFileDetail(directoryFd, std::string(name), status, std::nullopt));
  return true;
}

std::vector<std::string> listBackupDirectoryEntries(int directoryFd) {
  // closedir closes the descriptor its stream was made from, so a duplicate spares the caller's.
  // The two still share one directory position, which is why the stream is rewound before reading;
  // without that, a second listing through the same descriptor would start at the end.
  int duplicate = ::fcntl(directoryFd, F_DUPFD_CLOEXEC, 0);
  if (duplicate < 0)
    throw IconCacheStoreFailure::posixFailure(70, "duplicate an icon backup directory descriptor");
  DIR* stream = ::fdopendir(duplicate);
  if (stream == nullptr) {
    // The failure is built before close runs, because close may change errno.
    IconCacheStoreFailure failure = IconCacheStoreFailure::posixFailure(71, "enumerate an icon backup directory");
    ::close(duplicate);
    throw failure;
  }
  // Closes the stream, and the duplicate with it, on the normal return and on each throw below.
  struct StreamCloser {
    DIR* stream;
    ~StreamCloser() { ::closedir(stream); }
  } closer{stream};
  ::rewinddir(stream);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error; errno cleared beforehand tells the two
    // apart.
    errno = 0;
    struct dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      if (errno != 0) throw IconCacheStoreFailure::posixFailure(74, "enumerate an icon backup directory");
      break;
    }
    // The length is bounded, so a name without a terminator in its first 256 bytes is refused and
    // not read beyond them.
    const std::size_t length = ::strnlen(entry->d_name, 256);
    if (length == 256) throw IconCacheStoreFailure(72, "An icon backup filename is not valid UTF-8.");
    std::string name(entry->d_name, length);
    if (!isValidUTF8(name)) throw IconCacheStoreFailure(72, "An icon backup filename is not valid UTF-8.");
    if (name == "." || name == "..") continue;
    if (!isSafeFilename(name)) throw IconCacheStoreFailure(73, "An unsafe icon backup filename was rejected.");
    names.push_back(std::move(name));
  }
  return names;
}

void writeFully(platform::ByteView bytes, int fd) {
  std::size_t written = 0;
  // write may accept part of the buffer, so the loop goes on from the first byte not yet written.
  while (written < bytes.size()) {
    ssize_t count = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (count < 0) {
      if (errno == EINTR) continue;
      throw IconCacheStoreFailure::posixFailure(63, "write a temporary icon cache file");
    }
    // A write of zero bytes sets no error and would otherwise repeat forever.
    if (count == 0) throw IconCacheStoreFailure(64, "Writing an icon cache file made no progress.");
    written += static_cast<std::size_t>(count);
  }
}

void publishIconCacheFileAtomically(platform::ByteView bytes, std::string_view finalName, int directoryFd,
                                    uid_t owner, gid_t group, mode_t mode, bool replaceExisting,
                                    bool skipDirectorySync) {
  if (!isSafeFilename(finalName)) throw IconCacheStoreFailure(61, "An unsafe icon cache filename was rejected.");
  // The temporary file lies in the target's directory because rename is atomic within one file
  // system; the UUID keeps publications running at the same time apart.
  const std::string temporaryName = ".kavro-" + platform::makeUUIDString() + ".tmp";
  const std::string target(finalName);
  // A replacing rename would remove whatever stands at the name; only a regular file is ever replaced.
  struct stat existing {};
  // A failed lookup is no error here: the name is usually just absent, and any other trouble shows
  // up in the steps below.
  if (replaceExisting && ::fstatat(directoryFd, target.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    const std::string kind = unusableEntryKind(existing, false);
    if (!kind.empty())
      throw IconCacheStoreFailure(68, "Could not publish an icon cache file: " +
                                          reportUnusableEntryLeftInPlace(directoryFd, target, kind));
  }
  // Created with mode 0600, so other users cannot open the content before its final owner and mode
  // are set.
  UniqueFd fd(::openat(directoryFd, temporaryName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       0600));
  if (!fd) throw IconCacheStoreFailure::posixFailure(62, "create a temporary icon cache file");
  try {
    writeFully(bytes, fd.get());
    // Owner before mode: on Linux a change of owner can clear the set-user-ID and set-group-ID
    // bits, which would undo part of an earlier fchmod.
    if (::fchown(fd.get(), owner, group) != 0)
      throw IconCacheStoreFailure::posixFailure(65, "set icon cache file ownership");
    if (::fchmod(fd.get(), mode) != 0) throw IconCacheStoreFailure::posixFailure(66, "set icon cache file permissions");
    // The content must reach the disk before the rename, or a crash could leave the final name on
    // an empty or partial file.
    if (::fsync(fd.get()) != 0) throw IconCacheStoreFailure::posixFailure(67, "synchronize an icon cache file");
    const int renamed = replaceExisting
                            ? ::renameat(directoryFd, temporaryName.c_str(), directoryFd, target.c_str())
                            : ::renameat2(directoryFd, temporaryName.c_str(), directoryFd, target.c_str(),
                                          RENAME_NOREPLACE);
    if (renamed != 0) {
      // Kept because the fstatat below can overwrite errno, and the failure thrown at the end must
      // carry the rename's error.
      const int error = errno;
      // A record never replaced stays as it is; what stands at its name is named when it is no regular file.
      if (error == EEXIST && ::fstatat(directoryFd, target.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        const std::string kind = unusableEntryKind(existing, false);
        if (!kind.empty())
          throw IconCacheStoreFailure(68, "Could not publish an icon cache file: " +
                                              reportUnusableEntryLeftInPlace(directoryFd, target, kind));
      }
      throw IconCacheStoreFailure::posixFailure(68, "publish an icon cache file", error);
    }
  } catch (const IconCacheStoreFailure&) {
    // The descriptor is closed and the temporary name removed before the original failure travels
    // on; the result of the removal is ignored so that it cannot hide that failure.
    fd.reset();
    ::unlinkat(directoryFd, temporaryName.c_str(), 0);
    throw;
  }
  // Makes the rename itself durable. It stands outside the try block because the temporary name is
  // gone by now: on code 69 the new file is already in place under its final name, though a crash
  // might still lose it.
  if (!skipDirectorySync && ::fsync(directoryFd) != 0)
    throw IconCacheStoreFailure::posixFailure(69, "synchronize an icon cache directory");
}

}  // namespace quillet::helper
