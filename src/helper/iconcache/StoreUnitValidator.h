#pragma once
// Parses and checks IconServices store units (".isdata") before the daemon relies on, backs up, restores or
// overwrites one, and answers whether two units carry the same picture and whether a requested unit may replace
// a live one. Pure functions; safe on any thread.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Bytes.h"

namespace quillet::helper {

struct IconCacheStoreUnitSlot {
  std::string uuid;
  double logicalWidth = 0;
  double logicalHeight = 0;
  std::int64_t scale = 0;
  bool operator==(const IconCacheStoreUnitSlot&) const = default;
};

// One requested entry of an install: its canonical UUID, its bytes and their SHA-256 (lower-case hex).
struct ValidatedStoreUnit {
  std::string uuid;
  platform::Bytes data;
  std::string sha256;
  bool operator==(const ValidatedStoreUnit&) const = default;
};

namespace StoreUnitValidator {

struct PayloadRepresentation {
  enum class Kind { flatRGBA, tahoeFlatRGBA, tahoeLayered };
  Kind kind = Kind::flatRGBA;
  std::size_t headerSize = 0;  // flatRGBA only
  bool operator==(const PayloadRepresentation& other) const {
    return kind == other.kind && (kind != Kind::flatRGBA || headerSize == other.headerSize);
  }
};

struct ParsedStoreUnit {
  IconCacheStoreUnitSlot slot;
  std::size_t payloadOffset = 0;
  std::uint32_t version = 0;
  std::vector<std::uint32_t> opaqueMetadata;
  PayloadRepresentation representation;
};

// Parses a unit; lenient for bytes from the live store, backups and staged baselines (16 MiB bound, the flat
// version-9 unit with word 44 = 0x3F800000 and the layered form), strict for units a request supplies.
// Throws IconCacheStoreFailure 14 to 18 ("Icon cache entry <uuid> has …").
ParsedStoreUnit parse(platform::ByteView unit, std::string_view entryUUID, bool lenient);

// Whether two units hold the same picture; never fails (an unparsable unit answers false).
bool carriesSameImage(platform::ByteView first, platform::ByteView second, std::string_view entryUUID);

// Whether the requested unit may be written over the live unit on this operating-system build.
bool isCompatibleReplacement(platform::ByteView live, platform::ByteView requested, std::string_view entryUUID,
                             std::string_view operatingSystemBuild);

}  // namespace StoreUnitValidator
}  // namespace quillet::helper
