#pragma once
// Small pieces the theme controller's runs share: the catalog icon and theme assignment made from a validated
// assignment, the per-run asset bookkeeping (which icons the run created, the byte budget, the prepared asset
// of each download URL), ledger and installation tests, and the plain error banner. Main actor only.
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "catalog/MarketplaceStore.h"
#include "library/LibraryRecords.h"
#include "mutations/ThemeApplicationOutcome.h"
#include "mutations/ThemeAssignmentValidation.h"
#include "rulemodel/RuleModel.h"

namespace quillet::library {
class IconStorage;
}
namespace quillet::rules {
class IconTargetClassifier;
}

namespace quillet::mutations {

// The catalog icon of an assignment, with the download URL as received.
library::RemoteIcon remoteIcon(const ValidatedApplicationAssignment& assignment);
// The theme's assignment of that application to the prepared asset's library icon.
rules::ThemeAssignment themeAssignment(const ValidatedApplicationAssignment& assignment,
                                       const catalog::PreparedThemeAsset& asset);
// The first assignment of each canonical download URL, in order.
std::vector<const ValidatedApplicationAssignment*> uniqueByDownloadURL(
    const std::vector<ValidatedApplicationAssignment>& assignments);

// Whether the classifier finds an installed copy; a lookup that fails counts as not installed.
bool isInstalled(const rules::IconTargetClassifier& classifier, const std::string& bundleIdentifier,
                 bool includesNonUserFacing);

// Kind error with the error's description; no undo target, no recovery action.
ThemeApplicationFeedback plainErrorFeedback(std::exception_ptr error);

// The asset bookkeeping of one preparation.
class ThemeAssetRun final {
 public:
  ThemeAssetRun(library::IconStorage& storage, std::int64_t byteBudget);

  // Records the asset's icon as created by this run when the preparation says so, or when it does not say and
  // the icon was not in the library when the run began. Each icon once.
  void recordCreated(const catalog::PreparedThemeAsset& asset);
  // Records, then checks size, digest and the run's budget (a shared icon counts once) and stores the asset
  // under the assignment's canonical download URL. False when a check fails.
  bool check(const catalog::PreparedThemeAsset& asset, const ValidatedApplicationAssignment& assignment);
  const catalog::PreparedThemeAsset* preparedFor(const ValidatedApplicationAssignment& assignment) const;
  // Removes every icon this run created from the library, in the order recorded.
  void removeCreatedIcons();
  const std::vector<library::Icon>& createdIcons() const { return createdIcons_; }

 private:
  library::IconStorage& storage_;
  std::int64_t byteBudget_;
  std::set<std::string> existingIconIDs_;
  std::map<std::string, catalog::PreparedThemeAsset> preparedByURL_;
  std::vector<library::Icon> createdIcons_;
  std::set<std::string> createdIconIDs_;
  std::set<std::string> seenIconIDs_;
  std::int64_t byteTotal_ = 0;
};

}  // namespace quillet::mutations
