#pragma once
// The IconServices store-unit format (".isdata" files, one per cache entry): a little-endian header of 32-bit
// words followed by an uncompressed RGBA bitmap, and in one version-9 form a layered section that begins with
// "BOMStore". One module for everyone who reads or writes units: the daemon's validator, the simulated
// IconServices and the self-test.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/Bytes.h"

namespace quillet::platform::storeunit {

// Where the fields of one header layout lie (byte offsets from the start of the unit).
struct HeaderLayout {
  std::size_t headerSize = 0;
  std::size_t declaredPixelBytesOffset = 0;
  std::size_t scaleOffset = 0;
  std::size_t logicalWidthOffset = 0;
  std::size_t logicalHeightOffset = 0;
  std::optional<std::size_t> minimumWidthOffset;
  std::optional<std::size_t> minimumHeightOffset;
  std::optional<std::size_t> maximumWidthOffset;
  std::optional<std::size_t> maximumHeightOffset;
  std::vector<std::size_t> opaqueMetadataOffsets;
};

inline constexpr std::size_t kMinimumUnitSize = 28;
inline constexpr std::size_t kMaximumStrictUnitSize = 8388608;    // 8 MiB: units a request supplies
inline constexpr std::size_t kMaximumLenientUnitSize = 16777216;  // 16 MiB: live units, backups, baselines
inline constexpr std::uint32_t kVersion9 = 9;
inline constexpr std::size_t kVersion9HeaderSize = 48;
inline constexpr std::size_t kVersion9LayeredLengthOffset = 8;
inline constexpr std::uint32_t kTahoeFlatWord40 = 0x00200000;
inline constexpr std::uint32_t kTahoeLayeredWord40 = 0x00400201;
inline constexpr std::uint32_t kTahoeLenientFlatWord44 = 0x3F800000;
inline constexpr std::array<std::uint8_t, 8> kLayeredSectionMagic = {'B', 'O', 'M', 'S', 't', 'o', 'r', 'e'};
inline constexpr double kMaximumLogicalSize = 1024.0;
inline constexpr long kMaximumPixelSize = 3072;

// The three tabulated layouts (versions other than 9), in the order they are tried.
const std::vector<HeaderLayout>& fixedHeaderLayouts();
// The version-9 layout.
const HeaderLayout& version9Layout();

std::uint32_t readWord(ByteView unit, std::size_t offset);  // little-endian; offset + 4 <= size
float readFloat(ByteView unit, std::size_t offset);
void writeWord(Bytes& unit, std::size_t offset, std::uint32_t value);
void writeFloat(Bytes& unit, std::size_t offset, float value);

// A picture to put into a unit. pixels holds width x height pixels (4 bytes each, RGBA) where the pixel size
// is logical size x scale.
struct UnitImage {
  float logicalWidth = 0;
  float logicalHeight = 0;
  std::uint32_t scale = 1;
  Bytes pixels;
  std::optional<float> minimumWidth, minimumHeight, maximumWidth, maximumHeight;  // default: 0 / logical size
};

// A unit of tabulated layout 0, 1 or 2 (header 28, 36 or 40 bytes) with the given version (not 9).
Bytes makeTabulatedUnit(std::size_t layoutIndex, std::uint32_t version, const UnitImage& image,
                        const std::vector<std::uint32_t>& opaqueWords = {});
// A flat version-9 unit: word 40 = 0x00200000, word 44 = word44 (0 for a unit the daemon accepts strictly).
Bytes makeTahoeFlatUnit(const UnitImage& image, std::uint32_t word44 = 0);
// A layered version-9 unit: pixels hold 8 bytes per pixel, followed by layeredSection (which should begin with
// "BOMStore").
Bytes makeTahoeLayeredUnit(const UnitImage& image, ByteView layeredSection);

}  // namespace quillet::platform::storeunit
