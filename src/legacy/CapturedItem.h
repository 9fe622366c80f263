#pragma once
// The snapshot of one clean-up item (identity, every "user." extended attribute, a folder's Icon carriage
// file), its JSON form, and the comparisons every decision of the clean-up rests on. Plain values.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Bytes.h"
#include "platform/JsonRecordReader.h"

namespace quillet::platform {
struct FileIdentity;
}

namespace quillet::legacy {

// The five-byte name of a folder's Icon carriage file: "Icon" followed by a carriage return.
inline constexpr const char* kIconCarrierName = "Icon\r";
inline constexpr const char* kFinderInfoName = "com.apple.FinderInfo";
inline constexpr const char* kResourceForkName = "com.apple.ResourceFork";
inline constexpr std::uint8_t kCustomIconBit = 0x04;  // byte 8 of the FinderInfo
inline constexpr std::uint8_t kInvisibleBit = 0x40;   // byte 8 of the FinderInfo
inline constexpr std::size_t kFinderInfoSize = 32;

struct CapturedIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t birthTimeSeconds = 0;
  std::int64_t birthTimeNanoseconds = 0;
  std::uint32_t owner = 0;
  std::uint32_t group = 0;
  std::uint32_t fileType = 0;     // mode & S_IFMT
  std::uint16_t permissions = 0;  // mode & 07777
  std::uint32_t flags = 0;        // FS_IOC_GETFLAGS; 0 where the file system has none
  std::int64_t size = 0;
  bool operator==(const CapturedIdentity&) const = default;

  bool isDirectory() const;
  bool isRegularFile() const;
  // Device, inode, birth time, owner and file type agree (the object is the same one, owned the same way).
  bool sameObject(const CapturedIdentity& other) const;
};

// The identity from a status record (birth time zero where the file system records none) and file flags.
CapturedIdentity capturedIdentity(const platform::FileIdentity& status, std::uint32_t flags);

struct CapturedXattr {
  std::string name;  // the macOS-style name ("com.apple.FinderInfo" for "user.com.apple.FinderInfo")
  platform::Bytes data;
  bool operator==(const CapturedXattr&) const = default;
};

struct CapturedIconFile {
  CapturedIdentity identity;
  platform::Bytes data;
  std::vector<CapturedXattr> xattrs;
  bool operator==(const CapturedIconFile&) const = default;

  // An empty regular file, invisible (32-byte FinderInfo with the invisible bit) and with a non-empty
  // resource fork: what earlier versions left as a folder's icon carrier.
  bool isLegacyIconCarrier() const;
};

struct CapturedItem {
  std::string path;
  CapturedIdentity identity;
  std::vector<CapturedXattr> xattrs;
  std::optional<CapturedIconFile> iconFile;
  bool operator==(const CapturedItem&) const = default;

  // The value of "com.apple.FinderInfo" (the first of that name), or nothing.
  std::optional<platform::Bytes> finderInfo() const;
  // The FinderInfo a cleaned item must have: the custom-icon flag cleared on a 32-byte value (nothing when
  // all 32 bytes are then zero); a value of another length unchanged.
  std::optional<platform::Bytes> clearedFinderInfo() const;
  // True when the FinderInfo is exactly 32 bytes with the custom-icon flag.
  bool hasCustomIconFlag() const;
  // The restoration proof: the item is its preimage again (a directory's size and a recreated carrier's
  // device, inode and birth time are not compared).
  static bool matchesRestored(const CapturedItem& preimage, const CapturedItem& snapshot);
};

// The attribute value of a name in a captured list (the first of that name).
const platform::Bytes* findXattr(const std::vector<CapturedXattr>& xattrs, const std::string& name);
// Every attribute but the two that the clean-up removes or changes, in list order.
std::vector<CapturedXattr> otherXattrs(const std::vector<CapturedXattr>& xattrs);

// Throws CleanupError (carrying the preimage's path): changedExternally, defaultIconRemovalFailed or
// iconCarrierRemains, unless the postimage is exactly the cleaned form of the preimage.
void verifyCleanedPostimage(const CapturedItem& preimage, const CapturedItem& postimage);
// True when current is still the preimage, or the preimage with part of the clean-up applied.
bool matchesPreimageExceptCleanup(const CapturedItem& preimage, const CapturedItem& current);

// JSON forms (keys as the field names, bytes in Base64, "iconFile" left out when absent).
nlohmann::json toJSON(const CapturedIdentity& value);
nlohmann::json toJSON(const CapturedXattr& value);
nlohmann::json toJSON(const CapturedIconFile& value);
nlohmann::json toJSON(const CapturedItem& value);
// Read with the platform's record reader: throws platform::json::DecodingError (a std::runtime_error) for a
// missing or null key, a value of the wrong type or an integer that does not fit its field; null reads as
// absent for "iconFile"; unknown keys are ignored.
CapturedItem capturedItemFromJSON(const nlohmann::json& value);
CapturedIdentity capturedIdentityFromJSON(const nlohmann::json& value);
// The same readers for the reader's templates (records that embed these values).
void decode(const nlohmann::json& value, const platform::json::CodingPath& path, CapturedIdentity& out);
void decode(const nlohmann::json& value, const platform::json::CodingPath& path, CapturedXattr& out);
void decode(const nlohmann::json& value, const platform::json::CodingPath& path, CapturedIconFile& out);
void decode(const nlohmann::json& value, const platform::json::CodingPath& path, CapturedItem& out);

}  // namespace quillet::legacy
