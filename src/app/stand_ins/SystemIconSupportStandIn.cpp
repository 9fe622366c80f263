/*
 * Keeps one process-wide approval coordinator whose phase gates its changes: suppression is lifted
 * only while idle, and a cancel returns any other phase to idle.
 */
#include "app/stand_ins/SystemIconSupportStandIn.h"

namespace quillet::app::stand_ins {

SystemIconApprovalCoordinator& SystemIconApprovalCoordinator::shared() {
  static SystemIconApprovalCoordinator coordinator;
  return coordinator;
}

void SystemIconApprovalCoordinator::allowNewCyclesWhenIdle() {
  SystemIconApprovalCoordinator& coordinator = shared();
  if (coordinator.phase == Phase::idle) coordinator.suppressesNewCycle = false;
}

void SystemIconApprovalCoordinator::requestApprovalState(int attempt, std::int64_t cycleGeneration) {
  stateRequests.emplace_back(attempt, cycleGeneration);
}

void SystemIconApprovalCoordinator::cancelPendingOperations() {
  // Counted before the idle check, so a cancel that changes nothing is still recorded.
  ++cancelCalls;
  if (phase == Phase::idle) return;
  phase = Phase::idle;
}

}  // namespace quillet::app::stand_ins
