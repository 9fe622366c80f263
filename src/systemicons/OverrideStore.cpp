// The override store's persistence: directories, the lock, loading (candidates, choice, repair, legacy import,
// normalisation, migration) and saving.
#include "systemicons/OverrideStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>

#include "library/DurableFiles.h"
#include "platform/FileURL.h"
#include "platform/Logger.h"
#include "platform/MainBundle.h"
#include "platform/UserDefaults.h"
#include "rules/IconTargetClassifier.h"
#include "systemicons/ApplicationIdentity.h"

namespace quillet::systemicons {

namespace fs = std::filesystem;
using Kind = SystemIconOverrideStoreError::Kind;

namespace {

const platform::Logger& iconsLog() {
  static const platform::Logger logger(platform::MainBundle::identifierOrFallback(), "icons");
  return logger;
}

std::uint64_t nextRevision(std::uint64_t revision) { return revision == UINT64_MAX ? revision : revision + 1; }

struct FileDescriptor {
  int fd = -1;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

enum class BoundedRead { ok, absent, overLimit, unreadable, directory };

// Reads a regular file that is not a symbolic link, at most `limit` bytes.
BoundedRead readBounded(const fs::path& path, std::int64_t limit, platform::Bytes& out) {
  FileDescriptor file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  if (file.fd < 0) return errno == ENOENT || errno == ENOTDIR ? BoundedRead::absent : BoundedRead::unreadable;
  struct stat status {};
  if (::fstat(file.fd, &status) != 0) return BoundedRead::unreadable;
  if (S_ISDIR(status.st_mode)) return BoundedRead::directory;
  if (!S_ISREG(status.st_mode)) return BoundedRead::unreadable;
  if (status.st_size > limit) return BoundedRead::overLimit;
  out.assign(static_cast<std::size_t>(status.st_size), 0);
  std::size_t filled = 0;
  while (true) {
    if (filled == out.size()) {
      // The file may have grown since fstat: one more byte tells.
      if (static_cast<std::int64_t>(out.size()) >= limit + 1) return BoundedRead::overLimit;
      out.resize(std::min<std::size_t>(out.size() + 65536, static_cast<std::size_t>(limit) + 1));
    }
    const ssize_t n = ::read(file.fd, out.data() + filled, out.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return BoundedRead::unreadable;
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  out.resize(filled);
  if (static_cast<std::int64_t>(filled) > limit) return BoundedRead::overLimit;
  return BoundedRead::ok;
}

platform::ByteView view(const std::string& text) {
  return platform::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

}  // namespace

// ---- Construction and directories ----

SystemIconOverrideStore::SystemIconOverrideStore(Configuration c)
    : directoryURL(c.directoryURL),
      legacyAssetsDirectoryURL(c.legacyAssetsDirectoryURL.value_or(c.directoryURL)),
      primaryURL(c.directoryURL / kOverrideManifestFilename),
      backupURL(c.directoryURL / kOverrideBackupFilename),
      defaults(std::move(c.defaults)),
      applicationResolver(std::move(c.applicationResolver)),
      homeDirectory(rules::standardizedPath(c.homeDirectory)),
      paths(std::move(c.paths)),
      lockWaitBound(c.lockWaitBound) {}

std::shared_ptr<SystemIconOverrideStore> SystemIconOverrideStore::standard(
    const platform::Paths& paths, std::shared_ptr<platform::UserDefaults> defaults,
    ApplicationResolver applicationResolver, const std::optional<std::string>& mainBundleIdentifier) {
  Configuration configuration{defaultDirectoryURL(mainBundleIdentifier, paths), defaultLegacyAssetsDirectoryURL(paths),
                              std::move(defaults), std::move(applicationResolver),
                              platform::Paths::home().string(), paths};
  return std::make_shared<SystemIconOverrideStore>(std::move(configuration));
}

int SystemIconOverrideStore::priority(Source source) {
  static constexpr int table[] = {4, 2, 3, 1, 0};
  return table[static_cast<int>(source)];
}

fs::path SystemIconOverrideStore::defaultDirectoryURL(const std::optional<std::string>& bundleIdentifier,
                                                      const platform::Paths& paths) {
  const bool local = bundleIdentifier && bundleIdentifier->ends_with(".Local");
  return paths.userApplicationSupport() / (local ? "Quillet Local" : "Quillet") / "SystemIcons";
}

fs::path SystemIconOverrideStore::defaultLegacyAssetsDirectoryURL(const platform::Paths& paths) {
  return paths.userApplicationSupport() / "Kavro" / "SystemIcons";
}

void SystemIconOverrideStore::requirePrivateDirectory() const {
  try {
    library::openPrivateDirectory(directoryURL);
  } catch (...) {
    throw StoreError(Kind::unsafeManagedDirectory);
  }
}

std::optional<platform::Bytes> SystemIconOverrideStore::readValidatedImage(const fs::path& fileURL) {
  platform::Bytes bytes;
  if (readBounded(fileURL, kMaximumOverrideImageBytes, bytes) != BoundedRead::ok || !isValidOverrideImage(bytes))
    return std::nullopt;
  return bytes;
}

// ---- Lock ----

SystemIconOverrideStore::ManifestLock::ManifestLock(const SystemIconOverrideStore& store) {
  store.requirePrivateDirectory();
  const std::string directory = rules::standardizedPath(store.directoryURL.string());
  FileDescriptor directoryFd{::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (directoryFd.fd < 0) throw StoreError(Kind::unsafeManagedDirectory);
  const std::string lockPath = (fs::path(directory) / store.lockFilename).string();
  FileDescriptor lockFd;
  try {
    lockFd.fd = library::lockFileWithinBound(store.lockFilename, directoryFd.fd, lockPath, store.lockWaitBound);
  } catch (const library::LockWaitExpired&) {
    throw StoreError::lockBusy(lockPath);
  } catch (...) {
    throw StoreError(Kind::unsafeManagedDirectory);
  }
  directoryFd_ = std::exchange(directoryFd.fd, -1);
  lockFd_ = std::exchange(lockFd.fd, -1);
}

SystemIconOverrideStore::ManifestLock::~ManifestLock() {
  ::flock(lockFd_, LOCK_UN);
  ::close(lockFd_);
  ::close(directoryFd_);
}

// ---- Loading ----

std::optional<SystemIconOverrideStore::Candidate> SystemIconOverrideStore::readCandidate(const fs::path& fileURL,
                                                                                         Source source, bool& tooLarge,
                                                                                         CopyState* state) const {
  CopyState ignored;
  CopyState& found = state ? *state : ignored;
  platform::Bytes bytes;
  switch (readBounded(fileURL, maximumSnapshotBytes, bytes)) {
    case BoundedRead::absent:
      found = CopyState::absent;
      return std::nullopt;
    case BoundedRead::unreadable:
      found = CopyState::unreadable;
      return std::nullopt;
    case BoundedRead::directory:
      found = CopyState::directory;
      return std::nullopt;
    case BoundedRead::overLimit:
      found = CopyState::tooLarge;
      tooLarge = true;
      return std::nullopt;
    case BoundedRead::ok:
      break;
  }
  found = CopyState::undecodable;
  auto snapshot = decodeSnapshot(bytes);
  if (!snapshot) return std::nullopt;
  found = CopyState::accepted;
  return Candidate{std::move(*snapshot), source, std::move(bytes)};
}

std::optional<std::string> SystemIconOverrideStore::keepCopyAside(const fs::path& fileURL, CopyState state) const {
  const char* why = nullptr;
  switch (state) {
    case CopyState::absent:
    case CopyState::accepted:
      return std::nullopt;
    case CopyState::directory:
      iconsLog().error("{} is a directory, not the system icon override metadata; it is left as it is",
                       {platform::pub(fileURL.string())});
      return std::nullopt;
    case CopyState::unreadable:
      why = "unreadable";
      break;
    case CopyState::tooLarge:
      why = "too-large";
      break;
    case CopyState::undecodable:
      why = "damaged";
      break;
  }
  library::DirectoryDescriptor directory = library::openPrivateDirectory(fileURL.parent_path());
  return library::keepDamagedFileAside(fileURL.filename().string(), directory.get(), why);
}

std::pair<SystemIconOverrideSnapshot, SystemIconOverrideStore::Source> SystemIconOverrideStore::loadBestCandidate() const {
  bool damagedCopySeen = false;
  return loadBestCandidate(damagedCopySeen);
}

std::pair<SystemIconOverrideSnapshot, SystemIconOverrideStore::Source> SystemIconOverrideStore::loadBestCandidate(
    bool& damagedCopySeen) const {
  requirePrivateDirectory();
  bool tooLarge = false;
  std::vector<Candidate> candidates;
  CopyState primaryState = CopyState::absent;
  CopyState backupState = CopyState::absent;
  if (auto c = readCandidate(primaryURL, Source::primary, tooLarge, &primaryState)) candidates.push_back(std::move(*c));
  if (auto c = readCandidate(backupURL, Source::backup, tooLarge, &backupState)) candidates.push_back(std::move(*c));
  // A copy that exists but was not accepted is kept before any repair or save can replace it.
  std::optional<std::string> primaryKeptAs;
  for (auto [url, state] : {std::pair{&primaryURL, primaryState}, std::pair{&backupURL, backupState}}) {
    if (state == CopyState::absent || state == CopyState::accepted) continue;
    damagedCopySeen = true;
    auto kept = keepCopyAside(*url, state);
    if (url == &primaryURL) primaryKeptAs = std::move(kept);
  }
  if (auto mirror = defaults->data(snapshotDefaultsKey)) {
    if (static_cast<std::int64_t>(mirror->size()) > maximumSnapshotBytes) {
      tooLarge = true;
    } else if (auto snapshot = decodeSnapshot(*mirror)) {
      candidates.push_back(Candidate{std::move(*snapshot), Source::defaultsSnapshot, std::move(*mirror)});
    }
  }
  if (!candidates.empty()) {
    std::size_t chosen = 0;
    for (std::size_t i = 1; i < candidates.size(); ++i) {
      const auto& a = candidates[i].snapshot;
      const auto& b = candidates[chosen].snapshot;
      if (a.revision > b.revision ||
          (a.revision == b.revision && priority(candidates[i].source) > priority(candidates[chosen].source)))
        chosen = i;
    }
    Candidate& best = candidates[chosen];
    if (best.source != Source::primary && primaryState != CopyState::directory) {
      try {
        writeManagedFile(best.bytes, primaryURL);
      } catch (...) {
        // The copy that was chosen is still returned; the next save writes the primary.
      }
    }
    return {std::move(best.snapshot), best.source};
  }
  if (tooLarge) throw StoreError(Kind::snapshotTooLarge);
  if (damagedCopySeen) {
    const bool primaryDamaged = primaryState != CopyState::absent;
    throw StoreError::damagedSnapshot((primaryDamaged ? primaryURL : backupURL).string(),
                                      primaryDamaged ? primaryKeptAs : std::nullopt,
                                      (primaryDamaged ? primaryState : backupState) == CopyState::directory);
  }
  Snapshot legacy = loadLegacySnapshot();
  if (!legacy.records.empty()) return {std::move(legacy), Source::legacyDefaults};
  return {Snapshot{}, Source::empty};
}

SystemIconOverrideSnapshot SystemIconOverrideStore::loadLegacySnapshot() const {
  Snapshot snapshot;
  auto dictionary = defaults->dictionary(legacyOverridesKey);
  if (!dictionary) return snapshot;
  for (const auto& [key, value] : *dictionary) {
    if (!value.as<std::string>()) return snapshot;
  }
  for (const auto& [identifier, value] : *dictionary) {  // std::map: ascending identifiers
    if (!isValidBundleIdentifier(identifier)) continue;
    const std::string path = rules::standardizedPath(*value.as<std::string>());
    if (!path.starts_with("/")) continue;
    auto target = resolveInstalledApplicationTarget(path, identifier, homeDirectory, paths);
    if (!target && applicationResolver) {
      if (auto url = applicationResolver(identifier)) target = resolveInstalledApplicationTarget(*url, identifier, homeDirectory, paths);
    }
    if (!target) continue;
    const std::string name = identifier + kManagedAssetSuffix;
    if (!library::isSafeManagedFilename(name)) throw StoreError(Kind::invalidBundleIdentifier);
    const fs::path inStore = directoryURL / name;
    const fs::path inLegacy = legacyAssetsDirectoryURL / name;
    bool fromLegacy = false;
    auto image = readValidatedImage(inStore);
    if (!image) {
      image = readValidatedImage(inLegacy);
      fromLegacy = true;
    }
    if (!image) continue;
    if (fromLegacy && rules::standardizedPath(inStore.string()) != rules::standardizedPath(inLegacy.string()))
      writeManagedFile(*image, inStore);
    snapshot.records[identifier] = SystemIconOverrideRecord{target->url, name, SystemIconOverrideRecord::State::active};
  }
  return snapshot;
}

std::vector<std::string> SystemIconOverrideStore::pendingDeletionsAfterDeleting(const Snapshot& snapshot) const {
  std::set<std::string> referenced;
  for (const auto& [key, record] : snapshot.records) referenced.insert(record.assetFilename);
  for (const auto& [key, record] : snapshot.pendingOverrides) referenced.insert(record.assetFilename);
  std::set<std::string> distinct(snapshot.pendingDeletionFilenames.begin(), snapshot.pendingDeletionFilenames.end());
  std::vector<std::string> kept;
  for (const std::string& name : distinct) {
    if (!library::isSafeManagedFilename(name) || referenced.count(name)) continue;
    try {
      library::removeFileDurably(name, directoryURL);
    } catch (...) {
      kept.push_back(name);
    }
  }
  return kept;
}

bool SystemIconOverrideStore::normalizeSnapshot(Snapshot& snapshot, bool deletesFiles) const {
  requirePrivateDirectory();
  bool changed = false;
  std::vector<std::string> kept =
      deletesFiles ? pendingDeletionsAfterDeleting(snapshot) : snapshot.pendingDeletionFilenames;
  if (kept != snapshot.pendingDeletionFilenames) {
    snapshot.pendingDeletionFilenames = std::move(kept);
    changed = true;
  }

  std::set<std::string> referenced;
  for (const auto& [key, record] : snapshot.records) referenced.insert(record.assetFilename);
  for (const auto& [key, record] : snapshot.pendingOverrides) referenced.insert(record.assetFilename);
  const std::set<std::string> queued(snapshot.pendingDeletionFilenames.begin(), snapshot.pendingDeletionFilenames.end());

  std::vector<std::string> names;
  {
    const std::string directory = rules::standardizedPath(directoryURL.string());
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) platform::throwPosixFileError(directory, errno);
    DIR* listing = ::fdopendir(fd);
    if (!listing) {
      const int code = errno;
      ::close(fd);
      platform::throwPosixFileError(directory, code);
    }
    errno = 0;
    while (dirent* entry = ::readdir(listing)) {
      if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    }
    const int code = errno;
    ::closedir(listing);
    if (code != 0) platform::throwPosixFileError(directory, code);
  }
  std::sort(names.begin(), names.end());

  for (const std::string& name : names) {
    if (platform::lowercasedPathExtension(name) != "png") continue;
    if (referenced.count(name) || queued.count(name)) continue;
    if (isManagedAssetFilename(name)) {
      // After a damaged copy the chosen snapshot may be older than what the user saved: keep every asset.
      if (!deletesFiles) continue;
      try {
        library::removeFileDurably(name, directoryURL);
      } catch (...) {
        snapshot.pendingDeletionFilenames.push_back(name);
      }
      changed = true;
      continue;
    }
    if (!name.ends_with(kManagedAssetSuffix)) continue;
    const std::string stem = name.substr(0, name.size() - 4);
    // A stray "<identifier>.png" is adopted only for an application without a saved record: a record already
    // names its own asset and state (a restored icon must not come back as active).
    if (!isValidBundleIdentifier(stem) || snapshot.pendingOverrides.count(stem) || snapshot.records.count(stem)) continue;
    if (!readValidatedImage(directoryURL / name) || !applicationResolver) continue;
    auto url = applicationResolver(stem);
    if (!url) continue;
    auto target = resolveInstalledApplicationTarget(*url, stem, homeDirectory, paths);
    if (!target) continue;
    snapshot.records[stem] =
        SystemIconOverrideRecord{rules::standardizedPath(target->url), name, SystemIconOverrideRecord::State::active};
    changed = true;
  }
  return changed;
}

std::pair<SystemIconOverrideSnapshot, SystemIconOverrideStore::Source> SystemIconOverrideStore::loadNormalizedSnapshot()
    const {
  bool damagedCopySeen = false;
  auto [snapshot, source] = loadBestCandidate(damagedCopySeen);
  const bool changed = normalizeSnapshot(snapshot, !damagedCopySeen);
  bool save = changed || source == Source::legacyDefaults;
  if (snapshot.schemaVersion < kCurrentOverrideSchemaVersion) {
    snapshot.schemaVersion = kCurrentOverrideSchemaVersion;
    save = true;
  }
  if (save) {
    snapshot.revision = nextRevision(snapshot.revision);
    saveSnapshot(snapshot);
  }
  return {std::move(snapshot), source};
}

std::pair<SystemIconOverrideSnapshot, SystemIconOverrideStore::Source> SystemIconOverrideStore::loadSnapshot() const {
  return withManifestLock([&] { return loadNormalizedSnapshot(); });
}

// ---- Saving ----

void SystemIconOverrideStore::saveSnapshot(const Snapshot& snapshot) const {
  if (snapshot.schemaVersion != kCurrentOverrideSchemaVersion) throw StoreError::unsupportedSchema(snapshot.schemaVersion);
  if (!isValidSnapshot(snapshot.schemaVersion, snapshot.records, snapshot.pendingOverrides,
                       snapshot.pendingDeletionFilenames))
    throw StoreError(Kind::invalidBundleIdentifier);
  const std::string encoded = encodeSnapshot(snapshot);
  if (static_cast<std::int64_t>(encoded.size()) > maximumSnapshotBytes) throw StoreError(Kind::snapshotTooLarge);
  requirePrivateDirectory();

  bool tooLarge = false;
  CopyState primaryState = CopyState::absent;
  CopyState backupState = CopyState::absent;
  auto primary = readCandidate(primaryURL, Source::primary, tooLarge, &primaryState);
  auto backup = readCandidate(backupURL, Source::backup, tooLarge, &backupState);
  // Nothing unreadable is replaced before it is kept (a second name already given is not given again).
  keepCopyAside(primaryURL, primaryState);
  keepCopyAside(backupURL, backupState);
  const bool primaryIsDirectory = primaryState == CopyState::directory;
  bool mirrorValid = false;
  if (auto mirror = defaults->data(snapshotDefaultsKey)) {
    if (static_cast<std::int64_t>(mirror->size()) > maximumSnapshotBytes) tooLarge = true;
    else mirrorValid = decodeSnapshot(*mirror).has_value();
  }
  if (primary) {
    writeManagedFile(primary->bytes, backupURL);
  } else if (primaryIsDirectory) {
    // The primary's name cannot be written: the change goes to the backup (and the mirror below).
    iconsLog().error("{} is a directory; the system icon overrides are saved to {} and the user defaults only",
                     {platform::pub(primaryURL.string()), platform::pub(backupURL.string())});
    writeManagedFile(view(encoded), backupURL);
  } else if (!backup) {
    if (tooLarge && !mirrorValid) throw StoreError(Kind::snapshotTooLarge);
    writeManagedFile(view(encoded), backupURL);
  }
  if (!primaryIsDirectory) writeManagedFile(view(encoded), primaryURL);

  platform::plist::Dictionary legacy;
  for (const auto& [key, path] : legacyOverridesDictionary(snapshot.records)) legacy[key] = path;
  platform::plist::Dictionary changes;
  changes[snapshotDefaultsKey] = platform::Bytes(encoded.begin(), encoded.end());
  changes[legacyOverridesKey] = std::move(legacy);
  defaults->setValues(std::move(changes));
}

void SystemIconOverrideStore::writeBackupSnapshot(const Snapshot& snapshot) const {
  const std::string encoded = encodeSnapshot(snapshot);
  if (static_cast<std::int64_t>(encoded.size()) > maximumSnapshotBytes) throw StoreError(Kind::snapshotTooLarge);
  writeManagedFile(view(encoded), backupURL);
}

void SystemIconOverrideStore::processPendingDeletions(Snapshot& snapshot) const {
  std::vector<std::string> kept = pendingDeletionsAfterDeleting(snapshot);
  if (kept == snapshot.pendingDeletionFilenames) return;
  snapshot.pendingDeletionFilenames = std::move(kept);
  snapshot.revision = nextRevision(snapshot.revision);
  saveSnapshot(snapshot);
}

void SystemIconOverrideStore::saveDurableChange(Snapshot& snapshot, bool writesBackup) const {
  snapshot.revision = nextRevision(snapshot.revision);
  saveSnapshot(snapshot);
  if (writesBackup) {
    try {
      writeBackupSnapshot(snapshot);
    } catch (...) {
    }
  }
  try {
    processPendingDeletions(snapshot);
  } catch (const std::exception& error) {
    // The change itself is saved; the names stay queued and the next load deletes them.
    iconsLog().error("Saved the system icon overrides but could not record the deleted assets: {}",
                     {platform::pub(library::failureDescription(error))});
  }
}

void SystemIconOverrideStore::writeManagedFile(platform::ByteView bytes, const fs::path& fileURL) const {
  requirePrivateDirectory();
  library::DirectoryDescriptor parent = library::openPrivateDirectory(fileURL.parent_path());
  library::writeFileAtomically(bytes, fileURL.filename().string(), parent.get());
}

}  // namespace quillet::systemicons
