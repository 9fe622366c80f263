// Stored appearance documents are read back from disk: any bytes give a prepared document or nothing, and an
// accepted document encodes to bytes that are accepted again.
#include <cstddef>
#include <cstdint>

#include "rules/AppearanceSnapshot.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<std::string> roots = {"/System/Applications", "/Applications"};
  auto prepared = quillet::rules::decodeAppearanceCandidate(quillet::platform::ByteView(data, size), roots);
  if (!prepared) return 0;
  std::string again = quillet::rules::encodeAppearanceSnapshot(prepared->snapshot);
  auto second = quillet::rules::decodeAppearanceCandidate(quillet::platform::byteView(again), roots);
  if (!second || !(second->snapshot == prepared->snapshot)) __builtin_trap();
  return 0;
}
