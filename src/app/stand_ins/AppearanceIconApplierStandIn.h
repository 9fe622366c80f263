#pragma once
// Stands in for the appearance icon applier: the applier that the composition root builds field by field with
// its closures, and the application-icon apply behind them (the legacy cache recovery is the system-icon
// service's own, systemicons::SystemIconService::recoverLegacyApplicationIcon). The real appearance store does not use it
// yet: until the applier is built, the store runs with its disabled applier.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/stand_ins/Common.h"

namespace quillet::library {
class IconStorage;
}

namespace quillet::app::stand_ins {

using ApplicationIconApply =
    std::function<void(const std::filesystem::path& imageURL, const std::filesystem::path& applicationURL,
                       bool flag, const std::string& bundleIdentifier, RefreshDisposition, ErrorCompletion)>;
using ApplicationIconRestore = std::function<void(const std::filesystem::path& applicationURL,
                                                  const std::string& bundleIdentifier, bool flag,
                                                  RefreshDisposition, ErrorCompletion)>;
using ApplicationIconLegacyRecovery =
    std::function<void(const std::filesystem::path& applicationURL, const std::string& bundleIdentifier,
                       const std::vector<std::filesystem::path>& candidateImageURLs, ErrorCompletion)>;

void applyApplicationIconWithIconManager(const std::filesystem::path& imageURL,
                                         const std::filesystem::path& applicationURL, bool flag,
                                         const std::string& bundleIdentifier, RefreshDisposition refresh,
                                         ErrorCompletion completion);

class AppearanceIconApplier final {
 public:
  AppearanceIconApplier();

  std::shared_ptr<library::IconStorage> iconStorage;
  std::filesystem::path appearanceDirectory;
  int reconciliationBatchDepth = 0;
  std::map<std::string, bool> changedItemsByPath;
  std::shared_ptr<finder::SystemIconRefreshBatch> systemRefreshBatch;
  bool allowsPrivilegedHelperRegistration = false;
  ApplicationIconApply applicationIconApply;
  ApplicationIconRestore applicationIconRestore;
  ApplicationIconLegacyRecovery applicationIconLegacyRecovery;
  std::function<bool()> isPrivilegedHelperEnabled;
  std::function<std::optional<std::string>()> indexEpoch;
  std::set<std::string> applicationsAhead;
  bool isApplyAheadEnabled = true;
};

}  // namespace quillet::app::stand_ins
