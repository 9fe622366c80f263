#include "platform/LowercaseHex.h"

namespace quillet::platform {

bool containsNonLowercaseHexDigit(std::string_view text) {
  // Two range tests a byte and no early exit (the compiler does many bytes at a time): the texts are digests,
  // short and nearly always valid.
  bool other = false;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    other |= (static_cast<unsigned char>(byte - '0') > 9) & (static_cast<unsigned char>(byte - 'a') > 5);
  }
  return other;
}

bool isLowercaseHexDigest(std::string_view text) { return text.size() == 64 && !containsNonLowercaseHexDigit(text); }

}  // namespace quillet::platform
