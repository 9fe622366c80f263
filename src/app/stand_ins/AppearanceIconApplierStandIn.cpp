/*
 * Answers an application-icon apply with a not-available error, handed to the completion before
 * the call returns; the arguments are ignored and no icon changes.
 */
#include "app/stand_ins/AppearanceIconApplierStandIn.h"

namespace quillet::app::stand_ins {

void applyApplicationIconWithIconManager(const std::filesystem::path&, const std::filesystem::path&, bool,
                                         const std::string&, RefreshDisposition, ErrorCompletion completion) {
  completion(notAvailableError("Applying application icons"));
}

AppearanceIconApplier::AppearanceIconApplier() = default;

}  // namespace quillet::app::stand_ins
