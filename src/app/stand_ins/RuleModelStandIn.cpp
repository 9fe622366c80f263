/*
 * Answers each application lookup with an empty list, whatever the identifier.
 */
#include "app/stand_ins/RuleModelStandIn.h"

namespace quillet::app::stand_ins {

std::vector<std::filesystem::path> spotlightApplicationQuery(const std::string&) { return {}; }

}  // namespace quillet::app::stand_ins
