/*
 * Holds the checks on text that reaches the helper contract to exact accept and refuse boundaries,
 * mostly through tables of good and bad inputs whose failing entry is printed. Each length limit
 * is tested as a pair, the longest accepted text beside one a byte longer. The tests share nothing
 * but a constant of 64 hex digits, so they can run in any order.
 */
#include "contract/HelperFingerprint.h"

#include <gtest/gtest.h>

#include <string>

#include "contract/ContractSettings.h"
#include "platform/Crypto.h"

namespace quillet::contract {
namespace {

const std::string kDigits(64, 'a');

TEST(HelperHealthResponseParser, AcceptsAndRefusesTheDocumentedForms) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> expected;
  };
  const std::string hex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  // The number may carry a sign or leading zeros, but the digest must be exactly 64 lower-case
  // digits. The case with a second colon has 30 + 1 + 33 = 64 characters after the first one, so
  // only the colon itself can refuse it, not the length. 9223372036854775808 is one above
  // INT64_MAX and must be refused rather than wrapped.
  const Case cases[] = {
      {"16:" + hex, 16},
      {"+16:" + hex, 16},
      {"016:" + hex, 16},
      {"-1:" + hex, -1},
      {"9223372036854775807:" + hex, INT64_MAX},
      {"-9223372036854775808:" + hex, INT64_MIN},
      {"16:" + hex.substr(0, 63), std::nullopt},
      {"16:" + hex + "a", std::nullopt},
      {"16:" + std::string(64, 'A'), std::nullopt},
      {":" + hex, std::nullopt},
      {"16" + hex, std::nullopt},
      {"99999999999999999999:" + hex, std::nullopt},
      {"9223372036854775808:" + hex, std::nullopt},
      {"16:" + hex.substr(0, 30) + ":" + hex.substr(0, 33), std::nullopt},
      {"+:" + hex, std::nullopt},
      {"+-1:" + hex, std::nullopt},
      {" 16:" + hex, std::nullopt},
      {"1 6:" + hex, std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseHelperHealthResponse(c.text), c.expected) << c.text;
  }
}

TEST(LowercaseHexCheck, FlagsEveryOtherByte) {
  EXPECT_FALSE(containsNonLowercaseHexDigit(""));
  EXPECT_FALSE(containsNonLowercaseHexDigit("0123456789abcdef"));
  EXPECT_TRUE(containsNonLowercaseHexDigit("ABCDEF"));
  EXPECT_TRUE(containsNonLowercaseHexDigit("g"));
  // The two escaped bytes are one UTF-8 letter; bytes above 0x7F must be flagged too.
  EXPECT_TRUE(containsNonLowercaseHexDigit("ab\xc3\xa9"));
  EXPECT_TRUE(isLowercaseHexDigest(kDigits));
  EXPECT_FALSE(isLowercaseHexDigest(kDigits.substr(1)));
}

TEST(BundleIdentifierCheck, FollowsTheComponentRules) {
  for (const char* good : {"orvex.Quillet", "a.b", "com.example-app.My_App9", "A1.b2.c3"}) {
    EXPECT_TRUE(isValidBundleIdentifier(good)) << good;
  }
  for (const char* bad : {"orvex", "orvex..Quillet", ".orvex.Quillet", "orvex.Quillet.", "-orvex.Quillet",
                          "orvex.Quillet-", "orvex._Quillet", "orvex.Quil let", "orvex.Quillét", ""}) {
    EXPECT_FALSE(isValidBundleIdentifier(bad)) << bad;
  }
  const std::string longest = "a." + std::string(253, 'b');  // 255 bytes
  EXPECT_TRUE(isValidBundleIdentifier(longest));
  EXPECT_FALSE(isValidBundleIdentifier(longest + "c"));  // 256 bytes
}

TEST(ApplicationBundlePathCheck, FollowsThePathRules) {
  for (const char* good : {"/Applications/Editor.app", "/Applications/Utilities/Editor.APP", "/x.App"}) {
    EXPECT_TRUE(isValidApplicationBundlePath(good)) << good;
  }
  for (const char* bad : {"/Applications/Editor.app/", "/Applications//Editor.app", "/Applications/./Editor.app",
                          "/Applications/../Editor.app", "/Applications/Suite.app/Contents/Editor.app",
                          "Applications/Editor.app", "/Applications/Editor", "/", "", "/.app/x.app"}) {
    EXPECT_FALSE(isValidApplicationBundlePath(bad)) << bad;
  }
  // The NUL is pushed separately because a string built from a literal would end at it, and the
  // check would never see the rest.
  std::string withNul = "/Applications/Ed";
  withNul.push_back('\0');
  withNul += "itor.app";
  EXPECT_FALSE(isValidApplicationBundlePath(withNul));
  // 1 + 1019 + 4 = 1024 bytes; putting "/a" in place of the leading slash makes 1025.
  const std::string longest = "/" + std::string(1019, 'a') + ".app";  // 1024 bytes
  EXPECT_TRUE(isValidApplicationBundlePath(longest));
  EXPECT_FALSE(isValidApplicationBundlePath("/a" + longest.substr(1)));
}

TEST(ReasonTextCheck, RefusesEmptyLongAndControlText) {
  EXPECT_FALSE(isValidReasonText(""));
  EXPECT_TRUE(isValidReasonText(std::string(512, 'x')));
  EXPECT_FALSE(isValidReasonText(std::string(513, 'x')));
  EXPECT_FALSE(isValidReasonText("a\tb"));
  EXPECT_FALSE(isValidReasonText("a\nb"));
  // The literal is split before "b" because a hex escape takes every hex digit that follows it,
  // and b is one.
  EXPECT_FALSE(isValidReasonText("a\xE2\x80\x8B" "b"));  // U+200B, format character (Cf)
  EXPECT_TRUE(isValidReasonText("The manifest is unreadable — try again."));
}

TEST(Sha256HexDigest, IsLowerCaseHexOfTheDigest) {
  EXPECT_EQ(sha256HexDigest(platform::byteView("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(ConflictingIconDaemonTable, HoldsExactlyTheConfiguredDaemon) {
  // The size is asserted first because begin() may be dereferenced only on a table that isn't
  // empty. The last check compares addresses: repeated calls must return the same object, not a
  // fresh copy.
  const auto& table = conflictingIconDaemonNames();
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table.begin()->first, kConflictingIconDaemonLabel);
  EXPECT_EQ(table.begin()->second, kConflictingIconDaemonProductName);
  EXPECT_EQ(&table, &conflictingIconDaemonNames());
}

}  // namespace
}  // namespace quillet::contract
