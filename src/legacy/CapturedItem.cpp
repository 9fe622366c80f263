#include "legacy/CapturedItem.h"

#include <stdexcept>
#include <sys/stat.h>

#include "finder/FinderIconRecords.h"
#include "legacy/CleanupError.h"
#include "platform/FileIdentity.h"

namespace quillet::legacy {

using platform::Bytes;
using nlohmann::json;

bool CapturedIdentity::isDirectory() const { return fileType == S_IFDIR; }
bool CapturedIdentity::isRegularFile() const { return fileType == S_IFREG; }

bool CapturedIdentity::sameObject(const CapturedIdentity& other) const {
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
  identity.fileType = status.mode & S_IFMT;
  identity.permissions = static_cast<std::uint16_t>(status.mode & 07777);
  identity.flags = flags;
  identity.size = status.size;
  return identity;
}

const Bytes* findXattr(const std::vector<CapturedXattr>& xattrs, const std::string& name) {
  for (const CapturedXattr& attribute : xattrs) {
    if (attribute.name == name) return &attribute.data;
  }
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
  if (identity.size != static_cast<std::int64_t>(data.size()) || !data.empty()) return false;
  const Bytes* info = findXattr(xattrs, kFinderInfoName);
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
  if (!info || info->size() != kFinderInfoSize) return info;
  (*info)[8] &= static_cast<std::uint8_t>(~kCustomIconBit);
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
  if (postimage.hasCustomIconFlag()) throw CleanupError::defaultIconRemovalFailed(path);
  const Bytes zero(kFinderInfoSize, 0);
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
  if (const Bytes* fork = findXattr(current.xattrs, kResourceForkName)) {
    const Bytes* original = findXattr(preimage.xattrs, kResourceForkName);
    if (!original || *original != *fork) return false;
  }
  if (current.iconFile) {
    if (!preimage.iconFile || !(*preimage.iconFile == *current.iconFile)) return false;
  }
  return true;
}

// ---- JSON ----

json toJSON(const CapturedIdentity& value) {
  return json{{"device", value.device},
              {"inode", value.inode},
              {"birthTimeSeconds", value.birthTimeSeconds},
              {"birthTimeNanoseconds", value.birthTimeNanoseconds},
              {"owner", value.owner},
              {"group", value.group},
              {"fileType", value.fileType},
              {"permissions", value.permissions},
              {"flags", value.flags},
              {"size", value.size}};
}

json toJSON(const CapturedXattr& value) {
  return json{{"name", value.name}, {"data", finder::coding::base64Encode(platform::ByteView(value.data))}};
}

namespace {
json xattrsJSON(const std::vector<CapturedXattr>& xattrs) {
  json list = json::array();
  for (const CapturedXattr& attribute : xattrs) list.push_back(toJSON(attribute));
  return list;
}

const json& required(const json& object, const char* key) {
  if (!object.is_object()) throw std::runtime_error("The captured item is not an object.");
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) throw std::runtime_error(std::string("Missing key ") + key + ".");
  return *it;
}

template <class T>
T number(const json& object, const char* key) {
  const json& value = required(object, key);
  if (!value.is_number_integer()) throw std::runtime_error(std::string("Key ") + key + " is not an integer.");
  return value.get<T>();
}

std::string text(const json& object, const char* key) {
  const json& value = required(object, key);
  if (!value.is_string()) throw std::runtime_error(std::string("Key ") + key + " is not a string.");
  return value.get<std::string>();
}

Bytes base64(const json& object, const char* key) {
  std::optional<Bytes> bytes = finder::coding::base64Decode(text(object, key));
  if (!bytes) throw std::runtime_error(std::string("Key ") + key + " is not Base64.");
  return *bytes;
}

CapturedIdentity identityFromJSONValue(const json& value) {
  CapturedIdentity identity;
  identity.device = number<std::uint64_t>(value, "device");
  identity.inode = number<std::uint64_t>(value, "inode");
  identity.birthTimeSeconds = number<std::int64_t>(value, "birthTimeSeconds");
  identity.birthTimeNanoseconds = number<std::int64_t>(value, "birthTimeNanoseconds");
  identity.owner = number<std::uint32_t>(value, "owner");
  identity.group = number<std::uint32_t>(value, "group");
  identity.fileType = number<std::uint32_t>(value, "fileType");
  identity.permissions = number<std::uint16_t>(value, "permissions");
  identity.flags = number<std::uint32_t>(value, "flags");
  identity.size = number<std::int64_t>(value, "size");
  return identity;
}

std::vector<CapturedXattr> xattrsFromJSON(const json& value) {
  if (!value.is_array()) throw std::runtime_error("The attribute list is not an array.");
  std::vector<CapturedXattr> xattrs;
  for (const json& element : value) xattrs.push_back(CapturedXattr{text(element, "name"), base64(element, "data")});
  return xattrs;
}
}  // namespace

json toJSON(const CapturedIconFile& value) {
  return json{{"identity", toJSON(value.identity)},
              {"data", finder::coding::base64Encode(platform::ByteView(value.data))},
              {"xattrs", xattrsJSON(value.xattrs)}};
}

json toJSON(const CapturedItem& value) {
  json object{{"path", value.path}, {"identity", toJSON(value.identity)}, {"xattrs", xattrsJSON(value.xattrs)}};
  if (value.iconFile) object["iconFile"] = toJSON(*value.iconFile);
  return object;
}

CapturedIdentity capturedIdentityFromJSON(const json& value) { return identityFromJSONValue(value); }

CapturedItem capturedItemFromJSON(const json& value) {
  CapturedItem item;
  item.path = text(value, "path");
  item.identity = identityFromJSONValue(required(value, "identity"));
  item.xattrs = xattrsFromJSON(required(value, "xattrs"));
  if (auto it = value.find("iconFile"); it != value.end() && !it->is_null()) {
    CapturedIconFile icon;
    icon.identity = identityFromJSONValue(required(*it, "identity"));
    icon.data = base64(*it, "data");
    icon.xattrs = xattrsFromJSON(required(*it, "xattrs"));
    item.iconFile = std::move(icon);
  }
  return item;
}

}  // namespace quillet::legacy
