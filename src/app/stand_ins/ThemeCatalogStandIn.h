#pragma once
// Stands in for the theme catalog: the shared catalog store, whose install of one catalog icon finds nothing.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace quillet::library {
class IconStorage;
}

namespace quillet::app::stand_ins {

struct RemoteIcon {
  std::int64_t id = 0;
  std::string name;
  std::string downloadUrl;
};

enum class MarketplaceIconInstallPolicy { reuseLibraryCopy, requireFreshCopy };

struct PreparedThemeAsset {
  std::string stringID;
};

using PreparedThemeAssetCompletion = std::function<void(std::optional<PreparedThemeAsset>)>;

class MarketplaceStore final {
 public:
  static MarketplaceStore& shared();
  // On the main actor; answers nothing.
  void install(const RemoteIcon& icon, library::IconStorage& storage, MarketplaceIconInstallPolicy policy,
               PreparedThemeAssetCompletion completion);
};

}  // namespace quillet::app::stand_ins
