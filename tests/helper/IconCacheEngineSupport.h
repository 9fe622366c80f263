#pragma once
// Fixtures of the icon-cache engine tests: a platform root with the IconServices store (owned by the stand-in
// "_iconservices" account) and the application-support directory, live entries, requests and record paths.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "HelperTestSupport.h"
#include "helper/iconcache/IconCacheStore.h"
#include "platform/Paths.h"
#include "platform/SystemIdentity.h"

namespace quillet::helper::test {

inline constexpr uid_t kIconServicesTestUID = 65534;
inline constexpr gid_t kAdminTestGID = 65533;
inline const std::string kOtherGeneration = std::string(64, 'b');

class EngineTree {
 public:
  // base: the directory the root is made in ("/tmp", or "/dev/shm" where fsync costs nothing).
  explicit EngineTree(const char* base = "/tmp");
  ~EngineTree();
  EngineTree(const EngineTree&) = delete;
  EngineTree& operator=(const EngineTree&) = delete;

  const std::filesystem::path& root() const { return root_; }
  platform::Paths paths() const;
  std::filesystem::path store() const { return root_ / "Library/Caches/com.apple.iconservices.store"; }
  std::filesystem::path applicationSupport() const { return root_ / "Library/Application Support"; }
  std::filesystem::path quillet() const { return applicationSupport() / "Quillet"; }
  std::filesystem::path transaction(const std::string& bundle = kBundle) const {
    return quillet() / "IconCacheBackups" / bundle;
  }
  IconCacheStore makeStore(std::string build = kBuild) const;
  platform::StaticSystemIdentity identity(std::string build = kBuild) const;

  void writeLive(const std::string& uuid, platform::ByteView bytes) const;
  std::optional<platform::Bytes> live(const std::string& uuid) const;
  void removeLive(const std::string& uuid) const;

 private:
  std::filesystem::path root_;
};

// Distinct valid units: original(i) for what IconServices rendered, desired(i) for what a request installs.
platform::Bytes originalUnit(unsigned index);
platform::Bytes desiredUnit(unsigned index, std::uint8_t variant = 0x02);
std::vector<std::string> entryUUIDs(unsigned count);
std::map<std::string, platform::Bytes> desiredRequest(const std::vector<std::string>& uuids,
                                                      std::uint8_t variant = 0x02);
// Writes original(i) as the live entry of every UUID.
void materialize(const EngineTree& tree, const std::vector<std::string>& uuids);
// Names in a directory, sorted; empty when it does not exist.
std::vector<std::string> sortedNames(const std::filesystem::path& directory);

}  // namespace quillet::helper::test
