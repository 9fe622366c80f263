/*
 * Derives the plan directory from the default appearance directory, so both follow the same bundle
 * identifier and paths.
 */
#include "app/stand_ins/StartupReconciliationStandIn.h"

#include "rules/AppearancePersistence.h"

namespace quillet::app::stand_ins {

std::filesystem::path restoreAllPlanDirectoryURL(const std::optional<std::string>& bundleIdentifier,
                                                 const platform::Paths& paths) {
  return rules::AppearancePersistence::defaultDirectoryURL(bundleIdentifier, paths) / "RestoreAll";
}

}  // namespace quillet::app::stand_ins
