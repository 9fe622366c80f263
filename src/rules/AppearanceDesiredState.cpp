/*
 * Turns appearance values into hashes that agree with their equality, cuts a snapshot down to its
 * desired state, and words the store's mutation errors. Each hash functor makes a fresh Hasher,
 * feeds it the parts of its argument and returns the seed. Composite overloads of add call one
 * another down to single values, and all of these end in the mixing step on size_t. The results
 * rest on std::hash, so they suit in-memory containers and not storage.
 */
#include "rules/AppearanceDesiredState.h"

#include <functional>
#include <set>
#include <variant>

namespace quillet::rules {

namespace {

// Feeds every field that takes part in equality into one seed, in declaration order.
class Hasher {
 public:
  std::size_t value() const { return seed_; }

  // Mixing depends on order, so the same values fed in another order normally give another seed. A
  // zero still counts: added to a fresh seed it leaves 0x9e3779b97f4a7c15, not 0.
  void add(std::size_t value) { seed_ ^= value + 0x9e3779b97f4a7c15ULL + (seed_ << 6) + (seed_ >> 2); }
  // Canonically equivalent texts are equal even when their bytes differ, so a hash of the bytes
  // would break the agreement with equality.
  void add(const Text& text) { add(canonicalHash(text.str())); }
  void add(const std::string& text) { add(std::hash<std::string>{}(text)); }
  // Without this overload a bool would convert equally well to size_t and int64_t, and the call
  // would be ambiguous.
  void add(bool flag) { add(static_cast<std::size_t>(flag)); }
  void add(std::int64_t number) { add(std::hash<std::int64_t>{}(number)); }
  void add(const Date& date) { add(std::hash<double>{}(date.millisecondsSince1970)); }
  void add(const UUID& uuid) { add(std::hash<UUID>{}(uuid)); }
  void add(FolderRole role) { add(static_cast<std::size_t>(role)); }
  void add(RuleTraversal traversal) { add(static_cast<std::size_t>(traversal)); }
  void add(const platform::Bytes& bytes) {
    add(std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
  }
  void add(const RuleTargetIdentity& identity) { add(RuleTargetIdentityHash{}(identity)); }

  template <class T>
  void add(const std::optional<T>& value) {
    // The flag goes first so that an absent value and a present but empty one feed different
    // sequences.
    add(value.has_value());
    if (value) add(*value);
  }
  template <class T>
  void add(const std::vector<T>& list) {
    // The length marks where a list ends, so moving an element from one list to the next changes
    // what is fed.
    add(list.size());
    for (const T& element : list) add(element);
  }
  void add(const UUIDSet& set) {
    add(set.size());
    // A std::set iterates in sorted order, so equal sets feed the same sequence however they were
    // filled.
    for (const UUID& element : set) add(element);
  }

  void add(const RuleMatcher& matcher) {
    // The index tells apart cases with the same payload: content type "a" without a fallback feeds
    // 1 first, folder name "a" feeds 3.
    add(matcher.value.index());
    std::visit([this](const auto& m) { addCase(m); }, matcher.value);
  }
  void add(const RuleIconReference& icon) {
    add(icon.value.index());
    std::visit([this](const auto& i) { addCase(i); }, icon.value);
  }
  void add(const RuleRoot& root) {
    // The comma operator runs these calls left to right, which the order-dependent seed needs.
    add(root.id), add(root.displayName), add(root.path), add(root.bookmarkData);
    add(root.includesHiddenItems), add(root.traversal);
  }
  void add(const IconRule& rule) {
    add(rule.id), add(rule.matcher), add(rule.icon), add(rule.scopeIDs), add(rule.locations);
    add(rule.isEnabled), add(rule.createdAt), add(rule.modifiedAt);
  }
  void add(const ThemeAssignment& assignment) {
    add(assignment.id), add(assignment.matcher), add(assignment.icon), add(assignment.priority);
  }
  void add(const ActiveIconTheme& theme) {
    add(theme.id), add(theme.name), add(theme.version), add(theme.assignmentManifestSHA256);
    add(theme.assignments), add(theme.activatedAt);
  }
  void add(const ItemIconOverride& override) {
    add(override.targetIdentity), add(override.pathHint), add(override.icon), add(override.modifiedAt);
  }
  void add(const AppearanceDesiredState& state) {
    add(state.roots), add(state.activeTheme), add(state.userRules), add(state.itemOverrides);
  }

 private:
  void addCase(const RuleMatcher::Application& m) { add(m.bundleIdentifier); }
  void addCase(const RuleMatcher::ContentType& m) { add(m.identifier), add(m.extensionFallback); }
  // No payload to feed; the index already added stands for this case.
  void addCase(const RuleMatcher::AllFolders&) {}
  void addCase(const RuleMatcher::FolderName& m) { add(m.normalizedName); }
  void addCase(const RuleMatcher::FolderRoleCase& m) { add(m.role); }
  void addCase(const RuleIconReference::LibraryIcon& i) { add(i.stringID); }
  void addCase(const RuleIconReference::VerifiedThemeLibraryIcon& i) { add(i.stringID), add(i.sha256); }
  void addCase(const RuleIconReference::ManagedAsset& i) { add(i.filename), add(i.sha256); }
  void addCase(const RuleIconReference::ThemeAsset& i) {
    add(i.themeID), add(i.themeVersion), add(i.iconID), add(i.remoteURL), add(i.localFilename), add(i.sha256);
  }

  std::size_t seed_ = 0;
};

}  // namespace

AppearanceDesiredState AppearanceDesiredState::of(const AppearanceSnapshot& snapshot) {
  return AppearanceDesiredState{snapshot.roots, snapshot.activeTheme, snapshot.userRules, snapshot.itemOverrides};
}

std::size_t AppearanceDesiredStateHash::operator()(const AppearanceDesiredState& state) const {
  Hasher hasher;
  hasher.add(state);
  return hasher.value();
}

std::size_t AppearanceDesiredStateTokenHash::operator()(const AppearanceDesiredStateToken& token) const {
  Hasher hasher;
  hasher.add(token.mutationIdentity);
  hasher.add(token.desiredState);
  return hasher.value();
}

// A field that equality ignores must not be fed here, or equal preparations could hash
// differently.
std::size_t AppearanceRestoreAllPreparationHash::operator()(const AppearanceRestoreAllPreparation& preparation) const {
  Hasher hasher;
  hasher.add(preparation.removedItemOverrides);
  hasher.add(preparation.disabledRuleIDs);
  hasher.add(preparation.removedTheme);
  return hasher.value();
}

const char* AppearanceStoreMutationError::description(Kind kind) {
  switch (kind) {
    case Kind::reapplyRequestGenerationExhausted:
      return "The saved application reapply counter is exhausted. Reset the appearance state before trying again.";
    case Kind::desiredStateChanged:
      return "Appearance settings changed since this action. Undo is no longer available.";
  }
  // Reached only by a value outside the enumerators listed above.
  return "";
}

// The base is built before kind_, so the message is chosen from the parameter.
AppearanceStoreMutationError::AppearanceStoreMutationError(Kind kind)
    : std::runtime_error(description(kind)), kind_(kind) {}

}  // namespace quillet::rules
