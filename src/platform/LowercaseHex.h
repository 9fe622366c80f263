#pragma once
// The lower-case hexadecimal checks of digests and identifiers written by this system.
#include <string_view>

namespace quillet::platform {

// True when a byte is outside "0"-"9" and "a"-"f"; false for the empty text.
bool containsNonLowercaseHexDigit(std::string_view text);
// Exactly 64 bytes of "0"-"9" "a"-"f": a SHA-256 digest as this system writes it.
bool isLowercaseHexDigest(std::string_view text);

}  // namespace quillet::platform
