#include "restoreall/IconRestoreAllPlanStore.h"

#include <stdexcept>

namespace quillet::restoreall {

namespace {
[[noreturn]] void notBuilt() { throw std::logic_error("the recovery plan store is not built yet"); }
}  // namespace

IconRestoreAllPlanStore::StoreError::StoreError(Kind kind, std::string description)
    : platform::ErrorException(platform::Error{kPlanStoreErrorDomain, static_cast<std::int64_t>(kind),
                                               nlohmann::json::object(), std::move(description)}),
      kind_(kind) {}
IconRestoreAllPlanStore::StoreError IconRestoreAllPlanStore::StoreError::unsupportedSchema(std::int64_t) { notBuilt(); }
IconRestoreAllPlanStore::StoreError IconRestoreAllPlanStore::StoreError::staleRevision(std::uint64_t, std::uint64_t) {
  notBuilt();
}
IconRestoreAllPlanStore::StoreError IconRestoreAllPlanStore::StoreError::invalidPlan() { notBuilt(); }
IconRestoreAllPlanStore::StoreError IconRestoreAllPlanStore::StoreError::planTooLarge() { notBuilt(); }
IconRestoreAllPlanStore::StoreError IconRestoreAllPlanStore::StoreError::revisionExhausted() { notBuilt(); }

IconRestoreAllPlanStore::IconRestoreAllPlanStore(std::filesystem::path directory) : directoryURL(std::move(directory)) {}
std::optional<IconRestoreAllPlan> IconRestoreAllPlanStore::loadPlan() const { notBuilt(); }
IconRestoreAllPlan IconRestoreAllPlanStore::createPlan(std::vector<IconRestoreAllDirectTarget>) const { notBuilt(); }
IconRestoreAllPlan IconRestoreAllPlanStore::savePlan(const IconRestoreAllPlan&, std::uint64_t) const { notBuilt(); }
void IconRestoreAllPlanStore::clearPlan(std::optional<std::uint64_t>) const { notBuilt(); }

}  // namespace quillet::restoreall
