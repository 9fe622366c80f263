#pragma once
// Which icon a target shows: its own item override first, then the best enabled user rule, then (for
// applications only) the best assignment of the active theme. Pure functions over values; never fail.
#include <memory>
#include <optional>
#include <vector>

#include "rulemodel/RuleModel.h"

namespace quillet::rules {

// Whether the matcher applies to the target.
bool matches(const RuleMatcher& matcher, const RuleTarget& target);

// One resolution by direct walks over the lists, in stored order.
std::optional<ResolvedIconAssignment> resolveIconAssignment(const RuleTarget& target,
                                                            const std::vector<ItemIconOverride>& itemOverrides,
                                                            const std::vector<IconRule>& userRules,
                                                            const std::optional<ActiveIconTheme>& activeTheme,
                                                            const std::optional<UUIDSet>& documentRootIDs);

// The same resolution for many targets against one document. The index keeps its own copy of everything it
// answers from, so the lists given to the constructor may change or go away afterwards. Built once per
// document: overrides by identity, enabled rules ranked once and bucketed by matcher payload and by the scope
// ID that admits them, theme winners by bundle identifier. A target then costs a few hash lookups and stops
// at the first rule of each bucket that its scope admits. Gives exactly the results of resolveIconAssignment.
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
