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
#include <iterator>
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
  // kept: how many icons at the start of the library's list are known to be those of the list last seen (an import
  // appends to it): they are not compared.
  IconListUpdate update(const std::vector<library::Icon>& allIcons, const std::vector<library::LocalIconTheme>& themes,
                        std::optional<std::uint64_t> iconsGeneration = std::nullopt, std::size_t kept = 0);
  const std::deque<library::Icon>& icons() const { return icons_; }
  // No two icons of the library's list as last seen share an id: each icon of icons() is then the library's own
  // record of it as of the last update (the first and only one with its id).
  bool distinctIDs() const { return repeatedIDs_ == 0; }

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
  // How many icons of the list last seen carry each id, and how many ids are carried more than once.
  std::unordered_map<std::string, int> ids_;
  std::size_t repeatedIDs_ = 0;
};

class LocalizedContainment;

// The icons the search results show, read in place: the follower's copy of the library's icons (kept in step a
// change at a time) and the places in it of the icons shown, in order. What it holds is valid until the
// follower's next update; nothing here copies an icon per search.
struct FollowedIcons {
  std::vector<library::Icon> library;
  std::vector<std::size_t> shown;
  // No two icons of the library share an id, so no two icons shown do.
  bool distinctIDs = true;

  std::size_t size() const { return shown.size(); }
  bool empty() const { return shown.empty(); }
  const library::Icon& operator[](std::size_t index) const { return library[shown[index]]; }

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = library::Icon;
    using difference_type = std::ptrdiff_t;
    using pointer = const library::Icon*;
    using reference = const library::Icon&;
    const_iterator(const FollowedIcons* list, std::size_t index) : list_(list), index_(index) {}
    reference operator*() const { return (*list_)[index_]; }
    pointer operator->() const { return &(*list_)[index_]; }
    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++index_;
      return before;
    }
    bool operator==(const const_iterator& other) const { return index_ == other.index_ && list_ == other.list_; }
    bool operator!=(const const_iterator& other) const { return !(*this == other); }

   private:
    const FollowedIcons* list_;
    std::size_t index_;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, shown.size()}; }
};

// The search results' icons as matchingIcons finds them in IconStorage::searchableIcons (recents, favourites,
// then the custom icons newest first, each string id once). The pool is worked out over the follower's copy of
// the library, as places in it, when the library, the recents or the catalog favourites change; a new search
// text tests the pool's names and keeps the places of the matches (no icon is copied). The results are found
// again whole when the search text, the recents or the catalog favourites change, or when a changed icon is a
// favourite, a recent or a download, or shares its string id with another; otherwise (an import, a removal or a
// rename of an own icon) only the changed icons are tested against the search, and placed among the custom
// icons found.
class SearchIconsFollower {
 public:
  struct Inputs {
    std::string_view searchText;
    const std::vector<library::Icon>& allIcons;
    const std::vector<std::string>& recentStringIds;
    const std::vector<library::RemoteIconFavorite>& remoteFavorites;
    // As for StandaloneIconsFollower::update.
    std::optional<std::uint64_t> iconsGeneration;
    std::size_t kept = 0;
  };
  SearchIconsFollower();
  ~SearchIconsFollower();
  // whole: the results were found again and differ from those before (found again the same, nothing is
  // reported); splice: only the changed icons' results changed. The first update reports whole.
  IconListUpdate update(const Inputs& inputs);
  const FollowedIcons& icons() const { return *list_; }
  // The same list, shared with those that read it in place (a grid's cells).
  std::shared_ptr<const FollowedIcons> sharedIcons() const { return list_; }

 private:
  // Whether a change of this icon leaves the recents and favourites found, and where the custom icons stand.
  bool isPlain(const library::Icon& icon, const std::unordered_map<std::string, int>& stringIDs) const;
  // Finds the results in the pool; true when they differ from those shown.
  bool deriveWhole(const Inputs& inputs);
  // pool_ from the library's icons, the recents and the catalog favourites.
  void findPool();
  // found_ and head_ from the results and the icons seen.
  void findCustomIcons();

  bool started_ = false;
  std::optional<std::uint64_t> generation_;
  std::string query_;
  std::unique_ptr<LocalizedContainment> matcher_;
  std::vector<std::string> recents_;
  std::unordered_set<std::string> recentSet_;
  std::vector<library::RemoteIconFavorite> remoteFavorites_;
  // The library's icons last seen (in list_) and, for each, whether it is a custom icon and whether it is among
  // the custom icons found (the results after the first head_ ones, newest first).
  std::shared_ptr<FollowedIcons> list_;
  std::vector<char> custom_;
  std::vector<char> found_;
  bool foundKnown_ = false;
  // The search pool as places in list_->library, while poolKnown_; the results found before (reused storage).
  std::vector<std::size_t> pool_;
  bool poolKnown_ = false;
  // The names of the pool's icons in its order, end to end, and where each ends.
  std::string poolNames_;
  std::vector<std::size_t> poolNameEnds_;
  std::vector<std::size_t> previous_;
  // Where a search writes its matches (icons' places in the library and in the pool), as large as the pool.
  std::unique_ptr<std::size_t[]> scratchIcons_, scratchPlaces_;
  std::size_t scratchSize_ = 0;
  // The places in pool_ of the results found by the last search, while resultsInPoolKnown_ (a change spliced into
  // the results since, or a search over them without the pool, leaves them unknown); the storage of those before.
  std::vector<std::size_t> resultsInPool_, previousInPool_;
  bool resultsInPoolKnown_ = false;
  // How many icons of the library carry each string id (each id), and how many are carried more than once.
  std::unordered_map<std::string, int> stringIDs_;
  std::size_t repeatedStringIDs_ = 0;
  std::unordered_map<std::string, int> ids_;
  std::size_t repeatedIDs_ = 0;
  std::size_t head_ = 0;
};

// The run of the new list that differs from the old one: [prefix, old.size() - suffix) of the old list gave way
// to [prefix, new.size() - suffix) of the new one. known: how many icons at the start of both are known to be the
// same (not compared).
struct IconListDifference {
  std::size_t prefix = 0;
  std::size_t suffix = 0;
};
IconListDifference iconListDifference(const std::vector<library::Icon>& before, const std::vector<library::Icon>& after,
                                      std::size_t known = 0);

}  // namespace quillet::ui
