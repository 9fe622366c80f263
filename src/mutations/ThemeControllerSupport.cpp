/*
 * Converts validated assignments into library and rule values, and keeps the books on the assets
 * of one run. A ThemeAssetRun notes which icons the library holds when it is constructed, so it
 * must exist before the run's first install. Each prepared asset then goes through check, which
 * files it by canonical download URL for preparedFor and remembers icons the run created so that
 * removeCreatedIcons can take them out again.
 */
#include "mutations/ThemeControllerSupport.h"

#include "library/IconStorage.h"
#include "rules/AppearanceReconciliationScope.h"
#include "rules/IconTargetClassifier.h"

namespace quillet::mutations {

library::RemoteIcon remoteIcon(const ValidatedApplicationAssignment& assignment) {
  const catalog::RemoteThemeAssignment& remote = assignment.remote;
  return library::RemoteIcon{remote.assetSHA256, remote.catalogKey,   remote.iconId, remote.label,
                             remote.downloadUrl, remote.thumbnailUrl, remote.themeId};
}

rules::ThemeAssignment themeAssignment(const ValidatedApplicationAssignment& assignment,
                                       const catalog::PreparedThemeAsset& asset) {
  rules::ThemeAssignment result;
  result.id = std::to_string(assignment.remote.id);
  result.matcher = rules::RuleMatcher::application(assignment.bundleIdentifier);
  // The digest is the validated assignment's; ThemeAssetRun::check accepts an asset only when its
  // sha256 equals that value.
  result.icon = rules::RuleIconReference{
      rules::RuleIconReference::VerifiedThemeLibraryIcon{asset.icon.stringId, assignment.assetSHA256}};
  result.priority = assignment.remote.priority;
  return result;
}

// For URLs x, y, x the result points at the first two assignments. The pointers lead into the
// argument, which must outlive them and not be resized meanwhile.
std::vector<const ValidatedApplicationAssignment*> uniqueByDownloadURL(
    const std::vector<ValidatedApplicationAssignment>& assignments) {
  std::vector<const ValidatedApplicationAssignment*> unique;
  std::set<std::string> seen;
  for (const ValidatedApplicationAssignment& assignment : assignments) {
    if (seen.insert(assignment.canonicalDownloadURL).second) unique.push_back(&assignment);
  }
  return unique;
}

bool isInstalled(const rules::IconTargetClassifier& classifier, const std::string& bundleIdentifier,
                 bool includesNonUserFacing) {
  try {
    return classifier.installedApplicationTarget(bundleIdentifier, includesNonUserFacing).has_value();
  } catch (...) {
    return false;
  }
}

ThemeApplicationFeedback plainErrorFeedback(std::exception_ptr error) {
  return ThemeApplicationFeedback{rules::UUID::random(), ThemeApplicationFeedback::Kind::error,
                                  rules::reconciliationErrorObject(error).description, std::nullopt, std::nullopt};
}

ThemeAssetRun::ThemeAssetRun(library::IconStorage& storage, std::int64_t byteBudget)
    : storage_(storage), byteBudget_(byteBudget) {
  for (const library::Icon& icon : storage.allIcons()) existingIconIDs_.insert(icon.id);
}

void ThemeAssetRun::recordCreated(const catalog::PreparedThemeAsset& asset) {
  const bool created = asset.createdByCurrentTransaction ? *asset.createdByCurrentTransaction
                                                         : !existingIconIDs_.contains(asset.icon.id);
  if (created && createdIconIDs_.insert(asset.icon.id).second) createdIcons_.push_back(asset.icon);
}

bool ThemeAssetRun::check(const catalog::PreparedThemeAsset& asset, const ValidatedApplicationAssignment& assignment) {
  // Recorded before any test, so that an icon whose asset is refused below is still among those
  // removeCreatedIcons removes.
  recordCreated(asset);
  if (asset.byteCount < 1 || asset.byteCount > byteBudget_) return false;
  if (asset.sha256 != assignment.assetSHA256) return false;
  // With a budget of 100, an icon of 60 bytes used by two URLs adds 60 once; a different icon of
  // 50 then brings the total to 110 and fails.
  if (seenIconIDs_.insert(asset.icon.id).second) {
    byteTotal_ += asset.byteCount;
    if (byteTotal_ > byteBudget_) return false;
  }
  preparedByURL_.insert_or_assign(assignment.canonicalDownloadURL, asset);
  return true;
}

// Null when no asset has passed check for this URL. The pointer leads into the run's map and stays
// valid while the run object lives.
const catalog::PreparedThemeAsset* ThemeAssetRun::preparedFor(const ValidatedApplicationAssignment& assignment) const {
  const auto found = preparedByURL_.find(assignment.canonicalDownloadURL);
  return found == preparedByURL_.end() ? nullptr : &found->second;
}

void ThemeAssetRun::removeCreatedIcons() {
  // Copies: removing an icon replaces the library's list.
  const std::vector<library::Icon> icons = createdIcons_;
  for (const library::Icon& icon : icons) storage_.removeIcons(icon);
}

}  // namespace quillet::mutations
