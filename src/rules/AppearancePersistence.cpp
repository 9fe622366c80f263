#include "rules/AppearancePersistence.h"

#include <type_traits>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "library/DurableFiles.h"
#include "library/StoreLockGate.h"
#include "platform/Error.h"
#include "platform/Json.h"
#include "platform/Logger.h"
#include "platform/MainBundle.h"
#include "platform/Paths.h"
#include "platform/LineJournal.h"
#include "platform/UniqueFd.h"
#include "rules/AppearanceLedgerDocument.h"
#include "rules/AppearanceLedgerJournal.h"
#include "rules/IconTargetClassifier.h"
#include "rules/RuleCoding.h"

namespace quillet::rules {

namespace {

constexpr std::uint64_t kLargestRevision = UINT64_MAX;

double monotonicSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string_view asText(const platform::Bytes& bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

const platform::Logger& appearanceLog() {
  static const platform::Logger logger(platform::MainBundle::identifierOrFallback(), "appearance");
  return logger;
}

// The top-level "schemaVersion" and "revision" of stored bytes, read without building the document: a SAX
// pass that keeps those two values only. Malformed text, text nested deeper than the reader accepts, a key
// repeated in one object (which the document's parser refuses too), or a document that is not an object gives
// neither. Numbers are kept as the parser keeps them (platform::json::numberValue).
struct StoredFileProbe {
  std::optional<std::int64_t> schemaVersion;
  std::optional<std::uint64_t> revision;
};

class TopLevelValues final {
 public:
  using json = nlohmann::json;
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  json schemaVersion;
  json revision;
  bool isObject = false;

  bool null() { return value(nullptr); }
  bool boolean(bool v) { return value(v); }
  bool number_integer(number_integer_t v) { return value(v); }
  bool number_unsigned(number_unsigned_t v) { return value(v); }
  bool number_float(number_float_t v, const string_t& literal) {
    return value(platform::json::numberValue(v, literal));
  }
  bool string(string_t& v) { return value(v); }
  bool binary(binary_t&) { return value(nullptr); }
  bool start_object(std::size_t) {
    if (depth_ == 0) isObject = true;
    value(json::object());
    keys_.emplace_back();
    return ++depth_ <= kMaximumDepth;
  }
  bool end_object() {
    keys_.pop_back();
    --depth_;
    return true;
  }
  bool start_array(std::size_t) {
    value(json::array());
    return ++depth_ <= kMaximumDepth;
  }
  bool end_array() {
    --depth_;
    return true;
  }
  bool key(string_t& name) {
    if (!keys_.back().insert(name).second) return false;
    if (depth_ == 1) target_ = name == "schemaVersion" ? &schemaVersion : name == "revision" ? &revision : nullptr;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  static constexpr std::size_t kMaximumDepth = 512;  // as the document reader
  bool value(json v) {
    if (depth_ == 1 && target_) *target_ = std::move(v);
    if (depth_ == 1) target_ = nullptr;
    return true;
  }
  std::size_t depth_ = 0;
  json* target_ = nullptr;
  std::vector<std::set<std::string>> keys_;  // the keys of every open object
};

StoredFileProbe probeStoredBytes(const platform::Bytes& bytes) {
  TopLevelValues values;
  const std::string_view text = asText(bytes);
  if (!nlohmann::json::sax_parse(text.begin(), text.end(), &values) || !values.isObject) return {};
  nlohmann::json found = nlohmann::json::object();
  if (!values.schemaVersion.is_null()) found["schemaVersion"] = values.schemaVersion;
  if (!values.revision.is_null()) found["revision"] = values.revision;
  StoredFileProbe probe;
  try {
    std::int64_t version = 0;
    coding::required(found, "schemaVersion", "", version);
    probe.schemaVersion = version;
  } catch (const std::exception&) {
  }
  try {
    std::uint64_t revision = 0;
    coding::required(found, "revision", "", revision);
    probe.revision = revision;
  } catch (const std::exception&) {
  }
  return probe;
}

}  // namespace

std::optional<AppearanceSnapshot> AppearancePersisting::saveLedger(AppearanceSnapshot base,
                                                                  const AppearanceLedgerDocument& ledger,
                                                                  std::uint64_t expectedRevision) {
  AppearanceSnapshot document = std::move(base);
  document.appliedLedger = ledger.records();
  return save(document, expectedRevision);
}

AppearancePersistence::AppearancePersistence(std::filesystem::path directory)
    : AppearancePersistence(std::move(directory), Options{}) {}

AppearancePersistence::AppearancePersistence(std::filesystem::path directory, Options options)
    : directory_(std::move(directory)), safariPaths_(std::move(options.safariPaths)),
      uptime_(std::move(options.uptime)),
      didSave_(std::move(options.didSave)), lockWaitBound_(options.lockWaitBound) {
  if (options.searchRoots) {
    searchRoots_ = std::move(*options.searchRoots);
  } else {
    platform::Paths paths = platform::Paths::fromEnvironment();
    searchRoots_ = defaultInstalledApplicationSearchRoots(standardizedPath(platform::Paths::home().string()), paths);
    if (safariPaths_.empty()) safariPaths_ = safariSystemVolumePaths(paths);
  }
  if (!uptime_) uptime_ = monotonicSeconds;
  standardizedDirectory_ = library::standardizedPath(directory_.string());
  lockPath_ = (directory_ / lockFilename).string();
}

struct AppearancePersistence::KeptDescriptors {
  platform::KeptDescriptor directory;
  library::KeptLockFile lockFile;
  platform::linejournal::KeptJournal journal;
};

AppearancePersistence::~AppearancePersistence() = default;

void AppearancePersistence::dropKeptDescriptors() {
  std::unique_ptr<KeptDescriptors> kept;
  std::lock_guard guard(keptLock_);
  kept = std::move(kept_);
}

bool AppearancePersistence::namesKeptDirectory(const KeptDescriptors& kept) const {
  struct stat named {};
  return ::fstatat(AT_FDCWD, standardizedDirectory_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISDIR(named.st_mode) && (named.st_mode & 07777) == 0700 &&
         static_cast<std::uint64_t>(named.st_dev) == kept.directory.device &&
         static_cast<std::uint64_t>(named.st_ino) == kept.directory.inode;
}

std::filesystem::path AppearancePersistence::defaultDirectoryURL(const std::optional<std::string>& bundleIdentifier,
                                                                 const platform::Paths& paths) {
  bool local = bundleIdentifier && bundleIdentifier->ends_with(".Local");
  return paths.userApplicationSupport() / (local ? "Quillet Local" : "Quillet") / "Appearance";
}

const std::string& AppearancePersistence::checkedLockPath() const {
  // The name is fixed: checked once.
  static const bool lockFilenameIsSafe = library::isSafeManagedFilename(lockFilename);
  if (!lockFilenameIsSafe) throw library::PersistenceError::invalidManagedFilename(lockFilename);
  return lockPath_;
}

template <class Body>
auto AppearancePersistence::withLock(Body&& body) {
  library::DirectoryDescriptor directory = library::openPrivateDirectory(directory_);
  const std::string& lockPath = checkedLockPath();
  // Bounded (LockWaitExpired names the lock file), serialised with this process's other takers, not waited for
  // in a no-wait scope (StoreInUse); a lock file that is no regular single-link file of the user is moved aside
  // and made anew.
  library::StoreLockHold lock(lockFilename, directory.get(), lockPath, lockWaitBound_, kAppearanceStoreName);
  // A body that works in the folder is given the one the lock was taken in (not opened again).
  if constexpr (std::is_invocable_v<Body, int>) return body(directory.get());
  else return body();
}

template <class Body>
auto AppearancePersistence::withKeptLock(Body&& body) {
  std::unique_ptr<KeptDescriptors> kept;
  {
    std::lock_guard guard(keptLock_);
    kept = std::move(kept_);
  }
  // A folder that is no longer the one at the path (moved, replaced, its mode changed) is opened anew, as every
  // other operation opens it, and nothing kept in the old one is used.
  if (!kept || !kept->directory.fd || !namesKeptDirectory(*kept)) {
    kept = std::make_unique<KeptDescriptors>();
    kept->directory.fd.reset(library::openPrivateDirectory(directory_).release());
    struct stat status {};
    if (::fstat(kept->directory.fd.get(), &status) != 0) platform::throwPosixFileError(directory_.string(), errno);
    kept->directory.device = static_cast<std::uint64_t>(status.st_dev);
    kept->directory.inode = static_cast<std::uint64_t>(status.st_ino);
  }
  const std::string& lockPath = checkedLockPath();
  auto result = [&] {
    library::StoreLockHold lock(lockFilename, kept->directory.fd.get(), lockPath, lockWaitBound_, kAppearanceStoreName,
                                kept->lockFile);
    return body(kept->directory.fd.get(), kept->journal);
  }();
  // Kept for the next save (a failure above closes them all).
  std::lock_guard guard(keptLock_);
  kept_ = std::move(kept);
  return result;
}

std::optional<platform::Bytes> AppearancePersistence::readStoredFile(const char* name) {
  library::DirectoryDescriptor directory = library::openPrivateDirectory(directory_);
  library::ManagedFileRead read;
  try {
    read = library::readManagedFile(name, directory.get(), maximumSnapshotBytes);
  } catch (const platform::ErrorException&) {
    // No regular file at the name: kept under a second name (a directory is moved aside, its name then free),
    // and read as a copy that holds no document, so that the other copy still serves.
    struct stat status {};
    if (::fstatat(directory.get(), name, &status, AT_SYMLINK_NOFOLLOW) != 0 || S_ISREG(status.st_mode)) throw;
    library::keepDamagedFileAside(name, directory.get());
    if (::fstatat(directory.get(), name, &status, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) return std::nullopt;
    return platform::Bytes{};
  }
  if (std::holds_alternative<library::ManagedFileAbsent>(read)) return std::nullopt;
  if (std::holds_alternative<library::ManagedFileOverLimit>(read)) {
    library::keepDamagedFileAside(name, directory.get(), "too-large");
    throw AppearancePersistenceError::snapshotTooLarge();
  }
  return std::get<platform::Bytes>(std::move(read));
}

// One present stored file while it is read: its bytes, and either the memo's reading of them or the value
// probed without building the document (a candidate is decoded only when it is needed).
struct AppearancePersistence::StoredFile {
  const platform::Bytes* data = nullptr;
  double readAt = 0;
  std::optional<std::int64_t> schemaVersion;
  std::optional<std::uint64_t> revision;  // only probed on a memo miss; a candidate never has another
  std::shared_ptr<const Candidate> result;  // set on a memo hit
  std::optional<nlohmann::json> parsed;     // a file that will be decoded anyway is parsed once, for both
  bool parseFailed = false;
};

void AppearancePersistence::probeStoredFile(StoredFile& file, bool willDecode) {
  file.readAt = uptime_();
  {
    std::lock_guard guard(memoLock_);
    const double now = file.readAt;
    std::erase_if(memo_, [&](const MemoEntry& e) { return e.decodedAt > now || now - e.decodedAt >= 5.0; });
    for (const MemoEntry& entry : memo_) {
      if (entry.data == *file.data) {
        file.schemaVersion = entry.schemaVersion;
        file.result = entry.result;
        return;
      }
    }
  }
  if (willDecode) {
    try {
      file.parsed = platform::json::parse(asText(*file.data));
      if (file.parsed->is_object()) {
        try {
          std::int64_t version = 0;
          coding::required(*file.parsed, "schemaVersion", "", version);
          file.schemaVersion = version;
        } catch (const std::exception&) {
        }
      }
    } catch (const std::exception&) {
      file.parseFailed = true;
    }
    return;
  }
  const StoredFileProbe probe = probeStoredBytes(*file.data);
  file.schemaVersion = probe.schemaVersion;
  file.revision = probe.revision;
}

std::shared_ptr<const AppearancePersistence::Candidate> AppearancePersistence::memoizedCandidate(StoredFile& file) {
  if (file.result) return file.result;
  const platform::ByteView bytes(*file.data);
  auto result = std::make_shared<const Candidate>(
      file.parsed || file.parseFailed
          ? decodeAppearanceCandidate(bytes, file.parsed ? &*file.parsed : nullptr, searchRoots_, safariPaths_)
          : decodeAppearanceCandidate(bytes, searchRoots_, safariPaths_));
  file.parsed.reset();
  remember(*file.data, file.readAt, file.schemaVersion, result);
  return result;
}

void AppearancePersistence::remember(const platform::Bytes& data, double now, std::optional<std::int64_t> schemaVersion,
                                     std::shared_ptr<const Candidate> result) {
  std::lock_guard guard(memoLock_);
  ++decodeCount_;
  memo_.insert(memo_.begin(), MemoEntry{data, now, schemaVersion, std::move(result)});
  if (memo_.size() > 4) memo_.resize(4);
}

std::pair<platform::Bytes, AppearanceSnapshot> AppearancePersistence::encodeForStorage(const AppearanceSnapshot& snapshot) {
  std::string text = encodeAppearanceSnapshot(snapshot);
  if (static_cast<std::int64_t>(text.size()) > kMaximumAppearanceSnapshotBytes)
    throw AppearancePersistenceError::snapshotTooLarge();
  const double now = uptime_();
  std::optional<nlohmann::json> parsed = platform::json::parse(text);
  AppearanceSnapshot decoded = decodeParsedAppearanceSnapshot(*parsed);
  platform::Bytes bytes = platform::bytesFromString(text);
  // What the next read of these bytes would work out, from the document already decoded.
  const std::optional<std::int64_t> schemaVersion = decoded.schemaVersion;  // what a probe of the bytes reads
  parsed.reset();
  // The document given is already prepared (normalised, its ledger checked, validated at the current schema),
  // and preparation changes nothing in a prepared document: when the stored form reads back equal to it, that
  // form is the prepared candidate as it stands and is not prepared (copied, checked, validated) once more.
  auto result = std::make_shared<const Candidate>(
      decoded == snapshot ? Candidate(PreparedAppearanceCandidate{decoded, false})
                          : prepareAppearanceCandidate(decoded, searchRoots_, safariPaths_));
  remember(bytes, now, schemaVersion, std::move(result));
  return {std::move(bytes), std::move(decoded)};
}

void AppearancePersistence::keepStoredFileAside(const char* name, const char* why) {
  library::DirectoryDescriptor directory = library::openPrivateDirectory(directory_);
  library::keepDamagedFileAside(name, directory.get(), why);
}

std::size_t AppearancePersistence::decodeCount() const {
  std::lock_guard guard(memoLock_);
  return decodeCount_;
}

AppearancePersistence::LoadedState AppearancePersistence::readLoadedState() {
  LoadedState state;
  state.primaryData = readStoredFile(primaryFilename);
  state.backupData = readStoredFile(backupFilename);
  StoredFile files[2];
  const std::optional<platform::Bytes>* stored[2] = {&state.primaryData, &state.backupData};
  for (int i = 0; i < 2; ++i) {
    if (!*stored[i]) continue;
    files[i].data = &**stored[i];
    // The primary is always decoded on a miss; the backup only when it can win, so it is probed lightly.
    probeStoredFile(files[i], i == 0);
    if (files[i].schemaVersion && *files[i].schemaVersion > kCurrentAppearanceSchemaVersion) {
      // Written by a newer version: refused, and kept under a second name before anything can replace it.
      keepStoredFileAside(i == 0 ? primaryFilename : backupFilename, "newer-schema");
      throw AppearancePersistenceError::unsupportedSchema(*files[i].schemaVersion);
    }
  }
  std::shared_ptr<const Candidate> results[2];
  if (files[0].data) results[0] = memoizedCandidate(files[0]);
  if (files[1].data) {
    // A backup wins only with a higher revision than an accepted primary; one that cannot is not prepared.
    const Candidate* accepted = results[0] && *results[0] ? results[0].get() : nullptr;
    const std::optional<std::uint64_t>& backupRevision = files[1].revision;
    const bool cannotWin = accepted && !files[1].result && (!backupRevision || *backupRevision <= (*accepted)->snapshot.revision);
    if (!cannotWin) results[1] = memoizedCandidate(files[1]);
  }
  const Candidate* primary = results[0] && *results[0] ? results[0].get() : nullptr;
  const Candidate* backup = results[1] && *results[1] ? results[1].get() : nullptr;
  state.primaryRejected = state.primaryData && !primary;
  // A stored file that was read and not accepted is kept under a second name before any write replaces it (once:
  // the same object is not kept twice), whether the other file serves or the load fails.
  if (state.primaryRejected) keepStoredFileAside(primaryFilename, "damaged");
  if (results[1] && !*results[1]) keepStoredFileAside(backupFilename, "damaged");
  if (primary || backup) {
    bool backupWins = backup && (!primary || (*backup)->snapshot.revision > (*primary)->snapshot.revision);
    const PreparedAppearanceCandidate& winner = backupWins ? **backup : **primary;
    state.snapshot = winner.snapshot;
    state.selectedData = backupWins ? *state.backupData : *state.primaryData;
    state.hasStoredData = true;
    state.requiresRewrite = winner.requiresRewrite || backupWins;
    {
      library::DirectoryDescriptor directory = library::openPrivateDirectory(directory_);
      state.journalPresent = versionAt(directory.get(), journalFilename).present;
    }
    if (state.journalPresent) {
      // The next load writes the document as it stands and removes the journal.
      state.requiresRewrite = true;
      if (!backupWins) applyJournal(state);
    }
    return state;
  }
  {
    library::DirectoryDescriptor directory = library::openPrivateDirectory(directory_);
    state.journalPresent = versionAt(directory.get(), journalFilename).present;
  }
  if (state.primaryData || state.backupData) throw AppearancePersistenceError::invalidSnapshot();
  state.snapshot = AppearanceSnapshot::empty();
  state.selectedData = platform::bytesFromString(encodeAppearanceSnapshot(state.snapshot));
  return state;
}

void AppearancePersistence::writeFile(const platform::Bytes& bytes, const char* name) {
  library::DirectoryDescriptor directory = library::openPrivateDirectory(directory_);
  library::writeFileAtomically(platform::ByteView(bytes), name, directory.get());
  library::removeInterruptedTemporaries(name, directory.get());
}

platform::EntryVersion AppearancePersistence::versionAt(int directoryFd, const char* name) const {
  struct stat status {};
  if (::fstatat(directoryFd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    platform::throwPosixFileError((directory_ / name).string(), errno);
  }
  return platform::EntryVersion{true, platform::versionOf(status)};
}

std::string AppearancePersistence::headTextOf(const AppearanceSnapshot& document) {
  AppearanceSnapshot head;
  {
    // The ledger is set aside, not copied.
    AppearanceSnapshot& source = const_cast<AppearanceSnapshot&>(document);
    std::vector<AppliedTargetRecord> ledger = std::move(source.appliedLedger);
    source.appliedLedger.clear();
    head = source;
    source.appliedLedger = std::move(ledger);
  }
  head.revision = 0;
  return encodeAppearanceSnapshot(head);
}

void AppearancePersistence::rememberFiles(const LoadedState& state) {
  known_.reset();
  if (!state.hasStoredData || state.requiresRewrite || state.journalPresent || !state.primaryData ||
      state.selectedData != *state.primaryData)
    return;
  rememberWritten(*state.primaryData, state.snapshot);
}

void AppearancePersistence::rememberWritten(const platform::Bytes& primaryBytes, const AppearanceSnapshot& document) {
  known_.reset();
  library::DirectoryDescriptor directory = library::openPrivateDirectory(directory_);
  KnownFiles known;
  known.primary = versionAt(directory.get(), primaryFilename);
  known.backup = versionAt(directory.get(), backupFilename);
  known.journal = versionAt(directory.get(), journalFilename);
  if (!known.primary.present || known.journal.present) return;
  known.revision = document.revision;
  known.primarySize = primaryBytes.size();
  known.headText = headTextOf(document);
  known.journalHeader = platform::linejournal::headerLine(document.revision, asText(primaryBytes));
  known_ = std::move(known);
}

void AppearancePersistence::keepPrimaryAsBackup() {
  library::DirectoryDescriptor directory = library::openPrivateDirectory(directory_);
  static constexpr const char* kLinkName = ".appearance-v1.backup.json.link.tmp";
  if (::unlinkat(directory.get(), kLinkName, 0) != 0 && errno != ENOENT)
    platform::throwPosixFileError((directory_ / kLinkName).string(), errno);
  if (::linkat(directory.get(), primaryFilename, directory.get(), kLinkName, 0) != 0)
    platform::throwPosixFileError((directory_ / primaryFilename).string(), errno);
  // Whatever unusable object stands at the backup's name survives under a second name instead of blocking this.
  library::keepAsideUnusableEntry(backupFilename, directory.get());
  if (::renameat(directory.get(), kLinkName, directory.get(), backupFilename) != 0) {
    const int code = errno;
    ::unlinkat(directory.get(), kLinkName, 0);
    platform::throwPosixFileError((directory_ / backupFilename).string(), code);
  }
  if (::fsync(directory.get()) != 0) platform::throwPosixFileError(directory_.string(), errno);
}

void AppearancePersistence::removeJournal() { library::removeFileDurably(journalFilename, directory_); }

void AppearancePersistence::applyJournal(LoadedState& state) {
  if (!state.primaryData) return;
  library::DirectoryDescriptor directory = library::openPrivateDirectory(directory_);
  library::StoreFileRead read = library::readStoreFile(
      journalFilename, directory.get(),
      maximumSnapshotBytes * static_cast<std::int64_t>(journalGrowthFactor + 1) + journalFloorBytes);
  // A journal that cannot be applied is kept under a second name before the rewrite removes it (a directory at
  // the name has none: the removal then fails naming it).
  if (std::holds_alternative<library::ManagedFileNotRegular>(read)) {
    appearanceLog().error("The ledger journal {} is not a regular file; it is not applied", {platform::pub(journalFilename)});
    library::keepDamagedFileAside(journalFilename, directory.get(), "unreadable");
    return;
  }
  if (std::holds_alternative<library::ManagedFileOverLimit>(read)) {
    appearanceLog().error("The ledger journal {} is larger than any checkpoint writes; it is not applied",
                          {platform::pub(journalFilename)});
    library::keepDamagedFileAside(journalFilename, directory.get(), "too-large");
    return;
  }
  if (!std::holds_alternative<platform::Bytes>(read)) return;
  const platform::Bytes& journal = std::get<platform::Bytes>(read);
  ledgerjournal::Replay replay = ledgerjournal::replay(asText(journal), asText(*state.primaryData), state.snapshot);
  if (!replay.bound || replay.lines == 0) return;
  AppearanceSnapshot document = state.snapshot;
  document.appliedLedger = std::move(replay.ledger);
  document.revision = replay.revision;
  platform::Bytes bytes = platform::bytesFromString(encodeAppearanceSnapshot(document));
  std::optional<PreparedAppearanceCandidate> candidate =
      static_cast<std::int64_t>(bytes.size()) > maximumSnapshotBytes
          ? std::nullopt
          : decodeAppearanceCandidate(platform::ByteView(bytes), searchRoots_, safariPaths_);
  if (!candidate) {
    appearanceLog().error("The ledger journal {} does not give a document that can be stored; it is not applied",
                          {platform::pub(journalFilename)});
    library::keepDamagedFileAside(journalFilename, directory.get(), "damaged");
    return;
  }
  state.snapshot = std::move(candidate->snapshot);
  state.selectedData = std::move(bytes);
  state.journalApplied = true;
}

AppearanceSnapshot AppearancePersistence::loadUnderLock() {
  LoadedState state = readLoadedState();
  if (!state.requiresRewrite) {
    rememberFiles(state);
    return std::move(state.snapshot);
  }
  known_.reset();
  auto [bytes, decoded] = encodeForStorage(state.snapshot);
  if (state.journalApplied) keepPrimaryAsBackup();  // the document the journal was bound to
  else if (state.hasStoredData) writeFile(state.selectedData, backupFilename);
  writeFile(bytes, primaryFilename);
  if (state.journalPresent) removeJournal();
  rememberWritten(bytes, decoded);
  return decoded;
}

void AppearancePersistence::settle() {
  dropKeptDescriptors();
  withLock([&](int directoryFd) {
    if (versionAt(directoryFd, journalFilename).present) loadUnderLock();
  });
}

AppearancePersistence::CommitResult AppearancePersistence::commit(const LoadedState& state,
                                                                  const AppearanceSnapshot& snapshot,
                                                                  std::uint64_t expectedRevision) {
  if (expectedRevision != state.snapshot.revision)
    throw AppearancePersistenceError::staleRevision(state.snapshot.revision, expectedRevision);
  if (expectedRevision == kLargestRevision) throw AppearancePersistenceError::revisionExhausted();
  if (snapshot.schemaVersion != kCurrentAppearanceSchemaVersion)
    throw AppearancePersistenceError::unsupportedSchema(snapshot.schemaVersion);
  AppearanceSnapshot copy = snapshot;
  copy.normalizeActiveTheme();
  copy.validateLedgerOwnership(searchRoots_, safariPaths_);
  copy.revision = expectedRevision + 1;
  validateAppearanceSnapshot(copy);
  auto [bytes, decoded] = encodeForStorage(copy);
  const platform::Bytes& backup = state.hasStoredData ? state.selectedData : bytes;
  known_.reset();
  writeFile(backup, backupFilename);
  writeFile(bytes, primaryFilename);
  if (state.journalPresent) removeJournal();
  rememberWritten(bytes, decoded);
  if (didSave_) didSave_();
  return CommitResult{std::move(decoded), bytes, backup};
}

AppearanceSnapshot AppearancePersistence::load() {
  return withLock([&] { return loadUnderLock(); });
}

AppearanceSnapshot AppearancePersistence::save(const AppearanceSnapshot& snapshot, std::uint64_t expectedRevision) {
  return withLock([&] {
    LoadedState state = readLoadedState();
    return commit(state, snapshot, expectedRevision).stored;
  });
}

std::optional<AppearanceSnapshot> AppearancePersistence::saveLedger(AppearanceSnapshot base,
                                                                   const AppearanceLedgerDocument& ledger,
                                                                   std::uint64_t expectedRevision) {
  return withKeptLock([&](int directoryFd,
                          platform::linejournal::KeptJournal& keptJournal) -> std::optional<AppearanceSnapshot> {
    if (!known_ || versionAt(directoryFd, primaryFilename) != known_->primary ||
        versionAt(directoryFd, backupFilename) != known_->backup ||
        versionAt(directoryFd, journalFilename) != known_->journal) {
      // Written by someone else meanwhile (or never read here): the ordinary save decides.
      keptJournal = {};
      LoadedState state = readLoadedState();
      AppearanceSnapshot document = std::move(base);
      document.appliedLedger = ledger.records();
      return commit(state, document, expectedRevision).stored;
    }
    if (expectedRevision != known_->revision) throw AppearancePersistenceError::staleRevision(known_->revision, expectedRevision);
    if (expectedRevision == kLargestRevision) throw AppearancePersistenceError::revisionExhausted();
    if (base.schemaVersion != kCurrentAppearanceSchemaVersion)
      throw AppearancePersistenceError::unsupportedSchema(base.schemaVersion);
    if (ledger.count() > AppearanceLimits::ledgerRecords) throw AppearancePersistenceError::invalidSnapshot();
    // The rest of the document is small: prepared and checked as a save would; the ledger's records were
    // checked one by one when they were made.
    AppearanceSnapshot head = std::move(base);
    head.appliedLedger.clear();
    head.normalizeActiveTheme();
    // Checked and encoded once for each content it has (neither depends on the revision).
    head.revision = 0;
    if (!checkedHead_ || !(checkedHead_->snapshot == head)) {
      checkedHead_.reset();
      validateAppearanceSnapshot(head);
      std::string text = headTextOf(head);
      checkedHead_ = CheckedHead{head, std::move(text)};
    }
    const std::string& headText = checkedHead_->text;
    head.revision = expectedRevision + 1;
    // The document as it now stands: its size is checked as the full write's would be.
    if (static_cast<std::int64_t>(headText.size() + ledger.textSize() + 24) > kMaximumAppearanceSnapshotBytes)
      throw AppearancePersistenceError::snapshotTooLarge();
    KnownFiles known = std::move(*known_);
    known_.reset();
    if (headText == known.headText) {
      // Only the ledger changed: its changed records are appended to the journal, while it stays within bound.
      // Each identity once (a single change, the usual checkpoint of a pass, has nothing to repeat).
      const std::vector<RuleTargetIdentity>* changed = &ledger.pendingChanges();
      std::vector<RuleTargetIdentity> distinct;
      if (changed->size() > 1) {
        RuleTargetIdentitySet seen;
        for (const RuleTargetIdentity& identity : *changed)
          if (seen.insert(identity).second) distinct.push_back(identity);
        changed = &distinct;
      }
      const std::string line = ledgerjournal::checkpointLine(expectedRevision + 1, ledger, *changed);
      const bool creating = known.journalLength == 0;
      const std::size_t length = (creating ? known.journalHeader.size() : known.journalLength) + line.size();
      if (length <= std::max(journalGrowthFactor * known.primarySize, journalFloorBytes)) {
        // The kept descriptor is written through only while it is the object the name showed above.
        if (!creating && (keptJournal.device != known.journal.version.device ||
                          keptJournal.inode != known.journal.version.inode))
          keptJournal = {};
        struct stat written {};
        if (!creating && keptJournal.fd &&
            known.journal.version.size == static_cast<std::int64_t>(known.journalLength)) {
          // The name showed the kept object as this object's last append left it (its version unchanged, of the
          // journal's length): it is not looked at again before the write.
          written = platform::linejournal::appendToSeen(journalFilename, line, known.journalLength, keptJournal);
        } else {
          platform::linejournal::append(directoryFd, journalFilename, creating ? known.journalHeader + line : line,
                                        creating ? std::nullopt : std::optional<std::size_t>(known.journalLength),
                                        keptJournal);
          if (::fstat(keptJournal.fd.get(), &written) != 0)
            platform::throwPosixFileError((directory_ / journalFilename).string(), errno);
        }
        // The version of the object just written through (the name stood for it above), as it now stands.
        known.journal = platform::EntryVersion{true, platform::versionOf(written)};
        known.journalLength = length;
        known.revision = expectedRevision + 1;
        known_ = std::move(known);
        if (didSave_) didSave_();
        return std::nullopt;
      }
    }
    // The whole document, its ledger's texts joined: the present primary becomes the backup.
    platform::Bytes bytes = ledger.encodeWith(head);
    if (static_cast<std::int64_t>(bytes.size()) > kMaximumAppearanceSnapshotBytes)
      throw AppearancePersistenceError::snapshotTooLarge();
    keptJournal = {};
    writeJoinedDocument(directoryFd, bytes, known.journalLength != 0, headText, expectedRevision + 1);
    if (didSave_) didSave_();
    return std::nullopt;
  });
}

void AppearancePersistence::writeJoinedDocument(int directoryFd, const platform::Bytes& bytes, bool journalPresent,
                                                const std::string& headText, std::uint64_t revision) {
  known_.reset();
  keepPrimaryAsBackup();
  writeFile(bytes, primaryFilename);
  if (journalPresent) removeJournal();
  KnownFiles written;
  written.primary = versionAt(directoryFd, primaryFilename);
  written.backup = versionAt(directoryFd, backupFilename);
  written.journal = versionAt(directoryFd, journalFilename);
  if (written.primary.present && !written.journal.present) {
    written.revision = revision;
    written.primarySize = bytes.size();
    written.headText = headText;
    written.journalHeader = platform::linejournal::headerLine(revision, asText(bytes));
    known_ = std::move(written);
  }
}

void AppearancePersistence::settle(const AppearanceSnapshot& base, const AppearanceLedgerDocument& ledger) {
  dropKeptDescriptors();
  withLock([&](int directoryFd) {
    const platform::EntryVersion journal = versionAt(directoryFd, journalFilename);
    if (!journal.present) return;
    // The files as this object last wrote them, the journal holding every change of the ledger document: the
    // document is the ledger's texts joined, as a checkpoint past the journal's bound writes it, at the journal's
    // revision. Anything else is folded by reading the files back (settle()).
    if (known_ && known_->journalLength != 0 && journal == known_->journal && ledger.pendingChanges().empty() &&
        versionAt(directoryFd, primaryFilename) == known_->primary &&
        versionAt(directoryFd, backupFilename) == known_->backup) {
      AppearanceSnapshot head = base;
      head.appliedLedger.clear();
      head.normalizeActiveTheme();
      head.revision = known_->revision;
      const std::string headText = headTextOf(head);
      if (headText == known_->headText) {
        platform::Bytes bytes = ledger.encodeWith(head);
        if (static_cast<std::int64_t>(bytes.size()) <= kMaximumAppearanceSnapshotBytes) {
          writeJoinedDocument(directoryFd, bytes, true, headText, head.revision);
          return;
        }
      }
    }
    loadUnderLock();
  });
}

// ---- Maintenance ----

AppearanceMaintenanceState AppearancePersistence::loadMaintenanceState() {
  return withLock([&] {
    LoadedState state = readLoadedState();
    return AppearanceMaintenanceState{state.primaryData, state.backupData, state.snapshot};
  });
}

AppearanceMaintenanceState AppearancePersistence::stateAfterSave(const CommitResult& written) {
  try {
    LoadedState after = readLoadedState();
    return AppearanceMaintenanceState{after.primaryData, after.backupData, after.snapshot};
  } catch (const std::exception&) {
    // The save has taken place; report what was written rather than a failure.
    std::optional<PreparedAppearanceCandidate> prepared = decodeAppearanceCandidate(
        platform::ByteView(written.primaryBytes), searchRoots_, safariPaths_);
    return AppearanceMaintenanceState{written.primaryBytes, written.backupBytes,
                                      prepared ? prepared->snapshot : written.stored};
  }
}

AppearanceLegacyOverrideRetirement AppearancePersistence::retireLegacyOverrides(
    const std::vector<ItemIconOverride>& selection, const AppearanceMaintenanceState& expected) {
  return withLock([&] {
    LoadedState state = readLoadedState();
    AppearanceMaintenanceState current{state.primaryData, state.backupData, state.snapshot};
    if (!(current == expected)) throw AppearancePersistenceError::maintenanceStateChanged();
    std::vector<ItemIconOverride> retired = AppearanceSnapshot::legacyItemOverrides(selection, state.snapshot);
    AppearanceSnapshot reduced = AppearanceSnapshot::removingRetiredOverrides(retired, state.snapshot);
    CommitResult written = commit(state, reduced, state.snapshot.revision);
    return AppearanceLegacyOverrideRetirement{std::move(current), stateAfterSave(written), std::move(retired)};
  });
}

bool AppearancePersistence::isConsistentRetirement(const AppearanceLegacyOverrideRetirement& retirement) const {
  const AppearanceSnapshot& original = retirement.originalState.snapshot;
  std::vector<ItemIconOverride> list = AppearanceSnapshot::legacyItemOverrides(retirement.retiredOverrides, original);
  if (!(list == retirement.retiredOverrides)) return false;
  const AppearanceSnapshot& post = retirement.postState.snapshot;
  if (original.revision == kLargestRevision || post.revision != original.revision + 1) return false;
  AppearanceSnapshot copy = AppearanceSnapshot::removingRetiredOverrides(list, original);
  copy.revision = post.revision;
  return copy == post;
}

AppearanceMaintenanceState AppearancePersistence::restoreRetiredLegacyOverrides(
    const AppearanceLegacyOverrideRetirement& retirement, const AppearanceSnapshot& current) {
  if (!(current == retirement.postState.snapshot)) throw AppearancePersistenceError::maintenanceStateChanged();
  if (!isConsistentRetirement(retirement)) throw AppearancePersistenceError::maintenanceStateChanged();
  return withLock([&] {
    LoadedState state = readLoadedState();
    AppearanceMaintenanceState stored{state.primaryData, state.backupData, state.snapshot};
    if (!(stored == retirement.postState)) throw AppearancePersistenceError::maintenanceStateChanged();
    CommitResult written = commit(state, retirement.originalState.snapshot, state.snapshot.revision);
    return stateAfterSave(written);
  });
}

}  // namespace quillet::rules
