/*
 * Supplies the theme controller's default actions, which do nothing when called, and a default
 * start of an approval transaction that acts on the shared coordinator.
 */
#include "app/stand_ins/IconMutationStandIn.h"

#include "app/stand_ins/SystemIconSupportStandIn.h"

namespace quillet::app::stand_ins {

ThemeApplicationController::Action ThemeApplicationController::defaultLoadAssignments() {
  return [] {};
}
ThemeApplicationController::Action ThemeApplicationController::defaultInstallIcons() {
  return [] {};
}
ThemeApplicationController::Action ThemeApplicationController::defaultReconcile() {
  return [] {};
}
ThemeApplicationController::Action ThemeApplicationController::defaultReconcileAll() {
  return [] {};
}
ThemeApplicationController::Action ThemeApplicationController::defaultHelperPreflight() {
  return [] {};
}

void ThemeApplicationController::defaultBeginApprovalTransaction() {
  // Bound by reference so that the write below reaches the shared instance.
  SystemIconApprovalCoordinator& coordinator = SystemIconApprovalCoordinator::shared();
  // Only an idle coordinator has its suppression lifted; in another phase the flag keeps its
  // value.
  if (coordinator.phase == SystemIconApprovalCoordinator::Phase::idle) coordinator.suppressesNewCycle = false;
}

ThemeApplicationController::ThemeApplicationController() = default;

}  // namespace quillet::app::stand_ins
