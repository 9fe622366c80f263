/*
 * Holds the recovery record of a legacy Finder icon change: it turns the record into JSON and
 * back, names its file, and loads or persists it in a private directory. Both store operations
 * check the file name first, then have the directory opened without following a link and matched
 * against the identity read from its path. From there on the manifest is reached through that
 * descriptor and not through the path. Persisting goes through a temporary file, a sync, a rename
 * and a sync of the directory. Loading decodes a record only after its type, owner, mode and size
 * fit, and puts an unusable one aside before throwing.
 */
#include "legacy/MigrationRecords.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <sys/sysmacros.h>
#include <ctime>
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "library/DurableFiles.h"
#include "platform/Crypto.h"
#include "platform/DurableDirectories.h"
#include "platform/Error.h"
#include "platform/FileSystemCalls.h"
#include "platform/Json.h"
#include "platform/JsonFields.h"
#include "platform/JsonRecordReader.h"
#include "platform/Logger.h"
#include "platform/MainBundle.h"
#include "platform/Xattr.h"

namespace quillet::legacy {

using json = nlohmann::json;

namespace {

// Returns 0, or -1 with errno set and out untouched. The no-follow flag is added for every caller,
// so a symbolic link yields the identity of the link itself and not of its target.
int statxAt(int directoryFd, const char* name, int flags, NodeIdentity& out) {
  struct statx status {};
  int result;
  do {
    result = ::statx(directoryFd, name, flags | AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT,
                     STATX_BASIC_STATS | STATX_BTIME, &status);
  } while (result != 0 && errno == EINTR);
  if (result != 0) return -1;
  out = nodeIdentityFromStatx(status);
  return 0;
}

using platform::json::CodingPath;
using platform::json::FieldsOf;
using platform::json::TextWriter;

// ---- The field lists ----
//
// Each record's fields, once, in the order its reader checks them; the document value and the reader follow the
// list (platform/JsonFields.h). The dates and the state have a shape of their own.

// A date: its ISO 8601 text ("YYYY-MM-DDTHH:MM:SSZ" written; a fraction or an offset read too).
struct ISO8601Date {
  static json toJson(MigrationDate date) { return json(iso8601Text(date)); }
  static void write(TextWriter& out, MigrationDate date) { out.string(iso8601Text(date)); }
  static void decode(const json& j, const CodingPath& path, MigrationDate& out) {
    std::string text;
    platform::json::decode(j, path, text);
    // A string that is no date is reported at its coding path, like any other field of the wrong
    // shape, so out is assigned only from a parsed value.
    const auto date = parseISO8601(text);
    if (!date) platform::json::dataCorrupted(path, "Expected date string to be ISO8601-formatted.");
    out = *date;
  }
};

// The state: its raw value.
struct RecoveryStateText {
  static const char* text(RecoveryState state) { return state == RecoveryState::prepared ? "prepared" : "completed"; }
  static json toJson(RecoveryState state) { return json(text(state)); }
  static void write(TextWriter& out, RecoveryState state) { out.string(text(state)); }
  static void decode(const json& j, const CodingPath& path, RecoveryState& out) {
    std::string state;
    platform::json::decode(j, path, state);
    if (state == "prepared") {
      out = RecoveryState::prepared;
    } else if (state == "completed") {
      out = RecoveryState::completed;
    } else {
      // An unknown state is refused instead of falling back to one of the two, since a wrong guess
      // would misstate whether the change was finished.
      platform::json::dataCorrupted(path, "Cannot initialize RecoveryState from invalid String value " + state);
    }
  }
};

}  // namespace

// The quoted names are the JSON keys, so renaming one changes the format of records already on
// disk.
template <FieldsOf<NodeIdentity> Self, class Field>
void describeFields(Self& v, Field&& field) {
  field("device", v.device);
  field("inode", v.inode);
  field("birthTimeSeconds", v.birthTimeSeconds);
  field("birthTimeNanoseconds", v.birthTimeNanoseconds);
  field("owner", v.owner);
  field("fileType", v.fileType);
}

// The identity is described by its own list above, while the dates and the state are given the
// codecs that turn them into text.
template <FieldsOf<RecoveryManifest> Self, class Field>
void describeFields(Self& v, Field&& field) {
  field("schemaVersion", v.schemaVersion);
  field("applicationPath", v.applicationPath);
  field("bundleIdentifier", v.bundleIdentifier);
  field("sourceDefaultsDomains", v.sourceDefaultsDomains);
  field("identity", v.identity);
  field("originalFinderInfo", v.originalFinderInfo);
  field("maskedFinderInfo", v.maskedFinderInfo);
  field("createdAt", v.createdAt, ISO8601Date{});
  field("state", v.state, RecoveryStateText{});
  field("completedAt", v.completedAt, ISO8601Date{});
}

// Sign-extends a device number that fits in 32 bits: 0x801 stays 0x801, but 0x80000001 becomes
// 0xffffffff80000001. A number already above 32 bits is returned as it is, so widening twice gives
// the same result as widening once. Manifests store this form, and comparisons with them need it
// too.
std::uint64_t widenDeviceNumber(std::uint64_t device) {
  if (device > 0xffffffffULL) return device;
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(static_cast<std::uint32_t>(device))));
}

NodeIdentity nodeIdentityFromStatx(const struct statx& status) {
  NodeIdentity identity;
  identity.device = widenDeviceNumber(makedev(status.stx_dev_major, status.stx_dev_minor));
  identity.inode = status.stx_ino;
  // Not every filesystem reports a birth time, and the kernel says so by leaving the bit out of
  // the mask. The two fields then keep the values NodeIdentity starts with.
  if ((status.stx_mask & STATX_BTIME) != 0) {
    identity.birthTimeSeconds = status.stx_btime.tv_sec;
    identity.birthTimeNanoseconds = status.stx_btime.tv_nsec;
  }
  identity.owner = status.stx_uid;
  // Only the type bits are kept, so a later chmod does not turn the same file into a different
  // identity.
  identity.fileType = status.stx_mode & S_IFMT;
  return identity;
}

int nodeIdentityAtPath(const std::string& path, NodeIdentity& out) { return statxAt(AT_FDCWD, path.c_str(), 0, out); }
int nodeIdentityAt(int directoryFd, const std::string& name, NodeIdentity& out) {
  return statxAt(directoryFd, name.c_str(), 0, out);
}
// With AT_EMPTY_PATH and an empty name, statx describes the open descriptor itself. No path is
// looked up, so a rename or replacement at the path cannot change the answer.
int nodeIdentityOfDescriptor(int fd, NodeIdentity& out) { return statxAt(fd, "", AT_EMPTY_PATH, out); }

json toJSON(const NodeIdentity& value) { return platform::json::fields::recordJson(value); }

// Writes whole seconds in UTC, so 86399 gives "1970-01-01T23:59:59Z". The epoch text is the
// fallback when gmtime_r cannot represent the time.
std::string iso8601Text(MigrationDate date) {
  const std::time_t seconds = static_cast<std::time_t>(date);
  struct tm parts {};
  if (::gmtime_r(&seconds, &parts) == nullptr) return "1970-01-01T00:00:00Z";
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return buffer;
}

// Reads the fixed 19-character part first, then the optional fraction, then a required zone.
// "2024-03-01T10:00:00+02:00" has six characters left at position 19, giving an offset of 7200
// seconds, which is subtracted to reach 08:00:00 UTC. Text without a zone is refused.
std::optional<MigrationDate> parseISO8601(const std::string& text) {
  // "YYYY-MM-DDTHH:MM:SSZ", optionally with a fraction of a second (dropped) or a numeric offset.
  int year, month, day, hour, minute, second, consumed = 0;
  // The count from %n must be 19, so a shortened field is refused: "2024-3-01T10:00:00Z" matches
  // all six numbers but consumes only 18 characters.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute, &second,
                  &consumed) != 6 ||
      consumed != 19) {
    return std::nullopt;
  }
  std::size_t at = 19;
  if (at < text.size() && text[at] == '.') {
    ++at;
    const std::size_t digits = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    // A point must be followed by at least one digit.
    if (at == digits) return std::nullopt;
  }
  long offset = 0;
  // The Z has to be the last character; anything after it ends in the refusal below.
  if (at < text.size() && text[at] == 'Z' && at + 1 == text.size()) {
    // UTC
  } else if (at + 6 == text.size() && (text[at] == '+' || text[at] == '-') && text[at + 3] == ':') {
    int oh = 0, om = 0;
    if (std::sscanf(text.c_str() + at + 1, "%2d:%2d", &oh, &om) != 2) return std::nullopt;
    offset = (oh * 3600L + om * 60L) * (text[at] == '+' ? 1 : -1);
  } else {
    return std::nullopt;
  }
  // Second 60 is let through for leap seconds; timegm carries it over, so 23:59:60 becomes
  // 00:00:00 of the next day.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  struct tm parts {};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  // timegm reads the parts as UTC whatever the local time zone is. A zone ahead of UTC has a
  // positive offset, hence the subtraction.
  return static_cast<MigrationDate>(::timegm(&parts)) - offset;
}

MigrationDate migrationNow() { return static_cast<MigrationDate>(std::time(nullptr)); }

std::string encodeRecoveryManifest(const RecoveryManifest& manifest) {
  platform::json::EncodeOptions options;
  options.prettyPrinted = true;
  return platform::json::encode(platform::json::fields::recordJson(manifest), options);
}

// Text that is not JSON and JSON with unfitting fields both surface as ManifestDecodingError, so a
// caller has one type to handle.
RecoveryManifest decodeRecoveryManifest(std::string_view text) {
  json object;
  try {
    object = platform::json::parse(text);
  } catch (const platform::json::DecodeError& error) {
    throw ManifestDecodingError(error.what());
  }
  return platform::json::reportedAs<ManifestDecodingError>(
      [&] { return platform::json::decodeValue<RecoveryManifest>(object); });
}

namespace {
std::string messageFor(MigrationError::Kind kind, const std::string& path) {
  switch (kind) {
    case MigrationError::Kind::unsafePath:
      return "The legacy application path is outside the allowed application roots: " + path;
    case MigrationError::Kind::symbolicLink: return "The legacy application path is a symbolic link: " + path;
    case MigrationError::Kind::invalidApplication:
      return "The legacy application path is not a valid application bundle: " + path;
    case MigrationError::Kind::invalidBundleIdentifier:
      return "The legacy application has an invalid bundle identifier: " + path;
    case MigrationError::Kind::malformedFinderInfo:
      return "The legacy application has malformed Finder metadata: " + path;
    case MigrationError::Kind::changedExternally: return "The application changed after it was inspected: " + path;
    case MigrationError::Kind::invalidRecoveryManifest:
      return "The legacy Finder icon recovery record is invalid: " + path;
    // Leaves the switch for the bare path, a placeholder that MigrationError::filesystem replaces
    // once it knows the operation and code.
    case MigrationError::Kind::filesystem: break;
  }
  return path;
}
}  // namespace

// The message is built from the members, because the path parameter has already been moved from.
// This needs kind_ and path_ to be declared before message_, as members are initialised in
// declaration order.
MigrationError::MigrationError(Kind kind, std::string path)
    : kind_(kind), path_(std::move(path)), message_(messageFor(kind_, path_)) {}

// Gives texts such as "fsync recovery directory failed for /x with POSIX error 5." The message is
// put together last because it reads the operation and path stored in the error.
MigrationError MigrationError::filesystem(std::string operation, std::string path, std::int32_t code) {
  MigrationError error(Kind::filesystem, std::move(path));
  error.operation_ = std::move(operation);
  error.code_ = code;
  error.message_ = error.operation_ + " failed for " + error.path_ + " with POSIX error " + std::to_string(code) + ".";
  return error;
}

// The 64-bit FNV-1a hash; empty input returns the starting value. The result becomes part of
// manifest file names, so a change here would make existing records impossible to find by name.
std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char byte : bytes) {
    // The cast keeps a byte of 0x80 or more from being sign-extended, where char is signed, and
    // flipping the upper bits of the hash.
    hash ^= static_cast<std::uint8_t>(byte);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// Only the path hash is padded, to 16 digits; device 2049 and inode 255 end the name in
// "-801-ff.json". The longest possible name has 74 characters, so the buffer cannot truncate it.
std::string recoveryManifestFileName(const std::string& applicationPath, std::uint64_t device, std::uint64_t inode) {
  char buffer[128];
  std::snprintf(buffer, sizeof buffer, "legacy-finder-icon-%016llx-%llx-%llx.json",
                static_cast<unsigned long long>(fnv1a64(applicationPath)), static_cast<unsigned long long>(device),
                static_cast<unsigned long long>(inode));
  return buffer;
}

// Accepts a single path component, so a name used relative to the directory descriptor cannot lead
// out of that directory. 255 bytes is the usual Linux limit for one component.
bool isValidRecoveryManifestFileName(const std::string& name) {
  return !name.empty() && name.size() <= 255 && name.find('/') == std::string::npos && name != "." && name != "..";
}

namespace {

// The recovery directory as both operations require it: a real directory owned by the user, opened no-follow.
// Group and other access is taken away (others could otherwise rename or delete manifests in it).
int openRecoveryDirectory(const std::string& path, std::uint32_t owner, NodeIdentity& identity) {
  // Looks the path up again even when the caller just did, and leaves the result in identity; both
  // callers later compare the manifest's owner with it.
  if (nodeIdentityAtPath(path, identity) != 0) {
    throw MigrationError::filesystem("lstat recovery directory", path, errno);
  }
  if (identity.fileType != S_IFDIR || identity.owner != owner) {
    throw MigrationError(MigrationError::Kind::invalidRecoveryManifest, path);
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw MigrationError::filesystem("open recovery directory", path, errno);
  OwnedDescriptor owned(fd);
  NodeIdentity opened;
  // The path may have been replaced between the lookup and the open, so the opened directory must
  // be the very one whose type and owner were checked.
  if (nodeIdentityOfDescriptor(fd, opened) != 0 || !(opened == identity)) {
    throw MigrationError(MigrationError::Kind::invalidRecoveryManifest, path);
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0) throw MigrationError::filesystem("open recovery directory", path, errno);
  // The mask includes the set-id and sticky bits, so 02700 is also reset to 0700. Working on the
  // descriptor changes the directory that was checked, whatever the path names by now.
  if ((status.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    throw MigrationError::filesystem("chmod recovery directory", path, errno);
  }
  // Until here a throw closes the descriptor; now the caller owns it.
  return owned.release();
}

const platform::Logger& migrationRecordsLog() {
  static const platform::Logger logger(platform::MainBundle::identifierOrFallback(), "legacy");
  return logger;
}

// A manifest that cannot be used is refused (it may be the only record of an application's original Finder
// metadata); it is also kept under a second name beside it, so that nothing written later under its name loses
// it. The refusal stands whether or not the second name could be made.
void keepUnusableManifestAside(int directoryFd, const std::string& fileName, const char* why) {
  try {
    // No reason given: the one read from the object ("unreadable" for anything but a regular file).
    if (why) library::keepDamagedFileAside(fileName, directoryFd, why);
    else library::keepDamagedFileAside(fileName, directoryFd);
  } catch (const std::exception& error) {
    migrationRecordsLog().error("The unusable recovery record {} could not be kept aside: {}",
                                {platform::pub(fileName), platform::pub(library::failureDescription(error))});
  }
}

void requireValidFileName(const std::string& fileName) {
  if (!isValidRecoveryManifestFileName(fileName)) {
    throw MigrationError(MigrationError::Kind::invalidRecoveryManifest, fileName);
  }
}

}  // namespace

// Returns nothing only when the directory or the file does not exist. A record that exists but
// cannot be used throws, so a caller does not mistake it for a missing one.
std::optional<std::pair<RecoveryManifest, std::filesystem::path>> AtomicRecoveryStore::loadManifest(
    const std::string& fileName) const {
  requireValidFileName(fileName);
  const std::string path = directory_.string();
  NodeIdentity identity;
  // Looked up here first because openRecoveryDirectory throws for a missing directory, which is an
  // ordinary answer when loading.
  if (nodeIdentityAtPath(path, identity) != 0) {
    if (errno == ENOENT) return std::nullopt;
    throw MigrationError::filesystem("lstat recovery directory", path, errno);
  }
  OwnedDescriptor directory(openRecoveryDirectory(path, effectiveUserID_, identity));
  int fd;
  do {
    // O_NONBLOCK keeps the open from waiting for a writer if the name belongs to a FIFO; the
    // regular-file check below then refuses it.
    fd = ::openat(directory.get(), fileName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    // Saved at once, because the calls that keep the entry aside may overwrite errno.
    const int code = errno;
    if (code == ELOOP) keepUnusableManifestAside(directory.get(), fileName, nullptr);  // a link: never followed
    throw MigrationError::filesystem("open recovery manifest", fileName, code);
  }
  OwnedDescriptor file(fd);
  struct stat status {};
  // Checked on the open descriptor, so the file examined is the file read. The mode must be
  // exactly 0600, as persistManifest leaves it, and the size must lie between 1 and the maximum,
  // both included.
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != identity.owner ||
      (status.st_mode & 07777) != 0600 || status.st_size < 1 || status.st_size > kMaximumRecoveryManifestBytes) {
    keepUnusableManifestAside(directory.get(), fileName,
                              !S_ISREG(status.st_mode)                          ? nullptr
                              : status.st_size > kMaximumRecoveryManifestBytes ? "too-large"
                                                                                : "damaged");
    throw MigrationError(MigrationError::Kind::invalidRecoveryManifest, fileName);
  }
  std::string text(static_cast<std::size_t>(status.st_size), '\0');
  std::size_t filled = 0;
  while (filled < text.size()) {
    const ssize_t count = ::read(fd, text.data() + filled, text.size() - filled);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) throw MigrationError::filesystem("read recovery manifest", fileName, errno);
    // The file became shorter after its size was taken; this is an error, so a partial text is not
    // decoded.
    if (count == 0) throw MigrationError::filesystem("read recovery manifest", fileName, EIO);
    filled += static_cast<std::size_t>(count);
  }
  RecoveryManifest manifest;
  try {
    manifest = decodeRecoveryManifest(text);
  } catch (const std::exception&) {
    keepUnusableManifestAside(directory.get(), fileName, "damaged");
    // Rethrows the original exception, so the caller still sees why decoding failed.
    throw;
  }
  if (manifest.schemaVersion != 1) {
    // Written by another version: not read, and kept as it is.
    keepUnusableManifestAside(directory.get(), fileName, "newer-schema");
    throw MigrationError(MigrationError::Kind::invalidRecoveryManifest, fileName);
  }
  return std::make_pair(std::move(manifest), directory_ / fileName);
}

// Puts the complete record under its name in one rename, so a reader does not meet a half-written
// one. The path is returned only after the directory is synced and the entry has been checked
// again.
std::filesystem::path AtomicRecoveryStore::persistManifest(const RecoveryManifest& manifest,
                                                           const std::string& fileName) const {
  requireValidFileName(fileName);
  const std::string path = directory_.string();
  NodeIdentity identity;
  if (nodeIdentityAtPath(path, identity) != 0) {
    if (errno != ENOENT) throw MigrationError::filesystem("lstat recovery directory", path, errno);
    // The directory and its missing parents are made with mode 0700, each synced in its parent (a manifest synced
    // into a folder its parent never recorded would be lost with it); an existing one is left as it is.
    try {
      platform::createDirectoriesDurably(directory_, 0700);
    } catch (const platform::ErrorException& failure) {
      const auto& info = failure.error().userInfo;
      const std::string failed = info.contains(platform::kFilePathErrorKey) && info[platform::kFilePathErrorKey].is_string()
                                     ? info[platform::kFilePathErrorKey].get<std::string>()
                                     : path;
      throw MigrationError::filesystem("create recovery directory", failed, static_cast<std::int32_t>(failure.error().code));
    }
    if (nodeIdentityAtPath(path, identity) != 0) {
      throw MigrationError::filesystem("lstat recovery directory", path, errno);
    }
  }
  OwnedDescriptor directory(openRecoveryDirectory(path, effectiveUserID_, identity));
  const std::string bytes = encodeRecoveryManifest(manifest);
  // The temporary file lies in the same directory because a rename is atomic only within one
  // filesystem. The UUID together with O_EXCL keeps two writers from sharing a file.
  const std::string temporary = "." + fileName + ".tmp-" + platform::makeUUIDString();
  int fd;
  do {
    fd = ::openat(directory.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw MigrationError::filesystem("create recovery manifest", temporary, errno);
  OwnedDescriptor file(fd);
  // Closes and removes the temporary file, then throws. The error code arrives as an argument, so
  // the close and unlink cannot replace it.
  const auto failAndUnlink = [&](const char* operation, const std::string& name, int code) {
    file.reset();
    ::unlinkat(directory.get(), temporary.c_str(), 0);
    throw MigrationError::filesystem(operation, name, code);
  };
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t count = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) failAndUnlink("write recovery manifest", temporary, errno);
    // Treated as an error because retrying a write that makes no progress could loop forever.
    if (count == 0) failAndUnlink("write recovery manifest", temporary, EIO);
    written += static_cast<std::size_t>(count);
  }
  // The mode given at creation is reduced by the umask, while loadManifest accepts nothing but
  // 0600.
  if (::fchmod(fd, 0600) != 0) failAndUnlink("chmod recovery manifest", temporary, errno);
  // The contents must reach the disk before the rename; otherwise a crash could leave the final
  // name on an incomplete file.
  if (::fsync(fd) != 0) failAndUnlink("fsync recovery manifest", temporary, errno);
  // Has to come before the rename, which replaces whatever the name holds.
  library::keepAsideUnusableEntry(fileName, directory.get());
  if (::renameat(directory.get(), temporary.c_str(), directory.get(), fileName.c_str()) != 0) {
    failAndUnlink("rename recovery manifest", fileName, errno);
  }
  // Makes the rename itself durable. From here on an exception does not mean the old record is
  // still there: the new one already has the name.
  if (::fsync(directory.get()) != 0) throw MigrationError::filesystem("fsync recovery directory", path, errno);
  struct stat status {};
  // Repeats the type, owner and mode conditions of loadManifest, so a record that a later load
  // would refuse for them is reported now.
  if (::fstatat(directory.get(), fileName.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode) ||
      status.st_uid != identity.owner || (status.st_mode & 07777) != 0600) {
    throw MigrationError(MigrationError::Kind::invalidRecoveryManifest, fileName);
  }
  return directory_ / fileName;
}

// Works on the caller's descriptor and leaves it open. No path is known here, so errors name the
// descriptor number instead.
void writeFinderInfo(int fd, platform::ByteView bytes) {
  const std::string descriptor = "descriptor " + std::to_string(fd);
  if (bytes.size() != kFinderInfoLength) throw MigrationError(MigrationError::Kind::malformedFinderInfo, descriptor);
  const std::string name = platform::xattr::linuxName(platform::xattr::kFinderInfo);
  // Flags of 0 create the attribute or replace an existing one.
  if (platform::filecalls::fsetxattr(fd, name.c_str(), bytes.data(), bytes.size(), 0) != 0) {
    throw MigrationError::filesystem("fsetxattr FinderInfo", descriptor, errno);
  }
}

}  // namespace quillet::legacy
