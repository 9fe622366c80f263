#pragma once
// Stands in for Restore All: the plan store's configuration and the controller, which reads no plan here.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "finder/FinderIconBackupStore.h"
#include "platform/UserDefaults.h"

namespace quillet::app::stand_ins {

struct IconRestoreAllPlanStore {
  std::filesystem::path directoryURL;
  std::string primaryFilename;
  std::string backupFilename;
  std::string lockFilename;
  std::uint64_t maximumPlanBytes = 0;
  int maximumTargetCount = 0;
  int maximumPathBytes = 0;
};

class IconRestoreAllController final {
 public:
  IconRestoreAllController(std::shared_ptr<platform::UserDefaults> defaults, IconRestoreAllPlanStore planStore,
                           std::shared_ptr<finder::FinderIconBackupStore> backupStore);

  const std::shared_ptr<platform::UserDefaults> defaults;
  const IconRestoreAllPlanStore planStore;
  const std::shared_ptr<finder::FinderIconBackupStore> backupStore;
  bool hasPendingPlan = false;
};

}  // namespace quillet::app::stand_ins
