/*
 * Pins the JSON form of the rule types from both sides: the exact text written for a value, and
 * the kind of DecodingError raised for malformed input. Values pass through coding::encode and
 * then platform::json::encode; text passes through platform::json::parse and then
 * coding::decodeValue, so a change in either layer shows up here. Expected texts are compared
 * whole, with object keys in ascending order and slashes escaped. The tests share no state.
 */
#include <gtest/gtest.h>

#include "platform/Json.h"
#include "rules/LocalIconTargetScanner.h"
#include "rules/RuleCoding.h"
#include "RulesTestSupport.h"

namespace quillet::rules {
namespace {

using namespace testing;
using coding::DecodingError;
using coding::json;

std::string encoded(const json& j) { return platform::json::encode(j); }

template <class T>
T decodeText(const std::string& text) {
  return coding::decodeValue<T>(platform::json::parse(text));
}

// Catches DecodingError alone. An exception of another type leaves the helper and is reported by
// the test framework instead of being taken for a decoding error.
template <class T>
DecodingError::Kind decodeFailure(const std::string& text) {
  try {
    decodeText<T>(text);
  } catch (const DecodingError& error) {
    return error.kind();
  }
  // Decoding succeeded, which has to be recorded here: the value returned below is also a kind
  // that several tests expect, so without this line a successful decode would pass them.
  ADD_FAILURE() << "decoded: " << text;
  return DecodingError::Kind::dataCorrupted;
}

TEST(RuleCodingTest, CasesWithoutValuesAreEmptyObjects) {
  EXPECT_EQ(encoded(coding::encode(RuleMatcher::allFolders())), R"({"allFolders":{}})");
  EXPECT_EQ(encoded(coding::encode(ResolvedRuleSource{ResolvedRuleSource::ItemOverride{}})), R"({"itemOverride":{}})");
  EXPECT_EQ(encoded(coding::encode(AppliedTargetStatus::active())), R"({"active":{}})");
  EXPECT_EQ(encoded(coding::encode(AppliedTargetStatus::pendingApply())), R"({"pendingApply":{}})");
  // Members inside the object of a case without values are ignored on reading, so {"stray":1}
  // still gives allFolders.
  EXPECT_EQ(decodeText<RuleMatcher>(R"({"allFolders":{"stray":1}})"), RuleMatcher::allFolders());
  EXPECT_EQ(decodeText<AppliedTargetStatus>(R"({"pendingApply":{"x":null}})"), AppliedTargetStatus::pendingApply());
}

TEST(RuleCodingTest, EnumerationObjectsNeedExactlyOneCaseKey) {
  // Only recognized case keys are counted. The three texts hold none, two and none, since "other"
  // is not a case, and each gives the same error.
  for (const char* text : {R"({})", R"({"application":{"bundleIdentifier":"a"},"contentType":{"identifier":"b"}})",
                           R"({"other":{}})"}) {
    try {
      decodeText<RuleMatcher>(text);
      ADD_FAILURE() << text;
    } catch (const DecodingError& error) {
      EXPECT_EQ(error.kind(), DecodingError::Kind::typeMismatch);
      EXPECT_STREQ(error.what(), "Invalid number of keys found, expected one.");
    }
  }
  // The unknown "zzz" is not counted, which leaves exactly one case key. The value under a case
  // key must itself be an object, so an array fails as a type mismatch.
  EXPECT_EQ(decodeText<RuleMatcher>(R"({"application":{"bundleIdentifier":"a"},"zzz":1})"), RuleMatcher::application("a"));
  EXPECT_EQ(decodeFailure<RuleMatcher>(R"({"allFolders":[]})"), DecodingError::Kind::typeMismatch);
}

TEST(RuleCodingTest, FolderRoleMatcherUsesTheUnlabelledKey) {
  RuleMatcher desktop = RuleMatcher::folderRole(FolderRole::desktop);
  EXPECT_EQ(encoded(coding::encode(desktop)), R"({"folderRole":{"_0":"desktop"}})");
  EXPECT_EQ(decodeText<RuleMatcher>(R"({"folderRole":{"_0":"desktop"}})"), desktop);
  // Three faults at the same place stay distinguishable: a missing "_0" is keyNotFound, a null is
  // valueNotFound, and a string that names no role is dataCorrupted.
  EXPECT_EQ(decodeFailure<RuleMatcher>(R"({"folderRole":{"role":"desktop"}})"), DecodingError::Kind::keyNotFound);
  EXPECT_EQ(decodeFailure<RuleMatcher>(R"({"folderRole":{"_0":"Desktop"}})"), DecodingError::Kind::dataCorrupted);
  EXPECT_EQ(decodeFailure<RuleMatcher>(R"({"folderRole":{"_0":null}})"), DecodingError::Kind::valueNotFound);
}

// Letter case counts in raw values. A string that matches nothing is corrupted data, while a
// number in place of the string is a type mismatch.
TEST(RuleCodingTest, RawValueStringsAreExact) {
  EXPECT_EQ(decodeText<RuleTraversal>(R"("immediate")"), RuleTraversal::immediate);
  EXPECT_EQ(decodeFailure<RuleTraversal>(R"("Recursive")"), DecodingError::Kind::dataCorrupted);
  EXPECT_EQ(decodeFailure<FolderRole>(R"("UserApplications")"), DecodingError::Kind::dataCorrupted);
  EXPECT_EQ(decodeFailure<FolderRole>(R"(3)"), DecodingError::Kind::typeMismatch);
}

TEST(RuleCodingTest, OptionalNullReadsAsAbsentAndIsLeftOutAgain) {
  // The null localFilename and the absent sha256 both become empty optionals, and encoding leaves
  // out both keys, so a null does not survive a round trip. The remote URL is kept as text without
  // being checked for URL form.
  auto theme = decodeText<RuleIconReference>(
      R"({"themeAsset":{"themeID":1,"themeVersion":"v","iconID":2,"remoteURL":"not a url","localFilename":null}})");
  const auto& asset = std::get<RuleIconReference::ThemeAsset>(theme.value);
  EXPECT_FALSE(asset.localFilename);
  EXPECT_FALSE(asset.sha256);
  EXPECT_EQ(asset.remoteURL, "not a url");
  EXPECT_EQ(encoded(coding::encode(theme)),
            R"({"themeAsset":{"iconID":2,"remoteURL":"not a url","themeID":1,"themeVersion":"v"}})");
}

TEST(RuleCodingTest, RecordsWithAbsentOptionalsRead) {
  auto root = decodeText<RuleRoot>(R"({"id":"a0b1c2d3-e4f5-4678-9abc-def012345678","displayName":"D","path":"/p",
                                      "includesHiddenItems":false})");
  EXPECT_FALSE(root.bookmarkData);
  EXPECT_FALSE(root.traversal);
  // Identifiers are accepted in lower case but come out in upper case, so text written with
  // lower-case letters changes when it is stored again.
  EXPECT_EQ(root.id.string(), "A0B1C2D3-E4F5-4678-9ABC-DEF012345678");
  auto record = decodeText<AppliedTargetRecord>(R"({"targetIdentity":{"application":{"bundleIdentifier":"a"}},
      "pathHint":"/Applications/A.app","targetKind":{"application":{"bundleIdentifier":"a","displayName":"A"}},
      "source":{"theme":{"themeID":3,"version":"1","assignmentID":"x"}},"icon":{"libraryIcon":{"stringID":"s"}},
      "status":{"failed":{"message":"m"}},"updatedAt":1.5,"iconServicesIndexEpoch":null})");
  EXPECT_FALSE(record.applicationGenerationFingerprint);
  EXPECT_FALSE(record.satisfiedApplicationReapplyRequestGeneration);
  EXPECT_FALSE(record.iconServicesIndexEpoch);
  EXPECT_EQ(record.status, AppliedTargetStatus::failed("m"));
  // Dates are plain numbers of milliseconds since 1970, and fractions of a millisecond are kept.
  EXPECT_EQ(record.updatedAt.millisecondsSince1970, 1.5);
}

TEST(RuleCodingTest, RequiredKeysAndRanges) {
  // The braces are left off so that the same eight members can be tried without the digest and
  // then with it. The digest is a required key even though all the others are present.
  const std::string fp = R"("deviceID":1,"inode":2,"birthTimeSeconds":-3,"birthTimeNanoseconds":4,"infoPlistDeviceID":5,
      "infoPlistInode":6,"infoPlistModificationTimeSeconds":7,"infoPlistModificationTimeNanoseconds":8)";
  EXPECT_EQ(decodeFailure<ApplicationGenerationFingerprint>("{" + fp + "}"), DecodingError::Kind::keyNotFound);
  auto full = decodeText<ApplicationGenerationFingerprint>("{" + fp + R"(,"versionMetadataSHA256":"x"})");
  EXPECT_EQ(full.birthTimeSeconds, -3);
  // The largest unsigned value must not pass through a double, which would round it up to
  // 18446744073709551616.
  EXPECT_EQ(decodeText<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(decodeFailure<std::uint64_t>("-1"), DecodingError::Kind::dataCorrupted);
  // This is 2^32, one more than a 32-bit unsigned number can hold; it must be refused and not wrap
  // to 0.
  EXPECT_EQ(decodeFailure<std::uint32_t>("4294967296"), DecodingError::Kind::dataCorrupted);
  EXPECT_EQ(decodeFailure<std::int64_t>("1.5"), DecodingError::Kind::dataCorrupted);
  // A number written with a fraction part is accepted for an integer when its value is whole: 2.0
  // reads as 2, while 1.5 above is refused.
  EXPECT_EQ(decodeText<std::int64_t>("2.0"), 2);
  EXPECT_EQ(decodeFailure<std::int64_t>(R"("2")"), DecodingError::Kind::typeMismatch);
  EXPECT_EQ(decodeFailure<UUID>(R"("not-a-uuid")"), DecodingError::Kind::dataCorrupted);
  // Bytes are read as base64, and three characters without padding do not make a complete group of
  // four.
  EXPECT_EQ(decodeFailure<platform::Bytes>(R"("abc")"), DecodingError::Kind::dataCorrupted);
}

TEST(RuleCodingTest, ScopeSetsReadInAnyOrderAndCollapseDuplicates) {
  const char* a = "00000000-0000-0000-0000-00000000000a";
  const char* b = "00000000-0000-0000-0000-00000000000B";
  // The input is b, a, b, so reading must drop the repeated identifier and must not depend on the
  // order of the array.
  auto set = decodeText<UUIDSet>(std::string("[\"") + b + "\",\"" + a + "\",\"" + b + "\"]");
  EXPECT_EQ(set, (UUIDSet{uuid(a), uuid(b)}));
}

TEST(RuleCodingTest, RulesAndRootsRoundTripByteForByte) {
  IconRule r = rule("A0B1C2D3-E4F5-4678-9ABC-DEF012345678", RuleMatcher::contentType("public.png", Text("png")), "lib-1",
                    1700000000123.5);
  // Giving the two dates different values shows that each lands under its own key. This one is
  // written without a fraction, the modification date with its .5.
  r.createdAt = Date{1700000000000};
  r.scopeIDs = {uuid("00000000-0000-0000-0000-000000000001")};
  // The bookmark bytes 2F 78 FF are not valid UTF-8 and become "L3j/" in base64, whose slash is
  // then escaped like the slashes in the path.
  RuleRoot location{uuid("00000000-0000-0000-0000-000000000002"), "Pictures", "/home/u/Pictures",
                    platform::Bytes{'/', 'x', 0xFF}, true, RuleTraversal::immediate};
  r.locations = std::vector<RuleRoot>{location};
  std::string text = encoded(coding::encode(r));
  EXPECT_EQ(text,
            R"({"createdAt":1700000000000,"icon":{"libraryIcon":{"stringID":"lib-1"}},"id":"A0B1C2D3-E4F5-4678-9ABC-DEF012345678",)"
            R"("isEnabled":true,"locations":[{"bookmarkData":"L3j\/","displayName":"Pictures","id":"00000000-0000-0000-0000-000000000002",)"
            R"("includesHiddenItems":true,"path":"\/home\/u\/Pictures","traversal":"immediate"}],)"
            R"("matcher":{"contentType":{"extensionFallback":"png","identifier":"public.png"}},"modifiedAt":1700000000123.5,)"
            R"("scopeIDs":["00000000-0000-0000-0000-000000000001"]})");
  EXPECT_EQ(decodeText<IconRule>(text), r);
  // Equality ignores some differences, such as the order of scope identifiers, so the decoded rule
  // is also written again and compared as text.
  EXPECT_EQ(encoded(coding::encode(decodeText<IconRule>(text))), text);
}

TEST(RuleCodingTest, TargetsIssuesAndDestinationsRoundTrip) {
  RuleTarget target = folderTarget(5, "na me", FolderRole::documents, {uuid("00000000-0000-0000-0000-000000000003")});
  // In memory the url is a plain path, and encoding turns it into a file URL. The space becomes
  // %20 and the percent sign %25, so that "%x" reads back as itself and not as an escape.
  target.url = "/home/u/a b/%x";
  json j = coding::encode(target);
  EXPECT_EQ(j["url"], "file:///home/u/a%20b/%25x");
  EXPECT_EQ(coding::decodeValue<RuleTarget>(j), target);

  // The two empty optionals must leave no key behind, which is why only three members appear in
  // the text.
  RuleScanIssue issue{uuid("00000000-0000-0000-0000-000000000004"), std::nullopt, "/p", std::nullopt, "m"};
  EXPECT_EQ(encoded(coding::encode(issue)), R"({"id":"00000000-0000-0000-0000-000000000004","message":"m","path":"\/p"})");
  EXPECT_EQ(coding::decodeValue<RuleScanIssue>(coding::encode(issue)), issue);

  // The appearance destination carries its page name under "_0", unlike matcher cases without
  // values, which are written as empty objects.
  EXPECT_EQ(encoded(coding::encode(WorkspaceDestination::appearance())), R"({"appearance":{"_0":"rules"}})");
  EXPECT_EQ(encoded(coding::encode(WorkspaceDestination::location("/x"))), R"({"location":{"_0":"\/x"}})");
  EXPECT_EQ(decodeText<WorkspaceDestination>(R"({"appearance":{"_0":"rules"}})"), WorkspaceDestination::appearance());
  EXPECT_EQ(encoded(coding::encode(ResolvedRuleSource{ResolvedRuleSource::UserRule{uuid("00000000-0000-0000-0000-00000000000f")}})),
            R"({"userRule":{"_0":"00000000-0000-0000-0000-00000000000F"}})");
}

TEST(RuleCodingTest, PlainFileNames) {
  // A plain name is a single path component: an empty name, the two dot names and names with a
  // slash are refused, while spaces are allowed.
  for (const char* name : {"icon.png", "my icon.png", "a"}) EXPECT_TRUE(coding::isPlainFileName(name)) << name;
  for (const char* name : {"", ".", "..", "a/b", "a/", "/"}) EXPECT_FALSE(coding::isPlainFileName(name)) << name;
}

}  // namespace
}  // namespace quillet::rules
