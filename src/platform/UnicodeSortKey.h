#pragma once
// The sort key of localizedStandardCompare appended to a buffer, for callers that keep many keys in one buffer.
#include <string>
#include <string_view>

namespace quillet::platform::unicode {

// Appends the bytes of localizedStandardSortKey(text) to out (without a terminating zero byte).
void appendLocalizedStandardSortKey(std::string_view text, std::string& out);

// The locale of the collation those keys come from on this thread: keys (and orders made from them) kept from one
// call are comparable with another's while this is the same.
std::string localizedStandardCollationLocale();

}  // namespace quillet::platform::unicode
