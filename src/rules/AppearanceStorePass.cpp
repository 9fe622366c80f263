// One reconciliation pass: planning from a scan, the targets loop with its applies and restores, the orphan
// phase, and the endings with the report. The pass runs on the main actor and suspends only at the scan and
// at each apply and restore; after every suspension it compares the published revision with the one it
// expects and, when another writer got in between, ends with a follow-up request instead of merging. Every
// successful apply and restore is followed at once by a recovery checkpoint of the applied ledger.
#include <algorithm>
#include <exception>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/Dispatch.h"
#include "platform/MainActor.h"
#include "rules/AppearanceStore.h"

#include "library/StoreLockGate.h"
#include "rules/AppearanceStoreAwaiting.h"
#include "rules/IconResolver.h"
#include "rules/TargetPositionTable.h"

namespace quillet::rules {

namespace {

using Failure = AppearanceReconciliationFailure;
using Operation = AppearanceReconciliationFailure::Operation;
using Reason = AppearanceReconciliationFailureReason;

constexpr std::size_t kApplyAheadWindow = 4;
constexpr const char* kPreApplyCheckpointPrefix = "Could not save recovery state before applying the icon: ";
constexpr const char* kAppliedCheckpointPrefix = "The icon was applied, but its recovery checkpoint could not be saved: ";
constexpr const char* kRestoredCheckpointPrefix = "The icon was restored, but its recovery checkpoint could not be saved: ";
constexpr const char* kFinalCheckpointPrefix = "Could not save final recovery state: ";
constexpr const char* kTooManyItemsMessage =
    "This rule matches too many items to keep track of. Narrow the rule or its locations to include this item.";

// What the record written after a successful apply may add to the text of the pending record it replaces:
// for an application its index epoch and satisfied reapply generation; for others a longer date at most.
std::size_t appliedRecordGrowth(const RuleTargetIdentity& identity) { return identity.isApplication() ? 176 : 16; }

bool isFailedOrUnavailable(const AppliedTargetStatus& status) {
  return std::holds_alternative<AppliedTargetStatus::Failed>(status.value) ||
         std::holds_alternative<AppliedTargetStatus::Unavailable>(status.value);
}

std::string describe(std::exception_ptr error) { return reconciliationErrorObject(error).description; }

// What an apply or restore threw; null when it succeeded.
struct Outcome {
  std::exception_ptr error;
};

QCoro::Task<Outcome> outcomeOf(QCoro::Task<void> work) {
  std::exception_ptr error;
  try {
    co_await std::move(work);
  } catch (...) {
    error = std::current_exception();
  }
  co_return Outcome{error};
}

}  // namespace

// The working state of one pass; owned by the pass and dropped with it.
struct AppearanceStore::ReconciliationPass {
  AppearanceReconciliationScope scope;
  AppearanceSnapshot captured;
  std::uint64_t expectedRevision = 0;
  RuleTargetIdentitySet legacy;
  std::vector<RuleTarget> targets;
  std::vector<RuleScanIssue> scanIssues;
  std::vector<Failure> failures;
  RuleTargetIdentitySet scanIssueIdentities;
  std::vector<std::string> unavailable;
  RuleTargetIdentitySet unavailableIdentities;
  AppearanceLedger starting;
  AppearanceLedger working;
  // The targets by identity: positions in `targets`.
  TargetPositionTable targetIndex;
  bool isTarget(const RuleTargetIdentity& identity) const {
    return targetIndex.contains(identity,
                                [this](std::uint32_t at) -> const RuleTargetIdentity& { return targets[at].identity; });
  }
  // The identities of the working ledger that are targets too, as the ledger's queries take them (made once
  // the targets loop is over: its records are the only ones those queries look up).
  RuleTargetIdentitySet ledgerTargets;
  RuleTargetIdentitySet overrideSet;
  std::vector<RuleRootLocation> rootLocations;
  std::int64_t progressTotal = 0;
  std::int64_t progressCompleted = 0;
  RuleTargetIdentityMap<ResolvedIconAssignment> assignments;
  RuleTargetIdentitySet pending;
  std::optional<std::string> preApplyCheckpointMessage;
  std::optional<std::string> passStartEpoch;
  // The targets to apply, in the targets' order, and where each target stands in that list (by its position in
  // `targets`; kNotApplied for one not in it, and empty when the list is).
  static constexpr std::uint32_t kNotApplied = UINT32_MAX;
  std::vector<const RuleTarget*> applyList;
  std::vector<std::uint32_t> applyPositions;
  // For each target of `applyList`, the assignment handed over ahead of its apply: null for one not pending
  // (the hint names only those).
  std::vector<const ResolvedIconAssignment*> applyAheadAssignments;
  std::int64_t applied = 0;
  std::int64_t restored = 0;
  std::int64_t unchanged = 0;
  RuleTargetIdentitySet visitedOrphans;
  // The ledger as the checkpoints write it; made again from the published ledger after a failed save.
  std::optional<AppearanceLedgerDocument> document;
  // Targets whose records would carry the document past its size cap (or the ledger past its count cap).
  RuleTargetIdentitySet overCap;
  std::int64_t skippedOrphans = 0;

  AppearanceReconciliationReport report() const {
    AppearanceReconciliationReport r;
    r.discovered = static_cast<std::int64_t>(targets.size());
    r.applied = applied;
    r.restored = restored;
    r.unchanged = unchanged;
    r.failed = static_cast<std::int64_t>(failures.size() - replacedCount);
    r.scanIssues = scanIssues;
    if (replacedCount == 0) {
      r.failures = failures;
    } else {
      r.failures.reserve(failures.size() - replacedCount);
      for (std::size_t at = 0; at < failures.size(); ++at)
        if (at >= replaced.size() || !replaced[at]) r.failures.push_back(failures[at]);
    }
    r.unavailableApplicationBundleIdentifiers = unavailable;
    return r;
  }
  // The identities set or removed in the working ledger since the last checkpoint: the next one compares
  // only these with the document.
  std::vector<RuleTargetIdentity> touched;
  void setWorking(RuleTargetIdentity identity, AppliedTargetRecord record) {
    touched.push_back(identity);
    working.insert_or_assign(std::move(identity), std::move(record));
  }
  void eraseWorking(const RuleTargetIdentity& identity) {
    touched.push_back(identity);
    working.erase(identity);
  }
  // The failures of earlier attempts (all added before the first outcome) by target, at their positions in
  // `failures`; an outcome marks its target's as replaced, and the report leaves the marked ones out. Each
  // outcome costs one look-up, however many failures the pass holds.
  std::unordered_multimap<RuleTargetIdentity, std::uint32_t, RuleTargetIdentityHash> previousAttemptAt;
  std::vector<bool> replaced;  // by position in `failures`; empty until an outcome replaces one
  std::size_t replacedCount = 0;
  void addPreviousAttemptFailure(Failure failure) {
    previousAttemptAt.emplace(failure.targetIdentity, static_cast<std::uint32_t>(failures.size()));
    failures.push_back(std::move(failure));
  }
  // An outcome of a target replaces that target's failures of earlier attempts; its own failure follows.
  void recordOutcome(const RuleTargetIdentity& identity, std::optional<Failure> failure = std::nullopt) {
    if (!previousAttemptAt.empty()) {
      auto [first, last] = previousAttemptAt.equal_range(identity);
      if (first != last) {
        if (replaced.empty()) replaced.resize(failures.size());
        for (auto at = first; at != last; ++at) {
          replaced[at->second] = true;
          ++replacedCount;
        }
        previousAttemptAt.erase(first, last);
      }
    }
    if (failure) failures.push_back(std::move(*failure));
  }
};

QCoro::Task<AppearanceReconciliationReport> AppearanceStore::runReconciliationPass(
    AppearanceReconciliationScope scope, std::shared_ptr<PrivilegedHelperReconciliationCircuitBreaker> breaker) {
  co_await platform::ResumeOnMainActor(mainExecutor());
  std::shared_ptr<IconRuleApplying> applier = applier_;
  ReconciliationPass pass;
  pass.scope = std::move(scope);

  // ---- Endings ----
  auto advanceProgress = [&] {
    ++pass.progressCompleted;
    publishReconciliationProgress({pass.progressCompleted, pass.progressTotal});
  };
  auto completeProgress = [&] {
    pass.progressCompleted = pass.progressTotal;
    publishReconciliationProgress({pass.progressTotal, pass.progressTotal});
  };
  auto finish = [&]() -> AppearanceReconciliationReport {
    // The checkpoints' journal is folded into the document; when that fails the journal stays, and is
    // applied and folded by the next load.
    try {
      library::StoreLockNoWaitScope mainThread;
      // The ledger the checkpoints saved is written from memory when the files are as they left them.
      if (pass.document) persistence_->settle(headWithoutLedger(), *pass.document);
      else persistence_->settle();
    } catch (...) {
      timing_.error("Could not fold the ledger checkpoints into the document: {}",
                    {platform::pub(describe(std::current_exception()))});
    }
    AppearanceReconciliationReport report = pass.report();
    publishLastReport(report);
    // The targets (one allocation or more each, made on the scan's threads) are freed off the main actor, and
    // with them the pass's records (its ledgers, its document and the icons resolved), which nothing reads
    // once the report is made.
    if (!pass.targets.empty() || !pass.working.empty() || pass.document) {
      pass.targetIndex = {};
      struct Dropped {
        std::vector<RuleTarget> targets;
        AppearanceLedger starting, working;
        std::optional<AppearanceLedgerDocument> document;
        RuleTargetIdentityMap<ResolvedIconAssignment> assignments;
      };
      auto dropped = std::make_shared<Dropped>(Dropped{std::move(pass.targets), std::move(pass.starting),
                                                       std::move(pass.working), std::move(pass.document),
                                                       std::move(pass.assignments)});
      platform::DispatchQueue::global(platform::QualityOfService::utility).async([dropped]() mutable {
        dropped.reset();
      });
      pass.targets.clear();
      pass.starting.clear();
      pass.working.clear();
      pass.document.reset();
      pass.assignments.clear();
      pass.applyList.clear();
      pass.applyAheadAssignments.clear();
    }
    return report;
  };
  auto readStoredStateBack = [&] {
    AppearanceSnapshot loaded;
    try {
      library::StoreLockNoWaitScope mainThread;
      loaded = persistence_->load();
    } catch (...) {
      return;  // the published snapshot stays as it was
    }
    normalize(loaded);
    publishSnapshot(std::move(loaded));
  };
  // Another writer changed the stored state: plan again from it in a follow-up pass.
  auto revisionEnding = [&]() -> AppearanceReconciliationReport {
    requestFollowUpReconciliation(pass.scope);
    completeProgress();
    return finish();
  };
  auto checkpointFailureEnding = [&](Failure failure, const std::string& errorText) -> AppearanceReconciliationReport {
    publishLoadError(errorText);
    pass.failures.push_back(std::move(failure));
    completeProgress();
    readStoredStateBack();
    return finish();
  };
  auto makeDocument = [&] {
    if (!pass.document)
      pass.document.emplace(snapshot_.appliedLedger, *options_.ownershipSearchRoots, options_.safariPaths);
  };
  // Saves the working ledger; on success the pass expects the saved revision from now on.
  auto checkpoint = [&]() {
    // A document made now follows the whole working ledger; one kept from the last checkpoint only the
    // identities touched since.
    const bool fresh = !pass.document;
    makeDocument();
    try {
      pass.expectedRevision =
          fresh ? saveLedgerCheckpoint(pass.working, *pass.document, *this, timing_)
                : saveLedgerCheckpoint(pass.working, pass.touched, *pass.document, *this, timing_);
      pass.touched.clear();
    } catch (...) {
      pass.document.reset();
      pass.touched.clear();
      throw;
    }
  };
  // The checkpoint after a successful apply or restore; when it fails, the report of the ending.
  auto checkpointAfterChange = [&](const RuleTargetIdentity& identity, const std::string& path, Operation operation,
                                   const char* prefix) -> std::optional<AppearanceReconciliationReport> {
    try {
      checkpoint();
      return std::nullopt;
    } catch (...) {
      const std::string text = describe(std::current_exception());
      return checkpointFailureEnding(Failure{identity, path, operation, prefix + text, Reason::general, true}, text);
    }
  };

  // ---- Phase 1: capture ----
  pass.captured = snapshot_;
  pass.expectedRevision = pass.captured.revision;
  for (const ItemIconOverride& override : pass.captured.itemOverrides)
    if (!override.targetIdentity.isApplication() && override.icon.isLegacyManagedAsset())
      pass.legacy.insert(override.targetIdentity);
  const std::vector<RuleRoot> roots = activeRuleRoots(pass.captured);
  RuleScanRequirements requirements;
  if (const auto* applications = pass.scope.applications()) {
    requirements = RuleScanRequirements{applications->bundleIdentifiers, false, false};
  } else {
    AppearanceScanDemand demand = scanDemand(pass.captured);
    requirements = RuleScanRequirements{std::move(demand.applicationBundleIdentifiers), demand.needsFiles,
                                        demand.needsFolders};
  }

  // ---- Phase 2: scan (off the main actor) ----
  std::shared_ptr<IconRuleTargetScanning> scanner = scanner_;
  // A named awaitable: temporaries with destructors inside a co_await expression are not safe on every compiler.
  awaiting::OffMainActor<RuleScanResult> scanning(
      mainExecutor(), [scanner, roots, requirements] { return scanner->scanTargets(roots, requirements); });
  RuleScanResult scanned = co_await scanning;

  // ---- Phase 3: targets, and the icon each resolves to ----
  // Filtered in place: the scanned list becomes the pass's list without a copy of what it keeps. The index of
  // the pass's targets is made in the same loop (each kept target entered at the place it moves to); a target
  // of a legacy override or one listed twice is dropped. Each kept target is resolved in that loop too, while
  // it is in the cache: resolving reads only the captured state.
  // The table's slots, and the scopes and content types that resolving reads (held apart from the list), are
  // prefetched a few targets ahead: the loop is bound by memory latency.
  {
    const IconResolutionIndex resolver(pass.captured.itemOverrides, pass.captured.userRules, pass.captured.activeTheme,
                                       globalRootIDs(pass.captured));
    IconResolutionIndex::Memo memo;
    const auto resolve = [&](const RuleTarget& target) {
      if (auto assignment = resolver.resolve(target, memo)) pass.assignments.emplace(target.identity, std::move(*assignment));
    };
    pass.targetIndex.reserve(scanned.targets.size());
    constexpr std::size_t kPrefetchAhead = 8;
    std::uint64_t hashes[kPrefetchAhead];
    const auto prefetch = [&](std::size_t i, std::uint64_t& hash) {
      const RuleTarget& target = scanned.targets[i];
      hash = TargetPositionTable::hashOf(target.identity);
      pass.targetIndex.prefetch(hash);
      if (!target.scopeIDs.empty()) __builtin_prefetch(&*target.scopeIDs.begin());
      if (const auto* file = std::get_if<RuleTargetKind::File>(&target.kind.value); file && file->contentTypeIdentifier)
        __builtin_prefetch(file->contentTypeIdentifier->str().data());
    };
    for (std::size_t i = 0; i < std::min(kPrefetchAhead, scanned.targets.size()); ++i) prefetch(i, hashes[i]);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < scanned.targets.size(); ++i) {
      RuleTarget& target = scanned.targets[i];
      const std::uint64_t hash = hashes[i % kPrefetchAhead];
      if (i + kPrefetchAhead < scanned.targets.size()) prefetch(i + kPrefetchAhead, hashes[i % kPrefetchAhead]);
      if (!pass.scope.contains(target.identity) || pass.legacy.contains(target.identity) ||
          pass.targetIndex.findOrInsert(target.identity, hash, static_cast<std::uint32_t>(kept),
                                        [&scanned](std::uint32_t at) -> const RuleTargetIdentity& {
                                          return scanned.targets[at].identity;
                                        }))
        continue;
      if (kept != i) scanned.targets[kept] = std::move(target);
      resolve(scanned.targets[kept]);
      ++kept;
    }
    scanned.targets.erase(scanned.targets.begin() + static_cast<std::ptrdiff_t>(kept), scanned.targets.end());
    pass.targets = std::move(scanned.targets);
    // Only an item override can add a target the scan did not find; without overrides there is none to look for.
    if (!pass.captured.itemOverrides.empty()) {
      RuleTargetIdentitySet seen = pass.legacy;
      seen.reserve(pass.legacy.size() + pass.targets.size());
      for (const RuleTarget& target : pass.targets) seen.insert(target.identity);
      for (RuleTarget& target : pendingItemOverrideTargets(pass.captured, pass.scope, seen, *options_.classifier)) {
        pass.targets.push_back(std::move(target));
        // The override targets are new to the index (seen held every target).
        pass.targetIndex.findOrInsert(pass.targets.back().identity, static_cast<std::uint32_t>(pass.targets.size() - 1),
                                      [&pass](std::uint32_t at) -> const RuleTargetIdentity& {
                                        return pass.targets[at].identity;
                                      });
        resolve(pass.targets.back());
      }
    }
  }
  pass.scanIssues = std::move(scanned.issues);

  // ---- Phase 4: the after-scan revision check ----
  if (snapshot_.revision != pass.expectedRevision) {
    requestFollowUpReconciliation(pass.scope);
    AppearanceReconciliationReport report;
    report.discovered = static_cast<std::int64_t>(pass.targets.size());
    report.scanIssues = pass.scanIssues;
    publishLastReport(report);
    co_return report;
  }

  // ---- Phase 5: failures of the scan and of earlier attempts; unavailable applications ----
  for (const RuleScanIssue& issue : pass.scanIssues) {
    if (auto failure = scanIssueFailure(issue, pass.scope)) {
      pass.scanIssueIdentities.insert(failure->targetIdentity);
      pass.failures.push_back(std::move(*failure));
    }
  }
  if (const auto* applications = pass.scope.applications()) {
    std::set<std::string> missing = applications->bundleIdentifiers;
    for (const RuleTarget& target : pass.targets)
      if (const auto* application = target.identity.application()) missing.erase(application->bundleIdentifier.str());
    for (const RuleTargetIdentity& identity : pass.scanIssueIdentities)
      if (const auto* application = identity.application()) missing.erase(application->bundleIdentifier.str());
    pass.unavailable.assign(missing.begin(), missing.end());  // std::set: ascending
    for (const std::string& identifier : pass.unavailable)
      pass.unavailableIdentities.insert(RuleTargetIdentity::application(identifier));
  }
  for (const AppliedTargetRecord& record : pass.captured.appliedLedger) {
    if (auto failure = previousAttemptFailure(record, pass.scope, pass.legacy, pass.unavailableIdentities,
                                              pass.scanIssueIdentities))
      pass.addPreviousAttemptFailure(std::move(*failure));
  }

  // ---- Phase 6: ledger and progress ----
  for (const AppliedTargetRecord& record : pass.captured.appliedLedger) {
    if (isFailedOrUnavailable(record.status) && pass.scope.contains(record.targetIdentity) &&
        !pass.legacy.contains(record.targetIdentity))
      continue;
    pass.starting.emplace(record.targetIdentity, record);
  }
  pass.working = pass.starting;
  std::int64_t untargeted = 0;
  for (const auto& [identity, record] : pass.starting)
    if (pass.scope.contains(identity) && !pass.legacy.contains(identity) && !pass.isTarget(identity))
      ++untargeted;
  for (const RuleRoot& root : roots) pass.rootLocations.push_back(rootLocation(root, options_.bookmarkResolver));
  for (const ItemIconOverride& override : pass.captured.itemOverrides) pass.overrideSet.insert(override.targetIdentity);
  pass.progressTotal = static_cast<std::int64_t>(pass.targets.size()) + untargeted;
  publishReconciliationProgress({0, pass.progressTotal});

  // ---- Phase 7: mark what needs its icon as pending ----
  const Date planned = Date::now();
  // What the pending records may take: the document holds the rest of the snapshot and the records kept.
  std::size_t headBytes = 0;
  std::size_t reserved = 0;  // for the growth of pending records once applied
  try {
    makeDocument();
    pass.document->update(pass.working);
    std::vector<AppliedTargetRecord> ledger = std::move(pass.captured.appliedLedger);
    pass.captured.appliedLedger.clear();
    headBytes = encodeAppearanceSnapshot(pass.captured).size() + 24;  // the revision's digits may grow
    pass.captured.appliedLedger = std::move(ledger);
  } catch (...) {
    pass.document.reset();  // a record the document refuses: the checkpoint reports it
  }
  for (const RuleTarget& target : pass.targets) {
    auto assignment = pass.assignments.find(target.identity);
    if (assignment == pass.assignments.end()) continue;
    auto found = pass.starting.find(target.identity);
    const AppliedTargetRecord* record = found == pass.starting.end() ? nullptr : &found->second;
    if (record && record->icon == assignment->second.icon && record->status.isActive() &&
        generationFingerprintMatches(record, target) && reapplyRequestSatisfied(record, target.identity, pass.captured))
      continue;
    AppliedTargetRecord marked;
    marked.targetIdentity = target.identity;
    marked.pathHint = target.url;
    marked.targetKind = target.kind;
    marked.source = assignment->second.source;
    marked.icon = assignment->second.icon;
    marked.status = AppliedTargetStatus::pendingApply();
    marked.updatedAt = planned;
    marked.applicationGenerationFingerprint = target.applicationGenerationFingerprint;
    if (record) marked.satisfiedApplicationReapplyRequestGeneration = record->satisfiedApplicationReapplyRequestGeneration;
    if (pass.document) {
      // A record that would carry the document past its caps is not made: that target fails alone.
      const std::size_t growth = appliedRecordGrowth(target.identity);
      std::string text = encodeAppliedTargetRecord(marked);
      const std::size_t added = text.size() + 1;
      const bool isNew = !pass.document->find(target.identity);
      if ((isNew && pass.document->count() + 1 > AppearanceLimits::ledgerRecords) ||
          headBytes + pass.document->textSize() + added + reserved + growth >
              std::min(options_.maximumDocumentBytes.value_or(SIZE_MAX),
                       static_cast<std::size_t>(kMaximumAppearanceSnapshotBytes))) {
        pass.overCap.insert(target.identity);
        continue;
      }
      try {
        pass.document->put(marked, std::move(text));
        reserved += growth;
      } catch (...) {
        pass.document.reset();
      }
    }
    pass.setWorking(target.identity, std::move(marked));
    pass.pending.insert(target.identity);
  }

  // ---- Phase 8: pre-apply checkpoint, pass-start epoch, apply list ----
  if (!pass.pending.empty()) {
    try {
      checkpoint();
    } catch (...) {
      const std::string text = describe(std::current_exception());
      publishLoadError(text);
      pass.working = pass.starting;
      pass.preApplyCheckpointMessage = text;
    }
  }
  pass.passStartEpoch = applier->iconServicesIndexEpoch();
  if (!pass.preApplyCheckpointMessage) {
    for (std::size_t at = 0; at < pass.targets.size(); ++at) {
      const RuleTarget& target = pass.targets[at];
      auto assignment = pass.assignments.find(target.identity);
      if (assignment == pass.assignments.end()) continue;
      if (!pass.overCap.contains(target.identity) &&
          !isTargetUnchanged(target, assignment->second, pass.starting, pass.passStartEpoch, pass.captured)) {
        if (pass.applyPositions.empty()) pass.applyPositions.assign(pass.targets.size(), ReconciliationPass::kNotApplied);
        pass.applyPositions[at] = static_cast<std::uint32_t>(pass.applyList.size());
        pass.applyList.push_back(&target);
        pass.applyAheadAssignments.push_back(pass.pending.contains(target.identity) ? &assignment->second : nullptr);
      }
    }
  }

  // ---- Phase 9: the targets loop ----
  for (std::size_t at = 0; at < pass.targets.size(); ++at) {
    const RuleTarget& target = pass.targets[at];
    if (snapshot_.revision != pass.expectedRevision) co_return revisionEnding();
    const std::uint64_t startRevision = snapshot_.revision;
    const RuleTargetIdentity& identity = target.identity;
    auto assignmentIt = pass.assignments.find(identity);
    auto recordIt = pass.starting.find(identity);
    // Read only where it decides: a target with neither an icon nor a record never needs its kind.
    const auto isApplication = [&target] { return target.kind.application() != nullptr; };

    if (assignmentIt == pass.assignments.end()) {
      if (recordIt == pass.starting.end()) {
        pass.recordOutcome(identity);
        ++pass.unchanged;
        advanceProgress();
        continue;
      }
      if (isApplication() && breaker->failure()) {
        const platform::Error& tripped = *breaker->failure();
        pass.recordOutcome(identity, Failure{identity, target.url, Operation::restore, skippedBatchMessage(tripped),
                                             reconciliationFailureReason(tripped), false});
        advanceProgress();
        continue;
      }
      // Restore: the target has a record but resolves to no icon any more.
      const AppliedTargetRecord record = recordIt->second;
      const std::exception_ptr error = (co_await outcomeOf(applier->restore(target))).error;
      if (snapshot_.revision != startRevision) co_return revisionEnding();
      if (!error) {
        pass.eraseWorking(identity);
        pass.recordOutcome(identity);
        ++pass.restored;
        if (auto ended = checkpointAfterChange(identity, target.url, Operation::restore, kRestoredCheckpointPrefix))
          co_return std::move(*ended);
      } else {
        breaker->record(error, target, false);
        pass.recordOutcome(identity, Failure{identity, target.url, Operation::restore, describe(error),
                                             reconciliationFailureReason(error), true});
        pass.setWorking(identity, record);
      }
      advanceProgress();
      continue;
    }

    const ResolvedIconAssignment& assignment = assignmentIt->second;
    // A target of the apply list was found to need its icon (and within the caps) when the list was made, from the
    // same ledger, epoch and state.
    const bool listed = !pass.applyPositions.empty() && pass.applyPositions[at] != ReconciliationPass::kNotApplied;
    if (!listed && isTargetUnchanged(target, assignment, pass.starting, pass.passStartEpoch, pass.captured)) {
      const AppliedTargetRecord& record = recordIt->second;
      if (!(record.source == assignment.source && record.pathHint == Text(target.url))) {
        AppliedTargetRecord moved = record;
        moved.source = assignment.source;
        moved.pathHint = target.url;
        moved.targetKind = target.kind;
        moved.updatedAt = Date::now();
        pass.setWorking(identity, std::move(moved));
      }
      pass.recordOutcome(identity);
      ++pass.unchanged;
      advanceProgress();
      continue;
    }
    if (!listed && pass.overCap.contains(identity)) {
      pass.recordOutcome(identity, Failure{identity, target.url, Operation::apply, kTooManyItemsMessage,
                                           Reason::general, false});
      advanceProgress();
      continue;
    }
    if (pass.preApplyCheckpointMessage) {
      pass.recordOutcome(identity, Failure{identity, target.url, Operation::apply,
                                           kPreApplyCheckpointPrefix + *pass.preApplyCheckpointMessage,
                                           Reason::general, true});
      advanceProgress();
      continue;
    }
    if (isApplication() && breaker->failure()) {
      const platform::Error& tripped = *breaker->failure();
      pass.recordOutcome(identity, Failure{identity, target.url, Operation::apply, skippedBatchMessage(tripped),
                                           reconciliationFailureReason(tripped), false});
      advanceProgress();
      continue;
    }

    // Apply: hand the next pending applications over early, then apply and checkpoint.
    if (listed) {
      const std::size_t first = pass.applyPositions[at] + std::size_t{1};
      const std::size_t count = std::min(kApplyAheadWindow, pass.applyList.size() - first);
      if (count > 0) {
        // The pending ones among them, with the icons the apply list noted for them.
        std::vector<UpcomingIconApplication> upcoming;
        upcoming.reserve(count);
        for (std::size_t ahead = first; ahead < first + count; ++ahead)
          if (const ResolvedIconAssignment* next = pass.applyAheadAssignments[ahead])
            upcoming.push_back(UpcomingIconApplication{next->icon, *pass.applyList[ahead]});
        if (!upcoming.empty()) applier->applyAhead(std::move(upcoming));
      }
    }
    const std::optional<std::string> epochBefore = applier->iconServicesIndexEpoch();
    const std::exception_ptr error = (co_await outcomeOf(applier->apply(assignment.icon, target))).error;
    if (!error) {
      std::optional<std::string> epoch;
      if (identity.isApplication())
        epoch = indexEpochToRecord(epochBefore, applier->iconServicesIndexEpoch(), pass.passStartEpoch);
      if (snapshot_.revision != startRevision) co_return revisionEnding();
      AppliedTargetRecord record;
      record.targetIdentity = identity;
      record.pathHint = target.url;
      record.targetKind = target.kind;
      record.source = assignment.source;
      record.icon = assignment.icon;
      record.status = AppliedTargetStatus::active();
      record.updatedAt = Date::now();
      record.applicationGenerationFingerprint = target.applicationGenerationFingerprint;
      if (identity.isApplication())
        record.satisfiedApplicationReapplyRequestGeneration = pendingReapplyGeneration(identity, pass.captured);
      if (epoch) record.iconServicesIndexEpoch = Text(*epoch);
      pass.setWorking(identity, std::move(record));
      pass.recordOutcome(identity);
      ++pass.applied;
      if (auto ended = checkpointAfterChange(identity, target.url, Operation::apply, kAppliedCheckpointPrefix))
        co_return std::move(*ended);
    } else {
      if (snapshot_.revision != startRevision) co_return revisionEnding();
      breaker->record(error, target, true);
      pass.recordOutcome(identity, Failure{identity, target.url, Operation::apply, describe(error),
                                           reconciliationFailureReason(error), true});
    }
    advanceProgress();
  }

  // ---- Phase 10: the index epoch moved while icons were applied: one more pass ----
  if (pass.applied > 0 && epochFollowUpBudget_ >= 1 && pass.passStartEpoch) {
    const std::optional<std::string> now = applier->iconServicesIndexEpoch();
    if (now && *now != *pass.passStartEpoch) {
      --epochFollowUpBudget_;
      requestFollowUpReconciliation(pass.scope);
    }
  }

  // ---- Phase 11: orphaned records outside every active root ----
  for (const auto& [identity, record] : pass.working)
    if (pass.isTarget(identity)) pass.ledgerTargets.insert(identity);
  std::vector<RuleTargetIdentity> orphans = ledgerIdentitiesOutsideRoots(
      pass.working, pass.scope, pass.legacy, pass.ledgerTargets, pass.overrideSet, pass.rootLocations);
  std::sort(orphans.begin(), orphans.end(), [](const RuleTargetIdentity& a, const RuleTargetIdentity& b) {
    return a.stableKey() < b.stableKey();
  });
  for (const RuleTargetIdentity& identity : orphans) {
    if (snapshot_.revision != pass.expectedRevision) co_return revisionEnding();
    const std::uint64_t startRevision = snapshot_.revision;
    pass.visitedOrphans.insert(identity);
    auto entry = pass.working.find(identity);
    if (entry == pass.working.end()) {
      ++pass.skippedOrphans;
      advanceProgress();
      continue;
    }
    const AppliedTargetRecord record = entry->second;
    RuleTarget live;
    try {
      live = options_.classifier->classify(record.pathHint.str(), {}, true);
    } catch (...) {
      ++pass.skippedOrphans;  // gone, unreadable or of a kind without icons
      advanceProgress();
      continue;
    }
    if (!(live.identity == identity)) {
      ++pass.skippedOrphans;  // another item lives at that path now
      advanceProgress();
      continue;
    }
    const std::exception_ptr error = (co_await outcomeOf(applier->restore(live))).error;
    if (snapshot_.revision != startRevision) co_return revisionEnding();
    if (!error) {
      pass.eraseWorking(identity);
      ++pass.restored;
      if (auto ended = checkpointAfterChange(identity, record.pathHint.str(), Operation::restore, kRestoredCheckpointPrefix))
        co_return std::move(*ended);
    } else {
      pass.failures.push_back(Failure{identity, record.pathHint.str(), Operation::restore, describe(error),
                                      reconciliationFailureReason(error), true});
      pass.setWorking(identity, record);
    }
    advanceProgress();
  }

  // ---- Phase 12: the normal ending ----
  std::vector<RuleTargetIdentity> ledgerIdentities;
  ledgerIdentities.reserve(pass.working.size());
  for (const auto& [identity, record] : pass.working) ledgerIdentities.push_back(identity);
  pass.unchanged += static_cast<std::int64_t>(untouchedLedgerIdentities(ledgerIdentities, pass.scope, pass.legacy,
                                                                        pass.scanIssueIdentities, pass.ledgerTargets,
                                                                        pass.visitedOrphans)
                                                  .size()) +
                    pass.skippedOrphans;
  completeProgress();
  if (!isSortedLedgerOf(snapshot_.appliedLedger, pass.working)) {
    try {
      checkpoint();
    } catch (...) {
      const std::string text = describe(std::current_exception());
      const std::vector<AppliedTargetRecord> finalLedger = sortedLedgerRecords(pass.working);
      publishLoadError(text);
      const std::vector<AppliedTargetRecord> stored = snapshot_.appliedLedger;
      AppearanceLedger storedLedger;
      for (const AppliedTargetRecord& record : stored) storedLedger.emplace(record.targetIdentity, record);
      std::optional<AppliedTargetRecord> reported = firstChangedLedgerRecord(finalLedger, storedLedger);
      if (!reported) reported = firstChangedLedgerRecord(stored, pass.working);
      if (!reported && !finalLedger.empty()) reported = finalLedger.front();
      if (!reported && !stored.empty()) reported = stored.front();
      if (reported)
        pass.failures.push_back(Failure{reported->targetIdentity, reported->pathHint.str(), Operation::checkpoint,
                                        kFinalCheckpointPrefix + text, Reason::general, true});
      readStoredStateBack();
    }
  }
  co_return finish();
}

}  // namespace quillet::rules
