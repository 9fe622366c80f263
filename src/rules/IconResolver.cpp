/*
 * Decides which icon a target gets: an item override first, then the highest-ranking enabled user
 * rule that matches and admits the target's scope, then, for applications alone, the active theme.
 * resolveIconAssignment walks the lists on each call, while IconResolutionIndex ranks and buckets
 * the rules once, so a lookup probes only a few short lists. Both use the same matcher test and
 * ranking functions, but scope is written twice: in ruleAdmitsScope for the walk, and in place and
 * lowerForScope for the index. A change to one needs the same change in the other. The index does
 * not follow later edits to the lists it was built from.
 */
#include "rules/IconResolver.h"

#include <algorithm>
#include <limits>
#include <string>
#include <unordered_map>

#include "platform/Unicode.h"

namespace quillet::rules {

namespace {

// The cast matters where char is signed: the byte 0xC3 would be negative there and pass as below
// 0x80. Empty text counts as ASCII.
bool isASCII(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The key under which canonically equivalent texts meet; ASCII texts are their own key and need no copy.
class CanonicalKey {
 public:
  // In the ASCII case the view borrows the caller's text, otherwise it points into owned_. Use a
  // key where it is made: it must not outlive the text, and a copy's view would still point at the
  // first key's string.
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

// An owned key for inserting into the maps, where a borrowed view would not last.
std::string canonicalKey(std::string_view text) { return std::string(CanonicalKey(text).view()); }

// Being transparent, together with std::equal_to<>, lets the maps be searched by string_view
// without building a std::string for each lookup.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

template <class Value>
using StringMap = std::unordered_map<std::string, Value, StringHash, std::equal_to<>>;

// ASCII text is lowered byte by byte, "PNG" to "png"; anything else goes through the Unicode
// function.
std::string lowercasedText(std::string_view text) {
  if (!isASCII(text)) return platform::unicode::lowercased(text);
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// rfind from position 0 can match only at the start, so "public.dyn.x" gives false. An absent type
// gives false too, which is why callers test for absence separately.
bool startsWithDyn(const std::optional<Text>& contentType) {
  return contentType && contentType->str().rfind("dyn.", 0) == 0;
}

// Applications ignore scope altogether. For files and folders, a rule's own locations replace both
// the document roots and its scope IDs: a rule located at A admits a target in A even when the
// document roots are only B.
bool ruleAdmitsScope(const IconRule& rule, const RuleTarget& target, const std::optional<UUIDSet>& documentRootIDs,
                     const UUIDSet* locationIDs) {
  if (target.kind.application()) return true;
  if (rule.locations) {
    if (locationIDs) return intersects(*locationIDs, target.scopeIDs);
    UUIDSet ids;
    for (const RuleRoot& root : *rule.locations) ids.insert(root.id);
    return intersects(ids, target.scopeIDs);
  }
  // Without own locations both filters must pass. With document roots A and B and rule scope B, a
  // target in A alone passes the first and fails the second.
  if (documentRootIDs && !intersects(target.scopeIDs, *documentRootIDs)) return false;
  if (!rule.scopeIDs.empty() && !intersects(target.scopeIDs, rule.scopeIDs)) return false;
  return true;
}

// True when candidate ranks strictly above best.
bool ranksAbove(const IconRule& candidate, const IconRule& best) {
  // The criteria run from strongest to weakest and the first difference decides, so an old rule
  // for one folder name beats an all-folders rule changed today. Two rules equal in everything
  // give false both ways, which the sort in the index needs for a valid ordering.
  bool candidateSpecific = !candidate.matcher.isAllFolders();
  bool bestSpecific = !best.matcher.isAllFolders();
  if (candidateSpecific != bestSpecific) return candidateSpecific;
  bool candidateOwn = candidate.locations.has_value();
  bool bestOwn = best.locations.has_value();
  if (candidateOwn != bestOwn) return candidateOwn;
  // Scope IDs count only between rules without own locations, as ruleAdmitsScope does not read
  // them for the others.
  if (!candidateOwn) {
    bool candidateScoped = !candidate.scopeIDs.empty();
    bool bestScoped = !best.scopeIDs.empty();
    if (candidateScoped != bestScoped) return candidateScoped;
  }
  if (candidate.modifiedAt != best.modifiedAt) return candidate.modifiedAt > best.modifiedAt;
  return candidate.id > best.id;  // byte order of the upper-case UUID texts
}

// The larger priority number wins, so 5 beats 3; equal priorities go to the greater ID text. A
// full tie gives false, and the callers then keep the assignment they met first.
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

// The exact test behind both ways of resolving. It looks at the kind of target and the matcher's
// payload, never at scope or at whether a rule is enabled. The last branch takes every matcher not
// named above it and reads a role, so a new matcher kind needs a branch of its own.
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
          // The extension counts only when the type is absent or dynamic. A file typed public.png
          // but named with "txt" does not match a public.plain-text rule through its "txt"
          // fallback.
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

// Walks the lists directly, without preparation. The index's resolve has to keep the same order of
// precedence.
std::optional<ResolvedIconAssignment> resolveIconAssignment(const RuleTarget& target,
                                                            const std::vector<ItemIconOverride>& itemOverrides,
                                                            const std::vector<IconRule>& userRules,
                                                            const std::optional<ActiveIconTheme>& activeTheme,
                                                            const std::optional<UUIDSet>& documentRootIDs) {
  for (const ItemIconOverride& itemOverride : itemOverrides) {
    // An override needs no scope or enabled test. With two for one identity, the first stored
    // wins.
    if (itemOverride.targetIdentity == target.identity)
      return ResolvedIconAssignment{ResolvedRuleSource{ResolvedRuleSource::ItemOverride{}}, itemOverride.icon};
  }
  const IconRule* best = nullptr;
  for (const IconRule& rule : userRules) {
    if (!rule.isEnabled || !matches(rule.matcher, target)) continue;
    if (!ruleAdmitsScope(rule, target, documentRootIDs, nullptr)) continue;
    // Only a strictly higher rank replaces the best, so on a complete tie the rule stored first
    // stays.
    if (!best || ranksAbove(rule, *best)) best = &rule;
  }
  if (best) return ruleResult(*best);
  // Reached only when no user rule fits, so a matching rule always beats the theme. Files and
  // folders end here.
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

namespace {

// Positions in the global rank order of the enabled rules: a smaller position ranks higher, so the winner of
// any set of candidates is the one with the smallest position. The order is the reduction's own: rank first,
// stored order on a complete tie.
using Position = std::uint32_t;
using PositionList = std::vector<Position>;
// Stands for "nothing found yet". As the largest value it does not stop the first scan in
// lowerToFirstMatch.
constexpr Position kNoPosition = std::numeric_limits<Position>::max();

// The rules of one matcher payload, by the way a file or folder's scope admits them. Every list ascends.
struct Bucket {
  PositionList all;                                    // every rule; applications ignore scope
  PositionList open;                                   // no own locations, no scope IDs
  std::unordered_map<UUID, PositionList> byLocation;   // own locations holding the ID
  std::unordered_map<UUID, PositionList> byScope;      // no own locations, scope IDs holding the ID
};

// Lowers best to the first position of list, below best, whose rule still matches the target.
template <class Matches>
void lowerToFirstMatch(const PositionList& list, Position& best, Matches&& matchesAt) {
  // Relies on the ascending order. With the list 2, 5, 9 and best at 5, only 2 is tested: either
  // it becomes the best or the scan ends at 5, as later entries could not improve on it.
  for (Position position : list) {
    if (position >= best) return;
    if (matchesAt(position)) {
      best = position;
      return;
    }
  }
}

}  // namespace

struct IconResolutionIndex::Impl {
  struct RankedRule {
    RuleMatcher matcher;
    ResolvedIconAssignment result;
  };

  std::optional<UUIDSet> documentRootIDs;
  // Looked up before the rules; holds one icon for each identity.
  std::unordered_map<RuleTargetIdentity, RuleIconReference, RuleTargetIdentityHash> overrideIcons;
  // A Position is an index into this vector, so its order must not change once the buckets are
  // filled.
  std::vector<RankedRule> ranked;  // the enabled rules in rank order
  StringMap<Bucket> applicationRules;
  StringMap<Bucket> contentTypeRules;    // by identifier
  StringMap<Bucket> extensionFallbacks;  // by lower-cased fallback
  Bucket allFolderRules;
  StringMap<Bucket> folderNameRules;
  // Keyed by the role cast to int; storing and looking up have to use the same cast.
  std::unordered_map<int, Bucket> folderRoleRules;
  StringMap<ResolvedIconAssignment> themeWinners;  // by bundle identifier

  Impl(const std::vector<ItemIconOverride>& overrides, const std::vector<IconRule>& rules,
       const std::optional<ActiveIconTheme>& theme, std::optional<UUIDSet> roots)
      : documentRootIDs(std::move(roots)) {
    overrideIcons.reserve(overrides.size());
    for (const ItemIconOverride& o : overrides) overrideIcons.try_emplace(o.targetIdentity, o.icon);  // first wins

    // Holds indices into rules, sorted in place of the rules themselves. If rule 0 is disabled and
    // rule 2 ranks above rule 1, order becomes 2, 1, and position 0 means rule 2.
    std::vector<std::uint32_t> order;
    order.reserve(rules.size());
    for (std::uint32_t i = 0; i < rules.size(); ++i) {
      if (rules[i].isEnabled) order.push_back(i);
    }
    // Stability keeps stored order on a complete tie, which gives the same winner as the walk in
    // resolveIconAssignment.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return ranksAbove(rules[a], rules[b]); });
    ranked.reserve(order.size());
    for (Position position = 0; position < order.size(); ++position) {
      const IconRule& rule = rules[order[position]];
      ranked.push_back(RankedRule{rule.matcher, ruleResult(rule)});
      // Positions are handed out in rising order, so appending keeps each bucket list sorted, as
      // lowerToFirstMatch requires.
      for (Bucket* bucket : bucketsOf(rule.matcher)) place(*bucket, rule, position);
    }

    if (theme) {
      // Points into the theme only during construction; the results built below are what the index
      // keeps.
      StringMap<const ThemeAssignment*> winners;
      for (const ThemeAssignment& assignment : theme->assignments) {
        const auto* app = std::get_if<RuleMatcher::Application>(&assignment.matcher.value);
        if (!app) continue;
        // A reference to the map's slot, which is null for a new key. Assigning to it updates the
        // map.
        const ThemeAssignment*& winner = winners[canonicalKey(app->bundleIdentifier.str())];
        if (!winner || assignmentRanksAbove(assignment, *winner)) winner = &assignment;
      }
      for (const auto& [key, winner] : winners) themeWinners.emplace(key, themeResult(*theme, *winner));
    }
  }

  // Finds or creates the buckets a rule belongs in. The keys must be formed just as resolve forms
  // them, or the rule would not be found.
  std::vector<Bucket*> bucketsOf(const RuleMatcher& matcher) {
    return std::visit(
        [&](const auto& c) -> std::vector<Bucket*> {
          using T = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<T, RuleMatcher::Application>) {
            return {&applicationRules[canonicalKey(c.bundleIdentifier.str())]};
          } else if constexpr (std::is_same_v<T, RuleMatcher::ContentType>) {
            // A rule with a fallback sits in two buckets under one position. A file with a dynamic
            // type may meet it in both, which is harmless because the smallest position wins.
            std::vector<Bucket*> buckets{&contentTypeRules[canonicalKey(c.identifier.str())]};
            if (c.extensionFallback)
              buckets.push_back(&extensionFallbacks[canonicalKey(lowercasedText(c.extensionFallback->str()))]);
            return buckets;
          } else if constexpr (std::is_same_v<T, RuleMatcher::AllFolders>) {
            return {&allFolderRules};
          } else if constexpr (std::is_same_v<T, RuleMatcher::FolderName>) {
            return {&folderNameRules[canonicalKey(c.normalizedName.str())]};
          } else {
            return {&folderRoleRules[static_cast<int>(c.role)]};
          }
        },
        matcher.value);
  }

  static void place(Bucket& bucket, const IconRule& rule, Position position) {
    bucket.all.push_back(position);
    if (rule.locations) {
      // Present but empty: admits applications only, so it sits in no scope list.
      UUIDSet ids;
      // The set removes repeated root IDs, so a position enters a location's list once.
      for (const RuleRoot& root : *rule.locations) ids.insert(root.id);
      for (const UUID& id : ids) bucket.byLocation[id].push_back(position);
    } else if (rule.scopeIDs.empty()) {
      bucket.open.push_back(position);
    } else {
      // A rule scoped to A and B is listed under both, so a target in either one finds it.
      for (const UUID& id : rule.scopeIDs) bucket.byScope[id].push_back(position);
    }
  }

  template <class Map>
  static const Bucket* find(const Map& map, std::string_view text) {
    // Returns null when no rule has this key. Text for the extension map has to be lower-cased by
    // the caller; only canonical equivalence is handled here.
    CanonicalKey key(text);
    auto it = map.find(key.view());
    return it == map.end() ? nullptr : &it->second;
  }
  // find, answered from the memo when the text is the one it was last asked for.
  template <class Lookup>
  static const Bucket* remembered(Memo::Entry* memo, std::string_view text, Lookup&& lookup) {
    // The memo stores a pointer to a bucket of this index, so it must not be used with another
    // index or after this one is destroyed.
    if (!memo) return lookup();
    // Compares the text as given, before folding: "PNG" after "png" misses and looks up the same
    // bucket again. The filled flag tells an unused entry from one that was asked for empty text.
    if (memo->filled && memo->text == text) return static_cast<const Bucket*>(memo->rules);
    const Bucket* bucket = lookup();
    memo->text.assign(text);
    // A null result is remembered too, so a run of files without a matching rule also skips the
    // lookup.
    memo->rules = bucket;
    memo->filled = true;
    return bucket;
  }

  // The best position of a bucket for a file or folder: the first rule of each list that the target's scope
  // admits (rules without own locations only when the document's roots admit the target).
  template <class Matches>
  void lowerForScope(const Bucket* bucket, const RuleTarget& target, bool documentAdmits, Position& best,
                     Matches&& matchesAt) const {
    if (!bucket) return;
    // best carries over from list to list and can only get smaller, so the order of the scans does
    // not affect the result.
    if (documentAdmits) lowerToFirstMatch(bucket->open, best, matchesAt);
    for (const UUID& id : target.scopeIDs) {
      if (auto it = bucket->byLocation.find(id); it != bucket->byLocation.end())
        lowerToFirstMatch(it->second, best, matchesAt);
      // Own locations were already tried above, since they apply even where the document's roots
      // do not admit the target. Scope IDs do not have that exemption.
      if (!documentAdmits) continue;
      if (auto it = bucket->byScope.find(id); it != bucket->byScope.end()) lowerToFirstMatch(it->second, best, matchesAt);
    }
  }

  // Follows the precedence of resolveIconAssignment. The index is not modified; the memo, if
  // given, is the only thing written to.
  std::optional<ResolvedIconAssignment> resolve(const RuleTarget& target, Memo* memo) const {
    if (auto it = overrideIcons.find(target.identity); it != overrideIcons.end())
      return ResolvedIconAssignment{ResolvedRuleSource{ResolvedRuleSource::ItemOverride{}}, it->second};

    // The buckets are by key; the exact matcher test stays the arbiter.
    auto matchesAt = [&](Position position) { return matches(ranked[position].matcher, target); };
    Position best = kNoPosition;
    const RuleTargetKind& kind = target.kind;
    if (const auto* app = kind.application()) {
      // Uses the full list because applications ignore scope; even a rule with an empty location
      // list can win here.
      if (const Bucket* bucket = find(applicationRules, app->bundleIdentifier.str()))
        lowerToFirstMatch(bucket->all, best, matchesAt);
      if (best != kNoPosition) return ranked[best].result;
      // The temporary key lives until find returns, which is as long as its view is needed.
      auto winner = themeWinners.find(CanonicalKey(app->bundleIdentifier.str()).view());
      if (winner == themeWinners.end()) return std::nullopt;
      return winner->second;
    }

    // Worked out once for all buckets. No roots admits every target, while a present but empty set
    // leaves only rules with own locations.
    const bool documentAdmits = !documentRootIDs || intersects(target.scopeIDs, *documentRootIDs);
    if (const auto* file = std::get_if<RuleTargetKind::File>(&kind.value)) {
      if (file->contentTypeIdentifier) {
        const std::string& type = file->contentTypeIdentifier->str();
        const Bucket* bucket =
            remembered(memo ? &memo->contentType : nullptr, type, [&] { return find(contentTypeRules, type); });
        lowerForScope(bucket, target, documentAdmits, best, matchesAt);
      }
      // The same condition as in matches. A dynamic type has both its own bucket and the
      // extension's searched, an ordinary type only the first.
      if (!file->contentTypeIdentifier || startsWithDyn(file->contentTypeIdentifier)) {
        const std::string& extension = file->filenameExtension.str();
        const Bucket* bucket = remembered(memo ? &memo->extension : nullptr, extension,
                                          [&] { return find(extensionFallbacks, lowercasedText(extension)); });
        lowerForScope(bucket, target, documentAdmits, best, matchesAt);
      }
    } else {
      // std::get throws if the kind is not a folder, so a further target kind would need its own
      // branch before this one.
      const auto& folder = std::get<RuleTargetKind::Folder>(kind.value);
      lowerForScope(find(folderNameRules, folder.normalizedName.str()), target, documentAdmits, best, matchesAt);
      if (folder.role) {
        auto it = folderRoleRules.find(static_cast<int>(*folder.role));
        if (it != folderRoleRules.end()) lowerForScope(&it->second, target, documentAdmits, best, matchesAt);
      }
      // Specific rules hold smaller positions than all-folders rules, so once one of them has
      // matched, these scans stop at their first entry.
      lowerForScope(&allFolderRules, target, documentAdmits, best, matchesAt);
    }
    if (best == kNoPosition) return std::nullopt;
    return ranked[best].result;
  }
};

IconResolutionIndex::IconResolutionIndex(const std::vector<ItemIconOverride>& itemOverrides,
                                         const std::vector<IconRule>& userRules,
                                         const std::optional<ActiveIconTheme>& activeTheme,
                                         std::optional<UUIDSet> documentRootIDs)
    : impl_(std::make_unique<Impl>(itemOverrides, userRules, activeTheme, std::move(documentRootIDs))) {}

// Defined here because destroying the unique_ptr needs the complete Impl, which only this source
// file has.
IconResolutionIndex::~IconResolutionIndex() = default;

// Writes no shared state, as it passes no memo.
std::optional<ResolvedIconAssignment> IconResolutionIndex::resolve(const RuleTarget& target) const {
  return impl_->resolve(target, nullptr);
}

// Pays off when successive targets share a type or extension. The memo is written without locking,
// so concurrent calls each need their own.
std::optional<ResolvedIconAssignment> IconResolutionIndex::resolve(const RuleTarget& target, Memo& memo) const {
  return impl_->resolve(target, &memo);
}

}  // namespace quillet::rules
