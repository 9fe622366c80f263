/*
 * Supplies the building blocks of a reconciliation pass that compares icon rules, theme
 * assignments and item overrides with the ledger of icons already applied. One group works out
 * what to scan and under which roots, another gathers targets and decides whether a target needs
 * no work, and the rest sort, compare and save the ledger or turn errors into failure records. The
 * functions keep no state of their own: the snapshot, ledger and identity sets come in as
 * arguments, and a target handled in one step is kept out of a later one through those sets.
 * Checkpoints go through a store that returns a revision number, with the time taken logged around
 * each save.
 */
#include "rules/AppearanceReconciliationFunctions.h"

#include "rules/AppearanceLedgerDocument.h"

#include <time.h>

#include <algorithm>
#include <variant>

namespace quillet::rules {

namespace {

// The message of a failed or unavailable record; absent for the other statuses.
const Text* failureMessage(const AppliedTargetStatus& status) {
  // The returned pointer refers into status itself, so it is usable only while that status is
  // alive and unchanged.
  if (const auto* failed = std::get_if<AppliedTargetStatus::Failed>(&status.value)) return &failed->message;
  if (const auto* unavailable = std::get_if<AppliedTargetStatus::Unavailable>(&status.value))
    return &unavailable->message;
  return nullptr;
}

// A kind without an application payload counts as a file or folder, so this test also accepts
// kinds that are neither of the two by name.
bool isFileOrFolder(const RuleTargetKind& kind) { return kind.application() == nullptr; }

// Applications are asked for one by one by bundle identifier, while files and folders are only
// switched on as a whole, because their matchers can't name a single item in advance.
void addMatcherDemand(const RuleMatcher& matcher, AppearanceScanDemand& demand) {
  if (const auto* application = std::get_if<RuleMatcher::Application>(&matcher.value)) {
    demand.applicationBundleIdentifiers.insert(application->bundleIdentifier.str());
  } else if (std::holds_alternative<RuleMatcher::ContentType>(matcher.value)) {
    demand.needsFiles = true;
  } else {
    demand.needsFolders = true;  // folder name, folder role, all folders
  }
}

// Linear search over the overrides, run once for each ledger record that reaches it in scanDemand.
bool hasItemOverride(const AppearanceSnapshot& snapshot, const RuleTargetIdentity& identity) {
  return std::any_of(snapshot.itemOverrides.begin(), snapshot.itemOverrides.end(),
                     [&](const ItemIconOverride& o) { return o.targetIdentity == identity; });
}

// Takes pointers because an initializer_list copies its elements; passing the sets by value would
// copy each one on every call.
bool isInNone(const RuleTargetIdentity& identity, std::initializer_list<const RuleTargetIdentitySet*> sets) {
  return std::none_of(sets.begin(), sets.end(), [&](const RuleTargetIdentitySet* set) { return set->contains(identity); });
}

// Zero stands for "no request": it is returned for files and folders, for a snapshot without a
// request map and for an application absent from the map. The callers rely on that one meaning.
std::uint64_t requestedGeneration(const RuleTargetIdentity& identity, const AppearanceSnapshot& snapshot) {
  const RuleTargetIdentity::Application* application = identity.application();
  if (!application || !snapshot.applicationReapplyRequestGenerations) return 0;
  auto it = snapshot.applicationReapplyRequestGenerations->find(application->bundleIdentifier.str());
  return it == snapshot.applicationReapplyRequestGenerations->end() ? 0 : it->second;
}

}  // namespace

// Quarantined records count as live alongside active and pending ones, so scanDemand still looks
// for their targets. Failed and unavailable records add no demand by themselves.
bool isLiveLedgerStatus(const AppliedTargetStatus& status) {
  return status.isActive() || status.isPendingApply() ||
         std::holds_alternative<AppliedTargetStatus::Quarantined>(status.value);
}

// ---- Scan demand and roots ----

AppearanceScanDemand scanDemand(const AppearanceSnapshot& snapshot) {
  AppearanceScanDemand demand;
  // Disabled rules add nothing. Assignments of the active theme have no such switch here, so each
  // of them counts.
  for (const IconRule& rule : snapshot.userRules)
    if (rule.isEnabled) addMatcherDemand(rule.matcher, demand);
  if (snapshot.activeTheme)
    for (const ThemeAssignment& assignment : snapshot.activeTheme->assignments) addMatcherDemand(assignment.matcher, demand);
  // Live records add demand on top of the rules, so a target that already has a ledger entry is
  // still looked for after the rule that chose its icon was disabled or removed.
  for (const AppliedTargetRecord& record : snapshot.appliedLedger) {
    if (!isLiveLedgerStatus(record.status)) continue;
    // A file or folder whose override still exists does not need a broad scan, since its override
    // stores a path; pendingItemOverrideTargets classifies pending ones directly from it. Once the
    // override is gone the record falls through and does ask for a scan.
    if (record.source.isItemOverride() && isFileOrFolder(record.targetKind) &&
        hasItemOverride(snapshot, record.targetIdentity))
      continue;
    if (const auto* application = record.targetKind.application()) {
      demand.applicationBundleIdentifiers.insert(application->bundleIdentifier.str());
    } else if (std::holds_alternative<RuleTargetKind::File>(record.targetKind.value)) {
      demand.needsFiles = true;
    } else {
      demand.needsFolders = true;
    }
  }
  return demand;
}

// Snapshot roots come first, then the locations of enabled rules in rule order. Roots are told
// apart by id alone, so if a snapshot root and a rule location share an id, the snapshot's version
// is kept and the location's path and traversal are dropped.
std::vector<RuleRoot> activeRuleRoots(const AppearanceSnapshot& snapshot) {
  std::vector<RuleRoot> roots;
  UUIDSet taken;
  for (const RuleRoot& root : snapshot.roots)
    if (taken.insert(root.id).second) roots.push_back(root);
  for (const IconRule& rule : snapshot.userRules) {
    if (!rule.isEnabled || !rule.locations) continue;
    for (const RuleRoot& location : *rule.locations)
      if (taken.insert(location.id).second) roots.push_back(location);
  }
  return roots;
}

// Returns nullopt when no enabled rule names a location, which differs from an empty set: the
// latter means that located rules exist but the snapshot has no roots. A rule whose location list
// is present but empty does not count as located.
std::optional<UUIDSet> globalRootIDs(const AppearanceSnapshot& snapshot) {
  bool located = std::any_of(snapshot.userRules.begin(), snapshot.userRules.end(), [](const IconRule& rule) {
    return rule.isEnabled && rule.locations && !rule.locations->empty();
  });
  if (!located) return std::nullopt;
  UUIDSet ids;
  for (const RuleRoot& root : snapshot.roots) ids.insert(root.id);
  return ids;
}

RuleRootLocation rootLocation(const RuleRoot& root, const LocalIconTargetScanner::BookmarkResolver& resolver) {
  RuleRootLocation location;
  // A root that states no traversal is treated as recursive, whichever way its path is found
  // below.
  location.traversal = root.traversal.value_or(RuleTraversal::recursive);
  if (root.bookmarkData) {
    try {
      // With no resolver the bookmark bytes are read as the path text itself and never count as
      // stale. A stale bookmark or an empty path leaves the block without returning, so the stored
      // path is used, just as after an exception.
      auto [path, isStale] = resolver ? resolver(*root.bookmarkData)
                                      : std::pair{platform::stringFromBytes(*root.bookmarkData), false};
      if (!isStale && !path.empty()) {
        location.url = standardizedPath(path);
        return location;
      }
    } catch (...) {
      // An unusable bookmark falls back to the stored path.
    }
  }
  location.url = standardizedPath(root.path.str());
  return location;
}

bool isURLWithinRoot(const std::string& url, const std::string& rootURL, RuleTraversal traversal) {
  // Both forms of the path are kept: the resolved one for comparing with the root, the merely
  // standardized one for finding the parent in the non-recursive case.
  const std::string standardURL = standardizedPath(url);
  const std::string path = resolvingSymlinks(standardURL);
  const std::string rootPath = resolvingSymlinks(standardizedPath(rootURL));
  if (path == rootPath) return true;
  if (traversal == RuleTraversal::recursive) {
    // The trailing slash stops a sibling from matching: for root "/a/b" the prefix is "/a/b/", so
    // "/a/bc" is outside while "/a/b/c" is inside. The root "/" is kept as it is, because "//"
    // would match no standardized path.
    const std::string prefix = rootPath == "/" ? "/" : rootPath + "/";
    return path.starts_with(prefix);
  }
  // Without recursion only direct children count. The parent is cut from the path before its last
  // component is resolved, so a symlink lying in "/a" and pointing to "/x/y" belongs to "/a", not
  // to "/x".
  const std::size_t slash = standardURL.find_last_of('/');
  if (slash == std::string::npos) return false;
  // For "/item" the last slash is at index 0 and the substring would be empty, so the parent is
  // given as "/".
  const std::string parent = slash == 0 ? "/" : standardURL.substr(0, slash);
  return resolvingSymlinks(standardizedPath(parent)) == rootPath;
}

// ---- Targets ----

std::vector<RuleTarget> pendingItemOverrideTargets(const AppearanceSnapshot& snapshot,
                                                   const AppearanceReconciliationScope& scope,
                                                   RuleTargetIdentitySet& seen,
                                                   const IconTargetClassifier& classifier) {
  // The map holds pointers into snapshot.itemOverrides, which stays unchanged for the whole call.
  // If two overrides share an identity, emplace keeps the first.
  RuleTargetIdentityMap<const ItemIconOverride*> overrides;
  for (const ItemIconOverride& override : snapshot.itemOverrides) overrides.emplace(override.targetIdentity, &override);

  std::vector<const AppliedTargetRecord*> candidates;
  for (const AppliedTargetRecord& record : snapshot.appliedLedger) {
    if (scope.contains(record.targetIdentity) && record.status.isPendingApply() && record.source.isItemOverride() &&
        isFileOrFolder(record.targetKind) && overrides.contains(record.targetIdentity) &&
        !seen.contains(record.targetIdentity))
      candidates.push_back(&record);
  }
  // Sorting makes the result order, and which of several records for one identity is met first,
  // independent of the order in which the ledger lists them.
  std::sort(candidates.begin(), candidates.end(), [](const AppliedTargetRecord* a, const AppliedTargetRecord* b) {
    return AppliedTargetRecord::isOrderedBefore(*a, *b);
  });

  std::vector<RuleTarget> targets;
  for (const AppliedTargetRecord* record : candidates) {
    const ItemIconOverride& override = *overrides.at(record->targetIdentity);
    RuleTarget target;
    try {
      // The override's path is classified afresh rather than trusting the ledger, because the item
      // may have been moved or replaced since the record was written.
      target = classifier.classify(override.pathHint.str(), {}, false);
    } catch (...) {
      continue;  // the item is gone or is not something an override can show on
    }
    if (!(target.identity == record->targetIdentity)) continue;  // another item lies at that path now
    // The candidates were filtered before anything was inserted, so two records with the same
    // identity can both get here; the insert lets only the first through. It also marks the target
    // in the caller's set, so later steps can tell it was taken.
    if (seen.insert(target.identity).second) targets.push_back(std::move(target));
  }
  return targets;
}

// Order and duplicates are kept, unlike in a map, so a caller can still see records that share an
// identity.
std::vector<std::pair<RuleTargetIdentity, AppliedTargetRecord>> pairsByIdentity(
    const std::vector<AppliedTargetRecord>& records) {
  std::vector<std::pair<RuleTargetIdentity, AppliedTargetRecord>> pairs;
  pairs.reserve(records.size());
  for (const AppliedTargetRecord& record : records) pairs.emplace_back(record.targetIdentity, record);
  return pairs;
}

std::vector<std::pair<RuleTargetIdentity, RuleTarget>> pairsByIdentity(const std::vector<RuleTarget>& targets) {
  std::vector<std::pair<RuleTargetIdentity, RuleTarget>> pairs;
  pairs.reserve(targets.size());
  for (const RuleTarget& target : targets) pairs.emplace_back(target.identity, target);
  return pairs;
}

RuleTargetIdentityMap<RuleTarget> targetsByIdentity(
    const std::vector<std::pair<RuleTargetIdentity, RuleTarget>>& pairs) {
  RuleTargetIdentityMap<RuleTarget> map;
  map.reserve(pairs.size());
  for (const auto& [identity, target] : pairs) map.emplace(identity, target);  // the first pair wins
  return map;
}

// The result follows the order of identities, not of the maps. An identity lacking either a target
// or an assignment is passed over silently, since an entry needs both the icon and the place to
// put it.
std::vector<UpcomingIconApplication> makeUpcomingIconApplications(
    std::span<const RuleTargetIdentity> identities, const RuleTargetIdentitySet& wanted,
    const RuleTargetIdentityMap<RuleTarget>& targets,
    const RuleTargetIdentityMap<ResolvedIconAssignment>& assignments) {
  std::vector<UpcomingIconApplication> upcoming;
  for (const RuleTargetIdentity& identity : identities) {
    if (!wanted.contains(identity)) continue;
    auto target = targets.find(identity);
    auto assignment = assignments.find(identity);
    if (target == targets.end() || assignment == assignments.end()) continue;
    upcoming.push_back(UpcomingIconApplication{assignment->second.icon, target->second});
  }
  return upcoming;
}

// ---- The no-work decision ----

bool isTargetUnchanged(const RuleTarget& target, const ResolvedIconAssignment& assignment,
                       const AppearanceLedger& ledger, const std::optional<std::string>& currentEpoch,
                       const AppearanceSnapshot& snapshot) {
  // A target with no ledger record has never been recorded as applied, so it always needs work.
  auto it = ledger.find(target.identity);
  if (it == ledger.end()) return false;
  const AppliedTargetRecord& record = it->second;
  // Epochs are compared only if both are known, so a missing one is no reason to reapply. A record
  // holding kUnknownIndexEpoch differs from any current epoch with other text and therefore fails
  // here.
  if (target.identity.isApplication() && currentEpoch && record.iconServicesIndexEpoch &&
      record.iconServicesIndexEpoch->str() != *currentEpoch)
    return false;
  if (!(record.icon == assignment.icon)) return false;
  // The right icon is not enough: a pending, quarantined or failed record with the same icon still
  // leaves work to do.
  if (!record.status.isActive()) return false;
  if (!generationFingerprintMatches(&record, target)) return false;
  return reapplyRequestSatisfied(&record, target.identity, snapshot);
}

// Passes when there is nothing to compare: the target is no application or carries no fingerprint.
// If the target does have one, a missing record or a record without a fingerprint counts as a
// mismatch.
bool generationFingerprintMatches(const AppliedTargetRecord* record, const RuleTarget& target) {
  if (!target.kind.application() || !target.applicationGenerationFingerprint) return true;
  return record && record->applicationGenerationFingerprint &&
         *record->applicationGenerationFingerprint == *target.applicationGenerationFingerprint;
}

bool reapplyRequestSatisfied(const AppliedTargetRecord* record, const RuleTargetIdentity& identity,
                             const AppearanceSnapshot& snapshot) {
  // A null record, or one that never stored a generation, counts as 0, which equals the value for
  // "no request". With request 3 and satisfied 2 the result is false and the icon is due again;
  // after 3 is recorded it becomes true.
  std::uint64_t satisfied = record ? record->satisfiedApplicationReapplyRequestGeneration.value_or(0) : 0;
  return requestedGeneration(identity, snapshot) == satisfied;
}

// Turns the internal 0 into nullopt, so that callers need not know that 0 means no request.
std::optional<std::uint64_t> pendingReapplyGeneration(const RuleTargetIdentity& identity,
                                                      const AppearanceSnapshot& snapshot) {
  std::uint64_t generation = requestedGeneration(identity, snapshot);
  if (generation == 0) return std::nullopt;
  return generation;
}

std::optional<std::string> indexEpochToRecord(const std::optional<std::string>& before,
                                              const std::optional<std::string>& after,
                                              const std::optional<std::string>& passStart) {
  // An epoch is recorded only if it held steady around the change: "A" before and "A" after gives
  // "A", while "A" then "B", or "A" then nothing, gives the unknown marker, since the icon can't
  // be tied to either index state.
  if (before) {
    if (after && *after == *before) return before;
    return std::string(kUnknownIndexEpoch);
  }
  // With no reading at all, nothing is recorded and isTargetUnchanged skips its epoch check. If
  // only before is missing but another reading exists, the marker is stored, so a later pass that
  // knows an epoch will not take the target as settled.
  if (!after && !passStart) return std::nullopt;
  return std::string(kUnknownIndexEpoch);
}

// ---- Ledger sets and checkpoints ----

std::vector<RuleTargetIdentity> untouchedLedgerIdentities(const std::vector<RuleTargetIdentity>& identities,
                                                          const AppearanceReconciliationScope& scope,
                                                          const RuleTargetIdentitySet& first,
                                                          const RuleTargetIdentitySet& second,
                                                          const RuleTargetIdentitySet& third,
                                                          const RuleTargetIdentitySet& fourth) {
  std::vector<RuleTargetIdentity> untouched;
  // The order of identities is kept, and scope is tested first, so entries outside it are never
  // reported as untouched.
  for (const RuleTargetIdentity& identity : identities)
    if (scope.contains(identity) && isInNone(identity, {&first, &second, &third, &fourth})) untouched.push_back(identity);
  return untouched;
}

// Applications are left out because they are looked up by bundle identifier, not by root. With an
// empty root list any_of is false, so each remaining file or folder in scope is reported as
// outside.
std::vector<RuleTargetIdentity> ledgerIdentitiesOutsideRoots(const AppearanceLedger& ledger,
                                                             const AppearanceReconciliationScope& scope,
                                                             const RuleTargetIdentitySet& first,
                                                             const RuleTargetIdentitySet& second,
                                                             const RuleTargetIdentitySet& third,
                                                             const std::vector<RuleRootLocation>& roots) {
  std::vector<RuleTargetIdentity> outside;
  for (const auto& [identity, record] : ledger) {
    if (!scope.contains(identity) || !isInNone(identity, {&first, &second, &third}) ||
        !isFileOrFolder(record.targetKind))
      continue;
    const std::string path = record.pathHint.str();
    bool inside = std::any_of(roots.begin(), roots.end(), [&](const RuleRootLocation& root) {
      return isURLWithinRoot(path, root.url, root.traversal);
    });
    if (!inside) outside.push_back(identity);
  }
  return outside;
}

// Copies the records before sorting, leaving the ledger unchanged and giving checkpoints a fixed
// order to write.
std::vector<AppliedTargetRecord> sortedLedgerRecords(const AppearanceLedger& ledger) {
  std::vector<AppliedTargetRecord> records;
  records.reserve(ledger.size());
  for (const auto& [identity, record] : ledger) records.push_back(record);
  std::sort(records.begin(), records.end(), AppliedTargetRecord::isOrderedBefore);
  return records;
}

bool isSortedLedgerOf(const std::vector<AppliedTargetRecord>& records, const AppearanceLedger& ledger) {
  // Equal sizes are needed for the proof below: records {a, b} would otherwise pass against a
  // ledger of {a, b, c}, as each of them is found there.
  if (records.size() != ledger.size()) return false;
  for (std::size_t i = 0; i < records.size(); ++i) {
    // Walks the records once and normally avoids copying and sorting the ledger. A repeated
    // record, such as {a, a} against {a, b}, passes this lookup twice but fails the rising-key
    // test and is settled by the full comparison.
    auto it = ledger.find(records[i].targetIdentity);
    if (it == ledger.end() || !(it->second == records[i])) return false;
    // Keys in strictly rising order: the ledger's records sorted are these, one for one. Otherwise (two keys
    // the order calls equal, or records out of order) the sort decides.
    if (i > 0 && compareText(StableKeyText(records[i - 1].targetIdentity).view(),
                             StableKeyText(records[i].targetIdentity).view()) >= 0)
      return records == sortedLedgerRecords(ledger);
  }
  return true;
}

// Looks in one direction only: it reports a record that the ledger lacks or holds differently, but
// nullopt does not rule out extra ledger entries that records does not mention.
std::optional<AppliedTargetRecord> firstChangedLedgerRecord(const std::vector<AppliedTargetRecord>& records,
                                                            const AppearanceLedger& ledger) {
  for (const AppliedTargetRecord& record : records) {
    auto it = ledger.find(record.targetIdentity);
    if (it == ledger.end() || !(it->second == record)) return record;
  }
  return std::nullopt;
}

std::uint64_t uptimeNanoseconds() {
  // The monotonic clock is not moved by changes to the wall-clock time, so differences between two
  // readings are usable as durations.
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // Seconds are widened before multiplying, so the product is computed in 64 bits: 2 s and 5 ns
  // give 2,000,000,005.
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

namespace {

// Runs one checkpoint save and logs how long it took, whether it succeeded or threw.
template <typename Save>
std::uint64_t timedCheckpoint(const platform::Logger& timing, const std::function<std::uint64_t()>& uptime, Save save) {
  const std::uint64_t start = uptime();
  auto logDuration = [&] {
    const std::uint64_t end = uptime();
    // The clock is passed in and might go backwards; unsigned subtraction would then wrap to a
    // huge number, so 0 is logged instead. Division truncates, so 1,999,999 ns is logged as 1 ms.
    const std::uint64_t milliseconds = end >= start ? (end - start) / 1'000'000 : 0;
    timing.debug("Ledger checkpoint took {}ms", {platform::pub(milliseconds)});
  };
  // The exception is rethrown unchanged after logging, so the caller still learns that the
  // checkpoint failed and gets no revision.
  try {
    const std::uint64_t revision = save();
    logDuration();
    return revision;
  } catch (...) {
    logDuration();
    throw;
  }
}

}  // namespace

// Sorts and hands over the entire ledger on every call; the overloads below go through a document
// instead. Sorting happens inside the timed part, so the logged duration includes it.
std::uint64_t saveLedgerCheckpoint(const AppearanceLedger& ledger, AppliedLedgerReplacing& store,
                                   const platform::Logger& timing, const std::function<std::uint64_t()>& uptime) {
  return timedCheckpoint(timing, uptime, [&] {
    return store.replaceAppliedLedger(sortedLedgerRecords(ledger), std::nullopt).revision;
  });
}

std::uint64_t AppliedLedgerReplacing::replaceAppliedLedger(AppearanceLedgerDocument& document) {
  // takeChanges runs only after the store has accepted the records. If the replacement throws, it
  // is not reached, and the document's changes are not taken for a save that never finished.
  std::uint64_t revision = replaceAppliedLedger(document.records(), std::nullopt).revision;
  document.takeChanges();
  return revision;
}

std::uint64_t saveLedgerCheckpoint(const AppearanceLedger& ledger, AppearanceLedgerDocument& document,
                                   AppliedLedgerReplacing& store, const platform::Logger& timing,
                                   const std::function<std::uint64_t()>& uptime) {
  return timedCheckpoint(timing, uptime, [&] {
    // The document must be brought up to date before it goes to the store, or the store would be
    // given the records of the previous update.
    document.update(ledger);
    return store.replaceAppliedLedger(document);
  });
}

std::uint64_t saveLedgerCheckpoint(const AppearanceLedger& ledger, const std::vector<RuleTargetIdentity>& touched,
                                   AppearanceLedgerDocument& document, AppliedLedgerReplacing& store,
                                   const platform::Logger& timing, const std::function<std::uint64_t()>& uptime) {
  return timedCheckpoint(timing, uptime, [&] {
    // Passes the touched identities along with the ledger; apart from that, order and timing are
    // the same as in the overload above.
    document.update(ledger, touched);
    return store.replaceAppliedLedger(document);
  });
}

// ---- Failures ----

std::optional<AppearanceReconciliationFailure> scanIssueFailure(const RuleScanIssue& issue,
                                                                const AppearanceReconciliationScope& scope) {
  // Only issues tied to an application become failures here, since the bundle identifier is the
  // sole source of the identity a failure needs.
  if (!issue.applicationBundleIdentifier) return std::nullopt;
  RuleTargetIdentity identity = RuleTargetIdentity::application(*issue.applicationBundleIdentifier);
  if (!scope.contains(identity)) return std::nullopt;
  // The identity is moved only after the scope check has used it. An issue without a path gives an
  // empty string.
  return AppearanceReconciliationFailure{std::move(identity), issue.path.value_or(""),
                                         AppearanceReconciliationFailure::Operation::resolve, issue.message,
                                         AppearanceReconciliationFailureReason::general, true};
}

std::optional<AppearanceReconciliationFailure> previousAttemptFailure(const AppliedTargetRecord& record,
                                                                      const AppearanceReconciliationScope& scope,
                                                                      const RuleTargetIdentitySet& first,
                                                                      const RuleTargetIdentitySet& second,
                                                                      const RuleTargetIdentitySet& third) {
  // Keeps an old failure from being reported for a target outside the scope or one already
  // accounted for in one of the three sets.
  if (!scope.contains(record.targetIdentity) || !isInNone(record.targetIdentity, {&first, &second, &third}))
    return std::nullopt;
  // A null message means the record is neither failed nor unavailable, so there is no earlier
  // failure to repeat.
  const Text* message = failureMessage(record.status);
  if (!message) return std::nullopt;
  return AppearanceReconciliationFailure{record.targetIdentity, record.pathHint.str(),
                                         AppearanceReconciliationFailure::Operation::previousAttempt, message->str(),
                                         AppearanceReconciliationFailureReason::general, true};
}

AppearanceReconciliationFailureReason reconciliationFailureReason(const platform::Error& error) {
  // Domain and code must both match, because error codes have meaning only within their domain.
  if (error.domain == kPrivilegedHelperErrorDomain && error.code == 9)
    return AppearanceReconciliationFailureReason::systemRestartRequired;
  return AppearanceReconciliationFailureReason::general;
}

AppearanceReconciliationFailureReason reconciliationFailureReason(std::exception_ptr error) {
  try {
    // Rethrowing is how the concrete type behind an exception_ptr is recovered. The pointer must
    // not be null, as rethrow_exception requires one that refers to an exception.
    std::rethrow_exception(error);
  } catch (const AppearanceReconciliationFailureReasonProviding& provider) {
    // Only these two reasons are passed on; any other that a provider reports becomes general. A
    // provider's error is settled here and never reaches the domain and code check.
    switch (provider.failureReason()) {
      case AppearanceReconciliationFailureReason::appManagementAuthorizationRequired:
      case AppearanceReconciliationFailureReason::protectedApplicationCacheConflict:
        return provider.failureReason();
      default:
        return AppearanceReconciliationFailureReason::general;
    }
  } catch (...) {
    // Any other exception is first converted to a platform::Error, then judged by the overload
    // above.
    return reconciliationFailureReason(reconciliationErrorObject(std::current_exception()));
  }
}

std::string skippedBatchMessage(const platform::Error& error) {
  // The added sentence begins with a space, so a description ending in a full stop reads on as
  // normal text.
  return error.description + " Remaining application icon changes were skipped in this batch.";
}

}  // namespace quillet::rules
