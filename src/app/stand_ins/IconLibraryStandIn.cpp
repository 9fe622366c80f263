/*
 * Keeps the defaults object and the maintenance flag as given, starts no work, and records the
 * construction by name.
 */
#include "app/stand_ins/IconLibraryStandIn.h"

#include "app/stand_ins/ConstructionLog.h"

namespace quillet::app::stand_ins {

IconStorage::IconStorage(std::shared_ptr<platform::UserDefaults> defaults, bool backgroundMaintenanceEnabled)
    : defaults(std::move(defaults)), backgroundMaintenanceEnabled(backgroundMaintenanceEnabled) {
  ConstructionLog::record("IconStorage");
}

}  // namespace quillet::app::stand_ins
