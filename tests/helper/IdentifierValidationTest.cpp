/*
 * Exercises the checks on identifiers, UUID lists and the OS build string, each with accepted
 * values beside near misses that break one rule. The throwing validators are held to a numeric
 * store failure code and, in nearly every case, the exact message, because several rules share a
 * code. The boolean checks at the end apply related rules without throwing. Limits are tested from
 * both sides, such as 64 accepted and 65 refused.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "HelperTestSupport.h"
#include "helper/records/IdentifierValidation.h"
#include "platform/SystemIdentity.h"

namespace quillet::helper::test {
namespace {

// Code 26 covers an empty string, an empty part between two dots and excess length; 27 covers a
// missing dot, a dot at either end and characters that are not allowed. The length limit is 255:
// "a." plus 253 letters passes, and one letter more gives 26.
TEST(IdentifierValidation, BundleIdentifierRulesGiveTheirCodes) {
  struct Case {
    std::string identifier;
    int code;  // 0 = accepted
  } cases[] = {
      {"alpha.beta.App", 0},
      {"a.b", 0},
      {"com.example.app_1-x", 0},
      {"alpha", 27},
      {"alpha..beta", 26},
      {"", 26},
      {".alpha.beta", 27},
      {"alpha.beta.", 27},
      {"alpha.-beta", 27},
      {"alpha.beta_", 27},
      {"alpha.be ta", 27},
      {"alpha.bét", 27},
      {"alpha.be\r\nta", 27},
      {"a." + std::string(253, 'b'), 0},
      {"a." + std::string(254, 'b'), 26},
  };
  for (const auto& c : cases) {
    if (c.code == 0) {
      EXPECT_NO_THROW(validateBundleIdentifier(c.identifier)) << c.identifier;
    } else {
      EXPECT_STORE_FAILURE(validateBundleIdentifier(c.identifier), c.code,
                           c.code == 26 ? "The application bundle identifier is invalid."
                                        : "The application bundle identifier contains unsupported characters.");
    }
  }
}

TEST(IdentifierValidation, GenerationIdentifierIsSixtyFourLowerCaseHexDigits) {
  EXPECT_NO_THROW(validateTargetGenerationIdentifier(std::string(32, 'a') + std::string(32, '9')));
  // Each value breaks one rule: upper case, one digit short, one digit over, and the first letter
  // past the hex range.
  for (const std::string& bad : {std::string(64, 'A'), std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'g')})
    EXPECT_STORE_FAILURE(validateTargetGenerationIdentifier(bad), 93, "The target application generation identifier is invalid.");
}

TEST(IdentifierValidation, EntryUUIDsMustBeCanonicalUpperCase) {
  EXPECT_NO_THROW(validateEntryUUIDString(kUUID1));
  // Contains letters on purpose, since a UUID made only of digits reads the same in either case.
  std::string lower = "abcdefab-1111-4111-8111-111111111111";
  for (const std::string& bad : {lower, "{" + kUUID1 + "}", std::string("11111111111141118111111111111111"),
                                 std::string("11111111-1111-4111-8111-11111111111G"), kUUID1.substr(0, 35) + "-"})
    EXPECT_STORE_FAILURE(validateEntryUUIDString(bad), 13, "An icon cache entry has an invalid UUID filename.");
}

TEST(IdentifierValidation, RequestedUUIDListsAreBoundedDistinctAndReturnedSorted) {
  std::vector<std::string> sixtyFour;
  // The unsigned counter stops at 0, before it could wrap.
  for (unsigned i = 64; i >= 1; --i) sixtyFour.push_back(uuidNumber(i));
  auto sorted = validateRequestedEntryUUIDs(sixtyFour);
  EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end()));
  EXPECT_EQ(sorted.size(), 64u);
  const std::string countMessage = "The icon cache request must contain between 1 and 64 UUIDs.";
  EXPECT_STORE_FAILURE(validateRequestedEntryUUIDs({}), 10, countMessage);
  // Turns the accepted list of 64 into one of 65, so this step has to follow the size check above.
  sixtyFour.push_back(uuidNumber(65));
  EXPECT_STORE_FAILURE(validateRequestedEntryUUIDs(sixtyFour), 10, countMessage);
  // Duplicates and malformed entries both give 13; only the message tells them apart.
  EXPECT_STORE_FAILURE(validateRequestedEntryUUIDs({kUUID1, kUUID1}), 13,
                       "The icon cache request contains duplicate UUID filenames.");
  EXPECT_STORE_FAILURE(validateRequestedEntryUUIDs({kUUID1, "x"}), 13, "An icon cache entry has an invalid UUID filename.");
}

TEST(IdentifierValidation, OperatingSystemBuildComesFromTheIdentityAndIsChecked) {
  platform::StaticSystemIdentity identity;
  // The identity holds either the version text or an errno number, which stands for a failed read.
  identity.osVersion = std::string("23A344");
  EXPECT_EQ(readOperatingSystemBuild(identity), "23A344");
  identity.osVersion = std::string(64, 'B');
  EXPECT_EQ(readOperatingSystemBuild(identity), std::string(64, 'B'));
  for (const std::string& bad : {std::string("23A.344"), std::string("23A 344"), std::string(65, 'B')}) {
    identity.osVersion = bad;
    EXPECT_STORE_FAILURE(readOperatingSystemBuild(identity), 90, "The current macOS build identity is invalid.");
  }
  identity.osVersion = std::string("");
  EXPECT_STORE_FAILURE_CODE(readOperatingSystemBuild(identity), 90);  // a one-byte value is out of range
  // ENOENT is 2, hence the fixed number in the expected text, while strerror supplies the
  // platform's own wording.
  identity.osVersion = ENOENT;
  EXPECT_STORE_FAILURE(readOperatingSystemBuild(identity), 90,
                       std::string("Could not read the current macOS build identity: ") + std::strerror(ENOENT) +
                           " (errno 2).");
}

TEST(IdentifierValidation, SharedFieldRules) {
  EXPECT_TRUE(isValidEntryUUIDList({kUUID1}));
  EXPECT_FALSE(isValidEntryUUIDList({}));
  // Order matters here: the list must already be ascending, whereas validateRequestedEntryUUIDs
  // returns a sorted list itself.
  EXPECT_FALSE(isValidEntryUUIDList({kUUID2, kUUID1}));
  EXPECT_FALSE(isValidEntryUUIDList({kUUID1, kUUID1}));
  std::vector<std::string> many;
  for (unsigned i = 1; i <= 65; ++i) many.push_back(uuidNumber(i));
  EXPECT_FALSE(isValidEntryUUIDList(many));
  EXPECT_TRUE(isValidOperatingSystemBuild("25A354"));
  for (std::string_view bad : {"", "25.1", "25-1", "25 1"}) EXPECT_FALSE(isValidOperatingSystemBuild(bad)) << bad;
  EXPECT_FALSE(isValidOperatingSystemBuild(std::string(65, 'a')));
}

}  // namespace
}  // namespace quillet::helper::test
