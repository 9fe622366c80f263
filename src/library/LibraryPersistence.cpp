#include "library/LibraryPersistence.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <set>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "library/LibraryRecordFields.h"
#include "platform/Error.h"
#include "platform/Json.h"
#include "platform/UserDefaults.h"

namespace quillet::library {

using nlohmann::json;

// ---- document coding ------------------------------------------------------------------------------------------

// The document's fields, read and written from this list (platform/JsonFields.h); the icon list is given apart,
// so that a save can write the text it kept of it. Only the icons are required: a document without one of the
// others reads it as its default (a schema version of 1, a revision of 0, an empty list).
template <class Snapshot, class Icons, class Field>
void describeSnapshotFields(Snapshot& v, Icons& icons, Field&& field) {
  using platform::json::AbsentReads;
  using platform::json::AbsentReadsEmpty;
  field("schemaVersion", v.schemaVersion, AbsentReads<std::int64_t>{1});
  field("revision", v.revision, AbsentReadsEmpty{});
  field("icons", icons);
  field("recentStringIDs", v.recentStringIDs, AbsentReadsEmpty{});
  field("pendingDeletionFilenames", v.pendingDeletionFilenames, AbsentReadsEmpty{});
  field("pendingImports", v.pendingImports, AbsentReadsEmpty{});
  field("remoteFavorites", v.remoteFavorites, AbsentReadsEmpty{});
  field("localThemes", v.localThemes, AbsentReadsEmpty{});
  field("themeFavorites", v.themeFavorites, AbsentReadsEmpty{});
}

template <platform::json::FieldsOf<IconLibrarySnapshot> Self, class Field>
void describeFields(Self& v, Field&& field) {
  describeSnapshotFields(v, v.icons, field);
}

namespace {

// The place of the icon list, encoded apart: the writer writes its member's key and leaves the value out, and
// notes where the value goes.
struct IconListPlace {
  std::size_t* at;
};
void writeJson(platform::json::TextWriter& out, const IconListPlace& list) {
  out.encoded({});
  *list.at = out.size();
}

// The document to write: the snapshot with the place of its icon list.
struct SnapshotToWrite {
  const IconLibrarySnapshot& snapshot;
  IconListPlace icons;
};

template <platform::json::FieldsOf<SnapshotToWrite> Self, class Field>
void describeFields(Self& v, Field&& field) {
  describeSnapshotFields(v.snapshot, v.icons, field);
}

// Every field of the icon's list alike (an icon's == compares its id alone).
bool sameRecord(const Icon& a, const Icon& b) { return platform::json::fields::sameFields(a, b); }

// Brings the cache to the icon list: an icon that the cache holds in the same form at the place the walk has
// reached (or one further, after a removal) keeps its text; others are encoded. A list the cache holds as it is,
// icon by icon (the save of an unchanged list), leaves the cache as it stands. Returns the length of the list's
// text as encode() writes an array: "[" the elements, each as it is encoded alone, joined by "," "]".
std::size_t updateIconCache(const std::vector<Icon>& icons, std::vector<EncodedIcon>& cache) {
  std::size_t length = 2;
  if (icons.size() == cache.size()) {
    std::size_t same = 0;
    while (same < icons.size() && sameRecord(cache[same].icon, icons[same])) length += cache[same++].text.size() + 1;
    if (same == icons.size()) return icons.empty() ? length : length - 1;
  }
  std::vector<EncodedIcon> next;
  next.reserve(icons.size());
  std::size_t walk = 0;
  length = 2;
  for (const Icon& icon : icons) {
    if (walk < cache.size() && sameRecord(cache[walk].icon, icon)) {
      next.push_back(std::move(cache[walk++]));
    } else if (walk + 1 < cache.size() && sameRecord(cache[walk + 1].icon, icon)) {
      walk += 2;
      next.push_back(std::move(cache[walk - 1]));
    } else {
      next.push_back(EncodedIcon{icon, platform::json::encode(toJson(icon))});
    }
    length += next.back().text.size() + 1;
  }
  cache = std::move(next);
  return icons.empty() ? length : length - 1;
}

// The document: every key, in byte order, compact; the icon list from the cache where it holds an icon as it is.
EncodedSnapshot encodeSnapshotParts(const IconLibrarySnapshot& snapshot, std::vector<EncodedIcon>* cache = nullptr) {
  std::string uncached;
  std::size_t listLength = 0;
  if (cache == nullptr) {
    uncached = platform::json::encode(iconsToJson(snapshot.icons));
    listLength = uncached.size();
  } else {
    listLength = updateIconCache(snapshot.icons, *cache);
  }
  // The other members are written as text; the document's bytes are that text with the icon list put in its
  // place, each icon's text copied once, straight into the bytes written.
  platform::json::TextWriter out;
  std::size_t at = 0;
  platform::json::fields::writeRecord(out, SnapshotToWrite{snapshot, IconListPlace{&at}});
  const std::string around = out.take();
  EncodedSnapshot encoded;
  platform::Bytes& document = encoded.document;
  document.reserve(around.size() + listLength);
  document.insert(document.end(), around.begin(), around.begin() + static_cast<std::ptrdiff_t>(at));
  encoded.iconsAt = document.size();
  encoded.iconsSize = listLength;
  if (cache == nullptr) {
    document.insert(document.end(), uncached.begin(), uncached.end());
  } else {
    document.push_back('[');
    for (std::size_t i = 0; i < cache->size(); ++i) {
      if (i > 0) document.push_back(',');
      const std::string& text = (*cache)[i].text;
      document.insert(document.end(), text.begin(), text.end());
    }
    document.push_back(']');
  }
  document.insert(document.end(), around.begin() + static_cast<std::ptrdiff_t>(at), around.end());
  return encoded;
}

}  // namespace

platform::Bytes encodeSnapshot(const IconLibrarySnapshot& snapshot) { return encodeSnapshotParts(snapshot).document; }

namespace {

bool localThemesAreStorable(const std::vector<LocalIconTheme>& themes) {
  std::set<std::int64_t> ids;
  for (const auto& theme : themes) {
    if (!theme.isValid() || !ids.insert(theme.id).second) return false;
  }
  return true;
}

IconLibrarySnapshot decodeSnapshotDocument(const json& document) {
  IconLibrarySnapshot snapshot;
  // The integers of the top level follow the one number rule of every record.
  platform::json::fields::decodeRecord(document, "", snapshot);
  if (!localThemesAreStorable(snapshot.localThemes)) throw JsonFormatError("Invalid local themes");
  snapshot.remoteFavorites = normalizedRemoteFavorites(snapshot.remoteFavorites);
  snapshot.themeFavorites = normalizedThemeFavorites(snapshot.themeFavorites);
  return snapshot;
}

}  // namespace

std::optional<IconLibrarySnapshot> decodeSnapshotCandidate(platform::ByteView bytes) {
  json document;
  try {
    document = platform::json::parse(platform::stringFromBytes(bytes));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // The schema probe: a newer document is refused before anything else is read.
  if (document.is_object()) {
    std::optional<std::int64_t> version;
    try {
      version = platform::json::optional<std::int64_t>(document, "schemaVersion");
    } catch (const platform::json::DecodingError&) {
      // not a schema version: the document's decoding refuses it below
    }
    if (version && *version > kCurrentLibrarySchemaVersion) throw PersistenceError::unsupportedSchema(*version);
  }
  IconLibrarySnapshot snapshot;
  try {
    snapshot = decodeSnapshotDocument(document);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (snapshot.schemaVersion > kCurrentLibrarySchemaVersion) {
    throw PersistenceError::unsupportedSchema(snapshot.schemaVersion);
  }
  if (snapshot.schemaVersion < 1) return std::nullopt;
  return snapshot;
}

namespace IconLibraryPersistence {

namespace {

// The exclusive store lock: the private directory, and the lock file held with flock for the lifetime. The wait
// for another holder is bounded (LockWaitExpired names the lock file); a lock file that is no regular single-link
// file of the user is moved aside and made anew.
class StoreLock final {
 public:
  explicit StoreLock(const Configuration& configuration)
      : directory_(openPrivateDirectory(configuration.directoryURL)) {
    const std::string lockPath = (configuration.directoryURL / configuration.lockFilename).string();
    lockFd_ = lockFileWithinBound(configuration.lockFilename, directory_.get(), lockPath, configuration.lockWaitBound);
  }
  ~StoreLock() {
    ::flock(lockFd_, LOCK_UN);
    ::close(lockFd_);
  }
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  int directory() const { return directory_.get(); }

 private:
  DirectoryDescriptor directory_;
  int lockFd_ = -1;
};

struct Candidate {
  IconLibrarySnapshot snapshot;
  Source source;
  platform::Bytes data;
};

int priority(Source source) {
  switch (source) {
    case Source::primary:
      return 4;
    case Source::defaultsSnapshot:
      return 3;
    case Source::backup:
      return 2;
    case Source::legacyDefaults:
      return 1;
    case Source::empty:
      return 0;
  }
  return 0;
}

struct FileReading {
  std::optional<Candidate> candidate;
  bool tooLarge = false;
  bool damaged = false;
};

// Reads one stored document. Whatever is at the name and cannot be used (over the limit, no regular file, not
// decodable, of a newer schema) is kept under a second name first, before a repair or a save can replace it.
FileReading readStoredFile(const std::string& name, int directoryFd, std::int64_t limit, Source source) {
  FileReading reading;
  StoreFileRead read = readStoreFile(name, directoryFd, limit);
  if (std::holds_alternative<ManagedFileOverLimit>(read)) {
    reading.tooLarge = true;
    keepDamagedFileAside(name, directoryFd, "too-large");
  } else if (std::holds_alternative<ManagedFileNotRegular>(read)) {
    reading.damaged = true;
    keepDamagedFileAside(name, directoryFd, "unreadable");
  } else if (auto* bytes = std::get_if<platform::Bytes>(&read)) {
    std::optional<IconLibrarySnapshot> snapshot;
    try {
      snapshot = decodeSnapshotCandidate(*bytes);
    } catch (const PersistenceError& error) {
      if (error.kind() == PersistenceError::Kind::unsupportedSchema) keepDamagedFileAside(name, directoryFd, "newer-schema");
      throw;
    }
    if (snapshot) {
      reading.candidate = Candidate{std::move(*snapshot), source, std::move(*bytes)};
    } else {
      reading.damaged = true;
      keepDamagedFileAside(name, directoryFd, "damaged");
    }
  }
  return reading;
}

}  // namespace

Store::Store(Configuration configuration, platform::UserDefaults& defaults)
    : configuration_(std::move(configuration)), defaults_(defaults) {}

LoadResult Store::load() {
  StoreLock lock(configuration_);
  const auto limit = configuration_.maximumSnapshotBytes;
  std::vector<Candidate> candidates;
  bool tooLarge = false;
  bool damaged = false;
  written_.reset();
  std::uint64_t backupRevision = 0;
  for (auto [name, source] : {std::pair{configuration_.primaryFilename, Source::primary},
                              std::pair{configuration_.backupFilename, Source::backup}}) {
    FileReading reading = readStoredFile(name, lock.directory(), limit, source);
    tooLarge = tooLarge || reading.tooLarge;
    damaged = damaged || reading.damaged;
    if (reading.candidate) {
      if (source == Source::backup) backupRevision = reading.candidate->snapshot.revision;
      remember(reading.candidate->data, reading.candidate->snapshot.revision);
      candidates.push_back(std::move(*reading.candidate));
    }
  }
  if (auto mirror = defaults_.data(configuration_.snapshotDefaultsKey)) {
    if (static_cast<std::int64_t>(mirror->size()) > limit) {
      if (candidates.empty()) throw PersistenceError::snapshotTooLarge();
    } else if (auto snapshot = decodeSnapshotCandidate(*mirror)) {
      candidates.push_back(Candidate{std::move(*snapshot), Source::defaultsSnapshot, std::move(*mirror)});
    }
  }
  if (!candidates.empty()) {
    Candidate* winner = &candidates.front();
    for (auto& candidate : candidates) {
      if (candidate.snapshot.revision > winner->snapshot.revision ||
          (candidate.snapshot.revision == winner->snapshot.revision &&
           priority(candidate.source) > priority(winner->source))) {
        winner = &candidate;
      }
    }
    if (winner->source != Source::primary) {
      writeFileAtomically(winner->data, configuration_.primaryFilename, lock.directory());
      removeInterruptedTemporaries(configuration_.primaryFilename, lock.directory());
    }
    // The files as this load leaves them: the next save need not read them again while they stay so. The
    // winner's bytes and snapshot are handed over (the candidates go with this call).
    recordWritten(lock.directory(), winner->data, winner->snapshot.revision, backupRevision);
    return LoadResult{std::move(winner->snapshot), winner->source};
  }
  if (tooLarge) throw PersistenceError::snapshotTooLarge();
  if (damaged) throw PersistenceError::invalidSnapshot();
  // No document yet: remembered as such, so that a first document of another writer is noticed.
  if (FileState primary = stateOf(configuration_.primaryFilename, lock.directory()),
      backup = stateOf(configuration_.backupFilename, lock.directory());
      !primary.present && !backup.present) {
    written_ = WrittenFiles{std::move(primary), std::move(backup), {}, 0, 0, std::nullopt};
  }

  LoadResult result;
  result.snapshot.schemaVersion = kCurrentLibrarySchemaVersion;
  result.snapshot.revision = 0;
  result.source = Source::empty;
  if (auto recents = defaults_.array(configuration_.legacyRecentsKey)) {
    std::vector<std::string> texts;
    bool allText = true;
    for (const auto& value : *recents) {
      if (const auto* text = value.as<std::string>()) {
        texts.push_back(*text);
      } else {
        allText = false;
      }
    }
    if (allText) result.snapshot.recentStringIDs = std::move(texts);
  }
  if (auto legacy = defaults_.data(configuration_.legacyIconsKey);
      legacy && static_cast<std::int64_t>(legacy->size()) <= limit) {
    try {
      result.snapshot.icons = iconsFromJson(platform::json::parse(platform::stringFromBytes(*legacy)));
      result.source = Source::legacyDefaults;
    } catch (const std::exception&) {
      result.snapshot.icons.clear();
    }
  }
  return result;
}

// The save needs of each file only its bytes and, when it is a usable document, its revision.
Store::DocumentReading Store::readDocument(const std::string& name, int directoryFd) {
  DocumentReading reading;
  StoreFileRead read = readStoreFile(name, directoryFd, configuration_.maximumSnapshotBytes);
  if (std::holds_alternative<ManagedFileOverLimit>(read)) {
    reading.tooLarge = true;
    keepDamagedFileAside(name, directoryFd, "too-large");
  } else if (std::holds_alternative<ManagedFileNotRegular>(read)) {
    reading.damaged = true;
    keepDamagedFileAside(name, directoryFd, "unreadable");
  } else if (auto* bytes = std::get_if<platform::Bytes>(&read)) {
    if (auto revision = knownRevision(*bytes)) {
      reading.revision = *revision;
      reading.valid = true;
    } else {
      std::optional<IconLibrarySnapshot> snapshot;
      try {
        snapshot = decodeSnapshotCandidate(*bytes);
      } catch (const PersistenceError& error) {
        if (error.kind() == PersistenceError::Kind::unsupportedSchema)
          keepDamagedFileAside(name, directoryFd, "newer-schema");
        throw;
      }
      if (snapshot) {
        reading.revision = snapshot->revision;
        reading.valid = true;
        remember(*bytes, snapshot->revision);
      } else {
        reading.damaged = true;
        keepDamagedFileAside(name, directoryFd, "damaged");
      }
    }
    reading.data = std::move(*bytes);
  }
  return reading;
}

std::optional<std::uint64_t> Store::knownRevision(platform::ByteView bytes) {
  for (auto it = known_.begin(); it != known_.end(); ++it) {
    if (it->data.size() == bytes.size() && std::equal(bytes.begin(), bytes.end(), it->data.begin())) {
      const std::uint64_t revision = it->revision;
      std::rotate(known_.begin(), it, it + 1);  // most recently used first
      return revision;
    }
  }
  return std::nullopt;
}

void Store::remember(platform::ByteView bytes, std::uint64_t revision) {
  if (knownRevision(bytes)) return;
  known_.insert(known_.begin(), KnownDocument{platform::Bytes(bytes.begin(), bytes.end()), revision});
  if (known_.size() > kKnownDocuments) known_.pop_back();
}

void Store::save(const IconLibrarySnapshot& snapshot) {
  if (snapshot.schemaVersion != kCurrentLibrarySchemaVersion) {
    throw PersistenceError::unsupportedSchema(snapshot.schemaVersion);
  }
  if (!localThemesAreStorable(snapshot.localThemes)) throw PersistenceError::invalidSnapshot();
  EncodedSnapshot encoded = encodeSnapshotParts(snapshot, &encodedIcons_);
  const platform::Bytes& bytes = encoded.document;
  const auto limit = configuration_.maximumSnapshotBytes;
  if (static_cast<std::int64_t>(bytes.size()) > limit) throw PersistenceError::snapshotTooLarge();

  StoreLock lock(configuration_);
  if (filesAreAsWritten(lock.directory()) && written_->primary.present) {
    // Nobody replaced the files since this store's last save: their revisions and the primary's bytes are known.
    WrittenFiles previous = std::move(*written_);
    written_.reset();
    const std::uint64_t current = std::max(previous.primaryRevision, previous.backupRevision);
    if (snapshot.revision <= current) {
      written_ = std::move(previous);
      throw PersistenceError::staleRevision(current, snapshot.revision);
    }
    keepPrimaryAsBackup(previous.primaryData, lock.directory());
    writeFileAtomically(bytes, configuration_.primaryFilename, lock.directory());
    removeInterruptedTemporaries(configuration_.backupFilename, lock.directory());
    removeInterruptedTemporaries(configuration_.primaryFilename, lock.directory());
    recordWritten(lock.directory(), encoded.document, snapshot.revision, previous.primaryRevision);
    mirrorIntoDefaults(snapshot, encoded);
    return;
  }
  written_.reset();
  const DocumentReading primary = readDocument(configuration_.primaryFilename, lock.directory());
  const DocumentReading backup = readDocument(configuration_.backupFilename, lock.directory());
  std::uint64_t current = 0;
  if (primary.valid) current = std::max(current, primary.revision);
  if (backup.valid) current = std::max(current, backup.revision);
  bool mirrorUsable = false;
  if (auto mirror = defaults_.data(configuration_.snapshotDefaultsKey)) {
    if (static_cast<std::int64_t>(mirror->size()) > limit) {
      if (!primary.valid && !backup.valid) throw PersistenceError::snapshotTooLarge();
    } else if (primary.valid && *mirror == primary.data) {
      mirrorUsable = true;  // the same bytes as the primary: already counted
    } else if (auto stored = decodeSnapshotCandidate(*mirror)) {
      mirrorUsable = true;
      current = std::max(current, stored->revision);
    }
  }
  if (!primary.valid && !backup.valid && !mirrorUsable) {
    if (primary.tooLarge || backup.tooLarge) throw PersistenceError::snapshotTooLarge();
    if (primary.damaged || backup.damaged) throw PersistenceError::invalidSnapshot();
  }
  if (snapshot.revision <= current) throw PersistenceError::staleRevision(current, snapshot.revision);

  std::uint64_t backupRevision = backup.revision;
  if (primary.valid) {
    keepPrimaryAsBackup(primary.data, lock.directory());
    backupRevision = primary.revision;
  } else if (!backup.valid) {
    writeFileAtomically(bytes, configuration_.backupFilename, lock.directory());
    backupRevision = snapshot.revision;
  }
  writeFileAtomically(bytes, configuration_.primaryFilename, lock.directory());
  // What earlier writes cut short by a kill left behind.
  removeInterruptedTemporaries(configuration_.backupFilename, lock.directory());
  removeInterruptedTemporaries(configuration_.primaryFilename, lock.directory());
  recordWritten(lock.directory(), encoded.document, snapshot.revision, backupRevision);

  mirrorIntoDefaults(snapshot, encoded);
}

// The backup becomes the primary file as it stands, a file already written and synchronised: a second name of it
// (no byte written again), or, where the file system takes none, a copy of its bytes.
void Store::keepPrimaryAsBackup(const platform::Bytes& primaryData, int directoryFd) {
  if (linkFileAtomically(configuration_.primaryFilename, configuration_.backupFilename, directoryFd)) return;
  writeFileAtomically(primaryData, configuration_.backupFilename, directoryFd);
}

// The defaults mirror and the keys of earlier versions, written to the defaults file at once. When the recents
// hold an identifier the property list refuses (nothing is written then), the outcome is that of storing the
// keys one after the other: the mirror and the icon list are stored, then the refusal is thrown.
// The document is the one recordWritten kept, or the encoded one where it kept none.
void Store::mirrorIntoDefaults(const IconLibrarySnapshot& snapshot, const EncodedSnapshot& encoded) {
  const platform::Bytes& document = written_ ? written_->primaryData : encoded.document;
  const platform::ByteView icons = platform::ByteView(document).subspan(encoded.iconsAt, encoded.iconsSize);
  platform::plist::Array recents;
  recents.reserve(snapshot.recentStringIDs.size());
  for (const auto& id : snapshot.recentStringIDs) recents.emplace_back(id);
  auto documentAndIcons = [&] {
    platform::plist::Dictionary changes;
    changes.emplace(configuration_.snapshotDefaultsKey, platform::Bytes(document));
    changes.emplace(configuration_.legacyIconsKey, platform::Bytes(icons.begin(), icons.end()));
    return changes;
  };
  platform::plist::Dictionary changes = documentAndIcons();
  changes.emplace(configuration_.legacyRecentsKey, recents);
  try {
    defaults_.setValues(std::move(changes));
  } catch (const std::invalid_argument&) {
    defaults_.setValues(documentAndIcons());
    defaults_.set(configuration_.legacyRecentsKey, std::move(recents));
  }
  // While the defaults' generation stays this one, their mirror is still the document just written.
  if (written_) written_->mirrorGeneration = defaults_.generation();
}

Store::FileState Store::stateOf(const std::string& name, int directoryFd) {
  FileState state;
  const int fd = ::openat(directoryFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const bool absent = errno == ENOENT;
    state.present = !absent;
    if (!absent) state.version.size = -1;
    return state;
  }
  state.present = true;
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    state.version.size = -1;
    return state;
  }
  state.version = platform::versionOf(status);
  const std::int64_t count = std::min(state.version.size, kTailBytes);
  state.tail.resize(static_cast<std::size_t>(count));
  std::int64_t done = 0;
  while (done < count) {
    const ssize_t got = ::pread(fd, state.tail.data() + done, static_cast<std::size_t>(count - done),
                                static_cast<off_t>(state.version.size - count + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      state.version.size = -1;
      break;
    }
    done += got;
  }
  ::close(fd);
  return state;
}

bool Store::filesAreAsWritten(int directoryFd) {
  if (!written_) return false;
  if (stateOf(configuration_.primaryFilename, directoryFd) != written_->primary) return false;
  if (stateOf(configuration_.backupFilename, directoryFd) != written_->backup) return false;
  // The mirror is written after the files; one that differs from the last document came from elsewhere. It is
  // compared only when the defaults changed since (their generation moved): otherwise it is what was written.
  const std::uint64_t generation = defaults_.generation();
  if (written_->mirrorGeneration == generation) return true;
  const auto mirror = defaults_.data(configuration_.snapshotDefaultsKey);
  if (mirror && *mirror != written_->primaryData) return false;
  written_->mirrorGeneration = generation;
  return true;
}

void Store::recordWritten(int directoryFd, platform::Bytes& primaryData, std::uint64_t primaryRevision,
                          std::uint64_t backupRevision) {
  WrittenFiles files;
  files.primary = stateOf(configuration_.primaryFilename, directoryFd);
  files.backup = stateOf(configuration_.backupFilename, directoryFd);
  if (files.primary.version.size != static_cast<std::int64_t>(primaryData.size()) || files.backup.version.size < 0)
    return;
  files.primaryData = std::move(primaryData);
  files.primaryRevision = primaryRevision;
  files.backupRevision = backupRevision;
  written_ = std::move(files);
}

bool Store::changedSinceLastSave() {
  StoreLock lock(configuration_);
  return !filesAreAsWritten(lock.directory());
}

bool Store::primaryHolds(const IconLibrarySnapshot& snapshot) const {
  try {
    const platform::Bytes bytes = encodeSnapshot(snapshot);
    StoreLock lock(configuration_);
    ManagedFileRead read =
        readManagedFile(configuration_.primaryFilename, lock.directory(), configuration_.maximumSnapshotBytes);
    const auto* stored = std::get_if<platform::Bytes>(&read);
    return stored && *stored == bytes;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace IconLibraryPersistence

}  // namespace quillet::library
