/*
 * Fills placeholder dependencies and moves the finished record into the controller, where it
 * becomes const. Fields that live() leaves empty must therefore be set between the two steps.
 */
#include "app/stand_ins/CategoryIconsStandIn.h"

#include "app/stand_ins/Common.h"

namespace quillet::app::stand_ins {

CategoryIconController::Dependencies CategoryIconController::Dependencies::live(
    const std::optional<std::string>& bundleIdentifier, const platform::Paths& paths) {
  Dependencies dependencies;
  dependencies.iconsDirectory = paths.userApplicationSupport() / productFolderName(bundleIdentifier) / "CategoryIcons";
  dependencies.isApprovalRecoveryActive = [] { return false; };
  // A no-op rather than an empty function: calling it does nothing instead of throwing.
  dependencies.prewarm = [] {};
  dependencies.renderEntries = [] {};
  dependencies.installEntries = [] {};
  dependencies.restoreEntries = [] {};
  dependencies.refreshSystemProcesses = [] {};
  return dependencies;
}

CategoryIconController::CategoryIconController(Dependencies dependencies) : dependencies(std::move(dependencies)) {}

}  // namespace quillet::app::stand_ins
