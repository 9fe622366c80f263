#pragma once
// The library panel's search: the query as the user typed it, the locale-aware, case-insensitive containment
// test (diacritics significant) and the filters that pick matching library icons, catalog themes and local
// themes, each in the order of its source list. Pure rules (no widgets); main thread or any one thread at a time.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/CatalogTypes.h"
#include "library/LibraryRecords.h"
#include "ui/model/IconSelectorModel.h"

namespace quillet::ui {

// One prepared query. Letter case is folded as the locale folds it (Turkish and Azerbaijani keep their dotted and
// dotless i apart), texts are compared in composed form, and a match must start and end on character (grapheme)
// boundaries, so an accent is never split off its letter: "é" is not found by "e", and "e" is not found in "é".
// The query is used as given (callers trim it); an empty query matches nothing.
class LocalizedContainment {
 public:
  // locale: an ICU locale name such as "tr_TR"; none: the process's current locale.
  explicit LocalizedContainment(std::string_view query, std::optional<std::string> locale = std::nullopt);
  ~LocalizedContainment();
  LocalizedContainment(LocalizedContainment&&) noexcept;
  LocalizedContainment& operator=(LocalizedContainment&&) noexcept;

  bool isEmpty() const;
  // Whether text contains the query by the test above.
  bool matches(std::string_view text) const;
  // Whether every text this query matches is sure to be matched by `wider` too (so a search for this query need
  // only test what `wider` found). Known for two plain ASCII queries (under a locale that folds ASCII plainly)
  // where this one extends `wider`, case aside: between two ASCII characters other than "\r\n" every text has a
  // character boundary. Otherwise false, which is always safe.
  bool narrows(const LocalizedContainment& wider) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One-off form of the test (prepares the query each call).
bool localizedCaseInsensitiveContains(std::string_view text, std::string_view query);

// Library icons whose name contains the search text trimmed (trimmedSearchText), in the pool's order (the pool is
// IconStorage::searchableIcons: recents, favourites, own icons). No other field is searched.
std::vector<library::Icon> matchingIcons(std::string_view searchText, const std::vector<library::Icon>& pool);
// Catalog themes whose name contains the trimmed text or, failing that, whose description is present and does.
std::vector<library::RemoteTheme> matchingCollections(std::string_view searchText,
                                                      const std::vector<library::RemoteTheme>& collections);
// Local themes whose name contains the trimmed text, in library order.
std::vector<library::LocalIconTheme> matchingLocalThemes(std::string_view searchText,
                                                         const std::vector<library::LocalIconTheme>& themes);

// What the search results show: the three lists, each as a section only when not empty ("Icons", then the
// catalog's "Themes", then the local "Themes"); when all are empty, only "No results".
struct LibrarySearchResults {
  std::vector<library::Icon> icons;
  std::vector<library::RemoteTheme> collections;
  std::vector<library::LocalIconTheme> localThemes;
  bool isEmpty() const { return icons.empty() && collections.empty() && localThemes.empty(); }
};
LibrarySearchResults librarySearchResults(std::string_view searchText, const std::vector<library::Icon>& iconPool,
                                          const std::vector<library::RemoteTheme>& collections,
                                          const std::vector<library::LocalIconTheme>& localThemes);

// ---- tabs ----

// The four tabs from the leading edge: "Recent", "Local", "Favorites", "Themes".
enum class LibraryTabKind { recent, local, favorites, themes };
struct LibraryTabDefinition {
  LibraryTabKind kind;
  const char* title;
  LibraryRoute route;  // what the tab's action sets
};
const std::vector<LibraryTabDefinition>& libraryTabDefinitions();

// The page shown belongs to the Favorites tab: the Favorites page, or a detail page opened from it.
bool isFavoritesContext(const LibraryRoute& route, const LibraryRoute& detailOrigin);
// Whether a tab shows as selected; every tab is unselected while the search text is not empty (white space
// included).
bool isLibraryTabSelected(LibraryTabKind tab, const IconSelectorLocalState& state);
// A tab's action: empties the search text, then sets the route (also for the tab already selected, which leaves
// a detail page and ends a search). detailOrigin and the focus are kept.
void selectTab(IconSelectorModel& model, const LibraryRoute& route);

}  // namespace quillet::ui
