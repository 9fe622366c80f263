#pragma once
// The order of target lists (RuleTarget::isOrderedBefore) as positions, for lists kept in other containers.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "rulemodel/RuleModel.h"

namespace quillet::rules {

// Of count targets, each reached through at, the positions in list order; each path is collated once.
std::vector<std::uint32_t> ruleTargetListOrder(std::size_t count,
                                               const std::function<const RuleTarget&(std::uint32_t)>& at);

}  // namespace quillet::rules
