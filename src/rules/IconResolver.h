#pragma once
// Which icon a target shows: its own item override first, then the best enabled user rule, then (for
// applications only) the best assignment of the active theme. Pure functions over values; never fail.
#include <memory>
#include <optional>
#include <vector>

#include "rules/RuleModel.h"

namespace quillet::rules {

// Whether the matcher applies to the target.
bool matches(const RuleMatcher& matcher, const RuleTarget& target);

// One resolution by direct walks over the lists, in stored order.
std::optional<ResolvedIconAssignment> resolveIconAssignment(const RuleTarget& target,
                                                            const std::vector<ItemIconOverride>& itemOverrides,
                                                            const std::vector<IconRule>& userRules,
                                                            const std::optional<ActiveIconTheme>& activeTheme,
                                                            const std::optional<UUIDSet>& documentRootIDs);

// The same resolution for many targets against one document: overrides are indexed by identity, rules by
// matcher kind and payload, theme assignments by bundle identifier, so each target costs only its own
// candidates. Gives exactly the results of resolveIconAssignment. Holds copies of nothing but indices: the
// lists given to the constructor must outlive it and stay unchanged.
class IconResolutionIndex final {
 public:
  IconResolutionIndex(const std::vector<ItemIconOverride>& itemOverrides, const std::vector<IconRule>& userRules,
                      const std::optional<ActiveIconTheme>& activeTheme, std::optional<UUIDSet> documentRootIDs);
  ~IconResolutionIndex();
  IconResolutionIndex(const IconResolutionIndex&) = delete;
  IconResolutionIndex& operator=(const IconResolutionIndex&) = delete;

  std::optional<ResolvedIconAssignment> resolve(const RuleTarget& target) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillet::rules
