#pragma once
// Stands in for the helper-approval coordinator as the theme and category stand-ins see it (their approval
// transactions clear its suppression flag when it is idle). The coordinator keeps its phase, generation and
// suppression flag and records the requests it receives. The delegate and the system-icon service use the real
// coordinator.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillet::app::stand_ins {

class SystemIconApprovalCoordinator final {
 public:
  enum class Phase { idle, presenting, waitingForResign, waitingForReturn, polling, replaying };

  static SystemIconApprovalCoordinator& shared();
  // When the shared coordinator is idle, clears its new-cycle suppression (the category stand-in's approval
  // transaction).
  static void allowNewCyclesWhenIdle();

  Phase phase = Phase::idle;
  std::int64_t generation = 0;
  bool suppressesNewCycle = false;

  // Records (attempt, generation); the real coordinator asks its state provider here.
  void requestApprovalState(int attempt, std::int64_t cycleGeneration);
  // When not idle: resets the cycle to idle (there are no pending operations to complete here).
  void cancelPendingOperations();

  std::vector<std::pair<int, std::int64_t>> stateRequests;
  int cancelCalls = 0;
};

}  // namespace quillet::app::stand_ins
