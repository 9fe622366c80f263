// Feeds arbitrary bytes to the property-list reader. Whatever it accepts must be written again in both formats
// without error, both outputs must read back, and the binary form must be a fixed point after one round:
// writing and reading it again changes nothing (values holding NaN excepted, since NaN equals nothing).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <variant>

#include "platform/PropertyList.h"

namespace plist = quillet::platform::plist;

namespace {

// Generous enough for anything a 1 MiB input can expand to.
constexpr std::size_t kReparseLimit = 256u * 1024 * 1024;

bool containsNaN(const plist::Value& value) {
  if (const auto* real = value.as<double>()) return std::isnan(*real);
  if (const auto* array = value.as<plist::Array>()) {
    for (const auto& item : *array) {
      if (containsNaN(item)) return true;
    }
  }
  if (const auto* dictionary = value.as<plist::Dictionary>()) {
    for (const auto& [key, item] : *dictionary) {
      if (containsNaN(item)) return true;
    }
  }
  return false;
}

plist::Value reparse(const plist::Value& value, plist::Format format) {
  try {
    return plist::parse(plist::serialize(value, format), kReparseLimit);
  } catch (...) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  plist::Value value;
  try {
    value = plist::parse(quillet::platform::ByteView(data, size));
  } catch (const plist::ParseError&) {
    return 0;
  }
  reparse(value, plist::Format::xml);
  const plist::Value once = reparse(value, plist::Format::binary);
  const plist::Value twice = reparse(once, plist::Format::binary);
  if (!containsNaN(once) && twice != once) std::abort();
  return 0;
}
