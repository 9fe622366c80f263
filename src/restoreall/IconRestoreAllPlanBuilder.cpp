/*
 * Gathers recovery targets from three places and hands them to the plan store as one list. The
 * applied ledger is first reduced to a set of identities, which then decides both which pending
 * appearanceOverride targets carry over and how each item override is classed. Finder backup
 * candidates are added last, without consulting that set. The list may hold the same identity
 * several times, because createPlan sorts it and removes duplicates.
 */
#include "restoreall/IconRestoreAllPlanBuilder.h"

#include <string_view>

#include "finder/FinderIconBackupLock.h"
#include "platform/Unicode.h"

namespace quillet::restoreall {

namespace {

using Source = IconRestoreAllDirectTarget::Source;

constexpr std::string_view kLegacyPrefix = "legacy-";
constexpr std::string_view kLegacySuffix = ".png";
constexpr std::size_t kShortDigestBytes = 20;
constexpr std::size_t kDigestBytes = 64;

// Empty text passes, so both callers also check the exact length.
bool isLowercaseHex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A pendingApply record counts as well as an active one, so an item whose apply is still pending
// is not left out.
bool carriesChangedIcon(const rules::AppliedTargetStatus& status) {
  return status.isActive() || status.isPendingApply() ||
         std::holds_alternative<rules::AppliedTargetStatus::Quarantined>(status.value);
}

}  // namespace

RuleTargetIdentitySet restoreAllLedgerSet(const std::vector<rules::AppliedTargetRecord>& appliedLedger) {
  RuleTargetIdentitySet identities;
  for (const rules::AppliedTargetRecord& record : appliedLedger) {
    if (carriesChangedIcon(record.status)) identities.insert(record.targetIdentity);
  }
  return identities;
}

bool isLegacyManagedAsset(const rules::RuleIconReference& icon) {
  const auto* asset = std::get_if<rules::RuleIconReference::ManagedAsset>(&icon.value);
  if (asset == nullptr) return false;
  const std::string& filename = asset->filename.str();
  if (filename.size() < kLegacyPrefix.size() + kLegacySuffix.size()) return false;
  const std::string_view name(filename);
  if (!name.starts_with(kLegacyPrefix) || !name.ends_with(kLegacySuffix)) return false;
  const std::string_view shortDigest =
      name.substr(kLegacyPrefix.size(), name.size() - kLegacyPrefix.size() - kLegacySuffix.size());
  // An accepted filename is 31 bytes long: 7 for the prefix, 20 digits and 4 for the suffix.
  if (shortDigest.size() != kShortDigestBytes || !isLowercaseHex(shortDigest)) return false;
  // Only the digest is lowercased; upper-case digits in the filename have already been refused.
  const std::string digest = platform::unicode::lowercased(asset->sha256.str());
  return digest.size() == kDigestBytes && isLowercaseHex(digest) && std::string_view(digest).starts_with(shortDigest);
}

std::vector<IconRestoreAllDirectTarget> carriedOverTargets(const IconRestoreAllPlan& pendingPlan,
                                                           const RuleTargetIdentitySet& ledgerSet) {
  std::vector<IconRestoreAllDirectTarget> kept;
  for (const IconRestoreAllDirectTarget& target : pendingPlan.directTargets) {
    if (target.source != Source::appearanceOverride || ledgerSet.contains(target.identity)) kept.push_back(target);
  }
  return kept;
}

IconRestoreAllDirectTarget finderBackupTarget(const finder::FinderIconActiveBackupCandidate& candidate) {
  IconRestoreAllDirectTarget target;
  target.pathHint = candidate.targetPath;
  target.source = Source::finderBackup;
  // Using the bundle identifier gives the backup the same identity as an override of that
  // application, so the two can merge into one target.
  if (candidate.applicationContext) {
    target.identity = rules::RuleTargetIdentity::application(rules::Text(candidate.applicationContext->bundleIdentifier));
  } else {
    const finder::FinderItemIdentity& identity = candidate.identity;
    target.identity = rules::RuleTargetIdentity::fileSystem(identity.deviceID, identity.inode, identity.birthTimeSeconds,
                                                            identity.birthTimeNanoseconds, identity.fileType);
  }
  return target;
}

IconRestoreAllPlan makeRecoveryPlan(const rules::AppearanceSnapshot& snapshot, const IconRestoreAllPlanStore& planStore,
                                    const finder::FinderIconBackupStore& finderBackupStore) {
  const RuleTargetIdentitySet ledgerSet = restoreAllLedgerSet(snapshot.appliedLedger);

  std::vector<IconRestoreAllDirectTarget> targets;
  // createPlan stores only the targets passed to it, so pending work not carried over here would
  // drop out of the plan.
  if (const std::optional<IconRestoreAllPlan> pending = planStore.loadPlan()) {
    targets = carriedOverTargets(*pending, ledgerSet);
  }

  for (const rules::ItemIconOverride& item : snapshot.itemOverrides) {
    // The ledger is tested first: an applied override with a legacy asset becomes
    // appearanceOverride, and an override matching neither test adds nothing.
    if (ledgerSet.contains(item.targetIdentity)) {
      targets.push_back({item.targetIdentity, item.pathHint.str(), Source::appearanceOverride});
    } else if (isLegacyManagedAsset(item.icon)) {
      targets.push_back({item.targetIdentity, item.pathHint.str(), Source::legacyModifiedPath});
    }
  }

  std::vector<finder::FinderIconActiveBackupCandidate> candidates;
  finder::withFinderIconBackupLock(finderBackupStore, [&] { candidates = finderBackupStore.activeBackupCandidates(); });
  for (const finder::FinderIconActiveBackupCandidate& candidate : candidates) targets.push_back(finderBackupTarget(candidate));

  // For a repeated identity the earliest declared source wins: an item listed as
  // legacyModifiedPath and finderBackup is kept once, as finderBackup.
  return planStore.createPlan(std::move(targets));
}

}  // namespace quillet::restoreall
