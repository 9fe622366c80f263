// The protected-type snapshot file is written and read by one field list. The writer and the reader as they were
// before, each listing the seven keys by hand, are kept here: the new ones must give the same bytes and the same
// outcome (refused, or the snapshot read) over the snapshot tests' documents and a generated set around them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "BridgeTestSupport.h"
#include "platform/PropertyList.h"

namespace quillet::iconservices::test {
namespace {

namespace plist = platform::plist;
using detail::KavroProtectedTypeSnapshot;

// ---- the writer and the reader before the field list ----

std::optional<double> previousNumberValue(const plist::Value* value) {
  // A missing key arrives here as a null pointer and gives no number, so a missing version and one
  // of the wrong class end the same way in previousParse.
  if (!value) return std::nullopt;
  if (auto i = value->as<std::int64_t>()) return static_cast<double>(*i);
  if (auto d = value->as<double>()) return *d;
  // A boolean counts as a number: true reads as 1.0 and so passes the version check, while false
  // reads as 0.0 and fails it.
  if (auto b = value->as<bool>()) return *b ? 1.0 : 0.0;
  return std::nullopt;
}

// Gives nothing for a missing key, a value that is no array, too many entries or one bad entry, so
// a single fault spoils the whole field. An empty array is no fault and gives an empty set;
// whether that is acceptable is left to previousParse, which decides it per field.
std::optional<std::set<std::string>> previousStringSet(const plist::Value* value, std::size_t limit) {
  if (!value) return std::nullopt;
  const plist::Array* array = value->as<plist::Array>();
  // The limit applies to the array's entries before duplicates merge, so 16385 entries holding
  // three different strings are refused against a limit of 16384.
  if (!array || array->size() > limit) return std::nullopt;
  std::set<std::string> result;
  for (const plist::Value& entry : *array) {
    const std::string* text = entry.as<std::string>();
    if (!text) return std::nullopt;
    // Length comes from detail::utf16Length and not from the string's size in bytes, so text
    // outside ASCII may take more than 1024 bytes and still pass.
    const std::size_t length = detail::utf16Length(*text);
    if (length < 1 || length > 1024) return std::nullopt;
    result.insert(*text);
  }
  return result;
}

// std::set iterates in ascending byte order, so the array, and with it the file's bytes, does not
// depend on the order in which the identifiers were inserted.
plist::Array previousSortedArray(const std::set<std::string>& values) {
  plist::Array array;
  for (const std::string& value : values) array.emplace_back(value);
  return array;
}

// The reference bytes for the writer's test. The version is stored as an integer and builtAt as a
// real; changing either class would change the bytes even where previousNumberValue would read the
// same number back.
platform::Bytes previousSerialize(const KavroProtectedTypeSnapshot& snapshot) {
  plist::Dictionary root{
      {"version", plist::Value(std::int64_t{1})},
      {"cacheKey", plist::Value(snapshot.cacheKey)},
      {"builtAt", plist::Value(snapshot.builtAt)},
      {"protectedFileTypeIdentifiers", plist::Value(previousSortedArray(snapshot.protectedFileTypeIdentifiers))},
      {"protectedIconIdentities", plist::Value(previousSortedArray(snapshot.protectedIconIdentities))},
      {"protectedDirectProviderApplicationIdentities",
       plist::Value(previousSortedArray(snapshot.protectedDirectProviderApplicationIdentities))},
      {"protectedUnaddressableProviderOutputUUIDs",
       plist::Value(previousSortedArray(snapshot.protectedUnaddressableProviderOutputUUIDs))},
  };
  return plist::serialize(plist::Value(root), plist::Format::binary);
}

// The reference reader. It checks the arguments, then the size, the root, the version, the key,
// the time and the four sets, and fills a snapshot after the last check, so a refusal is always a
// null pointer and never a partly filled object.
std::shared_ptr<KavroProtectedTypeSnapshot> previousParse(platform::ByteView bytes, const std::string& cacheKey,
                                                          const std::set<std::string>& candidates, double now) {
  if (cacheKey.empty() || candidates.empty()) return nullptr;
  // 67108864 is 64 MiB. The same number goes to the parser as its limit below.
  if (bytes.empty() || bytes.size() > 67108864) return nullptr;
  plist::Value root;
  // Malformed bytes make the parser throw; that becomes an ordinary refusal here, so callers need
  // no handler of their own.
  try {
    root = plist::parse(bytes, 67108864);
  } catch (const std::exception&) {
    return nullptr;
  }
  if (!root.as<plist::Dictionary>()) return nullptr;
  auto version = previousNumberValue(root.get("version"));
  // The fraction is cut off before the comparison, so 1.0 up to just below 2.0 counts as version
  // 1, while 0.999999 becomes 0 and is refused. The test for finite numbers comes first and turns
  // away NaN and the infinities.
  if (!version || !std::isfinite(*version) || std::trunc(*version) != 1) return nullptr;
  auto key = root.string("cacheKey");
  if (!key || *key != cacheKey) return nullptr;
  auto builtAt = previousNumberValue(root.get("builtAt"));
  // Both ends of the window are accepted: with now at 800000000, builtAt may run from 799395200
  // (seven days back) to 800000060. The separate test against zero matters when now is small and
  // the lower bound falls below zero.
  if (!builtAt || !std::isfinite(*builtAt) || !(*builtAt > 0) || *builtAt > now + 60 || *builtAt < now - 604800)
    return nullptr;
  auto types = previousStringSet(root.get("protectedFileTypeIdentifiers"), 16384);
  auto icons = previousStringSet(root.get("protectedIconIdentities"), 32768);
  auto providers = previousStringSet(root.get("protectedDirectProviderApplicationIdentities"), 16384);
  auto unaddressable = previousStringSet(root.get("protectedUnaddressableProviderOutputUUIDs"), 1048576);
  if (!types || !icons || !providers || !unaddressable) return nullptr;
  // The icon and provider sets must hold something, but the unaddressable set may be empty. The
  // types must equal the candidates exactly, so one too few and one too many are both refused.
  // This comparison has to come before the sets are moved from below.
  if (icons->empty() || providers->empty() || *types != candidates) return nullptr;
  auto snapshot = std::make_shared<KavroProtectedTypeSnapshot>();
  snapshot->cacheKey = cacheKey;
  snapshot->protectedFileTypeIdentifiers = std::move(*types);
  snapshot->protectedIconIdentities = std::move(*icons);
  snapshot->protectedDirectProviderApplicationIdentities = std::move(*providers);
  snapshot->protectedUnaddressableProviderOutputUUIDs = std::move(*unaddressable);
  snapshot->builtAt = *builtAt;
  return snapshot;
}

// ---- comparison ----

constexpr double kNow = 800000000.0;
// validDocument stores this key and the reader is asked for the same one, so a document fails on
// its key only where a test changes it.
const std::string kKey = "ABCDEF00-0000-4000-8000-000000000001:7|16x16,32x32";
const std::set<std::string> kCandidates = {"public.item", "public.folder"};

// The field names that the reader's test removes and replaces one by one. A key absent from this
// list would not be varied there, so a new field of the file belongs here too.
const char* const kKeys[] = {"version",
                             "cacheKey",
                             "builtAt",
                             "protectedFileTypeIdentifiers",
                             "protectedIconIdentities",
                             "protectedDirectProviderApplicationIdentities",
                             "protectedUnaddressableProviderOutputUUIDs"};

// The snapshot tests' valid document.
plist::Dictionary validDocument() {
  // Starting point for the changed documents, and itself accepted: builtAt lies ten seconds back,
  // the types match kCandidates in another order and the unaddressable array is allowed to be
  // empty.
  return plist::Dictionary{
      {"version", plist::Value(std::int64_t{1})},
      {"cacheKey", plist::Value(kKey)},
      {"builtAt", plist::Value(kNow - 10)},
      {"protectedFileTypeIdentifiers",
       plist::Value(plist::Array{plist::Value("public.folder"), plist::Value("public.item")})},
      {"protectedIconIdentities", plist::Value(plist::Array{plist::Value("11111111-1111-4111-8111-111111111111")})},
      {"protectedDirectProviderApplicationIdentities",
       plist::Value(plist::Array{plist::Value("22222222-2222-4222-8222-222222222222")})},
      {"protectedUnaddressableProviderOutputUUIDs", plist::Value(plist::Array{})},
      {"someFutureKey", plist::Value("ignored")},
  };
}

// Two values of every property-list class.
std::vector<plist::Value> valuesOfEveryClass() {
  // Some of these fit a field and load: true, 1 and 1.0 as the version, kKey as the cache key,
  // kNow - 10 as builtAt, the two-type array as the types and the empty array as the unaddressable
  // set. The generated documents therefore reach both outcomes.
  return {plist::Value(true),
          plist::Value(false),
          plist::Value(std::int64_t{1}),
          plist::Value(std::int64_t{-7}),
          plist::Value(std::numeric_limits<std::uint64_t>::max()),
          plist::Value(std::uint64_t{std::numeric_limits<std::uint64_t>::max() - 1}),
          plist::Value(1.0),
          plist::Value(kNow - 10),
          plist::Value(kKey),
          plist::Value(""),
          plist::Value(platform::Bytes{1, 2, 3}),
          plist::Value(platform::Bytes{}),
          plist::Value(plist::Date{kNow - 10}),
          plist::Value(plist::Date{1}),
          plist::Value(plist::Array{}),
          plist::Value(plist::Array{plist::Value("public.folder"), plist::Value("public.item")}),
          plist::Value(plist::Array{plist::Value(std::int64_t{1})}),
          plist::Value(plist::Dictionary{}),
          plist::Value(plist::Dictionary{{"public.item", plist::Value(true)}})};
}

// builtAt is compared exactly, without a tolerance, because both snapshots were read from the same
// bytes.
bool sameSnapshot(const KavroProtectedTypeSnapshot& a, const KavroProtectedTypeSnapshot& b) {
  return a.cacheKey == b.cacheKey && a.builtAt == b.builtAt &&
         a.protectedFileTypeIdentifiers == b.protectedFileTypeIdentifiers &&
         a.protectedIconIdentities == b.protectedIconIdentities &&
         a.protectedDirectProviderApplicationIdentities == b.protectedDirectProviderApplicationIdentities &&
         a.protectedUnaddressableProviderOutputUUIDs == b.protectedUnaddressableProviderOutputUUIDs;
}

// Tallies of the agreed outcomes. Without them, two readers that refused everything would also
// agree and the tests would still pass.
struct Outcomes {
  int refused = 0, loaded = 0;
};

// Runs both readers over the same arguments. The ASSERT leaves this function alone, so a caller's
// loop goes on to its next document; once it has passed, both pointers are null or neither is,
// which makes the dereference of the second one below valid.
void expectSameOutcome(platform::ByteView bytes, const std::string& key, const std::set<std::string>& candidates,
                       double now, Outcomes& seen) {
  const auto before = previousParse(bytes, key, candidates, now);
  const auto after = detail::parseProtectedTypeSnapshot(bytes, key, candidates, now);
  ASSERT_EQ(before != nullptr, after != nullptr);
  if (before) {
    EXPECT_TRUE(sameSnapshot(*before, *after));
    seen.loaded += 1;
  } else {
    seen.refused += 1;
  }
}

// Sends a document through the binary format with the fixed key, candidates and time, so any
// refusal comes from the document's own contents.
void expectSameOutcome(const plist::Dictionary& document, Outcomes& seen) {
  const platform::Bytes bytes = plist::serialize(plist::Value(document), plist::Format::binary);
  expectSameOutcome(bytes, kKey, kCandidates, kNow, seen);
}

TEST(ProtectedTypeSnapshotFieldList, TheWriterGivesTheSameBytesAsBefore) {
  Outcomes seen;
  std::size_t compared = 0;
  auto compare = [&](const KavroProtectedTypeSnapshot& snapshot) {
    const platform::Bytes before = previousSerialize(snapshot);
    const platform::Bytes after = detail::serializeProtectedTypeSnapshot(snapshot);
    // Inside a lambda the ASSERT ends just this call. The snapshot then goes uncounted, and the
    // check of the total at the end fails as well.
    ASSERT_EQ(before, after) << snapshot.cacheKey << " " << snapshot.builtAt;
    compared += 1;
    // What is written reads back alike, by the snapshot's own key, types and a time that accepts its builtAt.
    if (!snapshot.protectedFileTypeIdentifiers.empty()) {
      // Passing builtAt as the current time puts it inside the window however large or small it
      // is, so among these times only -1.0 is refused for its time.
      expectSameOutcome(after, snapshot.cacheKey, snapshot.protectedFileTypeIdentifiers, snapshot.builtAt, seen);
    }
  };
  // The last set mixes digits, upper and lower case and a two-byte UTF-8 character, so a writer
  // that sorted by anything but byte order would give other bytes.
  const std::set<std::string> sets[] = {
      {},
      {"public.item"},
      {"public.folder", "public.item"},
      {"11111111-1111-4111-8111-111111111111", "22222222-2222-4222-8222-222222222222", "Z", "a", "\xc3\xa9"},
  };
  const double times[] = {kNow - 10, 1.0, 0.5, 1e300, -1.0, std::numeric_limits<double>::denorm_min()};
  const std::string keys[] = {kKey, "k", "\xe2\x80\xa6 key"};
  for (const auto& key : keys) {
    for (double builtAt : times) {
      // Each field takes the next set in the ring. With i = 1 the types, icons and providers are
      // filled and the unaddressable set is empty, which reads back; with i = 2 the providers are
      // empty and with i = 3 the icons are, so both are refused. With i = 0 the types are empty
      // and nothing is read back.
      for (std::size_t i = 0; i < std::size(sets); ++i) {
        KavroProtectedTypeSnapshot snapshot;
        snapshot.cacheKey = key;
        snapshot.builtAt = builtAt;
        snapshot.protectedFileTypeIdentifiers = sets[i];
        snapshot.protectedIconIdentities = sets[(i + 1) % std::size(sets)];
        snapshot.protectedDirectProviderApplicationIdentities = sets[(i + 2) % std::size(sets)];
        snapshot.protectedUnaddressableProviderOutputUUIDs = sets[(i + 3) % std::size(sets)];
        compare(snapshot);
      }
    }
  }
  // Sets of 2000 entries, well under the limits, compare the writers on long arrays. As text,
  // "type.10" sorts before "type.2".
  std::set<std::string> many;
  for (int i = 0; i < 2000; ++i) many.insert("type." + std::to_string(i));
  KavroProtectedTypeSnapshot large;
  large.cacheKey = kKey;
  large.builtAt = kNow;
  large.protectedFileTypeIdentifiers = many;
  large.protectedIconIdentities = many;
  large.protectedDirectProviderApplicationIdentities = {"p"};
  large.protectedUnaddressableProviderOutputUUIDs = many;
  compare(large);

  // Three keys, six times and four rotations plus the large snapshot make 73, which is reached
  // only if each comparison ran and matched.
  EXPECT_EQ(compared, 3u * 6 * 4 + 1);
  EXPECT_GT(seen.loaded, 10);
  EXPECT_GT(seen.refused, 10);
}

TEST(ProtectedTypeSnapshotFieldList, TheReaderGivesTheSameOutcomeAsBefore) {
  std::vector<plist::Dictionary> documents;
  documents.push_back(validDocument());
  // Without its unknown key the document must fare the same as with it.
  plist::Dictionary bare = validDocument();
  bare.erase("someFutureKey");
  documents.push_back(bare);
  for (const char* key : kKeys) {
    plist::Dictionary removed = validDocument();
    removed.erase(key);
    documents.push_back(removed);
    for (const plist::Value& value : valuesOfEveryClass()) {
      plist::Dictionary changed = validDocument();
      changed[key] = value;
      documents.push_back(changed);
      for (const char* other : kKeys) {
        // Names are compared as text, not by their place in kKeys, so each pair of different keys
        // is taken once. The 21 pairs give 19 values times 20 changes of the second key each, 7980
        // documents in all.
        if (std::string(other) <= key) continue;
        for (const plist::Value& second : valuesOfEveryClass()) {
          plist::Dictionary twoWrong = changed;
          twoWrong[other] = second;
          documents.push_back(twoWrong);
        }
        plist::Dictionary wrongAndRemoved = changed;
        wrongAndRemoved.erase(other);
        documents.push_back(wrongAndRemoved);
      }
    }
  }
  // The version's number edges, of each class a number is read from.
  const double realVersions[] = {0.0,
                                 -0.0,
                                 0.999999,
                                 1.0,
                                 1.5,
                                 1.999999,
                                 2.0,
                                 -1.0,
                                 -1.5,
                                 1e300,
                                 std::nextafter(1.0, 0.0),
                                 std::nextafter(2.0, 0.0),
                                 std::numeric_limits<double>::infinity(),
                                 -std::numeric_limits<double>::infinity(),
                                 std::numeric_limits<double>::quiet_NaN()};
  std::vector<plist::Value> versions;
  // Of these, 1.0, 1.5, 1.999999 and the number just below 2.0 are cut to 1 and load. The number
  // just below 1.0 is cut to 0 and -1.5 to -1, so both are refused.
  for (double v : realVersions) versions.emplace_back(v);
  for (std::int64_t v : {std::int64_t{0}, std::int64_t{1}, std::int64_t{2}, std::int64_t{-1},
                         std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()}) {
    versions.emplace_back(v);
  }
  versions.emplace_back(std::numeric_limits<std::uint64_t>::max());
  versions.emplace_back(true);
  versions.emplace_back(false);
  // Text is not converted to a number, so "1" is refused although it spells the right version.
  versions.emplace_back("1");
  for (const auto& version : versions) {
    plist::Dictionary changed = validDocument();
    changed["version"] = version;
    documents.push_back(changed);
  }
  // The time window's edges.
  for (double builtAt : {kNow + 60, kNow + 60.5, kNow + 61, kNow - 604800, kNow - 604800.5, 0.0, -0.0, 1e-300}) {
    // Only kNow + 60 and kNow - 604800 load. Both zeros fail the test for a positive time, and
    // 1e-300 passes that test but is far too old.
    plist::Dictionary changed = validDocument();
    changed["builtAt"] = plist::Value(builtAt);
    documents.push_back(changed);
  }
  // Entries' lengths and the types against the candidates.
  for (const std::string& entry : {std::string(1024, 'x'), std::string(1025, 'x'), std::string("\xf0\x9f\x98\x80", 4)}) {
    // 1024 characters load and 1025 do not. The third entry is one character of four UTF-8 bytes,
    // which takes two units in UTF-16.
    plist::Dictionary changed = validDocument();
    changed["protectedUnaddressableProviderOutputUUIDs"] = plist::Value(plist::Array{plist::Value(entry)});
    documents.push_back(changed);
  }
  // The repeated entry merges in the set, which then equals the candidates, so this document
  // loads.
  plist::Dictionary repeated = validDocument();
  repeated["protectedFileTypeIdentifiers"] =
      plist::Value(plist::Array{plist::Value("public.item"), plist::Value("public.folder"), plist::Value("public.item")});
  documents.push_back(repeated);

  Outcomes seen;
  for (const auto& document : documents) expectSameOutcome(document, seen);
  // Not a dictionary, no bytes, bytes that are no property list.
  const platform::Bytes array = plist::serialize(plist::Value(plist::Array{}), plist::Format::binary);
  expectSameOutcome(array, kKey, kCandidates, kNow, seen);
  expectSameOutcome(platform::Bytes{}, kKey, kCandidates, kNow, seen);
  expectSameOutcome(platform::Bytes{'b', 'p', 'l', 'i', 's', 't'}, kKey, kCandidates, kNow, seen);
  // The limit per set, one over and at it.
  for (std::size_t count : {std::size_t{16384}, std::size_t{16385}}) {
    plist::Array entries;
    // The names repeat after three, so the set would stay tiny either way; the 16385 entries are
    // refused because the array is what gets counted.
    for (std::size_t i = 0; i < count; ++i) entries.emplace_back("p." + std::to_string(i % 3));
    plist::Dictionary changed = validDocument();
    changed["protectedDirectProviderApplicationIdentities"] = plist::Value(entries);
    expectSameOutcome(changed, seen);
  }
  // Lower bounds rather than exact counts, so adding documents needs no change here, while a
  // generated set that fell almost wholly on one side would be noticed.
  EXPECT_GT(seen.loaded, 20);
  EXPECT_GT(seen.refused, 1000);
}

}  // namespace
}  // namespace quillet::iconservices::test
