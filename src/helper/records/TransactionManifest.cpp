/*
 * Writes a transaction's manifest and reads it back through two parsers and a memo of manifests
 * already checked. A read takes the file's bytes, looks them up in the memo, and on a miss tries
 * the strict canonical parser before the general record reader. decodeAndCheck then applies the
 * rules of the manifest's schema, and only a manifest that passes enters the memo. The memo is
 * shared by the whole process and guarded by one mutex, which is not held while parsing. The
 * writer produces schema 3 only, sorted so that the decoder accepts it.
 */
#include "helper/records/TransactionManifest.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>

#include "helper/iconcache/IconCacheStoreFailure.h"
#include "helper/records/IdentifierValidation.h"
#include "helper/records/SafeFileAccess.h"

namespace quillet::helper {
using namespace records;
namespace {

[[noreturn]] void failInvalid() { throw IconCacheStoreFailure(87, "The icon cache backup transaction manifest is invalid."); }

// Manifests decoded and checked, by their exact bytes. Decoding and every check but the bundle identifier's are a
// function of the bytes alone (the identifier a reader expects is compared with the one kept), so a manifest read
// again unchanged (by an inspection right after the ownership scan read it, or by the next inventory) is not parsed
// again; the bytes are still read from the file every time. Only manifests that passed every check are kept, and
// the memo is emptied whole before its keys would exceed kDecodedManifestMemoBytes.
constexpr std::size_t kDecodedManifestMemoBytes = 8u << 20;

// lock guards both other fields. keyBytes is the sum of the key lengths in byBytes and must change
// together with it; the decoded manifests themselves are not counted. The transparent std::less<>
// lets a string_view be looked up without first copying the text into a string.
struct DecodedManifests {
  std::mutex lock;
  std::map<std::string, std::shared_ptr<const IconCacheBackupTransactionManifest>, std::less<>> byBytes;
  std::size_t keyBytes = 0;
};

DecodedManifests& decodedManifests() {
  // Built on the first call; the language makes that initialisation happen once even when several
  // threads arrive together.
  static DecodedManifests memo;
  return memo;
}

// Declared ahead because decodeSharedTransactionManifest calls it before its body appears in the
// second unnamed namespace below.
IconCacheBackupTransactionManifest decodeAndCheck(platform::ByteView bytes, std::string_view expectedBundleIdentifier);

// A cursor over the canonical text; every step either reads what it expects and moves past it, or fails.
class CanonicalText {
 public:
  explicit CanonicalText(std::string_view text) : text_(text) {}
  // On a mismatch the cursor stays where it was, which is what lets the parser probe for an
  // optional key and carry on when it is absent. string() and integer() may stop midway when they
  // fail, so their callers give up the whole parse.
  bool literal(std::string_view piece) {
    if (text_.substr(at_, piece.size()) != piece) return false;
    at_ += piece.size();
    return true;
  }
  // A string of printable ASCII without the quotation mark or the backslash (so without escapes: its value is its
  // text).
  bool string(std::string& out) {
    if (!literal("\"")) return false;
    const std::size_t start = at_;
    for (; at_ < text_.size() && text_[at_] != '"'; ++at_) {
      const auto byte = static_cast<unsigned char>(text_[at_]);
      if (byte < 0x20 || byte > 0x7E || byte == '\\') return false;
    }
    // The text ended before a closing quotation mark.
    if (at_ == text_.size()) return false;
    out.assign(text_.substr(start, at_ - start));
    ++at_;
    return true;
  }
  // 0, or at most 18 digits without a leading zero.
  bool integer(std::int64_t& out) {
    const std::size_t start = at_;
    std::int64_t value = 0;
    for (; at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9'; ++at_) {
      // Reaching a 19th digit fails. The largest value let through is 999,999,999,999,999,999,
      // which is below the int64_t maximum of about 9.22e18, so the multiplication above cannot
      // overflow.
      if (at_ - start == 18) return false;  // more digits than an int64_t always holds
      value = value * 10 + (text_[at_] - '0');
    }
    const std::size_t digits = at_ - start;
    // "0" passes, while "07" and an empty run of digits fail. A minus sign is not a digit, so a
    // negative number also ends here with zero digits.
    if (digits == 0 || (digits > 1 && text_[start] == '0')) return false;
    out = value;
    return true;
  }
  bool atEnd() const { return at_ == text_.size(); }

 private:
  std::string_view text_;
  // Never exceeds text_.size(), since it moves only over characters that were seen; substr in
  // literal() would throw for a start past the end.
  std::size_t at_ = 0;
};

}  // namespace

std::optional<IconCacheBackupTransactionManifest> readTransactionManifestDocument(platform::ByteView bytes) {
  IconCacheBackupTransactionManifest manifest;
  try {
    readFields(bytes, manifest);
  } catch (const RecordDecodeFailure&) {
    // A decoding failure becomes an empty result, leaving decodeAndCheck to raise the manifest's
    // own failure.
    return std::nullopt;
  }
  return manifest;
}

std::optional<IconCacheBackupTransactionManifest> readCanonicalTransactionManifest(platform::ByteView bytes) {
  CanonicalText text(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  IconCacheBackupTransactionManifest manifest;
  // The keys are matched in byte order, from bundleIdentifier to targetGenerationIdentifier, which
  // is not the order of describeFields. A new field has to be added here too; until then, texts
  // carrying it drop to the slower record reader.
  if (!text.literal("{\"bundleIdentifier\":") || !text.string(manifest.bundleIdentifier) ||
      !text.literal(",\"entryUUIDs\":["))
    return std::nullopt;
  // An empty array is accepted at this stage; decodeAndCheck refuses it later.
  if (!text.literal("]")) {
    do {
      if (!text.string(manifest.entryUUIDs.emplace_back())) return std::nullopt;
    } while (text.literal(","));
    if (!text.literal("]")) return std::nullopt;
  }
  // emplace() runs only once the key has been seen, so an absent key leaves the optional empty,
  // while "{}" gives a present but empty map. decodeAndCheck treats these two differently.
  if (text.literal(",\"installedEntrySHA256\":{")) {
    DigestMap& digests = manifest.installedEntrySHA256.emplace();
    if (!text.literal("}")) {
      do {
        std::string key, value;
        if (!text.string(key) || !text.literal(":") || !text.string(value)) return std::nullopt;
        // Keys in byte order, each once, as the writer puts them.
        if (!digests.empty() && !(std::prev(digests.end())->first < key)) return std::nullopt;
        digests.emplace_hint(digests.end(), std::move(key), std::move(value));
      } while (text.literal(","));
      if (!text.literal("}")) return std::nullopt;
    }
  }
  // Here and for the other optional keys, a missing key skips the second operand and parsing goes
  // on; a key that is present with an unreadable value ends the parse.
  if (text.literal(",\"operatingSystemBuild\":") && !text.string(manifest.operatingSystemBuild.emplace()))
    return std::nullopt;
  if (text.literal(",\"ownershipSafetyPolicyVersion\":") && !text.integer(manifest.ownershipSafetyPolicyVersion.emplace()))
    return std::nullopt;
  if (!text.literal(",\"schemaVersion\":") || !text.integer(manifest.schemaVersion)) return std::nullopt;
  if (text.literal(",\"targetGenerationIdentifier\":") && !text.string(manifest.targetGenerationIdentifier.emplace()))
    return std::nullopt;
  // Text after the closing brace, even a single newline, makes the manifest non-canonical.
  if (!text.literal("}") || !text.atEnd()) return std::nullopt;
  return manifest;
}

void forgetDecodedTransactionManifests() {
  DecodedManifests& memo = decodedManifests();
  // Map and byte count are reset under one lock, so no other thread sees a count that disagrees
  // with the keys.
  std::lock_guard guard(memo.lock);
  memo.byBytes.clear();
  memo.keyBytes = 0;
}

// The manifest's fields, once, in the order its reader checks them; its writer and reader both walk the list.
template <platform::json::FieldsOf<IconCacheBackupTransactionManifest> Self, class Field>
void describeFields(Self& manifest, Field&& field) {
  field("schemaVersion", manifest.schemaVersion);
  field("bundleIdentifier", manifest.bundleIdentifier);
  field("entryUUIDs", manifest.entryUUIDs);
  field("operatingSystemBuild", manifest.operatingSystemBuild);
  field("targetGenerationIdentifier", manifest.targetGenerationIdentifier);
  field("installedEntrySHA256", manifest.installedEntrySHA256);
  field("ownershipSafetyPolicyVersion", manifest.ownershipSafetyPolicyVersion);
}

platform::Bytes encodeTransactionManifest(const IconCacheBackupTransactionManifest& manifest) {
  return encodeFields(manifest);
}

IconCacheBackupTransactionManifest decodeTransactionManifest(platform::ByteView bytes,
                                                             std::string_view expectedBundleIdentifier) {
  // Copies the shared manifest, so the caller may change the result without touching the memo.
  return *decodeSharedTransactionManifest(bytes, expectedBundleIdentifier);
}

std::shared_ptr<const IconCacheBackupTransactionManifest> decodeSharedTransactionManifest(
    platform::ByteView bytes, std::string_view expectedBundleIdentifier) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  DecodedManifests& memo = decodedManifests();
  {
    std::unique_lock guard(memo.lock);
    if (auto found = memo.byBytes.find(text); found != memo.byBytes.end()) {
      // Taking a shared_ptr under the lock keeps the manifest alive if another thread empties the
      // memo right after the unlock.
      std::shared_ptr<const IconCacheBackupTransactionManifest> manifest = found->second;
      guard.unlock();
      // The memo is keyed by bytes alone, so a hit may have been decoded for another application.
      // It must be compared on each hit, or that manifest would be accepted here; the entry stays
      // in the memo either way.
      if (manifest->bundleIdentifier != expectedBundleIdentifier) failInvalid();
      return manifest;
    }
  }
  // Runs without the lock, so two threads may decode the same bytes at once. If it throws, nothing
  // is remembered, and the same bytes are judged afresh next time.
  auto manifest =
      std::make_shared<const IconCacheBackupTransactionManifest>(decodeAndCheck(bytes, expectedBundleIdentifier));
  std::lock_guard guard(memo.lock);
  // The limit is 8,388,608 bytes of keys, room for 512 manifests of the full 16,384 bytes. The one
  // that would cross it goes into the emptied map.
  if (memo.keyBytes + text.size() > kDecodedManifestMemoBytes) {
    memo.byBytes.clear();
    memo.keyBytes = 0;
  }
  // emplace() reports false when another thread stored the same bytes first; adding the size then
  // would count one key twice.
  if (memo.byBytes.emplace(std::string(text), manifest).second) memo.keyBytes += text.size();
  return manifest;
}

namespace {

IconCacheBackupTransactionManifest decodeAndCheck(platform::ByteView bytes, std::string_view expectedBundleIdentifier) {
  IconCacheBackupTransactionManifest manifest;
  // A text the canonical parser declines is not yet invalid: spaces, escapes or another key order
  // only send it to the record reader. Both results go through the same checks below.
  if (auto canonical = readCanonicalTransactionManifest(bytes)) {
    manifest = std::move(*canonical);
  } else if (auto document = readTransactionManifestDocument(bytes)) {
    manifest = std::move(*document);
  } else {
    failInvalid();
  }
  // Schema 1 must lack the build, the generation and the digests; schemas 2 and 3 must carry a
  // valid build. Any other number is refused before its fields are interpreted.
  switch (manifest.schemaVersion) {
    case 1:
      if (manifest.operatingSystemBuild || manifest.targetGenerationIdentifier || manifest.installedEntrySHA256)
        failInvalid();
      break;
    case 2:
    case 3:
      if (!manifest.operatingSystemBuild || !isValidOperatingSystemBuild(*manifest.operatingSystemBuild)) failInvalid();
      break;
    default:
      failInvalid();
  }
  if (manifest.bundleIdentifier != expectedBundleIdentifier) failInvalid();
  // At least one entry is required, and the count may equal kMaximumRequestedEntryCount but not
  // exceed it.
  if (manifest.entryUUIDs.empty() || manifest.entryUUIDs.size() > kMaximumRequestedEntryCount) failInvalid();
  if (!isAscending(manifest.entryUUIDs)) failInvalid();
  if (hasDuplicates(manifest.entryUUIDs)) failInvalid();
  for (const std::string& uuid : manifest.entryUUIDs) validateEntryUUIDString(uuid);
  // Schema 2 adds only the build, so the three other optional fields must be absent.
  if (manifest.schemaVersion == 2) {
    if (manifest.targetGenerationIdentifier || manifest.installedEntrySHA256 || manifest.ownershipSafetyPolicyVersion)
      failInvalid();
  } else if (manifest.schemaVersion == 1) {
    if (manifest.ownershipSafetyPolicyVersion) failInvalid();
  } else {
    // Schema 3 needs a target generation. The digests may be left out, but when present they must
    // cover exactly the listed entries.
    if (!manifest.targetGenerationIdentifier) failInvalid();
    validateTargetGenerationIdentifier(*manifest.targetGenerationIdentifier);
    if (manifest.installedEntrySHA256) {
      if (!keySetEquals(*manifest.installedEntrySHA256, manifest.entryUUIDs)) failInvalid();
      if (!allLowercaseSHA256(*manifest.installedEntrySHA256)) failInvalid();
    }
    // An absent policy version is accepted and so is 1; any other value gets its own message, so
    // that it can be told apart from a malformed manifest.
    if (manifest.ownershipSafetyPolicyVersion && *manifest.ownershipSafetyPolicyVersion != 1)
      throw IconCacheStoreFailure(87, "The icon cache ownership-safety policy is unsupported.");
  }
  return manifest;
}

}  // namespace

void writeTransactionManifest(const IconCacheRecordContext& context, std::string_view bundleIdentifier,
                              std::vector<std::string> entryUUIDs, std::string_view targetGenerationIdentifier,
                              const std::optional<DigestMap>& installedEntrySHA256, int transactionDirectoryFd,
                              bool replaceExisting, std::optional<std::int64_t> ownershipSafetyPolicyVersion) {
  // decodeAndCheck refuses an unsorted list, so the order is settled here and callers may pass
  // any. Nothing else is checked before writing: the caller must supply unique, valid UUIDs and,
  // if it gives digests, one for each of them.
  std::sort(entryUUIDs.begin(), entryUUIDs.end());
  IconCacheBackupTransactionManifest manifest;
  manifest.schemaVersion = 3;
  manifest.bundleIdentifier = std::string(bundleIdentifier);
  manifest.entryUUIDs = std::move(entryUUIDs);
  manifest.operatingSystemBuild = context.operatingSystemBuild;
  manifest.targetGenerationIdentifier = std::string(targetGenerationIdentifier);
  manifest.installedEntrySHA256 = installedEntrySHA256;
  manifest.ownershipSafetyPolicyVersion = ownershipSafetyPolicyVersion;
  const platform::Bytes bytes = encodeTransactionManifest(manifest);
  // The readers use this same limit, so a manifest too large to be read back is never published.
  if (static_cast<std::int64_t>(bytes.size()) > kTransactionManifestByteLimit)
    throw IconCacheStoreFailure(87, "The icon cache backup transaction manifest is too large.");
  publishIconCacheFileAtomically(bytes, kTransactionManifestName, transactionDirectoryFd, 0, 0, 0600, replaceExisting,
                                 false);
}

std::optional<IconCacheBackupTransactionManifest> readTransactionManifest(int transactionDirectoryFd,
                                                                          std::string_view expectedBundleIdentifier) {
  auto bytes = readBoundedIconCacheFile(kTransactionManifestName, transactionDirectoryFd, kTransactionManifestByteLimit,
                                        true);
  if (!bytes) return std::nullopt;
  return decodeTransactionManifest(*bytes, expectedBundleIdentifier);
}

std::optional<IconCacheBackupTransactionManifest> readTransactionManifest(int transactionDirectoryFd,
                                                                          std::string_view expectedBundleIdentifier,
                                                                          const struct stat& inspected) {
  auto shared = readSharedTransactionManifest(transactionDirectoryFd, expectedBundleIdentifier, inspected);
  if (!shared) return std::nullopt;
  return *shared;
}

std::shared_ptr<const IconCacheBackupTransactionManifest> readSharedTransactionManifest(
    int transactionDirectoryFd, std::string_view expectedBundleIdentifier, const struct stat& inspected) {
  auto read = readBoundedIconCacheFileOnce(kTransactionManifestName, transactionDirectoryFd,
                                           kTransactionManifestByteLimit, true, inspected);
  // A null pointer means that no manifest was there; one that is present but invalid throws from
  // the decoder.
  if (!read) return nullptr;
  return decodeSharedTransactionManifest(read->bytes, expectedBundleIdentifier);
}

std::shared_ptr<const IconCacheBackupTransactionManifest> readSharedTransactionManifest(
    int transactionDirectoryFd, std::string_view expectedBundleIdentifier) {
  auto bytes = readBoundedIconCacheFile(kTransactionManifestName, transactionDirectoryFd, kTransactionManifestByteLimit,
                                        true);
  if (!bytes) return nullptr;
  return decodeSharedTransactionManifest(*bytes, expectedBundleIdentifier);
}

}  // namespace quillet::helper
