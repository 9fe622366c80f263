// A catalog server's "Content-Length" header, any text: the number its sign and digits say exactly (its own decimal
// text reads back as the same number), or nothing; never a crash or an overflow.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "catalog/BoundedResponseLoader.h"
#include "platform/Unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto length = quillet::catalog::BoundedResponseLoader::parseContentLength(text);
  if (!length) return 0;
  // The value read back from its own decimal text.
  const std::string decimal = std::to_string(*length);
  const auto again = quillet::catalog::BoundedResponseLoader::parseContentLength(decimal);
  if (!again || *again != *length) __builtin_trap();
  // Every digit of the text is part of the number: a text with other characters inside it is refused.
  const std::string trimmed = quillet::platform::unicode::trimmed(text);
  std::string_view inner = trimmed;
  if (!inner.empty() && (inner.front() == '+' || inner.front() == '-')) inner.remove_prefix(1);
  if (inner.empty() || inner.find_first_not_of("0123456789") != std::string_view::npos) __builtin_trap();
  return 0;
}
