/*
 * Reads, writes and clears the marker files, and carries older markers over from the user
 * defaults. Public operations take the shared lock and then use the unlocked primitives, which
 * open the marker directory, check its owner and work relative to that descriptor. Before risky
 * work a caller records an attempt, and removes the marker once the work is over; a marker left
 * behind raises the count next time. A count of 2 or more makes the query answer with the marked
 * version. Damage is treated as a reason for caution: an unreadable marker answers as marked, not
 * as absent.
 */
#include "systemicons/support/ReapplyMarkers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

#include "library/DurableFiles.h"
#include "platform/Crypto.h"
#include "platform/Json.h"
#include "platform/JsonFields.h"
#include "platform/JsonRecordReader.h"
#include "platform/Paths.h"
#include "platform/UserDefaults.h"

namespace quillet::systemicons {

// A marker's fields, listed once in the order the reader checks them: its writer and its reader both walk this list.
template <platform::json::FieldsOf<SystemIconReapplyMarkerStore::Marker> Self, class Field>
void describeFields(Self& marker, Field&& field) {
  field("schemaVersion", marker.schemaVersion);
  field("bundleIdentifier", marker.bundleIdentifier);
  field("operatingSystemVersion", marker.operatingSystemVersion);
  field("interruptedAttempts", marker.interruptedAttempts);
}

namespace {

using Descriptor = library::DirectoryDescriptor;  // closes whatever descriptor it owns
// Ceiling for the stored count. Decisions only ask whether it has reached 2, so stopping here
// loses nothing.
constexpr std::int64_t kMaximumAttempts = 1000;

// Takes the code as an argument so that callers can save errno before cleanup calls overwrite it.
[[noreturn]] void throwPOSIX(const std::string& path, int code) {
  throw platform::ErrorException(markerPOSIXError(path, code));
}

// O_NOFOLLOW refuses a link only in the last path component. Returns a negative descriptor on
// failure and leaves errno for the caller to judge.
int openDirectoryNoFollow(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Steps 1 and 2 of the directory access: an invalid descriptor when there is no directory.
Descriptor openExistingMarkerDirectory(const std::filesystem::path& directory) {
  const std::string path = directory.string();
  Descriptor fd(openDirectoryNoFollow(path));
  if (!fd) {
    // Only a missing directory counts as "no markers yet"; every other failure throws, so it
    // cannot pass for an absent marker.
    if (errno == ENOENT) return Descriptor();
    throwPOSIX(path, errno);
  }
  struct stat info {};
  // Checks the opened descriptor, not the path, so the directory examined is the one used
  // afterwards even if the path is swapped meanwhile.
  if (::fstat(fd.get(), &info) != 0) throwPOSIX(path, errno);
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
    throw SystemIconReapplyMarkerStore::StoreError::unsafeDirectory(path);
  }
  return fd;
}

// An existing entry is an error here, unlike in makeIntermediateDirectories, which accepts EEXIST.
void makeDirectory(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0) throwPOSIX(path.string(), errno);
}

// Climbs until it meets an existing directory or the root, then creates the missing levels on the
// way back. With only /a present, /a/b/c makes /a/b first and then /a/b/c.
void makeIntermediateDirectories(const std::filesystem::path& path) {
  if (path.empty() || path == path.root_path()) return;
  struct stat info {};
  // lstat does not follow a link in the last component, so a link found here is refused with
  // ENOTDIR even when it leads to a directory.
  if (::lstat(path.c_str(), &info) == 0) {
    if (!S_ISDIR(info.st_mode)) throwPOSIX(path.string(), ENOTDIR);
    return;
  }
  if (errno != ENOENT) throwPOSIX(path.string(), errno);
  makeIntermediateDirectories(path.parent_path());
  // EEXIST is accepted because another process may have made the same level since the lstat.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) throwPOSIX(path.string(), errno);
}

Descriptor openOrCreateMarkerDirectory(const std::filesystem::path& directory) {
  if (Descriptor existing = openExistingMarkerDirectory(directory)) return existing;
  const std::filesystem::path parent = directory.parent_path();
  makeIntermediateDirectories(parent);
  // Without intermediate directories: a directory made by someone else in between is a failure.
  makeDirectory(directory);
  // Syncing the parent makes the new directory's entry durable; otherwise a crash could lose the
  // directory along with the marker written into it.
  Descriptor parentFd(openDirectoryNoFollow(parent.string()));
  if (!parentFd) throwPOSIX(parent.string(), errno);
  if (::fsync(parentFd.get()) != 0) throwPOSIX(parent.string(), errno);
  // Opened again through the same checks, so a fresh directory gets no exemption from the type and
  // owner rules.
  Descriptor created = openExistingMarkerDirectory(directory);
  if (!created) throw SystemIconReapplyMarkerStore::StoreError::unsafeDirectory(directory.string());
  return created;
}

std::string displayName() { return library::appDisplayName(); }

}  // namespace

platform::Error markerPOSIXError(const std::string& path, int code) {
  platform::Error error;
  error.domain = platform::kPosixErrorDomain;
  error.code = code;
  error.userInfo[platform::kFilePathErrorKey] = path;
  error.description = std::string(std::strerror(code)) + " (" + path + ")";
  error.userInfo[platform::kLocalizedDescriptionKey] = error.description;
  return error;
}

using StoreError = SystemIconReapplyMarkerStore::StoreError;

StoreError StoreError::unsafeDirectory(const std::string& path) {
  return StoreError(Kind::unsafeDirectory, displayName() + " refused to use an unsafe crash-marker directory: " + path);
}
StoreError StoreError::invalidIdentifier() {
  return StoreError(Kind::invalidIdentifier,
                    "The system icon marker has an invalid application identifier or OS version.");
}
StoreError StoreError::invalidMarker() {
  return StoreError(Kind::invalidMarker, "The system icon crash marker is invalid.");
}
StoreError StoreError::oversizedMarker() {
  return StoreError(Kind::oversizedMarker, "The system icon crash marker exceeds its safety limit.");
}
StoreError StoreError::legacyDefaultsWriteFailed() {
  return StoreError(Kind::legacyDefaultsWriteFailed,
                    displayName() + " could not finish migrating its legacy system icon crash marker.");
}

// Each construction makes a new lock. Two stores built separately on one directory do not exclude
// each other; only copies of one store do.
SystemIconReapplyMarkerStore::SystemIconReapplyMarkerStore(std::filesystem::path directoryURL,
                                                           std::shared_ptr<platform::UserDefaults> legacyDefaults,
                                                           std::string legacyKeyPrefix, std::size_t maximumMarkerBytes)
    : directory_(std::move(directoryURL)),
      legacyDefaults_(std::move(legacyDefaults)),
      legacyKeyPrefix_(std::move(legacyKeyPrefix)),
      maximumMarkerBytes_(maximumMarkerBytes),
      lock_(std::make_shared<std::mutex>()) {}

std::filesystem::path SystemIconReapplyMarkerStore::defaultDirectoryURL(
    const std::optional<std::string>& bundleIdentifier, const std::optional<std::filesystem::path>& applicationSupport) {
  std::filesystem::path base;
  if (applicationSupport && !applicationSupport->empty()) {
    base = *applicationSupport;
  } else {
    base = platform::Paths::home() / "Library" / "Application Support";
  }
  // The length test keeps the unsigned subtraction from wrapping for identifiers shorter than the
  // six-character suffix. The comparison is case-sensitive.
  const bool local = bundleIdentifier && bundleIdentifier->size() >= 6 &&
                     bundleIdentifier->compare(bundleIdentifier->size() - 6, 6, ".Local") == 0;
  return base / (local ? "Quillet Local" : "Quillet") / "SystemIconReapplyMarkers";
}

// Hashing gives every identifier a name of 64 + 5 = 69 characters, and a slash or dot in the
// identifier cannot alter the path.
std::string SystemIconReapplyMarkerStore::markerFilename(const std::string& identifier) {
  return platform::sha256Hex(identifier) + ".json";
}

// Returns none only when the directory or the file does not exist. A marker that exists but cannot
// be accepted throws, and callers depend on that difference.
std::optional<SystemIconReapplyMarkerStore::Marker> SystemIconReapplyMarkerStore::readMarker(
    const std::string& identifier) const {
  if (identifier.empty()) throw StoreError::invalidIdentifier();
  Descriptor directory = openExistingMarkerDirectory(directory_);
  if (!directory) return std::nullopt;
  const std::string name = markerFilename(identifier);
  const std::string path = (directory_ / name).string();
  int raw;
  do {
    // O_NONBLOCK keeps the open from hanging on a FIFO at the marker's name; the regular-file
    // check below then rejects it.
    raw = ::openat(directory.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  } while (raw < 0 && errno == EINTR);
  Descriptor file(raw);
  if (!file) {
    if (errno == ENOENT) return std::nullopt;
    throwPOSIX(path, errno);
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) throwPOSIX(path, errno);
  // An empty file is invalid, not absent. Ruling out sizes of zero and below also makes the
  // unsigned casts that follow sound.
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || info.st_size <= 0) throw StoreError::invalidMarker();
  if (static_cast<std::uint64_t>(info.st_size) > maximumMarkerBytes_) throw StoreError::oversizedMarker();
  const std::size_t size = static_cast<std::size_t>(info.st_size);
  std::string bytes(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    // Reads at most 8192 bytes at a time: a 10000-byte marker takes 8192 and then 1808 when no
    // read falls short.
    const std::size_t chunk = std::min<std::size_t>(size - done, std::min<std::size_t>(size, 8192));
    const ssize_t count = ::read(file.get(), bytes.data() + done, chunk);
    if (count < 0) {
      if (errno == EINTR) continue;
      throwPOSIX(path, errno);
    }
    // The file became shorter after fstat; going on would loop forever at its end.
    if (count == 0) throw StoreError::invalidMarker();
    done += static_cast<std::size_t>(count);
  }
  // a decoding failure is thrown as it is
  const nlohmann::json document =
      platform::json::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  Marker marker;
  try {
    platform::json::fields::decodeRecord(document, "", marker);
  } catch (const platform::json::DecodingError&) {
    throw StoreError::invalidMarker();
  }
  // The stored identifier must match the requested one, so a file copied to another marker's name
  // is not believed. A missing count is allowed, but a count below 1 is not.
  if (marker.schemaVersion != 1 || marker.bundleIdentifier != identifier || marker.operatingSystemVersion.empty() ||
      (marker.interruptedAttempts && *marker.interruptedAttempts < 1)) {
    throw StoreError::invalidMarker();
  }
  return marker;
}

void SystemIconReapplyMarkerStore::writeMarker(const std::string& identifier,
                                               const std::string& operatingSystemVersion,
                                               std::int64_t attempts) const {
  // Refuses the empty fields and low counts that readMarker would reject later.
  if (identifier.empty() || operatingSystemVersion.empty() || attempts < 1) throw StoreError::invalidIdentifier();
  const Marker marker{1, identifier, operatingSystemVersion, attempts};
  // Invalid UTF-8 is replaced instead of making dump throw.
  const std::string bytes = platform::json::fields::recordJson(marker).dump(-1, ' ', false,
                                                                             nlohmann::json::error_handler_t::replace);
  // Checked before the disk is touched, so an oversized marker leaves the old one in place.
  if (bytes.size() > maximumMarkerBytes_) throw StoreError::oversizedMarker();

  Descriptor directory = openOrCreateMarkerDirectory(directory_);
  const std::string name = markerFilename(identifier);
  // The temporary lies in the marker's own directory because a rename is atomic only within one
  // file system. The fresh UUID and O_EXCL keep two writers from sharing a file.
  const std::string temporary = "." + name + "." + platform::makeUUIDString() + ".tmp";
  const std::string temporaryPath = (directory_ / temporary).string();
  int raw;
  do {
    raw = ::openat(directory.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (raw < 0 && errno == EINTR);
  Descriptor file(raw);
  if (!file) throwPOSIX(temporaryPath, errno);
  // The code is passed by value because closing and unlinking may change errno before the error is
  // built.
  const auto failTemporary = [&](int code) {
    file = Descriptor();
    ::unlinkat(directory.get(), temporary.c_str(), 0);
    throwPOSIX(temporaryPath, code);
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t count = ::write(file.get(), bytes.data() + done, bytes.size() - done);
    if (count < 0) {
      if (errno == EINTR) continue;
      failTemporary(errno);
    }
    // A write that makes no progress is reported as EIO, since retrying it could loop forever.
    if (count == 0) failTemporary(EIO);
    done += static_cast<std::size_t>(count);
  }
  // The contents must be on disk before the rename; otherwise a crash could leave the final name
  // pointing at incomplete data.
  if (::fsync(file.get()) != 0) failTemporary(errno);
  file = Descriptor();
  // Has to come before the rename, while the entry that already holds the marker's name is still
  // there.
  library::keepAsideUnusableEntry(name, directory.get());
  if (::renameat(directory.get(), temporary.c_str(), directory.get(), name.c_str()) != 0) {
    // Saved first, since the unlink may overwrite errno.
    const int code = errno;
    ::unlinkat(directory.get(), temporary.c_str(), 0);
    throwPOSIX((directory_ / name).string(), code);
  }
  // Makes the rename itself durable. If this throws, the new marker is already in place under its
  // final name.
  if (::fsync(directory.get()) != 0) throwPOSIX(directory_.string(), errno);
  library::removeInterruptedTemporaries(name, directory.get());
}

// Does nothing without a defaults store or a stored value, so the usual case costs no defaults
// write.
void SystemIconReapplyMarkerStore::removeLegacyDefaultsMarker(const std::string& identifier) const {
  if (!legacyDefaults_) return;
  const std::string key = legacyKeyPrefix_ + identifier;
  if (!legacyDefaults_->object(key)) return;
  try {
    legacyDefaults_->remove(key);
  } catch (const std::exception&) {
    throw StoreError::legacyDefaultsWriteFailed();
  }
}

std::optional<std::string> SystemIconReapplyMarkerStore::markedOperatingSystemVersionLocked(
    const std::string& identifier) const {
  std::optional<Marker> marker;
  // Any failure, including an empty identifier, becomes the placeholder, so the caller sees a
  // marked identifier.
  try {
    marker = readMarker(identifier);
  } catch (...) {
    return std::string(kUnreadableMarkerPlaceholder);
  }
  if (marker) {
    // One attempt may be a single mishap, and a marker without a count is treated the same way:
    // neither is reported.
    if (marker->interruptedAttempts && *marker->interruptedAttempts >= 2) return marker->operatingSystemVersion;
    return std::nullopt;
  }
  // The legacy value is consulted only when no marker file exists, so a file takes precedence over
  // it.
  if (!legacyDefaults_) return std::nullopt;
  const std::optional<std::string> legacy = legacyDefaults_->string(legacyKeyPrefix_ + identifier);
  if (!legacy) return std::nullopt;
  try {
    // Written with 2 attempts because the legacy value already counts as marked; with 1 the next
    // read would answer none. The old value is removed only after this succeeds, so a failed write
    // loses nothing.
    writeMarker(identifier, *legacy, 2);
    removeLegacyDefaultsMarker(identifier);
  } catch (...) {
    // The legacy value still answers; the migration is tried again on the next read.
  }
  return legacy;
}

// The mutex is not recursive: code that already holds lock() must call the Locked form or it will
// deadlock.
std::optional<std::string> SystemIconReapplyMarkerStore::markedOperatingSystemVersion(
    const std::string& identifier) const {
  std::lock_guard guard(*lock_);
  return markedOperatingSystemVersionLocked(identifier);
}

// The unreadable marker is kept under a second name before the new one replaces it. The attempt is recorded
// either way: a keep-aside that fails must not keep the count from rising.
void SystemIconReapplyMarkerStore::keepUnreadableMarkerAside(const std::string& identifier, bool oversized) const {
  try {
    Descriptor directory = openExistingMarkerDirectory(directory_);
    if (!directory) return;
    if (oversized) {
      library::keepDamagedFileAside(markerFilename(identifier), directory.get(), "too-large");
    } else {
      library::keepDamagedFileAside(markerFilename(identifier), directory.get());
    }
  } catch (...) {
  }
}

// Counts attempts per version. With no marker it writes 1, a second attempt on the same version
// writes 2, and from then on the query reports it. A different version starts again at 1. A legacy
// value does not enter the count.
void SystemIconReapplyMarkerStore::recordInterruptedAttempt(const std::string& identifier,
                                                            const std::string& operatingSystemVersion) const {
  std::lock_guard guard(*lock_);
  std::int64_t previous = 0;
  bool unreadable = false;
  bool oversized = false;
  try {
    const std::optional<Marker> marker = readMarker(identifier);
    if (marker && marker->operatingSystemVersion == operatingSystemVersion) {
      // A marker without a count stands for one earlier attempt, so this one becomes the second.
      previous = marker->interruptedAttempts.value_or(1);
    }
  } catch (const StoreError& error) {
    // Damage is taken as two earlier attempts, so 3 is written and the identifier stays marked.
    previous = 2;
    unreadable = true;
    oversized = error.kind() == StoreError::Kind::oversizedMarker;
  } catch (...) {
    previous = 2;
    unreadable = true;
  }
  // Must run before writeMarker, whose rename would replace the damaged file.
  if (unreadable) keepUnreadableMarkerAside(identifier, oversized);
  writeMarker(identifier, operatingSystemVersion, std::min(previous + 1, kMaximumAttempts));
  // Comes after the write, so a process killed in between still leaves one of the two markers.
  removeLegacyDefaultsMarker(identifier);
}

void SystemIconReapplyMarkerStore::removeMarker(const std::string& identifier) const {
  std::lock_guard guard(*lock_);
  // Legacy value first: if only the file were gone, the next query would migrate the old value
  // back into a marker with 2 attempts. If this throws, the file marker stays.
  removeLegacyDefaultsMarker(identifier);
  Descriptor directory = openExistingMarkerDirectory(directory_);
  if (!directory) return;
  const std::string name = markerFilename(identifier);
  // Only a marker file is unlinked; anything else at its name is moved aside, and the marker is gone either way.
  int error = 0;
  platform::removeRecordEntry(directory.get(), name, error);
  if (error != 0) throwPOSIX((directory_ / name).string(), error);
  // Without this sync a crash could bring the removed marker back.
  if (::fsync(directory.get()) != 0) throwPOSIX(directory_.string(), errno);
}

}  // namespace quillet::systemicons
