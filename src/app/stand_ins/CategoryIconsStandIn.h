#pragma once
// Stands in for category icons: the controller and the record of dependencies it is built with. The category
// subsystem's own live values are placeholders here.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "finder/FinderIconBackupStore.h"
#include "platform/Paths.h"
#include "platform/UserDefaults.h"

namespace quillet::app::stand_ins {

class CategoryIconController final {
 public:
  struct Dependencies {
    std::shared_ptr<platform::UserDefaults> defaults;
    std::filesystem::path iconsDirectory;
    std::string currentOS;
    std::function<bool()> isHelperEnabled;
    std::function<bool()> isApprovalRecoveryActive;
    std::function<void()> beginApprovalTransaction;
    std::function<void()> prewarm;
    std::function<void()> renderEntries;
    std::function<void()> installEntries;
    std::function<void()> restoreEntries;
    finder::FinderIconBackupStore::StateWriter writeManagedAsset;
    std::shared_ptr<void> reapplyMarkerStore;
    bool refreshesSystemProcesses = false;
    std::function<void()> refreshSystemProcesses;

    // The category subsystem's live values; the fields that the composition root chooses stay empty.
    static Dependencies live(const std::optional<std::string>& bundleIdentifier, const platform::Paths& paths);
  };

  explicit CategoryIconController(Dependencies dependencies);

  const Dependencies dependencies;
  const std::string overridesDefaultsKey = "categoryIconOverrides";
  const std::string customTypesDefaultsKey = "categoryIconCustomTypes";
};

}  // namespace quillet::app::stand_ins
