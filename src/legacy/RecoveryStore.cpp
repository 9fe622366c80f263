#include "legacy/RecoveryStore.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <cerrno>
#include <optional>
#include <type_traits>
#include <variant>
#include <fcntl.h>
#include <sys/stat.h>

#include "legacy/CapturedItemFields.h"
#include "library/DurableFiles.h"
#include "platform/Crypto.h"
#include "platform/Json.h"
#include "platform/JsonFields.h"
#include "platform/Unicode.h"
#include "rules/AppearanceSnapshot.h"
#include "rules/RuleCoding.h"

namespace quillet::legacy {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {
constexpr std::array<std::string_view, 7> kStateNames = {"prepared", "filesystemCleared", "appearanceRetired",
    "rollbackPending", "rolledBack", "manualRecoveryRequired", "completed"};

std::string itemBlobName(std::int64_t item, const std::string& rest) {
  return "item-" + std::to_string(item) + rest;
}
}  // namespace

platform::Error invalidTransactionError(const std::string& path) {
  platform::Error error;
  error.domain = kRecoveryErrorDomain;
  error.code = 1;
  error.userInfo = json{{platform::kFilePathErrorKey, path}};
  error.description = kInvalidTransactionDescription;
  return error;
}

void throwInvalidTransaction(const std::string& path) { throw platform::ErrorException(invalidTransactionError(path)); }

std::string_view rawValue(TransactionState state) { return kStateNames[static_cast<std::size_t>(state)]; }

std::optional<TransactionState> transactionStateFromRawValue(std::string_view text) {
  for (std::size_t i = 0; i < kStateNames.size(); ++i) {
    if (kStateNames[i] == text) return static_cast<TransactionState>(i);
  }
  return std::nullopt;
}

// ---- JSON ----
//
// Each record's fields, once, in the order its reader checks them; the document value and the reader follow the
// list (platform/JsonFields.h). The dates, the state, the appearance snapshots and the overrides have a shape of
// their own: their converters are the rule coding's and the snapshot's.

namespace {

using platform::json::FieldsOf;
using platform::json::TextWriter;
using rules::coding::CodingPath;

// A date: milliseconds since 1970.
struct MillisecondsDate {
  static json toJson(const rules::Date& date) { return rules::coding::encodeDate(date); }
  static void write(TextWriter& out, const rules::Date& date) { out.number(date.millisecondsSince1970); }
  static void decode(const json& j, const CodingPath& path, rules::Date& out) { rules::coding::decode(j, path, out); }
};

// The state: its raw value.
struct TransactionStateText {
  static json toJson(TransactionState state) { return json(std::string(rawValue(state))); }
  static void write(TextWriter& out, TransactionState state) { out.string(rawValue(state)); }
  static void decode(const json& j, const CodingPath& path, TransactionState& out) {
    std::string state;
    rules::coding::decode(j, path, state);
    const std::optional<TransactionState> parsed = transactionStateFromRawValue(state);
    if (!parsed) platform::json::dataCorrupted(path, "Cannot initialize State from invalid String value " + state);
    out = *parsed;
  }
};

// An appearance snapshot, as its own document: read by the snapshot's reader, whose failures name paths from the
// snapshot's root. The expected snapshot must be an object at its key; the retired one is handed to the snapshot's
// reader as it stands.
template <bool objectAtKey>
struct AppearanceSnapshotDocument {
  static json toJson(const rules::AppearanceSnapshot& snapshot) { return rules::appearanceSnapshotJSON(snapshot); }
  static void write(TextWriter& out, const rules::AppearanceSnapshot& snapshot) {
    out.encoded(rules::encodeAppearanceSnapshot(snapshot));
  }
  static void decode(const json& j, const CodingPath& path, rules::AppearanceSnapshot& out) {
    if constexpr (objectAtKey) rules::coding::expectObject(j, path);
    out = rules::decodeParsedAppearanceSnapshot(j);
  }
};

// The overrides a store held: each in the rule coding's form.
struct OverrideList {
  static json toJson(const std::vector<rules::ItemIconOverride>& overrides) {
    json list = json::array();
    for (const rules::ItemIconOverride& override : overrides) list.push_back(rules::coding::encode(override));
    return list;
  }
  static void write(TextWriter& out, const std::vector<rules::ItemIconOverride>& overrides) {
    out.beginArray();
    for (const rules::ItemIconOverride& override : overrides) rules::coding::write(out, override);
    out.endArray();
  }
  static void decode(const json& j, const CodingPath& path, std::vector<rules::ItemIconOverride>& out) {
    rules::coding::decode(j, path, out);
  }
};

}  // namespace

template <FieldsOf<BlobReference> Self, class Field>
void describeFields(Self& v, Field&& field) {
  field("filename", v.filename);
  field("size", v.size);
  field("sha256", v.sha256);
}

template <FieldsOf<ArchivedXattr> Self, class Field>
void describeFields(Self& v, Field&& field) {
  field("name", v.name);
  field("blob", v.blob);
}

template <FieldsOf<ArchivedIconFile> Self, class Field>
void describeFields(Self& v, Field&& field) {
  field("identity", v.identity);
  field("data", v.data);
  field("xattrs", v.xattrs);
}

template <FieldsOf<ArchivedItem> Self, class Field>
void describeFields(Self& v, Field&& field) {
  field("path", v.path);
  field("sourceNames", v.sourceNames);
  field("identity", v.identity);
  field("xattrs", v.xattrs);
  field("iconFile", v.iconFile);
  field("postimage", v.postimage);
}

template <FieldsOf<ArchivedAppearanceStore> Self, class Field>
void describeFields(Self& v, Field&& field) {
  field("identifier", v.identifier);
  field("directoryPath", v.directoryPath);
  field("expectedSnapshot", v.expectedSnapshot, AppearanceSnapshotDocument<true>{});
  field("primaryData", v.primaryData);
  field("backupData", v.backupData);
  field("expectedOverrides", v.expectedOverrides, OverrideList{});
  field("retiredSnapshot", v.retiredSnapshot, AppearanceSnapshotDocument<false>{});
}

template <FieldsOf<Manifest> Self, class Field>
void describeFields(Self& v, Field&& field) {
  field("format", v.format);
  field("schemaVersion", v.schemaVersion);
  field("transactionID", v.transactionID);
  field("createdAt", v.createdAt, MillisecondsDate{});
  field("completedAt", v.completedAt, MillisecondsDate{});
  field("state", v.state, TransactionStateText{});
  field("detail", v.detail);
  field("items", v.items);
  field("appearanceStores", v.appearanceStores);
}

json toJSON(const BlobReference& value) { return platform::json::fields::recordJson(value); }
json toJSON(const ArchivedXattr& value) { return platform::json::fields::recordJson(value); }
json toJSON(const ArchivedIconFile& value) { return platform::json::fields::recordJson(value); }
json toJSON(const ArchivedItem& value) { return platform::json::fields::recordJson(value); }
json toJSON(const ArchivedAppearanceStore& value) { return platform::json::fields::recordJson(value); }
json toJSON(const Manifest& value) { return platform::json::fields::recordJson(value); }

Manifest manifestFromJSON(const json& value) { return platform::json::decodeValue<Manifest>(value); }

std::string encodeRecoveryJSON(const json& value) {
  platform::json::EncodeOptions options;
  options.prettyPrinted = true;
  return platform::json::encode(value, options);
}

namespace {

// The pretty text (encodeRecoveryJSON's) of a value given as its compact text, indented as an element of a member
// of the manifest: laid out as the pretty encoder lays out the value's document, one member or element a line, two
// spaces a level below the element's two, " : " after a key, "[]" and "{}" for empty containers. The compact text
// has no space outside its strings, and a string holds no line break (the encoder escapes it).
std::string prettyElementText(std::string_view compact, std::size_t level = 2) {
  std::string out;
  out.reserve(compact.size() + compact.size() / 2 + 4);
  const auto newline = [&out, &level] {
    out += '\n';
    out.append(2 * level, ' ');
  };
  out.append(2 * level, ' ');
  for (std::size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    switch (c) {
      case '"': {
        // The string whole, up to its closing quote (one no backslash escapes): the next quote, unless a backslash
        // comes first, which takes the character after it along.
        std::size_t end = i + 1;
        std::size_t quote = end;
        while (end < compact.size()) {
          // The quote found last was escaped (or none was looked for yet): the next one.
          if (quote <= end) quote = std::min(compact.find('"', end), compact.size());
          const void* backslash = std::memchr(compact.data() + end, '\\', quote - end);
          if (!backslash) {
            end = quote;
            break;
          }
          end = static_cast<std::size_t>(static_cast<const char*>(backslash) - compact.data()) + 2;
        }
        out.append(compact, i, end + 1 - i);
        i = end;
        break;
      }
      case '{':
      case '[':
        out += c;
        if (i + 1 < compact.size() && compact[i + 1] == (c == '{' ? '}' : ']')) {
          out += compact[++i];
        } else {
          ++level;
          newline();
        }
        break;
      case '}':
      case ']':
        --level;
        newline();
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':': out += " : "; break;
      default: out += c;
    }
  }
  return out;
}

// Whether two items differ in their postimage reference at most: every other member of the field list compared.
bool differOnlyInPostimage(const ArchivedItem& a, const ArchivedItem& b) {
  std::vector<const void*> members;
  describeFields(a, [&members](const char*, const auto& value, auto&&...) { members.push_back(&value); });
  std::size_t member = 0;
  bool same = true;
  describeFields(b, [&]<class Value>(const char* key, const Value& value, auto&&...) {
    if (same && std::string_view(key) != "postimage") same = *static_cast<const Value*>(members[member]) == value;
    ++member;
  });
  return same;
}

// The kept pretty text of an item (an element of the manifest's items) with its postimage member put in place of
// the one it held, or where it goes when it held none, or taken out: the item's other members are not encoded
// again. A member of the item starts a line three levels in; no string holds a line break, so the line of its
// path ends where the path's member does. The members are in key order and the source names are always written,
// so the postimage member, when there is one, comes right after the path's and is followed by another. False, the
// text unchanged, when it does not have that shape (the caller encodes the item whole then); the text changes only
// once the member's text is made.
bool replacePostimageMember(const std::optional<BlobReference>& postimage, std::string& text) {
  constexpr std::string_view kMemberStart = "\n      \"";
  constexpr std::string_view kPathMember = "\n      \"path\" : ";
  constexpr std::string_view kPostimageMember = "\n      \"postimage\" : ";
  const std::size_t pathAt = text.find(kPathMember);
  if (pathAt == std::string::npos) return false;
  const std::size_t from = text.find('\n', pathAt + 1);
  if (from == std::string::npos) return false;
  std::size_t to = from;
  if (text.compare(from, kPostimageMember.size(), kPostimageMember) == 0) {
    to = text.find(kMemberStart, from + 1);
    if (to == std::string::npos) return false;
  } else if (text.compare(from, kMemberStart.size(), kMemberStart) != 0) {
    return false;
  }
  std::string member;
  if (postimage) {
    platform::json::TextWriter writer;
    platform::json::fields::writeRecord(writer, *postimage);
    // Laid out three levels in, without the indentation of its first line (it follows the key).
    const std::string value = prettyElementText(writer.take(), 3);
    member.reserve(kPostimageMember.size() + value.size());
    member.append(kPostimageMember).append(value, 6).append(",");
  }
  text.replace(from, to - from, member);
  return true;
}

}  // namespace

std::string encodePostimageText(const CapturedItem& postimage) {
  platform::json::TextWriter writer;
  platform::json::fields::writeRecord(writer, postimage);
  return prettyElementText(writer.take(), 0);
}

// The text of the items and stores is kept indented as the elements of a top-level member are, written straight
// from the record's field list (no document value is built) and laid out as the pretty encoder would.
template <class Record>
bool ManifestTextEncoder::update(const Record& record, Encoded<Record>& entry) {
  if (!entry.text.empty() && entry.record == record) return false;
  if constexpr (std::is_same_v<Record, ArchivedItem>) {
    // The usual change of an item, its postimage recorded: only that member is encoded. The member's text is
    // made before the kept text changes, so a reference that cannot be encoded leaves the entry as it was.
    if (!entry.text.empty() && differOnlyInPostimage(record, entry.record)) {
      std::optional<BlobReference> postimage = record.postimage;
      if (replacePostimageMember(postimage, entry.text)) {
        entry.record.postimage = std::move(postimage);
        return true;
      }
    }
  }
  // Encoded before anything is replaced: a record that cannot be encoded leaves the entry as it was.
  platform::json::TextWriter writer;
  platform::json::fields::writeRecord(writer, record);
  std::string text = prettyElementText(writer.take());
  entry.record = record;
  entry.text = std::move(text);
  return true;
}

template <class Record>
void ManifestTextEncoder::refresh(const std::vector<Record>& records, std::vector<Encoded<Record>>& kept) {
  kept.resize(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) update(records[i], kept[i]);
}

template <class Record>
std::size_t ManifestTextEncoder::arraySize(const std::vector<Encoded<Record>>& kept) {
  std::size_t bytes = 2;
  for (const Encoded<Record>& entry : kept) bytes += entry.text.size() + 2;
  return bytes + 4;
}

template <class Record>
void ManifestTextEncoder::appendArray(std::string& out, const std::vector<Encoded<Record>>& kept) {
  if (kept.empty()) {
    out += "[]";
    return;
  }
  out += "[\n";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += ",\n";
    out += kept[i].text;
  }
  out += "\n  ]";
}

std::string ManifestText::str() const {
  std::string text;
  text.reserve(size());
  text.append(head);
  text.append(tail);
  return text;
}

ManifestText ManifestTextEncoder::text() const {
  const std::string_view buffer(buffer_);
  return ManifestText{buffer.substr(0, gapAt_), buffer.substr(gapAt_ + gapBytes_)};
}

void ManifestTextEncoder::moveGapTo(std::size_t at) {
  if (gapBytes_ > 0 && at < gapAt_) {
    std::memmove(buffer_.data() + at + gapBytes_, buffer_.data() + at, gapAt_ - at);
  } else if (gapBytes_ > 0 && at > gapAt_) {
    std::memmove(buffer_.data() + gapAt_, buffer_.data() + gapAt_ + gapBytes_, at - gapAt_);
  }
  gapAt_ = at;
}

void ManifestTextEncoder::replaceAt(std::size_t at, std::size_t before, std::string_view text) {
  moveGapTo(at);
  gapBytes_ += before;  // the old text stood right after the gap
  if (text.size() > gapBytes_) {
    // The gap grows by a quarter of the text at least, so that the text after it moves once in many changes.
    const std::size_t grow = text.size() - gapBytes_ + (buffer_.size() - gapBytes_) / 4 + 256;
    buffer_.insert(gapAt_, grow, ' ');
    gapBytes_ += grow;
  }
  std::memcpy(buffer_.data() + gapAt_, text.data(), text.size());
  gapAt_ += text.size();
  gapBytes_ -= text.size();
}

void ManifestTextEncoder::assemble() {
  const std::string& shell = shell_;
  const std::size_t storesAt = shellStoresAt_;
  const std::size_t itemsAt = shellItemsAt_;
  buffer_.clear();
  buffer_.reserve(shell.size() + arraySize(stores_) + arraySize(items_));
  buffer_.append(shell, 0, storesAt);
  appendArray(buffer_, stores_);
  buffer_.append(shell, storesAt + 2, itemsAt - storesAt - 2);
  firstItemAt_ = buffer_.size() + 2;  // after "[\n"
  appendArray(buffer_, items_);
  buffer_.append(shell, itemsAt + 2);
  gapAt_ = buffer_.size();
  gapBytes_ = 0;
}

ManifestText ManifestTextEncoder::encode(const Manifest& manifest, std::optional<std::size_t> onlyItem) {
  // Everything but the two lists, encoded whole (a few short members), then the lists put in place of their
  // empty text. A top-level member starts a line with two spaces; no string holds a line break.
  const bool wasAssembled = assembled_;
  assembled_ = false;  // until this call has made the kept text the join of the kept texts again
  // The shell takes every field of the manifest but the two lists, walked by the manifest's field list.
  std::vector<const void*> fields;
  describeFields(manifest, [&fields](const char*, const auto& value, auto&&...) { fields.push_back(&value); });
  Manifest shell;
  std::size_t field = 0;
  describeFields(shell, [&fields, &field]<class Value>(const char*, Value& value, auto&&...) {
    if constexpr (!std::is_same_v<Value, std::vector<ArchivedItem>> &&
                  !std::is_same_v<Value, std::vector<ArchivedAppearanceStore>>) {
      value = *static_cast<const Value*>(fields[field]);
    }
    ++field;
  });
  // The same short members as the kept text's have the kept shell's text: only other ones are encoded.
  const bool sameShell = wasAssembled && shell == shellRecord_;
  if (!sameShell) {
    std::string shellText = encodeRecoveryJSON(toJSON(shell));
    // Where each list's empty text stands (the stores' member comes first: keys in byte order).
    const auto emptyListAt = [&shellText](std::string_view key) {
      const std::string member = "\n  \"" + std::string(key) + "\" : []";
      const std::size_t at = shellText.find(member);
      return at == std::string::npos ? at : at + member.size() - 2;
    };
    const std::size_t storesAt = emptyListAt("appearanceStores");
    const std::size_t itemsAt = emptyListAt("items");
    // A shell whose lists the record writer left out cannot take them: the whole manifest is encoded then.
    if (storesAt == std::string::npos || itemsAt == std::string::npos || storesAt > itemsAt) {
      items_.clear();
      stores_.clear();
      buffer_ = encodeRecoveryJSON(toJSON(manifest));
      gapAt_ = buffer_.size();
      gapBytes_ = 0;
      return text();
    }
    shell_ = std::move(shellText);
    shellRecord_ = std::move(shell);
    shellStoresAt_ = storesAt;
    shellItemsAt_ = itemsAt;
  }
  // The kept text takes the changed items in place when nothing else changed: the same short members, the same
  // stores and as many items.
  const bool inPlace = sameShell && manifest.items.size() == items_.size() && !items_.empty() &&
                       manifest.appearanceStores.size() == stores_.size() &&
                       std::equal(stores_.begin(), stores_.end(), manifest.appearanceStores.begin(),
                                  [](const auto& kept, const auto& store) { return kept.record == store; });
  if (!inPlace) {
    refresh(manifest.items, items_);
    refresh(manifest.appearanceStores, stores_);
    assemble();
    assembled_ = true;
    return text();
  }
  // The one item named, when it is still the item kept at its place; else every item is compared.
  const bool onlyNamed =
      onlyItem && *onlyItem < items_.size() && items_[*onlyItem].record.path == manifest.items[*onlyItem].path;
  const std::size_t first = onlyNamed ? *onlyItem : 0;
  const std::size_t last = onlyNamed ? *onlyItem + 1 : items_.size();
  std::size_t at = firstItemAt_;
  for (std::size_t i = 0; i < first; ++i) at += items_[i].text.size() + 2;
  for (std::size_t i = first; i < last; ++i) {
    Encoded<ArchivedItem>& entry = items_[i];
    const std::size_t before = entry.text.size();
    if (update(manifest.items[i], entry)) replaceAt(at, before, entry.text);
    at += entry.text.size() + 2;
  }
  assembled_ = true;
  return text();
}

// ---- Files ----

void LegacyFinderItemCleanupRecoveryStore::verifyTransactionDirectory(const fs::path& directory) const {
  struct stat status {};
  if (::lstat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != effectiveUserID_ ||
      (status.st_mode & 0777) != 0700) {
    throwInvalidTransaction(directory.string());
  }
}

void LegacyFinderItemCleanupRecoveryStore::verifyPrivateFile(const fs::path& file) const {
  struct stat status {};
  if (::lstat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != effectiveUserID_ ||
      (status.st_mode & 0777) != 0600) {
    throwInvalidTransaction(file.string());
  }
}

void LegacyFinderItemCleanupRecoveryStore::verifyPrivateFile(int directoryFd, const fs::path& transactionDirectory,
                                                             const std::string& name) const {
  struct stat status {};
  if (::fstatat(directoryFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode) ||
      status.st_uid != effectiveUserID_ || (status.st_mode & 0777) != 0600) {
    throwInvalidTransaction((transactionDirectory / name).string());
  }
}

BlobReference LegacyFinderItemCleanupRecoveryStore::writeBlob(platform::ByteView bytes, const std::string& name,
                                                              const fs::path& transactionDirectory) const {
  const library::DirectoryDescriptor directory = library::openPrivateDirectory(transactionDirectory);
  return writeBlob(bytes, name, transactionDirectory, directory.get());
}

BlobReference LegacyFinderItemCleanupRecoveryStore::writeBlob(platform::ByteView bytes, const std::string& name,
                                                              const fs::path& transactionDirectory,
                                                              int directoryFd) const {
  library::writeFileAtomically(bytes, name, directoryFd);
  verifyPrivateFile(directoryFd, transactionDirectory, name);
  return BlobReference{name, static_cast<std::int64_t>(bytes.size()), library::sha256HexString(bytes)};
}

ArchivedItem LegacyFinderItemCleanupRecoveryStore::archiveItem(const CandidateContext& candidate, std::int64_t index,
                                                               const fs::path& transactionDirectory) const {
  const library::DirectoryDescriptor directory = library::openPrivateDirectory(transactionDirectory);
  return archiveItem(candidate, index, transactionDirectory, directory.get());
}

ArchivedItem LegacyFinderItemCleanupRecoveryStore::archiveItem(const CandidateContext& candidate, std::int64_t index,
                                                               const fs::path& transactionDirectory,
                                                               int directoryFd) const {
  ArchivedItem archived;
  archived.path = candidate.path;
  archived.sourceNames = candidate.sourceNames;
  archived.identity = candidate.preimage.identity;
  for (std::size_t k = 0; k < candidate.preimage.xattrs.size(); ++k) {
    const CapturedXattr& attribute = candidate.preimage.xattrs[k];
    archived.xattrs.push_back(ArchivedXattr{
        attribute.name,
        writeBlob(platform::ByteView(attribute.data), itemBlobName(index, "-target-xattr-" + std::to_string(k) + ".bin"),
                  transactionDirectory, directoryFd)});
  }
  if (const auto& icon = candidate.preimage.iconFile) {
    ArchivedIconFile file;
    file.identity = icon->identity;
    file.data = writeBlob(platform::ByteView(icon->data), itemBlobName(index, "-icon-data.bin"), transactionDirectory,
                          directoryFd);
    for (std::size_t k = 0; k < icon->xattrs.size(); ++k) {
      file.xattrs.push_back(ArchivedXattr{
          icon->xattrs[k].name,
          writeBlob(platform::ByteView(icon->xattrs[k].data),
                    itemBlobName(index, "-icon-xattr-" + std::to_string(k) + ".bin"), transactionDirectory,
                    directoryFd)});
    }
    archived.iconFile = std::move(file);
  }
  return archived;
}

PreparedTransaction LegacyFinderItemCleanupRecoveryStore::prepareTransaction(
    const std::vector<CandidateContext>& candidates, const std::vector<StoreContext>& stores) const {
  const std::string uuid = platform::makeUUIDString();
  const fs::path directory = rootDirectoryURL_ / (kTransactionDirectoryPrefix + platform::unicode::lowercased(uuid));
  const library::DirectoryDescriptor opened = library::openPrivateDirectory(directory);
  verifyTransactionDirectory(directory);

  Manifest manifest;
  manifest.transactionID = uuid;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    manifest.items.push_back(archiveItem(candidates[i], static_cast<std::int64_t>(i), directory, opened.get()));
  }
  for (std::size_t k = 0; k < stores.size(); ++k) {
    const StoreContext& store = stores[k];
    ArchivedAppearanceStore archived;
    archived.identifier = store.configuration.identifier;
    archived.directoryPath = store.configuration.directoryURL.string();
    archived.expectedSnapshot = store.capture.snapshot;
    for (const CandidateContext& candidate : candidates) {
      auto it = candidate.overridesByStore.find(store.configuration.identifier);
      if (it != candidate.overridesByStore.end()) archived.expectedOverrides.push_back(it->second);
    }
    const std::string prefix = "appearance-" + std::to_string(k);
    if (store.capture.primaryData) {
      archived.primaryData =
          writeBlob(platform::ByteView(*store.capture.primaryData), prefix + "-primary.json", directory, opened.get());
    }
    if (store.capture.backupData) {
      archived.backupData =
          writeBlob(platform::ByteView(*store.capture.backupData), prefix + "-backup.json", directory, opened.get());
    }
    manifest.appearanceStores.push_back(std::move(archived));
  }
  manifest.createdAt = rules::Date::now();
  manifest.state = TransactionState::prepared;
  persistManifest(manifest, directory, std::nullopt, opened.get());
  return PreparedTransaction{directory, std::move(manifest)};
}

namespace {

// The manifest at the name is this transaction's own earlier one, which the next state replaces whole. Anything
// else there (not a regular file, over the limit, no manifest, another format, schema or transaction) cannot be
// read as it: it is kept aside through the stores' one keep-aside before the write replaces the name. A directory
// at the name stays where it is, and the write then fails.
void keepUnusableManifestAside(const Manifest& manifest, int directoryFd) {
  const std::string name = LegacyFinderItemCleanupRecoveryStore::manifestFilename;
  const library::StoreFileRead read = library::readStoreFile(name, directoryFd, kMaximumManifestBytes);
  if (std::holds_alternative<library::ManagedFileAbsent>(read)) return;
  if (std::holds_alternative<library::ManagedFileNotRegular>(read)) {
    library::keepDamagedFileAside(name, directoryFd);  // the reason read from the object ("unreadable")
    return;
  }
  const char* why = "too-large";
  if (const auto* bytes = std::get_if<platform::Bytes>(&read)) {
    why = "damaged";
    try {
      const Manifest stored = manifestFromJSON(platform::json::parse(platform::stringFromBytes(*bytes)));
      if (stored.format == kManifestFormat && stored.schemaVersion == kManifestSchemaVersion &&
          stored.transactionID == manifest.transactionID)
        return;
      if (stored.format == kManifestFormat && stored.schemaVersion > kManifestSchemaVersion) why = "newer-schema";
    } catch (const std::exception&) {
      // No manifest: damaged.
    }
  }
  library::keepDamagedFileAside(name, directoryFd, why);
}

}  // namespace

void LegacyFinderItemCleanupRecoveryStore::persistManifest(const Manifest& manifest,
                                                           const fs::path& transactionDirectory) const {
  persistManifest(manifest, transactionDirectory, std::nullopt);
}

void LegacyFinderItemCleanupRecoveryStore::persistManifest(const Manifest& manifest,
                                                           const fs::path& transactionDirectory,
                                                           std::optional<std::size_t> changedItem) const {
  persistManifest(manifest, transactionDirectory, changedItem, -1);
}

void LegacyFinderItemCleanupRecoveryStore::persistManifest(const Manifest& manifest,
                                                           const fs::path& transactionDirectory,
                                                           std::optional<std::size_t> changedItem,
                                                           int directoryFd) const {
  if (manifest.format != kManifestFormat || manifest.schemaVersion != kManifestSchemaVersion) {
    throwInvalidTransaction(transactionDirectory.string());
  }
  const std::lock_guard<std::mutex> guard(written_->mutex);
  const ManifestText text = written_->encoder.encode(manifest, changedItem);
  // The reader's limit holds for the writer too: a manifest the next write could not read back is never written.
  if (text.size() > static_cast<std::size_t>(kMaximumManifestBytes))
    platform::throwPosixFileError((transactionDirectory / manifestFilename).string(), EFBIG);
  {
    // The caller's open directory (-1: none, the directory is opened here).
    library::DirectoryDescriptor opened;
    if (directoryFd < 0) opened = library::openPrivateDirectory(transactionDirectory);
    const int directory = directoryFd < 0 ? opened.get() : directoryFd;
    // This store's own last manifest needs no reading back: it is this transaction's, and its write left no
    // temporary behind (a write that failed forgets it, so the next one reads and sweeps again).
    const std::optional<WrittenManifest> last = std::move(written_->last);
    written_->last.reset();
    bool ownLast = false;
    if (last && last->directory == transactionDirectory && last->transactionID == manifest.transactionID) {
      const std::optional<library::WrittenFileStamp> standing = library::fileStampAt(manifestFilename, directory);
      ownLast = standing && *standing == last->stamp;
    }
    if (!ownLast) keepUnusableManifestAside(manifest, directory);
    const std::optional<library::WrittenFileStamp> stamp =
        library::writeFileAtomicallyStamped(text.pieces(), manifestFilename, directory);
    // The run's lock is held: a temporary of the manifest is what an earlier write, cut short, left.
    if (!ownLast) library::removeInterruptedTemporaries(manifestFilename, directory);
    verifyPrivateFile(directory, transactionDirectory, manifestFilename);
    if (stamp) written_->last = WrittenManifest{transactionDirectory, manifest.transactionID, *stamp};
  }
}

void LegacyFinderItemCleanupRecoveryStore::recordPostimage(const CleanedItem& item, Manifest& manifest,
                                                           const fs::path& transactionDirectory) const {
  const library::DirectoryDescriptor directory = library::openPrivateDirectory(transactionDirectory);
  recordPostimage(item, manifest, transactionDirectory, directory.get());
}

void LegacyFinderItemCleanupRecoveryStore::recordPostimage(const CleanedItem& item, Manifest& manifest,
                                                           const fs::path& transactionDirectory,
                                                           int directoryFd) const {
  recordPostimage(item, manifest, transactionDirectory, directoryFd, manifest.items.size());
}

void LegacyFinderItemCleanupRecoveryStore::recordPostimage(const CleanedItem& item, Manifest& manifest,
                                                           const fs::path& transactionDirectory, int directoryFd,
                                                           std::size_t itemIndex) const {
  std::size_t index = manifest.items.size();
  if (itemIndex < manifest.items.size() && manifest.items[itemIndex].path == item.candidate.path) {
    index = itemIndex;
  } else {
    for (std::size_t i = 0; i < manifest.items.size(); ++i) {
      if (manifest.items[i].path == item.candidate.path) {
        index = i;
        break;
      }
    }
  }
  if (index == manifest.items.size()) throwInvalidTransaction(transactionDirectory.string());
  const std::string text = encodePostimageText(item.postimage);
  const BlobReference reference = writeBlob(platform::byteView(text),
                                            itemBlobName(static_cast<std::int64_t>(index), "-postimage.json"),
                                            transactionDirectory, directoryFd);
  manifest.items[index].postimage = reference;
  persistManifest(manifest, transactionDirectory, index, directoryFd);
}

}  // namespace quillet::legacy
