/*
 * Parses the bytes of an icon store unit and compares parsed units with each other. Parsing works
 * from the outside in: total size, version, header layout, scale, logical dimensions, and last the
 * pixel count against the declared payload length. The first check that fails throws, so a unit
 * that comes back has passed them all. The two comparison functions run both of their inputs
 * through that parse, turn its failure into a plain false, and then decide from the parsed fields
 * and, for the picture comparison, from the payload bytes.
 */
#include "helper/iconcache/StoreUnitValidator.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "helper/iconcache/IconCacheStoreFailure.h"
#include "platform/IconServicesStoreUnit.h"

namespace quillet::helper::StoreUnitValidator {
namespace su = platform::storeunit;
namespace {

using Kind = PayloadRepresentation::Kind;

// The ending is appended straight after the identifier, so it has to bring its own leading space.
[[noreturn]] void fail(std::int64_t code, std::string_view uuid, const char* ending) {
  std::string message = "Icon cache entry ";
  message.append(uuid);
  message += ending;
  throw IconCacheStoreFailure(code, std::move(message));
}
[[noreturn]] void failHeader(std::string_view uuid) { fail(15, uuid, " has an invalid store-unit header."); }
[[noreturn]] void failDimensions(std::string_view uuid) { fail(16, uuid, " has invalid image dimensions."); }

bool isScale(std::uint32_t value) { return value >= 1 && value <= 3; }

// Rounds the single-precision product half away from zero; nullopt unless it is within 0.001 of an integer
// from 1 to 3072.
std::optional<long> pixelCount(float logical, std::uint32_t scale) {
  // A logical size of 10.5 at scale 2 gives 21 pixels, while 10.3 at scale 2 gives 20.6, which is
  // 0.4 from the nearest integer and yields nullopt.
  const float product = logical * static_cast<float>(scale);
  const float rounded = std::round(product);
  // Written as a negated comparison so that a NaN difference, for which every comparison is false,
  // also ends here.
  if (!(std::fabs(product - rounded) <= 0.001f)) return std::nullopt;
  if (rounded < 1.0f || rounded > static_cast<float>(su::kMaximumPixelSize)) return std::nullopt;
  return static_cast<long>(rounded);
}

}  // namespace

ParsedStoreUnit parse(platform::ByteView unit, std::string_view entryUUID, bool lenient) {
  const std::size_t count = unit.size();
  const std::size_t bound = lenient ? su::kMaximumLenientUnitSize : su::kMaximumStrictUnitSize;
  if (count < su::kMinimumUnitSize || count > bound) fail(14, entryUUID, " has an invalid size.");

  ParsedStoreUnit parsed;
  parsed.version = su::readWord(unit, 0);
  if (parsed.version < 1 || parsed.version > 255) failHeader(entryUUID);

  const su::HeaderLayout* layout = nullptr;
  std::uint32_t declaredPixelBytes = 0;
  if (parsed.version == su::kVersion9) {
    layout = &su::version9Layout();
    // Must come before the subtraction below, which is unsigned and would wrap to a huge value for
    // a unit shorter than the header.
    if (count < su::kVersion9HeaderSize) failHeader(entryUUID);
    const std::uint32_t a = su::readWord(unit, 4);
    const std::uint32_t b = su::readWord(unit, su::kVersion9LayeredLengthOffset);
    const std::uint32_t c = su::readWord(unit, 40);
    const std::uint32_t d = su::readWord(unit, 44);
    const std::uint64_t sum = static_cast<std::uint64_t>(a) + b;
    // The two lengths must account for every byte after the header, with none left over. They are
    // added in 64 bits because 0xFFFFFFFF plus 1 would wrap to 0 in 32 bits and could match an
    // empty payload.
    if (sum > 0xFFFFFFFFULL || count - su::kVersion9HeaderSize != sum) failHeader(entryUUID);
    bool decided = false;
    if (b == 0 && c == su::kTahoeFlatWord40) {
      // A strict parse with any other value in d stops here. A lenient one falls through to the
      // layered test, which it also fails, because that test needs b to be at least 8 and here it
      // is 0.
      if (d == 0 || (lenient && d == su::kTahoeLenientFlatWord44)) {
        parsed.representation = {Kind::tahoeFlatRGBA, 0};
        decided = true;
      } else if (!lenient) {
        failHeader(entryUUID);
      }
    }
    if (!decided) {
      if (!lenient) failHeader(entryUUID);
      // The layered section follows the first a payload bytes. With a = 100 and b = 8 it starts
      // 100 bytes after the header and ends with the unit; the sum check above keeps that start
      // inside the unit.
      const std::size_t sectionStart = su::kVersion9HeaderSize + a;
      const bool magic =
          b >= 8 && std::equal(su::kLayeredSectionMagic.begin(), su::kLayeredSectionMagic.end(), unit.begin() + sectionStart);
      if (!(b >= 8 && c == su::kTahoeLayeredWord40 && d == 0 && magic)) failHeader(entryUUID);
      parsed.representation = {Kind::tahoeLayered, 0};
    }
    // Only the first length counts as pixel data; the layered section's b bytes stay out of the
    // bitmap check.
    declaredPixelBytes = a;
    parsed.payloadOffset = su::kVersion9HeaderSize;
  } else {
    // For the other versions the row is chosen by fit, not by version number: the header must be
    // covered, the scale must be 1 to 3 and the declared length must equal the rest of the unit.
    // Exactly one row may fit.
    for (const su::HeaderLayout& row : su::fixedHeaderLayouts()) {
      if (count < row.headerSize) continue;
      if (!isScale(su::readWord(unit, row.scaleOffset))) continue;
      if (count - row.headerSize != su::readWord(unit, row.declaredPixelBytesOffset)) continue;
      if (layout != nullptr) failHeader(entryUUID);  // two candidate rows
      layout = &row;
    }
    if (layout == nullptr) failHeader(entryUUID);
    parsed.representation = {Kind::flatRGBA, layout->headerSize};
    parsed.payloadOffset = layout->headerSize;
    declaredPixelBytes = su::readWord(unit, layout->declaredPixelBytesOffset);
  }

  const std::uint32_t scale = su::readWord(unit, layout->scaleOffset);
  // A fixed row has already passed this test while it was being chosen; for version 9 this is the
  // first look at the scale.
  if (!isScale(scale)) failHeader(entryUUID);

  const float width = su::readFloat(unit, layout->logicalWidthOffset);
  const float height = su::readFloat(unit, layout->logicalHeightOffset);
  // A layout without one of these fields gives nullopt, and the checks on that limit are then
  // skipped.
  auto optionalFloat = [&](const std::optional<std::size_t>& offset) -> std::optional<float> {
    if (!offset) return std::nullopt;
    return su::readFloat(unit, *offset);
  };
  const auto minimumWidth = optionalFloat(layout->minimumWidthOffset);
  const auto minimumHeight = optionalFloat(layout->minimumHeightOffset);
  const auto maximumWidth = optionalFloat(layout->maximumWidthOffset);
  const auto maximumHeight = optionalFloat(layout->maximumHeightOffset);
  for (const auto& value : {std::optional<float>(width), std::optional<float>(height), minimumWidth, minimumHeight,
                            maximumWidth, maximumHeight}) {
    if (value && !std::isfinite(*value)) failDimensions(entryUUID);
  }
  const float limit = static_cast<float>(su::kMaximumLogicalSize);
  if (!(width > 0 && height > 0 && width <= limit && height <= limit)) failDimensions(entryUUID);
  // The limits must enclose the size: a width of 32 goes with a minimum of 16 and a maximum of 64,
  // but not with a minimum of 33. A maximum of 0 is refused and does not mean unlimited.
  if (minimumWidth && !(*minimumWidth >= 0 && *minimumWidth <= width)) failDimensions(entryUUID);
  if (minimumHeight && !(*minimumHeight >= 0 && *minimumHeight <= height)) failDimensions(entryUUID);
  if (maximumWidth && !(*maximumWidth > 0 && *maximumWidth >= width)) failDimensions(entryUUID);
  if (maximumHeight && !(*maximumHeight > 0 && *maximumHeight >= height)) failDimensions(entryUUID);

  const auto pixelWidth = pixelCount(width, scale);
  const auto pixelHeight = pixelCount(height, scale);
  if (!pixelWidth || !pixelHeight) fail(17, entryUUID, " has non-integral pixel dimensions.");

  // A size of 32 by 32 at scale 2 is 64 by 64 pixels, so a flat unit must declare 16384 bytes and
  // a layered one 32768.
  const std::uint64_t bytesPerPixel = parsed.representation.kind == Kind::tahoeLayered ? 8 : 4;
  const std::uint64_t expected = static_cast<std::uint64_t>(*pixelWidth) * *pixelHeight * bytesPerPixel;
  if (expected != declaredPixelBytes) fail(18, entryUUID, " does not contain a complete RGBA bitmap.");

  parsed.opaqueMetadata.reserve(layout->opaqueMetadataOffsets.size());
  // The words are stored in the layout's order without being interpreted, so two vectors can be
  // compared only when they come from the same layout.
  for (std::size_t offset : layout->opaqueMetadataOffsets) parsed.opaqueMetadata.push_back(su::readWord(unit, offset));
  // Widening a float to double is exact, so the comparisons of slots below can use plain equality.
  parsed.slot = IconCacheStoreUnitSlot{std::string(entryUUID), static_cast<double>(width), static_cast<double>(height),
                                       static_cast<std::int64_t>(scale)};
  return parsed;
}

bool carriesSameImage(platform::ByteView first, platform::ByteView second, std::string_view entryUUID) {
  ParsedStoreUnit a, b;
  try {
    a = parse(first, entryUUID, true);
    b = parse(second, entryUUID, true);
  } catch (const IconCacheStoreFailure&) {
    return false;
  }
  if (a.slot.logicalWidth != b.slot.logicalWidth || a.slot.logicalHeight != b.slot.logicalHeight ||
      a.slot.scale != b.slot.scale)
    return false;
  // Layered units are never reported as the same picture, not even when their bytes are identical.
  if (a.representation.kind == Kind::tahoeLayered || b.representation.kind == Kind::tahoeLayered) return false;
  // Metadata is compared only when both payloads start at the same offset. Units with different
  // header sizes are judged by their pixels alone, and so are two flat version-9 units.
  if (a.payloadOffset == b.payloadOffset) {
    const bool bothTahoeFlat =
        a.representation.kind == Kind::tahoeFlatRGBA && b.representation.kind == Kind::tahoeFlatRGBA;
    if (!bothTahoeFlat && a.opaqueMetadata != b.opaqueMetadata) return false;
  }
  auto pixelsA = first.subspan(a.payloadOffset);
  auto pixelsB = second.subspan(b.payloadOffset);
  return pixelsA.size() == pixelsB.size() && std::equal(pixelsA.begin(), pixelsA.end(), pixelsB.begin());
}

bool isCompatibleReplacement(platform::ByteView live, platform::ByteView requested, std::string_view entryUUID,
                             std::string_view operatingSystemBuild) {
  ParsedStoreUnit current, replacement;
  try {
    current = parse(live, entryUUID, true);
    // The requested unit is parsed strictly, which refuses the layered form, so from here on the
    // replacement is one of the two flat kinds.
    replacement = parse(requested, entryUUID, false);
  } catch (const IconCacheStoreFailure&) {
    return false;
  }
  if (current.version != replacement.version || current.slot.logicalWidth != replacement.slot.logicalWidth ||
      current.slot.logicalHeight != replacement.slot.logicalHeight || current.slot.scale != replacement.slot.scale)
    return false;
  const Kind liveKind = current.representation.kind;
  if (replacement.representation.kind == Kind::tahoeFlatRGBA) {
    if (liveKind == Kind::tahoeFlatRGBA) return true;
    if (liveKind == Kind::tahoeLayered) {
      // A flat unit may replace a layered one only when the build starts with 25 followed by a
      // capital letter: 25A1 qualifies, while 25 and 250A do not. The size test comes first
      // because index 2 is read.
      return operatingSystemBuild.size() > 2 && operatingSystemBuild.starts_with("25") &&
             operatingSystemBuild[2] >= 'A' && operatingSystemBuild[2] <= 'Z';
    }
    return false;
  }
  if (liveKind == Kind::tahoeFlatRGBA) return false;
  // Equality of two flatRGBA representations includes the header size, so a unit is not replaced
  // by one with another header layout.
  if (!(current.representation == replacement.representation)) return false;
  return current.payloadOffset == replacement.payloadOffset && current.opaqueMetadata == replacement.opaqueMetadata;
}

}  // namespace quillet::helper::StoreUnitValidator
