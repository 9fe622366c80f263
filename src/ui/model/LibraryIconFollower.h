#pragma once
// Lists of the library panel derived from the library's icons and kept in step with them a change at a time.
// The library's list mostly changes by little (an import adds one icon at its end, a removal takes one out): a
// follower compares the list with the one it saw last, finds the run of icons between their unchanged start and
// end, and changes its own list only there. The comparison reads the records without copying them; only the
// icons of the changed run are copied and tested; while the panel's model has seen no change of the list (its
// generation stays), the list is not compared at all. Main thread or any one thread at a time; no widgets.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "library/LibraryRecords.h"

namespace quillet::ui {

// Every field of the two records is the same (Icon's == compares only the id).
bool sameIconRecord(const library::Icon& a, const library::Icon& b);

// One change of a derived list: from index on, `removed` entries gave way to `inserted`.
struct IconListSplice {
  std::size_t index = 0;
  std::size_t removed = 0;
  std::vector<library::Icon> inserted;
};

// What an update did to the derived list: nothing, one splice, or a new list derived whole.
struct IconListUpdate {
  bool whole = false;
  std::optional<IconListSplice> splice;
  bool changed() const { return whole || splice.has_value(); }
};

// The Local page's own icons as IconStorage::standaloneIcons derives them: the custom icons, newest first, less
// those a local theme lists. The list is derived whole on the first update and when the local themes' entries
// change; otherwise a change of the library's icons changes it only where the changed icons stand.
class StandaloneIconsFollower {
 public:
  // iconsGeneration: a count that changes whenever the library's list does (IconSelectorModel's); when it is the
  // one of the last update, the list is taken as unchanged without comparing it. None: always compared.
  IconListUpdate update(const std::vector<library::Icon>& allIcons, const std::vector<library::LocalIconTheme>& themes,
                        std::optional<std::uint64_t> iconsGeneration = std::nullopt);
  const std::deque<library::Icon>& icons() const { return icons_; }

 private:
  bool themesChanged(const std::vector<library::LocalIconTheme>& themes) const;
  bool shows(const library::Icon& icon) const;
  void deriveWhole(const std::vector<library::Icon>& allIcons, const std::vector<library::LocalIconTheme>& themes);

  bool started_ = false;
  std::optional<std::uint64_t> generation_;
  // The library's icons last seen, and for each whether it is in icons().
  std::vector<library::Icon> seen_;
  std::vector<char> shown_;
  // The local themes' entries last seen (their icons' string ids, in order), and the same as a set.
  std::vector<std::string> themeEntries_;
  std::unordered_set<std::string> used_;
  std::deque<library::Icon> icons_;
};

class LocalizedContainment;

// The search results' icons as matchingIcons finds them in IconStorage::searchableIcons (recents, favourites,
// then the custom icons newest first, each string id once). They are found again whole when the search text, the
// recents or the catalog favourites change, or when a changed icon is a favourite, a recent or a download, or
// shares its string id with another; otherwise (an import, a removal or a rename of an own icon) only the
// changed icons are tested against the search, and placed among the custom icons found.
class SearchIconsFollower {
 public:
  struct Inputs {
    std::string_view searchText;
    const std::vector<library::Icon>& allIcons;
    const std::vector<std::string>& recentStringIds;
    const std::vector<library::RemoteIconFavorite>& remoteFavorites;
    // The pool the results are found in (IconStorage::searchableIcons), asked only when they are found whole.
    std::function<std::vector<library::Icon>()> pool;
    // As for StandaloneIconsFollower::update.
    std::optional<std::uint64_t> iconsGeneration;
  };
  SearchIconsFollower();
  ~SearchIconsFollower();
  IconListUpdate update(const Inputs& inputs);
  const std::deque<library::Icon>& icons() const { return icons_; }

 private:
  // Whether a change of this icon leaves the recents and favourites found, and where the custom icons stand.
  bool isPlain(const library::Icon& icon, const std::unordered_map<std::string, int>& stringIDs) const;
  void deriveWhole(const Inputs& inputs);
  // found_ and head_ from the results and the icons seen.
  void findCustomIcons();

  bool started_ = false;
  std::optional<std::uint64_t> generation_;
  std::string query_;
  std::unique_ptr<LocalizedContainment> matcher_;
  std::vector<std::string> recents_;
  std::unordered_set<std::string> recentSet_;
  std::vector<library::RemoteIconFavorite> remoteFavorites_;
  // The library's icons last seen; for each, whether it is a custom icon and whether it is among the custom
  // icons found (the results after the first head_ ones, newest first).
  std::vector<library::Icon> seen_;
  std::vector<char> custom_;
  std::vector<char> found_;
  bool foundKnown_ = false;
  // How many icons of seen_ carry each string id, and how many string ids are carried more than once.
  std::unordered_map<std::string, int> stringIDs_;
  std::size_t repeatedStringIDs_ = 0;
  std::size_t head_ = 0;
  std::deque<library::Icon> icons_;
};

// The run of the new list that differs from the old one: [prefix, old.size() - suffix) of the old list gave way
// to [prefix, new.size() - suffix) of the new one.
struct IconListDifference {
  std::size_t prefix = 0;
  std::size_t suffix = 0;
};
IconListDifference iconListDifference(const std::vector<library::Icon>& before, const std::vector<library::Icon>& after);

}  // namespace quillet::ui
