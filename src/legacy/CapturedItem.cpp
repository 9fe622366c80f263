/*
 * Turns a file's status into a comparable identity and judges snapshots of one item taken at
 * different moments. The preimage is the reference in three comparisons: matchesRestored asks for
 * it back, verifyCleanedPostimage throws unless the finished result follows from it, and
 * matchesPreimageExceptCleanup also accepts states in between. The expected FinderInfo is computed
 * from the preimage, so that snapshot must be taken before anything is changed. The JSON functions
 * at the end store and reload the same records.
 */
#include "legacy/CapturedItem.h"

#include <sys/stat.h>

#include "legacy/CapturedItemFields.h"
#include "legacy/CleanupError.h"
#include "platform/FileIdentity.h"

namespace quillet::legacy {

using platform::Bytes;
using nlohmann::json;
using platform::json::CodingPath;

bool CapturedIdentity::isDirectory() const { return fileType == S_IFDIR; }
bool CapturedIdentity::isRegularFile() const { return fileType == S_IFREG; }

bool CapturedIdentity::sameObject(const CapturedIdentity& other) const {
  // Group, permissions, flags and size are left out, so a chmod between two captures still gives
  // the same object. Birth time tells a file from a later one that reuses its inode number; where
  // both are zero, device and inode must do that alone.
  return device == other.device && inode == other.inode && birthTimeSeconds == other.birthTimeSeconds &&
         birthTimeNanoseconds == other.birthTimeNanoseconds && owner == other.owner && fileType == other.fileType;
}

CapturedIdentity capturedIdentity(const platform::FileIdentity& status, std::uint32_t flags) {
  CapturedIdentity identity;
  identity.device = status.device;
  identity.inode = status.inode;
  // Where the file system keeps no birth time the platform's stand-in (the inode change time) moves with every
  // attribute change, so it would make every capture after a change look like another object: zero instead.
  if (status.hasBirthTime) {
    identity.birthTimeSeconds = status.birthTime.seconds;
    identity.birthTimeNanoseconds = status.birthTime.nanoseconds;
  }
  identity.owner = status.owner;
  identity.group = status.group;
  // A mode of 0100644 splits into fileType 0100000 here and permissions 0644 below.
  identity.fileType = status.mode & S_IFMT;
  identity.permissions = static_cast<std::uint16_t>(status.mode & 07777);
  identity.flags = flags;
  identity.size = status.size;
  return identity;
}

const Bytes* findXattr(const std::vector<CapturedXattr>& xattrs, const std::string& name) {
  for (const CapturedXattr& attribute : xattrs) {
    // The pointer refers into the caller's list and dangles once that list is changed or
    // destroyed.
    if (attribute.name == name) return &attribute.data;
  }
  // Null means the attribute is absent; an attribute with no bytes gives a pointer to empty data
  // instead.
  return nullptr;
}

std::vector<CapturedXattr> otherXattrs(const std::vector<CapturedXattr>& xattrs) {
  std::vector<CapturedXattr> others;
  for (const CapturedXattr& attribute : xattrs) {
    if (attribute.name != kFinderInfoName && attribute.name != kResourceForkName) others.push_back(attribute);
  }
  return others;
}

bool CapturedIconFile::isLegacyIconCarrier() const {
  if (!identity.isRegularFile()) return false;
  // Recorded size and captured bytes must both be zero: a size of 12 with no data is refused, not
  // taken for an empty file.
  if (identity.size != static_cast<std::int64_t>(data.size()) || !data.empty()) return false;
  const Bytes* info = findXattr(xattrs, kFinderInfoName);
  // The length test must come before the read of byte 8, which a shorter value may not have.
  if (!info || info->size() != kFinderInfoSize || ((*info)[8] & kInvisibleBit) == 0) return false;
  const Bytes* fork = findXattr(xattrs, kResourceForkName);
  return fork && !fork->empty();
}

std::optional<Bytes> CapturedItem::finderInfo() const {
  const Bytes* info = findXattr(xattrs, kFinderInfoName);
  if (!info) return std::nullopt;
  return *info;
}

std::optional<Bytes> CapturedItem::clearedFinderInfo() const {
  std::optional<Bytes> info = finderInfo();
  // Absent and odd-length values leave here untouched, which also guards the index below.
  if (!info || info->size() != kFinderInfoSize) return info;
  (*info)[8] &= static_cast<std::uint8_t>(~kCustomIconBit);
  // With byte 8 at 0x04 and the rest zero, clearing leaves only zeros and the result is nothing;
  // 0x44 becomes 0x40 and the value is kept.
  if (*info == Bytes(kFinderInfoSize, 0)) return std::nullopt;
  return info;
}

bool CapturedItem::hasCustomIconFlag() const {
  const Bytes* info = findXattr(xattrs, kFinderInfoName);
  return info && info->size() == kFinderInfoSize && ((*info)[8] & kCustomIconBit) != 0;
}

bool CapturedItem::matchesRestored(const CapturedItem& preimage, const CapturedItem& snapshot) {
  if (preimage.path != snapshot.path) return false;
  const CapturedIdentity& a = preimage.identity;
  const CapturedIdentity& b = snapshot.identity;
  if (!a.sameObject(b) || a.group != b.group || a.permissions != b.permissions || a.flags != b.flags) return false;
  if (!a.isDirectory() && a.size != b.size) return false;
  // Vector equality depends on order, so both captures must list the attributes in the same
  // sequence.
  if (preimage.xattrs != snapshot.xattrs) return false;
  if (preimage.iconFile.has_value() != snapshot.iconFile.has_value()) return false;
  if (!preimage.iconFile) return true;
  const CapturedIconFile& x = *preimage.iconFile;
  const CapturedIconFile& y = *snapshot.iconFile;
  return x.identity.owner == y.identity.owner && x.identity.group == y.identity.group &&
         x.identity.fileType == y.identity.fileType && x.identity.flags == y.identity.flags &&
         x.identity.size == y.identity.size && x.identity.permissions == y.identity.permissions &&
         x.data == y.data && x.xattrs == y.xattrs;
}

void verifyCleanedPostimage(const CapturedItem& preimage, const CapturedItem& postimage) {
  const std::string& path = preimage.path;
  if (!preimage.identity.sameObject(postimage.identity)) throw CleanupError::changedExternally(path);
  // Tested before the byte comparison, which would otherwise report a flag that is still set as an
  // external change.
  if (postimage.hasCustomIconFlag()) throw CleanupError::defaultIconRemovalFailed(path);
  const Bytes zero(kFinderInfoSize, 0);
  // Absent counts as 32 zero bytes on both sides, so a removed attribute and a zeroed one are
  // equally accepted.
  const Bytes expected = preimage.clearedFinderInfo().value_or(zero);
  const Bytes actual = postimage.finderInfo().value_or(zero);
  if (expected != actual) throw CleanupError::changedExternally(path);
  if (otherXattrs(preimage.xattrs) != otherXattrs(postimage.xattrs)) throw CleanupError::changedExternally(path);
  if (postimage.iconFile) throw CleanupError::iconCarrierRemains(path);
}

bool matchesPreimageExceptCleanup(const CapturedItem& preimage, const CapturedItem& current) {
  const CapturedIdentity& a = preimage.identity;
  const CapturedIdentity& b = current.identity;
  if (!a.sameObject(b) || a.group != b.group || a.permissions != b.permissions || a.flags != b.flags) return false;
  if (!a.isDirectory() && a.size != b.size) return false;
  if (otherXattrs(preimage.xattrs) != otherXattrs(current.xattrs)) return false;
  // A fork that is gone passes, since the clean-up may have removed it; one still present must
  // equal the original byte for byte.
  if (const Bytes* fork = findXattr(current.xattrs, kResourceForkName)) {
    const Bytes* original = findXattr(preimage.xattrs, kResourceForkName);
    if (!original || *original != *fork) return false;
  }
  if (current.iconFile) {
    // A carrier still in place must be the very same file, with device, inode and birth time
    // included, unlike in matchesRestored.
    if (!preimage.iconFile || !(*preimage.iconFile == *current.iconFile)) return false;
  }
  return true;
}

// ---- JSON ----
//
// The document value and the reader follow the records' field lists (legacy/CapturedItemFields.h).

#define QUILLET_CAPTURED_RECORD_CODING(Type)                                                           \
  json toJSON(const Type& value) { return platform::json::fields::recordJson(value); }                  \
  void decode(const json& value, const CodingPath& path, Type& out) {                                  \
    platform::json::fields::decodeRecord(value, path, out);                                            \
  }
// A struct field missing from the describeFields list would still count in operator== but be
// absent from the document.
QUILLET_CAPTURED_RECORD_CODING(CapturedIdentity)
QUILLET_CAPTURED_RECORD_CODING(CapturedXattr)
QUILLET_CAPTURED_RECORD_CODING(CapturedIconFile)
QUILLET_CAPTURED_RECORD_CODING(CapturedItem)
#undef QUILLET_CAPTURED_RECORD_CODING

CapturedIdentity capturedIdentityFromJSON(const json& value) { return platform::json::decodeValue<CapturedIdentity>(value); }

CapturedItem capturedItemFromJSON(const json& value) { return platform::json::decodeValue<CapturedItem>(value); }

}  // namespace quillet::legacy
