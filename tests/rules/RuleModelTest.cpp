/*
 * Checks the rule model as plain values built in memory: identities and their keys, fingerprint
 * and matcher validity, sort orders, theme normalization and equality. The largest part concerns
 * target order. RuleTarget::isOrderedBefore is first tested by itself and then serves as the
 * reference that sortList and ruleTargetListOrder must reproduce on shuffled input. Identities are
 * given distinct inode numbers, often chosen to point against the path order, so that a comparison
 * consulting the wrong field gives the wrong answer.
 */
#include <algorithm>
#include <random>
#include <unordered_set>

#include <gtest/gtest.h>

#include "platform/Unicode.h"
#include "rulemodel/AppearanceError.h"
#include "rulemodel/RuleModel.h"
#include "rulemodel/RuleTargetOrder.h"
#include "RulesTestSupport.h"

namespace quillet::rules {
namespace {

using namespace testing;

TEST(RuleTargetIdentityTest, StableKeysAreWrittenInPlainDecimal) {
  // The five numbers are joined in the order of the arguments, with the sign kept and no padding.
  EXPECT_EQ(RuleTargetIdentity::fileSystem(1, 2, -5, 0, 16384).stableKey(), "fs:1:2:-5:0:16384");
  // The ends of the 64-bit ranges must come out digit for digit. Formatting the first two as
  // signed numbers would give -1, and going through a double would lose digits.
  EXPECT_EQ(RuleTargetIdentity::fileSystem(UINT64_MAX, UINT64_MAX, INT64_MIN, 999999999, 32768).stableKey(),
            "fs:18446744073709551615:18446744073709551615:-9223372036854775808:999999999:32768");
  EXPECT_EQ(RuleTargetIdentity::application("com.Example.App").stableKey(), "app:com.Example.App");
}

TEST(RuleTargetIdentityTest, IdentitiesDifferingInLetterCaseAreDifferent) {
  auto a = RuleTargetIdentity::application("com.example.app");
  auto b = RuleTargetIdentity::application("com.Example.app");
  EXPECT_NE(a, b);
  EXPECT_NE(a.stableKey(), b.stableKey());
}

TEST(RuleTargetIdentityTest, CanonicallyEquivalentTextsAreEqualAndHashEqually) {
  // "é" precomposed and decomposed.
  auto a = RuleTargetIdentity::application("caf\xC3\xA9");
  auto b = RuleTargetIdentity::application("cafe\xCC\x81");
  EXPECT_EQ(a, b);
  // Equal identities must hash equally, or a hash container could hold both spellings of one
  // application or fail to find it. Hashing the raw bytes would break this, as C3 A9 and 65 CC 81
  // differ.
  EXPECT_EQ(RuleTargetIdentityHash{}(a), RuleTargetIdentityHash{}(b));
  EXPECT_NE(a, RuleTargetIdentity::application("cafe"));
}

TEST(RuleTargetIdentityTest, SortingByStableKeyPutsApplicationsFirst) {
  std::vector<std::string> keys = {fsIdentity(1).stableKey(), RuleTargetIdentity::application("zzz").stableKey(),
                                   fsIdentity(0).stableKey()};
  // The prefix decides: "app:" sorts before "fs:" whatever follows it, so even "zzz" comes ahead
  // of each file system key.
  std::sort(keys.begin(), keys.end(), [](auto& a, auto& b) { return compareText(a, b) < 0; });
  EXPECT_EQ(keys.front(), "app:zzz");
}

// One change applied to a valid fingerprint, and whether the result should still be valid.
struct FingerprintCase {
  const char* name;
  std::function<void(ApplicationGenerationFingerprint&)> change;
  bool valid;
};

TEST(ApplicationGenerationFingerprintTest, ValidityFollowsEveryRule) {
  // Device and inode numbers must not be zero, nanoseconds must lie between 0 and 999999999, and
  // seconds may be zero or negative. The digest has a fixed length of 64 and takes lower-case
  // hexadecimal digits only; the upper-case row has the right length, so its first letter alone
  // makes it fail.
  const std::vector<FingerprintCase> cases = {
      {"unchanged", [](auto&) {}, true},
      {"nanoseconds at maximum", [](auto& f) { f.birthTimeNanoseconds = 999999999; f.infoPlistModificationTimeNanoseconds = 999999999; }, true},
      {"birth nanoseconds 1e9", [](auto& f) { f.birthTimeNanoseconds = 1000000000; }, false},
      {"birth nanoseconds -1", [](auto& f) { f.birthTimeNanoseconds = -1; }, false},
      {"plist nanoseconds 1e9", [](auto& f) { f.infoPlistModificationTimeNanoseconds = 1000000000; }, false},
      {"plist nanoseconds -1", [](auto& f) { f.infoPlistModificationTimeNanoseconds = -1; }, false},
      {"seconds zero and negative", [](auto& f) { f.birthTimeSeconds = 0; f.infoPlistModificationTimeSeconds = -9; }, true},
      {"digest 63", [](auto& f) { f.versionMetadataSHA256 = std::string(63, 'a'); }, false},
      {"digest 65", [](auto& f) { f.versionMetadataSHA256 = std::string(65, 'a'); }, false},
      {"digest upper", [](auto& f) { f.versionMetadataSHA256 = "A" + std::string(63, 'a'); }, false},
      {"device 0", [](auto& f) { f.deviceID = 0; }, false},
      {"inode 0", [](auto& f) { f.inode = 0; }, false},
      {"plist device 0", [](auto& f) { f.infoPlistDeviceID = 0; }, false},
      {"plist inode 0", [](auto& f) { f.infoPlistInode = 0; }, false},
  };
  for (const auto& c : cases) {
    // Each case starts from a new valid value, so a failure can come only from its own change and
    // not from an earlier one.
    ApplicationGenerationFingerprint fp = validFingerprint();
    c.change(fp);
    EXPECT_EQ(fp.isValid(), c.valid) << c.name;
  }
}

// Fixes the kind so that targets in the ordering tests differ only in path and identity. The path
// goes into url as it is, without a file scheme.
RuleTarget targetAt(std::string path, RuleTargetIdentity identity) {
  RuleTarget t;
  t.url = std::move(path);
  t.identity = std::move(identity);
  t.kind.value = RuleTargetKind::Folder{"x", std::nullopt};
  return t;
}

TEST(RuleTargetOrderTest, DifferentPathsFollowTheFinderOrder) {
  // The inode numbers are reversed on purpose: by identity alone file10 would come first, because
  // "fs:1:1:" sorts before "fs:1:9:".
  auto a = targetAt("/x/file9", fsIdentity(9));
  auto b = targetAt("/x/file10", fsIdentity(1));
  EXPECT_TRUE(RuleTarget::isOrderedBefore(a, b));  // numeric order, identities not consulted
  EXPECT_FALSE(RuleTarget::isOrderedBefore(b, a));
}

TEST(RuleTargetOrderTest, EqualPathsAreOrderedByStableKey) {
  auto older = targetAt("/x/Folder", fsIdentity(7, 16384));
  auto newer = targetAt("/x/Folder", fsIdentity(12, 16384));
  // "fs:1:12:…" < "fs:1:7:…" in text order.
  EXPECT_TRUE(RuleTarget::isOrderedBefore(newer, older));
  EXPECT_FALSE(RuleTarget::isOrderedBefore(older, newer));
  // A target must not come before itself, since the standard sorts require a strict comparison.
  EXPECT_FALSE(RuleTarget::isOrderedBefore(older, older));
  // Canonically equivalent paths are equal paths.
  auto decomposed = targetAt("/x/cafe\xCC\x81", fsIdentity(12));
  auto composed = targetAt("/x/caf\xC3\xA9", fsIdentity(7));
  // The two spellings tie as paths, so the keys decide, and "12" comes before "7" when compared as
  // text.
  EXPECT_TRUE(RuleTarget::isOrderedBefore(decomposed, composed));
}

TEST(RuleTargetOrderTest, PathsTheFinderOrderCallsEqualAreStillStrictlyOrdered) {
  // The identities favour the lower-case path, so the result below holds only if the bytes of the
  // paths are compared before the keys.
  auto upper = targetAt("/x/Readme", fsIdentity(2));
  auto lower = targetAt("/x/readme", fsIdentity(1));
  // The rest of the test is about a tie in the Finder order, so it stops here if that order tells
  // the two names apart.
  ASSERT_EQ(platform::unicode::localizedStandardCompare(upper.url, lower.url), 0)
      << "the Finder order is expected to ignore letter case";
  // Exactly one comes first, decided by the precomposed bytes of the paths ("R" < "r").
  EXPECT_TRUE(RuleTarget::isOrderedBefore(upper, lower));
  EXPECT_FALSE(RuleTarget::isOrderedBefore(lower, upper));
}

TEST(RuleTargetOrderTest, SortingIsAStrictWeakOrderOverMixedPaths) {
  // Tries each ordered triple of the eight targets, 512 in all, for the properties std::sort
  // relies on; a comparison that lacks them makes sorting undefined behaviour. The names mix
  // letter case, number runs and a repeated path.
  std::vector<RuleTarget> targets;
  const char* names[] = {"/a/Readme", "/a/readme", "/a/README", "/a/b10", "/a/b9", "/a/B9", "/a/x", "/a/x"};
  std::uint64_t inode = 1;
  for (const char* name : names) targets.push_back(targetAt(name, fsIdentity(inode++)));
  for (const auto& a : targets) {
    EXPECT_FALSE(RuleTarget::isOrderedBefore(a, a));
    for (const auto& b : targets) {
      if (RuleTarget::isOrderedBefore(a, b)) {
        EXPECT_FALSE(RuleTarget::isOrderedBefore(b, a));
      }
      for (const auto& c : targets) {
        if (RuleTarget::isOrderedBefore(a, b) && RuleTarget::isOrderedBefore(b, c)) {
          EXPECT_TRUE(RuleTarget::isOrderedBefore(a, c)) << a.url << " " << b.url << " " << c.url;
        }
        // Incomparability is transitive too (targets at equal paths with equal keys).
        bool abIncomparable = !RuleTarget::isOrderedBefore(a, b) && !RuleTarget::isOrderedBefore(b, a);
        bool bcIncomparable = !RuleTarget::isOrderedBefore(b, c) && !RuleTarget::isOrderedBefore(c, b);
        if (abIncomparable && bcIncomparable) {
          EXPECT_FALSE(RuleTarget::isOrderedBefore(a, c));
        }
      }
    }
  }
}

// sortList computes each target's keys once; it must give exactly the order of isOrderedBefore, over paths
// that differ by number runs, letter case only, accents, composition only, and equal paths of two items.
TEST(RuleTargetOrderTest, SortListGivesTheOrderOfTheComparison) {
  // "/a/x" appears twice and an application is added at the same path below, so three targets can
  // be told apart only by identity. The application comes first among them, as its key starts with
  // "app:".
  const std::vector<std::string> paths = {
      "/a/Readme", "/a/readme", "/a/README", "/a/b10", "/a/b9", "/a/B9", "/a/x", "/a/x", "/a/caf\xC3\xA9",
      "/a/cafe\xCC\x81", "/a/Caf\xC3\xA9 2", "/a/cafe", "/a/\xC3\xA9t\xC3\xA9", "/a/z", "/a/x/y", "/a/x 2", "/b",
      "/a/b09", "/a/file-1", "/a/file_1", "/\xE6\x96\x87\xE4\xBB\xB6", "/a/\xF0\x9F\x98\x80"};
  std::vector<RuleTarget> targets;
  std::uint64_t inode = 1;
  for (const std::string& path : paths) targets.push_back(targetAt(path, fsIdentity(inode++)));
  targets.push_back(targetAt("/a/x", RuleTargetIdentity::application("com.x")));
  // The fixed seed makes the shuffles repeat from run to run, so a failing round can be
  // reproduced.
  std::mt19937 random(42);
  for (int round = 0; round < 20; ++round) {
    std::shuffle(targets.begin(), targets.end(), random);
    std::vector<RuleTarget> expected = targets;
    // The reference order comes from the plain comparison. Both lists start from the same shuffle,
    // so neither gets an easier input than the other.
    std::stable_sort(expected.begin(), expected.end(), RuleTarget::isOrderedBefore);
    std::vector<RuleTarget> actual = targets;
    RuleTarget::sortList(actual);
    // Must stop the test on a mismatch, because the loop below indexes both lists by the size of
    // one.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
      EXPECT_EQ(actual[i].url, expected[i].url) << "position " << i;
      // Comparing paths alone would not notice two items at "/a/x" that had changed places.
      EXPECT_EQ(actual[i].identity, expected[i].identity) << "position " << i;
    }
  }
  // An empty list has no first element to take as a reference and must simply stay empty.
  std::vector<RuleTarget> none;
  RuleTarget::sortList(none);
  EXPECT_TRUE(none.empty());
}

// The keys are sorted a few bytes at a time past the bytes they all share: paths with long beginnings in common
// that part at every depth of their keys (within those bytes and across their ends), paths that are the
// beginnings of others, and then canonically equivalent paths and two items at one path (which the identities
// decide between) must still take exactly the order of the comparison, whichever path leads the input.
TEST(RuleTargetOrderTest, SortListOrdersPathsThatPartAtAnyDepthOfTheirKeys) {
  std::vector<std::string> paths = {"/a", "/volume", "/volume/shared beginning"};
  // Forty stem lengths with ten endings each, plus the three short paths, give 403 targets.
  // Growing the stem one character at a time moves the point where the names part across each
  // boundary of the groups of bytes being sorted.
  for (int length = 0; length < 40; ++length) {
    const std::string stem = "/volume/shared beginning/" + std::string(static_cast<std::size_t>(length), 'k');
    for (const char* end : {"", "a", "B", "b", "2", "10", "09", "caf\xC3\xA9", "/x", " x"})
      paths.push_back(stem + end);
  }
  std::vector<RuleTarget> targets;
  std::uint64_t inode = 1;
  for (const std::string& path : paths) targets.push_back(targetAt(path, fsIdentity(inode++)));
  // The function under test returns indexes into the list and reads targets through a callback.
  // Joining path and key into one string makes each position identify a single target and keeps a
  // failure readable.
  const auto orderOf = [](const std::vector<RuleTarget>& list, bool* identityDecided) {
    std::vector<std::string> order;
    for (std::uint32_t i : ruleTargetListOrder(
             list.size(), [&](std::uint32_t k) -> const RuleTarget& { return list[k]; }, identityDecided))
      order.push_back(list[i].url + " " + list[i].identity.stableKey());
    return order;
  };
  // Takes the list by value because it sorts it; the caller's shuffled order has to stay as it was
  // for the message that names the first path.
  const auto expectedOrderOf = [](std::vector<RuleTarget> list) {
    std::stable_sort(list.begin(), list.end(), RuleTarget::isOrderedBefore);
    std::vector<std::string> order;
    for (const RuleTarget& target : list) order.push_back(target.url + " " + target.identity.stableKey());
    return order;
  };
  std::mt19937 random(7);
  for (int round = 0; round < 12; ++round) {
    std::shuffle(targets.begin(), targets.end(), random);
    // The flag starts at the opposite of the expected answer, so the check also fails if the
    // function never writes it. The later rounds start it at false for the same reason.
    bool identityDecided = true;
    EXPECT_EQ(orderOf(targets, &identityDecided), expectedOrderOf(targets)) << "first: " << targets.front().url;
    // No two paths are equal here, not even by canonical equivalence, so the paths alone must
    // settle the order.
    EXPECT_FALSE(identityDecided);
  }
  // A second item at a path, and names that differ only in their composition: the identities decide.
  targets.push_back(targetAt(targets[5].url, RuleTargetIdentity::application("com.example.same-path")));
  // Each of these is the decomposed spelling of a "café" path that the first loop added in
  // precomposed form, giving five pairs that only the identities can order.
  for (int length : {0, 7, 8, 9, 23})
    targets.push_back(targetAt("/volume/shared beginning/" + std::string(static_cast<std::size_t>(length), 'k') +
                                   "cafe\xCC\x81",
                               fsIdentity(inode++)));
  for (int round = 0; round < 4; ++round) {
    std::shuffle(targets.begin(), targets.end(), random);
    bool identityDecided = false;
    EXPECT_EQ(orderOf(targets, &identityDecided), expectedOrderOf(targets)) << "first: " << targets.front().url;
    EXPECT_TRUE(identityDecided);
  }
}

// The order a sorted list takes, pinned: number runs by value, letter case only as the last word (upper case
// first), an accent after its plain letter, a path before the paths inside it. Every path leads the input once:
// the sort keeps keys as their difference from the first one, so each must serve as that reference.
TEST(RuleTargetOrderTest, SortListPinnedOrderOfTrickyNames) {
  // "File9" and "file9" tie until letter case is considered, and "file10" follows both because 10
  // is greater than 9, although the byte "1" is less than "9".
  const std::vector<std::string> expected = {
      "/p/Cafe",  "/p/cafe", "/p/caf\xC3\xA9", "/p/file2", "/p/File9", "/p/file9",
      "/p/file10", "/p/resume", "/p/r\xC3\xA9sum\xC3\xA9", "/p/x", "/p/x/y", "/p/x/yz"};
  std::vector<std::string> input = {"/p/x/yz", "/p/file10", "/p/caf\xC3\xA9", "/p/x", "/p/File9", "/p/resume",
                                    "/p/cafe", "/p/file9", "/p/r\xC3\xA9sum\xC3\xA9", "/p/Cafe", "/p/x/y", "/p/file2"};
  for (std::size_t first = 0; first < input.size(); ++first) {
    std::vector<RuleTarget> targets;
    // Inodes are given out by position in the input, so they change with each rotation, and a
    // result that leaned on them would not match the one expected list.
    std::uint64_t inode = 1;
    for (const std::string& path : input) targets.push_back(targetAt(path, fsIdentity(inode++)));
    RuleTarget::sortList(targets);
    std::vector<std::string> actual;
    for (const RuleTarget& target : targets) actual.push_back(target.url);
    EXPECT_EQ(actual, expected) << "first in the input: " << input.front();
    // Moves the first path to the end. Twelve passes over twelve paths let each one lead once.
    std::rotate(input.begin(), input.begin() + 1, input.end());
  }
}

TEST(ItemIconOverrideOrderTest, PathHintsInScalarOrderThenStableKeys) {
  auto make = [](const char* hint, RuleTargetIdentity identity) {
    return ItemIconOverride{std::move(identity), hint, RuleIconReference::libraryIcon("i"), Date{}};
  };
  // Unlike targets, overrides compare their path hints character by character: "Z" comes before
  // "a", and "n10" before "n9" because "1" is less than "9". The identities are again reversed, so
  // a comparison of keys first would fail.
  EXPECT_TRUE(ItemIconOverride::isOrderedBefore(make("/a/Z", fsIdentity(9)), make("/a/a", fsIdentity(1))));
  EXPECT_TRUE(ItemIconOverride::isOrderedBefore(make("/a/n10", fsIdentity(9)), make("/a/n9", fsIdentity(1))));
  // With equal hints the keys decide, and "app:z" sorts before a key that starts with "fs:". Equal
  // hints and equal keys put neither first.
  EXPECT_TRUE(ItemIconOverride::isOrderedBefore(make("/same", RuleTargetIdentity::application("z")),
                                                make("/same", fsIdentity(1))));
  EXPECT_FALSE(ItemIconOverride::isOrderedBefore(make("/same", fsIdentity(1)), make("/same", fsIdentity(1))));
}

TEST(AppliedTargetRecordOrderTest, OnlyStableKeysCount) {
  AppliedTargetRecord a;
  a.targetIdentity = fsIdentity(2);
  a.pathHint = "/z";
  AppliedTargetRecord b;
  b.targetIdentity = fsIdentity(1);
  b.pathHint = "/a";
  EXPECT_FALSE(AppliedTargetRecord::isOrderedBefore(a, b));
  EXPECT_TRUE(AppliedTargetRecord::isOrderedBefore(b, a));
  // Equality takes in more than the key that orders records: this copy differs from b only in its
  // date and is already unequal.
  AppliedTargetRecord c = b;
  c.updatedAt = Date{1};
  EXPECT_NE(b, c);
}

// Here isValid reports a bad matcher by throwing, not through its result, so returning normally is
// what counts as valid.
TEST(RuleMatcherTest, ValidityByCase) {
  struct Case {
    RuleMatcher matcher;
    bool valid;
  };
  // Blank text is treated differently by case: an application identifier of nothing but white
  // space is refused, while a folder name or content type of one space passes and only the empty
  // text fails. An extension fallback may be absent or empty but must not contain a slash.
  const std::vector<Case> cases = {
      {RuleMatcher::application(" \n "), false},
      {RuleMatcher::application("com.a"), true},
      {RuleMatcher::folderName(" "), true},
      {RuleMatcher::folderName(""), false},
      {RuleMatcher::contentType(" "), true},
      {RuleMatcher::contentType(""), false},
      {RuleMatcher::contentType("public.png", Text("a/b")), false},
      {RuleMatcher::contentType("public.png", Text("")), true},
      {RuleMatcher::contentType("public.png"), true},
      {RuleMatcher::folderRole(FolderRole::desktop), true},
      {RuleMatcher::allFolders(), true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].valid) {
      EXPECT_NO_THROW(cases[i].matcher.isValid()) << i;
    } else {
      try {
        cases[i].matcher.isValid();
        // Reached only when no exception came. Without it, an invalid matcher that was accepted
        // would pass unnoticed.
        ADD_FAILURE() << "case " << i << " passed";
      } catch (const AppearancePersistenceError& error) {
        EXPECT_EQ(error.kind(), AppearancePersistenceError::Kind::invalidSnapshot);
        EXPECT_STREQ(error.what(), "The saved Icon Rules data is invalid.");
      }
    }
  }
}

TEST(RuleIconReferenceTest, LegacyManagedAssets) {
  const std::string digest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  std::string upperDigest = digest;
  std::transform(upperDigest.begin(), upperDigest.end(), upperDigest.begin(), ::toupper);
  // The expected file name is "legacy-", the first 20 digits of the digest and ".png", here
  // legacy-0123456789abcdef0123.png.
  const std::string stem = digest.substr(0, 20);
  std::string upperStem = upperDigest.substr(0, 20);
  struct Case {
    RuleIconReference icon;
    bool legacy;
  };
  // The digest may be in either letter case, but the name must be in lower case and match its
  // beginning. The name starting with "fedc" has the right form and length and fails only because
  // it belongs to another digest. The last three rows put matching text into other kinds of
  // reference, which do not count.
  const std::vector<Case> cases = {
      {RuleIconReference::managedAsset("legacy-" + stem + ".png", digest), true},
      {RuleIconReference::managedAsset("legacy-" + stem + ".png", upperDigest), true},
      {RuleIconReference::managedAsset("legacy-" + upperStem + ".png", digest), false},
      {RuleIconReference::managedAsset("legacy-" + digest + ".png", digest), false},
      {RuleIconReference::managedAsset("legacy-" + stem + ".PNG", digest), false},
      {RuleIconReference::managedAsset("legacy-" + stem + ".png", digest.substr(0, 63)), false},
      {RuleIconReference::managedAsset("legacy-fedcba9876543210fedc.png", digest), false},
      {RuleIconReference::libraryIcon("legacy-" + stem + ".png"), false},
      {RuleIconReference{RuleIconReference::VerifiedThemeLibraryIcon{"x", digest}}, false},
      {RuleIconReference{RuleIconReference::ThemeAsset{1, "1", 2, "https://x", Text("legacy-" + stem + ".png"), Text(digest)}}, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].icon.isLegacyManagedAsset(), cases[i].legacy) << i;
}

// The identifier is used for the library icon as well, so assignments with different identifiers
// also differ in their icon.
ThemeAssignment assignment(const char* id, RuleMatcher matcher, std::int64_t priority = 0) {
  return ThemeAssignment{id, std::move(matcher), RuleIconReference::libraryIcon(id), priority};
}

TEST(ActiveIconThemeTest, NormalizationKeepsApplicationAssignmentsInOrder) {
  ActiveIconTheme theme{7, "T", "1", std::nullopt, {}, Date{}};
  theme.assignments = {assignment("a", RuleMatcher::contentType("public.png")), assignment("b", RuleMatcher::allFolders())};
  // With no application assignment left there is nothing to store, and the result is empty instead
  // of a theme with an empty list.
  EXPECT_FALSE(theme.normalizedForStorage().has_value());

  // A theme made up of application assignments alone comes back equal to what went in.
  theme.assignments = {assignment("a", RuleMatcher::application("x")), assignment("b", RuleMatcher::application("y"))};
  EXPECT_EQ(theme.normalizedForStorage(), theme);

  theme.assignments = {assignment("a", RuleMatcher::application("x")), assignment("b", RuleMatcher::folderName("n")),
                       assignment("c", RuleMatcher::application("y"))};
  auto normalized = theme.normalizedForStorage();
  // The checks below read through the optional and index the list, so a missing theme or a wrong
  // count has to end the test first.
  ASSERT_TRUE(normalized);
  ASSERT_EQ(normalized->assignments.size(), 2u);
  EXPECT_EQ(normalized->assignments[0].id, "a");
  EXPECT_EQ(normalized->assignments[1].id, "c");
  EXPECT_EQ(normalized->name, "T");
}

TEST(ValueEqualityTest, ScopeSetsCompareAsSetsAndAssignmentListsInOrder) {
  IconRule a = rule("00000000-0000-0000-0000-000000000001", RuleMatcher::allFolders(), "i");
  IconRule b = a;
  a.scopeIDs = {uuid("00000000-0000-0000-0000-00000000000A"), uuid("00000000-0000-0000-0000-00000000000B")};
  // The same two identifiers in the opposite order. Scope sets must compare equal regardless,
  // while swapping two assignments further down makes the themes differ.
  b.scopeIDs = {uuid("00000000-0000-0000-0000-00000000000B"), uuid("00000000-0000-0000-0000-00000000000A")};
  EXPECT_EQ(a, b);
  ActiveIconTheme t1{1, "n", "v", std::nullopt,
                     {assignment("a", RuleMatcher::application("x")), assignment("b", RuleMatcher::application("y"))}, Date{}};
  ActiveIconTheme t2 = t1;
  std::swap(t2.assignments[0], t2.assignments[1]);
  EXPECT_NE(t1, t2);
}

TEST(TextChecksTest, HexIdentifierAndEpochCharacters) {
  // These checks look for a bad character, so true means the text is refused. An empty text
  // contains none and passes, which leaves a required length or a non-empty value to be checked
  // separately.
  EXPECT_FALSE(stringHasNonLowercaseHexDigit(""));
  EXPECT_FALSE(stringHasNonLowercaseHexDigit("0123456789abcdef"));
  EXPECT_TRUE(stringHasNonLowercaseHexDigit("abcdeF"));
  // Only the selected part is examined: the "xx" at the front is found when the range covers it
  // and ignored when the range starts at 2.
  EXPECT_TRUE(substringContainsNonLowercaseHexDigit("xx00ff", 0, 2));
  EXPECT_FALSE(substringContainsNonLowercaseHexDigit("xx00ff", 2, 4));
  EXPECT_FALSE(containsNonIdentifierCharacter(""));
  EXPECT_FALSE(containsNonIdentifierCharacter("com.Example-app_1"));
  EXPECT_TRUE(containsNonIdentifierCharacter("com.example app"));
  // Digits, hyphens and dots are accepted in an epoch text, while a colon is not.
  EXPECT_FALSE(containsNonEpochCharacter("12-34.56"));
  EXPECT_TRUE(containsNonEpochCharacter("12:34"));
}

TEST(UUIDTest, ParsesEitherCaseAndWritesUpperCase) {
  auto lower = UUID::parse("a0b1c2d3-e4f5-4678-9abc-def012345678");
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->string(), "A0B1C2D3-E4F5-4678-9ABC-DEF012345678");
  EXPECT_EQ(*lower, *UUID::parse("A0B1C2D3-E4F5-4678-9ABC-DEF012345678"));
  // This text has the right length of 36 but its hyphens are misplaced: the first is missing and
  // one stands at the end. The next text is well placed but starts with "g", which is not a
  // hexadecimal digit.
  EXPECT_FALSE(UUID::parse("a0b1c2d3e4f5-4678-9abc-def012345678-"));
  EXPECT_FALSE(UUID::parse("g0b1c2d3-e4f5-4678-9abc-def012345678"));
  EXPECT_NE(UUID::random(), UUID::random());
}

TEST(WorkspaceDestinationTest, LocationsAndTheAppearancePage) {
  EXPECT_NE(WorkspaceDestination::location(""), WorkspaceDestination::appearance());
  EXPECT_NE(WorkspaceDestination::location("/Users/A"), WorkspaceDestination::location("/users/a"));
  EXPECT_EQ(WorkspaceDestination::appearance(), WorkspaceDestination::appearance());
  // A location whose text equals the name of the appearance page is the hard case, as only the
  // kind of destination separates the two.
  auto rulesLocation = WorkspaceDestination::location("rules");
  EXPECT_NE(rulesLocation, WorkspaceDestination::appearance());
  // The leading number, 0 for a location and 1 for the appearance page, keeps the inputs to the
  // hash apart even though the text is the same.
  EXPECT_EQ(rulesLocation.hashInput(), (std::pair<int, std::string>{0, "rules"}));
  EXPECT_EQ(WorkspaceDestination::appearance().hashInput(), (std::pair<int, std::string>{1, "rules"}));
  EXPECT_EQ(appearanceDestinationFromRawValue("rules"), AppearanceDestination::rules);
  EXPECT_FALSE(appearanceDestinationFromRawValue("Rules"));
  // Both must stay in the set as separate entries, which needs equality to compare the kind as
  // well as the text.
  std::unordered_set<WorkspaceDestination, WorkspaceDestinationHash> set = {rulesLocation, WorkspaceDestination::appearance()};
  EXPECT_EQ(set.size(), 2u);
}

}  // namespace
}  // namespace quillet::rules
