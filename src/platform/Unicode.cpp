// Unicode helpers on ICU. Texts arrive and leave as UTF-8; ICU works on UTF-16 inside.
#include "platform/Unicode.h"
#include "platform/UnicodeSortKey.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <unicode/brkiter.h>
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>

namespace quillet::platform::unicode {
namespace {

// Decodes one well-formed UTF-8 scalar at `pos`: no overlong forms, no surrogates, nothing above U+10FFFF.
// Returns the scalar and advances `pos`, or returns nullopt and leaves `pos` unchanged.
std::optional<char32_t> decodeScalar(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const std::size_t size = text.size();
  const unsigned char lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  std::size_t length = 0;
  char32_t scalar = 0;
  // The allowed range of the second byte narrows for E0, ED, F0 and F4 (overlong forms, surrogates, range).
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    scalar = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    scalar = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    scalar = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return std::nullopt;
  }
  if (size - pos < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(pos + i);
    if (i == 1 ? (next < low || next > high) : (next < 0x80 || next > 0xBF)) return std::nullopt;
    scalar = (scalar << 6) | (next & 0x3F);
  }
  pos += length;
  return scalar;
}

// ICU measures texts in 32-bit lengths.
icu::StringPiece piece(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) throw std::length_error("The text is too long for ICU.");
  return icu::StringPiece(text.data(), static_cast<int32_t>(text.size()));
}

icu::UnicodeString fromUTF8(std::string_view text) { return icu::UnicodeString::fromUTF8(piece(text)); }

std::string toUTF8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

const icu::Normalizer2& nfcInstance() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* instance = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status) || instance == nullptr) throw std::runtime_error("ICU NFC data is unavailable");
  return *instance;
}

const icu::Normalizer2& nfdInstance() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* instance = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status) || instance == nullptr) throw std::runtime_error("ICU NFD data is unavailable");
  return *instance;
}

icu::UnicodeString normalize(const icu::Normalizer2& normalizer, const icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString result = normalizer.normalize(text, status);
  if (U_FAILURE(status)) throw std::runtime_error(std::string("ICU normalization failed: ") + u_errorName(status));
  return result;
}

// The break iterator and the collator are built once and cloned per thread: ICU objects with iteration or
// comparison state are not meant to be shared between threads.
icu::BreakIterator& threadCharacterBreakIterator() {
  thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> made(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !made) throw std::runtime_error("ICU character break iterator is unavailable");
    return made;
  }();
  return *iterator;
}

// The collation locale: the process's default, except that the POSIX locale (what ICU reports for "C")
// carries a code-point tailoring with upper and lower case as different letters; the root collation stands in.
icu::Locale collationLocale() {
  const icu::Locale& locale = icu::Locale::getDefault();
  const std::string_view variant = locale.getVariant();
  const std::string_view language = locale.getLanguage();
  if (variant == "POSIX" || language.empty() || language == "c" || language == "posix") {
    return icu::Locale::getRoot();
  }
  return locale;
}

icu::Collator& threadStandardCollator() {
  thread_local std::unique_ptr<icu::Collator> collator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> made(icu::Collator::createInstance(collationLocale(), status));
    if (U_FAILURE(status) || !made) throw std::runtime_error("ICU collator is unavailable");
    // Secondary strength: letter case does not count, accents do; digit runs compare by numeric value.
    made->setStrength(icu::Collator::SECONDARY);
    made->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
    made->setAttribute(UCOL_NORMALIZATION_MODE, UCOL_ON, status);
    if (U_FAILURE(status)) throw std::runtime_error("ICU collator attributes were refused");
    return made;
  }();
  return *collator;
}

}  // namespace

std::string nfc(std::string_view text) { return toUTF8(normalize(nfcInstance(), fromUTF8(text))); }

std::string nfd(std::string_view text) { return toUTF8(normalize(nfdInstance(), fromUTF8(text))); }

std::string foldCase(std::string_view text) { return toUTF8(fromUTF8(text).foldCase(U_FOLD_CASE_DEFAULT)); }

std::string lowercased(std::string_view text) {
  // ASCII lowers to ASCII letter by letter under the root locale; anything else goes through ICU.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  return toUTF8(fromUTF8(text).toLower(icu::Locale::getRoot()));
}

std::string foldCaseAndDiacritics(std::string_view text) {
  // Decompose, fold, decompose again (folding can yield precomposed letters), drop the nonspacing marks and
  // compose what remains.
  icu::UnicodeString folded = normalize(nfdInstance(), fromUTF8(text)).foldCase(U_FOLD_CASE_DEFAULT);
  const icu::UnicodeString decomposed = normalize(nfdInstance(), folded);
  icu::UnicodeString kept;
  for (int32_t i = 0; i < decomposed.length();) {
    const UChar32 c = decomposed.char32At(i);
    if (u_charType(c) != U_NON_SPACING_MARK) kept.append(c);
    i += U16_LENGTH(c);
  }
  return toUTF8(normalize(nfcInstance(), kept));
}

bool containsControlCharacter(std::string_view text) {
  // Bytes that are not well-formed UTF-8 are no scalar of either category and are skipped.
  for (std::size_t pos = 0; pos < text.size();) {
    const std::optional<char32_t> scalar = decodeScalar(text, pos);
    if (!scalar) {
      ++pos;
      continue;
    }
    const int8_t type = u_charType(static_cast<UChar32>(*scalar));
    if (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR) return true;
  }
  return false;
}

namespace {

// Walks the extended grapheme clusters of text up to `limit` of them; returns how many it passed and sets `end`
// to the byte offset just after the last one passed.
std::size_t walkGraphemes(std::string_view text, std::size_t limit, std::size_t& end) {
  end = 0;
  if (text.empty() || limit == 0) return 0;
  UErrorCode status = U_ZERO_ERROR;
  const icu::StringPiece bytes = piece(text);
  UText* utext = utext_openUTF8(nullptr, bytes.data(), bytes.length(), &status);
  if (U_FAILURE(status)) throw std::runtime_error(std::string("ICU text open failed: ") + u_errorName(status));
  icu::BreakIterator& iterator = threadCharacterBreakIterator();
  iterator.setText(utext, status);
  std::size_t count = 0;
  if (U_SUCCESS(status)) {
    iterator.first();
    // Boundaries of a UTF-8 UText are byte offsets into the text.
    for (std::int32_t boundary = 0; count < limit && (boundary = iterator.next()) != icu::BreakIterator::DONE;) {
      ++count;
      end = static_cast<std::size_t>(boundary);
    }
  }
  // Detach the iterator from the text before the text goes away.
  iterator.setText(icu::UnicodeString());
  utext_close(utext);
  if (U_FAILURE(status)) {
    throw std::runtime_error(std::string("ICU break iteration failed: ") + u_errorName(status));
  }
  return count;
}

}  // namespace

std::string graphemePrefix(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  walkGraphemes(text, count, end);
  return std::string(text.substr(0, end));
}

std::size_t graphemeCount(std::string_view text) {
  std::size_t end = 0;
  return walkGraphemes(text, static_cast<std::size_t>(-1), end);
}

std::size_t scalarCount(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) {
    if (!decodeScalar(text, pos)) ++pos;
  }
  return count;
}

bool isValidUTF8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    // Runs of ASCII (the bulk of most paths) are taken eight bytes at a time.
    std::uint64_t word = 0;
    if (text.size() - pos >= sizeof word) {
      std::memcpy(&word, text.data() + pos, sizeof word);
      if ((word & 0x8080808080808080ULL) == 0) {
        pos += sizeof word;
        continue;
      }
    }
    if (!decodeScalar(text, pos)) return false;
  }
  return true;
}

std::string trimmed(std::string_view text) {
  const auto isWhiteSpace = [](char32_t c) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0;
  };
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    const std::optional<char32_t> scalar = decodeScalar(text, next);
    if (!scalar || !isWhiteSpace(*scalar)) break;
    begin = next;
  }
  // Walk forward from `begin`, remembering the end of the last scalar that is not white space.
  std::size_t end = begin;
  for (std::size_t pos = begin; pos < text.size();) {
    const std::optional<char32_t> scalar = decodeScalar(text, pos);
    if (!scalar) {
      ++pos;
      end = pos;
    } else if (!isWhiteSpace(*scalar)) {
      end = pos;
    }
  }
  return std::string(text.substr(begin, end - begin));
}

int localizedStandardCompare(std::string_view a, std::string_view b) {
  UErrorCode status = U_ZERO_ERROR;
  const UCollationResult result =
      threadStandardCollator().compareUTF8(piece(a), piece(b), status);
  if (U_FAILURE(status)) throw std::runtime_error(std::string("ICU collation failed: ") + u_errorName(status));
  return result == UCOL_LESS ? -1 : (result == UCOL_GREATER ? 1 : 0);
}

void appendLocalizedStandardSortKey(std::string_view text, std::string& out) {
  icu::Collator& collator = threadStandardCollator();
  // The text in UTF-16 and its key are made in buffers kept by the thread, so that keying many texts allocates
  // nothing per text. Ill-formed UTF-8 becomes U+FFFD, as in fromUTF8.
  thread_local std::vector<UChar> source;
  thread_local std::vector<std::uint8_t> key;
  const icu::StringPiece bytes = piece(text);
  // A UTF-8 text never takes more UTF-16 units than it has bytes.
  if (source.size() < std::max<std::size_t>(text.size(), 1)) source.resize(std::max<std::size_t>(text.size(), 1));
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t length = 0;
  u_strFromUTF8WithSub(source.data(), static_cast<std::int32_t>(std::min<std::size_t>(source.size(), INT32_MAX)),
                       &length, bytes.data(), bytes.length(), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) throw std::runtime_error(std::string("ICU text conversion failed: ") + u_errorName(status));
  if (key.size() < static_cast<std::size_t>(length) * 3 + 16) key.resize(static_cast<std::size_t>(length) * 3 + 16);
  for (;;) {
    const std::int32_t needed =
        collator.getSortKey(source.data(), length, key.data(),
                            static_cast<std::int32_t>(std::min<std::size_t>(key.size(), INT32_MAX)));
    if (needed <= 0) throw std::runtime_error("ICU sort key failed");
    if (static_cast<std::size_t>(needed) <= key.size()) {
      out.append(reinterpret_cast<const char*>(key.data()), static_cast<std::size_t>(needed) - 1);  // no final zero
      return;
    }
    key.resize(static_cast<std::size_t>(needed));
  }
}

std::string localizedStandardCollationLocale() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale locale = threadStandardCollator().getLocale(ULOC_ACTUAL_LOCALE, status);
  if (U_FAILURE(status)) throw std::runtime_error(std::string("ICU collation failed: ") + u_errorName(status));
  return locale.getName();
}

std::string localizedStandardSortKey(std::string_view text) {
  std::string key;
  appendLocalizedStandardSortKey(text, key);
  return key;
}

}  // namespace quillet::platform::unicode
