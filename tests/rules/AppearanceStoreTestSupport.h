/*
 * Builds an AppearanceStore whose surroundings a test controls completely, together with the
 * values it is fed. makeStore joins a persistence, a scanner that finds nothing and fixed options;
 * the test keeps its own pointer to the persistence, so it can plant a document or a failure and
 * later inspect what was saved. Plant a document or a load failure before makeStore, because the
 * constructor already loads. The sample builders fill in fixed dates and icons, so two values
 * built from the same arguments compare equal.
 */
#pragma once
// Helpers of the appearance store tests: an in-memory persistence with injectable failures (it does not
// normalise, so what the store itself normalises shows), sample values, and access to the scheduling fields
// that the reconciliation sets.
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rulemodel/AppearanceError.h"
#include "rules/AppearancePersistence.h"
#include "rules/AppearanceStore.h"
#include "RulesTestSupport.h"

namespace quillet::rules {

// Sets what the reconciliation scheduling sets; the scheduling itself is not part of these tests.
struct AppearanceStoreTestAccess {
  // Writes the fields directly, so no pass runs and no signal is sent. Flag and scope are set from
  // the same argument and cannot disagree: a scope starts the pass, std::nullopt ends it.
  static void beginPass(AppearanceStore& store, std::optional<AppearanceReconciliationScope> scope) {
    store.isReconciling_ = scope.has_value();
    store.activeScope_ = std::move(scope);
  }
};

namespace testing {

// Stores the snapshot it is given (revision raised) in memory; compare-and-swap on the revision like the file
// store, but no normalisation of its own.
class MemoryPersistence final : public AppearancePersisting {
 public:
  AppearanceSnapshot stored;
  // One entry per attempt, failed and refused ones included, because recording comes before the
  // checks. It holds what the store handed over, before the revision is raised and afterSave runs.
  std::vector<AppearanceSnapshot> savedArguments;
  std::vector<std::uint64_t> expectedRevisions;
  int loads = 0;
  // Thrown (and cleared) by the next load or save.
  std::exception_ptr failNextLoad;
  // std::exchange empties the pointer before the exception leaves, so one failure hits one call
  // and the next goes through without any reset.
  std::exception_ptr failNextSave;
  // Changes what a save stores and returns (as another writer's preparation might).
  std::function<void(AppearanceSnapshot&)> afterSave;

  AppearanceSnapshot load() override {
    ++loads;
    if (failNextLoad) std::rethrow_exception(std::exchange(failNextLoad, nullptr));
    return stored;
  }
  // The order matters: record the attempt, then fail if told to, then compare revisions, and only
  // then overwrite the stored document. A call that throws therefore leaves the stored document as
  // it was.
  AppearanceSnapshot save(const AppearanceSnapshot& snapshot, std::uint64_t expectedRevision) override {
    savedArguments.push_back(snapshot);
    expectedRevisions.push_back(expectedRevision);
    if (failNextSave) std::rethrow_exception(std::exchange(failNextSave, nullptr));
    if (expectedRevision != stored.revision) throw AppearancePersistenceError::staleRevision(stored.revision, expectedRevision);
    stored = snapshot;
    // The new revision comes from the expected one, whatever the snapshot itself carries: expected
    // 4 stores 5.
    stored.revision = expectedRevision + 1;
    // Runs last, so its changes are both kept and returned. Unlike the failures it is not cleared
    // and acts on later saves too.
    if (afterSave) afterSave(stored);
    return stored;
  }
};

// A function-local static, so the returned reference stays valid for the rest of the program.
// Store and disk persistence both take their roots from here.
inline const std::vector<std::string>& applicationRoots() {
  static const std::vector<std::string> roots{"/Applications"};
  return roots;
}

inline AppearanceStore::Options storeOptions() {
  AppearanceStore::Options options;
  options.ownershipSearchRoots = applicationRoots();
  options.logSubsystem = "orvex.Quillet";
  options.classifier = std::make_shared<const IconTargetClassifier>();
  return options;
}

// Empty results keep the tests independent of the files and applications on the machine.
class NoScanner final : public IconRuleTargetScanning {
 public:
  RuleScanResult scanTargets(const std::vector<RuleRoot>&, const RuleScanRequirements&) const override { return {}; }
  RuleScanResult resolveInstalledApplications(const std::set<std::string>&) const override { return {}; }
};

// Leaving out the applier passes null on, which lets a test see the store's own fallback.
inline std::unique_ptr<AppearanceStore> makeStore(std::shared_ptr<AppearancePersisting> persistence,
                                                  std::shared_ptr<IconRuleApplying> applier = nullptr) {
  return std::make_unique<AppearanceStore>(std::move(persistence), std::make_shared<NoScanner>(), std::move(applier),
                                           storeOptions());
}

inline ItemIconOverride itemOverride(RuleTargetIdentity identity, std::string path, const char* icon, double modifiedMs = 1) {
  return ItemIconOverride{std::move(identity), std::move(path), RuleIconReference::libraryIcon(icon), Date{modifiedMs}};
}

// The identity comes from the inode alone, and the kind is a txt file whatever the path says, so
// records meant to be distinct need different inodes.
inline AppliedTargetRecord fileRecord(std::uint64_t inode, std::string path, AppliedTargetStatus status,
                                      ResolvedRuleSource source = {ResolvedRuleSource::ItemOverride{}},
                                      const char* icon = "i") {
  AppliedTargetRecord r;
  r.targetIdentity = fsIdentity(inode);
  r.pathHint = std::move(path);
  r.targetKind.value = RuleTargetKind::File{std::nullopt, "txt"};
  r.source = std::move(source);
  r.icon = RuleIconReference::libraryIcon(icon);
  r.status = std::move(status);
  r.updatedAt = Date{5};
  return r;
}

// Starts from a file record and then replaces identity and kind together, so that the two describe
// the same sort of target.
inline AppliedTargetRecord folderRecord(std::uint64_t inode, std::string path, AppliedTargetStatus status,
                                        ResolvedRuleSource source = {ResolvedRuleSource::ItemOverride{}}) {
  AppliedTargetRecord r = fileRecord(inode, std::move(path), std::move(status), std::move(source));
  r.targetIdentity = fsIdentity(inode, 16384);
  r.targetKind.value = RuleTargetKind::Folder{"docs", std::nullopt};
  return r;
}

inline AppliedTargetRecord appRecord(const std::string& bundleIdentifier, AppliedTargetStatus status,
                                     std::string path = "", const char* icon = "i") {
  AppliedTargetRecord r;
  r.targetIdentity = RuleTargetIdentity::application(bundleIdentifier);
  // Without a path the record lands inside the ownership root, for example
  // "/Applications/com.example.b.app", and counts as eligible. Pass a path to test other
  // locations.
  r.pathHint = path.empty() ? "/Applications/" + bundleIdentifier + ".app" : path;
  r.targetKind.value = RuleTargetKind::Application{bundleIdentifier, bundleIdentifier};
  r.source = ResolvedRuleSource{ResolvedRuleSource::Theme{7, "1", "a"}};
  r.icon = RuleIconReference::libraryIcon(icon);
  r.status = std::move(status);
  r.updatedAt = Date{5};
  return r;
}

inline ThemeAssignment assignment(const char* id, RuleMatcher matcher, const char* icon = "t") {
  return ThemeAssignment{id, std::move(matcher), RuleIconReference::libraryIcon(icon), 0};
}

// Whether the store keeps such a theme depends on the assignments: without one for an application
// it is dropped.
inline ActiveIconTheme theme(std::int64_t id, const char* name, std::vector<ThemeAssignment> assignments) {
  ActiveIconTheme t;
  t.id = id;
  t.name = name;
  t.version = "1";
  t.assignments = std::move(assignments);
  t.activatedAt = Date{10};
  return t;
}

// The id must be UUID text, unlike the free-form ids of assignments.
inline RuleRoot root(const char* id, std::string path, std::optional<RuleTraversal> traversal = std::nullopt) {
  RuleRoot r;
  r.id = uuid(id);
  r.displayName = "root";
  r.path = std::move(path);
  r.traversal = traversal;
  return r;
}

// The description of what f throws, or "" when it returns.
template <class F>
std::string thrownDescription(F&& f) {
  // Only exceptions derived from std::exception become text; others pass through and fail the
  // test.
  try {
    f();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

}  // namespace testing
}  // namespace quillet::rules
