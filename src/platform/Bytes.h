/*
 * Names an owning byte buffer and a read-only view, and converts text to and from them byte for
 * byte, without any encoding check.
 */
#pragma once
// Byte buffers shared by every layer.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::platform {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline Bytes bytesFromString(std::string_view text) { return Bytes(text.begin(), text.end()); }
inline std::string stringFromBytes(ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }
// Copies nothing, so the view must not outlive the characters behind `text`.
inline ByteView byteView(std::string_view text) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

}  // namespace quillet::platform
