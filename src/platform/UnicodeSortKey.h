#pragma once
// The sort key of localizedStandardCompare appended to a buffer, for callers that keep many keys in one buffer.
#include <string>
#include <string_view>

namespace quillet::platform::unicode {

// Appends the bytes of localizedStandardSortKey(text) to out (without a terminating zero byte).
void appendLocalizedStandardSortKey(std::string_view text, std::string& out);

}  // namespace quillet::platform::unicode
