#include "rules/AppearancePersistence.h"

#include <fcntl.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "library/DurableFiles.h"
#include "platform/Error.h"
#include "platform/Json.h"
#include "platform/Paths.h"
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

// The schema version of stored bytes when they decode far enough to tell it.
std::optional<std::int64_t> probeSchemaVersion(const platform::Bytes& bytes) {
  try {
    nlohmann::json j = platform::json::parse(asText(bytes));
    if (!j.is_object()) return std::nullopt;
    std::int64_t version = 0;
    coding::required(j, "schemaVersion", "", version);
    return version;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Encodes, checks the cap and decodes the bytes back: the stored form of the document.
std::pair<platform::Bytes, AppearanceSnapshot> encodeForStorage(const AppearanceSnapshot& snapshot) {
  std::string text = encodeAppearanceSnapshot(snapshot);
  if (static_cast<std::int64_t>(text.size()) > kMaximumAppearanceSnapshotBytes)
    throw AppearancePersistenceError::snapshotTooLarge();
  AppearanceSnapshot decoded = decodeAppearanceSnapshot(text);
  return {platform::bytesFromString(text), std::move(decoded)};
}

class LockFile {
 public:
  LockFile(library::DirectoryDescriptor directory, int fd) : directory_(std::move(directory)), fd_(fd) {}
  ~LockFile() {
    if (fd_ >= 0) {
      ::flock(fd_, LOCK_UN);
      ::close(fd_);
    }
  }
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

 private:
  library::DirectoryDescriptor directory_;
  int fd_;
};

}  // namespace

AppearancePersistence::AppearancePersistence(std::filesystem::path directory)
    : AppearancePersistence(std::move(directory), Options{}) {}

AppearancePersistence::AppearancePersistence(std::filesystem::path directory, Options options)
    : directory_(std::move(directory)), safariPaths_(std::move(options.safariPaths)),
      uptime_(std::move(options.uptime)),
      didSave_(std::move(options.didSave)) {
  if (options.searchRoots) {
    searchRoots_ = std::move(*options.searchRoots);
  } else {
    platform::Paths paths = platform::Paths::fromEnvironment();
    searchRoots_ = defaultInstalledApplicationSearchRoots(standardizedPath(platform::Paths::home().string()), paths);
    if (safariPaths_.empty()) safariPaths_ = safariSystemVolumePaths(paths);
  }
  if (!uptime_) uptime_ = monotonicSeconds;
}

std::filesystem::path AppearancePersistence::defaultDirectoryURL(const std::optional<std::string>& bundleIdentifier,
                                                                 const platform::Paths& paths) {
  bool local = bundleIdentifier && bundleIdentifier->ends_with(".Local");
  return paths.userApplicationSupport() / (local ? "Quillet Local" : "Quillet") / "Appearance";
}

template <class Body>
auto AppearancePersistence::withLock(Body&& body) {
  { library::DirectoryDescriptor probe = library::openPrivateDirectory(directory_); }
  if (!library::isSafeManagedFilename(lockFilename)) throw library::PersistenceError::invalidManagedFilename(lockFilename);
  library::DirectoryDescriptor directory = library::openPrivateDirectory(directory_);
  int fd = ::openat(directory.get(), lockFilename, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  const std::string lockPath = (directory_ / lockFilename).string();
  if (fd < 0) platform::throwPosixFileError(lockPath, errno);
  int result;
  do {
    result = ::flock(fd, LOCK_EX);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    int code = errno;
    ::close(fd);
    platform::throwPosixFileError(lockPath, code);
  }
  LockFile lock(std::move(directory), fd);
  return body();
}

std::optional<platform::Bytes> AppearancePersistence::readStoredFile(const char* name) {
  library::DirectoryDescriptor directory = library::openPrivateDirectory(directory_);
  library::ManagedFileRead read = library::readManagedFile(name, directory.get(), maximumSnapshotBytes);
  if (std::holds_alternative<library::ManagedFileAbsent>(read)) return std::nullopt;
  if (std::holds_alternative<library::ManagedFileOverLimit>(read)) throw AppearancePersistenceError::snapshotTooLarge();
  return std::get<platform::Bytes>(std::move(read));
}

std::optional<PreparedAppearanceCandidate> AppearancePersistence::memoizedCandidate(const platform::Bytes& data) {
  double now = uptime_();
  {
    std::lock_guard guard(memoLock_);
    std::erase_if(memo_, [&](const MemoEntry& e) { return e.decodedAt > now || now - e.decodedAt >= 5.0; });
    for (const MemoEntry& entry : memo_) {
      if (entry.data == data) return entry.result;
    }
  }
  auto result = decodeAppearanceCandidate(data, searchRoots_, safariPaths_);
  std::lock_guard guard(memoLock_);
  ++decodeCount_;
  memo_.insert(memo_.begin(), MemoEntry{data, now, result});
  if (memo_.size() > 4) memo_.resize(4);
  return result;
}

std::size_t AppearancePersistence::decodeCount() const {
  std::lock_guard guard(memoLock_);
  return decodeCount_;
}

AppearancePersistence::LoadedState AppearancePersistence::readLoadedState() {
  LoadedState state;
  state.primaryData = readStoredFile(primaryFilename);
  state.backupData = readStoredFile(backupFilename);
  for (const auto* data : {&state.primaryData, &state.backupData}) {
    if (!*data) continue;
    if (auto version = probeSchemaVersion(**data); version && *version > kCurrentAppearanceSchemaVersion)
      throw AppearancePersistenceError::unsupportedSchema(*version);
  }
  std::optional<PreparedAppearanceCandidate> primary;
  std::optional<PreparedAppearanceCandidate> backup;
  if (state.primaryData) primary = memoizedCandidate(*state.primaryData);
  if (state.backupData) backup = memoizedCandidate(*state.backupData);
  if (primary || backup) {
    bool backupWins = backup && (!primary || backup->snapshot.revision > primary->snapshot.revision);
    const PreparedAppearanceCandidate& winner = backupWins ? *backup : *primary;
    state.snapshot = winner.snapshot;
    state.selectedData = backupWins ? *state.backupData : *state.primaryData;
    state.hasStoredData = true;
    state.requiresRewrite = winner.requiresRewrite || backupWins;
    return state;
  }
  if (state.primaryData || state.backupData) throw AppearancePersistenceError::invalidSnapshot();
  state.snapshot = AppearanceSnapshot::empty();
  state.selectedData = platform::bytesFromString(encodeAppearanceSnapshot(state.snapshot));
  return state;
}

void AppearancePersistence::writeFile(const platform::Bytes& bytes, const char* name) {
  library::DirectoryDescriptor directory = library::openPrivateDirectory(directory_);
  library::writeFileAtomically(platform::ByteView(bytes), name, directory.get());
}

AppearanceSnapshot AppearancePersistence::loadUnderLock() {
  LoadedState state = readLoadedState();
  if (!state.requiresRewrite) return state.snapshot;
  auto [bytes, decoded] = encodeForStorage(state.snapshot);
  if (state.hasStoredData) writeFile(state.selectedData, backupFilename);
  writeFile(bytes, primaryFilename);
  return decoded;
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
  writeFile(backup, backupFilename);
  writeFile(bytes, primaryFilename);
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
