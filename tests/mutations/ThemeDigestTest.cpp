// The assignment manifest digest against an independent reference (Python's json.dumps with ensure_ascii,
// sort_keys and compact separators over the sorted entries), its escaping and ordering rules, and the theme
// descriptor and phase values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

#include "mutations/ThemeApplicationTypes.h"
#include "mutations/ThemeManifestDigest.h"
#include "platform/Crypto.h"
#include "support/TempDir.h"

namespace quillet::mutations {
namespace {

using catalog::RemoteThemeAssignment;
using Entry = RemoteAssetIntegrity::AssignmentManifestEntry;

// Both have the accepted form of 64 lower-case hexadecimal digits, and A sorts before B, which the
// ordering tests rely on.
const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');

// Fills every field the manifest uses from its arguments. The IDs and the thumbnail URL can be
// constant, since they do not appear in the manifest text.
RemoteThemeAssignment assignment(std::string targetValue, std::string catalogKey, std::string url, std::string label,
                                 std::int64_t priority, std::string digest) {
  RemoteThemeAssignment a;
  a.targetKind = "application_bundle";
  a.targetValue = std::move(targetValue);
  a.catalogKey = std::move(catalogKey);
  a.downloadUrl = std::move(url);
  a.label = std::move(label);
  a.priority = priority;
  a.assetSHA256 = std::move(digest);
  a.id = 1;
  a.iconId = 1;
  a.themeId = 1;
  a.thumbnailUrl = "/thumb";
  return a;
}

// Lists Notes before Mail although Mail sorts first, so the expected text also proves the sorting.
// Other tests use the positions: index 0 is Notes and index 1 is Mail.
std::vector<RemoteThemeAssignment> workedExample() {
  return {assignment("local.Notes", "sample/7", "/icons/7/download", "Café \"Notes\"", -2, kDigestB),
          assignment("local.Mail", "sample/3", "/icons/3/download", "Mail", 10, kDigestA)};
}

// Starts from a buffer that is not empty, to exercise appending, and cuts off the 7 characters of
// the prefix again.
std::string escaped(std::string_view text) {
  std::string buffer = "prefix:";
  RemoteAssetIntegrity::appendEscapedJSONString(text, buffer);
  return buffer.substr(7);
}

// Encodes one scalar without checking it, so callers must keep surrogates and values past 0x10FFFF
// out. For 0xE9 the upper bits give 0xC3 and the lower six give 0xA9; 0x1F600 becomes F0 9F 98 80.
std::string utf8(char32_t scalar) {
  std::string out;
  if (scalar < 0x80) {
    out += static_cast<char>(scalar);
  } else if (scalar < 0x800) {
    out += static_cast<char>(0xC0 | (scalar >> 6));
    out += static_cast<char>(0x80 | (scalar & 0x3F));
  } else if (scalar < 0x10000) {
    out += static_cast<char>(0xE0 | (scalar >> 12));
    out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (scalar & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (scalar >> 18));
    out += static_cast<char>(0x80 | ((scalar >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (scalar & 0x3F));
  }
  return out;
}

TEST(ThemeDigestTest, WorkedExampleAndEmptyListGiveTheExactText) {
  // The expected text fixes every detail the digest depends on: keys in alphabetical order, no
  // spaces, numbers without quotes, and the accented letter written as an escape.
  EXPECT_EQ(RemoteAssetIntegrity::canonicalManifestText(workedExample()),
            "{\"assignments\":[{\"asset_sha256\":\"" + kDigestA +
                "\",\"catalog_key\":\"sample/3\",\"icon_url\":\"/icons/3/download\",\"label\":\"Mail\",\"priority\":10,"
                "\"target_kind\":\"application_bundle\",\"target_value\":\"local.Mail\"},{\"asset_sha256\":\"" +
                kDigestB +
                "\",\"catalog_key\":\"sample/7\",\"icon_url\":\"/icons/7/download\",\"label\":\"Caf\\u00e9 "
                "\\\"Notes\\\"\",\"priority\":-2,\"target_kind\":\"application_bundle\",\"target_value\":\"local."
                "Notes\"}],\"schema_version\":1}");
  // An empty list is a valid manifest with a digest of its own, unlike a list with an unusable
  // entry, which has none.
  EXPECT_EQ(RemoteAssetIntegrity::canonicalManifestText({}), "{\"assignments\":[],\"schema_version\":1}");
  // The SHA-256 of that empty-list text, computed independently (sha256sum).
  EXPECT_EQ(RemoteAssetIntegrity::assignmentManifestSHA256({}),
            "8212c6cc0bbcbd8e108609a2e84fd897e0a99833a4ba78b8b4b517b79fd0938f");
}

TEST(ThemeDigestTest, EscapingWritesNothingAbovePrintableASCII) {
  // The table covers the short escapes, the other controls, both ends of the surrogate pair range
  // and malformed bytes. For 0x1F600 the offset past 0x10000 is 0xF600; its upper bits give d83d
  // and its lower ten give de00.
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"", ""},
      {"plain/text ~", "plain/text ~"},  // the solidus stays literal
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {std::string(1, '\0'), "\\u0000"},
      {"\x01", "\\u0001"},
      {"\x0b", "\\u000b"},
      {"\x1f", "\\u001f"},
      {"\x7f", "\\u007f"},
      {utf8(0xE9), "\\u00e9"},
      {utf8(0x2028), "\\u2028"},
      {utf8(0xFEFF), "\\ufeff"},
      {utf8(0xFFFF), "\\uffff"},
      {utf8(0x1F600), "\\ud83d\\ude00"},
      {utf8(0x10000), "\\ud800\\udc00"},
      {utf8(0x10FFFF), "\\udbff\\udfff"},
      {"a" + utf8(0xE9) + "b\"c", "a\\u00e9b\\\"c"},
      {"\xff", "\\ufffd"},            // not UTF-8: the replacement character
      {"\xc3", "\\ufffd"},            // truncated sequence
      {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},  // an encoded surrogate is no scalar
  };
  for (const auto& c : cases) EXPECT_EQ(escaped(c.text), c.expected) << "text '" << c.text << "'";
}

// Long runs are scanned eight bytes at a time: every byte value, at every place of such a word (and past it), is
// escaped exactly as on its own between plain letters.
TEST(ThemeDigestTest, EveryByteIsEscapedTheSameAtEveryPlaceOfALongText) {
  for (int byte = 0; byte < 256; ++byte) {
    // The result for the byte alone is the reference. It holds in context too, because the letter
    // z that follows is no continuation byte, so a lead byte stays a truncated sequence there as
    // well.
    const std::string alone = escaped(std::string(1, static_cast<char>(byte)));
    // Places 0 to 17 cover two whole words of eight bytes and the start of what follows.
    for (std::size_t before = 0; before <= 17; ++before) {
      // Keeps the text at 20 bytes for every place, so only the position of the byte varies.
      const std::size_t after = 19 - before;
      const std::string text = std::string(before, 'a') + static_cast<char>(byte) + std::string(after, 'z');
      EXPECT_EQ(escaped(text), std::string(before, 'a') + alone + std::string(after, 'z'))
          << "byte " << byte << " after " << before << " letters";
    }
  }
  // Two bytes to escape in one word, and a word holding only them.
  EXPECT_EQ(escaped("abc\"d\\efghijk"), "abc\\\"d\\\\efghijk");
  // Eight quotes fill exactly one word, leaving no plain byte in it to copy.
  EXPECT_EQ(escaped("\"\"\"\"\"\"\"\""), "\\\"\\\"\\\"\\\"\\\"\\\"\\\"\\\"");
}

TEST(ThemeDigestTest, OneUnusableAssignmentMeansNoDigest) {
  // Spoils only the second entry and leaves the first one valid, so each case shows that a single
  // bad assignment is enough to lose the digest.
  const auto withDigest = [](std::optional<std::string> digest) {
    auto list = workedExample();
    list[1].assetSHA256 = std::move(digest);
    return list;
  };
  const struct {
    const char* name;
    std::vector<RemoteThemeAssignment> list;
  } cases[] = {
      {"no asset digest", withDigest(std::nullopt)},
      {"63 characters", withDigest(std::string(63, 'a'))},
      {"65 characters", withDigest(std::string(65, 'a'))},
      {"upper-case digit", withDigest(std::string(63, 'a') + "A")},
      {"not hexadecimal", withDigest(std::string(63, 'a') + "g")},
      {"empty digest", withDigest(std::string())},
      {"no catalog key", [] {
         auto list = workedExample();
         list[0].catalogKey.reset();
         return list;
       }()},
  };
  for (const auto& c : cases) {
    // Text and digest must refuse the same lists, otherwise one would describe a manifest the
    // other rejects.
    EXPECT_EQ(RemoteAssetIntegrity::assignmentManifestSHA256(c.list), std::nullopt) << c.name;
    EXPECT_EQ(RemoteAssetIntegrity::canonicalManifestText(c.list), std::nullopt) << c.name;
  }
  auto emptyKey = workedExample();
  // An absent key and an empty one differ: the first voids the manifest, the second is written as
  // an empty string.
  emptyKey[0].catalogKey = "";
  EXPECT_NE(RemoteAssetIntegrity::assignmentManifestSHA256(emptyKey), std::nullopt) << "an empty key takes part";
}

TEST(ThemeDigestTest, EntriesSortFieldByFieldByScalarsAndPriority) {
  // Label and URL have defaults and the digest is fixed, so a case names only the keys it is
  // about.
  const auto entry = [](std::string kind, std::string value, std::string key, std::int64_t priority,
                        std::string label = "L", std::string url = "/u") {
    return Entry{std::move(kind), std::move(value), std::move(key), priority, std::move(label), std::move(url), kDigestA};
  };
  // Each pair is already in its expected order. In the last one a comparison by UTF-16 units would
  // put 0x1F600 first, since its leading unit 0xD83D is below 0xFFFD; by scalar it comes second.
  const struct {
    const char* name;
    Entry before;
    Entry after;
  } cases[] = {
      {"negative priority first", entry("k", "v", "c", -1), entry("k", "v", "c", 0)},
      {"priority numerically", entry("k", "v", "c", 0), entry("k", "v", "c", 7)},
      {"not as text", entry("k", "v", "c", 9), entry("k", "v", "c", 10)},
      {"capital before small", entry("k", "Zeta", "c", 0), entry("k", "alpha", "c", 0)},
      {"prefix first", entry("k", "app", "c", 0), entry("k", "apple", "c", 0)},
      {"kind decides first", entry("a", "z", "z", 99), entry("b", "a", "a", -99)},
      {"key before priority", entry("k", "v", "a", 99), entry("k", "v", "b", -99)},
      {"download URL last but one", entry("k", "v", "c", 0, "L", "/a"), entry("k", "v", "c", 0, "L", "/b")},
      {"by scalar, not UTF-16", entry("k", utf8(0xFFFD), "c", 0), entry("k", utf8(0x1F600), "c", 0)},
  };
  for (const auto& c : cases) {
    // Both directions are checked, so a comparison that answers true for either order fails.
    EXPECT_TRUE(Entry::isOrderedBefore(c.before, c.after)) << c.name;
    EXPECT_FALSE(Entry::isOrderedBefore(c.after, c.before)) << c.name;
  }
  // Equal entries must not be ordered before each other, which a sort requires of its comparison.
  EXPECT_FALSE(Entry::isOrderedBefore(entry("k", "v", "c", 1), entry("k", "v", "c", 1)));
  EXPECT_EQ(RemoteAssetIntegrity::compareUnicodeScalars("", "a"), -1);
  EXPECT_EQ(RemoteAssetIntegrity::compareUnicodeScalars("b", "a"), 1);
  EXPECT_EQ(RemoteAssetIntegrity::compareUnicodeScalars(utf8(0xE9), utf8(0xE9)), 0);
  // List order does not change the text.
  auto reversed = workedExample();
  // The two entries trade places, yet the text has to stay the same, because the digest describes
  // the set of assignments and not the order the catalog sent them in.
  std::swap(reversed[0], reversed[1]);
  EXPECT_EQ(RemoteAssetIntegrity::canonicalManifestText(reversed),
            RemoteAssetIntegrity::canonicalManifestText(workedExample()));
}

// Random texts over the characters that matter: printable ASCII with the escaped ones, every control, DEL,
// Latin-1, BMP characters around the surrogates and astral ones.
std::string randomText(std::mt19937_64& random, std::size_t maxLength) {
  // Values at the edges of encoding lengths and of the surrogate range, along with characters that
  // need an escape, since uniform picks would seldom hit them.
  static const std::vector<char32_t> specials = {'"', '\\', '/', 0x7F, 0x80, 0xA0, 0xE9, 0x2028, 0xD7FF, 0xE000,
                                                  0xFEFF, 0xFFFD, 0xFFFF, 0x10000, 0x1F600, 0x1F469, 0x10FFFF};
  std::uniform_int_distribution<std::size_t> length(0, maxLength);
  std::string text;
  // The limit counts characters, not bytes: one character can add up to four bytes of UTF-8.
  for (std::size_t n = length(random); n > 0; --n) {
    // Controls, special characters and arbitrary scalars each get one case in five, and printable
    // ASCII gets the remaining two.
    switch (random() % 5) {
      case 0: text += utf8(static_cast<char32_t>(random() % 0x20)); break;
      case 1: text += utf8(specials[random() % specials.size()]); break;
      case 2: {
        char32_t scalar = 0x80 + random() % (0x10FFFF - 0x80);
        // Surrogates cannot be encoded as valid UTF-8, so they are swapped for an ordinary
        // character. The JSON library would refuse to write the text otherwise.
        if (scalar >= 0xD800 && scalar <= 0xDFFF) scalar = 0x4E2D;
        text += utf8(scalar);
        break;
      }
      // 0x5F values from 0x20 on end at 0x7E, so DEL stays out here and comes from the special
      // characters.
      default: text += static_cast<char>(0x20 + random() % 0x5F); break;
    }
  }
  return text;
}

// Produces the form the manifest accepts, so a random list is not refused because of its digest.
std::string randomDigest(std::mt19937_64& random) {
  std::string digest;
  for (int i = 0; i < 64; ++i) digest += "0123456789abcdef"[random() % 16];
  return digest;
}

std::vector<RemoteThemeAssignment> randomList(std::mt19937_64& random) {
  // Between 0 and 11 entries, so empty lists occur as well.
  std::vector<RemoteThemeAssignment> list(random() % 12);
  // Few distinct leading keys, so that ties reach the later keys.
  const std::vector<std::string> kinds = {"application_bundle", "Application_bundle", "app"};
  for (auto& a : list) {
    a.targetKind = random() % 4 == 0 ? randomText(random, 4) : kinds[random() % kinds.size()];
    a.targetValue = random() % 2 ? "com.example.same" : randomText(random, 12);
    a.catalogKey = random() % 2 ? std::string("shared/key") : randomText(random, 12);
    switch (random() % 4) {
      // Values at both ends of the 64-bit range would expose a comparison that subtracts, because
      // the difference overflows.
      case 0: a.priority = std::numeric_limits<std::int64_t>::min() + static_cast<std::int64_t>(random() % 3); break;
      case 1: a.priority = std::numeric_limits<std::int64_t>::max() - static_cast<std::int64_t>(random() % 3); break;
      // Small priorities from -20 to 20 repeat often and mix signs and numbers of digits.
      default: a.priority = static_cast<std::int64_t>(random() % 41) - 20; break;
    }
    a.label = random() % 3 == 0 ? "Label" : randomText(random, 20);
    a.downloadUrl = random() % 3 == 0 ? "/icons/1/download" : randomText(random, 30);
    // A third of the entries share one digest, so that this last key can tie as well.
    a.assetSHA256 = random() % 3 == 0 ? kDigestA : randomDigest(random);
  }
  return list;
}

// Reads the lists from its first argument and writes text and digest for each to its second.
// Python compares strings by code point, which matches the scalar order under test, and the sort
// tuple names the keys in the order in which they decide.
constexpr const char* kPythonReference = R"PY(
import hashlib, json, sys
cases = json.load(open(sys.argv[1], encoding="utf-8"))
out = []
for entries in cases:
    entries.sort(key=lambda e: (e["target_kind"], e["target_value"], e["catalog_key"], e["priority"],
                                e["label"], e["icon_url"], e["asset_sha256"]))
    text = json.dumps({"assignments": entries, "schema_version": 1}, ensure_ascii=True, sort_keys=True,
                      separators=(",", ":"))
    out.append({"text": text, "digest": hashlib.sha256(text.encode("ascii")).hexdigest()})
json.dump(out, open(sys.argv[2], "w"))
)PY";

// The text lists its entries in the order of isOrderedBefore, whether every assignment has the same target kind
// (the sort then leaves the kind out) or not (the kind decides first), for every order of the list.
TEST(ThemeDigestTest, TheTextFollowsTheEntryOrderWithOneTargetKindOrSeveral) {
  const struct {
    const char* name;
    std::vector<std::string> kinds;  // of the assignments "v3", "v1", "v2", in that order
    std::vector<std::string> expectedValues;
  } cases[] = {
      {"one kind", {"application_bundle", "application_bundle", "application_bundle"}, {"v1", "v2", "v3"}},
      {"the kind decides first", {"a_kind", "c_kind", "b_kind"}, {"v3", "v2", "v1"}},
      {"one kind apart", {"a_kind", "application_bundle", "application_bundle"}, {"v3", "v1", "v2"}},
  };
  for (const auto& c : cases) {
    std::vector<RemoteThemeAssignment> list;
    const char* values[] = {"v3", "v1", "v2"};
    for (std::size_t i = 0; i < 3; ++i) {
      list.push_back(assignment(values[i], "key", "/u", "L", 1, kDigestA));
      list.back().targetKind = c.kinds[i];
    }
    // Stepping through permutations reaches every order only when it starts from the sorted one,
    // so the list is sorted first. Three distinct values then give six orders.
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.targetValue < b.targetValue; });
    do {
      const auto text = RemoteAssetIntegrity::canonicalManifestText(list);
      ASSERT_TRUE(text.has_value()) << c.name;
      std::vector<std::string> order;
      for (std::size_t at = text->find("\"target_value\":\""); at != std::string::npos;
           at = text->find("\"target_value\":\"", at + 1)) {
        // Skips the 16 characters of the searched text and takes the two that follow, so every
        // value in this test must be two characters long.
        order.push_back(text->substr(at + 16, 2));
      }
      EXPECT_EQ(order, c.expectedValues) << c.name;
    } while (std::next_permutation(list.begin(), list.end(),
                                   [](const auto& a, const auto& b) { return a.targetValue < b.targetValue; }));
  }
}

// Each key decides the order of two entries of the text when the keys before it are equal, in either order of
// the list.
TEST(ThemeDigestTest, EachKeyOrdersTheTextWhenTheKeysBeforeItAreEqual) {
  // Takes the fields in the order in which they decide, so a case reads from the strongest key to
  // the weakest.
  const auto make = [](std::string kind, std::string value, std::string key, std::int64_t priority, std::string label,
                       std::string url, std::string digest) {
    auto a = assignment(std::move(value), std::move(key), std::move(url), std::move(label), priority, std::move(digest));
    a.targetKind = std::move(kind);
    return a;
  };
  // In each pair the keys after the deciding one point the other way as far as there are any. For
  // the label case, a comes before b although its URL /z comes after /a, so skipping the label
  // would reverse the result.
  const struct {
    const char* name;
    RemoteThemeAssignment before;
    RemoteThemeAssignment after;
  } cases[] = {
      {"kind", make("a", "z", "z", 9, "z", "/z", kDigestB), make("b", "a", "a", 0, "a", "/a", kDigestA)},
      {"bundle identifier", make("k", "a", "z", 9, "z", "/z", kDigestB), make("k", "b", "a", 0, "a", "/a", kDigestA)},
      {"catalog key", make("k", "v", "a", 9, "z", "/z", kDigestB), make("k", "v", "b", 0, "a", "/a", kDigestA)},
      {"priority", make("k", "v", "c", -1, "z", "/z", kDigestB), make("k", "v", "c", 0, "a", "/a", kDigestA)},
      {"label", make("k", "v", "c", 1, "a", "/z", kDigestB), make("k", "v", "c", 1, "b", "/a", kDigestA)},
      {"download URL", make("k", "v", "c", 1, "L", "/a", kDigestB), make("k", "v", "c", 1, "L", "/b", kDigestA)},
      {"asset digest", make("k", "v", "c", 1, "L", "/u", kDigestA), make("k", "v", "c", 1, "L", "/u", kDigestB)},
  };
  const std::string head = "{\"assignments\":[";
  const std::string tail = "],\"schema_version\":1}";
  const auto entryText = [&](const RemoteThemeAssignment& a) {
    // Gets the text of one entry by writing a list of that entry alone and cutting off the fixed
    // head and tail. It needs an assignment with a usable digest and key, since the result is
    // dereferenced unchecked.
    const std::string text = *RemoteAssetIntegrity::canonicalManifestText({a});
    return text.substr(head.size(), text.size() - head.size() - tail.size());
  };
  for (const auto& c : cases) {
    const std::string expected = head + entryText(c.before) + "," + entryText(c.after) + tail;
    // Both list orders have to give the same text; testing one alone could pass without any
    // sorting.
    EXPECT_EQ(RemoteAssetIntegrity::canonicalManifestText({c.before, c.after}), expected) << c.name;
    EXPECT_EQ(RemoteAssetIntegrity::canonicalManifestText({c.after, c.before}), expected) << c.name;
  }
}

// The digest of a list the validation accepted (one target kind; catalog keys and bundle identifiers of their own
// characters) is the digest of the same list, whatever its labels and URLs hold and whichever keys decide the order.
TEST(ThemeDigestTest, TheDigestOfAValidatedListIsTheDigestOfTheSameList) {
  // The fixed seed makes a failure repeatable with the same build. Another compiler may produce
  // other lists, because the calls below draw numbers inside one argument list, whose order of
  // evaluation is not specified.
  std::mt19937_64 random(80);
  // Only four values and four keys, all plain characters, so repeats are frequent and the
  // comparison gets as far as priority, label and URL.
  const std::vector<std::string> values = {"com.example.a", "com.example.b", "org.example.a-b", "com.example.a_1"};
  const std::vector<std::string> keys = {"pack-1", "pack.2", "z_9", "a"};
  std::vector<std::vector<RemoteThemeAssignment>> lists = {{}, workedExample()};
  for (int n = 0; n < 200; ++n) {
    std::vector<RemoteThemeAssignment> list;
    // Draws the length once, from 0 to 8, and counts it down.
    for (std::size_t i = random() % 9; i > 0; --i) {
      // Repeated bundle identifiers too (the validation refuses them, the order must still hold), so that every
      // later key decides some pair.
      list.push_back(assignment(values[random() % values.size()], keys[random() % keys.size()],
                                random() % 2 ? randomText(random, 30) : std::string("/icons/1/download"),
                                random() % 2 ? randomText(random, 20) : std::string("Label"),
                                static_cast<std::int64_t>(random() % 5), random() % 3 ? randomDigest(random) : kDigestA));
    }
    lists.push_back(std::move(list));
  }
  for (const auto& list : lists) {
    const std::optional<std::string> digest = RemoteAssetIntegrity::assignmentManifestSHA256(list);
    // The optional is dereferenced below, so the loop has to stop here if a list gives no digest.
    ASSERT_TRUE(digest.has_value());
    EXPECT_EQ(RemoteAssetIntegrity::validatedAssignmentManifestSHA256(list), *digest);
    // With the validation's finding of which labels and URLs need no escaping (and with a list of findings of
    // another length, which is ignored).
    std::vector<bool> plain;
    // One finding per assignment, in the order of the list: true only when label and URL can both
    // be copied unchanged.
    for (const auto& a : list)
      plain.push_back(RemoteAssetIntegrity::isCopiedAsItStands(a.label) &&
                      RemoteAssetIntegrity::isCopiedAsItStands(a.downloadUrl));
    EXPECT_EQ(RemoteAssetIntegrity::validatedAssignmentManifestSHA256(list, plain), *digest);
    // One finding too many, so the lengths no longer match and the digest has to come out the same
    // without them.
    plain.push_back(true);
    EXPECT_EQ(RemoteAssetIntegrity::validatedAssignmentManifestSHA256(list, plain), *digest);
  }
}

// The validated digest hashes its text as it writes it, through a buffer of its own: texts much longer than that
// buffer, entries that end right at its edge and a single member longer than the whole buffer hash as the text does.
TEST(ThemeDigestTest, TheValidatedDigestOfALongTextIsTheDigestOfTheText) {
  std::vector<std::vector<RemoteThemeAssignment>> lists;
  // The lengths lie just below, at and above 64, the block size of SHA-256, and 16384, so that
  // writes end on either side of such edges.
  for (const std::size_t labelBytes : {1, 7, 63, 64, 65, 200, 16383, 16384, 16385, 40000}) {
    std::vector<RemoteThemeAssignment> list;
    for (int i = 0; i < 300; ++i) {
      // Every third label gets the length under test and the others have 5 characters, so long and
      // short members alternate.
      std::string label(i % 3 ? 5 : labelBytes, static_cast<char>('a' + i % 26));
      // Every seventh label also holds characters to escape. These 4 bytes become 10 in the text,
      // which shifts where the following entries end.
      if (i % 7 == 0) label += "\"\\" + utf8(0xE9);
      // The numbers fall from 1000 to 701, so the list arrives out of order. app1000 still sorts
      // first, because identifiers compare as text, and then app701 up to app999.
      list.push_back(assignment("com.example.app" + std::to_string(1000 - i), "pack-" + std::to_string(i),
                                "/icons/" + std::to_string(i) + "/download", std::move(label), i % 5, kDigestA));
    }
    lists.push_back(std::move(list));
  }
  for (const auto& list : lists) {
    const std::optional<std::string> text = RemoteAssetIntegrity::canonicalManifestText(list);
    ASSERT_TRUE(text.has_value());
    std::vector<bool> plain;
    // Looking at the label is enough here, since these URLs consist of plain characters only.
    for (const auto& a : list) plain.push_back(RemoteAssetIntegrity::isCopiedAsItStands(a.label));
    // The expected value hashes the finished text in one piece, independently of how the validated
    // digest feeds its own buffer.
    EXPECT_EQ(RemoteAssetIntegrity::validatedAssignmentManifestSHA256(list, plain),
              platform::sha256Hex(std::string_view(*text)))
        << text->size() << " bytes";
  }
}

// A text is copied as it stands exactly when each of its bytes is: every byte value at every place of a text of
// whole words and of one with a tail.
TEST(ThemeDigestTest, ATextIsCopiedAsItStandsExactlyWhenEveryByteIs) {
  for (int byte = 0; byte < 256; ++byte) {
    // The escaping itself is the reference: a byte may be copied exactly when escaping it alone
    // gives the same byte back, which is true of printable ASCII except the quote and the
    // backslash.
    const bool alone = escaped(std::string(1, static_cast<char>(byte))) == std::string(1, static_cast<char>(byte));
    // 8 and 16 are whole words, 19 adds a tail of three bytes, and 1 is shorter than a word.
    for (const std::size_t length : {1, 8, 16, 19}) {
      for (std::size_t at = 0; at < length; ++at) {
        std::string text(length, 'q');
        text[at] = static_cast<char>(byte);
        EXPECT_EQ(RemoteAssetIntegrity::isCopiedAsItStands(text), alone)
            << "byte " << byte << " at " << at << " of " << length;
      }
    }
  }
  // Nothing in an empty text needs an escape, so it counts as copyable; the loop above does not
  // reach this case.
  EXPECT_TRUE(RemoteAssetIntegrity::isCopiedAsItStands(""));
}

TEST(ThemeDigestTest, AgreesWithPythonOnRandomUnicodeManifests) {
  // The reference needs an interpreter, so the test is skipped, not failed, on a machine without
  // one.
  if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";
  testsupport::ScopedTempDir dir("quillet-theme-digest");
  std::mt19937_64 random(0x5eed32a);
  // The worked example and the empty list go through Python too, which ties the literal texts
  // expected above to the same reference.
  std::vector<std::vector<RemoteThemeAssignment>> cases = {workedExample(), {}};
  for (int i = 0; i < 300; ++i) cases.push_back(randomList(random));

  nlohmann::json input = nlohmann::json::array();
  for (const auto& list : cases) {
    nlohmann::json entries = nlohmann::json::array();
    for (const auto& a : list) {
      // The names must match those in the script's sort key and in the manifest, as Python writes
      // them out unchanged. Key and digest can be dereferenced because both list builders always
      // set them.
      entries.push_back({{"target_kind", a.targetKind}, {"target_value", a.targetValue},
                         {"catalog_key", *a.catalogKey}, {"priority", a.priority}, {"label", a.label},
                         {"icon_url", a.downloadUrl}, {"asset_sha256", *a.assetSHA256}});
    }
    input.push_back(entries);
  }
  const auto inputPath = dir.path() / "cases.json";
  const auto outputPath = dir.path() / "reference.json";
  const auto scriptPath = dir.path() / "reference.py";
  // The temporary stream closes at the end of the statement, so the file is completely written
  // before Python starts. A named stream would have to be closed first.
  std::ofstream(inputPath) << input.dump();
  std::ofstream(scriptPath) << kPythonReference;
  // The quotes keep a temporary folder with spaces in its path from splitting into several
  // arguments.
  const std::string command =
      "python3 '" + scriptPath.string() + "' '" + inputPath.string() + "' '" + outputPath.string() + "'";
  // Stops on a failed script, since there would be no output worth parsing.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::stringstream read;
  read << std::ifstream(outputPath).rdbuf();
  const auto reference = nlohmann::json::parse(read.str());
  // Checked first because the loop below uses the positions of cases to index the reference.
  ASSERT_EQ(reference.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The text is compared besides the digest because it shows where two manifests differ, while a
    // digest only shows that they do.
    EXPECT_EQ(RemoteAssetIntegrity::canonicalManifestText(cases[i]), reference[i]["text"].get<std::string>())
        << "case " << i;
    EXPECT_EQ(RemoteAssetIntegrity::assignmentManifestSHA256(cases[i]), reference[i]["digest"].get<std::string>())
        << "case " << i;
  }
}

// Sets just the fields the descriptor is made from. The optional arguments let a case leave a
// figure out, which is different from giving 0.
library::RemoteTheme theme(std::int64_t id, std::optional<std::int64_t> count, std::optional<std::string> digest,
                           std::optional<std::int64_t> version, std::int64_t icons) {
  library::RemoteTheme t;
  t.id = id;
  t.assignmentCount = count;
  t.assignmentManifestSHA256 = std::move(digest);
  t.assignmentVersion = version;
  t.iconCount = icons;
  return t;
}

TEST(ThemeDigestTest, DescriptorExistsOnlyForPlausibleFigures) {
  const std::string upper = std::string(63, 'a') + "F";
  const struct {
    const char* name;
    // Each rejected case departs from the first accepted one in a single figure, so the rejection
    // can only come from that figure. The limits are inclusive: 1024 and 2147483647 pass, 1025 and
    // 2147483648 do not.
    library::RemoteTheme theme;
    bool accepted;
  } cases[] = {
      {"all at the lower limits", theme(1, 1, kDigestA, 1, 1), true},
      {"all at the upper limits", theme(2147483647, 1024, kDigestA, 2147483647, 1024), true},
      {"id 0", theme(0, 1, kDigestA, 1, 1), false},
      {"id past the limit", theme(2147483648, 1, kDigestA, 1, 1), false},
      {"count absent", theme(1, std::nullopt, kDigestA, 1, 1), false},
      {"count 0", theme(1, 0, kDigestA, 1, 1), false},
      {"count 1025", theme(1, 1025, kDigestA, 1, 1), false},
      {"digest absent", theme(1, 1, std::nullopt, 1, 1), false},
      {"digest upper case", theme(1, 1, upper, 1, 1), false},
      {"digest 63 long", theme(1, 1, std::string(63, 'a'), 1, 1), false},
      {"version absent", theme(1, 1, kDigestA, std::nullopt, 1), false},
      {"version 0", theme(1, 1, kDigestA, 0, 1), false},
      {"version past the limit", theme(1, 1, kDigestA, 2147483648, 1), false},
      {"icons 0", theme(1, 1, kDigestA, 1, 0), false},
      {"icons 1025", theme(1, 1, kDigestA, 1, 1025), false},
  };
  for (const auto& c : cases) {
    const auto descriptor = RemoteThemeApplicationDescriptor::make(c.theme);
    // A wrong outcome ends the test at once, with the name of the case in the message.
    ASSERT_EQ(descriptor.has_value(), c.accepted) << c.name;
    if (descriptor) {
      // An accepted theme has to keep its figures unchanged and each in its own field. The theme
      // ID is checked but is not part of the descriptor.
      EXPECT_EQ(*descriptor, (RemoteThemeApplicationDescriptor{*c.theme.assignmentCount, *c.theme.assignmentManifestSHA256,
                                                               *c.theme.assignmentVersion, c.theme.iconCount}))
          << c.name;
    }
  }
}

TEST(ThemeDigestTest, PhasesCompareByCaseAndIdentifier) {
  // Two restorations without an identifier are equal, but a missing identifier does not equal a
  // given one. The same identifier in different cases, such as preparing and applying, is unequal
  // too.
  EXPECT_EQ(ThemeApplicationPhase::restoring(std::nullopt), ThemeApplicationPhase::restoring(std::nullopt));
  EXPECT_NE(ThemeApplicationPhase::restoring(std::nullopt), ThemeApplicationPhase::restoring(5));
  EXPECT_EQ(ThemeApplicationPhase::restoring(5), ThemeApplicationPhase::restoring(5));
  EXPECT_NE(ThemeApplicationPhase::preparing(5), ThemeApplicationPhase::applying(5));
  EXPECT_NE(ThemeApplicationPhase::preparing(5), ThemeApplicationPhase::preparing(6));
}

}  // namespace
}  // namespace quillet::mutations
