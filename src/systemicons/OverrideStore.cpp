// The override store's persistence: directories, the lock, loading (candidates, choice, repair, legacy import,
// normalisation, migration) and saving.
#include "systemicons/OverrideStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <thread>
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

// Stops at the largest value instead of wrapping to 0, which would make the newest snapshot lose
// to every older copy in loadBestCandidate.
std::uint64_t nextRevision(std::uint64_t revision) { return revision == UINT64_MAX ? revision : revision + 1; }

// Closes the descriptor on every way out, exceptions included; -1 means none is held. A copy would
// close the same number twice, so ownership is handed over by exchanging fd for -1, as
// ManifestLock does.
struct FileDescriptor {
  int fd = -1;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

enum class BoundedRead { ok, absent, overLimit, unreadable, directory };

// Reads a regular file that is not a symbolic link, at most `limit` bytes.
BoundedRead readBounded(const fs::path& path, std::int64_t limit, platform::Bytes& out) {
  // O_NOFOLLOW makes a symbolic link at the last path component fail to open, and O_NONBLOCK keeps
  // a FIFO of that name from blocking the open before the file type is checked.
  FileDescriptor file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  // A parent that is not a directory counts as absent, like a missing file; other failures, such
  // as a denied permission, must stay distinct because a copy may well exist there.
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
      // The buffer may grow to one byte past the limit, which is how an oversized file shows
      // itself. With a limit of 120 and a size of 100, it grows to 121: a read of 0 then accepts
      // 100 bytes, while 21 more bytes fill it and give overLimit.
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

}  // namespace

// ---- What this process last read or wrote ----

struct SystemIconOverrideStore::CopyReading {
  CopyState state = CopyState::absent;
  // The exact bytes, for an accepted or an undecodable copy.
  std::shared_ptr<const platform::Bytes> bytes;
  // The decoded snapshot of an accepted copy.
  std::shared_ptr<const Snapshot> snapshot;
};

// Two things shared between the store and its ManifestLock: a small cache of decoded snapshots
// that outlives a hold, and the state of the copies on disk, which is believed only during the
// hold that recorded it.
struct SystemIconOverrideStore::KnownCopies {
  // A decoded, valid snapshot of the given bytes: met again, the bytes are compared instead of decoded.
  std::shared_ptr<const Snapshot> decode(platform::ByteView bytes) {
    {
      // The mutex covers the lookup but not the decoding below, so two threads may decode the same
      // bytes at once; remember then keeps a single entry for them.
      std::lock_guard guard(lock);
      for (const Decoded& entry : decoded) {
        if (entry.bytes->size() == bytes.size() && std::equal(bytes.begin(), bytes.end(), entry.bytes->begin()))
          return entry.snapshot;
      }
    }
    std::optional<Snapshot> snapshot = SystemIconOverrideStore::decodeSnapshot(bytes);  // throws unsupportedSchema
    // Undecodable bytes are not cached, so they are decoded again each time they are met.
    if (!snapshot) return nullptr;
    auto kept = std::make_shared<const Snapshot>(std::move(*snapshot));
    remember(std::make_shared<const platform::Bytes>(bytes.begin(), bytes.end()), kept);
    return kept;
  }
  void remember(std::shared_ptr<const platform::Bytes> bytes, std::shared_ptr<const Snapshot> snapshot) {
    std::lock_guard guard(lock);
    // An entry with equal bytes is dropped before the new one goes to the front, so duplicates
    // never push out other snapshots. A hit in decode does not move its entry: the order is that
    // of remembering, not of use.
    for (auto it = decoded.begin(); it != decoded.end(); ++it) {
      if (*it->bytes == *bytes) {
        decoded.erase(it);
        break;
      }
    }
    decoded.push_front(Decoded{std::move(bytes), std::move(snapshot)});
    if (decoded.size() > kCapacity) decoded.pop_back();
  }

  // The copies as this thread last read or wrote them while it holds the lock (nobody else writes them then).
  void beginHold() {
    // Readings from an earlier hold are forgotten here, since another process may have written the
    // files between the two holds.
    std::lock_guard guard(lock);
    holder = std::this_thread::get_id();
    primary.reset();
    backup.reset();
    validBase.reset();
  }
  void endHold() {
    std::lock_guard guard(lock);
    holder = std::thread::id();
    primary.reset();
    backup.reset();
    validBase.reset();
  }
  // True only on the thread that took the manifest lock; other threads get false and read the
  // files themselves. It takes the mutex, which is not recursive, so it has to be called before
  // the caller locks it.
  bool holding() {
    std::lock_guard guard(lock);
    return holder == std::this_thread::get_id();
  }

  // Enough for a load in which the primary, the backup and the defaults mirror all differ.
  static constexpr std::size_t kCapacity = 3;
  struct Decoded {
    std::shared_ptr<const platform::Bytes> bytes;
    std::shared_ptr<const Snapshot> snapshot;
  };
  std::mutex lock;
  std::deque<Decoded> decoded;
  std::thread::id holder;
  // An empty optional means not known in this hold, so the file has to be read; that differs from
  // a reading whose state is absent, which says the file was looked for and not found.
  std::optional<CopyReading> primary, backup;
  // The last snapshot that passed the rules in this hold (loaded or saved).
  std::shared_ptr<const Snapshot> validBase;
};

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
      lockWaitBound(c.lockWaitBound),
      known_(std::make_shared<KnownCopies>()) {}

std::shared_ptr<SystemIconOverrideStore> SystemIconOverrideStore::standard(
    const platform::Paths& paths, std::shared_ptr<platform::UserDefaults> defaults,
    ApplicationResolver applicationResolver, const std::optional<std::string>& mainBundleIdentifier) {
  Configuration configuration{defaultDirectoryURL(mainBundleIdentifier, paths), defaultLegacyAssetsDirectoryURL(paths),
                              std::move(defaults), std::move(applicationResolver),
                              platform::Paths::home().string(), paths};
  return std::make_shared<SystemIconOverrideStore>(std::move(configuration));
}

int SystemIconOverrideStore::priority(Source source) {
  // Indexed by the numeric value of Source, so the table has to follow the order of its
  // enumerators. The larger number wins when two candidates have the same revision.
  static constexpr int table[] = {4, 2, 3, 1, 0};
  return table[static_cast<int>(source)];
}

fs::path SystemIconOverrideStore::defaultDirectoryURL(const std::optional<std::string>& bundleIdentifier,
                                                      const platform::Paths& paths) {
  // An identifier ending in ".Local" gets a folder of its own, so that build and the ordinary one
  // do not share overrides. A missing identifier falls to the ordinary folder.
  const bool local = bundleIdentifier && bundleIdentifier->ends_with(".Local");
  return paths.userApplicationSupport() / (local ? "Quillet Local" : "Quillet") / "SystemIcons";
}

fs::path SystemIconOverrideStore::defaultLegacyAssetsDirectoryURL(const platform::Paths& paths) {
  return paths.userApplicationSupport() / "Kavro" / "SystemIcons";
}

void SystemIconOverrideStore::requirePrivateDirectory() const {
  try {
    // Opened for the check alone: the result is dropped, and every kind of failure becomes the one
    // error that callers expect.
    library::openPrivateDirectory(directoryURL);
  } catch (...) {
    throw StoreError(Kind::unsafeManagedDirectory);
  }
}

std::optional<platform::Bytes> SystemIconOverrideStore::readValidatedImage(const fs::path& fileURL) {
  platform::Bytes bytes;
  // A missing, oversized, linked or malformed file all give the same empty result, so callers can
  // treat it simply as no usable image.
  if (readBounded(fileURL, kMaximumOverrideImageBytes, bytes) != BoundedRead::ok || !isValidOverrideImage(bytes))
    return std::nullopt;
  return bytes;
}

// ---- Lock ----

SystemIconOverrideStore::ManifestLock::ManifestLock(const SystemIconOverrideStore& store) {
  store.requirePrivateDirectory();
  const std::string directory = rules::standardizedPath(store.directoryURL.string());
  // Local holders own both descriptors until the lock is taken: when a constructor throws, its
  // destructor does not run, so the members could not be relied on to close them.
  FileDescriptor directoryFd{::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (directoryFd.fd < 0) throw StoreError(Kind::unsafeManagedDirectory);
  const std::string lockPath = (fs::path(directory) / store.lockFilename).string();
  FileDescriptor lockFd;
  try {
    // An expired wait is reported as lockBusy, apart from the other failures, so that a caller can
    // tell a store in use from an unusable directory.
    lockFd.fd = library::lockFileWithinBound(store.lockFilename, directoryFd.fd, lockPath, store.lockWaitBound);
  } catch (const library::LockWaitExpired&) {
    throw StoreError::lockBusy(lockPath);
  } catch (...) {
    throw StoreError(Kind::unsafeManagedDirectory);
  }
  directoryFd_ = std::exchange(directoryFd.fd, -1);
  lockFd_ = std::exchange(lockFd.fd, -1);
  known_ = store.known_;
  // Begun only once the file lock is held, so that no reading made before the lock can pass for a
  // current one.
  known_->beginHold();
}

SystemIconOverrideStore::ManifestLock::~ManifestLock() {
  // The hold ends before the file lock is released. In the other order, another thread sharing
  // this store could take the lock and begin its own hold, which this call would then wipe out.
  known_->endHold();
  ::flock(lockFd_, LOCK_UN);
  ::close(lockFd_);
  ::close(directoryFd_);
}

// ---- Loading ----

SystemIconOverrideStore::CopyReading SystemIconOverrideStore::readCopy(const fs::path& fileURL) const {
  CopyReading reading;
  auto bytes = std::make_shared<platform::Bytes>();
  switch (readBounded(fileURL, maximumSnapshotBytes, *bytes)) {
    case BoundedRead::absent:
      reading.state = CopyState::absent;
      return reading;
    case BoundedRead::unreadable:
      reading.state = CopyState::unreadable;
      return reading;
    case BoundedRead::directory:
      reading.state = CopyState::directory;
      return reading;
    case BoundedRead::overLimit:
      reading.state = CopyState::tooLarge;
      return reading;
    case BoundedRead::ok:
      break;
  }
  try {
    // Three outcomes: a snapshot, null for bytes that cannot be decoded, or an exception. Bytes
    // already met in the cache are not decoded again.
    reading.snapshot = known_->decode(*bytes);
  } catch (const StoreError& error) {
    // Written by a newer version: refused, and kept under a second name before anything can replace it.
    if (error.kind() == Kind::unsupportedSchema) {
      library::DirectoryDescriptor directory = library::openPrivateDirectory(fileURL.parent_path());
      library::keepDamagedFileAside(fileURL.filename().string(), directory.get(), "newer-schema");
    }
    // Rethrown so that the whole load or save stops: falling back to an older backup would let the
    // next save replace the data of the newer version.
    throw;
  }
  reading.state = reading.snapshot ? CopyState::accepted : CopyState::undecodable;
  reading.bytes = std::move(bytes);
  return reading;
}

std::optional<SystemIconOverrideStore::Candidate> SystemIconOverrideStore::readCandidate(const fs::path& fileURL,
                                                                                         Source source, bool& tooLarge,
                                                                                         CopyState* state) const {
  CopyReading reading = readCopy(fileURL);
  if (state) *state = reading.state;
  // Set but never cleared, so a caller can pass the same flag for several copies and learn whether
  // one of them was too large.
  if (reading.state == CopyState::tooLarge) tooLarge = true;
  if (reading.state != CopyState::accepted) return std::nullopt;
  return Candidate{*reading.snapshot, source, *reading.bytes};
}

std::optional<std::string> SystemIconOverrideStore::keepCopyAside(const fs::path& fileURL, CopyState state) const {
  const char* why = nullptr;
  // Returns the second name given to a copy that could not be used, or nothing when there is no
  // file to keep. A directory is only logged, because it has no contents to set aside as a copy.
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
  // For callers that do not need to know about damage; the flag matters to loadNormalizedSnapshot,
  // which must not delete assets after it.
  bool damagedCopySeen = false;
  return loadBestCandidate(damagedCopySeen);
}

std::pair<SystemIconOverrideSnapshot, SystemIconOverrideStore::Source> SystemIconOverrideStore::loadBestCandidate(
    bool& damagedCopySeen) const {
  requirePrivateDirectory();
  // Both files are read before either is written, so the choice below rests on what was there
  // before any repair. A newer schema in either one throws here and nothing is repaired.
  CopyReading primary = readCopy(primaryURL);
  CopyReading backup = readCopy(backupURL);
  bool tooLarge = primary.state == CopyState::tooLarge || backup.state == CopyState::tooLarge;
  // A copy that exists but was not accepted is kept before any repair or save can replace it. A directory at
  // the backup's name holds no copy at all: it is logged and stands in nobody's way.
  std::optional<std::string> primaryKeptAs;
  for (CopyReading* copy : {&primary, &backup}) {
    const fs::path& url = copy == &primary ? primaryURL : backupURL;
    if (copy->state == CopyState::absent || copy->state == CopyState::accepted) continue;
    if (copy == &backup && copy->state == CopyState::directory) {
      keepCopyAside(url, copy->state);
      continue;
    }
    // Reported even when another copy is good enough to return, because that copy may be older
    // than the damaged one and may not name all assets in use.
    damagedCopySeen = true;
    auto kept = keepCopyAside(url, copy->state);
    if (copy == &primary) primaryKeptAs = std::move(kept);
  }
  struct Choice {
    std::shared_ptr<const Snapshot> snapshot;
    Source source;
    std::shared_ptr<const platform::Bytes> bytes;
  };
  std::vector<Choice> candidates;
  if (primary.state == CopyState::accepted) candidates.push_back({primary.snapshot, Source::primary, primary.bytes});
  if (backup.state == CopyState::accepted) candidates.push_back({backup.snapshot, Source::backup, backup.bytes});
  if (auto mirror = defaults->data(snapshotDefaultsKey)) {
    // The mirror in the user defaults is the third candidate. One that cannot be decoded is passed
    // over without counting as a damaged copy, but one with a newer schema still throws.
    if (static_cast<std::int64_t>(mirror->size()) > maximumSnapshotBytes) {
      tooLarge = true;
    } else if (auto snapshot = known_->decode(*mirror)) {
      candidates.push_back({std::move(snapshot), Source::defaultsSnapshot,
                            std::make_shared<const platform::Bytes>(std::move(*mirror))});
    }
  }
  const bool holding = known_->holding();
  // Captures by reference, so it records the primary as it stands after a repair. Outside a hold
  // nothing is recorded, since the files could change at any moment.
  const auto remember = [&](std::shared_ptr<const Snapshot> base) {
    if (!holding) return;
    std::lock_guard guard(known_->lock);
    known_->primary = primary;
    known_->backup = backup;
    known_->validBase = std::move(base);
  };
  if (!candidates.empty()) {
    // The highest revision wins and priority settles ties. With primary 7, backup 6 and mirror 8,
    // the index stays at 0 for the backup and moves to 2 for the mirror, whose bytes are then
    // written to the primary.
    std::size_t chosen = 0;
    for (std::size_t i = 1; i < candidates.size(); ++i) {
      const auto& a = *candidates[i].snapshot;
      const auto& b = *candidates[chosen].snapshot;
      if (a.revision > b.revision ||
          (a.revision == b.revision && priority(candidates[i].source) > priority(candidates[chosen].source)))
        chosen = i;
    }
    const Choice& best = candidates[chosen];
    // The chosen bytes are written unchanged, without encoding the snapshot again. A directory at
    // the primary's name cannot be replaced by a file, so no repair is tried there.
    if (best.source != Source::primary && primary.state != CopyState::directory) {
      try {
        writeManagedFile(*best.bytes, primaryURL);
        primary = CopyReading{CopyState::accepted, best.bytes, best.snapshot};
      } catch (...) {
        // The copy that was chosen is still returned; the next save writes the primary.
      }
    }
    remember(best.snapshot);
    // The source stays the one the snapshot was chosen from, even when the primary has just been
    // repaired from it.
    return {*best.snapshot, best.source};
  }
  // Reached only without a usable candidate. Both errors come before the legacy import: otherwise
  // an unreadable store would look like a new one, and the next save would start over from old or
  // empty data.
  if (tooLarge) throw StoreError(Kind::snapshotTooLarge);
  if (damagedCopySeen) {
    // No accepted copy is left at this point, so any state but absent means the primary is the
    // damaged one. It is named in preference to the backup, and only for it is the second name
    // passed on.
    const bool primaryDamaged = primary.state != CopyState::absent;
    throw StoreError::damagedSnapshot((primaryDamaged ? primaryURL : backupURL).string(),
                                      primaryDamaged ? primaryKeptAs : std::nullopt,
                                      (primaryDamaged ? primary.state : backup.state) == CopyState::directory);
  }
  // Without a base, the next save in this hold checks the whole snapshot instead of only its
  // changes.
  remember(nullptr);
  Snapshot legacy = loadLegacySnapshot();
  if (!legacy.records.empty()) return {std::move(legacy), Source::legacyDefaults};
  return {Snapshot{}, Source::empty};
}

SystemIconOverrideSnapshot SystemIconOverrideStore::loadLegacySnapshot() const {
  Snapshot snapshot;
  auto dictionary = defaults->dictionary(legacyOverridesKey);
  if (!dictionary) return snapshot;
  // One value that is not text rejects the whole dictionary, before any image is copied. It also
  // makes the dereference in the next loop valid.
  for (const auto& [key, value] : *dictionary) {
    if (!value.as<std::string>()) return snapshot;
  }
  for (const auto& [identifier, value] : *dictionary) {  // std::map: ascending identifiers
    if (!isValidBundleIdentifier(identifier)) continue;
    const std::string path = rules::standardizedPath(*value.as<std::string>());
    if (!path.starts_with("/")) continue;
    auto target = resolveInstalledApplicationTarget(path, identifier, homeDirectory, paths);
    // The saved path is tried first; the resolver is asked only when the application is no longer
    // found there, for instance after it was moved.
    if (!target && applicationResolver) {
      if (auto url = applicationResolver(identifier)) target = resolveInstalledApplicationTarget(*url, identifier, homeDirectory, paths);
    }
    if (!target) continue;
    const std::string name = identifier + kManagedAssetSuffix;
    if (!library::isSafeManagedFilename(name)) throw StoreError(Kind::invalidBundleIdentifier);
    const fs::path inStore = directoryURL / name;
    const fs::path inLegacy = legacyAssetsDirectoryURL / name;
    bool fromLegacy = false;
    // An image already in the store is preferred to the one in the legacy directory, so repeating
    // the import does not overwrite it.
    auto image = readValidatedImage(inStore);
    if (!image) {
      image = readValidatedImage(inLegacy);
      fromLegacy = true;
    }
    if (!image) continue;
    // The legacy directory defaults to the store's own, in which case there is nothing to copy.
    // The copy is made before the record is added, so a failed write leaves no record naming a
    // missing asset.
    if (fromLegacy && rules::standardizedPath(inStore.string()) != rules::standardizedPath(inLegacy.string()))
      writeManagedFile(*image, inStore);
    snapshot.records[identifier] = SystemIconOverrideRecord{target->url, name, SystemIconOverrideRecord::State::active};
  }
  return snapshot;
}

// Deletes the queued files and returns the names still to be deleted, sorted and without
// duplicates. Unsafe names and names that a record uses again leave the queue with their files
// untouched; only failed deletions stay. With a.png queued twice and b.png in use again, deleting
// a.png gives an empty queue.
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
  // The returned list is sorted, so a queue of b.png and a.png whose deletions both fail comes
  // back as a.png and b.png and counts as a change.
  if (kept != snapshot.pendingDeletionFilenames) {
    snapshot.pendingDeletionFilenames = std::move(kept);
    changed = true;
  }

  // Collected from saved and pending overrides alike: the asset of a pending override looks like
  // an orphan if only the saved records are considered.
  std::set<std::string> referenced;
  for (const auto& [key, record] : snapshot.records) referenced.insert(record.assetFilename);
  for (const auto& [key, record] : snapshot.pendingOverrides) referenced.insert(record.assetFilename);
  const std::set<std::string> queued(snapshot.pendingDeletionFilenames.begin(), snapshot.pendingDeletionFilenames.end());

  std::vector<std::string> names;
  {
    const std::string directory = rules::standardizedPath(directoryURL.string());
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) platform::throwPosixFileError(directory, errno);
    // On success the stream owns the descriptor and closedir closes it; on failure it is still
    // ours, and errno is saved before close can change it.
    DIR* listing = ::fdopendir(fd);
    if (!listing) {
      const int code = errno;
      ::close(fd);
      platform::throwPosixFileError(directory, code);
    }
    // readdir returns null both at the end and on an error, and only errno tells them apart. A
    // listing cut short must not pass for a complete one.
    errno = 0;
    while (dirent* entry = ::readdir(listing)) {
      if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    }
    const int code = errno;
    ::closedir(listing);
    if (code != 0) platform::throwPosixFileError(directory, code);
  }
  // readdir promises no order; sorting makes deletions and adoptions run in the same order each
  // time.
  std::sort(names.begin(), names.end());

  for (const std::string& name : names) {
    if (platform::lowercasedPathExtension(name) != "png") continue;
    if (referenced.count(name) || queued.count(name)) continue;
    if (isManagedAssetFilename(name)) {
      // After a damaged copy the chosen snapshot may be older than what the user saved: keep every asset.
      if (!deletesFiles) continue;
      try {
        // Reached by a managed asset that no record names and that is not queued. If it cannot be
        // deleted now it joins the queue, so a later load tries again.
        library::removeFileDurably(name, directoryURL);
      } catch (...) {
        snapshot.pendingDeletionFilenames.push_back(name);
      }
      changed = true;
      continue;
    }
    if (!name.ends_with(kManagedAssetSuffix)) continue;
    // The 4 is the length of ".png" and has to match the suffix tested above:
    // "org.example.App.png" has 19 characters and leaves the 15 of "org.example.App".
    const std::string stem = name.substr(0, name.size() - 4);
    // A stray "<identifier>.png" is adopted only for an application without a saved record: a record already
    // names its own asset and state (a restored icon must not come back as active).
    if (!isValidBundleIdentifier(stem) || snapshot.pendingOverrides.count(stem) || snapshot.records.count(stem)) continue;
    // The image is checked before the resolver is called, and without a resolver no stray file is
    // adopted, because its application cannot be located.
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
  // After a damaged copy, files are kept and the deletion queue is left as it is, though stray
  // images can still be adopted.
  const bool changed = normalizeSnapshot(snapshot, !damagedCopySeen);
  // An import from the legacy defaults is saved even if normalising changed nothing, so that the
  // next load finds a snapshot in the current form.
  bool save = changed || source == Source::legacyDefaults;
  if (snapshot.schemaVersion < kCurrentOverrideSchemaVersion) {
    snapshot.schemaVersion = kCurrentOverrideSchemaVersion;
    save = true;
  }
  if (save) {
    // Raised before saving so that the new snapshot outranks the copies it came from when
    // loadBestCandidate next compares them.
    snapshot.revision = nextRevision(snapshot.revision);
    saveSnapshot(snapshot);
  }
  return {std::move(snapshot), source};
}

std::pair<SystemIconOverrideSnapshot, SystemIconOverrideStore::Source> SystemIconOverrideStore::loadSnapshot() const {
  // One hold spans loading, normalising and saving, so no other process can write in between and
  // the save can reuse the readings of the load.
  return withManifestLock([&] { return loadNormalizedSnapshot(); });
}

// ---- Saving ----

void SystemIconOverrideStore::saveSnapshot(const Snapshot& snapshot) const {
  if (snapshot.schemaVersion != kCurrentOverrideSchemaVersion) throw StoreError::unsupportedSchema(snapshot.schemaVersion);
  const bool holding = known_->holding();
  std::shared_ptr<const Snapshot> base;
  std::optional<CopyReading> knownPrimary, knownBackup;
  if (holding) {
    std::lock_guard guard(known_->lock);
    base = known_->validBase;
    knownPrimary = known_->primary;
    knownBackup = known_->backup;
  }
  // What this operation loaded passed the rules: only what it changed is checked again.
  const bool valid = base ? isValidSnapshotChange(snapshot, *base)
                          : isValidSnapshot(snapshot.schemaVersion, snapshot.records, snapshot.pendingOverrides,
                                            snapshot.pendingDeletionFilenames);
  if (!valid) throw StoreError(Kind::invalidBundleIdentifier);
  const std::string encoded = encodeSnapshot(snapshot);
  // Checked before anything is written, so a snapshot that readCopy would later refuse as too
  // large never replaces a readable one.
  if (static_cast<std::int64_t>(encoded.size()) > maximumSnapshotBytes) throw StoreError(Kind::snapshotTooLarge);
  requirePrivateDirectory();

  // Within one hold the copies are as this operation last read or wrote them; otherwise they are read.
  CopyReading primary = knownPrimary ? *knownPrimary : readCopy(primaryURL);
  CopyReading backup = knownBackup ? *knownBackup : readCopy(backupURL);
  bool tooLarge = primary.state == CopyState::tooLarge || backup.state == CopyState::tooLarge;
  // Nothing unreadable is replaced before it is kept (a second name already given is not given again).
  keepCopyAside(primaryURL, primary.state);
  keepCopyAside(backupURL, backup.state);
  const bool primaryIsDirectory = primary.state == CopyState::directory;
  const bool backupIsDirectory = backup.state == CopyState::directory;
  // With neither file writable, the save is refused rather than leaving the change in the user
  // defaults alone.
  if (primaryIsDirectory && backupIsDirectory)
    throw StoreError::damagedSnapshot(primaryURL.string(), std::nullopt, true);
  // Only matters when neither file is accepted and something is too large. Decoding the mirror
  // also throws for a newer schema, which stops the save before a copy is replaced.
  bool mirrorValid = false;
  if (auto mirror = defaults->data(snapshotDefaultsKey)) {
    if (static_cast<std::int64_t>(mirror->size()) > maximumSnapshotBytes) tooLarge = true;
    else mirrorValid = known_->decode(*mirror) != nullptr;
  }

  const auto newBytes = std::make_shared<const platform::Bytes>(encoded.begin(), encoded.end());
  const auto newSnapshot = std::make_shared<const Snapshot>(snapshot);
  const CopyReading written{CopyState::accepted, newBytes, newSnapshot};
  // Writes one copy and then updates both the local reading and, during a hold, the shared one.
  // The write comes first: if it throws, both still describe the old file.
  const auto writeCopy = [&](const CopyReading& copy, const fs::path& url, CopyReading& at) {
    writeManagedFile(*copy.bytes, url);
    at = copy;
    if (holding) {
      std::lock_guard guard(known_->lock);
      (&at == &primary ? known_->primary : known_->backup) = copy;
    }
  };
  if (primary.state == CopyState::accepted) {
    // The previous snapshot becomes the backup, unless the backup already holds exactly those bytes.
    const bool same = backup.state == CopyState::accepted && *backup.bytes == *primary.bytes;
    // The backup is written before the primary, so an interrupted save leaves one complete
    // snapshot. Saving revision 8 over primary 7 and backup 6 first makes the backup 7, then the
    // primary 8.
    if (!same && !backupIsDirectory) writeCopy(primary, backupURL, backup);
  } else if (primaryIsDirectory) {
    // The primary's name cannot be written: the change goes to the backup (and the mirror below).
    iconsLog().error("{} is a directory; the system icon overrides are saved to {} and the user defaults only",
                     {platform::pub(primaryURL.string()), platform::pub(backupURL.string())});
    writeCopy(written, backupURL, backup);
  } else if (backup.state != CopyState::accepted) {
    // Neither file is usable here, so the new snapshot goes to both. An accepted backup beside an
    // unusable primary skips this branch and stays untouched, as the last good older copy.
    if (tooLarge && !mirrorValid) throw StoreError(Kind::snapshotTooLarge);
    if (!backupIsDirectory) writeCopy(written, backupURL, backup);
  }
  if (!primaryIsDirectory) writeCopy(written, primaryURL, primary);

  platform::plist::Dictionary legacy;
  // The identifier-to-path dictionary that loadLegacySnapshot reads is kept in step with the
  // records and set together with the mirror, after the files.
  for (const auto& [key, path] : legacyOverridesDictionary(snapshot.records)) legacy[key] = path;
  platform::plist::Dictionary changes;
  changes[snapshotDefaultsKey] = *newBytes;
  changes[legacyOverridesKey] = std::move(legacy);
  defaults->setValues(std::move(changes));
  known_->remember(newBytes, newSnapshot);
  if (holding) {
    std::lock_guard guard(known_->lock);
    // A second save in this hold, as processPendingDeletions may make, is then checked against
    // this snapshot instead of the one loaded.
    known_->validBase = newSnapshot;
  }
}

void SystemIconOverrideStore::writeBackupSnapshot(const Snapshot& snapshot) const {
  const bool holding = known_->holding();
  std::optional<CopyReading> knownPrimary, knownBackup;
  if (holding) {
    std::lock_guard guard(known_->lock);
    knownPrimary = known_->primary;
    knownBackup = known_->backup;
  }
  // The snapshot just saved is not encoded a second time, and a backup that holds its bytes is not rewritten.
  std::shared_ptr<const platform::Bytes> bytes;
  // saveSnapshot leaves the previous snapshot in the backup; this method replaces it with the
  // given one. When that is the known primary, its bytes are shared, which the pointer comparison
  // below relies on.
  if (knownPrimary && knownPrimary->state == CopyState::accepted && *knownPrimary->snapshot == snapshot) {
    bytes = knownPrimary->bytes;
  } else {
    const std::string encoded = encodeSnapshot(snapshot);
    bytes = std::make_shared<const platform::Bytes>(encoded.begin(), encoded.end());
  }
  if (static_cast<std::int64_t>(bytes->size()) > maximumSnapshotBytes) throw StoreError(Kind::snapshotTooLarge);
  // Relies on the reading from this hold; outside one, nothing is known and the backup is always
  // written.
  if (knownBackup && knownBackup->state == CopyState::accepted && *knownBackup->bytes == *bytes) return;
  writeManagedFile(*bytes, backupURL);
  if (holding) {
    std::lock_guard guard(known_->lock);
    // The same pointer means the bytes came from the primary's reading, so its decoded snapshot
    // fits the backup too. Otherwise there is no matching snapshot at hand and the reading is
    // dropped.
    if (knownPrimary && knownPrimary->bytes == bytes) known_->backup = *knownPrimary;
    else known_->backup.reset();  // read again when needed
  }
}

void SystemIconOverrideStore::processPendingDeletions(Snapshot& snapshot) const {
  std::vector<std::string> kept = pendingDeletionsAfterDeleting(snapshot);
  // Saves only when the queue changed, so an empty queue or one whose deletions all failed in
  // sorted order costs no extra revision.
  if (kept == snapshot.pendingDeletionFilenames) return;
  snapshot.pendingDeletionFilenames = std::move(kept);
  snapshot.revision = nextRevision(snapshot.revision);
  saveSnapshot(snapshot);
}

void SystemIconOverrideStore::saveDurableChange(Snapshot& snapshot, bool writesBackup) const {
  snapshot.revision = nextRevision(snapshot.revision);
  // A failure here reaches the caller, because the change is not fully saved. The steps after it
  // only tidy up: going from revision 7, this saves 8, and a changed deletion queue saves 9.
  saveSnapshot(snapshot);
  if (writesBackup) {
    try {
      // Done before the deletions, so that when it succeeds both files hold the new snapshot
      // before assets only the old one used are removed. A failure is ignored because the primary
      // save has already succeeded.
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
  // The file is written by name relative to this open directory, so the path is not looked up
  // again between the check and the write.
  library::DirectoryDescriptor parent = library::openPrivateDirectory(fileURL.parent_path());
  library::writeFileAtomically(bytes, fileURL.filename().string(), parent.get());
  // Clears what earlier interrupted writes of this same name left behind, once the new contents
  // are in place.
  library::removeInterruptedTemporaries(fileURL.filename().string(), parent.get());
}

}  // namespace quillet::systemicons
