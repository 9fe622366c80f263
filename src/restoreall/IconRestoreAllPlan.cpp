#include "restoreall/IconRestoreAllPlan.h"

#include <stdexcept>

namespace quillet::restoreall {

namespace {
[[noreturn]] void notBuilt() { throw std::logic_error("the recovery plan codec is not built yet"); }
}  // namespace

bool IconRestoreAllDirectTarget::isOrderedBefore(const IconRestoreAllDirectTarget&, const IconRestoreAllDirectTarget&) {
  notBuilt();
}
bool IconRestoreAllDirectTarget::operator==(const IconRestoreAllDirectTarget&) const { notBuilt(); }
const char* sourceText(IconRestoreAllDirectTarget::Source) { notBuilt(); }
std::optional<IconRestoreAllDirectTarget::Source> sourceFromText(std::string_view) { notBuilt(); }
std::size_t IconRestoreAllDirectTargetHash::operator()(const IconRestoreAllDirectTarget&) const { notBuilt(); }
std::vector<IconRestoreAllDirectTarget> IconRestoreAllPlan::normalizedDirectTargets(std::vector<IconRestoreAllDirectTarget>) {
  notBuilt();
}
bool IconRestoreAllPlan::isValid() const { notBuilt(); }
bool IconRestoreAllPlan::isValidPathHint(std::string_view) { notBuilt(); }
std::size_t IconRestoreAllPlanHash::operator()(const IconRestoreAllPlan&) const { notBuilt(); }
std::string encodePlan(const IconRestoreAllPlan&) { notBuilt(); }
std::optional<IconRestoreAllPlan> decodePlan(std::string_view) { notBuilt(); }
std::optional<std::int64_t> probePlanSchemaVersion(std::string_view) { notBuilt(); }

}  // namespace quillet::restoreall
