// Feeds arbitrary bytes to the JSON reader; whatever it accepts must encode, the encoding must read back to an
// equal document (numbers compared by value: 2.0 is written "2" and reads back as an integer), and from then
// on encoding and reading again must change no byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/Json.h"

namespace json = quillet::platform::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(size == 0 ? "" : reinterpret_cast<const char*>(data), size);
  nlohmann::json document;
  try {
    document = json::parse(text);
  } catch (const json::DecodeError&) {
    return 0;
  }
  for (const bool pretty : {false, true}) {
    const json::EncodeOptions options{.prettyPrinted = pretty};
    // The reader only yields valid UTF-8 and finite numbers, so encoding must succeed.
    const std::string once = json::encode(document, options);
    const nlohmann::json reread = json::parse(once);
    if (reread != document) std::abort();
    const std::string twice = json::encode(reread, options);
    if (json::encode(json::parse(twice), options) != twice) std::abort();
  }
  return 0;
}
