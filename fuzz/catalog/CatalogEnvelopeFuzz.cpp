// Feeds arbitrary bytes (a catalog server's answer is outside input) to the three envelope decoders; a decoded
// envelope must encode and decode again to the same records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "catalog/CatalogWire.h"

namespace {

template <class Decode, class Encode>
void roundTrip(std::string_view body, Decode decode, Encode encode) {
  try {
    const auto envelope = decode(body);
    const nlohmann::json first = encode(envelope);
    const nlohmann::json second = encode(decode(first.dump()));
    if (first != second) std::abort();
  } catch (const quillet::catalog::CatalogDecodingError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillet::catalog;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  roundTrip(body, decodeThemesResponse, encodeThemesResponse);
  roundTrip(body, decodeIconsResponse, encodeIconsResponse);
  roundTrip(body, decodeThemeAssignmentsResponse, encodeThemeAssignmentsResponse);
  return 0;
}
