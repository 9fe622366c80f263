#pragma once
// Which icon a target shows: its own item override first, then the best enabled user rule, then (for
// applications only) the best assignment of the active theme. Pure functions over values; never fail.
#include <memory>
#include <optional>
#include <string>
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
  struct Impl;

 public:
  IconResolutionIndex(const std::vector<ItemIconOverride>& itemOverrides, const std::vector<IconRule>& userRules,
                      const std::optional<ActiveIconTheme>& activeTheme, std::optional<UUIDSet> documentRootIDs);
  ~IconResolutionIndex();
  IconResolutionIndex(const IconResolutionIndex&) = delete;
  IconResolutionIndex& operator=(const IconResolutionIndex&) = delete;

  std::optional<ResolvedIconAssignment> resolve(const RuleTarget& target) const;

  // What a run of resolutions over one list keeps from target to target: the rules found for the last content
  // type and for the last extension looked up (the targets of a list mostly share a few of each), so that a
  // target with the same text as the one before takes them without a hash lookup. Belongs to one index and
  // one thread.
  class Memo {
   private:
    friend struct IconResolutionIndex::Impl;
    struct Entry {
      bool filled = false;
      std::string text;
      const void* rules = nullptr;  // the index's rules for that text; null when it has none
    };
    Entry contentType;
    Entry extension;
  };
  // The same result as resolve(target).
  std::optional<ResolvedIconAssignment> resolve(const RuleTarget& target, Memo& memo) const;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillet::rules
