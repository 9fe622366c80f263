/*
 * Describes where each header form keeps its fields and builds whole units from a picture. The
 * builders start from a zeroed header of the layout's size, fill in its words through writeWord
 * and writeFloat, and only then append the pixels, so the bitmap begins exactly at headerSize. The
 * layout tables are built once and shared as constants.
 */
#include "platform/IconServicesStoreUnit.h"

#include <cstring>

namespace quillet::platform::storeunit {
namespace {

void writeDimensions(Bytes& unit, const HeaderLayout& layout, const UnitImage& image) {
  writeWord(unit, layout.scaleOffset, image.scale);
  writeFloat(unit, layout.logicalWidthOffset, image.logicalWidth);
  writeFloat(unit, layout.logicalHeightOffset, image.logicalHeight);
  // A layout without a slot for a limit drops that limit silently. Where the slot exists, an unset
  // minimum is written as 0 and an unset maximum as the logical size.
  if (layout.minimumWidthOffset) writeFloat(unit, *layout.minimumWidthOffset, image.minimumWidth.value_or(0.0f));
  if (layout.minimumHeightOffset) writeFloat(unit, *layout.minimumHeightOffset, image.minimumHeight.value_or(0.0f));
  if (layout.maximumWidthOffset)
    writeFloat(unit, *layout.maximumWidthOffset, image.maximumWidth.value_or(image.logicalWidth));
  if (layout.maximumHeightOffset)
    writeFloat(unit, *layout.maximumHeightOffset, image.maximumHeight.value_or(image.logicalHeight));
}

}  // namespace

const std::vector<HeaderLayout>& fixedHeaderLayouts() {
  // Values follow the field order of HeaderLayout: in the first row the header has 28 bytes, the
  // pixel byte count is at 16, the scale at 12, and the width and height at 4 and 8. Callers
  // select rows by index, so their order must stay.
  static const std::vector<HeaderLayout> layouts = {
      HeaderLayout{28, 16, 12, 4, 8, 20, 24, std::nullopt, std::nullopt, {}},
      HeaderLayout{36, 4, 8, 12, 16, 20, 24, 28, 32, {}},
      HeaderLayout{40, 4, 12, 16, 20, 24, 28, 32, 36, {8}},
  };
  return layouts;
}

const HeaderLayout& version9Layout() {
  static const HeaderLayout layout{48, 4, 12, 16, 20, 24, 28, 32, 36, {40, 44}};
  return layout;
}

// Does no bounds check; the caller must ensure four bytes remain. Each byte is widened before its
// shift, because a byte promoted to int could overflow when shifted by 24.
std::uint32_t readWord(ByteView unit, std::size_t offset) {
  return static_cast<std::uint32_t>(unit[offset]) | static_cast<std::uint32_t>(unit[offset + 1]) << 8 |
         static_cast<std::uint32_t>(unit[offset + 2]) << 16 | static_cast<std::uint32_t>(unit[offset + 3]) << 24;
}

float readFloat(ByteView unit, std::size_t offset) {
  std::uint32_t word = readWord(unit, offset);
  float value;
  // Copies the bit pattern, since a cast would convert the number: 1.0f is the word 0x3F800000.
  std::memcpy(&value, &word, sizeof value);
  return value;
}

void writeWord(Bytes& unit, std::size_t offset, std::uint32_t value) {
  // Writing past the end grows the unit, with any gap filled with zeros.
  if (unit.size() < offset + 4) unit.resize(offset + 4);
  for (int i = 0; i < 4; ++i) unit[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void writeFloat(Bytes& unit, std::size_t offset, float value) {
  std::uint32_t word;
  std::memcpy(&word, &value, sizeof word);
  writeWord(unit, offset, word);
}

Bytes makeTabulatedUnit(std::size_t layoutIndex, std::uint32_t version, const UnitImage& image,
                        const std::vector<std::uint32_t>& opaqueWords) {
  // An index above 2 makes at() throw std::out_of_range.
  const HeaderLayout& layout = fixedHeaderLayouts().at(layoutIndex);
  Bytes unit(layout.headerSize, 0);
  writeWord(unit, 0, version);
  // A 16 x 16 picture at scale 2 has 32 * 32 * 4 = 4096 pixel bytes, so with layout 0 the unit is
  // 28 + 4096 = 4124 bytes long.
  writeWord(unit, layout.declaredPixelBytesOffset, static_cast<std::uint32_t>(image.pixels.size()));
  writeDimensions(unit, layout, image);
  // Stops at the shorter list: layouts 0 and 1 take no opaque words and layout 2 takes one; extra
  // words are ignored.
  for (std::size_t i = 0; i < layout.opaqueMetadataOffsets.size() && i < opaqueWords.size(); ++i)
    writeWord(unit, layout.opaqueMetadataOffsets[i], opaqueWords[i]);
  unit.insert(unit.end(), image.pixels.begin(), image.pixels.end());
  return unit;
}

Bytes makeTahoeFlatUnit(const UnitImage& image, std::uint32_t word44) {
  const HeaderLayout& layout = version9Layout();
  Bytes unit(layout.headerSize, 0);
  writeWord(unit, 0, kVersion9);
  writeWord(unit, layout.declaredPixelBytesOffset, static_cast<std::uint32_t>(image.pixels.size()));
  // A zero length states that no layered section follows the pixels.
  writeWord(unit, kVersion9LayeredLengthOffset, 0);
  writeDimensions(unit, layout, image);
  writeWord(unit, 40, kTahoeFlatWord40);
  writeWord(unit, 44, word44);
  unit.insert(unit.end(), image.pixels.begin(), image.pixels.end());
  return unit;
}

Bytes makeTahoeLayeredUnit(const UnitImage& image, ByteView layeredSection) {
  const HeaderLayout& layout = version9Layout();
  Bytes unit(layout.headerSize, 0);
  writeWord(unit, 0, kVersion9);
  writeWord(unit, layout.declaredPixelBytesOffset, static_cast<std::uint32_t>(image.pixels.size()));
  // The section has no offset field; it starts at header size plus pixel bytes. With 2048 pixel
  // bytes that is 48 + 2048 = 2096, so the pixels must be appended first.
  writeWord(unit, kVersion9LayeredLengthOffset, static_cast<std::uint32_t>(layeredSection.size()));
  writeDimensions(unit, layout, image);
  writeWord(unit, 40, kTahoeLayeredWord40);
  writeWord(unit, 44, 0);
  unit.insert(unit.end(), image.pixels.begin(), image.pixels.end());
  unit.insert(unit.end(), layeredSection.begin(), layeredSection.end());
  return unit;
}

}  // namespace quillet::platform::storeunit
