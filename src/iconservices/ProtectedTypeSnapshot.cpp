// The protected-type snapshot record, its property-list file, the LaunchServices database identity, the
// candidate type sets and the IconServices index fingerprint.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <concepts>
#include <cstdio>
#include <type_traits>
#include <variant>
#include <vector>

#include "iconservices/BridgeInternal.h"
#include "platform/Crypto.h"
#include "platform/DurableDirectories.h"
#include "platform/PropertyList.h"
#include "platform/iconservices/SimulatedIconServices.h"

namespace quillet::iconservices::detail {
namespace fs = std::filesystem;
namespace plist = platform::plist;

namespace {

// Turns a protected-type snapshot into a binary property list and back, and works out the values
// that tie it to one state of the system: the LaunchServices database identity, the declared and
// claimed type sets and the fingerprint of the icon index. Writer and reader walk the same field
// list, so their keys cannot drift apart. Saving is best effort and reports no failure; loading
// returns null when the key, age, limits or type set do not fit. The system queries return an
// empty optional when an answer is missing or malformed, never a partial set.
constexpr const char* kSnapshotFileName = "ProtectedTypeSnapshot.plist";
// 64 MiB, applied to the file's size before reading and again when the bytes are parsed.
constexpr std::size_t kMaximumSnapshotFileBytes = 67108864;
constexpr std::size_t kMaximumTypes = 16384;
constexpr std::size_t kMaximumClaims = 65536;

// Absent and empty texts both fail. The length is counted in UTF-16 units, so a character outside
// the basic plane counts as two.
bool isTextOfLength(const std::optional<std::string>& text, std::size_t maximum) {
  if (!text) return false;
  const std::size_t length = utf16Length(*text);
  return length >= 1 && length <= maximum;
}

// ---- a property list's fields by a record's field list ----
//
// A record lists its fields once (describeFields); the writer and the reader walk the list. A member is a text, a
// number of any class Foundation reads as one, or a list of texts. Every field is required: a missing key or an
// object of another class fails the read; keys the list does not name are ignored. The dictionary keeps its keys
// in byte order, whatever the list's order.

// A property-list number as Foundation reads it (integers, reals and booleans are all numbers), written as the
// class it holds.
struct FoundationNumber {
  std::variant<std::int64_t, double, bool> value;
  // A boolean true reads as 1.0; integers beyond 2^53 may lose precision in the conversion.
  double real() const {
    return std::visit([](auto v) { return static_cast<double>(v); }, value);
  }
};

// These overloads for standard types must stay above writePropertyListFields: lookup by argument
// type searches std for them, not this namespace, so a later declaration would not be found.
plist::Value propertyListValue(const std::string& text) { return plist::Value(text); }
plist::Value propertyListValue(const FoundationNumber& number) {
  return std::visit([](auto v) { return plist::Value(v); }, number.value);
}
plist::Value propertyListValue(const std::vector<std::string>& texts) {
  plist::Array array;
  array.reserve(texts.size());
  for (const std::string& text : texts) array.emplace_back(text);
  return plist::Value(std::move(array));
}

// Moves the text out, so the value must not be read again afterwards. On another class the target
// stays unchanged.
bool readPropertyListMember(plist::Value& value, std::string& text) {
  auto* held = std::get_if<std::string>(&value.storage);
  if (held) text = std::move(*held);
  return held != nullptr;
}
bool readPropertyListMember(const plist::Value& value, FoundationNumber& number) {
  if (const auto* i = value.as<std::int64_t>()) {
    number.value = *i;
  } else if (const auto* d = value.as<double>()) {
    number.value = *d;
  } else if (const auto* b = value.as<bool>()) {
    number.value = *b;
  } else {
    return false;
  }
  return true;
}
// One entry that is not a text fails the whole list. By then earlier entries have been moved out
// and texts is partly filled, so the caller must drop the record on false.
bool readPropertyListMember(plist::Value& value, std::vector<std::string>& texts) {
  auto* array = std::get_if<plist::Array>(&value.storage);
  if (!array) return false;
  texts.clear();
  texts.reserve(array->size());
  for (plist::Value& entry : *array) {
    auto* text = std::get_if<std::string>(&entry.storage);
    if (!text) return false;
    texts.push_back(std::move(*text));
  }
  return true;
}

// describeFields is found when the template is instantiated, through the record's own namespace,
// so a record and its field list may be declared further down.
template <class Record>
plist::Dictionary writePropertyListFields(const Record& record) {
  plist::Dictionary dictionary;
  describeFields(record,
                 [&](const char* key, const auto& member) { dictionary.emplace(key, propertyListValue(member)); });
  return dictionary;
}

// The members are moved out of the dictionary.
template <class Record>
bool readPropertyListFields(plist::Dictionary& dictionary, Record& record) {
  bool read = true;
  describeFields(record, [&](const char* key, auto& member) {
    // After the first failure the remaining fields are skipped; the record is then half filled and
    // of no use.
    if (!read) return;
    const auto found = dictionary.find(key);
    read = found != dictionary.end() && readPropertyListMember(found->second, member);
  });
  return read;
}

// The snapshot as its file holds it: the sets as arrays in code-unit order (std::set's order, as compare: orders
// these texts). The reading rules follow the read.
struct SnapshotFields {
  // Held as a general number so that a file storing the version as a real or a boolean can still
  // be read.
  FoundationNumber version;
  std::string cacheKey;
  FoundationNumber builtAt;
  std::vector<std::string> protectedFileTypeIdentifiers;
  std::vector<std::string> protectedIconIdentities;
  std::vector<std::string> protectedDirectProviderApplicationIdentities;
  std::vector<std::string> protectedUnaddressableProviderOutputUUIDs;
};

// Self is deduced as const for the writer and mutable for the reader, which lets one list serve
// both. A new member must be added here, or it is neither saved nor restored; files written before
// it existed then fail the read, since every field is required.
template <class Self, class Field>
  requires std::same_as<std::remove_const_t<Self>, SnapshotFields>
void describeFields(Self& snapshot, Field&& field) {
  field("version", snapshot.version);
  field("cacheKey", snapshot.cacheKey);
  field("builtAt", snapshot.builtAt);
  field("protectedFileTypeIdentifiers", snapshot.protectedFileTypeIdentifiers);
  field("protectedIconIdentities", snapshot.protectedIconIdentities);
  field("protectedDirectProviderApplicationIdentities", snapshot.protectedDirectProviderApplicationIdentities);
  field("protectedUnaddressableProviderOutputUUIDs", snapshot.protectedUnaddressableProviderOutputUUIDs);
}

std::vector<std::string> sortedTexts(const std::set<std::string>& values) { return {values.begin(), values.end()}; }

// The set of a list of at most `limit` texts (counted before duplicates fold), each 1 to 1024 UTF-16 units long.
std::optional<std::set<std::string>> textSet(std::vector<std::string>&& texts, std::size_t limit) {
  if (texts.size() > limit) return std::nullopt;
  std::set<std::string> result;
  for (std::string& text : texts) {
    const std::size_t length = utf16Length(text);
    // One text out of range rejects the whole list instead of being left out, because a set with
    // gaps would protect too little.
    if (length < 1 || length > 1024) return std::nullopt;
    result.insert(std::move(text));
  }
  return result;
}

}  // namespace

// One mutex for the whole class, not one per snapshot; the static is created on first use, which
// the language makes thread-safe.
std::mutex& KavroProtectedTypeSnapshot::classMonitor() {
  static std::mutex monitor;
  return monitor;
}

// Joins the database UUID and its sequence number, so that a change in either gives another
// identity: UUID text U with sequence 42 becomes "U:42". A sequence number of 0 counts as no
// answer.
std::optional<std::string> launchServicesDatabaseIdentity(const Id& provider) {
  auto uuid = checkedSend(provider, "lsDatabaseUUID", "@");
  auto sequence = checkedSend(provider, "lsDatabaseSequenceNumber", "Q");
  if (!uuid || !sequence) return std::nullopt;
  auto text = uuidText(objc::idValue(*uuid));
  auto number = objc::unsignedValue(*sequence);
  if (!text || !number || *number == 0) return std::nullopt;
  return *text + ":" + std::to_string(*number);
}

// Reads the database identity through the resource provider of a type icon for public.item. The
// method signatures are checked first, because the class is looked up by name at run time and may
// be missing or shaped differently.
std::optional<std::string> publicItemDatabaseIdentity() {
  auto typeIcon = classNamed("ISTypeIcon");
  if (!methodMatchesSignature(typeIcon, "initWithType:", false, "@", 1, {"@"}) ||
      !methodMatchesSignature(typeIcon, "makeResourceProvider", false, "@", 0, {}))
    return std::nullopt;
  Id icon = newInstance(typeIcon, "initWithType:", runtime()->string("public.item"));
  auto provider = checkedSend(icon, "makeResourceProvider", "@");
  if (!provider) return std::nullopt;
  return launchServicesDatabaseIdentity(objc::idValue(*provider));
}

// Returns the declared types that conform to public.item, or nothing if a single type is
// malformed. The enumeration is also tested for completeness against types that must be present.
std::optional<std::set<std::string>> declaredItemTypeIdentifiers(const std::shared_ptr<objc::Class>& typeClass) {
  if (!methodMatchesSignature(typeClass, "_enumerateAllDeclaredTypesUsingBlock:", true, "v", 1, {"@"}) ||
      !methodMatchesSignature(typeClass, "typeWithIdentifier:", true, "@", 1, {"@"}))
    return std::nullopt;
  Id base = objc::idValue(sendClass(typeClass, "typeWithIdentifier:", {runtime()->string("public.item")}));
  // The codes are Objective-C type encodings: "@" is an object, "c" a signed char, as BOOL is
  // encoded on some architectures.
  auto hasTypeInterface = [](const Id& type) {
    return answers(type, "identifier", "@") && answers(type, "isDeclared", "c") &&
           answers(type, "conformsToType:", "c", {"@"});
  };
  if (!base || !hasTypeInterface(base) || !objc::boolValue(send(base, "isDeclared")).value_or(false)) return std::nullopt;

  // The block has no way to return a failure, so it latches one here; later calls return at once
  // and the result is refused after the enumeration.
  bool ok = true;
  std::size_t count = 0;
  std::set<std::string> all, items;
  Id block = runtime()->block([&](const Id& type, bool*) {
    if (!ok) return;
    count += 1;
    // Callbacks are counted, repeated types included: the 16384th passes and the 16385th fails the
    // enumeration.
    if (!type || count > kMaximumTypes || isNull(type) || !hasTypeInterface(type)) {
      ok = false;
      return;
    }
    auto identifier = stringValue(objc::idValue(send(type, "identifier")));
    if (!isTextOfLength(identifier, 512) || !objc::boolValue(send(type, "isDeclared")).value_or(false)) {
      ok = false;
      return;
    }
    // Two sets are kept because a well-known type need not conform to public.item: all serves the
    // completeness check below, items is the result.
    all.insert(*identifier);
    if (objc::boolValue(send(type, "conformsToType:", {base})).value_or(false)) items.insert(*identifier);
  });
  sendClass(typeClass, "_enumerateAllDeclaredTypesUsingBlock:", {block});
  if (!ok || count == 0 || items.empty()) return std::nullopt;
  // These four must be among the item types; if one is absent, the enumeration or the conformance
  // answers cannot be relied on and no set is returned.
  for (const char* required : {"public.item", "public.folder", "public.data", "com.apple.application-bundle"})
    if (!items.count(required)) return std::nullopt;
  for (const std::string& known : platform::iconservices::wellKnownTypeIdentifiers())
    if (!all.count(known)) return std::nullopt;
  return items;
}

// Walks application records, their claims and the claims' type identifiers into one set. A missing
// object, a wrong signature or an exceeded limit refuses the whole result, because a shortened set
// would look like a complete one.
std::optional<std::set<std::string>> claimedTypeIdentifiers(const std::shared_ptr<objc::Class>& recordClass) {
  auto enumerator = checkedClassSend(recordClass, "enumeratorWithOptions:", "@", {"Q"}, {std::uint64_t{0}});
  if (!enumerator) return std::nullopt;
  Id records = objc::idValue(*enumerator);
  if (!records || !records->isa()->conformsToProtocol("NSFastEnumeration")) return std::nullopt;
  auto collection = [](const Id& object) -> std::optional<std::vector<Id>> {
    if (!object || !object->isa()->conformsToProtocol("NSFastEnumeration") || !answers(object, "count", "Q"))
      return std::nullopt;
    return object->enumerate();
  };
  auto list = records->enumerate();
  if (!list) return std::nullopt;
  std::set<std::string> result;
  std::size_t claims = 0;
  for (std::size_t index = 0; index < list->size(); ++index) {
    // The limit for types also bounds the records: index 16383, the 16384th record, is the last
    // one accepted.
    if (index > kMaximumTypes - 1) return std::nullopt;
    const Id& record = (*list)[index];
    if (!record || !answers(record, "claimRecords", "@")) return std::nullopt;
    auto claimList = collection(objc::idValue(send(record, "claimRecords")));
    if (!claimList) return std::nullopt;
    for (const Id& claim : *claimList) {
      // Claims are counted across all records together, not per record.
      if (++claims > kMaximumClaims) return std::nullopt;
      if (!claim || !answers(claim, "typeIdentifiers", "@")) return std::nullopt;
      auto types = collection(objc::idValue(send(claim, "typeIdentifiers")));
      if (!types) return std::nullopt;
      for (const Id& type : *types) {
        auto identifier = stringValue(type);
        if (!isTextOfLength(identifier, 512)) return std::nullopt;
        result.insert(*identifier);
        // Tested on the set's size after the insert, so a type claimed by several applications
        // counts once.
        if (result.size() > kMaximumTypes) return std::nullopt;
      }
    }
  }
  if (result.empty()) return std::nullopt;
  return result;
}

// With no directory configured this is empty, which switches off both saving and loading.
std::optional<fs::path> protectedTypeSnapshotFileURL() {
  auto directory = snapshotDirectory();
  if (!directory) return std::nullopt;
  return *directory / kSnapshotFileName;
}

// The version is written as an integer and the build time as a real. Sorting the sets makes equal
// snapshots give the same field contents.
platform::Bytes serializeProtectedTypeSnapshot(const KavroProtectedTypeSnapshot& snapshot) {
  const SnapshotFields fields{
      {std::int64_t{1}},
      snapshot.cacheKey,
      {snapshot.builtAt},
      sortedTexts(snapshot.protectedFileTypeIdentifiers),
      sortedTexts(snapshot.protectedIconIdentities),
      sortedTexts(snapshot.protectedDirectProviderApplicationIdentities),
      sortedTexts(snapshot.protectedUnaddressableProviderOutputUUIDs),
  };
  return plist::serialize(plist::Value(writePropertyListFields(fields)), plist::Format::binary);
}

// Writes a temporary file, syncs it and renames it over the old one, so a reader finds either the
// older snapshot or the complete new one. Failures are silent; the cost is that a later load may
// find no snapshot or an old one.
void persistProtectedTypeSnapshot(const KavroProtectedTypeSnapshot& snapshot) {
  auto file = protectedTypeSnapshotFileURL();
  // Written as a negated comparison so that a NaN build time is refused too.
  if (!file || snapshot.cacheKey.empty() || !(snapshot.builtAt > 0)) return;
  platform::Bytes bytes;
  try {
    bytes = serializeProtectedTypeSnapshot(snapshot);
  } catch (const std::exception&) {
    return;
  }
  // A folder made here is made durably: the snapshot synced into it later must not be lost with its folder.
  try {
    // The chmod that follows narrows the snapshot folder to its owner, even if the folder already
    // existed. Saving goes on if that chmod fails.
    platform::createDirectoriesDurably(file->parent_path(), 0777);
  } catch (const std::exception&) {
    return;
  }
  ::chmod(file->parent_path().c_str(), 0700);
  // The UUID keeps concurrent writers from sharing a temporary file, and placing it in the
  // target's folder lets rename replace the target in one step.
  std::string temporaryName = ".";
  temporaryName.append(kSnapshotFileName).append(".").append(platform::makeUUIDString()).append(".tmp");
  const fs::path temporary = file->parent_path() / temporaryName;
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  std::size_t written = 0;
  // write may accept fewer bytes than asked, so the loop goes on from where it stopped and retries
  // after a signal. Another error or a result of 0 ends it with written short, which the check
  // below turns into a failure.
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  // The mode is set on the descriptor before the rename, so no name is followed to set it.
  const bool ok = written == bytes.size() && ::fchmod(fd, 0600) == 0 && ::fsync(fd) == 0;
  ::close(fd);
  // On failure the temporary file is removed and the previous snapshot stays as it was.
  if (!ok || ::rename(temporary.c_str(), file->c_str()) != 0) {
    ::unlink(temporary.c_str());
    return;
  }
  // The rename is durable once the folder is synced; a failure leaves the older snapshot or this one.
  try {
    platform::syncDirectoryEntries(file->parent_path());
  } catch (const std::exception&) {
  }
}

// Returns a snapshot when the bytes belong to this cache key, are recent enough and cover exactly
// the candidate types; otherwise null, so the caller has to build a new one. The time is passed
// in, which keeps the result dependent on the arguments alone.
std::shared_ptr<KavroProtectedTypeSnapshot> parseProtectedTypeSnapshot(platform::ByteView bytes,
                                                                       const std::string& cacheKey,
                                                                       const std::set<std::string>& candidates,
                                                                       double now) {
  if (cacheKey.empty() || candidates.empty()) return nullptr;
  if (bytes.empty() || bytes.size() > kMaximumSnapshotFileBytes) return nullptr;
  plist::Value root;
  try {
    root = plist::parse(bytes, kMaximumSnapshotFileBytes);
  } catch (const std::exception&) {
    return nullptr;
  }
  auto* dictionary = std::get_if<plist::Dictionary>(&root.storage);
  SnapshotFields fields;
  if (!dictionary || !readPropertyListFields(*dictionary, fields)) return nullptr;
  const double version = fields.version.real();
  // The number is truncated before the comparison: 1, 1.9 and true are accepted, 0.9 and 2 are
  // not.
  if (!std::isfinite(version) || std::trunc(version) != 1) return nullptr;
  if (fields.cacheKey != cacheKey) return nullptr;
  const double builtAt = fields.builtAt.real();
  // Accepts a build time up to 60 seconds ahead, for small clock shifts, and up to 604800 seconds
  // (7 days) back. With now at 1000000 the range is 395200 to 1000060, both ends included.
  if (!std::isfinite(builtAt) || !(builtAt > 0) || builtAt > now + 60 || builtAt < now - 604800) return nullptr;
  // The limits differ by set; going over one rejects the file instead of cutting the list short.
  auto types = textSet(std::move(fields.protectedFileTypeIdentifiers), 16384);
  auto icons = textSet(std::move(fields.protectedIconIdentities), 32768);
  auto providers = textSet(std::move(fields.protectedDirectProviderApplicationIdentities), 16384);
  auto unaddressable = textSet(std::move(fields.protectedUnaddressableProviderOutputUUIDs), 1048576);
  if (!types || !icons || !providers || !unaddressable) return nullptr;
  // The types must equal the candidates exactly: one type added or removed since the snapshot was
  // built makes it stale. Unaddressable outputs may be empty, icons and providers may not.
  if (icons->empty() || providers->empty() || *types != candidates) return nullptr;
  auto snapshot = std::make_shared<KavroProtectedTypeSnapshot>();
  snapshot->cacheKey = cacheKey;
  snapshot->protectedFileTypeIdentifiers = std::move(*types);
  snapshot->protectedIconIdentities = std::move(*icons);
  snapshot->protectedDirectProviderApplicationIdentities = std::move(*providers);
  snapshot->protectedUnaddressableProviderOutputUUIDs = std::move(*unaddressable);
  snapshot->builtAt = builtAt;
  return snapshot;
}

std::shared_ptr<KavroProtectedTypeSnapshot> loadPersistedProtectedTypeSnapshot(const std::string& cacheKey,
                                                                               const std::set<std::string>& candidates) {
  auto file = protectedTypeSnapshotFileURL();
  if (!file || cacheKey.empty() || candidates.empty()) return nullptr;
  // O_NONBLOCK keeps the open from hanging if the name is a FIFO, and O_NOFOLLOW makes it fail if
  // the name is a symbolic link.
  const int fd = ::open(file->c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat status {};
  platform::Bytes bytes;
  // Checked on the open descriptor, not the path, so the file that is judged is the one that is
  // read. The size is bounded before memory is reserved for it.
  bool ok = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size >= 1 &&
            static_cast<std::uint64_t>(status.st_size) <= kMaximumSnapshotFileBytes;
  if (ok) {
    bytes.resize(static_cast<std::size_t>(status.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    // A file that shrank after fstat ends the loop early and is refused here.
    ok = done == bytes.size();
  }
  ::close(fd);
  if (!ok) return nullptr;
  return parseProtectedTypeSnapshot(bytes, cacheKey, candidates, absoluteTimeNow());
}

// Describes the index file by device, inode, size, modification time and change time without
// reading its contents. The file must be regular, not empty and owned by the effective user.
std::optional<std::string> iconServicesIndexFingerprint(const Id& iconCache) {
  auto path = checkedSend(iconCache, "cachePath", "@");
  if (!path) return std::nullopt;
  auto text = stringValue(objc::idValue(*path));
  if (!text || text->empty()) return std::nullopt;
  const fs::path index = paths().resolve(standardizedPath(*text) + "/store.index");
  struct stat status {};
  if (::lstat(index.c_str(), &status) != 0) return std::nullopt;
  if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid() || status.st_size <= 0) return std::nullopt;
  char buffer[256];
  // Device 16, inode 77, size 4096 and both times at 100.5 seconds give
  // "16:77:4096:100.500000000:100.500000000". The change time also reveals an edit after which the
  // modification time was set back. The longest possible text is 124 characters, so the buffer
  // cannot cut it.
  std::snprintf(buffer, sizeof buffer, "%llu:%llu:%lld:%lld.%09ld:%lld.%09ld",
                static_cast<unsigned long long>(static_cast<std::uint64_t>(status.st_dev)),
                static_cast<unsigned long long>(status.st_ino), static_cast<long long>(status.st_size),
                static_cast<long long>(status.st_mtim.tv_sec), static_cast<long>(status.st_mtim.tv_nsec),
                static_cast<long long>(status.st_ctim.tv_sec), static_cast<long>(status.st_ctim.tv_nsec));
  return std::string(buffer);
}

// Reports drift when both values of a pair are known, non-empty and different: "U:41" against
// "U:42" is drift, "U:41" against nothing is not. Callers must therefore test for missing values
// themselves.
bool identitiesDrifted(const std::optional<std::string>& a, const std::optional<std::string>& a2,
                       const std::optional<std::string>& b, const std::optional<std::string>& b2) {
  auto differs = [](const std::optional<std::string>& x, const std::optional<std::string>& y) {
    return x && y && !x->empty() && !y->empty() && *x != *y;
  };
  return differs(a, a2) || differs(b, b2);
}

}  // namespace quillet::iconservices::detail
