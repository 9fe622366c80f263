/*
 * Gives the icon library's plain records their behaviour: locating an icon's image, deciding which
 * favourites and themes are acceptable, wording failures, and converting to and from JSON. Image
 * text flows through locateImage, which decodes file URLs, and LibraryURL builds encoded text
 * again from the decoded path. Catalog data enters through the make functions, and stored
 * favourite lists pass through the normalized functions, which filter and drop duplicates. JSON
 * conversion is driven by the describeFields lists, and range or uniqueness rules are separate
 * calls such as isValid and validate. The functions share no mutable state, so results depend on
 * their arguments and the record itself.
 */
#include "library/LibraryRecords.h"

#include <algorithm>
#include <cctype>
#include <tuple>
#include <cstring>
#include <filesystem>
#include <set>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "library/DurableFiles.h"
#include "library/LibraryRecordFields.h"
#include "platform/Crypto.h"
#include "platform/Unicode.h"

namespace quillet::library {

using nlohmann::json;

// ---- text and location helpers -------------------------------------------------------------------------------

std::string trimmedText(std::string_view text) { return platform::unicode::trimmed(text); }

namespace {

// Decides which bytes fileURLString leaves bare. "%", "?" and "#" are absent from the set, so they
// get escaped; otherwise locateImage would read a "%" in a file name as an escape, or cut the path
// at "?" or "#".
bool isURLPathCharacter(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  // strchr also finds the terminating zero of its string, so a zero byte would count as a match
  // without the second test.
  return std::strchr("!$&'()*+,-./:=@_~", c) != nullptr && c != '\0';
}

// Gives 0 to 15 for a hex digit in either case and -1 for other characters, which the caller tests
// before combining two digits.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes percent escapes; nothing when an escape is malformed or a character may not stand in a URL. The path
// is a view of the text itself when it holds no escape, else of `decoded`, which then holds the decoded bytes.
std::optional<std::string_view> percentDecodedURLPath(std::string_view text, std::string& decoded) {
  // Admits printable ASCII from 0x21 to 0x7E apart from the listed delimiters. Spaces, control
  // bytes and raw UTF-8 bytes are refused and have to arrive as escapes.
  const auto standsInURL = [](unsigned char c) {
    return c > 0x20 && c < 0x7f && c != '"' && c != '<' && c != '>' && c != '\\' && c != '^' && c != '`' && c != '{' &&
           c != '|' && c != '}';
  };
  // Checks the stretch before the first escape without copying it. Text with no escape is returned
  // as a view of the input, and `decoded` is then left untouched.
  std::size_t plain = 0;
  while (plain < text.size() && text[plain] != '%') {
    if (!standsInURL(static_cast<unsigned char>(text[plain]))) return std::nullopt;
    ++plain;
  }
  if (plain == text.size()) return text;
  // The prefix has already been checked, so it is copied as a block; assign also clears whatever
  // an earlier use left in the buffer.
  decoded.assign(text.substr(0, plain));
  for (std::size_t i = plain; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // An escape needs two characters after the "%". For "%4" the size is 2 and i + 2 is 2, so it
      // is refused; for "%41" the size is 3 and decoding goes on.
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = hexValue(text[i + 1]);
      const int low = hexValue(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      // "%2F" gives 2 * 16 + 15 = 47, which is "/". The decoded byte is not put through
      // standsInURL, which is how spaces and UTF-8 names come through.
      decoded.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else if (!standsInURL(static_cast<unsigned char>(c))) {
      return std::nullopt;
    } else {
      decoded.push_back(c);
    }
  }
  // This view points into the caller's buffer, so it lasts only while that string is alive and
  // unchanged.
  return std::string_view(decoded);
}

// Tests the general category against letters, marks and numbers. Marks are included so that text
// written with combining signs still counts as alphanumeric.
bool isAlphanumericScalar(UChar32 c) {
  const std::int32_t mask = U_GET_GC_MASK(c);
  return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

}  // namespace

// Works byte by byte, so a UTF-8 character becomes one escape per byte: a space gives "%20" and
// "é" (C3 A9) gives "%C3%A9". The loop variable is unsigned so that c >> 4 stays within 0 to 15 as
// an index into the digits.
std::string fileURLString(std::string_view absolutePath) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : absolutePath) {
    if (isURLPathCharacter(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xf]);
    }
  }
  return out;
}

// The path is taken as it stands, without resolving "." or "..". The text has to be built before
// the path is moved away, or it would be made from an emptied string.
LibraryURL LibraryURL::file(std::string path) {
  LibraryURL url;
  url.isFile = true;
  url.text = fileURLString(path);
  url.path = std::move(path);
  return url;
}

// Goes through file() so that the text is rebuilt with the path. Equality compares the text, so
// changing the path alone would leave two equal locations unequal.
LibraryURL LibraryURL::standardized() const {
  if (!isFile) return *this;
  return file(standardizedPath(path));
}

// Standardises first, so a trailing "/" does not count as a level: "/a/b/" becomes "/a/b" and
// gives "/a". For "/a" the slash is at 0 and the root is returned rather than an empty string; a
// path with no slash gives an empty string.
std::string LibraryURL::parentPath() const {
  const std::string normal = standardizedPath(path);
  const auto slash = normal.rfind('/');
  if (slash == std::string::npos) return std::string();
  if (slash == 0) return "/";
  return normal.substr(0, slash);
}

// Unlike parentPath this does not resolve "..", it just drops trailing slashes: "/a/b/" gives "b".
// The root keeps its single slash in the loop, so its last component is empty.
std::string LibraryURL::lastPathComponent() const {
  std::string normal = path;
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  const auto slash = normal.rfind('/');
  return slash == std::string::npos ? normal : normal.substr(slash + 1);
}

// Takes what follows the last dot, so "a.tar.gz" gives "gz". A name whose last dot comes first or
// last, such as ".png" or "a.", has no extension.
std::string LibraryURL::pathExtension() const {
  const std::string last = lastPathComponent();
  const auto dot = last.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == last.size()) return std::string();
  return last.substr(dot + 1);
}

// The length limit is applied after lower-casing and counts user-perceived characters, not bytes,
// so ten accented letters still pass.
std::string managedFileExtension(std::string_view pathExtension) {
  const std::string lower = platform::unicode::lowercased(pathExtension);
  if (lower.empty() || platform::unicode::graphemeCount(lower) > 10) return "img";
  std::int32_t offset = 0;
  const auto length = static_cast<std::int32_t>(lower.size());
  while (offset < length) {
    UChar32 c = 0;
    // U8_NEXT moves the offset past one character and sets c negative for malformed UTF-8, so the
    // sign is tested before the category lookup.
    U8_NEXT(lower.data(), offset, length, c);
    if (c < 0 || !isAlphanumericScalar(c)) return "img";
  }
  return lower;
}

// ---- icons ----------------------------------------------------------------------------------------------------

namespace {

// Whether the icon set names the catalog ("api" or "marketplace", trimmed, in any case). An ASCII name that needs
// no trimming is compared byte by byte; any other goes through the Unicode trim and lower-casing.
bool namesCatalogSet(const std::string& set) {
  // Only the first and last bytes need to be above the space and below DEL: with such ends there
  // is nothing to trim, whatever ASCII stands between them.
  const auto isPlainASCII = [](unsigned char c) { return c > 0x20 && c < 0x7F; };
  // all_of is true for an empty string, so the emptiness test must come before front() and back()
  // are read.
  if (std::all_of(set.begin(), set.end(), [](unsigned char c) { return c < 0x80; }) && !set.empty() &&
      isPlainASCII(static_cast<unsigned char>(set.front())) && isPlainASCII(static_cast<unsigned char>(set.back()))) {
    // The sizes are compared first because std::equal takes its length from the set and would
    // otherwise read past a shorter word. `word` must already be lower case, since only the set's
    // characters are lowered.
    const auto equalsLowercase = [&set](std::string_view word) {
      return set.size() == word.size() && std::equal(set.begin(), set.end(), word.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
             });
    };
    return equalsLowercase("api") || equalsLowercase("marketplace");
  }
  // Reached for empty, non-ASCII or padded names: " API " is trimmed to "API", lowered to "api"
  // and matches.
  const std::string lowered = platform::unicode::lowercased(trimmedText(set));
  return lowered == "api" || lowered == "marketplace";
}

// Where a local image URL string points: a file path (decoded), or a web address (isFile false, no path). The
// path is a view of the text, or of `decoded` when it had to be decoded.
struct ImageLocation {
  bool isFile = true;
  std::string_view path;
};

std::optional<ImageLocation> locateImage(std::string_view text, std::string& decoded) {
  if (text.starts_with("file://")) {
    const std::string_view rest = text.substr(7);
    // Authority up to the next "/", then the path up to a query or fragment.
    const auto slash = rest.find('/');
    if (slash != std::string_view::npos) {
      std::string_view pathPart = rest.substr(slash);
      const auto end = std::find_if(pathPart.begin(), pathPart.end(), [](char c) { return c == '?' || c == '#'; });
      pathPart = pathPart.substr(0, static_cast<std::size_t>(end - pathPart.begin()));
      if (auto path = percentDecodedURLPath(pathPart, decoded); path && !path->empty()) {
        return ImageLocation{true, *path};
      }
    }
    return ImageLocation{true, rest};
  }
  if (text.starts_with("http")) {
    // A web address: it must at least be a well-formed absolute URL.
    const auto colon = text.find(':');
    // `decoded` serves here as scratch space for the check; its contents are not part of the
    // result. Text that starts with "http" but has no colon gives no location.
    if (colon == std::string_view::npos || !percentDecodedURLPath(text.substr(colon + 1), decoded)) return std::nullopt;
    for (std::size_t i = 0; i < colon; ++i) {
      const char c = text[i];
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    // The empty path marks a web address, which callers can tell apart from the missing result for
    // malformed text.
    return ImageLocation{false, {}};
  }
  // A plain path is not percent-decoded, so a "%20" in it stays as three characters of the file
  // name.
  return ImageLocation{true, text};
}

}  // namespace

// The order settles overlaps: the built-in flag wins over a download address, and a non-blank
// address wins over the set's name. An address of spaces alone counts as absent.
Icon::Origin Icon::origin() const {
  if (isBuiltIn) return Origin::builtIn;
  if (originalDownloadURL && !trimmedText(*originalDownloadURL).empty()) return Origin::downloaded;
  if (namesCatalogSet(iconSet)) return Origin::downloaded;
  return Origin::custom;
}

std::optional<LibraryURL> Icon::localImageURL() const {
  if (!localImageURLString) return std::nullopt;
  std::string decoded;
  const std::optional<ImageLocation> location = locateImage(*localImageURLString, decoded);
  if (!location) return std::nullopt;
  // The URL text is encoded anew from the decoded path, so it can differ from the stored string,
  // for instance when that was a plain path. A web address keeps its stored text below.
  if (location->isFile) return LibraryURL::file(std::string(location->path));
  LibraryURL url;
  url.isFile = false;
  url.text = *localImageURLString;
  return url;
}

// Copies the view into a string because the local buffer it may point to ends with this call.
std::optional<std::string> Icon::localImagePath() const {
  std::string decoded;
  const std::optional<std::string_view> path = localImagePath(decoded);
  if (!path) return std::nullopt;
  return std::string(*path);
}

std::optional<std::string_view> Icon::localImagePath(std::string& decoded) const {
  if (!localImageURLString) return std::nullopt;
  const std::optional<ImageLocation> location = locateImage(*localImageURLString, decoded);
  if (!location) return std::nullopt;
  // The view outlives the local `location` because it refers to the member string or to the
  // caller's buffer, not to the struct.
  return location->path;
}

// ---- favourites -----------------------------------------------------------------------------------------------

std::optional<std::string> sanitizedText(std::string_view text, std::size_t maxBytes) {
  // Trimming comes first, so outer white space does not count towards the byte limit, and text
  // made of white space alone is refused as empty.
  std::string trimmed = trimmedText(text);
  if (trimmed.empty() || trimmed.size() > maxBytes || containsControlCharacter(trimmed)) return std::nullopt;
  return trimmed;
}

// Compares the same four fields as the defaulted equality, so two identities are equivalent in an
// ordered container exactly when they are equal. Identities without a catalog key sort first.
bool RemoteIconFavorite::Identity::operator<(const Identity& other) const {
  return std::tie(hasCatalogKey, themeID, key, iconID) <
         std::tie(other.hasCatalogKey, other.themeID, other.key, other.iconID);
}

// Both ids must be at least 1, and the name and both addresses must survive sanitizedText, or
// there is no favourite.
std::optional<RemoteIconFavorite> RemoteIconFavorite::make(const RemoteIcon& icon) {
  if (icon.id < 1 || icon.themeId < 1) return std::nullopt;
  auto name = sanitizedText(icon.name, 512);
  auto download = sanitizedText(icon.downloadUrl, 4096);
  auto thumbnail = sanitizedText(icon.thumbnailUrl, 4096);
  if (!name || !download || !thumbnail) return std::nullopt;
  RemoteIconFavorite favorite;
  // A catalog key that fails the check is dropped rather than refusing the icon; the favourite is
  // then identified by its icon id.
  if (icon.catalogKey) favorite.catalogKey = sanitizedText(*icon.catalogKey, 512);
  favorite.iconID = icon.id;
  favorite.name = std::move(*name);
  favorite.downloadURL = std::move(*download);
  favorite.thumbnailURL = std::move(*thumbnail);
  favorite.themeID = icon.themeId;
  return favorite;
}

// Fills either the key or the icon id and leaves the other at its default. Two favourites with the
// same theme and key therefore have equal identities even when their icon ids differ.
RemoteIconFavorite::Identity RemoteIconFavorite::identity() const {
  Identity identity;
  identity.themeID = themeID;
  if (catalogKey) {
    identity.hasCatalogKey = true;
    identity.key = *catalogKey;
  } else {
    identity.iconID = iconID;
  }
  return identity;
}

// Looser than comparing identities: when either side lacks a key, the icon ids decide. A favourite
// with key "a" and icon 5 matches a keyless one with icon 5 in the same theme, though their
// identities differ.
bool RemoteIconFavorite::matches(const RemoteIconFavorite& other) const {
  if (catalogKey && other.catalogKey) return themeID == other.themeID && *catalogKey == *other.catalogKey;
  return themeID == other.themeID && iconID == other.iconID;
}

// Copies without checking, so an unacceptable name or count is found by isValid(), not here.
ThemeFavorite ThemeFavorite::make(const RemoteTheme& theme) {
  ThemeFavorite favorite;
  favorite.id = theme.id;
  favorite.name = theme.name;
  favorite.iconCount = theme.iconCount;
  favorite.previewURL = theme.previewUrl;
  if (theme.previewUrls) {
    // Keeps at most the first four addresses, the limit isValid() enforces: six in the catalog
    // become four, two stay two.
    const auto count = std::min<std::size_t>(4, theme.previewUrls->size());
    favorite.previewURLs.assign(theme.previewUrls->begin(), theme.previewUrls->begin() + count);
  }
  return favorite;
}

// The address list is assigned even when empty, so a theme whose list was absent before make()
// comes back with an empty list.
RemoteTheme ThemeFavorite::catalogThemeSummary() const {
  RemoteTheme theme;
  theme.id = id;
  theme.name = name;
  theme.iconCount = iconCount;
  theme.previewUrl = previewURL;
  theme.previewUrls = previewURLs;
  return theme;
}

// Negative ids pass, zero does not. The count may be 0 to 100000 inclusive, and address lengths
// are in bytes.
bool ThemeFavorite::isValid() const {
  if (id == 0 || !isAcceptableThemeName(name)) return false;
  if (iconCount < 0 || iconCount > 100000) return false;
  if (previewURLs.size() > 4) return false;
  if (previewURL && previewURL->size() > 4096) return false;
  return std::all_of(previewURLs.begin(), previewURLs.end(), [](const auto& url) { return url.size() <= 4096; });
}

// Rebuilds each entry under the same rules as make() and keeps the first of matching entries, in
// input order. The limit applies to the input before filtering, so refused entries within the
// first 2000 use up places and later ones do not move up.
std::vector<RemoteIconFavorite> normalizedRemoteFavorites(const std::vector<RemoteIconFavorite>& favorites) {
  std::vector<RemoteIconFavorite> kept;
  const auto count = std::min(favorites.size(), kMaximumFavorites);
  for (std::size_t i = 0; i < count; ++i) {
    const auto& entry = favorites[i];
    if (entry.iconID < 1 || entry.themeID < 1) continue;
    auto name = sanitizedText(entry.name, 512);
    auto download = sanitizedText(entry.downloadURL, 4096);
    auto thumbnail = sanitizedText(entry.thumbnailURL, 4096);
    if (!name || !download || !thumbnail) continue;
    RemoteIconFavorite rebuilt;
    if (entry.catalogKey) rebuilt.catalogKey = sanitizedText(*entry.catalogKey, 512);
    rebuilt.iconID = entry.iconID;
    rebuilt.name = std::move(*name);
    rebuilt.downloadURL = std::move(*download);
    rebuilt.thumbnailURL = std::move(*thumbnail);
    rebuilt.themeID = entry.themeID;
    // Compares the cleaned entry, so keys that differ in outer white space still match. matches()
    // is not a consistent equality across keyed and keyless entries, so a set keyed by identity
    // would keep pairs this search drops. The cost is quadratic: 2000 distinct entries need
    // 1,999,000 comparisons.
    const bool duplicate =
        std::any_of(kept.begin(), kept.end(), [&](const auto& other) { return other.matches(rebuilt); });
    if (!duplicate) kept.push_back(std::move(rebuilt));
  }
  return kept;
}

// Keeps valid entries unchanged and in order, the first one for each id, again looking at no more
// than the first 2000 inputs.
std::vector<ThemeFavorite> normalizedThemeFavorites(const std::vector<ThemeFavorite>& favorites) {
  std::vector<ThemeFavorite> kept;
  std::set<std::int64_t> ids;
  const auto count = std::min(favorites.size(), kMaximumFavorites);
  for (std::size_t i = 0; i < count; ++i) {
    // Validity is tested before the id is recorded, so a broken entry does not block a later valid
    // one with the same id.
    if (!favorites[i].isValid()) continue;
    if (!ids.insert(favorites[i].id).second) continue;
    kept.push_back(favorites[i]);
  }
  return kept;
}

// ---- local themes ---------------------------------------------------------------------------------------------

LocalLibraryError LocalLibraryError::invalidImage(const std::string& entry) {
  // The entry goes into the sentence and is also kept apart, so callers can read it through
  // entry() without parsing the message.
  return LocalLibraryError(Kind::invalidImage, "Couldn\u2019t read the icon for " + entry + ". Choose a valid local image.",
                           entry);
}
LocalLibraryError LocalLibraryError::invalidTheme() {
  return LocalLibraryError(Kind::invalidTheme, "The theme needs a name and a unique app bundle ID for each icon.");
}
LocalLibraryError LocalLibraryError::missingTheme() {
  return LocalLibraryError(Kind::missingTheme, "This local theme no longer exists. Refresh the library and try again.");
}
LocalLibraryError LocalLibraryError::cannotSave(const SaveFailureCause& cause) {
  return LocalLibraryError(
      Kind::cannotSave,
      librarySaveFailureSentence("Couldn\u2019t save to the local library", cause,
                                 "Couldn\u2019t save to the local library. Check available disk space and try again."));
}

// `couldNot` must come without a closing full stop, as the reason is appended to it. cause.name is
// read for an unusable entry alone.
std::string librarySaveFailureSentence(const std::string& couldNot, const SaveFailureCause& cause,
                                       const std::string& fallback) {
  switch (cause.kind) {
    case SaveFailureCause::Kind::lockBusy:
      return couldNot + " because another window or process is using it. Try again in a moment.";
    case SaveFailureCause::Kind::changedElsewhere:
      return couldNot + " because it changed in another window or process. Try again.";
    case SaveFailureCause::Kind::unusableEntry:
      return couldNot + " because \u201c" + cause.name + "\u201d is not a file or folder " + appDisplayName() +
             " can use. Move it out of the way and try again.";
    // These cases leave the switch for the fallback. They are listed instead of using a default,
    // so compilers that warn about unhandled enumerators can point out a newly added kind.
    case SaveFailureCause::Kind::diskFull:
    case SaveFailureCause::Kind::other:
      break;
  }
  return fallback;
}
LocalLibraryError LocalLibraryError::tooLarge() {
  // The 512 is typed into the sentence and equals kMaximumLocalThemeEntries; a change to that
  // limit needs this text changed too.
  return LocalLibraryError(Kind::tooLarge, "This theme is too large. Import up to 512 icons and 256 MB at a time.");
}

// Trimming serves just to refuse blank names. Length and control characters are judged on the name
// as given, so " A " is accepted with its spaces.
bool isAcceptableThemeName(std::string_view name) {
  if (trimmedText(name).empty()) return false;
  if (name.size() > 512) return false;
  return !containsControlCharacter(std::string(name));
}

// Requires at least one dot, at most 255 bytes, and non-empty pieces of ASCII letters, digits and
// hyphens. "com.example" passes; "com", ".a" and "com..a" do not.
bool isAcceptableThemeBundleIdentifier(std::string_view identifier) {
  if (identifier.size() > 255 || identifier.find('.') == std::string_view::npos) return false;
  std::size_t start = 0;
  while (true) {
    const auto dot = identifier.find('.', start);
    // After a trailing dot, start equals the size, which substr allows and answers with an empty
    // piece, so "a." is refused on the next line.
    const auto piece = identifier.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (piece.empty()) return false;
    for (char c : piece) {
      const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

bool LocalIconTheme::Entry::isValid() const {
  return isAcceptableThemeBundleIdentifier(bundleIdentifier) && !iconStringID.empty();
}

namespace {

// A template so that stored themes and imports, whose entry types differ, share one check.
// Identifiers are compared byte by byte, so "com.A" and "com.a" count as distinct.
template <class Entries>
bool bundleIdentifiersDistinct(const Entries& entries) {
  std::set<std::string> seen;
  for (const auto& entry : entries) {
    if (!seen.insert(entry.bundleIdentifier).second) return false;
  }
  return true;
}

}  // namespace

// Local themes have negative ids and a version of at least 1. The entry count is limited to 1 to
// 512 before the set of identifiers is built, which bounds that work.
bool LocalIconTheme::isValid() const {
  if (id >= 0 || version <= 0 || !isAcceptableThemeName(name)) return false;
  if (entries.empty() || entries.size() > kMaximumLocalThemeEntries) return false;
  if (!bundleIdentifiersDistinct(entries)) return false;
  return std::all_of(entries.begin(), entries.end(), [](const Entry& entry) { return entry.isValid(); });
}

// Throws the same error whichever rule is broken. The image path is checked just for being
// non-empty; whether it can be read is not tested here.
void LocalThemeImport::validate() const {
  if (!isAcceptableThemeName(name)) throw LocalLibraryError::invalidTheme();
  if (entries.empty() || entries.size() > kMaximumLocalThemeEntries) throw LocalLibraryError::invalidTheme();
  // An absent id is accepted; a given one must be negative, matching LocalIconTheme::isValid().
  if (localThemeID && *localThemeID >= 0) throw LocalLibraryError::invalidTheme();
  if (!bundleIdentifiersDistinct(entries)) throw LocalLibraryError::invalidTheme();
  for (const auto& entry : entries) {
    if (!isAcceptableThemeBundleIdentifier(entry.bundleIdentifier) || !isAcceptableThemeName(entry.name) ||
        entry.imagePath.empty()) {
      throw LocalLibraryError::invalidTheme();
    }
  }
}

// ---- JSON -----------------------------------------------------------------------------------------------------
//
// Every record is read and written from its one field list (LibraryRecordFields.h).

namespace {

namespace reader = platform::json;
using reader::CodingPath;

// One record read by the platform's reader, a failure given as this codec's error.
template <class T>
T fromJson(const json& value) {
  // The read is passed as a lambda so that it runs inside reportedAs, where its failure can be
  // translated.
  return reader::reportedAs<JsonFormatError>([&] { return reader::decodeValue<T>(value); });
}

}  // namespace

// Upper-casing matters because icons are compared by the exact bytes of their id: "ab..." and
// "AB..." would otherwise be two icons. The write side of this shape does no such conversion, so
// an id set in code must already be upper case.
void UUIDTextShape::decode(const json& j, const CodingPath& path, std::string& out) {
  const std::string text = reader::decodeValue<std::string>(j, path);
  if (!platform::isUUIDString(text)) reader::dataCorrupted(path, "invalid UUID text");
  out = text;
  // The unsigned parameter keeps the argument within the range std::toupper accepts.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
}

// These overloads name no fields. A field added to a record reaches both directions through its
// describeFields list, and one left out of that list is neither written nor read.
json toJson(const ThemeAssetProvenance& value) { return reader::fields::recordJson(value); }
json toJson(const Icon& value) { return reader::fields::recordJson(value); }
json toJson(const PendingIconImport& value) { return reader::fields::recordJson(value); }
json toJson(const RemoteIconFavorite& value) { return reader::fields::recordJson(value); }
json toJson(const ThemeFavorite& value) { return reader::fields::recordJson(value); }
json toJson(const LocalIconTheme::Entry& value) { return reader::fields::recordJson(value); }
json toJson(const LocalIconTheme& value) { return reader::fields::recordJson(value); }
json toJson(const LocalThemeImport::Entry& value) { return reader::fields::recordJson(value); }
json toJson(const LocalThemeImport& value) { return reader::fields::recordJson(value); }

// Failures leave these overloads as the platform's DecodingError, with the path naming the value;
// the FromJson functions below report JsonFormatError instead.
void decode(const json& j, const CodingPath& path, ThemeAssetProvenance& out) { reader::fields::decodeRecord(j, path, out); }
void decode(const json& j, const CodingPath& path, Icon& out) { reader::fields::decodeRecord(j, path, out); }
void decode(const json& j, const CodingPath& path, PendingIconImport& out) { reader::fields::decodeRecord(j, path, out); }
void decode(const json& j, const CodingPath& path, RemoteIconFavorite& out) { reader::fields::decodeRecord(j, path, out); }
void decode(const json& j, const CodingPath& path, ThemeFavorite& out) { reader::fields::decodeRecord(j, path, out); }
void decode(const json& j, const CodingPath& path, LocalIconTheme::Entry& out) {
  reader::fields::decodeRecord(j, path, out);
}
void decode(const json& j, const CodingPath& path, LocalIconTheme& out) { reader::fields::decodeRecord(j, path, out); }
void decode(const json& j, const CodingPath& path, LocalThemeImport::Entry& out) {
  reader::fields::decodeRecord(j, path, out);
}
// Reading checks the form of the fields; validate() is a separate step for whoever uses the
// import.
void decode(const json& j, const CodingPath& path, LocalThemeImport& out) { reader::fields::decodeRecord(j, path, out); }

json iconsToJson(const std::vector<Icon>& icons) {
  // Starting from an array makes an empty list come out as [] instead of null, which a default
  // json value would give.
  json out = json::array();
  for (const auto& icon : icons) out.push_back(toJson(icon));
  return out;
}

ThemeAssetProvenance provenanceFromJson(const json& object) { return fromJson<ThemeAssetProvenance>(object); }
Icon iconFromJson(const json& object) { return fromJson<Icon>(object); }
PendingIconImport pendingImportFromJson(const json& object) { return fromJson<PendingIconImport>(object); }
RemoteIconFavorite remoteFavoriteFromJson(const json& object) { return fromJson<RemoteIconFavorite>(object); }
ThemeFavorite themeFavoriteFromJson(const json& object) { return fromJson<ThemeFavorite>(object); }
LocalIconTheme localThemeFromJson(const json& object) { return fromJson<LocalIconTheme>(object); }
LocalThemeImport localThemeImportFromJson(const json& object) { return fromJson<LocalThemeImport>(object); }
std::vector<Icon> iconsFromJson(const json& array) { return fromJson<std::vector<Icon>>(array); }

}  // namespace quillet::library
