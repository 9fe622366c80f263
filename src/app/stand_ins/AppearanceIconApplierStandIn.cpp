#include "app/stand_ins/AppearanceIconApplierStandIn.h"

namespace quillet::app::stand_ins {

void applyApplicationIconWithIconManager(const std::filesystem::path&, const std::filesystem::path&, bool,
                                         const std::string&, RefreshDisposition, ErrorCompletion completion) {
  completion(notAvailableError("Applying application icons"));
}

void recoverLegacyApplicationIcon(const std::filesystem::path&, const std::string&,
                                  const std::vector<std::filesystem::path>&, ErrorCompletion completion) {
  completion(notAvailableError("Recovering legacy application icons"));
}

AppearanceIconApplier::AppearanceIconApplier() = default;

}  // namespace quillet::app::stand_ins
