#include "platform/Unicode.h"
#include "platform/UnicodeSortKey.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillet::platform::unicode {
namespace {

struct TextCase {
  std::string input;
  std::string expected;
};

TEST(UnicodeNormalization, ComposesAndDecomposes) {
  const std::vector<TextCase> toNFC = {
      {"", ""},
      {"plain", "plain"},
      {"e\u0301", "\u00e9"},
      {"\u212b", "\u00c5"},                    // ANGSTROM SIGN is a singleton of Å
      {"\u1112\u1161\u11ab", "\ud55c"},        // Hangul jamo compose
      {"a\u0323\u0307", "\u1ea1\u0307"},       // marks reordered canonically, then composed
  };
  for (const auto& c : toNFC) EXPECT_EQ(nfc(c.input), c.expected) << c.input;

  const std::vector<TextCase> toNFD = {
      {"", ""},
      {"\u00e9", "e\u0301"},
      {"\ud55c", "\u1112\u1161\u11ab"},
      {"\u1e69", "s\u0323\u0307"},
  };
  for (const auto& c : toNFD) EXPECT_EQ(nfd(c.input), c.expected) << c.input;
}

TEST(UnicodeCase, FoldsAndLowercases) {
  const std::vector<TextCase> folded = {
      {"Stra\u00dfe", "strasse"},
      {"\u03a3\u0391\u03a3", "\u03c3\u03b1\u03c3"},   // every sigma folds to σ
      {"\u0130", "i\u0307"},                          // full folding of dotted capital I
      {"\u00c9T\u00c9", "\u00e9t\u00e9"},             // accents kept
  };
  for (const auto& c : folded) EXPECT_EQ(foldCase(c.input), c.expected) << c.input;

  const std::vector<TextCase> lowered = {
      {"\u00c0B", "\u00e0b"},
      {"\u03a3\u0391\u03a3", "\u03c3\u03b1\u03c2"},   // final sigma in context
      {"Stra\u00dfe", "stra\u00dfe"},
      {"ABC123", "abc123"},
      {"Photo.PNG \u00c9T\u00c9", "photo.png \u00e9t\u00e9"},  // ASCII letters beside others
  };
  for (const auto& c : lowered) EXPECT_EQ(lowercased(c.input), c.expected) << c.input;
  // Every ASCII character alone and in one text: the letters A to Z lowered, every other one kept.
  std::string ascii, asciiLowered;
  for (int c = 1; c < 0x80; ++c) {
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c);
    EXPECT_EQ(lowercased(std::string(1, static_cast<char>(c))), std::string(1, lower)) << c;
    ascii += static_cast<char>(c);
    asciiLowered += lower;
  }
  EXPECT_EQ(lowercased(ascii), asciiLowered);
  EXPECT_EQ(lowercased(ascii + "\u00c0"), asciiLowered + "\u00e0");
}

TEST(UnicodeCase, FoldsCaseAndDiacriticsTogether) {
  const std::vector<TextCase> cases = {
      {"", ""},
      {"Caf\u00e9", "cafe"},
      {"CAFE\u0301", "cafe"},
      {"\u00c5ngstr\u00f6m", "angstrom"},
      {"\u212bngstr\u00f6m", "angstrom"},
      {"na\u00efve", "naive"},
      {"Stra\u00dfe", "strasse"},
      {"\u0130stanbul", "istanbul"},
      {"\u00d8re", "\u00f8re"},         // a letter of its own, not a letter with a mark
      {"\u304c", "\u304b"},             // voiced kana: the sound mark is a nonspacing mark
      {"\u1ec6", "e"},                  // two stacked marks
  };
  for (const auto& c : cases) EXPECT_EQ(foldCaseAndDiacritics(c.input), c.expected) << c.input;
}

TEST(UnicodeCategories, FindsControlAndFormatCharacters) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},
      {"plain name", false},
      {" ", false},
      {"\u00a0", false},                 // no-break space is a separator
      {"caf\u00e9 \U0001F600", false},
      {"a\tb", true},
      {"a\nb", true},
      {"a\rb", true},
      {std::string("a\0b", 3), true},
      {"\x7f", true},
      {"\u0085", true},                  // C1 control
      {"\u009f", true},
      {"x\u200b", true},                 // zero width space is Cf
      {"\u200e", true},
      {"\ufeff", true},
      {"\U000E0001", true},              // language tag
      {"\xff", false},                   // a stray byte is no scalar at all
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(containsControlCharacter(text), expected) << text;
}

TEST(UnicodeCounting, CountsGraphemesAndScalars) {
  struct CountCase {
    std::string text;
    std::size_t graphemes;
    std::size_t scalars;
  };
  const std::vector<CountCase> cases = {
      {"", 0, 0},
      {"abc", 3, 3},
      {"e\u0301", 1, 2},
      {"\r\n", 1, 2},
      {"\U0001F1EB\U0001F1F7", 1, 2},                                      // flag
      {"\U0001F44D\U0001F3FD", 1, 2},                                      // skin tone
      {"\U0001F468\u200d\U0001F469\u200d\U0001F467", 1, 5},                // family sequence
      {"\u1112\u1161\u11ab", 1, 3},                                        // Hangul syllable in jamo
      {"a\u0308b", 2, 3},
      {"\U0001F1EB\U0001F1F7\U0001F1E9", 2, 3},                            // regional indicators pair up
  };
  for (const auto& c : cases) {
    EXPECT_EQ(graphemeCount(c.text), c.graphemes) << c.text;
    EXPECT_EQ(scalarCount(c.text), c.scalars) << c.text;
  }
}

TEST(UnicodeCounting, CountsEachBadByteAsOneScalar) {
  EXPECT_EQ(scalarCount("\xff\xfe"), 2u);
  EXPECT_EQ(scalarCount("\xe2\x82"), 2u);           // truncated euro sign
  EXPECT_EQ(scalarCount("a\xe2\x82" "a"), 4u);
  EXPECT_EQ(scalarCount("\xc0\xaf"), 2u);           // overlong
  EXPECT_EQ(scalarCount("\xed\xa0\x80z"), 4u);      // encoded surrogate
  EXPECT_EQ(scalarCount("\xe2\x82\xac"), 1u);
}

TEST(UnicodeValidation, AcceptsOnlyWellFormedUTF8) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"ascii", true},
      {std::string("\0", 1), true},
      {"\u00e9\u20ac\U0001F600", true},
      {"\xed\x9f\xbf", true},              // U+D7FF, just below the surrogates
      {"\xee\x80\x80", true},              // U+E000, just above
      {"\xef\xbf\xbf", true},              // U+FFFF
      {"\xf4\x8f\xbf\xbf", true},          // U+10FFFF
      {"\x80", false},
      {"\xbf", false},
      {"\xc0\x80", false},
      {"\xc1\xbf", false},
      {"\xe0\x80\x80", false},
      {"\xe0\x9f\xbf", false},
      {"\xf0\x80\x80\x80", false},
      {"\xf0\x8f\xbf\xbf", false},
      {"\xed\xa0\x80", false},
      {"\xed\xbf\xbf", false},
      {"\xf4\x90\x80\x80", false},
      {"\xf5\x80\x80\x80", false},
      {"\xfe", false},
      {"\xff", false},
      {"\xc3", false},
      {"\xe2\x82", false},
      {"\xf0\x9f\x98", false},
      {"\xe2\x28\xa1", false},
      {"ok\xc3(", false},
      // Long ASCII runs (taken eight bytes at a time) around a fault or a valid sequence at every offset.
      {"abcdefghijklmnop", true},
      {"abcdefgh\x80", false},
      {"abcdefghijklmno\xc3", false},
      {"abcdefg\xc3\xa9hijklmnopq", true},
      {"abcdefg\xc3(hijklmnopq", false},
      {"abcdefghijklmnop\xed\xa0\x80" "abcdefgh", false},
      {"abcdefghijklmnop\xf0\x9f\x98\x80" "abcdefgh", true},
      {"abcdefghijklmnop\xf0\x9f\x98" "abcdefgh", false},
      {std::string("abcdefgh\0abcdefgh", 17), true},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(isValidUTF8(text), valid) << ::testing::PrintToString(text);
}

TEST(UnicodeTrimming, TrimsWhiteSpaceAndLineBreaksAtBothEnds) {
  const std::vector<TextCase> cases = {
      {"", ""},
      {"   ", ""},
      {"  a b  ", "a b"},
      {"\n\t a\r\n", "a"},
      {"\u00a0x\u3000", "x"},
      {"\u2028x\u0085\u2029", "x"},
      {"\u000bx\u000c", "x"},
      {"\u200bx", "\u200bx"},                 // zero width space is not white space
      {"a \xff ", "a \xff"},                  // a stray byte ends the trim
      {"\xff", "\xff"},
      {"inner\n\nbreaks", "inner\n\nbreaks"},
  };
  for (const auto& c : cases) EXPECT_EQ(trimmed(c.input), c.expected) << ::testing::PrintToString(c.input);
}

TEST(UnicodeCollation, ComparesLikeTheFinder) {
  struct CompareCase {
    std::string a;
    std::string b;
    int sign;
  };
  const std::vector<CompareCase> cases = {
      {"file2", "File10", -1},
      {"file10", "file2", 1},
      {"File 9.png", "file 10.png", -1},
      {"a", "A", 0},
      {"apple", "Zebra", -1},
      {"abc", "abd", -1},
      {"", "a", -1},
      {"same", "same", 0},
      {"e", "\u00e9", -1},                   // accents count
      {"\u00e9", "e\u0301", 0},              // canonically equivalent spellings
      {"Version 1.10", "version 1.9", 1},
  };
  for (const auto& c : cases) {
    const int result = localizedStandardCompare(c.a, c.b);
    const int sign = (result > 0) - (result < 0);
    EXPECT_EQ(sign, c.sign) << c.a << " vs " << c.b;
    const int reverse = localizedStandardCompare(c.b, c.a);
    EXPECT_EQ((reverse > 0) - (reverse < 0), -c.sign) << c.b << " vs " << c.a;
  }
}

// Sort keys compare as bytes exactly as the texts compare, also for ill-formed UTF-8 (read as U+FFFD, like
// the comparison), empty and long texts, and texts holding a zero byte.
TEST(UnicodeCollation, SortKeysOrderAsTheComparison) {
  const std::vector<std::string> texts = {
      "", "a", "A", "file2", "File10", "file10", "e", "\u00e9", "e\u0301", "Version 1.10", "version 1.9",
      "ok\xc3(", "ok\xef\xbf\xbd(", "\xff", std::string("a\0b", 3), std::string("a\0c", 3),
      std::string(300, 'z') + "1", std::string(300, 'z') + "01", std::string(200, '9'), "\u6587\u4ef6", "\U0001F600"};
  for (const std::string& a : texts) {
    const std::string keyA = localizedStandardSortKey(a);
    EXPECT_EQ(keyA.find('\0'), std::string::npos) << ::testing::PrintToString(a);
    std::string appended = "prefix";
    appendLocalizedStandardSortKey(a, appended);
    EXPECT_EQ(appended, "prefix" + keyA);
    for (const std::string& b : texts) {
      const int byKey = keyA.compare(localizedStandardSortKey(b));
      const int compared = localizedStandardCompare(a, b);
      EXPECT_EQ((byKey > 0) - (byKey < 0), (compared > 0) - (compared < 0))
          << ::testing::PrintToString(a) << " vs " << ::testing::PrintToString(b);
    }
  }
}

}  // namespace
}  // namespace quillet::platform::unicode
