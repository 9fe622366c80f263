#include "ui/model/LibraryIconFollower.h"

#include <algorithm>
#include <iterator>
#include <tuple>

#include "ui/model/LibrarySearch.h"

namespace quillet::ui {

bool sameIconRecord(const library::Icon& a, const library::Icon& b) {
  const auto fields = [](const library::Icon& icon) {
    return std::tie(icon.id, icon.stringId, icon.name, icon.previewImage, icon.iconSet, icon.localImageURLString,
                    icon.isBuiltIn, icon.isFavorite, icon.originalDownloadURL, icon.themeAssetProvenance);
  };
  return fields(a) == fields(b);
}

IconListDifference iconListDifference(const std::vector<library::Icon>& before,
                                      const std::vector<library::Icon>& after, std::size_t known) {
  IconListDifference difference;
  const std::size_t shorter = std::min(before.size(), after.size());
  difference.prefix = std::min(known, shorter);
  while (difference.prefix < shorter && sameIconRecord(before[difference.prefix], after[difference.prefix])) {
    ++difference.prefix;
  }
  while (difference.prefix + difference.suffix < shorter &&
         sameIconRecord(before[before.size() - 1 - difference.suffix], after[after.size() - 1 - difference.suffix])) {
    ++difference.suffix;
  }
  return difference;
}

namespace {

// Counts one more (by 1) or one less (by -1) icon carrying `id`; `repeated` is the number of ids carried more than
// once.
void countID(std::unordered_map<std::string, int>& counts, std::size_t& repeated, const std::string& id, int by) {
  int& n = counts[id];
  if (n > 1) --repeated;
  n += by;
  if (n > 1) ++repeated;
  if (n == 0) counts.erase(id);
}

}  // namespace

// ---- StandaloneIconsFollower -----------------------------------------------------------------------------------

bool StandaloneIconsFollower::themesChanged(const std::vector<library::LocalIconTheme>& themes) const {
  std::size_t at = 0;
  for (const library::LocalIconTheme& theme : themes) {
    for (const library::LocalIconTheme::Entry& entry : theme.entries) {
      if (at >= themeEntries_.size() || themeEntries_[at] != entry.iconStringID) return true;
      ++at;
    }
  }
  return at != themeEntries_.size();
}

bool StandaloneIconsFollower::shows(const library::Icon& icon) const {
  return icon.origin() == library::Icon::Origin::custom && used_.count(icon.stringId) == 0;
}

void StandaloneIconsFollower::deriveWhole(const std::vector<library::Icon>& allIcons,
                                          const std::vector<library::LocalIconTheme>& themes) {
  started_ = true;
  themeEntries_.clear();
  used_.clear();
  for (const library::LocalIconTheme& theme : themes) {
    for (const library::LocalIconTheme::Entry& entry : theme.entries) {
      themeEntries_.push_back(entry.iconStringID);
      used_.insert(entry.iconStringID);
    }
  }
  seen_ = allIcons;
  shown_.assign(seen_.size(), 0);
  ids_.clear();
  repeatedIDs_ = 0;
  for (const library::Icon& icon : seen_) countID(ids_, repeatedIDs_, icon.id, 1);
  icons_.clear();
  for (std::size_t i = seen_.size(); i-- > 0;) {
    if (!shows(seen_[i])) continue;
    shown_[i] = 1;
    icons_.push_back(seen_[i]);
  }
}

IconListUpdate StandaloneIconsFollower::update(const std::vector<library::Icon>& allIcons,
                                               const std::vector<library::LocalIconTheme>& themes,
                                               std::optional<std::uint64_t> iconsGeneration, std::size_t kept) {
  IconListUpdate result;
  const bool sameList = started_ && iconsGeneration && generation_ == iconsGeneration;
  generation_ = iconsGeneration;
  if (!started_ || themesChanged(themes)) {
    deriveWhole(allIcons, themes);
    result.whole = true;
    return result;
  }
  if (sameList) return result;
  const IconListDifference difference = iconListDifference(seen_, allIcons, kept);
  const std::size_t oldEnd = seen_.size() - difference.suffix;
  const std::size_t newEnd = allIcons.size() - difference.suffix;
  if (difference.prefix == oldEnd && difference.prefix == newEnd) return result;

  // The list is newest first: an icon's place is the number of shown icons after it in the library's list.
  IconListSplice splice;
  splice.index = static_cast<std::size_t>(std::count(shown_.begin() + static_cast<std::ptrdiff_t>(oldEnd), shown_.end(), 1));
  splice.removed = static_cast<std::size_t>(std::count(shown_.begin() + static_cast<std::ptrdiff_t>(difference.prefix),
                                                       shown_.begin() + static_cast<std::ptrdiff_t>(oldEnd), 1));
  std::vector<char> flags(newEnd - difference.prefix, 0);
  for (std::size_t i = newEnd; i-- > difference.prefix;) {
    if (!shows(allIcons[i])) continue;
    flags[i - difference.prefix] = 1;
    splice.inserted.push_back(allIcons[i]);
  }

  const auto at = [](auto& list, std::size_t index) { return list.begin() + static_cast<std::ptrdiff_t>(index); };
  for (std::size_t i = difference.prefix; i < oldEnd; ++i) countID(ids_, repeatedIDs_, seen_[i].id, -1);
  for (std::size_t i = difference.prefix; i < newEnd; ++i) countID(ids_, repeatedIDs_, allIcons[i].id, 1);
  seen_.erase(at(seen_, difference.prefix), at(seen_, oldEnd));
  seen_.insert(at(seen_, difference.prefix), at(allIcons, difference.prefix), at(allIcons, newEnd));
  shown_.erase(at(shown_, difference.prefix), at(shown_, oldEnd));
  shown_.insert(at(shown_, difference.prefix), flags.begin(), flags.end());
  icons_.erase(at(icons_, splice.index), at(icons_, splice.index + splice.removed));
  // (A deque given an empty range in its middle moves its elements onto themselves: not asked to.)
  if (!splice.inserted.empty()) icons_.insert(at(icons_, splice.index), splice.inserted.begin(), splice.inserted.end());
  if (splice.removed > 0 || !splice.inserted.empty()) result.splice = std::move(splice);
  return result;
}

// ---- SearchIconsFollower ---------------------------------------------------------------------------------------

SearchIconsFollower::SearchIconsFollower() : list_(std::make_shared<FollowedIcons>()) {}
SearchIconsFollower::~SearchIconsFollower() = default;

bool SearchIconsFollower::isPlain(const library::Icon& icon, const std::unordered_map<std::string, int>& stringIDs) const {
  if (icon.isFavorite || icon.originalDownloadURL.has_value() || recentSet_.count(icon.stringId) != 0) return false;
  const auto count = stringIDs.find(icon.stringId);
  return count != stringIDs.end() && count->second == 1;
}

void SearchIconsFollower::findPool() {
  // As IconStorage::searchableIcons: the recents (each the first icon with its string id), the favourites (marked
  // so, or installed from a catalog favourite's download), then the custom icons newest first; each string id
  // once, where it first comes.
  const std::vector<library::Icon>& icons = list_->library;
  pool_.clear();
  std::unordered_set<std::string_view> taken;
  taken.reserve(icons.size());
  const auto take = [&](std::size_t index) {
    if (taken.insert(icons[index].stringId).second) pool_.push_back(index);
  };
  if (!recents_.empty()) {
    std::unordered_map<std::string_view, std::size_t> first;
    first.reserve(icons.size());
    for (std::size_t i = 0; i < icons.size(); ++i) first.emplace(icons[i].stringId, i);
    for (const std::string& id : recents_) {
      if (const auto at = first.find(id); at != first.end()) take(at->second);
    }
  }
  std::unordered_set<std::string_view> urls;
  for (const library::RemoteIconFavorite& favorite : remoteFavorites_) urls.insert(favorite.downloadURL);
  for (std::size_t i = 0; i < icons.size(); ++i) {
    bool remote = false;
    if (icons[i].originalDownloadURL && !urls.empty()) {
      const std::string trimmed = library::trimmedText(*icons[i].originalDownloadURL);
      remote = !trimmed.empty() && urls.count(trimmed) != 0;
    }
    if (icons[i].isFavorite || remote) take(i);
  }
  for (std::size_t i = icons.size(); i-- > 0;) {
    if (icons[i].origin() == library::Icon::Origin::custom) take(i);
  }
  // Room for every icon of the pool among the results, in the scratch storage and the lists of results.
  if (scratchSize_ < pool_.size()) {
    scratchSize_ = pool_.size();
    scratchIcons_ = std::make_unique_for_overwrite<std::size_t[]>(scratchSize_);
    scratchPlaces_ = std::make_unique_for_overwrite<std::size_t[]>(scratchSize_);
  }
  for (std::vector<std::size_t>* list : {&list_->shown, &previous_, &resultsInPool_, &previousInPool_}) {
    list->reserve(pool_.size());
  }
  // The pool's names one after the other, so that a search reads them in one sweep.
  poolNames_.clear();
  poolNameEnds_.clear();
  poolNameEnds_.reserve(pool_.size());
  for (const std::size_t index : pool_) {
    poolNames_ += icons[index].name;
    poolNameEnds_.push_back(poolNames_.size());
  }
  poolKnown_ = true;
}

bool SearchIconsFollower::deriveWhole(const Inputs& inputs) {
  started_ = true;
  std::string query = trimmedSearchText(std::string(inputs.searchText));
  // The query the results shown were found for, while it is being replaced.
  std::unique_ptr<LocalizedContainment> wider;
  if (!matcher_ || query != query_) {
    query_ = std::move(query);
    wider = std::move(matcher_);
    matcher_ = std::make_unique<LocalizedContainment>(query_);
  }
  if (recents_ != inputs.recentStringIds) {
    recents_ = inputs.recentStringIds;
    recentSet_ = std::unordered_set<std::string>(recents_.begin(), recents_.end());
    poolKnown_ = false;
  }
  if (remoteFavorites_ != inputs.remoteFavorites) {
    remoteFavorites_ = inputs.remoteFavorites;
    poolKnown_ = false;
  }
  // The results shown are those of the query before over the pool as it stands (found so, or kept so a change at
  // a time) unless the pool is found again now.
  const bool samePool = poolKnown_;
  if (!poolKnown_) findPool();
  // The results found before are kept to be compared with, in storage reused from search to search.
  previous_.swap(list_->shown);
  previousInPool_.swap(resultsInPool_);
  const bool previousInPoolKnown = resultsInPoolKnown_ && samePool;
  std::vector<std::size_t>& shown = list_->shown;
  shown.clear();
  resultsInPool_.clear();
  const auto poolName = [&](std::size_t poolPlace) {
    const std::size_t start = poolPlace == 0 ? 0 : poolNameEnds_[poolPlace - 1];
    return std::string_view(poolNames_).substr(start, poolNameEnds_[poolPlace] - start);
  };
  // Each result with its place in the pool, for the next narrowing query to read its name in the pool's names.
  // The matches are written to scratch storage as large as the pool (never cleared, kept from search to search),
  // then copied to the two lists, whose storage holds the pool too: no allocation, no per-match growth.
  const auto keepMatches = [&](std::size_t candidates, auto&& placeOf) {
    std::size_t* const icons = scratchIcons_.get();
    std::size_t* const places = scratchPlaces_.get();
    std::size_t kept = 0;
    for (std::size_t candidate = 0; candidate < candidates; ++candidate) {
      const std::size_t poolPlace = placeOf(candidate);
      if (!matcher_->matches(poolName(poolPlace))) continue;
      icons[kept] = pool_[poolPlace];
      places[kept] = poolPlace;
      ++kept;
    }
    shown.assign(icons, icons + kept);
    resultsInPool_.assign(places, places + kept);
  };
  bool inPool = true;
  if (samePool && wider && matcher_->narrows(*wider)) {
    // A query that narrows the one before (a letter typed at the end) can only match among its results, which are
    // in the pool's order: only those are tested.
    if (previousInPoolKnown && previousInPool_.size() == previous_.size()) {
      keepMatches(previousInPool_.size(), [&](std::size_t candidate) { return previousInPool_[candidate]; });
    } else {
      const std::vector<library::Icon>& icons = list_->library;
      for (const std::size_t index : previous_) {
        if (matcher_->matches(icons[index].name)) shown.push_back(index);
      }
      inPool = false;
    }
  } else if (!matcher_->isEmpty()) {
    keepMatches(pool_.size(), [](std::size_t candidate) { return candidate; });
  }
  resultsInPoolKnown_ = inPool;
  // Which icons are the custom ones found is worked out when a change needs it (not on every keystroke).
  found_.clear();
  foundKnown_ = false;
  return shown != previous_;
}

void SearchIconsFollower::findCustomIcons() {
  // The custom icons found close the results, newest first: the last result is the oldest of them. With every
  // string id once, a custom icon that is neither a favourite nor a recent is in the pool's last part.
  const std::vector<library::Icon>& seen = list_->library;
  const FollowedIcons& results = *list_;
  found_.assign(seen.size(), 0);
  std::size_t remaining = results.size();
  for (std::size_t i = 0; i < seen.size() && remaining > 0; ++i) {
    if (results[remaining - 1].stringId != seen[i].stringId) continue;
    if (!custom_[i] || seen[i].isFavorite || recentSet_.count(seen[i].stringId) != 0) continue;
    found_[i] = 1;
    --remaining;
  }
  head_ = remaining;
  foundKnown_ = true;
}

IconListUpdate SearchIconsFollower::update(const Inputs& inputs) {
  IconListUpdate result;
  std::vector<library::Icon>& seen = list_->library;
  const bool first = !started_;
  const bool sameContext = started_ && trimmedSearchText(std::string(inputs.searchText)) == query_ &&
                           inputs.recentStringIds == recents_ && inputs.remoteFavorites == remoteFavorites_;
  const bool sameList = started_ && inputs.iconsGeneration && generation_ == inputs.iconsGeneration;
  generation_ = inputs.iconsGeneration;
  const IconListDifference difference =
      sameList ? IconListDifference{seen.size(), 0} : iconListDifference(seen, inputs.allIcons, inputs.kept);
  const std::size_t oldEnd = seen.size() - difference.suffix;
  const std::size_t newEnd = inputs.allIcons.size() - difference.suffix;
  const bool listChanged = difference.prefix != oldEnd || difference.prefix != newEnd;
  if (sameContext && !listChanged) return result;

  // The icons that leave (by the string ids before the change) and those that come (by those after it) must all
  // be plain; the string ids are counted again for the changed icons only.
  bool plain = sameContext && repeatedStringIDs_ == 0;
  if (plain && !foundKnown_) findCustomIcons();
  if (plain) {
    for (std::size_t i = difference.prefix; i < oldEnd && plain; ++i) plain = isPlain(seen[i], stringIDs_);
  }
  const auto count = countID;
  for (std::size_t i = difference.prefix; i < oldEnd; ++i) {
    count(stringIDs_, repeatedStringIDs_, seen[i].stringId, -1);
    count(ids_, repeatedIDs_, seen[i].id, -1);
  }
  for (std::size_t i = difference.prefix; i < newEnd; ++i) {
    count(stringIDs_, repeatedStringIDs_, inputs.allIcons[i].stringId, 1);
    count(ids_, repeatedIDs_, inputs.allIcons[i].id, 1);
  }
  list_->distinctIDs = repeatedIDs_ == 0;
  if (plain && repeatedStringIDs_ == 0) {
    for (std::size_t i = difference.prefix; i < newEnd && plain; ++i) plain = isPlain(inputs.allIcons[i], stringIDs_);
  } else {
    plain = false;
  }

  std::vector<char> custom(newEnd - difference.prefix, 0);
  std::vector<char> found(newEnd - difference.prefix, 0);
  std::vector<std::size_t> foundPlaces;  // newest first
  IconListSplice splice;
  for (std::size_t i = newEnd; i-- > difference.prefix;) {
    const library::Icon& icon = inputs.allIcons[i];
    custom[i - difference.prefix] = icon.origin() == library::Icon::Origin::custom ? 1 : 0;
    if (plain && custom[i - difference.prefix] && matcher_->matches(icon.name)) {
      found[i - difference.prefix] = 1;
      foundPlaces.push_back(i);
      splice.inserted.push_back(icon);
    }
  }
  const auto at = [](auto& list, std::size_t index) { return list.begin() + static_cast<std::ptrdiff_t>(index); };
  if (plain) {
    splice.index = head_ + static_cast<std::size_t>(std::count(at(found_, oldEnd), found_.end(), 1));
    splice.removed = static_cast<std::size_t>(std::count(at(found_, difference.prefix), at(found_, oldEnd), 1));
  }
  if (listChanged) {
    seen.erase(at(seen, difference.prefix), at(seen, oldEnd));
    seen.insert(at(seen, difference.prefix), at(inputs.allIcons, difference.prefix), at(inputs.allIcons, newEnd));
    custom_.erase(at(custom_, difference.prefix), at(custom_, oldEnd));
    custom_.insert(at(custom_, difference.prefix), custom.begin(), custom.end());
    poolKnown_ = false;
  }
  if (!plain) {
    // A list that changed also moved the places of the results: they are found again over the new list.
    const bool differs = deriveWhole(inputs);
    result.whole = first || differs || listChanged;
    return result;
  }
  found_.erase(at(found_, difference.prefix), at(found_, oldEnd));
  found_.insert(at(found_, difference.prefix), found.begin(), found.end());
  // The results change here without their places in the pool: a narrowing query reads the names off the records.
  resultsInPoolKnown_ = false;
  // The places after the changed run moved by the difference of its lengths.
  std::vector<std::size_t>& shown = list_->shown;
  shown.erase(at(shown, splice.index), at(shown, splice.index + splice.removed));
  for (std::size_t& place : shown) {
    if (place >= oldEnd) place = place - oldEnd + newEnd;
  }
  // (A vector given an empty range in its middle moves its elements onto themselves: not asked to.)
  if (!foundPlaces.empty()) shown.insert(at(shown, splice.index), foundPlaces.begin(), foundPlaces.end());
  if (splice.removed > 0 || !splice.inserted.empty()) result.splice = std::move(splice);
  return result;
}

}  // namespace quillet::ui
