#include "categories/OverridePersistence.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "library/DurableFiles.h"
#include "library/StoreLockGate.h"
#include "platform/Json.h"
#include "platform/JsonFields.h"
#include "platform/JsonRecordReader.h"
#include "platform/PropertyList.h"
#include "platform/UserDefaults.h"

namespace quillet::categories {

namespace json = platform::json;
using library::PersistenceError;

// A snapshot whose overrides stay where they are: what a save writes, without copying the overrides to write them.
struct OverrideSnapshotWriting {
  std::int64_t schemaVersion;
  std::uint64_t revision;
  const OverrideMap& overrides;
};

// The stored document's fields, listed once in the order the reader checks them: the file's writer and its reader
// both walk this list.
template <class Self, class Field>
  requires json::FieldsOf<Self, OverrideSnapshot> || json::FieldsOf<Self, OverrideSnapshotWriting>
void describeFields(Self& snapshot, Field&& field) {
  field("schemaVersion", snapshot.schemaVersion);
  field("revision", snapshot.revision);
  field("overrides", snapshot.overrides);
}

// ---- errors ----

OverridePersistence::StoreError::StoreError(Kind kind, const std::string& description)
    : platform::ErrorException(platform::Error{kStoreErrorDomain, static_cast<std::int64_t>(kind),
                                               nlohmann::json{{platform::kLocalizedDescriptionKey, description}},
                                               description}) {}

OverridePersistence::StoreError OverridePersistence::StoreError::unsupportedSchema(std::int64_t schema) {
  return StoreError(Kind::unsupportedSchema, "The saved category icon state was created by a newer " +
                                                 library::appDisplayName() + " version (schema " +
                                                 std::to_string(schema) + ").");
}
OverridePersistence::StoreError OverridePersistence::StoreError::invalidRecord(const std::string& key) {
  return StoreError(Kind::invalidRecord, "The saved category icon state contains an unsafe record for " + key + ".");
}
OverridePersistence::StoreError OverridePersistence::StoreError::staleRevision(std::uint64_t current,
                                                                               std::uint64_t expected) {
  return StoreError(Kind::staleRevision,
                    "The category icon state changed in another window or process (current revision " +
                        std::to_string(current) + ", expected " + std::to_string(expected) + ").");
}
OverridePersistence::StoreError OverridePersistence::StoreError::invalidSnapshot() {
  return StoreError(Kind::invalidSnapshot, "The saved category icon state is damaged. " + library::appDisplayName() +
                                               " kept it blocked so a system-wide override is not forgotten.");
}
OverridePersistence::StoreError OverridePersistence::StoreError::snapshotTooLarge() {
  return StoreError(Kind::snapshotTooLarge, "The saved category icon state exceeds its safety limit.");
}
OverridePersistence::StoreError OverridePersistence::StoreError::tooManyOverrides() {
  return StoreError(Kind::tooManyOverrides, "The saved category icon state contains too many overrides.");
}

// ---- the lock ----

// Holds the open directory and the exclusive flock on the lock file; both are released on destruction. A lock
// file that is not a regular single-link file of the user is moved aside and made anew; the lock is taken
// through the process's store lock gate: the wait for another holder is bounded (library::LockWaitExpired names
// the lock when it runs out), and inside a no-wait scope another process's hold gives library::StoreInUse at once.
class OverridePersistence::LockHold final {
 public:
  explicit LockHold(const OverridePersistence& store)
      : directory_(openDirectory(store)),
        hold_(store.lockFilename, directory_.get(), store.lockPath_,
              store.lockWaitBound, kCategoryStoreName) {}
  LockHold(const LockHold&) = delete;
  LockHold& operator=(const LockHold&) = delete;
  // The store's directory, open for as long as the lock is held.
  int directory() const { return directory_.get(); }

 private:
  static library::DirectoryDescriptor openDirectory(const OverridePersistence& store) {
    if (!store.lockFilenameSafe_) {
      throw PersistenceError::invalidManagedFilename(store.lockFilename);
    }
    return library::openPrivateDirectory(store.directoryURL);
  }

  library::DirectoryDescriptor directory_;
  library::StoreLockHold hold_;
};

// ---- construction ----

OverridePersistence::OverridePersistence(std::filesystem::path directoryURL,
                                         std::shared_ptr<platform::UserDefaults> defaults, std::string defaultsKey,
                                         WriteManagedAsset writeManagedAsset, std::string logSubsystem)
    : directoryURL(std::move(directoryURL)),
      defaults(std::move(defaults)),
      defaultsKey(std::move(defaultsKey)),
      writeManagedAsset(std::move(writeManagedAsset)),
      defaultWriter_([this] {
        using Writer = void (*)(platform::ByteView, const std::filesystem::path&);
        const Writer* writer = this->writeManagedAsset.target<Writer>();
        return writer && *writer == &OverridePersistence::defaultWriteManagedAsset;
      }()),
      lockPath_((this->directoryURL / lockFilename).string()),
      lockFilenameSafe_(library::isSafeManagedFilename(lockFilename)),
      storageLog_(std::move(logSubsystem), "storage") {}

void OverridePersistence::defaultWriteManagedAsset(platform::ByteView data, const std::filesystem::path& file) {
  library::DirectoryDescriptor directory = library::openPrivateDirectory(file.parent_path());
  library::writeFileAtomically(data, file.filename().string(), directory.get());
}

// ---- pure steps ----

void OverridePersistence::validate(const OverrideMap& overrides, const OverrideMap* checked) {
  if (overrides.size() > kMaximumOverrideCount) throw StoreError::tooManyOverrides();
  bool allKnown = true;
  auto hint = checked ? checked->begin() : OverrideMap::const_iterator{};
  for (const auto& [key, value] : overrides) {
    // Both maps are in key order: the entry of `checked` for this key, if any, is at or after the last one found.
    bool known = false;
    if (checked) {
      while (hint != checked->end() && hint->first < key) ++hint;
      known = hint != checked->end() && hint->first == key && sameOverrideIdentity(hint->second, value);
    }
    if (known ? !hasValidOverrideDetails(value) : !isValidOverrideEntry(key, value))
      throw StoreError::invalidRecord(key);
    allKnown = allKnown && known;
  }
  // Entries that all have the key and the helper identifier of distinct entries of `checked` (whose helper
  // identifiers are distinct) have distinct helper identifiers.
  if (allKnown && checked) return;
  // The identifiers stay in `overrides` for the whole check; the first entry (in key order) whose identifier an
  // earlier entry has is the one reported.
  std::vector<std::pair<std::string_view, const std::string*>> helperIdentifiers;
  helperIdentifiers.reserve(overrides.size());
  for (const auto& [key, value] : overrides) helperIdentifiers.emplace_back(value.effectiveHelperIdentifier(), &key);
  std::stable_sort(helperIdentifiers.begin(), helperIdentifiers.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  const std::string* repeated = nullptr;
  for (std::size_t i = 1; i < helperIdentifiers.size(); ++i) {
    if (helperIdentifiers[i].first != helperIdentifiers[i - 1].first) continue;
    const std::string* key = helperIdentifiers[i].second;
    if (repeated == nullptr || *key < *repeated) repeated = key;
  }
  if (repeated) throw StoreError::invalidRecord(*repeated);
}

platform::Bytes OverridePersistence::encodeSnapshot(std::uint64_t revision, const OverrideMap& overrides) {
  // Written straight from the values by the snapshot's field list, keys in byte order at every level, as the shared
  // encoder lays them out.
  json::TextWriter writer;
  // About the size the overrides take in the file, so that the text is laid out in one buffer.
  writer.reserve(256 + 384 * overrides.size());
  json::fields::writeRecord(writer, OverrideSnapshotWriting{1, revision, overrides});
  std::string text = writer.take();
  if (text.size() > static_cast<std::size_t>(kMaximumSnapshotBytes)) throw StoreError::snapshotTooLarge();
  return platform::bytesFromString(text);
}

OverrideSnapshot OverridePersistence::decodeSnapshot(platform::ByteView data) {
  nlohmann::json document;
  try {
    document = json::parse(platform::stringFromBytes(data));
  } catch (const json::DecodeError& error) {
    throw std::invalid_argument(error.what());
  }
  if (!document.is_object()) throw std::invalid_argument("not an object");
  // The schema probe: a newer schema is refused before anything else is looked at.
  std::optional<std::int64_t> probed;
  try {
    probed = json::optional<std::int64_t>(document, "schemaVersion");
  } catch (const json::DecodingError&) {
    // Not a schema number: the full decoding below refuses the document.
  }
  if (probed && *probed > 1) throw StoreError::unsupportedSchema(*probed);
  OverrideSnapshot snapshot;
  // Each override is read at its own path: "overrides.<content type>.<key>".
  json::reportedAs<std::invalid_argument>([&] { json::fields::decodeRecord(document, "", snapshot); });
  if (snapshot.schemaVersion != 1) throw std::invalid_argument("unsupported schema");
  return snapshot;
}

// ---- reading ----

std::shared_ptr<const OverridePersistence::KnownSnapshot> OverridePersistence::knownSnapshot() const {
  return known_.get();
}

void OverridePersistence::rememberSnapshot(platform::Bytes data, OverrideSnapshot snapshot) const {
  known_.set(std::make_shared<KnownSnapshot>(KnownSnapshot{std::move(data), std::move(snapshot)}));
}

void OverridePersistence::KnownSnapshotSlot::update(platform::Bytes data, std::uint64_t revision,
                                                    const OverrideMap& overrides) const {
  std::lock_guard guard(mutex_);
  if (!known_ || known_.use_count() != 1) {
    // Nothing known yet, or the known snapshot is in use elsewhere (a reader, or a copy of the store): a new one.
    known_ = std::make_shared<KnownSnapshot>(KnownSnapshot{std::move(data), OverrideSnapshot{1, revision, overrides}});
    return;
  }
  // Only this slot holds it, and every reader takes it under the mutex held here: changed where it is, in the
  // entries that differ, so that what stays the same is neither copied nor reallocated.
  known_->data = std::move(data);
  known_->snapshot.schemaVersion = 1;
  known_->snapshot.revision = revision;
  OverrideMap& held = known_->snapshot.overrides;
  auto at = held.begin();
  for (const auto& [key, value] : overrides) {
    while (at != held.end() && at->first < key) at = held.erase(at);
    if (at != held.end() && at->first == key) {
      assignChangedFields(at->second, value);
      ++at;
    } else {
      held.emplace_hint(at, key, value);
    }
  }
  held.erase(at, held.end());
}

OverridePersistence::CandidateState OverridePersistence::readCandidate(const std::string& filename, Source source,
                                                                       bool withOverrides, int directoryFd) const {
  library::ManagedFileRead read;
  try {
    library::DirectoryDescriptor opened;
    if (directoryFd < 0) {
      opened = library::openPrivateDirectory(directoryURL);
      directoryFd = opened.get();
    }
    read = library::readManagedFile(filename, directoryFd, maximumSnapshotBytes);
  } catch (const std::exception&) {
    struct stat info {};
    if (::stat((directoryURL / filename).c_str(), &info) == 0) return Invalid{};
    throw;
  }
  if (std::holds_alternative<library::ManagedFileAbsent>(read)) return Missing{};
  if (std::holds_alternative<library::ManagedFileOverLimit>(read)) {
    // Refused, and kept under a second name as well: whatever replaces it later cannot take it away.
    keepRefusedCopyAside(filename, "too-large");
    throw StoreError::snapshotTooLarge();
  }
  platform::Bytes data = std::move(std::get<platform::Bytes>(read));
  if (const std::shared_ptr<const KnownSnapshot> known = knownSnapshot(); known && known->data == data) {
    if (withOverrides) return Candidate{known->snapshot, std::move(data), source};
    return Candidate{OverrideSnapshot{known->snapshot.schemaVersion, known->snapshot.revision, {}}, std::move(data),
                     source};
  }
  OverrideSnapshot snapshot;
  try {
    snapshot = decodeSnapshot(data);
    validate(snapshot.overrides);
    rememberSnapshot(data, snapshot);
  } catch (const StoreError& error) {
    if (error.kind() == StoreError::Kind::unsupportedSchema) {
      keepRefusedCopyAside(filename, "newer-schema");
      throw;
    }
    return Invalid{};
  } catch (const std::exception&) {
    return Invalid{};
  }
  return Candidate{std::move(snapshot), std::move(data), source};
}

namespace {

// The candidate with the highest revision; the primary wins a tie.
const OverridePersistence::Candidate* chosen(const std::vector<const OverridePersistence::Candidate*>& valid) {
  const OverridePersistence::Candidate* best = nullptr;
  for (const auto* candidate : valid) {
    if (best == nullptr || candidate->snapshot.revision > best->snapshot.revision) best = candidate;
  }
  return best;
}

}  // namespace

OverrideSnapshot OverridePersistence::load() {
  OverrideSnapshot snapshot;
  {
    LockHold hold(*this);
    snapshot = loadLocked();
  }
  mirrorToDefaults(snapshot.overrides);
  return snapshot;
}

OverrideSnapshot OverridePersistence::loadLocked() {
  const CandidateState primary = readCandidate(primaryFilename, Source::primary);
  const CandidateState backup = readCandidate(backupFilename, Source::backup);
  keepInvalidCopiesAside(primary, backup);
  std::vector<const Candidate*> valid;
  if (const auto* candidate = std::get_if<Candidate>(&primary)) valid.push_back(candidate);
  if (const auto* candidate = std::get_if<Candidate>(&backup)) valid.push_back(candidate);

  if (valid.empty()) {
    if (std::holds_alternative<Invalid>(primary) || std::holds_alternative<Invalid>(backup)) {
      throw StoreError::invalidSnapshot();
    }
    const std::optional<platform::Bytes> mirror = defaults ? defaults->data(defaultsKey) : std::nullopt;
    if (!mirror) return OverrideSnapshot{};
    if (mirror->size() > static_cast<std::size_t>(maximumSnapshotBytes)) throw StoreError::snapshotTooLarge();
    OverrideMap overrides;
    try {
      overrides = json::decodeValue<OverrideMap>(json::parse(platform::stringFromBytes(*mirror)));
    } catch (const std::exception&) {
      throw StoreError::invalidSnapshot();
    }
    validate(overrides);
    const platform::Bytes data = encodeSnapshot(1, overrides);
    publish(data);
    repair(data, primaryFilename);
    return OverrideSnapshot{1, 1, std::move(overrides)};
  }

  const Candidate* best = chosen(valid);
  const auto* primaryCandidate = std::get_if<Candidate>(&primary);
  if (primaryCandidate == nullptr || primaryCandidate->data != best->data) repair(best->data, primaryFilename);
  const auto* backupCandidate = std::get_if<Candidate>(&backup);
  if (backupCandidate == nullptr || backupCandidate->data != best->data) repair(best->data, backupFilename);
  return best->snapshot;
}

// ---- saving ----

OverrideSnapshot OverridePersistence::save(OverrideMap overrides, std::uint64_t expectedRevision) {
  {
    // An entry whose content type, PNG name and helper identifier are those of the same key in the last snapshot
    // this store encoded or accepted (every entry of which passed validation) has its costly checks passed already.
    const std::shared_ptr<const KnownSnapshot> known = knownSnapshot();
    validate(overrides, known ? &known->snapshot.overrides : nullptr);
  }
  if (expectedRevision == UINT64_MAX) throw StoreError::invalidSnapshot();
  platform::Bytes data = encodeSnapshot(expectedRevision + 1, overrides);
  {
    LockHold hold(*this);
    saveLocked(expectedRevision, data, hold.directory());
  }
  // The encoding decodes to what it was made from (the field list writes and reads every field exactly), and the
  // overrides passed validation: the copies this save wrote are known when the next one reads them.
  known_.update(std::move(data), expectedRevision + 1, overrides);
  mirrorToDefaults(overrides);
  return OverrideSnapshot{1, expectedRevision + 1, std::move(overrides)};
}

void OverridePersistence::saveLocked(std::uint64_t expectedRevision, const platform::Bytes& data, int directoryFd) {
  // Both copies are read in the directory the lock was taken in.
  const CandidateState primary = readCandidate(primaryFilename, Source::primary, false, directoryFd);
  const CandidateState backup = readCandidate(backupFilename, Source::backup, false, directoryFd);
  keepInvalidCopiesAside(primary, backup);
  std::vector<const Candidate*> valid;
  if (const auto* candidate = std::get_if<Candidate>(&primary)) valid.push_back(candidate);
  if (const auto* candidate = std::get_if<Candidate>(&backup)) valid.push_back(candidate);
  std::uint64_t current = 0;
  if (valid.empty()) {
    if (std::holds_alternative<Invalid>(primary) || std::holds_alternative<Invalid>(backup)) {
      throw StoreError::invalidSnapshot();
    }
  } else {
    current = chosen(valid)->snapshot.revision;
  }
  if (current != expectedRevision) throw StoreError::staleRevision(current, expectedRevision);
  publish(data, directoryFd);
  repair(data, primaryFilename, directoryFd);
  // The store's lock is held: what an earlier write cut short left behind is no write under way. The save is
  // published by now, so tidying up never fails it. Once for this store: a write of its own that fails removes its
  // temporary itself, so only a process that ended in the middle of a write leaves one, and the next store opened
  // after it (this process's first save, or another's) removes it.
  if (sweptLeftovers_) return;
  try {
    library::removeInterruptedTemporaries(std::vector<std::string>{backupFilename, primaryFilename}, directoryFd);
    sweptLeftovers_ = true;
  } catch (const std::exception& failure) {
    storageLog_.error("Could not remove what interrupted category snapshot writes left: {}",
                      {platform::pub(failure.what())});
  }
}

void OverridePersistence::keepInvalidCopiesAside(const CandidateState& primary, const CandidateState& backup) {
  const bool primaryInvalid = std::holds_alternative<Invalid>(primary);
  const bool backupInvalid = std::holds_alternative<Invalid>(backup);
  if (!primaryInvalid && !backupInvalid) return;
  library::DirectoryDescriptor directory = library::openPrivateDirectory(directoryURL);
  if (primaryInvalid) library::keepDamagedFileAside(primaryFilename, directory.get());
  if (backupInvalid) library::keepDamagedFileAside(backupFilename, directory.get());
}

void OverridePersistence::keepRefusedCopyAside(const std::string& filename, const char* why) const {
  library::DirectoryDescriptor directory = library::openPrivateDirectory(directoryURL);
  library::keepDamagedFileAside(filename, directory.get(), why);
}

void OverridePersistence::publish(const platform::Bytes& data, int directoryFd) {
  try {
    writeCopy(data, backupFilename, directoryFd);
  } catch (const std::exception& failure) {
    const std::string description = failure.what();
    // The re-read's own failure takes the write's place.
    const CandidateState reread = readCandidate(backupFilename, Source::backup, false, directoryFd);
    const auto* candidate = std::get_if<Candidate>(&reread);
    if (candidate == nullptr || candidate->data != data) throw;
    storageLog_.error(
        "Category snapshot publication reported a late error after the authoritative file appeared: {}",
        {platform::pub(description)});
  }
}

void OverridePersistence::repair(const platform::Bytes& data, const std::string& filename, int directoryFd) {
  try {
    writeCopy(data, filename, directoryFd);
  } catch (const std::exception& failure) {
    storageLog_.error("Could not repair category icon snapshot {}: {}",
                      {platform::pub(filename), platform::pub(failure.what())});
  }
}

void OverridePersistence::writeCopy(const platform::Bytes& data, const std::string& filename, int directoryFd) const {
  // The default writer opens the file's directory (the store's) and replaces the file in it: here the same
  // replacement, in the store's directory already open (the one the lock was taken in).
  if (defaultWriter_ && directoryFd >= 0) {
    library::writeFileAtomically(data, filename, directoryFd);
    return;
  }
  writeManagedAsset(data, directoryURL / filename);
}

void OverridePersistence::mirrorToDefaults(const OverrideMap& overrides) {
  if (!defaults) return;
  try {
    const nlohmann::json object = json::fields::valueJson(overrides);
    defaults->set(defaultsKey, platform::plist::Value(platform::bytesFromString(json::encode(object))));
  } catch (const std::exception&) {
    // The mirror is a convenience copy; a failed encoding or write leaves the previous one.
  }
}

}  // namespace quillet::categories
