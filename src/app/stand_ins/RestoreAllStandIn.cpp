/*
 * Builds the restore-all controller by moving its three collaborators into const members, which
 * stay fixed for its lifetime; hasPendingPlan keeps its default of false.
 */
#include "app/stand_ins/RestoreAllStandIn.h"


namespace quillet::app::stand_ins {

IconRestoreAllController::IconRestoreAllController(std::shared_ptr<platform::UserDefaults> defaults,
                                                   IconRestoreAllPlanStore planStore,
                                                   std::shared_ptr<finder::FinderIconBackupStore> backupStore)
    : defaults(std::move(defaults)), planStore(std::move(planStore)), backupStore(std::move(backupStore)) {}

}  // namespace quillet::app::stand_ins
