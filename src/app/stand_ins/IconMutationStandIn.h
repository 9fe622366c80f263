#pragma once
// Stands in for icon mutation orchestration: the two controllers with the fields and closures that the
// composition root fills, and the process-wide mutation coordinator.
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

namespace quillet::rules {
class AppearanceStore;
}

namespace quillet::app::stand_ins {

using BoolCompletion = std::function<void(bool)>;

class IconActionController final {
 public:
  // Throws what the FinderInfo inspection throws.
  using LegacyTargetHasCustomIcon = std::function<bool(const std::filesystem::path&)>;
  using LegacyIconDataProvider = std::function<std::optional<platform::Bytes>(const std::filesystem::path&)>;
  using DirectIconApplier =
      std::function<void(const std::filesystem::path& item, const std::filesystem::path& image, BoolCompletion)>;
  using DirectIconRemover = std::function<void(const std::filesystem::path& item, BoolCompletion)>;

  static std::optional<platform::Bytes> defaultLegacyIconDataProvider(const std::filesystem::path& url);
  static void defaultDirectIconApplier(const std::filesystem::path& item, const std::filesystem::path& image,
                                       BoolCompletion completion);
  static void defaultDirectIconRemover(const std::filesystem::path& item, BoolCompletion completion);

  IconActionController();

  std::set<std::string> applyingIconIDs;
  bool isReverting = false;
  std::optional<std::string> feedback;
  int modificationVersion = 0;
  std::optional<int> feedbackDismissTask;
  std::weak_ptr<rules::AppearanceStore> appearanceStore;
  std::shared_ptr<platform::UserDefaults> defaults;
  std::filesystem::path legacyAssetDirectory;
  LegacyTargetHasCustomIcon legacyTargetHasCustomIcon;
  LegacyIconDataProvider legacyIconDataProvider;
  DirectIconApplier directIconApplier;
  DirectIconRemover directIconRemover;
};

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

class IconMutationCoordinator final {
 public:
  static IconMutationCoordinator& shared();
  std::optional<std::string> restoreAllLeaseID;
  bool isRestoreAllActive() const { return restoreAllLeaseID.has_value(); }
};

}  // namespace quillet::app::stand_ins
