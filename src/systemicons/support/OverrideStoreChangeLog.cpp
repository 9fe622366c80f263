// The override store's change log: the checksummed records beside the saved copy, read, appended and folded into
// the copy.
#include "systemicons/support/OverrideStore.h"
#include "systemicons/support/OverrideStoreInternals.h"

#include "platform/JsonFields.h"
#include "platform/JsonRecordReader.h"

namespace quillet::systemicons {

// ---- The change log ----

namespace {

// "R <body bytes> <SHA-256 of the body>\n" <body> "\n"; the body is the removals (one JSON object of two sorted
// identifier arrays), "\n", and the change as a snapshot document of the entries it set.
constexpr std::size_t kChangeHeaderLimit = 96;

// The keys the change touched that `after` lacks (and had before), and the entries of `after` it set to other
// values than before: one look-up per touched key.
template <class Map, class Before>
void changedEntries(const Before& before, const Map& after, std::vector<std::string>& removed, Map& set) {
  for (const auto& [key, value] : before) {
    auto now = after.find(key);
    if (now == after.end()) {
      if (value) removed.push_back(key);
    } else if (!value || !(*value == now->second)) {
      set.emplace_hint(set.end(), *now);
    }
  }
}

ChangeRecord makeChange(const SystemIconOverrideStore::ChangeUndo& undo, const SystemIconOverrideSnapshot& after) {
  ChangeRecord change;
  change.set.revision = after.revision;
  change.set.schemaVersion = after.schemaVersion;
  change.set.pendingDeletionFilenames = after.pendingDeletionFilenames;
  changedEntries(undo.pendingOverrides, after.pendingOverrides, change.removedPendingOverrides,
                 change.set.pendingOverrides);
  changedEntries(undo.records, after.records, change.removedRecords, change.set.records);
  return change;
}

}  // namespace

// isValidSnapshotChange for the working state, made from a valid snapshot by `change` (makeChange's): only the
// entries it sets are checked, and each of their images and tokens is counted among all entries (an entry that
// did not change cannot collide with another that did not: the valid snapshot held both).
static bool isValidChange(const ChangeRecord& change, SystemIconOverrideStore::Working& working) {
  using Store = SystemIconOverrideStore;
  const SystemIconOverrideSnapshot& after = working.snapshot;
  working.index();
  for (const std::string& name : after.pendingDeletionFilenames) {
    if (!library::isSafeManagedFilename(name)) return false;
  }
  if (after.schemaVersion <= 2 ? !after.pendingOverrides.empty()
                               : after.pendingOverrides.size() > kMaximumPendingOverrides)
    return false;
  for (const auto& [key, record] : change.set.records) {
    if (!Store::isValidBundleIdentifier(key)) return false;
    if (record.assetFilename != key + kManagedAssetSuffix && !Store::isManagedAssetFilename(record.assetFilename))
      return false;
    if (!record.applicationPath.starts_with("/")) return false;
  }
  for (const auto& [key, record] : change.set.pendingOverrides) {
    if (!Store::isValidPendingRecord(key, record)) return false;
  }
  for (const auto& [key, record] : change.set.records) {
    if (working.uses(working.assetUses, record.assetFilename) != 1) return false;
  }
  for (const auto& [key, record] : change.set.pendingOverrides) {
    if (working.uses(working.assetUses, record.assetFilename) != 1) return false;
    if (working.uses(working.tokenUses, record.token) != 1) return false;
  }
  return true;
}

namespace {

std::string encodeChangeBody(const ChangeRecord& change) {
  return encodeChangeRemovals(change) + "\n" + SystemIconOverrideStore::encodeSnapshot(change.set);
}

std::string frameChange(const std::string& body) {
  return "R " + std::to_string(body.size()) + " " + platform::sha256Hex(std::string_view(body)) + "\n" + body + "\n";
}

// A record's body, or nothing when it is not one; throws unsupportedSchema for a change of a newer schema.
std::optional<ChangeRecord> decodeChangeBody(std::string_view body) {
  const auto newline = body.find('\n');
  if (newline == std::string_view::npos) return std::nullopt;
  ChangeRecord change;
  if (!decodeChangeRemovals(body.substr(0, newline), change)) return std::nullopt;
  const std::string_view document = body.substr(newline + 1);
  auto set = SystemIconOverrideStore::decodeSnapshot(
      platform::ByteView(reinterpret_cast<const std::uint8_t*>(document.data()), document.size()));
  if (!set || set->schemaVersion != kCurrentOverrideSchemaVersion) return std::nullopt;
  change.set = std::move(*set);
  return change;
}

bool parseHeader(std::string_view header, std::size_t& length, std::string& digest) {
  if (!header.starts_with("R ")) return false;
  header.remove_prefix(2);
  const auto space = header.find(' ');
  if (space == std::string_view::npos || space == 0 || space > 10) return false;
  const std::string_view number = header.substr(0, space);
  if (number.size() > 1 && number[0] == '0') return false;
  length = 0;
  for (char c : number) {
    if (c < '0' || c > '9') return false;
    length = length * 10 + static_cast<std::size_t>(c - '0');
  }
  digest = std::string(header.substr(space + 1));
  return SystemIconOverrideStore::isLowercaseHexDigest(digest);
}

}  // namespace

// A change record's removals: its two fields, listed once; the removals line's writer and reader walk the list
// (the record's set is the snapshot document after the line).
template <platform::json::FieldsOf<ChangeRecord> Self, class Field>
void describeFields(Self& change, Field&& field) {
  field("pendingOverrides", change.removedPendingOverrides);
  field("records", change.removedRecords);
}

std::string encodeChangeRemovals(const ChangeRecord& change) {
  platform::json::TextWriter out;
  platform::json::fields::writeRecord(out, change);
  return out.take();
}

bool decodeChangeRemovals(std::string_view line, ChangeRecord& change) {
  try {
    platform::json::fields::decodeRecord(platform::json::parse(line), "", change);
  } catch (const std::exception&) {
    return false;
  }
  for (const std::vector<std::string>* keys : {&change.removedPendingOverrides, &change.removedRecords}) {
    for (const std::string& key : *keys) {
      if (!SystemIconOverrideStore::isValidBundleIdentifier(key)) return false;
    }
  }
  return true;
}

SystemIconOverrideStore::ChangeLogReading SystemIconOverrideStore::readChangeLog() const {
  ChangeLogReading log;
  platform::Bytes bytes;
  const auto refuse = [&](const char* why) -> ChangeLogReading {
    library::DirectoryDescriptor directory = library::openPrivateDirectory(directoryURL);
    auto kept = library::keepDamagedFileAside(kOverrideChangeLogFilename, directory.get(), why);
    iconsLog().error("The system icon override changes in {} cannot be read; the file is kept as {}",
                     {platform::pub(changeLogURL.string()), platform::pub(kept.value_or("(not kept)"))});
    throw StoreError::damagedSnapshot(changeLogURL.string(), kept, false);
  };
  switch (readBounded(changeLogURL, 2 * maximumSnapshotBytes, bytes, &log.mark)) {
    case BoundedRead::absent:
      return log;
    case BoundedRead::directory:
      throw StoreError::damagedSnapshot(changeLogURL.string(), std::nullopt, true);
    case BoundedRead::unreadable:
      return refuse("unreadable");
    case BoundedRead::overLimit:
      return refuse("too-large");
    case BoundedRead::ok:
      break;
  }
  log.exists = true;
  log.fileBytes = bytes.size();
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const std::string_view rest = text.substr(at);
    const auto newline = rest.substr(0, kChangeHeaderLimit).find('\n');
    // Something that is no record: the end of a write cut short when no record starts after it.
    const auto last = [&] { return rest.find("\nR ") == std::string_view::npos; };
    std::size_t length = 0;
    std::string digest;
    if (newline == std::string_view::npos || !parseHeader(rest.substr(0, newline), length, digest)) {
      if (last()) break;
      return refuse("damaged");
    }
    const std::size_t end = newline + 1 + length + 1;
    if (end > rest.size()) {
      if (last()) break;  // the last record, cut short
      return refuse("damaged");
    }
    const std::string_view body = rest.substr(newline + 1, length);
    if (rest[end - 1] != '\n' || platform::sha256Hex(body) != digest) {
      if (end == rest.size()) break;
      return refuse("damaged");
    }
    std::optional<ChangeRecord> change;
    try {
      change = decodeChangeBody(body);
    } catch (const StoreError& error) {
      if (error.kind() == Kind::unsupportedSchema) {
        library::DirectoryDescriptor directory = library::openPrivateDirectory(directoryURL);
        library::keepDamagedFileAside(kOverrideChangeLogFilename, directory.get(), "newer-schema");
      }
      throw;
    }
    if (!change) return refuse("damaged");
    if (!log.records.empty() && change->set.revision != log.lastRevision() + 1) return refuse("damaged");
    log.records.push_back(std::make_shared<const ChangeRecord>(std::move(*change)));
    at += end;
  }
  log.intactSize = at;
  if (at < bytes.size()) {
    bytes.resize(at);
    log.intactBytes = std::make_shared<const platform::Bytes>(std::move(bytes));
  }
  return log;
}

SystemIconOverrideSnapshot SystemIconOverrideStore::replayChanges(const Snapshot& validBase,
                                                                  const ChangeLogReading& log) const {
  const auto refuse = [&] { refuseUnfollowedChanges(*this); };
  Snapshot snapshot = validBase;
  bool applied = false;
  for (const auto& record : log.records) {
    const ChangeRecord& change = *record;
    // Records the copy already holds (it was written after them) are skipped by revision.
    if (change.set.revision <= snapshot.revision) continue;
    if (change.set.revision != snapshot.revision + 1) refuse();
    for (const std::string& key : change.removedPendingOverrides) snapshot.pendingOverrides.erase(key);
    for (const std::string& key : change.removedRecords) snapshot.records.erase(key);
    for (const auto& [key, record] : change.set.pendingOverrides) snapshot.pendingOverrides[key] = record;
    for (const auto& [key, record] : change.set.records) snapshot.records[key] = record;
    snapshot.pendingDeletionFilenames = change.set.pendingDeletionFilenames;
    snapshot.revision = change.set.revision;
    applied = true;
  }
  if (applied &&
      (snapshot.schemaVersion != kCurrentOverrideSchemaVersion || !isValidSnapshotChange(snapshot, validBase)))
    refuse();
  return snapshot;
}

bool SystemIconOverrideStore::recordChange(Change& changed) const {
  if (changeLogFoldBytes && *changeLogFoldBytes <= 0) return false;
  if (!known_->holding()) return false;
  const Snapshot& snapshot = changed.working_->snapshot;
  std::shared_ptr<const Snapshot> base, candidate;
  std::shared_ptr<ChangeLogReading> log;
  std::optional<CopyReading> primary, backup;
  {
    std::lock_guard guard(known_->lock);
    base = known_->validBase;
    candidate = known_->candidate;
    log = known_->changeLog;
    primary = known_->primary;
    backup = known_->backup;
  }
  // Only a change of the valid state this hold loaded (the working state, changed in place), by one revision,
  // while the primary and the backup both hold valid copies of the same schema (a store with a damaged or
  // blocked copy saves whole, which repairs it).
  if (!base || base.get() != &snapshot || !candidate || !log || !primary || primary->state != CopyState::accepted ||
      !backup || backup->state != CopyState::accepted)
    return false;
  const std::uint64_t baseRevision = changed.undo_.revision;
  if (snapshot.schemaVersion != kCurrentOverrideSchemaVersion || snapshot.revision != baseRevision + 1) return false;
  ChangeRecord change = makeChange(changed.undo_, snapshot);
  if (!isValidChange(change, *changed.working_)) throw StoreError(Kind::invalidBundleIdentifier);
  requirePrivateDirectory();
  const std::string frame = frameChange(encodeChangeBody(change));
  // The document the records stand for must stay writable: its size, from the sizes of the entries the working
  // state keeps in step (nothing is encoded whole).
  if (static_cast<std::int64_t>(changed.working_->encodedSize()) > maximumSnapshotBytes)
    throw StoreError(Kind::snapshotTooLarge);
  // The directory the lock opened for this hold (recordChange runs only in one).
  const int directory = known_->directoryOfHold();
  if (directory < 0) return false;
  std::shared_ptr<ChangeLogReading> next;
  std::optional<OverrideFileMark> appendedMark;
  const bool follows = log->exists && !log->records.empty() && log->lastRevision() == baseRevision;
  if (follows && log->fileBytes == log->intactSize) {
    // Appended and synced: the change is durable once fsync returns.
    FileDescriptor file{::openat(directory, kOverrideChangeLogFilename,
                                 O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
    if (file.fd < 0) platform::throwPosixFileError(changeLogURL.string(), errno);
    struct stat status {};
    if (::fstat(file.fd, &status) != 0) platform::throwPosixFileError(changeLogURL.string(), errno);
    if (!S_ISREG(status.st_mode) || static_cast<std::size_t>(status.st_size) != log->fileBytes)
      throw StoreError::damagedSnapshot(changeLogURL.string(), std::nullopt, false);
    // A change that fails is not left to a later load: the file is cut back to its records before it.
    const auto fail = [&](int code) {
      if (::ftruncate(file.fd, static_cast<off_t>(log->fileBytes)) == 0) ::fsync(file.fd);
      platform::throwPosixFileError(changeLogURL.string(), code);
    };
    std::size_t done = 0;
    while (done < frame.size()) {
      const ssize_t count = ::write(file.fd, frame.data() + done, frame.size() - done);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) fail(count < 0 ? errno : EIO);
      done += static_cast<std::size_t>(count);
    }
    if (platform::filecalls::fsync(file.fd) != 0) fail(errno);
    // The file's mark, from the descriptor it was appended through: its last bytes are the ones it ended in
    // before, followed by the record (when the mark it had before is known).
    if (log->mark && log->mark->present && log->mark->version.size == static_cast<std::int64_t>(log->fileBytes)) {
      appendedMark = identityMark(file.fd);
      if (appendedMark && appendedMark->version.size == static_cast<std::int64_t>(log->fileBytes + frame.size())) {
        platform::Bytes tail = log->mark->tail;
        tail.insert(tail.end(), frame.begin(), frame.end());
        takeTail(*appendedMark, tail);
      } else {
        appendedMark.reset();
      }
    }
    // The reading of the file grows in place (nothing else holds it while this hold runs).
    next = log;
    next->intactSize = log->intactSize + frame.size();
  } else {
    // A new file (or one whose records the copies already hold, or that a torn record ends): written whole,
    // the intact records that still count kept before the new one.
    platform::Bytes bytes;
    next = std::make_shared<ChangeLogReading>();
    if (follows) {
      if (log->intactBytes) bytes = *log->intactBytes;
      if (bytes.size() != log->intactSize)
        throw StoreError::damagedSnapshot(changeLogURL.string(), std::nullopt, false);
      next->records = log->records;
    }
    bytes.insert(bytes.end(), frame.begin(), frame.end());
    library::writeFileAtomically(bytes, kOverrideChangeLogFilename, directory);
    library::removeInterruptedTemporaries(kOverrideChangeLogFilename, directory);
    next->intactSize = bytes.size();
  }
  // Durable: the change stays, and what it replaced is what a fold needs for the backup.
  changed.kept_ = true;
  next->exists = true;
  next->fileBytes = next->intactSize;
  next->intactBytes.reset();
  next->mark = appendedMark ? std::move(appendedMark) : markAt(changeLogURL, directory);
  next->records.push_back(std::make_shared<const ChangeRecord>(std::move(change)));
  {
    std::lock_guard guard(known_->lock);
    known_->changeLog = std::move(next);
    known_->lastUndo = std::make_shared<const ChangeUndo>(std::move(changed.undo_));
  }
  return true;
}

void SystemIconOverrideStore::saveChange(Change& change) const {
  if (recordChange(change)) return;
  saveSnapshot(change.working_->snapshot);
  change.kept_ = true;
}

void SystemIconOverrideStore::foldChangesIfDue() const {
  if (!known_->holding()) return;
  std::shared_ptr<const Snapshot> current;
  std::shared_ptr<const ChangeUndo> undo;
  std::shared_ptr<ChangeLogReading> log;
  std::optional<CopyReading> primary;
  {
    std::lock_guard guard(known_->lock);
    current = known_->validBase;
    undo = known_->lastUndo;
    log = known_->changeLog;
    primary = known_->primary;
  }
  if (!current || !log || !log->exists || log->records.empty() || log->lastRevision() != current->revision) return;
  std::int64_t bound = 0;
  if (changeLogFoldBytes) {
    bound = *changeLogFoldBytes;
  } else {
    // A fold writes the backup, the primary and the defaults file; folding once the records outweigh a third
    // of that keeps what a change costs within four times its record.
    std::error_code ignored;
    const auto defaultsBytes = static_cast<std::int64_t>(fs::file_size(defaults->filePath(), ignored));
    const std::int64_t documentBytes =
        primary && primary->bytes ? static_cast<std::int64_t>(primary->bytes->size()) : 0;
    bound = std::clamp<std::int64_t>((2 * documentBytes + (ignored ? 0 : defaultsBytes)) / 3,
                                     kOverrideChangeLogMinimumFoldBytes, maximumSnapshotBytes);
  }
  if (static_cast<std::int64_t>(log->fileBytes) <= bound) return;
  try {
    // The state before the last change: the current one with what that change replaced put back.
    std::shared_ptr<const Snapshot> previous;
    if (undo) {
      auto before = std::make_shared<Snapshot>(*current);
      for (const auto& [key, value] : undo->pendingOverrides) {
        if (value) before->pendingOverrides.insert_or_assign(key, *value);
        else before->pendingOverrides.erase(key);
      }
      for (const auto& [key, value] : undo->records) {
        if (value) before->records.insert_or_assign(key, *value);
        else before->records.erase(key);
      }
      if (undo->pendingDeletionFilenames) before->pendingDeletionFilenames = *undo->pendingDeletionFilenames;
      before->revision = undo->revision;
      previous = std::move(before);
    }
    writeWholeSnapshot(*current, previous);
  } catch (const std::exception& error) {
    // The changes are durable as records; the next change tries the fold again.
    iconsLog().error("Could not fold the system icon override changes into the manifest: {}",
                     {platform::pub(library::failureDescription(error))});
  }
}

void SystemIconOverrideStore::removeChangeLog() const {
  std::shared_ptr<const ChangeLogReading> log;
  const bool holding = known_->holding();
  if (holding) {
    std::lock_guard guard(known_->lock);
    log = known_->changeLog;
  }
  struct stat status {};
  if (log ? log->exists : ::lstat(changeLogURL.c_str(), &status) == 0) {
    try {
      library::removeFileDurably(kOverrideChangeLogFilename, directoryURL);
    } catch (const std::exception& error) {
      // Its records are all older than the documents now: the next load skips them.
      iconsLog().error("Could not remove the folded system icon override changes: {}",
                       {platform::pub(library::failureDescription(error))});
      if (holding) {
        std::lock_guard guard(known_->lock);
        known_->changeLog.reset();
      }
      return;
    }
  }
  if (holding) {
    auto removed = std::make_shared<ChangeLogReading>();
    if (std::optional<OverrideFileMark> mark = markAt(changeLogURL, known_->directoryOfHold()); mark && !mark->present) removed->mark = mark;
    std::lock_guard guard(known_->lock);
    known_->changeLog = std::move(removed);
    known_->lastUndo.reset();
  }
}

}  // namespace quillet::systemicons
