#include "platform/LowercaseHex.h"

#include <array>

namespace quillet::platform {

namespace {
constexpr std::array<bool, 256> kLowercaseHexDigit = [] {
  std::array<bool, 256> table{};
  for (char c = '0'; c <= '9'; ++c) table[static_cast<unsigned char>(c)] = true;
  for (char c = 'a'; c <= 'f'; ++c) table[static_cast<unsigned char>(c)] = true;
  return table;
}();
}  // namespace

bool containsNonLowercaseHexDigit(std::string_view text) {
  // One table look-up a byte and no early exit: the texts are digests, short and nearly always valid.
  bool other = false;
  for (const char c : text) other |= !kLowercaseHexDigit[static_cast<unsigned char>(c)];
  return other;
}

bool isLowercaseHexDigest(std::string_view text) { return text.size() == 64 && !containsNonLowercaseHexDigit(text); }

}  // namespace quillet::platform
