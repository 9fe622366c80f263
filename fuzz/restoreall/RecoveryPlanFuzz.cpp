// Stored recovery plans are read back from disk: any bytes give a plan or nothing, the schema probe never
// throws, and an accepted plan encodes to bytes that decode to the same plan, whose targets are already in
// canonical order.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "restoreall/IconRestoreAllPlan.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillet::restoreall;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)probePlanSchemaVersion(bytes);
  const std::optional<IconRestoreAllPlan> plan = decodePlan(bytes);
  if (!plan) return 0;
  (void)plan->isValid();
  if (IconRestoreAllPlan::normalizedDirectTargets(plan->directTargets) != plan->directTargets) __builtin_trap();
  std::string again;
  try {
    again = encodePlan(*plan);
  } catch (...) {
    // Only text that is not UTF-8 may refuse to encode, and the JSON reader never yields such text.
    __builtin_trap();
  }
  const std::optional<IconRestoreAllPlan> second = decodePlan(again);
  if (!second || !(*second == *plan)) __builtin_trap();
  return 0;
}
