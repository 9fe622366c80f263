#pragma once
// The part of the appearance document that a user action sets and an undo restores (roots, active theme, user
// rules, item overrides), the token that names it as it stood right after an action, what Restore All takes
// away, and the appearance store's own error. Plain values: compared and hashed over all their fields.
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <vector>

#include "rules/AppearanceSnapshot.h"
#include "rulemodel/RuleModel.h"

namespace quillet::rules {

struct AppearanceDesiredState {
  std::vector<RuleRoot> roots;
  std::optional<ActiveIconTheme> activeTheme;
  std::vector<IconRule> userRules;
  std::vector<ItemIconOverride> itemOverrides;

  // The four fields copied from the snapshot; revision, ledger, schema and reapply counters are left out.
  static AppearanceDesiredState of(const AppearanceSnapshot& snapshot);
  bool operator==(const AppearanceDesiredState&) const = default;
};

struct AppearanceDesiredStateToken {
  UUID mutationIdentity;
  AppearanceDesiredState desiredState;
  bool operator==(const AppearanceDesiredStateToken&) const = default;
};

struct AppearanceRestoreAllPreparation {
  std::vector<ItemIconOverride> removedItemOverrides;
  std::vector<UUID> disabledRuleIDs;
  std::optional<ActiveIconTheme> removedTheme;
  bool operator==(const AppearanceRestoreAllPreparation&) const = default;
};

// Hashes that agree with the equality above (texts hash by their canonical form, as they compare).
struct AppearanceDesiredStateHash {
  std::size_t operator()(const AppearanceDesiredState& state) const;
};
struct AppearanceDesiredStateTokenHash {
  std::size_t operator()(const AppearanceDesiredStateToken& token) const;
};
struct AppearanceRestoreAllPreparationHash {
  std::size_t operator()(const AppearanceRestoreAllPreparation& preparation) const;
};

class AppearanceStoreMutationError : public std::runtime_error {
 public:
  enum class Kind { reapplyRequestGenerationExhausted, desiredStateChanged };

  explicit AppearanceStoreMutationError(Kind kind);
  Kind kind() const { return kind_; }
  static const char* description(Kind kind);

 private:
  Kind kind_;
};

}  // namespace quillet::rules

template <>
struct std::hash<quillet::rules::AppearanceDesiredState> : quillet::rules::AppearanceDesiredStateHash {};
template <>
struct std::hash<quillet::rules::AppearanceDesiredStateToken> : quillet::rules::AppearanceDesiredStateTokenHash {};
template <>
struct std::hash<quillet::rules::AppearanceRestoreAllPreparation>
    : quillet::rules::AppearanceRestoreAllPreparationHash {};
