#include "app/stand_ins/StartupReconciliationStandIn.h"

#include "app/stand_ins/AppearancePersistenceStandIn.h"

namespace quillet::app::stand_ins {

std::filesystem::path restoreAllPlanDirectoryURL(const std::optional<std::string>& bundleIdentifier,
                                                 const platform::Paths& paths) {
  return AppearancePersistence::defaultDirectoryURL(bundleIdentifier, paths) / "RestoreAll";
}

}  // namespace quillet::app::stand_ins
