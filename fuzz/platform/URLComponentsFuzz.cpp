// URL texts come from the theme catalog (its envelope, its redirects) and from the user: any text parses into
// components or is refused, never crashes; a text that parses composes back into a text that parses into the same
// components, and resolving it against a base and removing its dot segments never crash either.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/url/URLComponents.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using quillet::platform::URLComponents;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto components = URLComponents::parse(text);
  if (!components) return 0;
  const auto again = URLComponents::parse(components->string());
  if (!again || !(*again == *components)) __builtin_trap();
  static const auto base = URLComponents::parse("https://catalog.example/themes/v1/index.json?x=1");
  (void)quillet::platform::resolveReference(*base, *components);
  (void)quillet::platform::removeDotSegments(components->path);
  return 0;
}
