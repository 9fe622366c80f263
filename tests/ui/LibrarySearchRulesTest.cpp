// The panel's search: the locale-aware, case-insensitive containment with significant diacritics, the trimming
// of the query, and the filters of icons, catalog themes and local themes (source order, fields searched).
#include <gtest/gtest.h>

#include "ui/model/LibrarySearch.h"

namespace quillet::ui {
namespace {

library::Icon icon(std::string name, std::string stringId = "") {
  library::Icon value;
  value.id = "ID-" + name;
  value.name = std::move(name);
  value.stringId = stringId.empty() ? "sid." + value.name : std::move(stringId);
  return value;
}

std::vector<std::string> names(const std::vector<library::Icon>& icons) {
  std::vector<std::string> out;
  for (const auto& i : icons) out.push_back(i.name);
  return out;
}

TEST(LibrarySearchMatching, CaseFoldsByLocaleAndKeepsDiacriticsSignificant) {
  struct Case {
    const char* text;
    const char* query;
    const char* locale;
    bool matches;
  };
  const Case cases[] = {
      {"Café Noir", "CAFÉ", "en_US", true},            // case folded, accent kept
      {"Café Noir", "caf", "en_US", true},             // any leading part
      {"Café Noir", "cafe", "en_US", false},           // plain letter for the accented one
      {"Cafe Noir", "café", "en_US", false},           // and the other way round
      {"Cafe\u0301 Noir", "CAFÉ", "en_US", true},      // decomposed name, composed query
      {"Cafe\u0301 Noir", "cafe", "en_US", false},     // the accent is never split off its letter
      {"Cafe\u0301", "e", "en_US", false},
      {"ÉCOLE", "école", "fr_FR", true},
      {"Straße", "STRASSE", "de_DE", true},            // full case folding
      {"Folder", "OLD", "en_US", true},
      {"Folder", "old ", "en_US", false},              // the caller trims; inner and outer spaces count
      {"Blue Folder", "e f", "en_US", true},
      {"Blue Folder", "ef", "en_US", false},
      {"DIŞ", "dış", "tr_TR", true},                   // Turkish dotless i
      {"DIŞ", "dış", "en_US", false},                  // elsewhere I folds to i
      {"KIRMIZI", "kirmizi", "tr_TR", false},
      {"KIRMIZI", "kirmizi", "en_US", true},
      {"İzmir", "izmir", "tr_TR", true},
      {"anything", "", "en_US", false},                // an empty query matches nothing
      {"\xF0\x9F\x93\x81 Docs", "docs", "en_US", true},  // emoji before the match
      {"a\r\nb", "a\r", "en_US", false},               // CR LF is one character
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LocalizedContainment(c.query, std::string(c.locale)).matches(c.text), c.matches)
        << c.text << " / " << c.query << " / " << c.locale;
  }
}

TEST(LibrarySearchMatching, ASCIIFastPathAgreesWithTheFullTest) {
  // The same ASCII pairs through a query that takes the ICU path (a non-ASCII letter the texts never contain
  // cannot be used, so compare the fast path against the one-off function under a non-Turkic locale instead).
  const char* texts[] = {"Folder", "FOLDER old", "fold", "Documents", "x\r\ny"};
  const char* queries[] = {"old", "FOLD", "ment", "x\r\ny", "z"};
  for (const char* text : texts) {
    for (const char* query : queries) {
      const bool fast = LocalizedContainment(query, std::string("en_US")).matches(text);
      // Force the ICU path by appending and searching a non-ASCII suffix that both sides share.
      const std::string suffixedText = std::string(text) + "\u00E9";
      const std::string suffixedQuery = std::string(query) + "\u00E9";
      const bool endsAtText = std::string(text).size() >= std::string(query).size() &&
                              std::string(text).rfind(query) == std::string(text).size() - std::string(query).size();
      if (endsAtText) {
        EXPECT_EQ(fast, LocalizedContainment(suffixedQuery, std::string("en_US")).matches(suffixedText))
            << text << " / " << query;
      }
    }
  }
}

TEST(LibrarySearchMatching, AQueryNarrowsAnotherOnlyWhenEveryTextItMatchesTheOtherMatchesToo) {
  struct Case {
    const char* query;
    const char* wider;
    const char* locale;
    bool narrows;
  };
  const Case cases[] = {
      {"blue 1", "blue", "en_US", true},    // a letter typed at the end
      {"BLUE C", "blue", "en_US", true},    // case aside
      {"blue", "blue", "en_US", true},      // the same query
      {"blue", "blue 1", "en_US", false},   // a letter taken away widens
      {"lue", "blue", "en_US", false},      // contained, but not from the start
      {"red", "blue", "en_US", false},
      {"a", "", "en_US", false},            // the empty query found nothing to narrow
      {"", "a", "en_US", false},
      {"e\u0332", "e", "en_US", false},     // a combining mark typed after a letter: "e" is not found in "e̲x"
      {"café", "caf", "en_US", false},      // not plain ASCII
      {"caf", "cafe\u0301", "en_US", false},
      {"a\r\n", "a\r", "en_US", false},     // CR LF is one character: "a\r" is not found in "a\r\n"
      {"a\rb", "a\r", "en_US", true},
      {"dix", "di", "tr_TR", false},        // a locale that folds ASCII otherwise
      {"kirmizi", "kir", "tr_TR", false},
  };
  // Texts over which a query that narrows another must find nothing the other misses.
  const char* texts[] = {"Blue 17 Folder", "blue cloud", "e\u0332x", "Cafe\u0301", "café", "a\r\nb", "a\rb",
                         "DIX", "dix", "KIRMIZI", "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7 blue 1", "xblue 1"};
  for (const Case& c : cases) {
    const LocalizedContainment query(c.query, std::string(c.locale));
    const LocalizedContainment wider(c.wider, std::string(c.locale));
    EXPECT_EQ(query.narrows(wider), c.narrows) << c.query << " / " << c.wider << " / " << c.locale;
    if (!query.narrows(wider)) continue;
    for (const char* text : texts) {
      if (query.matches(text)) {
        EXPECT_TRUE(wider.matches(text)) << c.query << " / " << c.wider << " in " << text;
      }
    }
  }
  // Where narrowing would be wrong, the test says so: "e" misses a text "e̲" finds, "a\r" one "a\r\n" finds.
  EXPECT_TRUE(LocalizedContainment("e\u0332", std::string("en_US")).matches("e\u0332x"));
  EXPECT_FALSE(LocalizedContainment("e", std::string("en_US")).matches("e\u0332x"));
  EXPECT_TRUE(LocalizedContainment("a\r\n", std::string("en_US")).matches("a\r\nb"));
  EXPECT_FALSE(LocalizedContainment("a\r", std::string("en_US")).matches("a\r\nb"));
  // Two queries under different locales are never taken for one another.
  EXPECT_FALSE(
      LocalizedContainment("blue 1", std::string("en_US")).narrows(LocalizedContainment("blue", std::string("de_DE"))));
}

TEST(LibrarySearchMatching, QueryIsTrimmedOfWhiteSpaceAndLineBreaksOnly) {
  EXPECT_EQ(trimmedSearchText("  \n\tblue folder \r\n"), "blue folder");
  EXPECT_EQ(trimmedSearchText("\n \t"), "");
}

TEST(LibrarySearchFilters, IconsMatchOnNameOnlyInPoolOrder) {
  const std::vector<library::Icon> pool = {icon("Zeta Folder"), icon("Music", "folder.music"), icon("alpha folder"),
                                           icon("Café")};
  EXPECT_EQ(names(matchingIcons("  FOLDER ", pool)), (std::vector<std::string>{"Zeta Folder", "alpha folder"}));
  EXPECT_TRUE(matchingIcons("   ", pool).empty());
  EXPECT_TRUE(matchingIcons("music.", pool).empty()) << "the string identifier is not searched";
  EXPECT_EQ(names(matchingIcons("CAF", pool)), (std::vector<std::string>{"Café"}));
  EXPECT_TRUE(matchingIcons("cafe", pool).empty());
}

TEST(LibrarySearchFilters, ThemesMatchOnNameOrDescriptionAndLocalThemesOnName) {
  library::RemoteTheme aurora;
  aurora.id = 1;
  aurora.name = "Aurora";
  aurora.description = "Soft pastel folders";
  library::RemoteTheme mono;
  mono.id = 2;
  mono.name = "Mono Pastel";
  library::RemoteTheme plain;
  plain.id = 3;
  plain.name = "Plain";
  library::LocalIconTheme local{-1, "Pastel Local", 1, {}};
  library::LocalIconTheme other{-2, "Other", 1, {{"a.b", "x"}}};

  const auto collections = matchingCollections("pastel", {aurora, mono, plain});
  ASSERT_EQ(collections.size(), 2u);
  EXPECT_EQ(collections[0].id, 1);  // catalog order, by description
  EXPECT_EQ(collections[1].id, 2);  // by name
  const auto locals = matchingLocalThemes("pastel", {local, other});
  ASSERT_EQ(locals.size(), 1u);
  EXPECT_EQ(locals[0].id, -1);
  library::LocalIconTheme described{-3, "Nothing", 1, {}};
  EXPECT_TRUE(matchingLocalThemes("pastel", {other, described}).empty());

  const LibrarySearchResults none = librarySearchResults("xyz", {icon("Folder")}, {aurora}, {local});
  EXPECT_TRUE(none.isEmpty());
  const LibrarySearchResults onlyLocal = librarySearchResults("local", {icon("Folder")}, {aurora}, {local});
  EXPECT_FALSE(onlyLocal.isEmpty());
  EXPECT_TRUE(onlyLocal.icons.empty());
  EXPECT_TRUE(onlyLocal.collections.empty());
  EXPECT_EQ(onlyLocal.localThemes.size(), 1u);
}

}  // namespace
}  // namespace quillet::ui
