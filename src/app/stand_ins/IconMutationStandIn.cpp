#include "app/stand_ins/IconMutationStandIn.h"

#include "app/stand_ins/SystemIconSupportStandIn.h"

namespace quillet::app::stand_ins {

std::optional<platform::Bytes> IconActionController::defaultLegacyIconDataProvider(const std::filesystem::path&) {
  return std::nullopt;
}

void IconActionController::defaultDirectIconApplier(const std::filesystem::path&, const std::filesystem::path&,
                                                    BoolCompletion completion) {
  completion(false);
}

void IconActionController::defaultDirectIconRemover(const std::filesystem::path&, BoolCompletion completion) {
  completion(false);
}

IconActionController::IconActionController() = default;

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
  SystemIconApprovalCoordinator& coordinator = SystemIconApprovalCoordinator::shared();
  if (coordinator.phase == SystemIconApprovalCoordinator::Phase::idle) coordinator.suppressesNewCycle = false;
}

ThemeApplicationController::ThemeApplicationController() = default;

IconMutationCoordinator& IconMutationCoordinator::shared() {
  static IconMutationCoordinator coordinator;
  return coordinator;
}

}  // namespace quillet::app::stand_ins
