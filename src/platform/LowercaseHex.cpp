#include "platform/LowercaseHex.h"

namespace quillet::platform {

bool containsNonLowercaseHexDigit(std::string_view text) {
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return true;
  }
  return false;
}

bool isLowercaseHexDigest(std::string_view text) { return text.size() == 64 && !containsNonLowercaseHexDigit(text); }

}  // namespace quillet::platform
