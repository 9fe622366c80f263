// The Local page's own icons and the search results' icons followed a change at a time: after every change of a
// table (icons added where they sort first, last and in between, removed, renamed, made favourite or downloaded,
// local themes taking icons, matches and non-matches imported while searching, the search, the recents or the
// favourites changed, several changes at once), the followed list equals the list derived from scratch over the
// same library, and the splice the update reports turns the list shown before into the one shown now.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "ui/model/LibraryIconFollower.h"
#include "ui/model/LibrarySearch.h"

namespace quillet::ui {
namespace {

library::Icon custom(const std::string& name) {
  library::Icon icon;
  icon.id = "ID-" + name;
  icon.stringId = "sid-" + name;
  icon.name = name;
  icon.iconSet = "custom";
  icon.localImageURLString = "file:///images/" + name + ".png";
  return icon;
}

library::Icon downloaded(const std::string& name) {
  library::Icon icon = custom(name);
  icon.iconSet = "marketplace";
  icon.originalDownloadURL = "https://example.com/" + name + ".png";
  return icon;
}

library::LocalIconTheme theme(std::int64_t id, const std::vector<std::string>& names) {
  library::LocalIconTheme result;
  result.id = id;
  result.name = "Theme " + std::to_string(id);
  for (const std::string& name : names) result.entries.push_back({"com.example." + name, "sid-" + name});
  return result;
}

// The own icons as the library states them: its custom icons, newest first, less those a local theme lists.
std::vector<std::string> fromScratch(const std::vector<library::Icon>& icons,
                                     const std::vector<library::LocalIconTheme>& themes) {
  std::vector<std::string> names;
  for (auto it = icons.rbegin(); it != icons.rend(); ++it) {
    if (it->origin() != library::Icon::Origin::custom) continue;
    bool used = false;
    for (const auto& t : themes) {
      for (const auto& entry : t.entries) used = used || entry.iconStringID == it->stringId;
    }
    if (!used) names.push_back(it->name);
  }
  return names;
}

template <class List>
std::vector<std::string> names(const List& icons) {
  std::vector<std::string> out;
  for (const library::Icon& icon : icons) out.push_back(icon.name);
  return out;
}

struct Change {
  const char* what;
  std::function<void(std::vector<library::Icon>&, std::vector<library::LocalIconTheme>&)> apply;
  // Whether the update may derive the list whole (only a change of the themes' entries does).
  bool whole = false;
};

// Applies what an update reports to the list shown before it (unchanged when it reports no splice); false when
// the splice does not fit that list.
bool applySplice(const IconListUpdate& update, std::deque<library::Icon>& shown) {
  if (!update.splice) return true;
  const IconListSplice& splice = *update.splice;
  if (splice.index + splice.removed > shown.size()) return false;
  const auto at = shown.begin() + static_cast<std::ptrdiff_t>(splice.index);
  shown.erase(at, at + static_cast<std::ptrdiff_t>(splice.removed));
  // An empty range is never inserted: libstdc++'s deque empties an element on an empty insert in the middle.
  if (!splice.inserted.empty()) {
    shown.insert(shown.begin() + static_cast<std::ptrdiff_t>(splice.index), splice.inserted.begin(),
                 splice.inserted.end());
  }
  return true;
}

TEST(StandaloneIconsFollower, EveryChangeOfTheTableGivesTheListDerivedFromScratchBySplicingOnlyWhatChanged) {
  std::vector<library::Icon> icons{custom("Anchor"), downloaded("Bell"), custom("Cloud"), custom("Drum"),
                                   custom("Easel"), custom("Fern")};
  std::vector<library::LocalIconTheme> themes{theme(-1, {"Drum"})};
  using Icons = std::vector<library::Icon>;
  using Themes = std::vector<library::LocalIconTheme>;
  const std::vector<Change> changes{
      {"an import: added last, shown first", [](Icons& list, Themes&) { list.push_back(custom("Glass")); }},
      {"added first, shown last", [](Icons& list, Themes&) { list.insert(list.begin(), custom("Acorn")); }},
      {"added in the middle", [](Icons& list, Themes&) { list.insert(list.begin() + 3, custom("Candle")); }},
      {"a download added: not an own icon", [](Icons& list, Themes&) { list.push_back(downloaded("Harp")); }},
      {"the first removed", [](Icons& list, Themes&) { list.erase(list.begin()); }},
      {"the last removed", [](Icons& list, Themes&) { list.pop_back(); }},
      {"one in the middle removed", [](Icons& list, Themes&) { list.erase(list.begin() + 2); }},
      {"renamed", [](Icons& list, Themes&) { list[1].name = "Cloud renamed"; }},
      {"made favourite", [](Icons& list, Themes&) { list[2].isFavorite = true; }},
      {"its set made the catalog's: it leaves", [](Icons& list, Themes&) { list[3].iconSet = "api"; }},
      {"the same stringId twice", [](Icons& list, Themes&) {
         library::Icon twin = custom("Twin");
         twin.stringId = list.front().stringId;
         list.push_back(twin);
       }},
      {"a theme takes an icon", [](Icons&, Themes& t) { t.front().entries.push_back({"com.example.x", "sid-Fern"}); },
       true},
      {"a theme lets its icons go", [](Icons&, Themes& t) { t.clear(); }, true},
      {"a change at both ends at once", [](Icons& list, Themes&) {
         list.front().name = "First renamed";
         list.back().name = "Last renamed";
       }},
      {"no change", [](Icons&, Themes&) {}},
      {"two added in one go", [](Icons& list, Themes&) {
         list.push_back(custom("Kite"));
         list.push_back(custom("Lamp"));
       }},
      {"every icon removed", [](Icons& list, Themes&) { list.clear(); }},
      {"one added to an empty library", [](Icons& list, Themes&) { list.push_back(custom("Moon")); }},
  };

  // The followed list is told of every change of the library's list by a new generation, as the panel's model
  // counts them.
  std::uint64_t generation = 1;
  StandaloneIconsFollower followed;
  ASSERT_TRUE(followed.update(icons, themes, generation).whole) << "the first update derives the list";
  ASSERT_EQ(names(followed.icons()), fromScratch(icons, themes));
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    const std::deque<library::Icon> before = followed.icons();
    change.apply(icons, themes);
    const IconListUpdate update = followed.update(icons, themes, ++generation);
    StandaloneIconsFollower rebuilt;
    rebuilt.update(icons, themes);
    EXPECT_EQ(names(followed.icons()), fromScratch(icons, themes));
    EXPECT_EQ(names(followed.icons()), names(rebuilt.icons()));
    for (std::size_t i = 0; i < followed.icons().size() && i < rebuilt.icons().size(); ++i) {
      EXPECT_TRUE(sameIconRecord(followed.icons()[i], rebuilt.icons()[i])) << i;
    }
    EXPECT_EQ(update.whole, change.whole);
    if (update.whole) continue;
    // The splice alone turns what was shown into what is shown now.
    std::deque<library::Icon> spliced = before;
    ASSERT_TRUE(applySplice(update, spliced));
    EXPECT_EQ(names(spliced), names(followed.icons()));
    EXPECT_EQ(update.splice.has_value(), names(before) != names(followed.icons()) ||
                                             !std::equal(before.begin(), before.end(), followed.icons().begin(),
                                                         followed.icons().end(), sameIconRecord));
  }
}

TEST(StandaloneIconsFollower, AnImportSplicesOneIconInFirstPlaceWithoutRemovingAny) {
  std::vector<library::Icon> icons;
  for (int i = 0; i < 50; ++i) icons.push_back(custom("Icon " + std::to_string(i)));
  StandaloneIconsFollower followed;
  followed.update(icons, {}, 7);
  icons.push_back(custom("New"));
  // While the generation stays, the list is taken as the one seen: it is not even compared.
  EXPECT_FALSE(followed.update(icons, {}, 7).changed());
  EXPECT_EQ(followed.icons().size(), 50u);
  const IconListUpdate update = followed.update(icons, {}, 8);
  ASSERT_TRUE(update.splice.has_value());
  EXPECT_FALSE(update.whole);
  EXPECT_EQ(update.splice->index, 0u);
  EXPECT_EQ(update.splice->removed, 0u);
  EXPECT_EQ(names(update.splice->inserted), (std::vector<std::string>{"New"}));
  EXPECT_EQ(followed.icons().size(), 51u);
}

// The search pool as the library states it: recents (as found by string id), favourites, then the custom icons
// newest first, each string id once.
std::vector<library::Icon> searchPool(const std::vector<library::Icon>& icons, const std::vector<std::string>& recents,
                                      const std::vector<library::RemoteIconFavorite>& favorites) {
  std::vector<library::Icon> pool;
  for (const std::string& id : recents) {
    for (const library::Icon& icon : icons) {
      if (icon.stringId != id) continue;
      pool.push_back(icon);
      break;
    }
  }
  for (const library::Icon& icon : icons) {
    bool remote = false;
    for (const auto& favorite : favorites) {
      remote = remote || (icon.originalDownloadURL && library::trimmedText(*icon.originalDownloadURL) == favorite.downloadURL);
    }
    if (icon.isFavorite || remote) pool.push_back(icon);
  }
  for (auto it = icons.rbegin(); it != icons.rend(); ++it) {
    if (it->origin() == library::Icon::Origin::custom) pool.push_back(*it);
  }
  std::vector<library::Icon> once;
  std::unordered_set<std::string> seen;
  for (library::Icon& icon : pool) {
    if (seen.insert(icon.stringId).second) once.push_back(std::move(icon));
  }
  return once;
}

struct SearchState {
  std::string text = "blue";
  std::vector<library::Icon> icons;
  std::vector<std::string> recents;
  std::vector<library::RemoteIconFavorite> favorites;
  std::uint64_t generation = 1;
  SearchIconsFollower::Inputs inputs() const {
    return {text, icons, recents, favorites, generation};
  }
};

struct SearchChange {
  const char* what;
  std::function<void(SearchState&)> apply;
  bool whole = false;  // found again whole; otherwise only the changed icons are tested
};

TEST(SearchIconsFollower, EveryChangeOfTheTableGivesTheResultsFoundFromScratchTestingOnlyWhatChanged) {
  SearchState state;
  state.icons = {custom("Blue Anchor"), custom("Red Bell"), custom("Blue Cloud"), downloaded("Blue Drum"),
                 custom("Blue Easel"), custom("Red Fern")};
  state.icons[3].isFavorite = true;
  state.recents = {"sid-Red Bell", "sid-Blue Cloud"};
  const std::vector<SearchChange> changes{
      {"an import that matches: first of the own icons", [](SearchState& s) { s.icons.push_back(custom("Blue Glass")); }},
      {"an import that does not match", [](SearchState& s) { s.icons.push_back(custom("Red Harp")); }},
      {"a match added oldest: last", [](SearchState& s) { s.icons.insert(s.icons.begin(), custom("Blue Acorn")); }},
      {"a match added in the middle", [](SearchState& s) { s.icons.insert(s.icons.begin() + 4, custom("Blue Candle")); }},
      {"a match removed", [](SearchState& s) { s.icons.erase(s.icons.begin() + 1); }},
      {"a non-match removed", [](SearchState& s) { s.icons.pop_back(); }},
      {"renamed to match", [](SearchState& s) { s.icons.back().name = "Blue Harp"; }},
      {"renamed to match no more", [](SearchState& s) { s.icons.front().name = "Acorn"; }},
      {"made favourite", [](SearchState& s) { s.icons.back().isFavorite = true; }, true},
      {"a download added", [](SearchState& s) { s.icons.push_back(downloaded("Blue Kite")); }, true},
      {"a recent more", [](SearchState& s) { s.recents.insert(s.recents.begin(), "sid-Blue Glass"); }, true},
      {"an import after that", [](SearchState& s) { s.icons.push_back(custom("Blue Lamp")); }},
      {"the search text changed", [](SearchState& s) { s.text = " glass "; }, true},
      {"a catalog favourite", [](SearchState& s) {
         library::RemoteIconFavorite favorite;
         favorite.downloadURL = "https://example.com/Blue Kite.png";
         s.favorites.push_back(favorite);
       }, true},
      {"the same stringId twice", [](SearchState& s) {
         library::Icon twin = custom("Glass Twin");
         twin.stringId = s.icons.front().stringId;
         s.icons.push_back(twin);
       }, true},
      {"the twin goes", [](SearchState& s) { s.icons.pop_back(); }, true},
      {"an import once the ids are single again", [](SearchState& s) { s.icons.push_back(custom("Glass Moon")); }},
      {"no change", [](SearchState&) {}},
      {"every icon removed", [](SearchState& s) { s.icons.clear(); }, true},
  };

  SearchIconsFollower followed;
  ASSERT_TRUE(followed.update(state.inputs()).whole);
  for (const SearchChange& change : changes) {
    SCOPED_TRACE(change.what);
    const std::deque<library::Icon> before(followed.icons().begin(), followed.icons().end());
    change.apply(state);
    ++state.generation;
    const IconListUpdate update = followed.update(state.inputs());
    SearchIconsFollower rebuilt;
    SearchIconsFollower::Inputs fresh = state.inputs();
    fresh.iconsGeneration.reset();
    rebuilt.update(fresh);
    const std::vector<library::Icon> expected = matchingIcons(state.text, searchPool(state.icons, state.recents, state.favorites));
    EXPECT_EQ(names(followed.icons()), names(expected));
    EXPECT_EQ(names(followed.icons()), names(rebuilt.icons()));
    if (change.whole) {
      // Found again: reported whole, unless what was found is what was shown (then nothing is reported).
      EXPECT_TRUE(update.whole || (!update.splice && names(before) == names(followed.icons())));
    } else {
      EXPECT_FALSE(update.whole);
    }
    if (update.whole) continue;
    std::deque<library::Icon> spliced = before;
    ASSERT_TRUE(applySplice(update, spliced));
    EXPECT_EQ(names(spliced), names(followed.icons()));
  }
}

TEST(SearchIconsFollower, KeystrokesFindTheResultsInThePoolReadInPlaceWithoutCopyingTheLibrary) {
  SearchState state;
  state.icons = {custom("Blue Anchor"), custom("Red Bell"), custom("Blue Cloud"), downloaded("Blue Drum"),
                 custom("Café Blue"), custom("Red Fern"), custom("blue glass")};
  state.icons[3].isFavorite = true;
  state.recents = {"sid-Red Fern", "sid-Blue Cloud"};
  struct Keystroke {
    const char* text;
    bool changes;  // what is found differs from what the text before found
  };
  const std::vector<Keystroke> keystrokes{
      {"b", true},      {"bl", true},   {"blu", false},  {"blue", false}, {"blue ", false},
      {"blue c", true}, {"blue", true}, {"BLUE", false}, {"é", true},     {"e", true},
      {"caf", true},    {"cafe", true}, {"   ", false},  {"r", true},     {"", true},
  };
  SearchIconsFollower followed;
  followed.update(state.inputs());
  const library::Icon* library = followed.icons().library.data();
  const std::shared_ptr<const FollowedIcons> shared = followed.sharedIcons();
  for (const Keystroke& keystroke : keystrokes) {
    SCOPED_TRACE(keystroke.text);
    const std::vector<std::string> before = names(followed.icons());
    state.text = keystroke.text;
    const IconListUpdate update = followed.update(state.inputs());
    EXPECT_EQ(names(followed.icons()), names(matchingIcons(state.text, searchPool(state.icons, state.recents, state.favorites))));
    EXPECT_EQ(update.whole, keystroke.changes);
    EXPECT_FALSE(update.splice.has_value());
    EXPECT_EQ(names(followed.icons()) != before, keystroke.changes);
    // The library's copy is the one made before the first keystroke; the results are read from it in place.
    EXPECT_EQ(followed.icons().library.data(), library);
    EXPECT_EQ(followed.sharedIcons(), shared);
    for (const library::Icon& icon : followed.icons()) {
      EXPECT_TRUE(&icon >= library && &icon < library + followed.icons().library.size()) << icon.name;
    }
  }
}

TEST(SearchIconsFollower, TheListReadInPlaceFollowsAChangeThatMovesTheLibrarysCopy) {
  SearchState state;
  state.text = "blue";
  state.icons = {custom("Blue Anchor"), custom("Red Bell")};
  SearchIconsFollower followed;
  followed.update(state.inputs());
  // A reader's hold on the list (a grid's cells) stays the one list while the copy under it grows and moves.
  const std::shared_ptr<const FollowedIcons> held = followed.sharedIcons();
  const library::Icon* before = held->library.data();
  for (int i = 0; i < 200; ++i) state.icons.insert(state.icons.begin(), custom("Blue " + std::to_string(i)));
  ++state.generation;
  const IconListUpdate update = followed.update(state.inputs());
  ASSERT_TRUE(update.splice.has_value()) << "own icons added oldest: one splice at the end";
  EXPECT_EQ(update.splice->index, 1u);
  EXPECT_EQ(update.splice->inserted.size(), 200u);
  EXPECT_NE(held->library.data(), before) << "the copy moved";
  EXPECT_EQ(held.get(), &followed.icons());
  EXPECT_EQ(names(*held), names(matchingIcons(state.text, searchPool(state.icons, state.recents, state.favorites))));
  // The follower's own list given back as the library's (an alias of the state it would replace) changes nothing.
  ++state.generation;
  const std::vector<std::string> shown = names(*held);
  EXPECT_FALSE(followed.update({state.text, held->library, state.recents, state.favorites, state.generation}).changed());
  EXPECT_EQ(names(*held), shown);
}

// Keystrokes that narrow, widen, clear and retype the search, with changes of the library, the recents and the
// favourites between them: after each, the results equal those a follower finds from scratch (and the filter over
// the pool), whichever results the follower kept from the keystroke before.
TEST(SearchIconsFollower, NarrowingWideningAndClearingKeystrokesFindWhatAFreshSearchFinds) {
  SearchState state;
  state.icons = {custom("Blue 1 Anchor"), custom("Red 1 Bell"), custom("Blue 2 Cloud"), downloaded("Blue 1 Drum"),
                 custom("blue 12 Easel"), custom("Red 2 Fern"), custom("Cafe\u0301 Blue 1"), custom("a\r\nb")};
  state.icons[3].isFavorite = true;
  state.recents = {"sid-Red 2 Fern"};
  struct Step {
    const char* what;
    std::function<void(SearchState&)> apply;
  };
  const auto type = [](const char* text) { return [text](SearchState& s) { s.text = text; }; };
  const auto library = [](std::function<void(std::vector<library::Icon>&)> change) {
    return [change](SearchState& s) {
      change(s.icons);
      ++s.generation;
    };
  };
  const std::vector<Step> steps{
      {"b", type("b")},
      {"bl", type("bl")},
      {"blue", type("blue")},
      {"blue (trailing space)", type("blue ")},
      {"blue 1", type("blue 1")},
      {"blue 12", type("blue 12")},
      {"backspace: blue 1", type("blue 1")},
      {"backspace to nothing typed at the end", type("blue ")},
      {"cleared", type("")},
      {"typed again after a clear", type("blue 1")},
      {"a new icon that matches the narrower query only after it", library([](auto& icons) {
         icons.push_back(custom("Blue 12 Glass"));
       })},
      {"narrowed after the import", type("blue 12")},
      {"a rename between keystrokes: the old name did not match the query before", library([](auto& icons) {
         icons[1].name = "Blue 12 Bell";
       })},
      {"widened after the rename", type("blue 1")},
      {"narrowed again", type("blue 12")},
      {"a removal", library([](auto& icons) { icons.erase(icons.begin() + 4); })},
      {"narrowed after the removal", type("blue 12 ")},
      {"widened", type("blue")},
      {"a rename that stops a match", library([](auto& icons) { icons[0].name = "Green 1 Anchor"; })},
      {"narrowed after it", type("blue 1")},
      {"widened before the recents change", type("blue")},
      {"a recent more between keystrokes: the pool's order changes", [](SearchState& s) {
         s.recents.insert(s.recents.begin(), "sid-Red 1 Bell");
       }},
      {"narrowed after the recents changed", type("blue 1")},
      {"widened before a favourite", type("blue")},
      {"made favourite between keystrokes", library([](auto& icons) { icons[2].isFavorite = true; })},
      {"narrowed after it", type("blue 2")},
      {"widened after it", type("blue")},
      {"a catalog favourite between keystrokes", [](SearchState& s) {
         library::RemoteIconFavorite favorite;
         favorite.downloadURL = "https://example.com/Blue 1 Drum.png";
         s.favorites.push_back(favorite);
       }},
      {"narrowed after the favourite", type("blue 1")},
      // The page's refresh is queued: a keystroke and a change of the library may reach it together.
      {"widened before changes that come with a keystroke", type("blue")},
      {"a recent and a letter in one update", [](SearchState& s) {
         s.recents.insert(s.recents.begin(), "sid-blue 12 Easel");
         s.recents.insert(s.recents.begin(), "sid-Blue 12 Glass");
         s.text = "blue 1";
       }},
      {"a rename and a letter in one update", [](SearchState& s) {
         s.icons[5].name = "Blue 12 Fern";
         ++s.generation;
         s.text = "blue 12";
       }},
      {"an import and a letter in one update", [](SearchState& s) {
         s.icons.insert(s.icons.begin(), custom("Blue 123 Oldest"));
         ++s.generation;
         s.text = "blue 123";
       }},
      {"a favourite and a letter in one update", [](SearchState& s) {
         s.text = "blue";
         s.icons.back().isFavorite = true;
         ++s.generation;
       }},
      {"a recent dropped and a letter in one update", [](SearchState& s) {
         s.recents.erase(s.recents.begin());
         s.text = "blue 1";
       }},
      {"another string id twice", library([](auto& icons) {
         library::Icon twin = custom("Blue 1 Twin");
         twin.stringId = icons.back().stringId;
         icons.push_back(twin);
       })},
      {"narrowed with the twin", type("blue 1 t")},
      {"a query that does not extend the one before", type("red")},
      {"caf", type("caf")},
      {"narrowed onto a letter whose accent follows it", type("cafe")},
      {"CR", type("a\r")},
      {"CR LF", type("a\r\n")},
      {"whitespace only", type("  ")},
      {"typed after whitespace", type("blue")},
      {"every icon removed", library([](auto& icons) { icons.clear(); })},
      {"narrowed over nothing", type("blue 1")},
      {"icons back", library([](auto& icons) { icons = {custom("Blue 1 Back"), custom("Blue 2 Back")}; })},
      {"narrowed over them", type("blue 2")},
  };
  SearchIconsFollower followed;
  followed.update(state.inputs());
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.apply(state);
    followed.update(state.inputs());
    SearchIconsFollower fresh;
    SearchIconsFollower::Inputs inputs = state.inputs();
    inputs.iconsGeneration.reset();
    fresh.update(inputs);
    EXPECT_EQ(names(followed.icons()), names(fresh.icons()));
    EXPECT_EQ(names(followed.icons()),
              names(matchingIcons(state.text, searchPool(state.icons, state.recents, state.favorites))));
  }
}

// A narrowing keystroke given the follower's own copy of the library as the library (the state it reads its
// candidates from, aliased), and a search text read from storage that the next keystroke replaces.
TEST(SearchIconsFollower, ANarrowingKeystrokeOverItsOwnCopyOfTheLibraryFindsWhatAFreshSearchFinds) {
  SearchState state;
  for (int i = 0; i < 40; ++i) state.icons.push_back(custom((i % 2 ? "Blue " : "Red ") + std::to_string(i)));
  SearchIconsFollower followed;
  state.text = "blue";
  followed.update(state.inputs());
  const std::shared_ptr<const FollowedIcons> held = followed.sharedIcons();
  std::string text = "blue 1";
  ++state.generation;
  followed.update({text, held->library, state.recents, state.favorites, state.generation});
  text = "blue 13";  // the storage of the text before, reused
  followed.update({text, held->library, state.recents, state.favorites, state.generation});
  text.assign("xxxxxxx");
  state.text = "blue 13";
  EXPECT_EQ(names(followed.icons()), names(matchingIcons(state.text, searchPool(state.icons, {}, {}))));
  EXPECT_EQ(names(followed.icons()), (std::vector<std::string>{"Blue 13"}));
}

TEST(StandaloneIconsFollower, TellsWhetherTwoIconsOfTheLibraryShareAnID) {
  std::vector<library::Icon> icons{custom("Anchor"), downloaded("Bell"), custom("Cloud")};
  StandaloneIconsFollower followed;
  followed.update(icons, {}, 1);
  EXPECT_TRUE(followed.distinctIDs());
  library::Icon twin = custom("Twin");
  twin.id = icons[1].id;  // a download's id: the twin is not on the page, but the library holds the id twice
  icons.push_back(twin);
  followed.update(icons, {}, 2);
  EXPECT_FALSE(followed.distinctIDs());
  icons.erase(icons.begin() + 1);
  followed.update(icons, {}, 3);
  EXPECT_TRUE(followed.distinctIDs());
  // A list derived whole (the themes changed) counts again from scratch.
  icons.push_back(icons.front());
  followed.update(icons, {theme(1, {"Cloud"})}, 4);
  EXPECT_FALSE(followed.distinctIDs());
  icons.pop_back();
  followed.update(icons, {}, 5);
  EXPECT_TRUE(followed.distinctIDs());
}

TEST(SearchIconsFollower, TellsWhetherTwoIconsOfTheLibraryShareAnID) {
  SearchState state;
  state.icons = {custom("Blue Anchor"), custom("Blue Bell")};
  SearchIconsFollower followed;
  followed.update(state.inputs());
  EXPECT_TRUE(followed.icons().distinctIDs);
  library::Icon twin = custom("Blue Twin");
  twin.id = state.icons.front().id;
  state.icons.push_back(twin);
  ++state.generation;
  followed.update(state.inputs());
  EXPECT_FALSE(followed.icons().distinctIDs);
  EXPECT_EQ(names(followed.icons()), (std::vector<std::string>{"Blue Twin", "Blue Bell", "Blue Anchor"}));
  state.icons.pop_back();
  ++state.generation;
  followed.update(state.inputs());
  EXPECT_TRUE(followed.icons().distinctIDs);
}

TEST(IconListDifference, FindsTheRunBetweenTheUnchangedStartAndEnd) {
  const std::vector<library::Icon> abc{custom("A"), custom("B"), custom("C")};
  struct Case {
    const char* what;
    std::vector<library::Icon> after;
    std::size_t prefix;
    std::size_t suffix;
  };
  library::Icon renamed = custom("B");
  renamed.name = "B2";
  const std::vector<Case> cases{
      {"same", abc, 3, 0},
      {"appended", {custom("A"), custom("B"), custom("C"), custom("D")}, 3, 0},
      {"prepended", {custom("Z"), custom("A"), custom("B"), custom("C")}, 0, 3},
      {"middle removed", {custom("A"), custom("C")}, 1, 1},
      {"middle renamed (same id)", {custom("A"), renamed, custom("C")}, 1, 1},
      {"emptied", {}, 0, 0},
      {"a repeat appended", {custom("A"), custom("B"), custom("C"), custom("C")}, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const IconListDifference difference = iconListDifference(abc, c.after);
    EXPECT_EQ(difference.prefix, c.prefix);
    EXPECT_EQ(difference.suffix, c.suffix);
  }
}

// A start of both lists known to be the same (the library tells what an import kept) is taken as it is, not
// compared: what follows it is.
TEST(IconListDifference, TakesAStartKnownToBeTheSameWithoutComparingIt) {
  library::Icon renamed = custom("A");
  renamed.name = "A2";
  const std::vector<library::Icon> abc{custom("A"), custom("B"), custom("C")};
  const std::vector<library::Icon> grown{renamed, custom("B"), custom("C"), custom("D")};
  struct Case {
    std::size_t known;
    std::size_t prefix;
    std::size_t suffix;
  };
  for (const Case& c : std::vector<Case>{{0, 0, 0}, {1, 3, 0}, {3, 3, 0}, {10, 3, 0}}) {
    SCOPED_TRACE(c.known);
    const IconListDifference difference = iconListDifference(abc, grown, c.known);
    EXPECT_EQ(difference.prefix, c.prefix);
    EXPECT_EQ(difference.suffix, c.suffix);
  }
  // The followers take the same start as known.
  StandaloneIconsFollower own;
  own.update(abc, {}, 1);
  const IconListUpdate update = own.update(grown, {}, 2, abc.size());
  ASSERT_TRUE(update.splice.has_value());
  EXPECT_EQ(update.splice->index, 0u);
  EXPECT_EQ(update.splice->removed, 0u);
  ASSERT_EQ(update.splice->inserted.size(), 1u);
  EXPECT_EQ(update.splice->inserted[0].name, "D");
  EXPECT_EQ(own.icons().back().name, "A") << "taken as known, not compared";
  SearchIconsFollower found;
  const std::vector<std::string> recents;
  const std::vector<library::RemoteIconFavorite> favorites;
  found.update({"a", abc, recents, favorites, 1});
  found.update({"a", grown, recents, favorites, 2, abc.size()});
  ASSERT_EQ(found.icons().size(), 1u);
  EXPECT_EQ(found.icons()[0].name, "A") << "taken as known, not compared";
}

}  // namespace
}  // namespace quillet::ui
