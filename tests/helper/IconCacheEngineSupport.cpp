/*
 * Lays out a directory tree for an IconCacheStore to work on, and makes the icon units that go
 * into it. EngineTree creates the folders and hands out stores built from its own paths and
 * identity. materialize and desiredRequest both number a UUID by its position in the list, counted
 * from 1, and derive the pixel from that number, so the bytes show whether an entry is original or
 * replaced.
 */
#include "IconCacheEngineSupport.h"

#include <algorithm>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

#include "platform/IconServicesStoreUnit.h"

namespace quillet::helper::test {
namespace {

platform::Bytes unitWithPixel(std::uint8_t red, std::uint8_t green) {
  platform::storeunit::UnitImage image;
  image.logicalWidth = 1;
  image.logicalHeight = 1;
  image.scale = 1;
  image.pixels = platform::Bytes{red, green, 0x40, 0xFF};
  return platform::storeunit::makeTabulatedUnit(0, 1, image);
}

}  // namespace

EngineTree::EngineTree(const char* base) {
  std::string pattern = std::string(base) + "/quillet-engine-XXXXXX";
  // mkdtemp writes the chosen name over the X characters, so it needs a writable, terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = buffer.data();
  ::chmod(root_.c_str(), 0755);
  // Parents come before children because mkdir makes one level at a time; chmod follows because
  // the umask can narrow mkdir's mode.
  for (const char* level : {"Library", "Library/Caches", "Library/Application Support"}) {
    ::mkdir((root_ / level).c_str(), 0755);
    ::chmod((root_ / level).c_str(), 0755);
  }
  ::mkdir(store().c_str(), 0755);
  ::chmod(store().c_str(), 0755);
  // These are the ids that identity() reports. Without root the change may fail, and the store
  // then keeps the caller's ownership.
  if (::chown(store().c_str(), kIconServicesTestUID, kAdminTestGID) != 0 && ::geteuid() == 0)
    throw std::runtime_error("chown of the store failed");
}

EngineTree::~EngineTree() {
  std::error_code error;
  std::filesystem::remove_all(root_, error);
}

platform::Paths EngineTree::paths() const { return platform::Paths(root_, root_ / "UserLibrary"); }

platform::StaticSystemIdentity EngineTree::identity(std::string build) const {
  platform::StaticSystemIdentity identity;
  identity.osVersion = std::move(build);
  identity.iconServicesUID = kIconServicesTestUID;
  identity.adminGID = kAdminTestGID;
  return identity;
}

IconCacheStore EngineTree::makeStore(std::string build) const {
  const platform::StaticSystemIdentity systemIdentity = identity(std::move(build));
  return IconCacheStore(paths(), systemIdentity);
}

void EngineTree::writeLive(const std::string& uuid, platform::ByteView bytes) const {
  writeFile(store() / (uuid + ".isdata"), bytes, 0644, kIconServicesTestUID, kAdminTestGID);
}

// symlink_status doesn't follow links, so a dangling link counts as present and reads as empty
// bytes; nullopt means that nothing stands at the name.
std::optional<platform::Bytes> EngineTree::live(const std::string& uuid) const {
  const auto path = store() / (uuid + ".isdata");
  if (!std::filesystem::exists(std::filesystem::symlink_status(path))) return std::nullopt;
  return readFile(path);
}

void EngineTree::removeLive(const std::string& uuid) const { ::unlink((store() / (uuid + ".isdata")).c_str()); }

// Green 0x01 marks an original, so a desiredUnit variant of 0x01 would equal it. The index is cut
// to 8 bits: 1 and 257 give the same unit.
platform::Bytes originalUnit(unsigned index) { return unitWithPixel(static_cast<std::uint8_t>(index), 0x01); }
platform::Bytes desiredUnit(unsigned index, std::uint8_t variant) {
  return unitWithPixel(static_cast<std::uint8_t>(index), variant);
}

std::vector<std::string> entryUUIDs(unsigned count) {
  std::vector<std::string> uuids;
  for (unsigned i = 1; i <= count; ++i) uuids.push_back(uuidNumber(i));
  return uuids;
}

std::map<std::string, platform::Bytes> desiredRequest(const std::vector<std::string>& uuids, std::uint8_t variant) {
  std::map<std::string, platform::Bytes> request;
  for (std::size_t i = 0; i < uuids.size(); ++i) request[uuids[i]] = desiredUnit(static_cast<unsigned>(i + 1), variant);
  return request;
}

void materialize(const EngineTree& tree, const std::vector<std::string>& uuids) {
  for (std::size_t i = 0; i < uuids.size(); ++i) tree.writeLive(uuids[i], originalUnit(static_cast<unsigned>(i + 1)));
}

std::vector<std::string> sortedNames(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  std::error_code error;
  // With the error_code overload a missing directory gives an end iterator and so an empty list,
  // where directoryNames throws.
  for (const auto& entry : std::filesystem::directory_iterator(directory, error))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace quillet::helper::test
