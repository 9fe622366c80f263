#pragma once
// The legacy Finder item clean-up: removes the custom-icon metadata that earlier versions left on approved
// user files and folders and retires the matching legacy item overrides from the appearance stores, inside one
// recovery transaction. A run holds an exclusive flock on "legacy-finder-items.lock" in the recovery
// directory, inspects every target before touching any (all or nothing, missing items excepted), archives every
// target and store, cleans one item at a time with a proof after each step, retires the overrides by
// compare-and-swap, and on any failure restores what it changed (stores, then items, in reverse) or leaves a
// transaction that says what was not proven. One-shot: built and run once by the maintenance mode; the
// injected operations are called synchronously on the caller's thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "legacy/CleanupScope.h"
#include "legacy/ItemFiles.h"
#include "legacy/RecoveryStore.h"
#include "rules/AppearancePersistence.h"
#include "rulemodel/RuleModel.h"

namespace quillet::platform {
class Paths;
}

namespace quillet::legacy {

struct HistoricalOwnershipEvidence {
  std::string source;
  std::vector<std::string> itemPaths;
};

// Asks the system to drop the item's custom icon; true when the request was accepted.
using RemoveDefaultIcon = std::function<bool(const std::string& path)>;
// Called immediately before each removal; an exception aborts that item.
using BeforeDefaultIconRemoval = std::function<void(const std::string& path)>;

// The workspace's set-icon call with no image.
bool removeDefaultIconWithWorkspace(const std::string& path);

struct CleanupRunResult {
  std::vector<EntryResult> entries;  // one per approved path, sorted by path
  std::optional<std::string> recoveryDirectoryPath;
};

class LegacyFinderItemCleanupCoordinator final {
 public:
  // Classifies an item as the application's live classifier does; throws its errors.
  using Classifier = std::function<rules::RuleTarget(const std::string& path)>;

  LegacyFinderItemCleanupCoordinator(const std::set<std::string>& approvedPaths,
                                     std::vector<HistoricalOwnershipEvidence> historicalOwnershipEvidence,
                                     const std::filesystem::path& homeDirectoryURL,
                                     std::optional<std::filesystem::path> recoveryDirectoryURL,
                                     std::uint32_t effectiveUserID,
                                     std::optional<std::vector<AppearanceStoreConfiguration>> appearanceStores,
                                     RemoveDefaultIcon removeDefaultIcon,
                                     BeforeDefaultIconRemoval beforeDefaultIconRemoval);

  // <user Application Support>/Quillet/LegacyRecovery.
  static std::filesystem::path defaultRecoveryDirectoryURL(const platform::Paths& paths);

  const std::vector<std::string>& approvedPaths() const { return approvedPaths_; }
  const std::string& homeDirectoryURL() const { return homeDirectory_; }
  const std::filesystem::path& recoveryDirectoryURL() const { return recoveryDirectory_; }
  std::uint32_t effectiveUserID() const { return effectiveUserID_; }
  const std::vector<AppearanceStoreConfiguration>& appearanceStores() const { return appearanceStores_; }
  const FinderItemSnapshotter& snapshotter() const { return snapshotter_; }
  const LegacyFinderItemCleanupRecoveryStore& recoveryStore() const { return recoveryStore_; }
  // Replaces the classifier (by default the live classifier's configuration for the home directory).
  void setClassifier(Classifier classifier) { classifier_ = std::move(classifier); }

  // Never throws: every failure is folded into the entries.
  CleanupRunResult run() const;
  // The work inside the lock; throws before a transaction exists (store contexts, preparation).
  CleanupRunResult cleanUnderLock() const;

  std::map<std::string, std::vector<std::string>> evidenceSourcesByPath() const;
  std::vector<StoreContext> loadStoreContexts() const;
  std::optional<StoreContext> loadStoreContext(const AppearanceStoreConfiguration& configuration) const;
  CandidateContext preflightCandidate(const std::string& path, const std::vector<std::string>& sourceNames,
                                      const std::vector<StoreContext>& stores) const;
  // The same with the home directory's user folders resolved once for the whole preflight.
  CandidateContext preflightCandidate(const std::string& path, const std::vector<std::string>& sourceNames,
                                      const std::vector<StoreContext>& stores, AllowedUserFolders& folders) const;
  CleanedItem cleanItem(const CandidateContext& candidate) const;

  using Retirements = std::map<std::string, rules::AppearanceLegacyOverrideRetirement>;
  void retireAppearanceOverrides(const std::vector<StoreContext>& stores, const std::vector<CandidateContext>& candidates,
                                 Retirements& retirements, Manifest& manifest,
                                 const std::filesystem::path& transactionDirectory) const;
  void verifyRetirements(const Retirements& retirements, const std::vector<CandidateContext>& candidates) const;
  bool rollBackTransaction(const std::vector<CleanedItem>& cleaned, const std::vector<StoreContext>& stores,
                           const Retirements& retirements, Manifest& manifest,
                           const std::filesystem::path& transactionDirectory) const;

  // The assignment that would still apply to the target with its legacy override set aside.
  static std::optional<rules::ResolvedIconAssignment> resolveIgnoringOverride(
      const rules::RuleTarget& target, const rules::AppearanceSnapshot& snapshot,
      const std::optional<rules::ItemIconOverride>& legacyOverride);
  // The text a rule source is named by in the rule-conflict message.
  static std::string describeRuleSource(const rules::ResolvedRuleSource& source);

 private:
  rules::RuleTarget classify(const std::string& path) const;

  std::vector<std::string> approvedPaths_;
  std::vector<HistoricalOwnershipEvidence> evidence_;
  std::string homeDirectory_;
  std::filesystem::path recoveryDirectory_;
  std::uint32_t effectiveUserID_;
  std::vector<AppearanceStoreConfiguration> appearanceStores_;
  RemoveDefaultIcon removeDefaultIcon_;
  BeforeDefaultIconRemoval beforeDefaultIconRemoval_;
  FinderItemSnapshotter snapshotter_;
  LegacyFinderItemCleanupRecoveryStore recoveryStore_;
  Classifier classifier_;
};

}  // namespace quillet::legacy
