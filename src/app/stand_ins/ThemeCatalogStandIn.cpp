/*
 * Provides the process-wide catalog store; its install runs the completion with no asset before
 * returning, so callers must tolerate a synchronous answer.
 */
#include "app/stand_ins/ThemeCatalogStandIn.h"

namespace quillet::app::stand_ins {

MarketplaceStore& MarketplaceStore::shared() {
  static MarketplaceStore store;
  return store;
}

void MarketplaceStore::install(const RemoteIcon&, library::IconStorage&, MarketplaceIconInstallPolicy,
                               PreparedThemeAssetCompletion completion) {
  completion(std::nullopt);
}

}  // namespace quillet::app::stand_ins
