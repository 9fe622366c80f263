// The snapshot format: validation rules, coding, asset images and the legacy mirror.
#include <algorithm>
#include <set>
#include <string_view>
#include <unordered_set>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "library/DurableFiles.h"
#include "platform/Crypto.h"
#include "platform/Json.h"
#include "platform/JsonFields.h"
#include "platform/JsonRecordReader.h"
#include "platform/Unicode.h"
#include "platform/qt/ImageReader.h"
#include "systemicons/support/OverrideStore.h"

namespace quillet::systemicons {

using nlohmann::json;

// The two states, texts of their own in the entries' field lists.
json jsonOf(SystemIconOverrideRecord::State state) { return json(stateText(state)); }
void writeJson(platform::json::TextWriter& out, SystemIconOverrideRecord::State state) { out.string(stateText(state)); }
// The text must match one of the four state names exactly, case included. An unknown text is a
// decoding error, which decodeDocument turns into Unreadable, so one odd state makes the whole
// snapshot unreadable rather than dropping that entry. The dereference below relies on
// dataCorrupted not returning.
void decode(const json& j, const platform::json::CodingPath& path, SystemIconOverrideRecord::State& out) {
  std::string text;
  platform::json::decode(j, path, text);
  const auto parsed = recordStateFromText(text);
  if (!parsed) platform::json::dataCorrupted(path, "Cannot initialize State from invalid String value " + text);
  out = *parsed;
}
json jsonOf(SystemIconOverridePendingRecord::RecoveryState state) { return json(recoveryStateText(state)); }
void writeJson(platform::json::TextWriter& out, SystemIconOverridePendingRecord::RecoveryState state) {
  out.string(recoveryStateText(state));
}
// The accepted texts are spelled out here and again in recoveryStateText; both must change
// together, or a written snapshot could not be read back.
void decode(const json& j, const platform::json::CodingPath& path,
            SystemIconOverridePendingRecord::RecoveryState& out) {
  using RecoveryState = SystemIconOverridePendingRecord::RecoveryState;
  std::string text;
  platform::json::decode(j, path, text);
  if (text == "staged") out = RecoveryState::staged;
  else if (text == "finderRollbackConfirmed") out = RecoveryState::finderRollbackConfirmed;
  else platform::json::dataCorrupted(path, "Cannot initialize RecoveryState from invalid String value " + text);
}

// The entries' fields, listed once: the snapshot's writer and its reader both walk these lists. A missing or null
// state reads as active, a missing or null recovery state as staged.
template <platform::json::FieldsOf<SystemIconOverrideRecord> Self, class Field>
void describeFields(Self& record, Field&& field) {
  // The quoted names are the keys in the stored document, so renaming one makes existing snapshots
  // unreadable or silently reads the default. A field listed without an AbsentReads value has no
  // fallback here.
  field("applicationPath", record.applicationPath);
  field("assetFilename", record.assetFilename);
  field("state", record.state,
        platform::json::AbsentReads<SystemIconOverrideRecord::State>{SystemIconOverrideRecord::State::active});
}

template <platform::json::FieldsOf<SystemIconOverridePendingRecord> Self, class Field>
void describeFields(Self& record, Field&& field) {
  using RecoveryState = SystemIconOverridePendingRecord::RecoveryState;
  field("applicationPath", record.applicationPath);
  field("assetByteCount", record.assetByteCount);
  field("assetFilename", record.assetFilename);
  field("assetSHA256", record.assetSHA256);
  // The staged fallback fits isValidPendingRecord, which accepts a record without a target
  // generation identifier only while it is staged.
  field("recoveryState", record.recoveryState, platform::json::AbsentReads<RecoveryState>{RecoveryState::staged});
  field("targetGenerationIdentifier", record.targetGenerationIdentifier);
  field("token", record.token);
}

// The snapshot's document without its entries, for its size apart from them: both maps empty, the rest the
// snapshot's own (held by reference, nothing copied).
struct EntrylessSnapshotDocument {
  // The member names must equal those of SystemIconOverrideSnapshot, because one describeFields
  // template reads both types. As references, they are valid only while the snapshot and the maps
  // they were bound to live.
  const std::vector<std::string>& pendingDeletionFilenames;
  const std::map<std::string, SystemIconOverridePendingRecord>& pendingOverrides;
  const std::map<std::string, SystemIconOverrideRecord>& records;
  const std::uint64_t& revision;
  const std::int64_t& schemaVersion;
};

// The document's fields, listed once for the snapshot's writer and reader (and its size without entries). Only
// the saved entries are required; missing or null, the deletions and the pending entries read as none, the revision
// as 0 and the schema as 1.
template <class Self, class Field>
  requires platform::json::FieldsOf<Self, SystemIconOverrideSnapshot> ||
           platform::json::FieldsOf<Self, EntrylessSnapshotDocument>
void describeFields(Self& snapshot, Field&& field) {
  field("pendingDeletionFilenames", snapshot.pendingDeletionFilenames, platform::json::AbsentReadsEmpty{});
  field("pendingOverrides", snapshot.pendingOverrides, platform::json::AbsentReadsEmpty{});
  field("records", snapshot.records);
  field("revision", snapshot.revision, platform::json::AbsentReads<std::uint64_t>{0});
  // A document without a schema version reads as 1, not as the struct's own default of 4. The
  // rules for schemas up to 2 then apply, so such a document is refused if it holds pending
  // entries.
  field("schemaVersion", snapshot.schemaVersion, platform::json::AbsentReads<std::int64_t>{1});
}

namespace {

// Indexed by the numeric value of State, so the order must follow the enum: pendingRestore is 1 in
// both. A new state needs its text at the same position and a higher loop bound in
// recordStateFromText.
const char* const kStateTexts[] = {"active", "pendingRestore", "pendingSafetyRestore", "safetyRestored"};

// Serves the constructor that takes only a kind. The factories unsupportedSchema, damagedSnapshot
// and lockBusy build their own sentences instead, because those name a version or a path.
std::string storeErrorDescription(SystemIconOverrideStoreError::Kind kind) {
  using Kind = SystemIconOverrideStoreError::Kind;
  switch (kind) {
    case Kind::unsupportedSchema:
      return "";
    case Kind::invalidBundleIdentifier:
      return "The system icon override has an invalid bundle identifier.";
    case Kind::invalidApplicationURL:
      return "The system icon override has an invalid application URL.";
    case Kind::invalidImageData:
      return "The system icon override is not a valid, reasonably sized image.";
    case Kind::unsafeManagedDirectory:
      return "The system icon override directory is not a safe application-owned directory.";
    case Kind::snapshotTooLarge:
      return "The system icon override metadata exceeds the safety limit.";
    case Kind::stagingConflict:
      return "The staged system icon override changed before it could be committed.";
    case Kind::damagedSnapshot:
      return "The system icon override metadata is damaged.";
    case Kind::lockBusy:
      return "Another operation is still changing the system icon overrides. Try again in a moment.";
  }
  return "";
}

// Thrown inside decoding for any shape the document must not have.
struct Unreadable {};

// An integer under the one number rule of every record (platform/JsonRecordReader.h).
template <class T>
T integer(const json& value) {
  // DecodingError is translated so that callers deal with a single failure type, the same one
  // decodeDocument throws.
  try {
    return platform::json::decodeValue<T>(value);
  } catch (const platform::json::DecodingError&) {
    throw Unreadable{};
  }
}

// The document, read by its field list; any shape it must not have leaves it unreadable.
SystemIconOverrideSnapshot decodeDocument(const json& document) {
  // The fresh snapshot carries the in-memory defaults, schema 4 among them. What a missing field
  // reads as is decided by describeFields, not by these initial values.
  SystemIconOverrideSnapshot snapshot;
  try {
    platform::json::fields::decodeRecord(document, "", snapshot);
  } catch (const platform::json::DecodingError&) {
    throw Unreadable{};
  }
  return snapshot;
}

// Letters, combining marks and numbers of any script pass, so "é" and "中" are allowed. The three
// punctuation characters belong to none of those categories and are named one by one. Spaces,
// control characters and "/" are refused; the last matters because a record's asset may be named
// after its identifier.
bool isAllowedIdentifierScalar(UChar32 c) {
  if (c == '-' || c == '.' || c == '_') return true;
  // The macro yields a mask with the single bit of the character's general category, so one AND
  // tests all three category groups at once.
  const std::int32_t mask = U_GET_GC_MASK(c);
  return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

}  // namespace

// The value is used as an index without a range check, so it must be a declared enumerator.
const char* stateText(SystemIconOverrideRecord::State state) { return kStateTexts[static_cast<int>(state)]; }

std::optional<SystemIconOverrideRecord::State> recordStateFromText(const std::string& text) {
  for (int i = 0; i < 4; ++i) {
    if (text == kStateTexts[i]) return static_cast<SystemIconOverrideRecord::State>(i);
  }
  return std::nullopt;
}

// Anything but staged is written as finderRollbackConfirmed, so a third enumerator would need its
// own branch here.
const char* recoveryStateText(SystemIconOverridePendingRecord::RecoveryState state) {
  return state == SystemIconOverridePendingRecord::RecoveryState::staged ? "staged" : "finderRollbackConfirmed";
}

SystemIconOverrideStoreError::SystemIconOverrideStoreError(Kind kind)
    : SystemIconOverrideStoreError(kind, 0, storeErrorDescription(kind)) {}

SystemIconOverrideStoreError::SystemIconOverrideStoreError(Kind kind, std::int64_t version, const std::string& description)
    : std::runtime_error(description), kind_(kind), version_(version) {}

// The version is stored as well as put in the sentence, so a catcher can read the number through
// schemaVersion() without parsing text.
SystemIconOverrideStoreError SystemIconOverrideStoreError::unsupportedSchema(std::int64_t version) {
  return SystemIconOverrideStoreError(Kind::unsupportedSchema, version,
                                      "The system icon overrides were created by a newer " + library::appDisplayName() +
                                          " version (schema " + std::to_string(version) + ").");
}

SystemIconOverrideStoreError SystemIconOverrideStoreError::damagedSnapshot(const std::string& path,
                                                                          const std::optional<std::string>& keptAs,
                                                                          bool isDirectory) {
  std::string text = "The system icon override metadata \u201c";
  // Both alternatives begin with the closing quotation mark, so the path stays quoted whichever is
  // chosen.
  text.append(path).append(isDirectory ? "\u201d is a folder, not a file." : "\u201d is damaged.");
  if (keptAs) text.append(" Its bytes are kept as \u201c").append(*keptAs).append("\u201d.");
  text.append(" ").append(library::appDisplayName()).append(" changed nothing, so no saved icon is lost.");
  return SystemIconOverrideStoreError(Kind::damagedSnapshot, 0, text);
}

SystemIconOverrideStoreError SystemIconOverrideStoreError::lockBusy(const std::string& lockPath) {
  return SystemIconOverrideStoreError(Kind::lockBusy, 0,
                                      "Another operation is still holding the system icon override lock \u201c" +
                                          lockPath + "\u201d. Try again in a moment.");
}

// Accepts dotted names such as "com.example.App". The cheap tests of length and dots come first,
// and the walk over the characters runs only on text that passed them.
bool SystemIconOverrideStore::isValidBundleIdentifier(const std::string& text) {
  if (text.empty()) return false;
  // ASCII text (every identifier in practice) has one grapheme a byte but for a CR LF pair, and neither of those is
  // allowed below: its length stands for the count. Any other text is counted.
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // The limit counts characters as a reader sees them, not bytes: 256 ASCII letters are refused,
  // while 255 times "é", 510 bytes in UTF-8, is within it. Graphemes are counted only after the
  // text has proved to be valid UTF-8.
  if (ascii ? text.size() > 255 : !platform::unicode::isValidUTF8(text) || platform::unicode::graphemeCount(text) > 255)
    return false;
  // Reading the first and last character needs the return for empty text above.
  if (text.front() == '.' || text.back() == '.') return false;
  // Refuses "com..app" for its empty part and "app" for having no dot at all.
  if (text.find("..") != std::string::npos || text.find('.') == std::string::npos) return false;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    // U8_NEXT moves i past the whole character, which is why the loop has no increment of its own.
    // It gives a negative c for malformed bytes, tested before the category lookup.
    U8_NEXT(bytes, i, length, c);
    if (c < 0 || !isAllowedIdentifierScalar(c)) return false;
  }
  return true;
}

// Uppercase is refused so that each token has one spelling. The duplicate checks compare tokens as
// plain text and would take two spellings of one UUID for different tokens.
bool SystemIconOverrideStore::isCanonicalStagingToken(const std::string& text) {
  return platform::isUUIDString(text) &&
         std::none_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

bool SystemIconOverrideStore::isManagedAssetFilename(const std::string& name) {
  const std::string prefix = kManagedAssetPrefix, suffix = kManagedAssetSuffix;
  // A name needs at least 12 + 4 = 16 characters, so the unsigned subtraction that gives the
  // token's length cannot wrap around.
  if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  const std::string token = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  return isCanonicalStagingToken(token) && prefix + token + suffix == name;
}

// A SHA-256 digest has 32 bytes, hence 64 digits. With lowercase only, equal digests are equal
// strings.
bool SystemIconOverrideStore::isLowercaseHexDigest(const std::string& text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool SystemIconOverrideStore::isValidPendingRecord(const std::string& bundleIdentifier,
                                                   const SystemIconOverridePendingRecord& record) {
  if (!isValidBundleIdentifier(bundleIdentifier)) return false;
  if (!isCanonicalStagingToken(record.token)) return false;
  // The file name is fully determined by the token; a record whose two fields disagree is refused
  // even if each is well formed by itself.
  if (record.assetFilename != kManagedAssetPrefix + record.token + kManagedAssetSuffix) return false;
  if (!record.applicationPath.starts_with("/")) return false;
  if (record.assetByteCount < 1 || record.assetByteCount > kMaximumOverrideImageBytes) return false;
  if (!isLowercaseHexDigest(record.assetSHA256)) return false;
  // With a target generation identifier either recovery state is valid, provided the identifier is
  // a digest. Without one only staged is, so finderRollbackConfirmed always needs an identifier.
  if (record.targetGenerationIdentifier) return isLowercaseHexDigest(*record.targetGenerationIdentifier);
  return record.recoveryState == SystemIconOverridePendingRecord::RecoveryState::staged;
}

// Checks the entries one by one first, then uniqueness across them. isValidSnapshotChange repeats
// these rules for edited snapshots, so a rule changed here must change there too.
bool SystemIconOverrideStore::isValidSnapshot(std::int64_t schemaVersion,
                                              const std::map<std::string, SystemIconOverrideRecord>& records,
                                              const std::map<std::string, SystemIconOverridePendingRecord>& pendingOverrides,
                                              const std::vector<std::string>& pendingDeletionFilenames) {
  for (const std::string& name : pendingDeletionFilenames) {
    if (!library::isSafeManagedFilename(name)) return false;
  }
  // Schemas 1 and 2 may hold no pending entries. Later ones may hold up to 4096: that many pass,
  // 4097 do not.
  if (schemaVersion <= 2 ? !pendingOverrides.empty() : pendingOverrides.size() > kMaximumPendingOverrides) return false;
  for (const auto& [key, record] : records) {
    if (!isValidBundleIdentifier(key)) return false;
    // Two forms are valid: the identifier plus the suffix, as in "com.example.App.png", or a
    // managed name with a staging token.
    if (record.assetFilename != key + kManagedAssetSuffix && !isManagedAssetFilename(record.assetFilename)) return false;
    if (!record.applicationPath.starts_with("/")) return false;
  }
  for (const auto& [key, record] : pendingOverrides) {
    if (!isValidPendingRecord(key, record)) return false;
  }
  // One set of asset names spans both maps, so a saved and a pending entry can never share a file.
  // Tokens exist only in pending entries and are compared among those.
  std::set<std::string> assets, tokens;
  for (const auto& [key, record] : records) {
    if (!assets.insert(record.assetFilename).second) return false;
  }
  for (const auto& [key, record] : pendingOverrides) {
    if (!assets.insert(record.assetFilename).second || !tokens.insert(record.token).second) return false;
  }
  return true;
}

// Gives the verdict of isValidSnapshot while skipping the rules for unchanged entries. That holds
// only if validBase itself passed those rules; this is not checked here.
bool SystemIconOverrideStore::isValidSnapshotChange(const Snapshot& snapshot, const Snapshot& validBase) {
  for (const std::string& name : snapshot.pendingDeletionFilenames) {
    if (!library::isSafeManagedFilename(name)) return false;
  }
  if (snapshot.schemaVersion <= 2 ? !snapshot.pendingOverrides.empty()
                                  : snapshot.pendingOverrides.size() > kMaximumPendingOverrides)
    return false;
  // Both maps are sorted by key: an entry equal to the base's entry of the same key passed the same rules there.
  auto base = validBase.records.begin();
  for (const auto& [key, record] : snapshot.records) {
    while (base != validBase.records.end() && base->first < key) ++base;
    // With base keys a, b, d and new keys a, c, d, an equal a is skipped. For c the base moves on
    // to d, finds no match and the entry is checked. The last entry is checked only if its record
    // differs from the base's d.
    if (base != validBase.records.end() && base->first == key && base->second == record) continue;
    if (!isValidBundleIdentifier(key)) return false;
    if (record.assetFilename != key + kManagedAssetSuffix && !isManagedAssetFilename(record.assetFilename)) return false;
    if (!record.applicationPath.starts_with("/")) return false;
  }
  auto basePending = validBase.pendingOverrides.begin();
  for (const auto& [key, record] : snapshot.pendingOverrides) {
    while (basePending != validBase.pendingOverrides.end() && basePending->first < key) ++basePending;
    if (basePending != validBase.pendingOverrides.end() && basePending->first == key && basePending->second == record)
      continue;
    if (!isValidPendingRecord(key, record)) return false;
  }
  // Uniqueness is tested over all entries, since a changed entry may take the file name of an
  // unchanged one. The views point into the snapshot's own strings, which stay in place for the
  // whole call.
  std::unordered_set<std::string_view> assets, tokens;
  assets.reserve(snapshot.records.size() + snapshot.pendingOverrides.size());
  tokens.reserve(snapshot.pendingOverrides.size());
  for (const auto& [key, record] : snapshot.records) {
    if (!assets.insert(record.assetFilename).second) return false;
  }
  for (const auto& [key, record] : snapshot.pendingOverrides) {
    if (!assets.insert(record.assetFilename).second || !tokens.insert(record.token).second) return false;
  }
  return true;
}

namespace {

// Must be called inside an open object, as it writes a key and its value without braces around the
// pair.
template <class Record>
void writeEntry(platform::json::TextWriter& out, const std::string& key, const Record& record) {
  out.key(key);
  platform::json::fields::writeRecord(out, record);
}

// The snapshot's document; withEntries false: the same document with both maps empty.
std::string encodeDocument(const SystemIconOverrideSnapshot& snapshot, bool withEntries) {
  platform::json::TextWriter out;
  if (withEntries) {
    platform::json::fields::writeRecord(out, snapshot);
  } else {
    // The document below holds references to these maps. Being static, they outlive it and are
    // built only once.
    static const std::map<std::string, SystemIconOverridePendingRecord> noPending;
    static const std::map<std::string, SystemIconOverrideRecord> noRecords;
    const EntrylessSnapshotDocument document{snapshot.pendingDeletionFilenames, noPending, noRecords,
                                             snapshot.revision, snapshot.schemaVersion};
    platform::json::fields::writeRecord(out, document);
  }
  return out.take();
}

// Measures an entry by really writing it, with the same record writer as the document. The sum in
// encodedSize is right only while an entry's text does not depend on its place in the document.
template <class Record>
std::size_t entrySize(const std::string& key, const Record& record) {
  platform::json::TextWriter out;
  out.beginObject();
  writeEntry(out, key, record);
  out.endObject();
  return out.take().size() - 2;  // without the braces around it
}

}  // namespace

std::string SystemIconOverrideStore::encodeSnapshot(const Snapshot& snapshot) { return encodeDocument(snapshot, true); }

std::size_t SystemIconOverrideStore::encodedEntrySize(const std::string& key, const SystemIconOverrideRecord& record) {
  return entrySize(key, record);
}

std::size_t SystemIconOverrideStore::encodedEntrySize(const std::string& key,
                                                      const SystemIconOverridePendingRecord& record) {
  return entrySize(key, record);
}

// Finds the size of the full encoding without writing the entries again. The two byte counts must
// be the sums of encodedEntrySize over exactly the entries now in each map; a stale sum gives a
// wrong size unnoticed.
std::size_t SystemIconOverrideStore::encodedSize(const Snapshot& snapshot, std::size_t pendingEntryBytes,
                                                 std::size_t recordEntryBytes) {
  // Each map's entries separated by one comma.
  const auto separators = [](std::size_t count) { return count ? count - 1 : 0; };
  // If the entryless document takes 100 bytes and three records take 300 together, with nothing
  // pending, the result is 100 + 0 + 0 + 300 + 2 = 402. An empty map adds no separators, which
  // also keeps 0 - 1 from wrapping.
  return encodeDocument(snapshot, false).size() + pendingEntryBytes + separators(snapshot.pendingOverrides.size()) +
         recordEntryBytes + separators(snapshot.records.size());
}

// Has two ways to fail: nothing for bytes that are damaged or break a rule, and a thrown
// unsupportedSchema for a newer document, so callers can tell the two apart.
std::optional<SystemIconOverrideSnapshot> SystemIconOverrideStore::decodeSnapshot(platform::ByteView bytes) {
  json document;
  try {
    document = platform::json::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  } catch (...) {
    return std::nullopt;
  }
  if (document.is_object()) {
    // The version is looked at before the fields are decoded. A newer schema may have a shape this
    // reader rejects, and would otherwise be taken for damage.
    const json* version = platform::json::member(document, "schemaVersion");
    if (version && version->is_number_integer()) {
      // A version beyond int64 is named as the largest one.
      const bool beyond = version->is_number_unsigned() && version->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX);
      // For example 9223372036854775808, one more than int64 holds, is reported as
      // 9223372036854775807. The test comes first so that integer() gets only values that fit.
      const std::int64_t number = beyond ? INT64_MAX : integer<std::int64_t>(*version);
      // The 4 here and in the range test below equals kCurrentOverrideSchemaVersion; all three
      // have to be raised together.
      if (number > 4) throw StoreError::unsupportedSchema(number);
    }
  }
  Snapshot snapshot;
  try {
    snapshot = decodeDocument(document);
  } catch (const Unreadable&) {
    return std::nullopt;
  } catch (const json::exception&) {
    return std::nullopt;
  }
  // Zero and negative versions get past the earlier test, which looks only for larger numbers, and
  // are refused here.
  if (snapshot.schemaVersion < 1 || snapshot.schemaVersion > 4) return std::nullopt;
  if (!isValidSnapshot(snapshot.schemaVersion, snapshot.records, snapshot.pendingOverrides,
                       snapshot.pendingDeletionFilenames))
    return std::nullopt;
  return snapshot;
}

// Accepts 1 byte to 16 MiB of data whose header reports at least one image and both dimensions.
// The byte limit is tested before the header is read.
bool SystemIconOverrideStore::isValidOverrideImage(platform::ByteView bytes) {
  if (bytes.empty() || static_cast<std::int64_t>(bytes.size()) > kMaximumOverrideImageBytes) return false;
  auto header = platform::readImageHeader(bytes);
  if (!header || header->imageCount < 1 || !header->pixelWidth || !header->pixelHeight) return false;
  const auto inRange = [](std::int64_t v) { return v >= 1 && v <= kMaximumOverrideImagePixels; };
  // Each side is limited separately: 4096 by 4096 passes, 4097 by 1 does not. Both values are
  // known to be present from the test above.
  return inRange(*header->pixelWidth) && inRange(*header->pixelHeight);
}

std::string SystemIconOverrideStore::assetDigest(platform::ByteView bytes) { return platform::sha256Hex(bytes); }

// Maps each bundle identifier to its application path. The older form has no place for a state, so
// an entry in any of the three restore states is left out rather than shown as active.
std::map<std::string, std::string> SystemIconOverrideStore::legacyOverridesDictionary(
    const std::map<std::string, SystemIconOverrideRecord>& records) {
  std::map<std::string, std::string> dictionary;
  for (const auto& [key, record] : records) {
    if (record.state == SystemIconOverrideRecord::State::active) dictionary[key] = record.applicationPath;
  }
  return dictionary;
}

}  // namespace quillet::systemicons
