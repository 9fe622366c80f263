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
                                      const std::vector<library::Icon>& after) {
  IconListDifference difference;
  const std::size_t shorter = std::min(before.size(), after.size());
  while (difference.prefix < shorter && sameIconRecord(before[difference.prefix], after[difference.prefix])) {
    ++difference.prefix;
  }
  while (difference.prefix + difference.suffix < shorter &&
         sameIconRecord(before[before.size() - 1 - difference.suffix], after[after.size() - 1 - difference.suffix])) {
    ++difference.suffix;
  }
  return difference;
}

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
  icons_.clear();
  for (std::size_t i = seen_.size(); i-- > 0;) {
    if (!shows(seen_[i])) continue;
    shown_[i] = 1;
    icons_.push_back(seen_[i]);
  }
}

IconListUpdate StandaloneIconsFollower::update(const std::vector<library::Icon>& allIcons,
                                               const std::vector<library::LocalIconTheme>& themes,
                                               std::optional<std::uint64_t> iconsGeneration) {
  IconListUpdate result;
  const bool sameList = started_ && iconsGeneration && generation_ == iconsGeneration;
  generation_ = iconsGeneration;
  if (!started_ || themesChanged(themes)) {
    deriveWhole(allIcons, themes);
    result.whole = true;
    return result;
  }
  if (sameList) return result;
  const IconListDifference difference = iconListDifference(seen_, allIcons);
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

SearchIconsFollower::SearchIconsFollower() = default;
SearchIconsFollower::~SearchIconsFollower() = default;

bool SearchIconsFollower::isPlain(const library::Icon& icon, const std::unordered_map<std::string, int>& stringIDs) const {
  if (icon.isFavorite || icon.originalDownloadURL.has_value() || recentSet_.count(icon.stringId) != 0) return false;
  const auto count = stringIDs.find(icon.stringId);
  return count != stringIDs.end() && count->second == 1;
}

void SearchIconsFollower::deriveWhole(const Inputs& inputs) {
  started_ = true;
  query_ = trimmedSearchText(std::string(inputs.searchText));
  matcher_ = std::make_unique<LocalizedContainment>(query_);
  recents_ = inputs.recentStringIds;
  recentSet_ = std::unordered_set<std::string>(recents_.begin(), recents_.end());
  remoteFavorites_ = inputs.remoteFavorites;
  std::vector<library::Icon> results = matchingIcons(inputs.searchText, inputs.pool());
  icons_.assign(std::make_move_iterator(results.begin()), std::make_move_iterator(results.end()));
  // Which icons are the custom ones found is worked out when a change needs it (not on every keystroke).
  found_.clear();
  foundKnown_ = false;
}

void SearchIconsFollower::findCustomIcons() {
  // The custom icons found close the results, newest first: the last result is the oldest of them. With every
  // string id once, a custom icon that is neither a favourite nor a recent is in the pool's last part.
  found_.assign(seen_.size(), 0);
  std::size_t remaining = icons_.size();
  for (std::size_t i = 0; i < seen_.size() && remaining > 0; ++i) {
    if (icons_[remaining - 1].stringId != seen_[i].stringId) continue;
    if (!custom_[i] || seen_[i].isFavorite || recentSet_.count(seen_[i].stringId) != 0) continue;
    found_[i] = 1;
    --remaining;
  }
  head_ = remaining;
  foundKnown_ = true;
}

IconListUpdate SearchIconsFollower::update(const Inputs& inputs) {
  IconListUpdate result;
  const bool sameContext = started_ && trimmedSearchText(std::string(inputs.searchText)) == query_ &&
                           inputs.recentStringIds == recents_ && inputs.remoteFavorites == remoteFavorites_;
  const bool sameList = started_ && inputs.iconsGeneration && generation_ == inputs.iconsGeneration;
  generation_ = inputs.iconsGeneration;
  const IconListDifference difference =
      sameList ? IconListDifference{seen_.size(), 0} : iconListDifference(seen_, inputs.allIcons);
  const std::size_t oldEnd = seen_.size() - difference.suffix;
  const std::size_t newEnd = inputs.allIcons.size() - difference.suffix;
  const bool listChanged = difference.prefix != oldEnd || difference.prefix != newEnd;
  if (sameContext && !listChanged) return result;

  // The icons that leave (by the string ids before the change) and those that come (by those after it) must all
  // be plain; the string ids are counted again for the changed icons only.
  bool plain = sameContext && repeatedStringIDs_ == 0;
  if (plain && !foundKnown_) findCustomIcons();
  if (plain) {
    for (std::size_t i = difference.prefix; i < oldEnd && plain; ++i) plain = isPlain(seen_[i], stringIDs_);
  }
  const auto count = [this](const std::string& id, int by) {
    int& n = stringIDs_[id];
    if (n > 1) --repeatedStringIDs_;
    n += by;
    if (n > 1) ++repeatedStringIDs_;
    if (n == 0) stringIDs_.erase(id);
  };
  for (std::size_t i = difference.prefix; i < oldEnd; ++i) count(seen_[i].stringId, -1);
  for (std::size_t i = difference.prefix; i < newEnd; ++i) count(inputs.allIcons[i].stringId, 1);
  if (plain && repeatedStringIDs_ == 0) {
    for (std::size_t i = difference.prefix; i < newEnd && plain; ++i) plain = isPlain(inputs.allIcons[i], stringIDs_);
  } else {
    plain = false;
  }

  std::vector<char> custom(newEnd - difference.prefix, 0);
  std::vector<char> found(newEnd - difference.prefix, 0);
  IconListSplice splice;
  for (std::size_t i = newEnd; i-- > difference.prefix;) {
    const library::Icon& icon = inputs.allIcons[i];
    custom[i - difference.prefix] = icon.origin() == library::Icon::Origin::custom ? 1 : 0;
    if (plain && custom[i - difference.prefix] && matcher_->matches(icon.name)) {
      found[i - difference.prefix] = 1;
      splice.inserted.push_back(icon);
    }
  }
  const auto at = [](auto& list, std::size_t index) { return list.begin() + static_cast<std::ptrdiff_t>(index); };
  if (plain) {
    splice.index = head_ + static_cast<std::size_t>(std::count(at(found_, oldEnd), found_.end(), 1));
    splice.removed = static_cast<std::size_t>(std::count(at(found_, difference.prefix), at(found_, oldEnd), 1));
  }
  seen_.erase(at(seen_, difference.prefix), at(seen_, oldEnd));
  seen_.insert(at(seen_, difference.prefix), at(inputs.allIcons, difference.prefix), at(inputs.allIcons, newEnd));
  custom_.erase(at(custom_, difference.prefix), at(custom_, oldEnd));
  custom_.insert(at(custom_, difference.prefix), custom.begin(), custom.end());
  if (!plain) {
    deriveWhole(inputs);
    result.whole = true;
    return result;
  }
  found_.erase(at(found_, difference.prefix), at(found_, oldEnd));
  found_.insert(at(found_, difference.prefix), found.begin(), found.end());
  icons_.erase(at(icons_, splice.index), at(icons_, splice.index + splice.removed));
  // (A deque given an empty range in its middle moves its elements onto themselves: not asked to.)
  if (!splice.inserted.empty()) icons_.insert(at(icons_, splice.index), splice.inserted.begin(), splice.inserted.end());
  if (splice.removed > 0 || !splice.inserted.empty()) result.splice = std::move(splice);
  return result;
}

}  // namespace quillet::ui
