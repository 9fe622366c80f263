#include "rules/IconResolver.h"

#include <algorithm>
#include <string>
#include <unordered_map>

#include "platform/Unicode.h"

namespace quillet::rules {

namespace {

bool isASCII(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The key under which canonically equivalent texts meet; ASCII texts are their own key and need no copy.
class CanonicalKey {
 public:
  explicit CanonicalKey(std::string_view text) {
    if (isASCII(text)) {
      view_ = text;
    } else {
      owned_ = platform::unicode::nfc(text);
      view_ = owned_;
    }
  }
  std::string_view view() const { return view_; }

 private:
  std::string owned_;
  std::string_view view_;
};

std::string canonicalKey(std::string_view text) { return std::string(CanonicalKey(text).view()); }

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

template <class Value>
using StringMap = std::unordered_map<std::string, Value, StringHash, std::equal_to<>>;

std::string lowercasedText(std::string_view text) {
  if (!isASCII(text)) return platform::unicode::lowercased(text);
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool startsWithDyn(const std::optional<Text>& contentType) {
  return contentType && contentType->str().rfind("dyn.", 0) == 0;
}

bool ruleAdmitsScope(const IconRule& rule, const RuleTarget& target, const std::optional<UUIDSet>& documentRootIDs,
                     const UUIDSet* locationIDs) {
  if (target.kind.application()) return true;
  if (rule.locations) {
    if (locationIDs) return intersects(*locationIDs, target.scopeIDs);
    UUIDSet ids;
    for (const RuleRoot& root : *rule.locations) ids.insert(root.id);
    return intersects(ids, target.scopeIDs);
  }
  if (documentRootIDs && !intersects(target.scopeIDs, *documentRootIDs)) return false;
  if (!rule.scopeIDs.empty() && !intersects(target.scopeIDs, rule.scopeIDs)) return false;
  return true;
}

// True when candidate ranks strictly above best.
bool ranksAbove(const IconRule& candidate, const IconRule& best) {
  bool candidateSpecific = !candidate.matcher.isAllFolders();
  bool bestSpecific = !best.matcher.isAllFolders();
  if (candidateSpecific != bestSpecific) return candidateSpecific;
  bool candidateOwn = candidate.locations.has_value();
  bool bestOwn = best.locations.has_value();
  if (candidateOwn != bestOwn) return candidateOwn;
  if (!candidateOwn) {
    bool candidateScoped = !candidate.scopeIDs.empty();
    bool bestScoped = !best.scopeIDs.empty();
    if (candidateScoped != bestScoped) return candidateScoped;
  }
  if (candidate.modifiedAt != best.modifiedAt) return candidate.modifiedAt > best.modifiedAt;
  return candidate.id > best.id;  // byte order of the upper-case UUID texts
}

bool assignmentRanksAbove(const ThemeAssignment& candidate, const ThemeAssignment& best) {
  if (candidate.priority != best.priority) return candidate.priority > best.priority;
  return compareText(candidate.id.str(), best.id.str()) > 0;
}

ResolvedIconAssignment themeResult(const ActiveIconTheme& theme, const ThemeAssignment& winner) {
  return ResolvedIconAssignment{ResolvedRuleSource{ResolvedRuleSource::Theme{theme.id, theme.version, winner.id}},
                                winner.icon};
}

ResolvedIconAssignment ruleResult(const IconRule& rule) {
  return ResolvedIconAssignment{ResolvedRuleSource{ResolvedRuleSource::UserRule{rule.id}}, rule.icon};
}

}  // namespace

bool matches(const RuleMatcher& matcher, const RuleTarget& target) {
  const RuleTargetKind& kind = target.kind;
  return std::visit(
      [&](const auto& c) -> bool {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, RuleMatcher::Application>) {
          const auto* app = kind.application();
          return app && app->bundleIdentifier == c.bundleIdentifier;
        } else if constexpr (std::is_same_v<T, RuleMatcher::ContentType>) {
          const auto* file = std::get_if<RuleTargetKind::File>(&kind.value);
          if (!file) return false;
          if (file->contentTypeIdentifier && *file->contentTypeIdentifier == c.identifier) return true;
          if (!file->contentTypeIdentifier || startsWithDyn(file->contentTypeIdentifier)) {
            return c.extensionFallback &&
                   canonicallyEqual(lowercasedText(c.extensionFallback->str()),
                                    lowercasedText(file->filenameExtension.str()));
          }
          return false;
        } else if constexpr (std::is_same_v<T, RuleMatcher::AllFolders>) {
          return std::holds_alternative<RuleTargetKind::Folder>(kind.value);
        } else if constexpr (std::is_same_v<T, RuleMatcher::FolderName>) {
          const auto* folder = std::get_if<RuleTargetKind::Folder>(&kind.value);
          return folder && folder->normalizedName == c.normalizedName;
        } else {
          const auto* folder = std::get_if<RuleTargetKind::Folder>(&kind.value);
          return folder && folder->role && *folder->role == c.role;
        }
      },
      matcher.value);
}

std::optional<ResolvedIconAssignment> resolveIconAssignment(const RuleTarget& target,
                                                            const std::vector<ItemIconOverride>& itemOverrides,
                                                            const std::vector<IconRule>& userRules,
                                                            const std::optional<ActiveIconTheme>& activeTheme,
                                                            const std::optional<UUIDSet>& documentRootIDs) {
  for (const ItemIconOverride& itemOverride : itemOverrides) {
    if (itemOverride.targetIdentity == target.identity)
      return ResolvedIconAssignment{ResolvedRuleSource{ResolvedRuleSource::ItemOverride{}}, itemOverride.icon};
  }
  const IconRule* best = nullptr;
  for (const IconRule& rule : userRules) {
    if (!rule.isEnabled || !matches(rule.matcher, target)) continue;
    if (!ruleAdmitsScope(rule, target, documentRootIDs, nullptr)) continue;
    if (!best || ranksAbove(rule, *best)) best = &rule;
  }
  if (best) return ruleResult(*best);
  if (!target.kind.application() || !activeTheme) return std::nullopt;
  const ThemeAssignment* winner = nullptr;
  for (const ThemeAssignment& assignment : activeTheme->assignments) {
    if (!std::holds_alternative<RuleMatcher::Application>(assignment.matcher.value)) continue;
    if (!matches(assignment.matcher, target)) continue;
    if (!winner || assignmentRanksAbove(assignment, *winner)) winner = &assignment;
  }
  if (!winner) return std::nullopt;
  return themeResult(*activeTheme, *winner);
}

// ---- The index ----

struct IconResolutionIndex::Impl {
  using IndexList = std::vector<std::uint32_t>;

  const std::vector<ItemIconOverride>& overrides;
  const std::vector<IconRule>& rules;
  const std::optional<ActiveIconTheme>& theme;
  std::optional<UUIDSet> documentRootIDs;

  std::unordered_map<RuleTargetIdentity, std::uint32_t, RuleTargetIdentityHash> overrideByIdentity;
  std::vector<std::optional<UUIDSet>> locationIDs;  // per rule, when it has own locations
  StringMap<IndexList> applicationRules;
  StringMap<IndexList> contentTypeRules;    // by identifier
  StringMap<IndexList> extensionFallbacks;  // by lower-cased fallback
  IndexList allFolderRules;
  StringMap<IndexList> folderNameRules;
  std::unordered_map<int, IndexList> folderRoleRules;
  StringMap<IndexList> themeAssignments;

  Impl(const std::vector<ItemIconOverride>& o, const std::vector<IconRule>& r, const std::optional<ActiveIconTheme>& t,
       std::optional<UUIDSet> roots)
      : overrides(o), rules(r), theme(t), documentRootIDs(std::move(roots)) {
    overrideByIdentity.reserve(overrides.size());
    for (std::uint32_t i = 0; i < overrides.size(); ++i) overrideByIdentity.try_emplace(overrides[i].targetIdentity, i);
    locationIDs.resize(rules.size());
    for (std::uint32_t i = 0; i < rules.size(); ++i) {
      const IconRule& rule = rules[i];
      if (!rule.isEnabled) continue;
      if (rule.locations) {
        UUIDSet ids;
        for (const RuleRoot& root : *rule.locations) ids.insert(root.id);
        locationIDs[i] = std::move(ids);
      }
      std::visit(
          [&](const auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, RuleMatcher::Application>) {
              applicationRules[canonicalKey(c.bundleIdentifier.str())].push_back(i);
            } else if constexpr (std::is_same_v<T, RuleMatcher::ContentType>) {
              contentTypeRules[canonicalKey(c.identifier.str())].push_back(i);
              if (c.extensionFallback)
                extensionFallbacks[canonicalKey(lowercasedText(c.extensionFallback->str()))].push_back(i);
            } else if constexpr (std::is_same_v<T, RuleMatcher::AllFolders>) {
              allFolderRules.push_back(i);
            } else if constexpr (std::is_same_v<T, RuleMatcher::FolderName>) {
              folderNameRules[canonicalKey(c.normalizedName.str())].push_back(i);
            } else {
              folderRoleRules[static_cast<int>(c.role)].push_back(i);
            }
          },
          rule.matcher.value);
    }
    if (theme) {
      for (std::uint32_t i = 0; i < theme->assignments.size(); ++i) {
        if (const auto* app = std::get_if<RuleMatcher::Application>(&theme->assignments[i].matcher.value))
          themeAssignments[canonicalKey(app->bundleIdentifier.str())].push_back(i);
      }
    }
  }

  static const IndexList* find(const StringMap<IndexList>& map, std::string_view text) {
    CanonicalKey key(text);
    auto it = map.find(key.view());
    return it == map.end() ? nullptr : &it->second;
  }

  // Walks the candidate lists merged in stored order (each list is ascending; an index may sit in two lists).
  template <class Visit>
  static void forEachMerged(const IndexList* a, const IndexList* b, Visit&& visit) {
    static const IndexList empty;
    const IndexList& x = a ? *a : empty;
    const IndexList& y = b ? *b : empty;
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < x.size() || j < y.size()) {
      std::uint32_t next;
      if (j >= y.size() || (i < x.size() && x[i] < y[j])) {
        next = x[i++];
      } else if (i >= x.size() || y[j] < x[i]) {
        next = y[j++];
      } else {
        next = x[i++];
        ++j;
      }
      visit(next);
    }
  }

  std::optional<ResolvedIconAssignment> resolve(const RuleTarget& target) const {
    if (auto it = overrideByIdentity.find(target.identity); it != overrideByIdentity.end())
      return ResolvedIconAssignment{ResolvedRuleSource{ResolvedRuleSource::ItemOverride{}}, overrides[it->second].icon};

    const IconRule* best = nullptr;
    auto consider = [&](std::uint32_t index) {
      const IconRule& rule = rules[index];
      if (!matches(rule.matcher, target)) return;  // the buckets are by key; the exact test stays the arbiter
      const UUIDSet* ids = locationIDs[index] ? &*locationIDs[index] : nullptr;
      if (!ruleAdmitsScope(rule, target, documentRootIDs, ids)) return;
      if (!best || ranksAbove(rule, *best)) best = &rule;
    };

    const RuleTargetKind& kind = target.kind;
    if (const auto* app = kind.application()) {
      forEachMerged(find(applicationRules, app->bundleIdentifier.str()), nullptr, consider);
    } else if (const auto* file = std::get_if<RuleTargetKind::File>(&kind.value)) {
      const IndexList* byType =
          file->contentTypeIdentifier ? find(contentTypeRules, file->contentTypeIdentifier->str()) : nullptr;
      const IndexList* byFallback = nullptr;
      if (!file->contentTypeIdentifier || startsWithDyn(file->contentTypeIdentifier))
        byFallback = find(extensionFallbacks, lowercasedText(file->filenameExtension.str()));
      forEachMerged(byType, byFallback, consider);
    } else {
      const auto& folder = std::get<RuleTargetKind::Folder>(kind.value);
      const IndexList* byName = find(folderNameRules, folder.normalizedName.str());
      const IndexList* byRole = nullptr;
      if (folder.role) {
        auto it = folderRoleRules.find(static_cast<int>(*folder.role));
        if (it != folderRoleRules.end()) byRole = &it->second;
      }
      // Three ascending lists: merge name and role first, then all-folders rules.
      IndexList specific;
      forEachMerged(byName, byRole, [&](std::uint32_t i) { specific.push_back(i); });
      forEachMerged(&specific, &allFolderRules, consider);
    }
    if (best) return ruleResult(*best);

    const auto* app = kind.application();
    if (!app || !theme) return std::nullopt;
    const IndexList* assignments = find(themeAssignments, app->bundleIdentifier.str());
    if (!assignments) return std::nullopt;
    const ThemeAssignment* winner = nullptr;
    for (std::uint32_t index : *assignments) {
      const ThemeAssignment& assignment = theme->assignments[index];
      if (!matches(assignment.matcher, target)) continue;
      if (!winner || assignmentRanksAbove(assignment, *winner)) winner = &assignment;
    }
    if (!winner) return std::nullopt;
    return themeResult(*theme, *winner);
  }
};

IconResolutionIndex::IconResolutionIndex(const std::vector<ItemIconOverride>& itemOverrides,
                                         const std::vector<IconRule>& userRules,
                                         const std::optional<ActiveIconTheme>& activeTheme,
                                         std::optional<UUIDSet> documentRootIDs)
    : impl_(std::make_unique<Impl>(itemOverrides, userRules, activeTheme, std::move(documentRootIDs))) {}

IconResolutionIndex::~IconResolutionIndex() = default;

std::optional<ResolvedIconAssignment> IconResolutionIndex::resolve(const RuleTarget& target) const {
  return impl_->resolve(target);
}

}  // namespace quillet::rules
