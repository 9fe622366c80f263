#pragma once
// Stands in for the theme application controller of icon mutation orchestration, with the fields and closures
// that the composition root fills. The item actions and the mutation coordinator are the real ones in mutations/.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "app/stand_ins/Common.h"
#include "catalog/MarketplaceStore.h"
#include "platform/Bytes.h"
#include "platform/UserDefaults.h"

namespace quillet::app::stand_ins {

using BoolCompletion = std::function<void(bool)>;

class ThemeApplicationController final {
 public:
  using PreparedThemeAssetCompletion = std::function<void(std::optional<catalog::PreparedThemeAsset>)>;
  using InstallIcon =
      std::function<void(catalog::MarketplaceStore&, const library::RemoteIcon&, library::IconStorage&,
                         const library::MarketplaceIconInstallPolicy&, PreparedThemeAssetCompletion)>;
  using Action = std::function<void()>;

  // The controller's default closures; here they do nothing.
  static Action defaultLoadAssignments();
  static Action defaultInstallIcons();
  static Action defaultReconcile();
  static Action defaultReconcileAll();
  static Action defaultHelperPreflight();
  // When the shared approval coordinator is idle, clears its new-cycle suppression.
  static void defaultBeginApprovalTransaction();

  ThemeApplicationController();

  std::optional<int> phase;
  std::optional<std::string> feedback;
  std::optional<std::int64_t> failedReconciliationCollectionID;
  std::optional<std::int64_t> failedRestoreCollectionID;
  Action beginApprovalTransaction;
  Action loadAssignments;
  InstallIcon installIcon;
  Action installIcons;
  Action helperPreflight;  // empty when absent
  Action reconcile;
  Action reconcileAll;
  std::set<std::int64_t> collectionIDsRequiringManifestRefresh;
};

}  // namespace quillet::app::stand_ins
