// The panel's search on ICU: queries and names are brought to one composed, case-folded form under the current
// locale and compared by substring, accepting only matches that begin and end on grapheme boundaries.
#include "ui/model/LibrarySearch.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>


namespace quillet::ui {
namespace {

bool isASCII(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

const icu::Normalizer2& nfc() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* instance = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status) || instance == nullptr) throw std::runtime_error("ICU NFC data is unavailable");
  return *instance;
}

}  // namespace

struct LocalizedContainment::Impl {
  icu::Locale locale;
  bool isTurkic = false;
  std::string asciiQuery;  // lower-cased, when the query is ASCII and the locale folds ASCII plainly
  bool hasASCIIQuery = false;
  icu::UnicodeString foldedQuery;
  // Made on the first text that needs it (an ASCII query over ASCII names never does).
  mutable std::unique_ptr<icu::BreakIterator> graphemes;

  icu::BreakIterator& graphemeIterator() const {
    if (!graphemes) {
      UErrorCode status = U_ZERO_ERROR;
      graphemes.reset(icu::BreakIterator::createCharacterInstance(locale, status));
      if (U_FAILURE(status) || !graphemes) {
        graphemes.reset();
        throw std::runtime_error("ICU break iteration is unavailable");
      }
    }
    return *graphemes;
  }

  icu::UnicodeString fold(std::string_view text) const {
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) throw std::length_error("The text is too long.");
    icu::UnicodeString value =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    UErrorCode status = U_ZERO_ERROR;
    value = nfc().normalize(value, status);
    value.toLower(locale);
    value.foldCase(isTurkic ? U_FOLD_CASE_EXCLUDE_SPECIAL_I : U_FOLD_CASE_DEFAULT);
    value = nfc().normalize(value, status);
    if (U_FAILURE(status)) return {};
    return value;
  }

  bool matchesFolded(const icu::UnicodeString& text) const {
    const int32_t length = foldedQuery.length();
    int32_t from = 0;
    bool boundariesReady = false;
    while (true) {
      const int32_t at = text.indexOf(foldedQuery, from);
      if (at < 0) return false;
      icu::BreakIterator& boundaries = graphemeIterator();
      if (!boundariesReady) {
        boundaries.setText(text);
        boundariesReady = true;
      }
      if (boundaries.isBoundary(at) && boundaries.isBoundary(at + length)) return true;
      from = at + 1;
    }
  }
};

LocalizedContainment::LocalizedContainment(std::string_view query, std::optional<std::string> locale)
    : impl_(std::make_unique<Impl>()) {
  impl_->locale = locale ? icu::Locale::createFromName(locale->c_str()) : icu::Locale::getDefault();
  const char* language = impl_->locale.getLanguage();
  impl_->isTurkic = std::strcmp(language, "tr") == 0 || std::strcmp(language, "az") == 0;
  if (!impl_->isTurkic && isASCII(query)) {
    impl_->hasASCIIQuery = true;
    impl_->asciiQuery.reserve(query.size());
    for (char c : query) impl_->asciiQuery.push_back(asciiLower(c));
  }
  impl_->foldedQuery = impl_->fold(query);
  // A query that is not plain ASCII meets the grapheme test on most texts: its iterator is made now (and an ICU
  // without break data is found out here, as before).
  if (!impl_->hasASCIIQuery) impl_->graphemeIterator();
}

LocalizedContainment::~LocalizedContainment() = default;
LocalizedContainment::LocalizedContainment(LocalizedContainment&&) noexcept = default;
LocalizedContainment& LocalizedContainment::operator=(LocalizedContainment&&) noexcept = default;

bool LocalizedContainment::isEmpty() const { return impl_->foldedQuery.isEmpty(); }

bool LocalizedContainment::matches(std::string_view text) const {
  if (isEmpty()) return false;
  // Both sides ASCII under a locale that folds ASCII letters plainly: no composition, no multi-letter folding
  // and no combining marks can change the answer, so a plain folded byte search gives the same result.
  if (impl_->hasASCIIQuery && isASCII(text)) {
    const std::string& query = impl_->asciiQuery;
    auto hit = std::search(text.begin(), text.end(), query.begin(), query.end(),
                           [](char a, char b) { return asciiLower(a) == b; });
    if (hit == text.end()) return false;
    // "\r\n" is one grapheme: a match may not end between its two characters.
    auto boundaryAt = [&](std::string_view::const_iterator it) {
      return it == text.begin() || it == text.end() || !(*(it - 1) == '\r' && *it == '\n');
    };
    while (hit != text.end()) {
      if (boundaryAt(hit) && boundaryAt(hit + static_cast<std::ptrdiff_t>(query.size()))) return true;
      hit = std::search(hit + 1, text.end(), query.begin(), query.end(),
                        [](char a, char b) { return asciiLower(a) == b; });
    }
    return false;
  }
  return impl_->matchesFolded(impl_->fold(text));
}

bool LocalizedContainment::narrows(const LocalizedContainment& wider) const {
  const Impl& self = *impl_;
  const Impl& other = *wider.impl_;
  if (!self.hasASCIIQuery || !other.hasASCIIQuery || wider.isEmpty() || isEmpty()) return false;
  // Both under the same locale, and folded by it exactly as the ASCII test folds them.
  if (self.locale != other.locale) return false;
  if (self.foldedQuery != icu::UnicodeString::fromUTF8(self.asciiQuery) ||
      other.foldedQuery != icu::UnicodeString::fromUTF8(other.asciiQuery)) {
    return false;
  }
  const std::string& longer = self.asciiQuery;
  const std::string& shorter = other.asciiQuery;
  if (longer.size() < shorter.size() || longer.compare(0, shorter.size(), shorter) != 0) return false;
  // A match of this query holds one of `wider` at its start, which ends where the texts hold the two characters
  // of this query around that place: a character boundary unless they are "\r\n".
  return longer.size() == shorter.size() || !(shorter.back() == '\r' && longer[shorter.size()] == '\n');
}

bool localizedCaseInsensitiveContains(std::string_view text, std::string_view query) {
  return LocalizedContainment(query).matches(text);
}

std::vector<library::Icon> matchingIcons(std::string_view searchText, const std::vector<library::Icon>& pool) {
  std::vector<library::Icon> result;
  const LocalizedContainment query(trimmedSearchText(std::string(searchText)));
  if (query.isEmpty()) return result;
  for (const library::Icon& icon : pool) {
    if (query.matches(icon.name)) result.push_back(icon);
  }
  return result;
}

std::vector<library::RemoteTheme> matchingCollections(std::string_view searchText,
                                                      const std::vector<library::RemoteTheme>& collections) {
  std::vector<library::RemoteTheme> result;
  if (collections.empty()) return result;  // (no query to prepare)
  const LocalizedContainment query(trimmedSearchText(std::string(searchText)));
  if (query.isEmpty()) return result;
  for (const library::RemoteTheme& theme : collections) {
    if (query.matches(theme.name) || (theme.description && query.matches(*theme.description))) {
      result.push_back(theme);
    }
  }
  return result;
}

std::vector<library::LocalIconTheme> matchingLocalThemes(std::string_view searchText,
                                                         const std::vector<library::LocalIconTheme>& themes) {
  std::vector<library::LocalIconTheme> result;
  if (themes.empty()) return result;  // (no query to prepare)
  const LocalizedContainment query(trimmedSearchText(std::string(searchText)));
  if (query.isEmpty()) return result;
  for (const library::LocalIconTheme& theme : themes) {
    if (query.matches(theme.name)) result.push_back(theme);
  }
  return result;
}

LibrarySearchResults librarySearchResults(std::string_view searchText, const std::vector<library::Icon>& iconPool,
                                          const std::vector<library::RemoteTheme>& collections,
                                          const std::vector<library::LocalIconTheme>& localThemes) {
  return {matchingIcons(searchText, iconPool), matchingCollections(searchText, collections),
          matchingLocalThemes(searchText, localThemes)};
}

const std::vector<LibraryTabDefinition>& libraryTabDefinitions() {
  static const std::vector<LibraryTabDefinition> tabs = {
      {LibraryTabKind::recent, "Recent", LibraryRoute::recent()},
      {LibraryTabKind::local, "Local", LibraryRoute::local()},
      {LibraryTabKind::favorites, "Favorites", LibraryRoute::favorites()},
      {LibraryTabKind::themes, "Themes", LibraryRoute::allCollections()},
  };
  return tabs;
}

bool isFavoritesContext(const LibraryRoute& route, const LibraryRoute& detailOrigin) {
  if (route.kind == LibraryRoute::Kind::favorites) return true;
  return route.isDetailPage() && detailOrigin.kind == LibraryRoute::Kind::favorites;
}

bool isLibraryTabSelected(LibraryTabKind tab, const IconSelectorLocalState& state) {
  if (!state.searchText.empty()) return false;
  const LibraryRoute::Kind kind = state.route.kind;
  const bool favorites = isFavoritesContext(state.route, state.detailOrigin);
  switch (tab) {
    case LibraryTabKind::recent: return kind == LibraryRoute::Kind::recent;
    case LibraryTabKind::local:
      return !favorites && (kind == LibraryRoute::Kind::local || kind == LibraryRoute::Kind::localTheme);
    case LibraryTabKind::favorites: return favorites;
    case LibraryTabKind::themes:
      return !favorites && (kind == LibraryRoute::Kind::allCollections || kind == LibraryRoute::Kind::collection);
  }
  return false;
}

void selectTab(IconSelectorModel& model, const LibraryRoute& route) {
  const LibraryRoute target = route;  // may be a field of the state replaced below
  model.setSearchText(std::string());
  model.setRoute(target);
}

}  // namespace quillet::ui
