/*
 * Turns stored appearance bytes into a checked in-memory document and back, and decides which
 * documents are accepted. Reading parses the bytes, decodes the fields through describeFields,
 * then prepares the result: theme normalisation, migration of old schemas, ownership quarantine
 * and finally validation, in that order. The candidate functions report a refused document as an
 * empty optional, while the validators beneath them throw one and the same error through
 * invalid(). Two further functions pick out and remove item overrides without altering the
 * document they are given. Nothing is kept between calls, so the results depend on the arguments
 * and, for quarantine, on the clock.
 */
#include "rules/AppearanceSnapshot.h"

#include <algorithm>
#include <set>
#include <unordered_set>

#include "library/DurableFiles.h"
#include "platform/FileURL.h"
#include "platform/Json.h"
#include "platform/JsonFields.h"
#include "platform/Unicode.h"
#include "rules/IconTargetClassifier.h"
#include "rules/RuleCoding.h"

namespace quillet::rules {

namespace {

using coding::json;

[[noreturn]] void invalid() { throw AppearancePersistenceError::invalidSnapshot(); }

bool isTrimmedEmpty(const std::string& text) { return platform::unicode::trimmed(text).empty(); }

// What the platform's URL-from-text parser accepts: a non-empty text of URL characters with well-formed
// percent escapes.
bool isParsableURL(std::string_view text) {
  if (text.empty()) return false;
  static constexpr std::string_view allowed = "-._~:/?#[]@!$&'()*+,;=";
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // A percent sign must be followed by two hex digits that both lie inside the text: in "a%20"
    // the sign is at index 1 and 1 + 2 = 3 is below the size 4, whereas "a%2" has size 3 and is
    // refused.
    if (c == '%') {
      if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
        return false;
      i += 2;
      continue;
    }
    if (std::isalnum(c) || allowed.find(static_cast<char>(c)) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

// Checks one root and remembers it by id. The map holds pointers, so every root passed in must
// outlive it. An id may come up again, because rules carry their own copies of roots, but only
// with contents equal to those first seen.
void validateRoot(const RuleRoot& root, std::map<UUID, const RuleRoot*>& known) {
  const std::string& path = root.path.str();
  if (path.empty() || path[0] != '/' || path == "/") invalid();
  if (root.displayName.empty()) invalid();
  auto it = known.find(root.id);
  if (it != known.end()) {
    if (!(*it->second == root)) invalid();
    return;
  }
  known.emplace(root.id, &root);
}

// Reports whether no two elements give the same key, stopping at the first repeat. The key type is
// taken from an unevaluated call, so an empty list is never dereferenced and counts as distinct.
template <class T, class Key>
bool allDistinct(const std::vector<T>& list, Key key) {
  using K = std::decay_t<decltype(key(list.front()))>;
  // Target identities go through a hash set, which suits lists that may hold 100,000 entries;
  // other keys need only an ordering.
  if constexpr (std::is_same_v<K, RuleTargetIdentity>) {
    std::unordered_set<RuleTargetIdentity, RuleTargetIdentityHash> seen;
    seen.reserve(list.size());
    for (const T& element : list)
      if (!seen.insert(key(element)).second) return false;
  } else {
    std::set<K> seen;
    for (const T& element : list)
      if (!seen.insert(key(element)).second) return false;
  }
  return true;
}

bool bothApplication(const AppliedTargetRecord& record) {
  return record.targetIdentity.isApplication() && record.targetKind.application() != nullptr;
}

}  // namespace

// The document's fields, listed once in the order the reader checks them: the writer of the stored bytes, the
// document value and the reader all walk this list (the rule model's records in it by the rule coding's own).
template <platform::json::FieldsOf<AppearanceSnapshot> Self, class Field>
void describeFields(Self& s, Field&& field) {
  field("schemaVersion", s.schemaVersion);
  field("revision", s.revision);
  field("roots", s.roots, coding::Coded{});
  field("activeTheme", s.activeTheme, coding::Coded{});
  field("userRules", s.userRules, coding::Coded{});
  field("itemOverrides", s.itemOverrides, coding::Coded{});
  field("appliedLedger", s.appliedLedger, coding::Coded{});
  field("applicationReapplyRequestGenerations", s.applicationReapplyRequestGenerations);
}

std::string ineligibleLocationMessage() {
  return "The saved application location is outside " + library::appDisplayName() + "'s eligible application folders.";
}

void AppearanceSnapshot::normalizeActiveTheme() {
  if (activeTheme) activeTheme = activeTheme->normalizedForStorage();
}

void AppearanceSnapshot::validateLedgerOwnership(const std::vector<std::string>& searchRoots,
                                                 const std::vector<std::string>& safariPaths) {
  // One date is shared by the whole pass, so all records quarantined together carry the same
  // updatedAt.
  std::optional<Date> now;
  for (AppliedTargetRecord& record : appliedLedger) validateRecordOwnership(record, searchRoots, safariPaths, now);
}

bool AppearanceSnapshot::validateRecordOwnership(AppliedTargetRecord& record, const std::vector<std::string>& searchRoots,
                                                 const std::vector<std::string>& safariPaths, std::optional<Date>& now) {
  const auto* identity = record.targetIdentity.application();
  const auto* kind = record.targetKind.application();
  if (!identity || !kind) return false;
  // Records in other states are left alone, so an existing quarantine keeps its message and date
  // when the document is read again.
  if (!record.status.isActive() && !record.status.isPendingApply()) return false;
  // The standardised path serves the check only; the stored pathHint is not rewritten.
  std::string location = standardizedPath(record.pathHint.str());
  std::optional<std::string> message;
  // A mismatch of identifiers is tested first and wins over a bad location, so a record with both
  // problems gets the mismatch message.
  if (identity->bundleIdentifier.str() != kind->bundleIdentifier.str()) {
    message = kIdentityMismatchMessage;
  } else {
    if (platform::lowercasedPathExtension(location) != "app" ||
        !searchRootPlacement(location, identity->bundleIdentifier.str(), searchRoots, safariPaths))
      message = ineligibleLocationMessage();
  }
  if (!message) return false;
  // The clock is read only once something is quarantined. An untouched record keeps its date, and
  // the document still compares equal to what was stored.
  if (!now) now = Date::now();
  record.status = AppliedTargetStatus::quarantined(*message);
  record.updatedAt = *now;
  return true;
}

// All or nothing: one unsuitable entry refuses the whole selection. It must be non-empty, free of
// repeated targets, made up of non-application targets with legacy managed icons, and still
// present in the document.
std::vector<ItemIconOverride> AppearanceSnapshot::legacyItemOverrides(const std::vector<ItemIconOverride>& selection,
                                                                      const AppearanceSnapshot& document) {
  auto refuse = [] { throw AppearancePersistenceError::invalidLegacyOverrideSelection(); };
  if (selection.empty()) refuse();
  if (!allDistinct(selection, [](const ItemIconOverride& o) { return o.targetIdentity; })) refuse();
  std::unordered_set<RuleTargetIdentity, RuleTargetIdentityHash> selected;
  for (const ItemIconOverride& candidate : selection) {
    if (candidate.targetIdentity.isApplication()) refuse();
    if (!candidate.icon.isLegacyManagedAsset()) refuse();
    selected.insert(candidate.targetIdentity);
  }
  // One pass over the stored overrides: the stored copies of the selected identities.
  std::unordered_multimap<RuleTargetIdentity, const ItemIconOverride*, RuleTargetIdentityHash> stored;
  // The map points into the document instead of copying overrides. It is a multimap because the
  // document is not checked for repeated identities here.
  for (const ItemIconOverride& o : document.itemOverrides)
    if (selected.count(o.targetIdentity)) stored.emplace(o.targetIdentity, &o);
  for (const ItemIconOverride& candidate : selection) {
    auto range = stored.equal_range(candidate.targetIdentity);
    // The whole override is compared, not just its target. If the stored icon was changed after
    // the selection was made, the stale entry is refused.
    bool found = std::any_of(range.first, range.second, [&](const auto& entry) { return *entry.second == candidate; });
    if (!found) refuse();
  }
  std::vector<ItemIconOverride> sorted = selection;
  std::sort(sorted.begin(), sorted.end(), ItemIconOverride::isOrderedBefore);
  return sorted;
}

AppearanceSnapshot AppearanceSnapshot::removingRetiredOverrides(const std::vector<ItemIconOverride>& retired,
                                                                const AppearanceSnapshot& document) {
  AppearanceSnapshot copy = document;
  std::unordered_multimap<RuleTargetIdentity, const ItemIconOverride*, RuleTargetIdentityHash> byIdentity;
  for (const ItemIconOverride& o : retired) byIdentity.emplace(o.targetIdentity, &o);
  // An override goes only if it equals a retired one in full. If a target was retired with icon A
  // but now has icon B, the override with B stays.
  auto isRetired = [&](const ItemIconOverride& o) {
    auto range = byIdentity.equal_range(o.targetIdentity);
    return std::any_of(range.first, range.second, [&](const auto& entry) { return *entry.second == o; });
  };
  std::erase_if(copy.itemOverrides, isRetired);
  // Ledger records hold no copy of the override that produced them, so they are matched by target,
  // path and icon together. Records from another source stay, even for a retired target.
  std::erase_if(copy.appliedLedger, [&](const AppliedTargetRecord& record) {
    if (!record.source.isItemOverride()) return false;
    auto range = byIdentity.equal_range(record.targetIdentity);
    return std::any_of(range.first, range.second, [&](const auto& entry) {
      return entry.second->pathHint == record.pathHint && entry.second->icon == record.icon;
    });
  });
  return copy;
}

// ---- JSON ----

json appearanceSnapshotJSON(const AppearanceSnapshot& s) { return platform::json::fields::recordJson(s); }

// Written straight as text, members in byte order of their keys: the bytes encoding appearanceSnapshotJSON
// gives, without building that document.
std::string encodeAppearanceSnapshot(const AppearanceSnapshot& s) {
  platform::json::TextWriter out;
  platform::json::fields::writeRecord(out, s);
  return out.take();
}

AppearanceSnapshot decodeAppearanceSnapshot(std::string_view bytes) {
  return decodeParsedAppearanceSnapshot(platform::json::parse(bytes));
}

AppearanceSnapshot decodeParsedAppearanceSnapshot(const json& j) {
  AppearanceSnapshot s;
  platform::json::fields::decodeRecord(j, "", s);
  return s;
}

// ---- Validation ----

void validateIconReference(const RuleIconReference& icon) {
  // Each kind of icon has its own minimum. The last branch takes the remaining alternative, a
  // remote theme icon, whose local filename may be absent but must be a plain file name when
  // present.
  bool ok = std::visit(
      [](const auto& c) -> bool {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, RuleIconReference::LibraryIcon>) {
          return !c.stringID.empty();
        } else if constexpr (std::is_same_v<T, RuleIconReference::VerifiedThemeLibraryIcon>) {
          return !c.stringID.empty() && platform::isLowercaseHexDigest(c.sha256.str());
        } else if constexpr (std::is_same_v<T, RuleIconReference::ManagedAsset>) {
          return coding::isPlainFileName(c.filename.str()) && !c.sha256.empty();
        } else {
          return c.themeID > 0 && c.iconID > 0 && !c.themeVersion.empty() && isParsableURL(c.remoteURL.str()) &&
                 (!c.localFilename || coding::isPlainFileName(c.localFilename->str()));
        }
      },
      icon.value);
  if (!ok) invalid();
}

void validateAppliedTargetRecord(const AppliedTargetRecord& record) {
  // Identity and kind must agree in both directions: an application identity needs an application
  // kind with the same bundle identifier, and any other identity must not have an application
  // kind.
  if (const auto* identity = record.targetIdentity.application()) {
    const auto* kind = record.targetKind.application();
    if (!kind || kind->bundleIdentifier.str() != identity->bundleIdentifier.str()) invalid();
  } else if (record.targetKind.application()) {
    invalid();
  }
  validateIconReference(record.icon);
  // This field and the two below are optional, but are accepted only on records where both
  // identity and kind are applications.
  if (record.applicationGenerationFingerprint &&
      (!bothApplication(record) || !record.applicationGenerationFingerprint->isValid()))
    invalid();
  // Zero is refused as a generation here just as it is among the reapply counters, so "no request
  // satisfied" has to be stored as an absent value.
  if (record.satisfiedApplicationReapplyRequestGeneration &&
      (*record.satisfiedApplicationReapplyRequestGeneration == 0 || !bothApplication(record)))
    invalid();
  if (record.iconServicesIndexEpoch) {
    const std::string& epoch = record.iconServicesIndexEpoch->str();
    // An epoch that is present must have between 1 and 64 bytes.
    if (epoch.empty() || epoch.size() > 64 || containsNonEpochCharacter(epoch) || !bothApplication(record)) invalid();
  }
}

// Throws at the first broken rule and never repairs anything. Sizes are checked first so that the
// sets built afterwards stay bounded.
void validateAppearanceSnapshot(const AppearanceSnapshot& s) {
  using L = AppearanceLimits;
  // 1. Counts.
  if (s.roots.size() > L::roots || s.userRules.size() > L::userRules) invalid();
  // The total is limited apart from the limit per rule: 100 rules with 128 locations each all pass
  // the latter, yet their 12,800 locations exceed the 10,000 allowed together.
  std::size_t locations = 0;
  for (const IconRule& rule : s.userRules)
    if (rule.locations) locations += rule.locations->size();
  if (locations > L::ruleLocations) invalid();
  if (s.itemOverrides.size() > L::itemOverrides || s.appliedLedger.size() > L::ledgerRecords) invalid();
  if (s.applicationReapplyRequestGenerations && s.applicationReapplyRequestGenerations->size() > L::reapplyCounters)
    invalid();
  if (s.activeTheme && s.activeTheme->assignments.size() > L::themeAssignments) invalid();

  // 2. Uniqueness.
  if (!allDistinct(s.roots, [](const RuleRoot& r) { return r.id; })) invalid();
  if (!allDistinct(s.userRules, [](const IconRule& r) { return r.id; })) invalid();
  if (!allDistinct(s.itemOverrides, [](const ItemIconOverride& o) { return o.targetIdentity; })) invalid();
  if (!allDistinct(s.appliedLedger, [](const AppliedTargetRecord& r) { return r.targetIdentity; })) invalid();

  // 3. Roots.
  std::map<UUID, const RuleRoot*> known;
  // Holds ids of the document's own roots only. It is complete before any rule is looked at, and a
  // rule's scope cannot refer to an id that occurs merely as a location.
  std::set<UUID> rootIDs;
  for (const RuleRoot& root : s.roots) {
    validateRoot(root, known);
    rootIDs.insert(root.id);
  }

  // 4. Rules.
  for (const IconRule& rule : s.userRules) {
    for (const UUID& id : rule.scopeIDs)
      if (!rootIDs.count(id)) invalid();
    if (rule.locations) {
      if (rule.locations->size() > L::locationsPerRule) invalid();
      for (const RuleRoot& location : *rule.locations) validateRoot(location, known);
    }
    rule.matcher.isValid();
    validateIconReference(rule.icon);
  }

  // 5. Overrides.
  for (const ItemIconOverride& o : s.itemOverrides) validateIconReference(o.icon);

  // 6. Ledger.
  for (const AppliedTargetRecord& record : s.appliedLedger) validateAppliedTargetRecord(record);

  // 7. Reapply counters.
  if (s.applicationReapplyRequestGenerations) {
    // Counters start at 1 and their keys must contain more than white space.
    for (const auto& [key, value] : *s.applicationReapplyRequestGenerations)
      if (value == 0 || isTrimmedEmpty(key)) invalid();
  }

  // 8. Theme.
  if (s.activeTheme) {
    const ActiveIconTheme& theme = *s.activeTheme;
    if (theme.id == 0 || theme.name.empty() || theme.version.empty()) invalid();
    std::set<std::string> ids;
    for (const ThemeAssignment& assignment : theme.assignments) {
      // Ids are compared in NFC, so an accented letter written as one code point or as letter plus
      // combining mark counts as the same id.
      if (!ids.insert(platform::unicode::nfc(assignment.id.str())).second) invalid();
    }
    for (const ThemeAssignment& assignment : theme.assignments) {
      if (assignment.id.empty()) invalid();
      // A theme may assign icons to applications only; any other matcher refuses the document.
      const auto* app = std::get_if<RuleMatcher::Application>(&assignment.matcher.value);
      if (!app || isTrimmedEmpty(app->bundleIdentifier.str())) invalid();
      validateIconReference(assignment.icon);
    }
  }
}

std::optional<PreparedAppearanceCandidate> decodeAppearanceCandidate(platform::ByteView bytes,
                                                                     const std::vector<std::string>& searchRoots,
                                                                     const std::vector<std::string>& safariPaths) {
  // Checked before parsing, so oversized input costs no parsing work.
  if (static_cast<std::int64_t>(bytes.size()) > kMaximumAppearanceSnapshotBytes) return std::nullopt;
  std::optional<json> parsed;
  try {
    parsed = platform::json::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return decodeAppearanceCandidate(bytes, &*parsed, searchRoots, safariPaths);
}

std::optional<PreparedAppearanceCandidate> decodeAppearanceCandidate(platform::ByteView bytes, const json* parsed,
                                                                     const std::vector<std::string>& searchRoots,
                                                                     const std::vector<std::string>& safariPaths) {
  // The cap is repeated because callers with an already parsed value enter here directly. A null
  // value means that the bytes did not parse.
  if (static_cast<std::int64_t>(bytes.size()) > kMaximumAppearanceSnapshotBytes || !parsed) return std::nullopt;
  AppearanceSnapshot snapshot;
  try {
    snapshot = decodeParsedAppearanceSnapshot(*parsed);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return prepareAppearanceCandidate(std::move(snapshot), searchRoots, safariPaths);
}

std::optional<PreparedAppearanceCandidate> prepareAppearanceCandidate(AppearanceSnapshot snapshot,
                                                                      const std::vector<std::string>& searchRoots,
                                                                      const std::vector<std::string>& safariPaths) {
  if (snapshot.schemaVersion < 1 || snapshot.schemaVersion > kCurrentAppearanceSchemaVersion) return std::nullopt;
  // Bounds the theme before normalisation works through it; the full validation comes only later.
  if (snapshot.activeTheme && snapshot.activeTheme->assignments.size() > AppearanceLimits::themeAssignments)
    return std::nullopt;
  // Kept as the reference for requiresRewrite, so it must be taken before the first change below.
  const AppearanceSnapshot decoded = snapshot;
  snapshot.normalizeActiveTheme();
  // In schemas 1 and 2 an active application record is turned back to pending. This has to happen
  // while schemaVersion still holds the stored number, which is overwritten further down.
  if (snapshot.schemaVersion <= 2) {
    for (AppliedTargetRecord& record : snapshot.appliedLedger) {
      if (record.status.isActive() && record.targetKind.application()) record.status = AppliedTargetStatus::pendingApply();
    }
  }
  snapshot.validateLedgerOwnership(searchRoots, safariPaths);
  snapshot.schemaVersion = kCurrentAppearanceSchemaVersion;
  try {
    validateAppearanceSnapshot(snapshot);
  } catch (const AppearancePersistenceError&) {
    return std::nullopt;
  }
  // True if any step altered the document. A schema 4 document always needs rewriting because its
  // version becomes 5; a schema 5 document needs it only if its theme or ledger changed.
  bool requiresRewrite = !(snapshot == decoded);
  return PreparedAppearanceCandidate{std::move(snapshot), requiresRewrite};
}

}  // namespace quillet::rules
