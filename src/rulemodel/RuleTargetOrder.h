#pragma once
// The order of target lists (RuleTarget::isOrderedBefore) as positions, for lists kept in other containers.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "rulemodel/RuleModel.h"

namespace quillet::rules {

// Of count targets, each reached through at, the positions in list order; each path is collated once. When
// identityDecided is given, it is set to whether the identities had to decide between two targets (their paths
// collate equal and are canonically equivalent), left false otherwise.
std::vector<std::uint32_t> ruleTargetListOrder(std::size_t count,
                                               const std::function<const RuleTarget&(std::uint32_t)>& at,
                                               bool* identityDecided = nullptr);

// The list order of two targets from their collation keys (platform/UnicodeSortKey.h) and their paths, as
// ruleTargetListOrder orders them: <0, 0 (the same identity and path), >0. *identityDecided is set when the
// identities decide.
int compareInListOrder(const RuleTarget& a, std::string_view aKey, const RuleTarget& b, std::string_view bKey,
                       bool* identityDecided = nullptr);

}  // namespace quillet::rules
