/*
 * Gives the rule model its value behaviour: text comparison, UUID parsing and printing, stored
 * names of enum values, validity checks, hashes and list orders. Text equality, order and hash
 * share one NFC composition step, so they agree with one another. Identities are turned into a
 * stable key, which settles the target orders when paths tie. Sorting a target list computes one
 * collation key per path, stores it without the prefix it shares with the first key, and then
 * sorts the keys in eight-byte pieces.
 */
#include "rulemodel/RuleModel.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <string_view>

#include "platform/Crypto.h"
#include "platform/Unicode.h"
#include "platform/UnicodeSortKey.h"
#include "rulemodel/RuleTargetOrder.h"
#include "rulemodel/AppearanceError.h"

namespace quillet::rules {

namespace {

bool isASCII(std::string_view text) {
  // Read as unsigned char: where char is signed, a byte of 0x80 or more would be negative and slip
  // past the test.
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

std::string composed(std::string_view text) {
  // ASCII text is already in NFC, so skipping the composition cannot change the result.
  if (isASCII(text)) return std::string(text);
  return platform::unicode::nfc(text);
}

std::size_t hashBytes(std::string_view text) { return std::hash<std::string_view>{}(text); }

// The shifts of the running seed make the result depend on the order of the calls, so the same
// values in other fields generally hash differently.
void combine(std::size_t& seed, std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// ---- Text ----

bool canonicallyEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // Differing ASCII texts can never be equivalent, but both sides have to be ASCII to stop here:
  // the Kelvin sign U+212A composes to the plain letter K.
  if (isASCII(a) && isASCII(b)) return false;
  return composed(a) == composed(b);
}

// Returns exactly -1, 0 or 1, and 0 just when canonicallyEqual holds, so it can serve as a
// tie-break beside it.
int compareText(std::string_view a, std::string_view b) {
  // UTF-8 byte order is the order of Unicode scalar values.
  if (isASCII(a) && isASCII(b)) return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  std::string ca = composed(a);
  std::string cb = composed(b);
  int c = ca.compare(cb);
  return c < 0 ? -1 : (c == 0 ? 0 : 1);
}

// Texts that canonicallyEqual accepts must hash alike; composing first ensures it, and the ASCII
// shortcut hashes the same bytes that composed would return.
std::size_t canonicalHash(std::string_view text) {
  if (isASCII(text)) return hashBytes(text);
  return hashBytes(composed(text));
}

bool operator==(const Text& a, const Text& b) { return canonicallyEqual(a.value_, b.value_); }

Date Date::now() {
  // Wall-clock milliseconds since the epoch, with a fraction. The clock can be set back, so later
  // calls need not give larger values.
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return Date{std::chrono::duration<double, std::milli>(since).count()};
}

// ---- UUID ----

UUID UUID::random() {
  auto parsed = parse(platform::makeUUIDString());
  // Text that does not parse yields the default UUID instead of an error.
  return parsed ? *parsed : UUID();
}

std::optional<UUID> UUID::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  std::size_t out = 0;
  for (std::size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    // Between the hyphens the groups have 8, 4, 4, 4 and 12 digits, all even, so a pair never
    // straddles a hyphen, i + 1 is at most 35, and exactly 16 bytes are written. A hyphen in a
    // digit's place gives -1 and is refused.
    int hi = hexValue(text[i]);
    int lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[out++] = static_cast<std::uint8_t>(hi * 16 + lo);
    i += 2;
  }
  return UUID(bytes);
}

std::string UUID::string() const {
  static const char* digits = "0123456789ABCDEF";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, which gives the 8-4-4-4-12 form that parse reads.
    // Letters come out in upper case, so a UUID parsed from lower case does not print as it was
    // read.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(digits[bytes_[i] >> 4]);
    text.push_back(digits[bytes_[i] & 0xF]);
  }
  return text;
}

bool intersects(const UUIDSet& a, const UUIDSet& b) {
  if (a.empty() || b.empty()) return false;
  // Walking the smaller set bounds the lookups: for sets of 3 and 1000 identifiers there are at
  // most 3.
  const UUIDSet& small = a.size() <= b.size() ? a : b;
  const UUIDSet& large = a.size() <= b.size() ? b : a;
  for (const UUID& id : small) {
    if (large.count(id)) return true;
  }
  return false;
}

// ---- Raw values ----

std::string_view rawValue(FolderRole role) {
  switch (role) {
    case FolderRole::home: return "home";
    case FolderRole::desktop: return "desktop";
    case FolderRole::documents: return "documents";
    case FolderRole::downloads: return "downloads";
    case FolderRole::applications: return "applications";
    case FolderRole::userApplications: return "userApplications";
  }
  return "home";
}

std::optional<FolderRole> folderRoleFromRawValue(std::string_view text) {
  // Reads names by comparing with rawValue, so both directions share one table. A new role also
  // has to be in kAllFolderRoles, or its written name cannot be read back. The match is exact,
  // including case.
  for (FolderRole role : kAllFolderRoles) {
    if (rawValue(role) == text) return role;
  }
  return std::nullopt;
}

std::string_view rawValue(RuleTraversal traversal) {
  return traversal == RuleTraversal::immediate ? "immediate" : "recursive";
}

std::optional<RuleTraversal> ruleTraversalFromRawValue(std::string_view text) {
  if (text == "immediate") return RuleTraversal::immediate;
  if (text == "recursive") return RuleTraversal::recursive;
  return std::nullopt;
}

// The argument is ignored: each destination is written as "rules", the one name the function below
// accepts.
std::string_view rawValue(AppearanceDestination) { return "rules"; }

std::optional<AppearanceDestination> appearanceDestinationFromRawValue(std::string_view text) {
  if (text == "rules") return AppearanceDestination::rules;
  return std::nullopt;
}

// ---- Matchers, references, themes ----

void RuleMatcher::isValid() const {
  bool valid = std::visit(
      [](const auto& c) -> bool {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, Application>) {
          // An identifier made up of white space alone counts as missing.
          return !platform::unicode::trimmed(c.bundleIdentifier.str()).empty();
        } else if constexpr (std::is_same_v<T, ContentType>) {
          if (c.identifier.empty()) return false;
          // The fallback is optional and passes when absent; when present it must not contain a
          // slash.
          return !(c.extensionFallback && c.extensionFallback->str().find('/') != std::string::npos);
        } else if constexpr (std::is_same_v<T, FolderName>) {
          return !c.normalizedName.empty();
        } else {
          return true;
        }
      },
      value);
  // The verdict is given by the exception alone: returning normally means the matcher passed.
  if (!valid) throw AppearancePersistenceError::invalidSnapshot();
}

// True for a managed asset named "legacy-", then the first 20 hex digits of its SHA-256, then
// ".png". A digest starting 0123456789abcdef0123 needs the name legacy-0123456789abcdef0123.png.
bool RuleIconReference::isLegacyManagedAsset() const {
  const auto* asset = std::get_if<ManagedAsset>(&value);
  if (!asset) return false;
  const std::string& name = asset->filename.str();
  static constexpr std::string_view prefix = "legacy-";
  static constexpr std::string_view suffix = ".png";
  // Must come before the comparisons and the stem below, whose size subtractions would wrap around
  // on a shorter name. "legacy-.png" passes here with an empty stem and fails the length test.
  if (name.size() < prefix.size() + suffix.size()) return false;
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
  // Only the digest is lowercased, so an upper-case digest can match while an upper-case stem in
  // the filename cannot.
  std::string digest = platform::unicode::lowercased(asset->sha256.str());
  if (digest.size() != 64) return false;
  std::string_view stem(name.data() + prefix.size(), name.size() - prefix.size() - suffix.size());
  if (stem.size() != 20) return false;
  if (digest.compare(0, 20, stem) != 0) return false;
  return !stringHasNonLowercaseHexDigit(digest) && !stringHasNonLowercaseHexDigit(stem);
}

// Keeps the assignments that match applications and drops the others. A theme with none left,
// including one that was empty to begin with, becomes nullopt.
std::optional<ActiveIconTheme> ActiveIconTheme::normalizedForStorage() const {
  std::vector<ThemeAssignment> kept;
  kept.reserve(assignments.size());
  for (const ThemeAssignment& assignment : assignments) {
    if (std::holds_alternative<RuleMatcher::Application>(assignment.matcher.value)) kept.push_back(assignment);
  }
  if (kept.empty()) return std::nullopt;
  if (kept.size() == assignments.size()) return *this;
  ActiveIconTheme copy = *this;
  copy.assignments = std::move(kept);
  return copy;
}

// ---- Identities and targets ----

StableKeyText::StableKeyText(const RuleTargetIdentity& identity) {
  char* const end = buffer_ + sizeof buffer_;
  char* at = buffer_;
  // Copies without a bounds check, so the part must be known to fit: the application branch tests
  // its length first, and a file system key needs at most 97 characters by the count below.
  const auto text = [&](std::string_view part) {
    std::memcpy(at, part.data(), part.size());
    at += part.size();
  };
  const auto number = [&](auto value) { at = std::to_chars(at, end, value).ptr; };
  if (const auto* app = std::get_if<RuleTargetIdentity::Application>(&identity.value)) {
    const std::string& bundle = app->bundleIdentifier.str();
    // The 4 is the length of "app:". A longer identifier is built in long_ and the buffer is left
    // unused.
    if (bundle.size() > sizeof buffer_ - 4) {
      long_ = "app:" + bundle;
      return;
    }
    text("app:");
    text(bundle);
  } else {
    // At most 3 + 20 + 1 + 20 + 1 + 20 + 1 + 20 + 1 + 10 characters.
    const auto& fs = std::get<RuleTargetIdentity::FileSystem>(identity.value);
    // Device 1, inode 42, birth time 100 s and 5 ns, and type 2 give "fs:1:42:100:5:2".
    text("fs:");
    number(fs.deviceID);
    text(":");
    number(fs.inode);
    text(":");
    number(fs.birthTimeSeconds);
    text(":");
    number(fs.birthTimeNanoseconds);
    text(":");
    number(fs.fileType);
  }
  size_ = static_cast<std::size_t>(at - buffer_);
}

std::string RuleTargetIdentity::stableKey() const { return std::string(StableKeyText(*this).view()); }

std::size_t RuleTargetIdentityHash::operator()(const RuleTargetIdentity& identity) const {
  std::size_t seed = identity.value.index();
  if (const auto* app = std::get_if<RuleTargetIdentity::Application>(&identity.value)) {
    // Uses the canonical hash, so differently composed spellings of one bundle identifier fall
    // into the same bucket.
    combine(seed, canonicalHash(app->bundleIdentifier.str()));
  } else {
    const auto& fs = std::get<RuleTargetIdentity::FileSystem>(identity.value);
    combine(seed, std::hash<std::uint64_t>{}(fs.deviceID));
    combine(seed, std::hash<std::uint64_t>{}(fs.inode));
    combine(seed, std::hash<std::int64_t>{}(fs.birthTimeSeconds));
    combine(seed, std::hash<std::int64_t>{}(fs.birthTimeNanoseconds));
    combine(seed, std::hash<std::uint32_t>{}(fs.fileType));
  }
  return seed;
}

bool ApplicationGenerationFingerprint::isValid() const {
  if (deviceID == 0 || inode == 0) return false;
  // Nanoseconds are the part within a second, hence the upper limit of 999'999'999. The seconds
  // fields are not checked.
  if (birthTimeNanoseconds < 0 || birthTimeNanoseconds > 999'999'999) return false;
  if (infoPlistDeviceID == 0 || infoPlistInode == 0) return false;
  if (infoPlistModificationTimeNanoseconds < 0 || infoPlistModificationTimeNanoseconds > 999'999'999) return false;
  return platform::isLowercaseHexDigest(versionMetadataSHA256.str());
}

bool RuleTarget::isOrderedBefore(const RuleTarget& a, const RuleTarget& b) {
  if (!canonicallyEqual(a.url, b.url)) {
    int c = platform::unicode::localizedStandardCompare(a.url, b.url);
    if (c != 0) return c < 0;
    // The Finder's order calls two different paths the same; the precomposed bytes keep the order strict.
    return composed(a.url) < composed(b.url);
  }
  // Reached when the paths are canonically equal; the identity then decides, and a target is never
  // ordered before itself.
  return compareText(a.identity.stableKey(), b.identity.stableKey()) < 0;
}

// Compares by precomputed collation keys, then composed paths, then identities, without collating
// again. identityDecided is only ever set to true here, so the caller clears it beforehand and can
// gather the answer over many calls.
int compareInListOrder(const RuleTarget& a, std::string_view aKey, const RuleTarget& b, std::string_view bKey,
                       bool* identityDecided) {
  if (int c = aKey.compare(bKey); c != 0) return c < 0 ? -1 : 1;
  if (int c = compareText(a.url, b.url); c != 0) return c;
  const int c = compareText(a.identity.stableKey(), b.identity.stableKey());
  if (c != 0 && identityDecided) *identityDecided = true;
  return c;
}

// Stores just the part of the key after the prefix it shares with the reference. With reference
// "abcd" and key "abxy", shared is 2 and the stored rest is "xy". The same reference is needed
// later to read the key back.
void RuleTargetSortKeys::keep(std::string_view reference, std::string_view key, std::uint32_t index) {
  std::size_t shared = 0;
  const std::size_t limit = std::min(reference.size(), key.size());
  while (shared < limit && reference[shared] == key[shared]) ++shared;
  const std::size_t length = key.size() - shared;
  char* rest = nullptr;
  // A rest longer than a block gets an allocation of its own, and the current block goes on being
  // filled by later keys.
  if (length > blockSize_) {
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(length));
    rest = blocks_.back().get();
  } else if (length > 0) {
    if (blockSize_ - blockUsed_ < length) {
      // The tail of the old block is given up. Blocks stay where they are when blocks_ grows,
      // since the vector holds only pointers, so earlier rest pointers remain valid.
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(blockSize_));
      block_ = blocks_.back().get();
      blockUsed_ = 0;
    }
    rest = block_ + blockUsed_;
    blockUsed_ += length;
  }
  if (length > 0) std::memcpy(rest, key.data() + shared, length);
  // rest is null when the key adds nothing to the shared prefix, so readers must test length
  // before using it.
  keys_.push_back(Key{rest, static_cast<std::uint32_t>(shared), static_cast<std::uint32_t>(length), index});
}

// Returns the targets' indexes in list order; neither the keys nor the targets are moved. The
// reference must be the one given to keep. identityDecided is cleared first, then set when a
// comparison came down to two different identities.
std::vector<std::uint32_t> ruleTargetListOrderFromKeys(std::vector<RuleTargetSortKeys::Key>& keys,
                                                       std::string_view reference,
                                                       const std::function<const RuleTarget&(std::uint32_t)>& at,
                                                       bool* identityDecided) {
  using Key = RuleTargetSortKeys::Key;
  if (identityDecided) *identityDecided = false;
  // The keys are sorted eight bytes at a time: entries of a key's next eight bytes (as one big-endian number,
  // zeros past the key's end) and the key, sorted by those numbers, and each run of equal numbers sorted again
  // by the eight bytes after them, until the keys of a run are seen to be equal (a key holds no zero byte, so a
  // number that ends in zero is of keys that both ended there). Every key starts with the bytes all keys share
  // with the reference, which are skipped. Equal keys are ordered by their paths, then by their identities.
  std::size_t common = reference.size();
  // The smallest shared prefix is where sorting can start: with shared lengths 6, 4 and 9, the
  // first round reads from offset 4.
  for (const Key& key : keys) common = std::min<std::size_t>(common, key.shared);
  // Rebuilds a piece of the key from the reference and the stored rest. For reference "abcd", key
  // "abxy" and offset 0, it takes "ab" from the one and "xy" from the other and returns
  // 0x6162787900000000.
  const auto eightBytes = [reference](const Key& key, std::size_t offset) {
    std::uint64_t value = 0;
    for (std::size_t i = offset; i < offset + 8; ++i) {
      unsigned char byte = 0;
      if (i < key.shared) {
        byte = static_cast<unsigned char>(reference[i]);
      } else if (i - key.shared < key.length) {
        byte = static_cast<unsigned char>(key.rest[i - key.shared]);
      }
      // The earliest byte ends up highest, so comparing the numbers is the same as comparing the
      // bytes from left to right.
      value = (value << 8) | byte;
    }
    return value;
  };
  struct Entry {
    std::uint64_t bytes;
    std::uint32_t key;  // in keys
  };
  std::vector<Entry> entries(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) entries[i].key = static_cast<std::uint32_t>(i);
  const auto byBytes = [](const Entry& a, const Entry& b) { return a.bytes < b.bytes; };
  const auto byPathThenIdentity = [&](const Entry& a, const Entry& b) {
    const RuleTarget& x = at(keys[a.key].index);
    const RuleTarget& y = at(keys[b.key].index);
    if (int c = compareText(x.url, y.url); c != 0) return c < 0;
    const int c = compareText(x.identity.stableKey(), y.identity.stableKey());
    if (c != 0 && identityDecided) *identityDecided = true;
    return c < 0;
  };
  struct Run {
    std::size_t begin, end, offset;  // entries [begin, end), whose keys are equal before offset
  };
  // A stack of pending runs takes the place of recursion, so long common prefixes do not deepen
  // the call stack. The runs never overlap, so the order in which they are handled does not
  // matter.
  std::vector<Run> runs;
  if (entries.size() > 1) runs.push_back(Run{0, entries.size(), common});
  while (!runs.empty()) {
    const Run run = runs.back();
    runs.pop_back();
    for (std::size_t i = run.begin; i < run.end; ++i) entries[i].bytes = eightBytes(keys[entries[i].key], run.offset);
    std::sort(entries.begin() + static_cast<std::ptrdiff_t>(run.begin),
              entries.begin() + static_cast<std::ptrdiff_t>(run.end), byBytes);
    for (std::size_t begin = run.begin; begin < run.end;) {
      std::size_t end = begin + 1;
      while (end < run.end && entries[end].bytes == entries[begin].bytes) ++end;
      if (end - begin > 1) {
        // A key that ends exactly on the piece's border has a non-zero last byte, so its run takes
        // one more round, reads only zeros and then arrives here.
        if ((entries[begin].bytes & 0xff) == 0) {
          std::sort(entries.begin() + static_cast<std::ptrdiff_t>(begin),
                    entries.begin() + static_cast<std::ptrdiff_t>(end), byPathThenIdentity);
        } else {
          // Moving on by eight bytes each round ends the loop, because each key eventually runs
          // out and reads as zeros.
          runs.push_back(Run{begin, end, run.offset + 8});
        }
      }
      begin = end;
    }
  }
  std::vector<std::uint32_t> order;
  order.reserve(keys.size());
  for (const Entry& entry : entries) order.push_back(keys[entry.key].index);
  return order;
}

std::vector<std::uint32_t> ruleTargetListOrder(std::size_t count,
                                               const std::function<const RuleTarget&(std::uint32_t)>& at,
                                               bool* identityDecided) {
  // isOrderedBefore with the collation key of every path computed once. Canonically equivalent paths collate
  // equal, so the composed paths and then the identities only decide among paths whose keys tie; those
  // are few, and composed when they meet.
  RuleTargetSortKeys keys(256 * 1024);
  keys.keys().reserve(count);
  std::string reference;
  std::string scratch;
  // Indexes are 32 bits wide, so count has to fit in them.
  for (std::uint32_t i = 0; i < count; ++i) {
    scratch.clear();
    platform::unicode::appendLocalizedStandardSortKey(at(i).url, scratch);
    // The first key serves as reference because paths in one list often begin alike. Another
    // choice would change the memory used but not the order.
    if (i == 0) reference = scratch;
    keys.keep(reference, scratch, i);
  }
  return ruleTargetListOrderFromKeys(keys.keys(), reference, at, identityDecided);
}

void RuleTarget::sortList(std::vector<RuleTarget>& targets) {
  // The callback returns references into targets, so the whole order must be worked out before the
  // first target is moved.
  const std::vector<std::uint32_t> order =
      ruleTargetListOrder(targets.size(), [&](std::uint32_t i) -> const RuleTarget& { return targets[i]; });
  std::vector<RuleTarget> sorted;
  sorted.reserve(targets.size());
  // Each index occurs once in order, so no target is moved from twice.
  for (std::uint32_t i : order) sorted.push_back(std::move(targets[i]));
  targets = std::move(sorted);
}

bool RuleTarget::operator==(const RuleTarget& other) const {
  return identity == other.identity && canonicallyEqual(url, other.url) && kind == other.kind &&
         scopeIDs == other.scopeIDs && applicationGenerationFingerprint == other.applicationGenerationFingerprint;
}

bool ItemIconOverride::isOrderedBefore(const ItemIconOverride& a, const ItemIconOverride& b) {
  // Compares scalar values and not the localized collation, so this order is the same in every
  // locale.
  int c = compareText(a.pathHint.str(), b.pathHint.str());
  if (c != 0) return c < 0;
  return compareText(a.targetIdentity.stableKey(), b.targetIdentity.stableKey()) < 0;
}

bool AppliedTargetRecord::isOrderedBefore(const AppliedTargetRecord& a, const AppliedTargetRecord& b) {
  // The keys are compared as text, not as numbers: "app:" keys come before "fs:" keys, and device
  // 10 comes before device 9.
  return compareText(a.targetIdentity.stableKey(), b.targetIdentity.stableKey()) < 0;
}

// ---- Workspace destinations ----

std::pair<int, std::string> WorkspaceDestination::hashInput() const {
  // The number keeps the two kinds apart: a location whose text is "rules" gets 0 and the
  // appearance destination gets 1, although their texts are equal.
  if (const auto* location = std::get_if<Location>(&value)) return {0, location->text.str()};
  return {1, std::string(rawValue(std::get<Appearance>(value).destination))};
}

std::size_t WorkspaceDestinationHash::operator()(const WorkspaceDestination& destination) const {
  auto [discriminator, text] = destination.hashInput();
  std::size_t seed = static_cast<std::size_t>(discriminator);
  combine(seed, canonicalHash(text));
  return seed;
}

// ---- Text checks ----


bool substringContainsNonLowercaseHexDigit(std::string_view text, std::size_t offset, std::size_t length) {
  // An offset at or past the end reports no bad character, and substr would throw for one past it.
  // A length reaching beyond the end is cut short, so a caller that needs a full-length field has
  // to check the size itself.
  if (offset >= text.size()) return false;
  return stringHasNonLowercaseHexDigit(text.substr(offset, length));
}

bool containsNonIdentifierCharacter(std::string_view text) {
  for (unsigned char c : text) {
    // Only ASCII is accepted: the bytes of any other character are 0x80 or more and match no
    // range. Empty text passes.
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_';
    if (!ok) return true;
  }
  return false;
}

bool containsNonEpochCharacter(std::string_view text) {
  for (unsigned char c : text) {
    // Tests the characters and not the shape of a number: "-1.5" passes, and so does "1-.2".
    if (!((c >= '0' && c <= '9') || c == '-' || c == '.')) return true;
  }
  return false;
}


}  // namespace quillet::rules

std::size_t std::hash<quillet::rules::UUID>::operator()(const quillet::rules::UUID& uuid) const noexcept {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  // Copying the halves avoids alignment and aliasing trouble. Their value follows the machine's
  // byte order, so the hash is for use in memory and not for storage.
  std::memcpy(&a, uuid.bytes().data(), 8);
  std::memcpy(&b, uuid.bytes().data() + 8, 8);
  // Without the multiplication, all UUIDs with two equal halves would cancel to zero, and swapping
  // the halves would give the same hash.
  return std::hash<std::uint64_t>{}(a ^ (b * 0x9e3779b97f4a7c15ULL));
}
