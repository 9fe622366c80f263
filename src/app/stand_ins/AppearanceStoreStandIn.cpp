/*
 * Completes both application-icon operations with a not-available error and builds the applier and
 * the store. The store takes over its three shared pointers without calling anything on them, so a
 * null one is kept as given.
 */
#include "app/stand_ins/AppearanceStoreStandIn.h"


namespace quillet::app::stand_ins {

void applyApplicationIconWithIconManager(const std::filesystem::path&, const std::filesystem::path&, bool,
                                         const std::string&, RefreshDisposition, ErrorCompletion completion) {
  // Runs inside the call, so whatever the completion uses must be ready before the caller starts
  // the operation.
  completion(notAvailableError("Applying application icons"));
}

void recoverLegacyApplicationIcon(const std::filesystem::path&, const std::string&,
                                  const std::vector<std::filesystem::path>&, ErrorCompletion completion) {
  completion(notAvailableError("Recovering legacy application icons"));
}

AppearanceIconApplier::AppearanceIconApplier() = default;

AppearanceStore::AppearanceStore(std::shared_ptr<rules::AppearancePersistence> persistence,
                                 std::shared_ptr<rules::LocalIconTargetScanner> scanner,
                                 std::shared_ptr<AppearanceIconApplier> applier)
    : persistence(std::move(persistence)), scanner(std::move(scanner)), applier(std::move(applier)) {}

}  // namespace quillet::app::stand_ins
