#pragma once
// Unicode helpers on ICU. All texts are UTF-8. The transforming functions (nfc … lowercased) read bytes that
// are not well-formed UTF-8 as U+FFFD; the other functions say how they treat such bytes.
#include <cstddef>
#include <string>
#include <string_view>

namespace quillet::platform::unicode {

std::string nfc(std::string_view text);
std::string nfd(std::string_view text);
// Case folding and diacritic removal (NFD, drop Mn marks, full case folding, NFC) as for
// caseInsensitive + diacriticInsensitive comparisons.
std::string foldCaseAndDiacritics(std::string_view text);
std::string foldCase(std::string_view text);
std::string lowercased(std::string_view text);
// True when any scalar is of general category Cc or Cf.
// Bytes that are not well-formed UTF-8 are skipped.
bool containsControlCharacter(std::string_view text);
// Extended grapheme clusters; bytes that are not well-formed UTF-8 count as U+FFFD.
std::size_t graphemeCount(std::string_view text);
// The first count extended grapheme clusters of text (all of it when it has no more); ill-formed bytes as above.
std::string graphemePrefix(std::string_view text, std::size_t count);
// Number of Unicode scalars; invalid UTF-8 counts each bad byte as one.
std::size_t scalarCount(std::string_view text);
bool isValidUTF8(std::string_view text);
// Trims white space and line breaks (Unicode White_Space) at both ends.
// A byte that is not well-formed UTF-8 is kept and stops the trim.
std::string trimmed(std::string_view text);
// Finder-style comparison (localizedStandardCompare): case-insensitive, digits compared by numeric value,
// locale-aware. Returns <0, 0, >0.
// Accents count; texts equal but for letter case compare as 0. Under the POSIX locale the root collation is used.
int localizedStandardCompare(std::string_view a, std::string_view b);
// The bytes whose order (plain byte comparison) is the order of localizedStandardCompare: computed once per
// text, for sorting many texts without collating in every comparison.
std::string localizedStandardSortKey(std::string_view text);

}  // namespace quillet::platform::unicode
