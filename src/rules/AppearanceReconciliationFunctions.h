#pragma once
// The functions a reconciliation pass and the store's queries rest on: what a full pass must scan, the active
// rule roots and where they lie, whether a path lies under a root, the targets that pending item overrides
// add, the no-work decision, the ledger sets and the ledger checkpoint, and the failures the report carries.
// Free of Qt; each reads only its arguments (the checkpoint writes through the store it is given).
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/Error.h"
#include "platform/Logger.h"
#include "rules/AppearanceReconciliationReport.h"
#include "rules/AppearanceReconciliationScope.h"
#include "rules/AppearanceSnapshot.h"
#include "rules/IconTargetClassifier.h"
#include "rules/LocalIconTargetScanner.h"
#include "rulemodel/RuleModel.h"

namespace quillet::rules {

// Sets and maps keyed by full identity equality.
using RuleTargetIdentitySet = std::unordered_set<RuleTargetIdentity, RuleTargetIdentityHash>;
template <class Value>
using RuleTargetIdentityMap = std::unordered_map<RuleTargetIdentity, Value, RuleTargetIdentityHash>;
// The working ledger of a pass.
using AppearanceLedger = RuleTargetIdentityMap<AppliedTargetRecord>;

// Active, pending or quarantined: a record whose change is still in place or still wanted.
bool isLiveLedgerStatus(const AppliedTargetStatus& status);

// ---- Scan demand and roots ----

struct AppearanceScanDemand {
  std::set<std::string> applicationBundleIdentifiers;
  bool needsFiles = false;
  bool needsFolders = false;
  bool operator==(const AppearanceScanDemand&) const = default;
};

// From enabled user rules, every theme assignment, and the live ledger records (active, pending, quarantined)
// except file and folder records of item overrides that still exist.
AppearanceScanDemand scanDemand(const AppearanceSnapshot& snapshot);
// The snapshot's roots (first of each id), then the locations of enabled rules whose ids are new.
std::vector<RuleRoot> activeRuleRoots(const AppearanceSnapshot& snapshot);
// The ids of all roots, when an enabled rule has a non-empty location list; absent otherwise.
std::optional<UUIDSet> globalRootIDs(const AppearanceSnapshot& snapshot);

struct RuleRootLocation {
  std::string url;  // standardized absolute path
  RuleTraversal traversal = RuleTraversal::recursive;
  bool operator==(const RuleRootLocation&) const = default;
};

// The root's bookmark resolved when usable (a resolver error or a stale bookmark falls back), else its path;
// the traversal defaults to recursive. An empty resolver reads the stand-in bookmark format, as the scanner does.
RuleRootLocation rootLocation(const RuleRoot& root, const LocalIconTargetScanner::BookmarkResolver& resolver = {});

// Both paths standardized with symbolic links resolved; equal paths are inside; recursive: a descendant by
// whole path components; immediate: the parent of the path (links resolved) is the root.
bool isURLWithinRoot(const std::string& url, const std::string& rootURL, RuleTraversal traversal);

// ---- Targets ----

// The file and folder targets of pending item-override records in scope whose item still is the overridden
// one, in ledger order; each identity is added to seen and identities already there are skipped.
std::vector<RuleTarget> pendingItemOverrideTargets(const AppearanceSnapshot& snapshot,
                                                   const AppearanceReconciliationScope& scope,
                                                   RuleTargetIdentitySet& seen,
                                                   const IconTargetClassifier& classifier);

std::vector<std::pair<RuleTargetIdentity, AppliedTargetRecord>> pairsByIdentity(
    const std::vector<AppliedTargetRecord>& records);
std::vector<std::pair<RuleTargetIdentity, RuleTarget>> pairsByIdentity(const std::vector<RuleTarget>& targets);
// The first pair of an identity wins.
RuleTargetIdentityMap<RuleTarget> targetsByIdentity(const std::vector<std::pair<RuleTargetIdentity, RuleTarget>>& pairs);

std::vector<UpcomingIconApplication> makeUpcomingIconApplications(
    std::span<const RuleTargetIdentity> identities, const RuleTargetIdentitySet& wanted,
    const RuleTargetIdentityMap<RuleTarget>& targets,
    const RuleTargetIdentityMap<ResolvedIconAssignment>& assignments);

// ---- The no-work decision ----

bool isTargetUnchanged(const RuleTarget& target, const ResolvedIconAssignment& assignment,
                       const AppearanceLedger& ledger, const std::optional<std::string>& currentEpoch,
                       const AppearanceSnapshot& snapshot);
bool generationFingerprintMatches(const AppliedTargetRecord* record, const RuleTarget& target);
bool reapplyRequestSatisfied(const AppliedTargetRecord* record, const RuleTargetIdentity& identity,
                             const AppearanceSnapshot& snapshot);
std::optional<std::uint64_t> pendingReapplyGeneration(const RuleTargetIdentity& identity,
                                                      const AppearanceSnapshot& snapshot);

// An epoch of the form of a real one (inode 0, modification time 0.0) that matches no real epoch.
inline constexpr const char* kUnknownIndexEpoch = "0-0.0";
std::optional<std::string> indexEpochToRecord(const std::optional<std::string>& before,
                                              const std::optional<std::string>& after,
                                              const std::optional<std::string>& passStart);

// ---- Ledger sets and checkpoints ----

std::vector<RuleTargetIdentity> untouchedLedgerIdentities(const std::vector<RuleTargetIdentity>& identities,
                                                          const AppearanceReconciliationScope& scope,
                                                          const RuleTargetIdentitySet& first,
                                                          const RuleTargetIdentitySet& second,
                                                          const RuleTargetIdentitySet& third,
                                                          const RuleTargetIdentitySet& fourth);
std::vector<RuleTargetIdentity> ledgerIdentitiesOutsideRoots(const AppearanceLedger& ledger,
                                                             const AppearanceReconciliationScope& scope,
                                                             const RuleTargetIdentitySet& first,
                                                             const RuleTargetIdentitySet& second,
                                                             const RuleTargetIdentitySet& third,
                                                             const std::vector<RuleRootLocation>& roots);
// In ledger order (AppliedTargetRecord::isOrderedBefore).
std::vector<AppliedTargetRecord> sortedLedgerRecords(const AppearanceLedger& ledger);
// records == sortedLedgerRecords(ledger), answered without sorting when records are in ledger order.
bool isSortedLedgerOf(const std::vector<AppliedTargetRecord>& records, const AppearanceLedger& ledger);
std::optional<AppliedTargetRecord> firstChangedLedgerRecord(const std::vector<AppliedTargetRecord>& records,
                                                            const AppearanceLedger& ledger);

// What the checkpoint needs of the store: one commit that replaces the applied ledger.
class AppearanceLedgerDocument;

class AppliedLedgerReplacing {
 public:
  virtual ~AppliedLedgerReplacing() = default;
  // Returns the saved snapshot; throws what the save throws.
  virtual AppearanceSnapshot replaceAppliedLedger(std::vector<AppliedTargetRecord> records,
                                                  std::optional<std::string> undoLabel) = 0;
  // The same with the records of a ledger document and no label; returns the saved revision. By default
  // through the records' copy.
  virtual std::uint64_t replaceAppliedLedger(AppearanceLedgerDocument& document);
};

// Nanoseconds of CLOCK_MONOTONIC.
std::uint64_t uptimeNanoseconds();

// Saves the sorted ledger through the store without an undo label and returns the saved revision. Logs
// "Ledger checkpoint took <n>ms" at debug level to timing, also when the save throws (then rethrows).
std::uint64_t saveLedgerCheckpoint(const AppearanceLedger& ledger, AppliedLedgerReplacing& store,
                                   const platform::Logger& timing,
                                   const std::function<std::uint64_t()>& uptime = uptimeNanoseconds);
// The same checkpoint through a ledger document that the pass keeps: only the records that changed since
// the last checkpoint are encoded (document.update), and the store writes the document's texts.
std::uint64_t saveLedgerCheckpoint(const AppearanceLedger& ledger, AppearanceLedgerDocument& document,
                                   AppliedLedgerReplacing& store, const platform::Logger& timing,
                                   const std::function<std::uint64_t()>& uptime = uptimeNanoseconds);
// The same when the caller knows which identities it set or removed in the ledger since the document last
// followed it (touched, possibly repeated): only those are compared, so a checkpoint's cost does not grow with
// the records that stayed as they were.
std::uint64_t saveLedgerCheckpoint(const AppearanceLedger& ledger, const std::vector<RuleTargetIdentity>& touched,
                                   AppearanceLedgerDocument& document, AppliedLedgerReplacing& store,
                                   const platform::Logger& timing,
                                   const std::function<std::uint64_t()>& uptime = uptimeNanoseconds);

// ---- Failures ----

std::optional<AppearanceReconciliationFailure> scanIssueFailure(const RuleScanIssue& issue,
                                                                const AppearanceReconciliationScope& scope);
std::optional<AppearanceReconciliationFailure> previousAttemptFailure(const AppliedTargetRecord& record,
                                                                      const AppearanceReconciliationScope& scope,
                                                                      const RuleTargetIdentitySet& first,
                                                                      const RuleTargetIdentitySet& second,
                                                                      const RuleTargetIdentitySet& third);
// The error's own reason when it provides one; systemRestartRequired for privileged-helper code 9; else general.
AppearanceReconciliationFailureReason reconciliationFailureReason(std::exception_ptr error);
AppearanceReconciliationFailureReason reconciliationFailureReason(const platform::Error& error);
std::string skippedBatchMessage(const platform::Error& error);

}  // namespace quillet::rules
