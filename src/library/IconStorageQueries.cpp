// IconStorage: the library queries (look-ups, standalone, recent and searchable icons, the image match, favourites).
#include "library/IconStorage.h"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>
#include <sys/stat.h>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "library/DurableFiles.h"
#include "library/ImageValidation.h"
#include "library/LibraryLog.h"
#include "platform/Crypto.h"
#include "platform/Json.h"
#include "platform/Paths.h"
#include "platform/Unicode.h"
#include "platform/UserDefaults.h"


namespace quillet::library {

namespace {

// The name key of the image match: folded case and diacritics, only letters, marks and digits kept.
std::string nameKey(const std::string& name) {
  // Folding comes first, so the filter below works on the folded text: "My-Icon 2" becomes
  // "my-icon 2" and then the key "myicon2".
  const std::string folded = platform::unicode::foldCaseAndDiacritics(name);
  std::string key;
  std::int32_t offset = 0;
  const auto length = static_cast<std::int32_t>(folded.size());
  while (offset < length) {
    const std::int32_t start = offset;
    UChar32 c = 0;
    U8_NEXT(folded.data(), offset, length, c);
    // U8_NEXT gives a negative value for malformed UTF-8 but still advances the offset, so the bad
    // bytes are skipped and the loop ends.
    if (c < 0) continue;
    if ((U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0) {
      key.append(folded, static_cast<std::size_t>(start), static_cast<std::size_t>(offset - start));
    }
  }
  return key;
}

}  // namespace

// ---- queries --------------------------------------------------------------------------------------------------

std::optional<Icon> IconStorage::iconForStringID(const std::string& stringId) const {
  // The first match in list order wins if several icons share a string id.
  for (const auto& icon : allIcons_) {
    if (icon.stringId == stringId) return icon;
  }
  return std::nullopt;
}

std::vector<Icon> IconStorage::standaloneIcons() const {
  std::vector<Icon> out;
  forEachStandaloneIcon([&out](const Icon& icon) { out.push_back(icon); });
  return out;
}

// Visits custom icons that no local theme entry names, from the end of the list to its start. The
// visitor gets references into allIcons_, so it must not change that list.
void IconStorage::forEachStandaloneIcon(const std::function<void(const Icon&)>& visit) const {
  std::set<std::string> used;
  for (const auto& theme : localThemes_) {
    for (const auto& entry : theme.entries) used.insert(entry.iconStringID);
  }
  for (auto it = allIcons_.rbegin(); it != allIcons_.rend(); ++it) {
    if (it->origin() == Icon::Origin::custom && !used.count(it->stringId)) visit(*it);
  }
}

std::vector<Icon> IconStorage::recentIcons() const {
  std::vector<Icon> out;
  for (const auto& id : recentStringIds_) {
    // An id that no longer has an icon is passed over, so the result can be shorter than the
    // stored list.
    if (auto icon = iconForStringID(id)) out.push_back(std::move(*icon));
  }
  return out;
}

std::vector<Icon> IconStorage::searchableIcons() const {
  // The order of the pool sets the order of the result: recents, then favourites, then custom
  // icons. An icon found in several groups keeps its earliest place.
  std::vector<Icon> pool = recentIcons();
  for (auto& icon : favoriteItems()) pool.push_back(std::move(icon));
  for (auto& icon : customIcons()) pool.push_back(std::move(icon));
  std::vector<Icon> out;
  std::set<std::string> seen;
  for (auto& icon : pool) {
    if (seen.insert(icon.stringId).second) out.push_back(std::move(icon));
  }
  return out;
}

void IconStorage::addToRecents(const Icon& icon) {
  if (refusesWrites()) return;
  // Only the string id is stored; recentIcons looks the icon up again on each call.
  setRecentStringIds(recentStringIDsWithFirst(icon.stringId));
  save();
}

// Returns other downloaded images whose icon name has the same key, in library order and without
// repeating a path.
std::vector<LibraryURL> IconStorage::iconsMatchingImage(const std::string& name, const LibraryURL& imageURL) const {
  std::vector<LibraryURL> out;
  const std::string key = nameKey(name);
  // A name of punctuation alone has an empty key and would otherwise match every other icon with
  // such a name.
  if (key.empty()) return out;
  // Paths are compared in standardized form, so a different spelling of the given image's path
  // does not return that image itself.
  const std::string excluded = imageURL.standardized().path;
  std::set<std::string> seen;
  for (const auto& icon : allIcons_) {
    if (icon.origin() != Icon::Origin::downloaded) continue;
    if (nameKey(icon.name) != key) continue;
    auto url = icon.localImageURL();
    if (!url) continue;
    const LibraryURL standard = url->standardized();
    if (standard.path == excluded) continue;
    if (!seen.insert(standard.path).second) continue;
    // Reading the file is the costly test, so it comes after the cheap ones; an icon whose image
    // cannot be read is left out.
    if (!readManagedImageData(icon)) continue;
    out.push_back(standard);
    // The search stops at 24 results, which also limits the number of files read once matches are
    // plentiful.
    if (out.size() == 24) break;
  }
  return out;
}

// An icon counts when its own flag is set or when its trimmed download URL is among the remote
// favourites. One that meets both conditions is still listed once.
std::vector<Icon> IconStorage::favoriteItems() const {
  std::set<std::string> urls;
  for (const auto& favorite : remoteFavorites_) urls.insert(favorite.downloadURL);
  std::vector<Icon> out;
  for (const auto& icon : allIcons_) {
    bool remote = false;
    if (icon.originalDownloadURL) {
      const std::string trimmed = trimmedText(*icon.originalDownloadURL);
      // The empty text is ruled out first, so an icon with a blank URL cannot match a favourite.
      remote = !trimmed.empty() && urls.count(trimmed);
    }
    if (icon.isFavorite || remote) out.push_back(icon);
  }
  return out;
}

std::vector<RemoteIcon> IconStorage::remoteFavoriteIcons() const {
  std::vector<RemoteIcon> out;
  for (const auto& favorite : remoteFavorites_) {
    RemoteIcon icon;
    icon.catalogKey = favorite.catalogKey;
    icon.id = favorite.iconID;
    icon.name = favorite.name;
    icon.downloadUrl = favorite.downloadURL;
    icon.thumbnailUrl = favorite.thumbnailURL;
    icon.themeId = favorite.themeID;
    out.push_back(std::move(icon));
  }
  return out;
}

bool IconStorage::isThemeFavorite(std::int64_t themeID) const {
  return std::any_of(themeFavorites_.begin(), themeFavorites_.end(),
                     [&](const ThemeFavorite& favorite) { return favorite.id == themeID; });
}

bool IconStorage::isRemoteFavoriteEntry(const Icon& given) const {
  // The argument may be an outdated copy, so the stored icon with the same id decides; the
  // argument itself is used only when the library has none.
  const Icon* icon = &given;
  for (const auto& candidate : allIcons_) {
    if (candidate.id == given.id) {
      icon = &candidate;
      break;
    }
  }
  if (icon->isFavorite) return true;
  if (!icon->originalDownloadURL) return false;
  const std::string trimmed = trimmedText(*icon->originalDownloadURL);
  if (trimmed.empty()) return false;
  return std::any_of(remoteFavorites_.begin(), remoteFavorites_.end(),
                     [&](const RemoteIconFavorite& favorite) { return favorite.downloadURL == trimmed; });
}

bool IconStorage::isRemoteIconFavorite(const RemoteIcon& catalogIcon) const {
  // Without a record there is nothing to compare, and the answer is no.
  auto record = RemoteIconFavorite::make(catalogIcon);
  if (!record) return false;
  if (std::any_of(remoteFavorites_.begin(), remoteFavorites_.end(),
                  [&](const RemoteIconFavorite& stored) { return stored.matches(*record); })) {
    return true;
  }
  // A catalogue icon also counts as a favourite when a library icon downloaded from the same URL
  // carries the flag, even with no remote favourite stored.
  return std::any_of(allIcons_.begin(), allIcons_.end(), [&](const Icon& icon) {
    if (!icon.isFavorite || !icon.originalDownloadURL) return false;
    const std::string trimmed = trimmedText(*icon.originalDownloadURL);
    return !trimmed.empty() && trimmed == record->downloadURL;
  });
}

}  // namespace quillet::library
